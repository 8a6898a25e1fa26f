/*
 * Keeps the properties of the store's MAPI objects and the register of the objects that are open.
 * CGenericProp holds values in props_ and open streams and storages in streams_; a value that is
 * not in memory stands in props_ as a placeholder, which GetOneProp and OpenPropertyLocked resolve
 * through an open stream or the object's own loading methods. SaveChanges folds the streams into
 * the list and hands both to the back end, whose mutex must be taken before the object's lock.
 * OpenObjectList holds uncounted pointers and hands out counted ones, so whoever receives an
 * object from it has to give it back with Release.
 */
#include "mapi/common/object/generic_prop.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/streams/smart_stream.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/com_object.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/time.h"

namespace sorvan {
namespace {

// Compared as whole tags, id and type together, so an entry covers just the type it is written
// with.
constexpr ULONG kComputedTags[] = {
    0x0E000014, 0x0E02001F, 0x0E03001F, 0x0E04001F, 0x0E080003, 0x0E090102, 0x0E190014, 0x0E1B000B, 0x0E1C0003,
    0x0E200003, 0x0E210003, 0x0FF40003, 0x0FF50003, 0x0FF60102, 0x0FF70003, 0x0FF80102, 0x0FF90102, 0x0FFA0102,
    0x0FFB0102, 0x0FFE0003, 0x0FFF0102, 0x30000003, 0x340D0003, 0x34140102, 0x35DF0003, 0x35E00102, 0x35E20102,
    0x35E30102, 0x35E40102, 0x35E60102, 0x35E70102, 0x36010003, 0x36020003, 0x36030003, 0x360A000B, 0x36170003,
    0x36D00102, 0x36D10102, 0x36D20102, 0x36D30102, 0x36D40102, 0x36D70102, 0x36D81102,
};
// Properties of object type (0x000D), which cannot be set or deleted as values and therefore get
// E_INVALIDARG rather than MAPI_E_COMPUTED.
constexpr ULONG kObjectTags[] = {0x0E12000D, 0x0E13000D, 0x3415000D, 0x360E000D, 0x360F000D, 0x3610000D};

// Property ids without a type, compared with PROP_ID. A change to one of these counts as content
// for a message of any class.
constexpr ULONG kContentIds[] = {0x0017, 0x0037, 0x0039, 0x0042, 0x0065, 0x0070, 0x0071, 0x007D, 0x0C1A, 0x0C1F, 0x1000,
                                 0x1013, 0x1035, 0x3701, 0x3704, 0x3705, 0x3707, 0x370E, 0x3712, 0x3713, 0x3FDE};
// These count as content too, but not when the message class is IPM.Note; see NeedsContentUpload.
constexpr ULONG kCalendarIds[] = {0x0060, 0x0061, 0x0062, 0x1006, 0x1007, 0x1009};

// `last` is one past the end, as with the standard algorithms.
bool InList(const ULONG* first, const ULONG* last, ULONG value) {
    return std::find(first, last, value) != last;
}

bool IsContactId(ULONG id) {
    static constexpr ULONG kSingles[] = {0x1000, 0x3001, 0x3A00, 0x3A11, 0x3A21, 0x3A42, 0x3A48, 0x3A4A, 0x3A4C,
                                         0x3A56, 0x3A57};
    // Both ends of a range belong to it: 0x3A07 lies in the first one, while 0x3A0A lies between
    // two ranges and is no contact id.
    static constexpr ULONG kRanges[][2] = {{0x3A05, 0x3A09}, {0x3A16, 0x3A1E}, {0x3A23, 0x3A2A}, {0x3A2C, 0x3A30},
                                           {0x3A44, 0x3A46}, {0x3A4E, 0x3A51}, {0x3A59, 0x3A5D}, {0x3A5F, 0x3A63}};
    if (InList(std::begin(kSingles), std::end(kSingles), id)) {
        return true;
    }
    for (const auto& range : kRanges) {
        if (id >= range[0] && id <= range[1]) {
            return true;
        }
    }
    return false;
}

// The largest value loaded for a placeholder: bodies, RTF, HTML and the recipients' data get more.
ULONG ValueLimitOf(ULONG tag) {
    // Cases are whole tags, so the caller must pass the real type and not the placeholder type;
    // GetOneProp replaces it first.
    switch (tag) {
        case 0x1000001E:
        case 0x1000001F:
        case 0x10090102:
        case 0x1013001E:
        case 0x1013001F:
        case 0x10130102:
        case 0x66051102:
            return kBodyValueLimit;
        default:
            return kValueLimit;
    }
}

// The id stays and the type becomes PT_ERROR, so the caller still sees which property failed:
// 0x0037001F turns into 0x0037000A with the code as its value.
void ErrorValue(SPropValue* value, ULONG tag, HRESULT code) {
    value->ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
    value->dwAlignPad = 0;
    value->Value.err = code;
}

bool IsStringType(ULONG type) {
    return type == PT_STRING8 || type == PT_UNICODE;
}

}  // namespace

// Anything but S_OK means the client may not change the property. DeleteProps passes the code on
// as a problem and SetOneProp returns it unless it is forced.
HRESULT IsComputedProperty(ULONG tag) {
    if (InList(std::begin(kObjectTags), std::end(kObjectTags), tag)) {
        return E_INVALIDARG;
    }
    if (InList(std::begin(kComputedTags), std::end(kComputedTags), tag)) {
        return MAPI_E_COMPUTED;
    }
    return S_OK;
}

// `count` is the capacity, normally the number of properties in the request. The array does not
// record it, so each call for the same array has to pass the same number.
HRESULT AddPropProblem(ULONG count, SPropProblemArray** problems, ULONG index, ULONG tag, SCODE code) {
    if (problems == nullptr) {
        return E_INVALIDARG;
    }
    // Allocated at the first problem, so a call without problems leaves the client's pointer null.
    if (*problems == nullptr) {
        void* block = nullptr;
        const HRESULT result = PrivMAPIAllocate(static_cast<ULONG>(CbNewSPropProblemArray(count)), &block, nullptr);
        if (FAILED(result)) {
            return result;
        }
        *problems = static_cast<SPropProblemArray*>(block);
        (*problems)->cProblem = 0;
    }
    SPropProblemArray* array = *problems;
    // Full: with a count of 3 the fourth problem is refused instead of being written past the
    // block.
    if (array->cProblem >= count) {
        return E_INVALIDARG;
    }
    // aProblem is declared with one element and the block is larger, hence the pointer arithmetic
    // in place of an index.
    SPropProblem* slot = &array->aProblem[0] + array->cProblem;
    slot->ulIndex = index;
    slot->ulPropTag = tag;
    slot->scode = code;
    ++array->cProblem;
    return S_OK;
}

// value->ulPropTag must be set on entry, because its type decides which member of the union is
// filled. The copy is chained to `parent` and freed with it. With S_OK and no data the value stays
// as it was.
HRESULT FillPropValue(HRESULT code, ULONG size, const void* data, SPropValue* value, void* parent) {
    if (code >= 0 && data != nullptr) {
        const ULONG type = PROP_TYPE(value->ulPropTag);
        ULONG bytes = size;
        if (type == PT_UNICODE) {
            // Strings are measured up to their terminator and `size` is ignored: u"abc" takes (3 +
            // 1) * 2 = 8 bytes.
            bytes = static_cast<ULONG>((std::u16string_view(static_cast<const char16_t*>(data)).size() + 1) * 2);
        } else if (type == PT_STRING8) {
            bytes = static_cast<ULONG>(std::strlen(static_cast<const char*>(data)) + 1);
        }
        void* block = nullptr;
        const HRESULT result = PrivMAPIAllocate(bytes, &block, parent);
        if (FAILED(result)) {
            // The failure is put into the value as well, so a client that looks only at the value
            // does not follow an unset pointer.
            ErrorValue(value, value->ulPropTag, result);
            return result;
        }
        std::memcpy(block, data, bytes);
        if (type == PT_UNICODE) {
            value->Value.lpszW = static_cast<LPWSTR>(block);
        } else if (type == PT_STRING8) {
            value->Value.lpszA = static_cast<LPSTR>(block);
        } else {
            // Types other than the two strings are stored as binary, with the caller's size as the
            // count.
            value->Value.bin.cb = bytes;
            value->Value.bin.lpb = static_cast<BYTE*>(block);
        }
    }
    if (code != S_OK) {
        ErrorValue(value, value->ulPropTag, code);
    }
    return code;
}

// ---- CGenericProp

CGenericProp::CGenericProp(CBackEnd* backEnd, const StoreEntryId* parent, const StoreEntryId* own,
                           std::unique_ptr<PropValueList> props, ULONG access)
    : access_(access), backEnd_(backEnd), props_(std::move(props)) {
    // This reference keeps the back end alive as long as the object; the destructor returns it.
    // `backEnd` must not be null.
    backEnd_->AddRef();
    if (parent != nullptr) {
        parent_ = *parent;
    }
    if (own != nullptr) {
        own_ = *own;
    }
    // The real place equals the visible one unless the three properties below say otherwise.
    realParent_ = parent_;
    realOwn_ = own_;
    if (props_ == nullptr) {
        return;
    }
    // A message found in a search folder of another mailbox: its real place.
    const SPropValue* owner = props_->GetEntry(0x32F80003, nullptr);
    const SPropValue* mailbox = props_->GetEntry(0x32F70003, nullptr);
    const SPropValue* message = props_->GetEntry(0x32F60003, nullptr);
    // The type is checked because an entry can hold something else than a number, an error value
    // for instance.
    const bool hasOwner = owner != nullptr && PROP_TYPE(owner->ulPropTag) == PT_LONG;
    if (hasOwner && mailbox != nullptr && PROP_TYPE(mailbox->ulPropTag) == PT_LONG) {
        realParent_.owner = static_cast<DWORD>(owner->Value.l);
        realParent_.objectNumber = static_cast<DWORD>(mailbox->Value.l);
    }
    if (message != nullptr && PROP_TYPE(message->ulPropTag) == PT_LONG) {
        realOwn_.objectNumber = static_cast<DWORD>(message->Value.l);
        // Takes the owner from realParent_, which is why the parent has to be settled first.
        realOwn_.owner = realParent_.owner;
    }
}

void CGenericProp::SetObjectNumber(ULONG number) {
    // Compared before own_ changes, because afterwards the two would differ. An object whose real
    // id is its own takes the new number in both; one that really lives elsewhere keeps its real
    // number.
    if (std::memcmp(&realOwn_, &own_, sizeof own_) == 0) {
        realOwn_.objectNumber = number;
    }
    own_.objectNumber = number;
}

CGenericProp::~CGenericProp() {
    backEnd_->Release();
    streams_.reset();
    props_.reset();
    access_ = 0;
}

// The base has nothing to open. OpenPropertyLocked hands this code to its caller.
HRESULT CGenericProp::OpenPropertyStream(ULONG, SPropValue*, IUnknown**) {
    return MAPI_E_NO_SUPPORT;
}

// Nothing to load here either; GetOneProp turns the code into an error value.
HRESULT CGenericProp::LoadPropertyValue(ULONG, void*, SPropValue*) {
    return MAPI_E_NO_SUPPORT;
}

// Writes the values and streams to the back end. A failure leaves access_ alone, so the client can
// try again with the same object.
HRESULT CGenericProp::SaveChanges(ULONG flags) {
    if ((access_ & kAccessModify) == 0) {
        return E_ACCESSDENIED;
    }
    // The back end's mutex before the object's lock (see the header).
    std::optional<CBackEnd::ScopedLock> backEndLock;
    WaitForLockProfiled([&] { backEndLock.emplace(backEnd_); });
    CGeneric::ScopedLock lock(generic_);
    if (props_ == nullptr) {
        props_ = std::make_unique<PropValueList>();
    }
    // Before SaveProps, so that the list it receives already reflects the open streams.
    if (streams_ != nullptr) {
        FoldStreams(props_.get(), streams_.get());
    }
    SPropValue now{};
    // The time of the save goes into the list marked as changed, so it is set even when the client
    // changed nothing else.
    now.ulPropTag = PR_LAST_MODIFICATION_TIME;
    GetSystemTimeAsFileTime(&now.Value.ft);
    (void)props_->Set(&now, kPropChanged);
    const HRESULT result = backEnd_->SaveProps(&parent_, own_, props_.get(), streams_.get());
    // MAPI ends the use of an object with SaveChanges unless a keep-open flag is given. With
    // access_ at 0 a second SaveChanges gets E_ACCESSDENIED; with KEEP_OPEN_READWRITE the access
    // stays as it was.
    if (SUCCEEDED(result)) {
        if ((flags & KEEP_OPEN_READONLY) != 0) {
            access_ = kAccessRead;
        } else if ((flags & KEEP_OPEN_READWRITE) == 0) {
            access_ = 0;
        }
    }
    return result;
}

// Puts the computed tags first, then the tags of the list that are not deleted and not there yet.
// With `mapiMemory` the result belongs to the client and is freed as MAPI memory; without it the
// caller must use HeapFreeBlock. The caller holds the object's lock.
HRESULT CGenericProp::MergeTagLists(const SPropTagArray& computed, SPropTagArray** merged, bool mapiMemory) {
    *merged = nullptr;
    std::vector<ULONG> tags;
    ULONG computedCount = computed.cValues;
    // A new object does not report the last computed tag, so the order of the caller's array
    // matters. The count is tested because GetIDsFromNames passes an empty array, and 0 - 1 would
    // wrap round to 0xFFFFFFFF.
    if ((state_ & kStateNew) != 0 && computedCount > 0) {
        --computedCount;
    }
    const ULONG* computedTags = computed.aulPropTag;
    tags.assign(computedTags, computedTags + computedCount);
    if (props_ != nullptr) {
        for (std::int32_t i = 0; i < props_->Count(); ++i) {
            ULONG flags = 0;
            ULONG tag = props_->TagAt(i, &flags);
            if (flags == kPropDeleted) {
                continue;
            }
            // The placeholder type is internal. The client sees the type the value will have once
            // it is loaded.
            if (PROP_TYPE(tag) == PT_PLACEHOLDER) {
                const SPropValue* placeholder = props_->GetAt(i, nullptr);
                if (placeholder != nullptr) {
                    tag = CHANGE_PROP_TYPE(tag, PlaceholderRealType(
                                                    static_cast<ULONGLONG>(placeholder->Value.li.QuadPart)));
                }
            }
            // Whole tags are compared, so one id can appear twice with two types.
            if (std::find(tags.begin(), tags.end(), tag) == tags.end()) {
                tags.push_back(tag);
            }
        }
    }
    void* block = nullptr;
    const std::size_t bytes = CbNewSPropTagArray(static_cast<ULONG>(tags.size()));
    const HRESULT result =
        mapiMemory ? PrivMAPIAllocate(static_cast<ULONG>(bytes), &block, nullptr) : HeapAllocBlock(bytes, &block);
    if (FAILED(result)) {
        return result;
    }
    auto* out = static_cast<SPropTagArray*>(block);
    out->cValues = static_cast<ULONG>(tags.size());
    std::copy(tags.begin(), tags.end(), &out->aulPropTag[0]);
    *merged = out;
    return S_OK;
}

HRESULT CGenericProp::GetPropList(const SPropTagArray& computed, SPropTagArray** tags) {
    CGeneric::ScopedLock lock(generic_);
    return MergeTagLists(computed, tags, true);
}

HRESULT CGenericProp::GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count, SPropValue** values,
                               const SPropTagArray& computed) {
    *count = 0;
    *values = nullptr;
    CGeneric::ScopedLock lock(generic_);
    SPropTagArray* merged = nullptr;
    HRESULT result = MergeTagLists(computed, &merged, false);
    if (FAILED(result)) {
        return result;
    }
    const ULONG* mergedTags = merged->aulPropTag;
    // Without a request all merged tags are answered, otherwise exactly the requested ones in
    // their order, since a client matches results by index.
    const ULONG n = tags == nullptr ? merged->cValues : tags->cValues;
    void* block = nullptr;
    // At least one element, so that an empty request still gives the client a block to free.
    result = PrivMAPIAllocate(static_cast<ULONG>(std::max<ULONG>(n, 1) * sizeof(SPropValue)), &block, nullptr);
    if (FAILED(result)) {
        HeapFreeBlock(&merged);
        return result;
    }
    auto* out = static_cast<SPropValue*>(block);
    // Fills in the tags and leaves the values zero. Each entry is then ready for GetOneProp, which
    // reads the wanted tag from it.
    for (ULONG i = 0; i < n; ++i) {
        out[i] = SPropValue{};
        if (tags == nullptr) {
            out[i].ulPropTag = mergedTags[i];
            continue;
        }
        ULONG tag = tags->aulPropTag[i];
        // A tag without a type takes the type of the first merged tag with the same id, computed
        // ones before stored ones. Without a match it stays unspecified.
        if (PROP_TYPE(tag) == PT_UNSPECIFIED) {
            for (ULONG k = 0; k < merged->cValues; ++k) {
                if (PROP_ID(mergedTags[k]) == PROP_ID(tag)) {
                    tag = mergedTags[k];
                    break;
                }
            }
            // Asked as 0x00370000 and stored as 0x0037001F, the tag becomes 0x0037001E when
            // MAPI_UNICODE is missing. A tag that names its type is left as the client wrote it.
            if (PROP_TYPE(tag) == PT_UNICODE && (flags & MAPI_UNICODE) == 0) {
                tag = CHANGE_PROP_TYPE(tag, PT_STRING8);
            }
        }
        out[i].ulPropTag = tag;
    }
    HeapFreeBlock(&merged);
    *count = n;
    *values = out;
    return S_OK;
}

// Looks in three places in turn: the list, an open stream of the property, and LoadPropertyValue.
// Memory for the value is chained to `parent`. On entry the value carries the wanted tag.
HRESULT CGenericProp::GetOneProp(SPropValue* value, void* parent) {
    // Kept aside because the list may write another tag into the value, the placeholder's for one.
    const ULONG asked = value->ulPropTag;
    CGeneric::ScopedLock lock(generic_);
    if (props_ == nullptr) {
        ErrorValue(value, asked, MAPI_E_NOT_FOUND);
        return MAPI_E_NOT_FOUND;
    }
    int allocated = 1;
    HRESULT result = props_->GetValue(asked, value, false, parent, &allocated);
    if (FAILED(result)) {
        return result;
    }
    if (PROP_TYPE(value->ulPropTag) != PT_PLACEHOLDER) {
        return S_OK;
    }
    const ULONGLONG placeholder = static_cast<ULONGLONG>(value->Value.li.QuadPart);
    if (PlaceholderKind(placeholder) != kPlaceholderOnDemand) {
        // The property must be opened as a stream.
        ErrorValue(value, asked, MAPI_E_NOT_ENOUGH_MEMORY);
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    // The value now holds the placeholder's tag, which the stream lookup must not see.
    value->ulPropTag = asked;
    result = MAPI_E_NOT_FOUND;
    // An open stream comes before the stored value, since it may hold data that has not been saved
    // yet.
    if (streams_ != nullptr) {
        result = streams_->ReadValue(asked, value, parent, kValueLimit);
    }
    // Just "not found" leads on to the load. Another failure of the stream is reported, because
    // the stored value could be older than the stream.
    if (result == MAPI_E_NOT_FOUND) {
        // The real type is put back first, as it chooses the size limit and tells the load what to
        // deliver.
        value->ulPropTag = CHANGE_PROP_TYPE(asked, PlaceholderRealType(placeholder));
        result = LoadPropertyValue(ValueLimitOf(value->ulPropTag), parent, value);
    }
    if (FAILED(result)) {
        ErrorValue(value, asked, result);
        return result;
    }
    // If one string form was asked for and the other came, the tag keeps the form that came,
    // because it has to describe the pointer: asked 0x1000001E, loaded 0x1000001F, returned
    // 0x1000001F. Otherwise the asked tag returns, or the loaded one if no type was asked for.
    if (!(IsStringType(PROP_TYPE(asked)) && IsStringType(PROP_TYPE(value->ulPropTag)) &&
          PROP_TYPE(asked) != PROP_TYPE(value->ulPropTag))) {
        value->ulPropTag = PROP_TYPE(asked) == PT_UNSPECIFIED ? value->ulPropTag : asked;
    }
    return S_OK;
}

// `force` lets the program itself store properties that a client may not set.
HRESULT CGenericProp::SetOneProp(const SPropValue& value, bool force) {
    if (props_ == nullptr) {
        props_ = std::unique_ptr<PropValueList>(new (std::nothrow) PropValueList());
        if (props_ == nullptr) {
            return E_OUTOFMEMORY;
        }
    }
    const HRESULT computed = IsComputedProperty(value.ulPropTag);
    if (computed != S_OK && !force) {
        return computed;
    }
    SPropValue stored = value;
    // Declared outside the block below because `stored` points into it until Set has run.
    std::u16string wide;
    if (PROP_TYPE(value.ulPropTag) == PT_STRING8 && value.Value.lpszA != nullptr) {
        ULONG size = 0;
        HRESULT result = ConvertToWide(nullptr, &size, value.Value.lpszA, CP_ACP);
        if (FAILED(result)) {
            return result;
        }
        wide.assign(size / sizeof(WCHAR), u'\0');
        result = ConvertToWide(reinterpret_cast<LPWSTR>(wide.data()), &size, value.Value.lpszA, CP_ACP);
        if (FAILED(result)) {
            return result;
        }
        // ANSI strings enter the list as UTF-16, so the stored text does not depend on the code
        // page of whoever reads it later.
        stored.ulPropTag = CHANGE_PROP_TYPE(value.ulPropTag, PT_UNICODE);
        stored.Value.lpszW = reinterpret_cast<LPWSTR>(wide.data());
    }
    return props_->Set(&stored, kPropChanged) == 0 ? S_OK : S_FALSE;
}

// Works through all tags and reports refused ones in `problems`; these do not make the call fail.
// Without `problems` they are passed over silently. Properties that are not there are no problem.
HRESULT CGenericProp::DeleteProps(const SPropTagArray* tags, SPropProblemArray** problems) {
    // An exception inside (a failed allocation) ends the call with E_FAIL.
    const HRESULT result = CatchAndMap("CGenericProp::DeleteProps", [&]() -> HRESULT {
        CGeneric::ScopedLock lock(generic_);
        for (ULONG i = 0; i < tags->cValues; ++i) {
            const ULONG tag = tags->aulPropTag[i];
            // PR_NULL, which MAPI uses for an empty slot in a tag array.
            if (tag == 0x00000001) {
                continue;
            }
            const HRESULT computed = IsComputedProperty(tag);
            if (computed != S_OK) {
                // The capacity is the number of tags, and a tag gives at most one problem, so the
                // array cannot run full. The index is the position in the client's array.
                if (problems != nullptr && FAILED(AddPropProblem(tags->cValues, problems, i, tag, computed))) {
                    return E_FAIL;
                }
                continue;
            }
            // The entry is marked and stays in the list, so the next save can still know of the
            // deletion. MergeTagLists hides it and MarkClean removes it.
            if (props_ != nullptr && props_->Contains(tag, nullptr)) {
                (void)props_->Delete(tag, nullptr, kDeleteMark);
            }
        }
        return S_OK;
    });
    return FAILED(result) ? E_FAIL : result;
}

ULONG CGenericProp::MappingSignature() {
    const SPropValue* signature = props_ == nullptr ? nullptr : props_->GetEntry(PR_MAPPING_SIGNATURE, nullptr);
    // The signature is the first four bytes of the value. One that is shorter or not binary is
    // ignored and the name cache is asked.
    if (signature != nullptr && PROP_TYPE(signature->ulPropTag) == PT_BINARY && signature->Value.bin.cb >= 4) {
        ULONG word = 0;
        // Copied rather than cast, since the bytes need not be aligned for a ULONG.
        std::memcpy(&word, signature->Value.bin.lpb, sizeof(word));
        return word;
    }
    // The store's word, which the cache learned from the server.
    return names_ == nullptr ? 0 : names_->Signature();
}

HRESULT CGenericProp::GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG flags, SPropTagArray** tags) {
    // Checked before the lock, so an oversized request costs nothing.
    if (count > kNamedPropCallLimit) {
        return MAPI_E_TOO_BIG;
    }
    CGeneric::ScopedLock lock(generic_);
    if (names_ == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    // Without names MAPI asks for all named properties of the object: the empty computed list
    // makes MergeTagLists return the object's own tags, and the cache picks the named ones.
    if (count == 0 || names == nullptr) {
        SPropTagArray* own = nullptr;
        const SPropTagArray none = {0, {0}};
        HRESULT result = MergeTagLists(none, &own, false);
        if (FAILED(result)) {
            return result;
        }
        result = names_->NamedTagsOf(own, tags);
        HeapFreeBlock(&own);
        return result;
    }
    return names_->GetPropIds(count, names, flags, MappingSignature(), tags);
}

// With tags given, their names are looked up. With *tags null the object's own tags are used, and
// the client receives the tags together with the names.
HRESULT CGenericProp::GetNamesFromIDs(SPropTagArray** tags, const GUID* set, ULONG flags, ULONG* count,
                                      MAPINAMEID*** names) {
    if (tags != nullptr && *tags != nullptr && (*tags)->cValues > kNamedPropCallLimit) {
        return MAPI_E_TOO_BIG;
    }
    CGeneric::ScopedLock lock(generic_);
    if (names_ == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    *count = 0;
    *names = nullptr;
    // No string names and no numeric ones leaves nothing to return, so the answer is an empty tag
    // array with a count of 0.
    if ((flags & (MAPI_NO_STRINGS | MAPI_NO_IDS)) == (MAPI_NO_STRINGS | MAPI_NO_IDS)) {
        void* block = nullptr;
        const HRESULT result = PrivMAPIAllocate(static_cast<ULONG>(CbNewSPropTagArray(0)), &block, nullptr);
        if (SUCCEEDED(result)) {
            static_cast<SPropTagArray*>(block)->cValues = 0;
            *tags = static_cast<SPropTagArray*>(block);
        }
        return result;
    }
    if (*tags != nullptr) {
        return names_->GetNames(*tags, set, flags, MappingSignature(), count, names);
    }
    SPropTagArray* own = nullptr;
    const SPropTagArray none = {0, {0}};
    HRESULT result = MergeTagLists(none, &own, false);
    if (FAILED(result)) {
        return result;
    }
    // PS_MAPI is the set of the fixed properties, which NamedTagsOf would not pick, so it has a
    // path of its own.
    if (set != nullptr && *set == PS_MAPI) {
        result = names_->MapiNamesOf(own, tags, names, count);
    } else {
        // Two steps: the named tags go to the client through *tags, and then exactly those are
        // looked up, so names and tags match by index.
        result = names_->NamedTagsOf(own, tags);
        if (SUCCEEDED(result)) {
            result = names_->GetNames(*tags, set, flags, MappingSignature(), count, names);
        }
    }
    // Freed on each path from here on; it is a working copy in heap memory and not the client's.
    HeapFreeBlock(&own);
    return result;
}

// Tells whether a save has to send the content again. One changed property or one written stream
// that counts as content is enough; changes to other properties, such as a flag on the message, do
// not count.
bool CGenericProp::NeedsContentUpload() {
    if ((state_ & kStateContentChanged) != 0) {
        return true;
    }
    bool note = false;
    if (props_ != nullptr) {
        const SPropValue* cls = props_->GetEntry(PR_MESSAGE_CLASS_W, nullptr);
        if (cls != nullptr && PROP_TYPE(cls->ulPropTag) == PT_UNICODE && cls->Value.lpszW != nullptr) {
            const std::u16string text(reinterpret_cast<const char16_t*>(cls->Value.lpszW));
            // The length test comes first, which also keeps std::equal inside the 8 characters of
            // the literal. "ipm.note" matches, while a subclass such as "IPM.Note.Custom" does
            // not.
            note = text.size() == 8 && std::equal(text.begin(), text.end(), u"IPM.Note", [](char16_t a, char16_t b) {
                       // Folds A to Z and nothing else, so the result does not depend on the
                       // locale.
                       const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? c + 32 : c; };
                       return lower(a) == lower(b);
                   });
        } else if (cls != nullptr && PROP_TYPE(cls->ulPropTag) == PT_STRING8 && cls->Value.lpszA != nullptr) {
            note = strcasecmp(cls->Value.lpszA, "IPM.Note") == 0;
        }
    }
    const auto counts = [&](ULONG tag) {
        const ULONG id = PROP_ID(tag);
        if (InList(std::begin(kContentIds), std::end(kContentIds), id)) {
            return true;
        }
        // An IPM.Note message has its answer now; calendar, contact and named properties matter
        // for the other classes.
        if (note) {
            return false;
        }
        if (InList(std::begin(kCalendarIds), std::end(kCalendarIds), id) || IsContactId(id)) {
            return true;
        }
        // Named properties have ids that the store assigns, so they are compared with the resolved
        // well-known tags. An entry of type PT_ERROR was not resolved, and a change of keywords
        // does not count.
        if (names_ != nullptr) {
            const ULONG* known = names_->WellKnownTags()->aulPropTag;
            for (ULONG i = 0; i < kWellKnownNameCount; ++i) {
                if (i != kWellKnownKeywords && PROP_TYPE(known[i]) != PT_ERROR && PROP_ID(known[i]) == id) {
                    return true;
                }
            }
        }
        return false;
    };
    if (props_ != nullptr) {
        for (std::int32_t i = 0; i < props_->Count(); ++i) {
            ULONG flags = 0;
            const ULONG tag = props_->TagAt(i, &flags);
            // Unchanged entries are skipped whatever they are.
            if ((flags & kPropChanged) != 0 && counts(tag)) {
                return true;
            }
        }
    }
    if (streams_ != nullptr) {
        // Next(0) starts the walk and Next(1) continues it. The position is kept in the list, so
        // the loop must not start another walk over streams_.
        for (PropStreamList::Entry* entry = streams_->Next(0); entry != nullptr; entry = streams_->Next(1)) {
            if (entry->object->IsWritten() && counts(entry->tag)) {
                return true;
            }
        }
    }
    return false;
}

// Makes the present state the saved one for both the streams and the list.
void CGenericProp::MarkClean() {
    CGeneric::ScopedLock lock(generic_);
    if (streams_ != nullptr) {
        streams_->MarkClean();
    }
    if (props_ != nullptr) {
        // Before ClearFlags: the deletion mark is one of the flags, and without it the deleted
        // entries would look like live ones.
        props_->PurgeDeleted();
        props_->ClearFlags();
    }
}

namespace {

// A read-only view of a stream that a writer still holds: reads go through the writer's stream at
// the view's own position, and the writer's position is put back after each, so neither moves the
// other. (Handing the reader the writer's own object, sought to the start, made the writer's next
// Write land where the reader had stopped.)
class ReadView final : public mapi::ComObject<IStream, IID_IStream> {
public:
    explicit ReadView(IStream* shared) : shared_(shared) { shared_->AddRef(); }

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        ULARGE_INTEGER writer{};
        // Seeking by 0 from the current place moves nothing and returns the writer's position.
        HRESULT result = shared_->Seek(At(0), STREAM_SEEK_CUR, &writer);
        if (FAILED(result)) {
            return result;
        }
        result = shared_->Seek(At(static_cast<LONGLONG>(position_)), STREAM_SEEK_SET, nullptr);
        ULONG read = 0;
        if (SUCCEEDED(result)) {
            result = shared_->Read(pv, cb, &read);
        }
        // Advances by what was really read, so a short read at the end leaves the view at the end.
        position_ += read;
        if (pcbRead != nullptr) {
            *pcbRead = read;
        }
        // Runs even when the read failed, or the writer would go on at the view's position. The
        // first failure is the one reported.
        const HRESULT back = shared_->Seek(At(static_cast<LONGLONG>(writer.QuadPart)), STREAM_SEEK_SET, nullptr);
        return FAILED(result) ? result : back;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
    // Moves the view's own number and leaves the shared stream alone. A position past the end is
    // accepted; one before the start is refused and changes nothing.
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
        LONGLONG base = 0;
        if (origin == STREAM_SEEK_CUR) {
            base = static_cast<LONGLONG>(position_);
        } else if (origin == STREAM_SEEK_END) {
            // The length is asked for each time, since the writer may have made the stream longer.
            STATSTG stat{};
            const HRESULT result = shared_->Stat(&stat, STATFLAG_NONAME);
            if (FAILED(result)) {
                return result;
            }
            base = static_cast<LONGLONG>(stat.cbSize.QuadPart);
        } else if (origin != STREAM_SEEK_SET) {
            return STG_E_INVALIDFUNCTION;
        }
        if (base + move.QuadPart < 0) {
            return STG_E_INVALIDFUNCTION;
        }
        position_ = static_cast<ULONGLONG>(base + move.QuadPart);
        if (position != nullptr) {
            position->QuadPart = position_;
        }
        return S_OK;
    }
    HRESULT SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
    // Copies through the view's Read, so the writer's position is kept here as well. A request of
    // 10000 bytes goes in pieces of 4096, 4096 and 1808, and the end of the stream stops it
    // earlier.
    HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override {
        ULONGLONG moved = 0;
        BYTE buffer[4096];
        HRESULT result = S_OK;
        while (moved < cb.QuadPart) {
            ULONG got = 0;
            result = Read(buffer, static_cast<ULONG>(std::min<ULONGLONG>(sizeof(buffer), cb.QuadPart - moved)), &got);
            if (FAILED(result) || got == 0) {
                break;
            }
            ULONG put = 0;
            result = target->Write(buffer, got, &put);
            if (FAILED(result)) {
                break;
            }
            moved += got;
        }
        if (read != nullptr) {
            read->QuadPart = moved;
        }
        if (written != nullptr) {
            written->QuadPart = moved;
        }
        return result;
    }
    // The view holds no changes, so there is nothing to commit or take back.
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT Stat(STATSTG* stat, DWORD flags) override { return shared_->Stat(stat, flags); }
    HRESULT Clone(IStream** clone) override {
        if (clone == nullptr) {
            return STG_E_INVALIDPOINTER;
        }
        // The clone takes its own reference to the shared stream and starts where this view
        // stands, then moves independently.
        auto* view = new ReadView(shared_);
        view->position_ = position_;
        *clone = view;
        return S_OK;
    }

private:
    ~ReadView() override { shared_->Release(); }
    static LARGE_INTEGER At(LONGLONG offset) {
        LARGE_INTEGER value{};
        value.QuadPart = offset;
        return value;
    }

    IStream* shared_;
    ULONGLONG position_ = 0;
};

LARGE_INTEGER Start() {
    return LARGE_INTEGER{};
}

}  // namespace

// Settles the arguments and the access before taking the lock; OpenPropertyLocked does the work.
// The result is a stream or a storage, and the caller owns one reference.
HRESULT CGenericProp::OpenProperty(ULONG tag, const IID* iid, ULONG /*options*/, ULONG flags, IUnknown** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    *object = nullptr;
    if ((flags & (MAPI_MODIFY | MAPI_CREATE)) != 0 && (access_ & kAccessModify) == 0) {
        return E_ACCESSDENIED;
    }
    // Best access means write access where the object allows it, and otherwise quietly read
    // access.
    if ((flags & MAPI_BEST_ACCESS) != 0 && (access_ & kAccessModify) != 0) {
        flags |= MAPI_MODIFY;
    }
    // Tested after the step above, so MAPI_CREATE with MAPI_BEST_ACCESS is valid on a writable
    // object.
    if (((flags & MAPI_CREATE) != 0 && (flags & MAPI_MODIFY) == 0) || iid == nullptr) {
        return E_INVALIDARG;
    }
    if (*iid == IID_IMessage) {
        return MAPI_E_NO_SUPPORT;
    }
    if (*iid != IID_IStream && *iid != IID_IStorage) {
        return E_NOINTERFACE;
    }
    // The work allocates with throwing `new`; CatchAndMap turns an exception into a result before
    // it can reach the client.
    return CatchAndMap("CGenericProp::OpenProperty", [&]() -> HRESULT {
        CGeneric::ScopedLock lock(generic_);
        return OpenPropertyLocked(tag, iid, flags, object);
    });
}

// Finds what the property is now (missing, an ordinary value or a placeholder), picks the object
// that will carry its data, lists that object if it is for writing, and leaves a placeholder where
// the data has moved out of the list. The caller holds the object's lock, and *object is null on
// entry.
HRESULT CGenericProp::OpenPropertyLocked(ULONG tag, const IID* iid, ULONG flags, IUnknown** object) {
    const bool storage = *iid == IID_IStorage;
    const ULONG kind = storage ? kStreamEntryStorage : kStreamEntryStream;
    const bool write = (flags & MAPI_MODIFY) != 0;
    const bool create = (flags & MAPI_CREATE) != 0;
    ULONG entryFlags = kind | (write ? kStreamEntryWrite : kStreamEntryRead);
    if (streams_ == nullptr) {
        streams_ = std::unique_ptr<PropStreamList>(new (std::nothrow) PropStreamList());
        if (streams_ == nullptr) {
            return E_OUTOFMEMORY;
        }
    }
    if (props_ == nullptr) {
        props_ = std::make_unique<PropValueList>();
    }
    SPropValue current{};
    // No parent is passed because just the tag and the placeholder number are of interest.
    const bool exists = SUCCEEDED(props_->GetValue(tag, &current, false, nullptr, nullptr));
    const bool isPlaceholder = exists && PROP_TYPE(current.ulPropTag) == PT_PLACEHOLDER;
    const ULONGLONG placeholder = isPlaceholder ? static_cast<ULONGLONG>(current.Value.li.QuadPart) : 0;
    ULONG openTag = tag;
    bool dropValue = false;

    // The fresh backing object.
    IStream* freshStream = nullptr;
    CStorage* freshStorage = nullptr;
    HRESULT result = S_OK;
    if (storage) {
        result = CreatePropStorage(&freshStorage, write, nullptr);
    } else {
        freshStream = new CSmartStream();
    }
    if (FAILED(result)) {
        return result;
    }
    // For the ways out on which the new backing object is not needed. The pointers are cleared, so
    // a second call does no harm.
    const auto releaseFresh = [&] {
        if (freshStream != nullptr) {
            freshStream->Release();
            freshStream = nullptr;
        }
        if (freshStorage != nullptr) {
            freshStorage->Release();
            freshStorage = nullptr;
        }
    };

    PropStreamList::Entry* reuse = nullptr;
    IUnknown* fromObject = nullptr;  // what the object's own OpenPropertyStream gave
    if (isPlaceholder && create) {
        entryFlags |= kStreamEntryChanged;
    }
    // Everything that needs existing data: opening without MAPI_CREATE, or a placeholder in either
    // case.
    if (!create || isPlaceholder) {
        if (!exists) {
            releaseFresh();
            return MAPI_E_NOT_FOUND;
        }
        if (!isPlaceholder) {
            // An ordinary value is plain bytes and cannot be shown as a storage.
            if (storage) {
                releaseFresh();
                return E_INVALIDARG;
            }
            // When writing, the data moves from the list into the stream, so the list entry is
            // replaced by a placeholder at the end. A reader gets a copy and the list stays as it
            // is.
            if (write) {
                entryFlags |= kStreamEntryChanged;
                dropValue = true;
            }
            result = props_->CopyValueToStream(tag, freshStream);
            if (FAILED(result)) {
                releaseFresh();
                return result;
            }
        } else {
            const ULONG realType = PlaceholderRealType(placeholder);
            const ULONG askedType = PROP_TYPE(tag);
            // The asked type has to match the real one, except that the two string types stand for
            // each other.
            if (askedType != realType && !(IsStringType(askedType) && IsStringType(realType))) {
                releaseFresh();
                return MAPI_E_NOT_FOUND;
            }
            const ULONG placeholderKind = PlaceholderKind(placeholder);
            // The kind of the placeholder has to fit the interface asked for. An object already
            // open for this tag is used again, so that two openers do not work on separate copies.
            if ((placeholderKind == kPlaceholderOnDemand && !storage) ||
                (placeholderKind == kPlaceholderStorage && storage)) {
                reuse = streams_->Find(tag);
                if (reuse == nullptr) {
                    result = OpenPropertyStream(tag, &current, &fromObject);
                }
            } else if (placeholderKind == kPlaceholderServerStream) {
                // The type and the number stay and the kind becomes the one asked for. This
                // changes the local copy; the entry in the list is not touched.
                current.Value.li.QuadPart = static_cast<LONGLONG>(
                    MakePlaceholder(realType, storage ? kPlaceholderStorage : kPlaceholderOnDemand,
                                    PlaceholderNumber(placeholder)));
                result = OpenPropertyStream(tag, &current, &fromObject);
            } else {
                result = E_NOINTERFACE;
            }
            if (FAILED(result)) {
                releaseFresh();
                return result;
            }
        }
    } else if (exists) {
        // MAPI_CREATE over an ordinary value: it goes, the new stream starts empty.
        entryFlags |= kStreamEntryChanged;
        dropValue = true;
    } else {
        entryFlags |= kStreamEntryChanged;
    }

    // The object from the list is handed out, and the empty one made above is not needed.
    if (reuse != nullptr) {
        releaseFresh();
        if ((reuse->flags & kStreamEntryStorage) != 0) {
            auto* held = static_cast<CStorage*>(reuse->object);
            // A storage has no view like ReadView, so while somebody else uses it a second opener
            // is refused, readers included.
            if (held->IsShared()) {
                return E_ACCESSDENIED;
            }
            IStream* under = held->GetStream();
            if (under != nullptr) {
                (void)under->Seek(Start(), STREAM_SEEK_SET, nullptr);
            }
            held->AddRef();
            *object = static_cast<IStorage*>(held);
            return S_OK;
        }
        auto* held = static_cast<CPropStream*>(reuse->object);
        // Somebody still uses the stream. A second writer is refused, and a reader gets a view.
        if (held->IsShared()) {
            if (write) {
                return E_ACCESSDENIED;
            }
            // A reader beside the writer: a position of its own.
            *object = new ReadView(held);
            return S_OK;
        }
        (void)held->Seek(Start(), STREAM_SEEK_SET, nullptr);
        // MAPI_CREATE asks for an empty property, so what the held stream contains is thrown away
        // and the entry counts as changed.
        if (create) {
            (void)held->SetSize(ULARGE_INTEGER{});
            reuse->flags |= kStreamEntryChanged;
        }
        // The list keeps its reference, and this one is for the caller.
        held->AddRef();
        *object = static_cast<IStream*>(held);
        return S_OK;
    }

    // The object handed out: the fresh backing object, or what the object opened for it.
    if (fromObject != nullptr) {
        // The object opened its own data, which takes the place of the empty backing object.
        releaseFresh();
        if (storage) {
            IStorage* opened = nullptr;
            result = fromObject->QueryInterface(IID_IStorage, reinterpret_cast<void**>(&opened));
            if (SUCCEEDED(result)) {
                // Stays null if the storage offers no stream beneath it, which is allowed; the
                // failure is ignored on purpose.
                IStream* under = nullptr;
                (void)fromObject->QueryInterface(IID_IStream, reinterpret_cast<void**>(&under));
                freshStorage = new CStorage(under, opened, write);
                // Both local references are given up here, so CStorage has to hold its own.
                if (under != nullptr) {
                    under->Release();
                }
                opened->Release();
            }
        } else {
            result = fromObject->QueryInterface(IID_IStream, reinterpret_cast<void**>(&freshStream));
        }
        // Before the result is looked at, so that success and failure both release it.
        fromObject->Release();
        if (FAILED(result)) {
            return result;
        }
    }
    if (freshStream != nullptr) {
        (void)freshStream->Seek(Start(), STREAM_SEEK_SET, nullptr);
    }
    // Objects for writing go into streams_, where SaveChanges finds them. Those for reading belong
    // to the caller alone.
    if (write) {
        PropStreamObject* listed = nullptr;
        if (storage) {
            listed = freshStorage;
        } else {
            // The wrapper carries the state the list needs, such as whether the stream was
            // written. Our reference to the inner stream is dropped right after, so the wrapper
            // has to hold one.
            auto* wrapped = new CPropStream(freshStream, true);
            freshStream->Release();
            freshStream = nullptr;
            listed = wrapped;
        }
        result = streams_->Add(listed, entryFlags, 0, openTag);
        if (FAILED(result)) {
            listed->AsUnknown()->Release();
            return result;
        }
        // Marked as written from the start, so a new or replaced property is noticed by
        // NeedsContentUpload even if the client writes no byte.
        if ((entryFlags & kStreamEntryChanged) != 0) {
            listed->SetWritten(true);
        }
        *object = listed->AsUnknown();  // the caller's reference, the list holds its own
    } else if (storage) {
        *object = static_cast<IStorage*>(freshStorage);
    } else {
        *object = freshStream;
    }
    // Last of all, so that a failed Add leaves the old value in the list. From now on GetOneProp
    // finds the placeholder and reads the stream in its place.
    if (!exists || dropValue) {
        (void)props_->SetPlaceholder(openTag, 0, storage ? kPlaceholderStorage : kPlaceholderOnDemand, 0);
    }
    return S_OK;
}

// ---- OpenObjectList

void OpenObjectList::Add(CGenericProp* object, const StoreEntryId* entryId) {
    // The pointers are kept without a reference and the id is not copied, so an object has to call
    // Remove before it and its id go away.
    CGeneric::ScopedLock lock(*lock_);
    nodes_.push_back(Node{object, entryId});
}

void OpenObjectList::Remove(CGenericProp* object, const StoreEntryId* entryId) {
    CGeneric::ScopedLock lock(*lock_);
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].object == object && nodes_[i].entryId == entryId) {
            nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(i));
            // The cursor's node went: it stands on the next one now.
            if (cursor_ > i) {
                // With the nodes A, B, C, D and cursor_ at 2, removing A makes it 1, which is
                // still C. Without this step Next would skip C.
                --cursor_;
            }
            return;
        }
    }
}

// The list does not own its objects, so one may be on its way out in another thread. Its count
// stays 0 when a reference is added, while a live object reaches at least 2. True leaves that
// reference with the caller.
bool OpenObjectList::TakeIfLive(CGenericProp* object) {
    return addRef_(object) > 1;
}

CGenericProp* OpenObjectList::FindByEntryId(const StoreEntryId& entryId) {
    CGeneric::ScopedLock lock(*lock_);
    for (const Node& node : nodes_) {
        // The whole id is compared. A match that is dying is passed over and the search goes on,
        // since a newer object with the same id may follow.
        if (std::memcmp(node.entryId, &entryId, sizeof(StoreEntryId)) == 0 && TakeIfLive(node.object)) {
            return node.object;
        }
    }
    return nullptr;
}

// Mode 1 continues behind `after`, which must still be listed; if it is not, the search ends. To
// keep it listed, a caller holds its reference until the next call has returned.
CGenericProp* OpenObjectList::FindByIds(const StoreEntryId& entryId, int mode, CGenericProp* after) {
    CGeneric::ScopedLock lock(*lock_);
    std::size_t start = 0;
    if (mode == 1) {
        const auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const Node& node) { return node.object == after; });
        if (it == nodes_.end()) {
            return nullptr;
        }
        start = static_cast<std::size_t>(it - nodes_.begin()) + 1;
    }
    BYTE type = entryId.type;
    // For a folder the bits outside the type mask are dropped from the wanted id. For other
    // objects the whole type byte has to agree.
    if ((type & kEntryIdTypeMask) == MAPI_FOLDER) {
        type &= kEntryIdTypeMask;
    }
    for (std::size_t i = start; i < nodes_.size(); ++i) {
        const StoreEntryId& candidate = *nodes_[i].entryId;
        if (candidate.type == type && candidate.owner == entryId.owner &&
            candidate.objectNumber == entryId.objectNumber && candidate.folderNumber == entryId.folderNumber &&
            TakeIfLive(nodes_[i].object)) {
            return nodes_[i].object;
        }
    }
    return nullptr;
}

// 0 starts from the front and other values continue. There is one cursor for the list, so two
// walks at the same time would disturb each other. Each object returned carries a reference.
CGenericProp* OpenObjectList::Next(int which) {
    CGeneric::ScopedLock lock(*lock_);
    if (which == 0) {
        cursor_ = 0;
    }
    while (cursor_ < nodes_.size()) {
        // The cursor moves on before the test, so dying objects are stepped over.
        CGenericProp* object = nodes_[cursor_++].object;
        if (TakeIfLive(object)) {
            return object;
        }
    }
    return nullptr;
}

void OpenObjectList::MarkInstancesDeleted(const StoreEntryId& entryId) {
    std::vector<CGenericProp*> found;
    {
        CGeneric::ScopedLock lock(*lock_);
        // FindByIds takes the same lock again, which a critical section allows within one thread.
        // The references in `found` keep each object listed, so it can serve as the starting point
        // of the next search.
        for (CGenericProp* object = FindByIds(entryId, 0, nullptr); object != nullptr;
             object = FindByIds(entryId, 1, object)) {
            object->AddState(kStateDeletedOnServer);
            found.push_back(object);
        }
    }
    // Outside the lock: a last reference going takes the object out of the list.
    for (CGenericProp* object : found) {
        Release(object);
    }
}

bool OpenObjectList::IsMarkedDeleted(CGenericProp* object) {
    // The mark is read and set under the list's lock and not the object's own, so the back end can
    // do both without waiting for the object.
    CGeneric::ScopedLock lock(*lock_);
    return (object->State() & kStateDeletedOnServer) != 0;
}

void OpenObjectList::MarkDeleted(CGenericProp* object) {
    CGeneric::ScopedLock lock(*lock_);
    object->AddState(kStateDeletedOnServer);
}

// Climbs from parent to parent through the open objects: S_OK when the ancestor is met, S_FALSE at
// the root. For C in B in A, the first step compares B with A, the second compares A with A and
// ends with S_OK.
HRESULT CGenericProp::LiesBelow(const StoreEntryId& ancestor, OpenObjectList* list) {
    StoreEntryId parent = parent_;
    StoreEntryId own = own_;
    // Parents that lead round in a circle never reach the root: the chain is bounded.
    for (int step = 0; step < kAncestorLimit; ++step) {
        if (IsSameStoreObject(reinterpret_cast<const BYTE*>(&own), reinterpret_cast<const BYTE*>(&parent))) {
            return S_FALSE;  // the root
        }
        if (IsSameStoreObject(reinterpret_cast<const BYTE*>(&parent), reinterpret_cast<const BYTE*>(&ancestor))) {
            return S_OK;
        }
        CGenericProp* next = list != nullptr ? list->FindByEntryId(parent) : nullptr;
        // A parent that is not open breaks the chain, so S_FALSE can also mean that the answer is
        // not known from the open objects.
        if (next == nullptr) {
            return S_FALSE;
        }
        // Both ids are copied before the reference goes, because the object may be destroyed with
        // it.
        own = next->EntryId();
        parent = next->ParentId();
        list->Release(next);
    }
    // More steps than kAncestorLimit are taken as a circle.
    return MAPI_E_CORRUPT_DATA;
}

namespace {

// Registered before main: the back end lies below this layer and reaches the list only so.
const bool kOpenObjectAccessRegistered = [] {
    // The lambdas run in the back end's hands. The second returns an object with a reference,
    // which the last one gives back.
    RegisterOpenObjectAccess({
        [](OpenObjectList* list, const StoreEntryId& entryId) { list->MarkInstancesDeleted(entryId); },
        [](OpenObjectList* list, bool first, StoreEntryId* entryId) -> CGenericProp* {
            CGenericProp* object = list->Next(first ? 0 : 1);
            if (object != nullptr) {
                *entryId = object->EntryId();
            }
            return object;
        },
        [](OpenObjectList* list, CGenericProp* object) { return list->IsMarkedDeleted(object); },
        [](OpenObjectList* list, CGenericProp* object) { list->MarkDeleted(object); },
        [](OpenObjectList* list, CGenericProp* folder, const StoreEntryId& ancestor) {
            return folder->LiesBelow(ancestor, list);
        },
        [](OpenObjectList* list, CGenericProp* object) { list->Release(object); },
    });
    // The value has no use of its own; a constant needs an initialiser, and that is what makes the
    // registration run at start-up.
    return true;
}();

}  // namespace

}  // namespace sorvan

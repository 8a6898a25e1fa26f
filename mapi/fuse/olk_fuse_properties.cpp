// Property directories and files: an object's "properties", a store's "namedProperties", the
// root's "knownProperties", and what the property texts learn of the profile.
#include <cstring>
#include <string_view>

#include "lib/base/stream/stream_print.h"
#include "lib/base/stream/string_stream.h"
#include "mapi/fuse/olk_fuse.h"
#include "mapi/fuse/olk_fuse_names.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/diagnostic_names.h"
#include "mapi/runtime/known_properties.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// Strips the multi-value bits from a property type, so that one comparison covers both forms: the
// multi-valued binary type 0x1102 becomes 0x0102.
constexpr ULONG kBaseTypeMask = 0xFFFF & ~MVI_FLAG;
constexpr LONG kProbedNames = 512;

// The directory owns a child only once AddChild accepts it. A refused one is deleted here, so
// callers must not use the pointer afterwards.
void AddOrDrop(Rido::ListDirEntry* directory, Rido::Entry* child) {
    if (!directory->AddChild(child, false)) {
        delete child;
    }
}

// The object `id` opens in `store`: its type line, then its name (a folder's display name, a
// message's drive name) under `nameLabel`. False when it does not open.
bool DescribeOpened(Stream& out, IMsgStore* store, ULONG size, const BYTE* id, const char* typeLabel,
                    const char* nameLabel) {
    ULONG type = 0;
    IUnknown* opened = nullptr;
    if (FAILED(store->OpenEntry(size, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id)), &IID_IMAPIProp, 0,
                                &type, &opened)) ||
        opened == nullptr) {
        return false;
    }
    auto* object = static_cast<IMAPIProp*>(opened);
    char text[kFlagTextBufferSize];
    StreamPrintLine(out, "%-22s: %s (%u)", typeLabel, MapiObjectTypeText(type, text, sizeof text),
                    static_cast<unsigned>(type));
    if (type == MAPI_FOLDER) {
        MapiPropPtr name;
        if (SUCCEEDED(name.GetOneProp(PR_DISPLAY_NAME_A, object)) &&
            name.Values()[0].Value.lpszA != nullptr) {
            StreamPrintLine(out, "%-22s: %s", nameLabel, name.Values()[0].Value.lpszA);
        }
    } else if (type == MAPI_MESSAGE) {
        MapiPropPtr flags;
        // Flags that cannot be read count as not associated. The answer decides between MSG and
        // AMSG, so that the printed name follows the same rule as the name of the message's
        // directory.
        const bool associated = SUCCEEDED(flags.GetOneProp(PR_MESSAGE_FLAGS, object)) &&
                                (flags.Values()[0].Value.l & MSGFLAG_ASSOCIATED) != 0;
        char name[1024];
        StreamPrintLine(out, "%-22s: %s", nameLabel,
                        OlkFuseMessageDirName(size, id, associated, name, sizeof name));
    }
    object->Release();
    return true;
}

// The engine's profile, for the texts of a file under it.
ProfileContext* ContextOf(Rido::Entry* entry) {
    auto* engine = sorvan::CastTo<OlkFuseEngine>(entry->GetEngine());
    return engine != nullptr ? &engine->Context() : nullptr;
}

// The stream is returned at position 0 with its one reference, which OlkFuseFixedFile takes over
// from the caller.
Stream* TextStream(const char* line) {
    auto* text = new StringStream();
    StreamPrintLine(*text, "%s", line);
    (void)text->Seek(0, kSeekBegin);
    return text;
}

// The content of a property file: the value rendered, or a line saying why it cannot be.
Stream* PropertyContent(Rido::Entry* file, const SPropValue* value, std::int32_t index, bool binaryAsText,
                        ULONG tag) {
    char line[96];
    if (value == nullptr) {
        std::snprintf(line, sizeof line, "Unable to read property 0x%08X", static_cast<unsigned>(tag));
        return TextStream(line);
    }
    // `file` is the directory being filled, since the property's own file does not exist yet; it
    // serves only to reach the engine and its profile.
    ProfileContext* context = ContextOf(file);
    if (context == nullptr) {
        std::snprintf(line, sizeof line, "Unable to get engine for property 0x%08X",
                      static_cast<unsigned>(tag));
        return TextStream(line);
    }
    // Lives only for this call, so nothing in the rendered stream may refer to it after
    // RenderPropertyValue returns.
    OlkFusePropertyTextContext texts(*context);
    return RenderPropertyValue(*value, index, binaryAsText, &texts, false);
}

}  // namespace

// ---- Profile texts

OlkFusePropertyTextContext::OlkFusePropertyTextContext(ProfileContext& context)
    : context_(context), ids_(context.SpecialIds()) {}

bool OlkFusePropertyTextContext::DescribeEntryId(Stream& out, ULONG size, const BYTE* id) {
    if (size == 0 || id == nullptr) {
        return false;
    }
    // The identifier's size alone picks the store: kStoreEntryIdSize goes to the remote back end,
    // any other size to the offline store. The holder keeps the store for the length of the call.
    Holder<IMsgStore> store(size == kStoreEntryIdSize ? context_.GetRemoteBackEnd(false)
                                                      : context_.GetOfflineMsgStore());
    return store.get() != nullptr && DescribeOpened(out, store.get(), size, id, "ObjectType", "ObjectName");
}

// Looks only in the remote back end. An identifier of kStoreEntryIdSize bytes is opened there as
// an object; one of another size is compared with the store's own identifier and described as the
// store when they are equal. If neither fits, nothing is written, and the caller is not told.
void OlkFusePropertyTextContext::DescribeRemoteEntryId(Stream& out, ULONG size, const BYTE* id,
                                                       const char* typeLabel, const char* nameLabel) {
    Holder<IMsgStore> store(context_.GetRemoteBackEnd(false));
    if (store.get() == nullptr || id == nullptr) {
        return;
    }
    if (size == kStoreEntryIdSize) {
        (void)DescribeOpened(out, store.get(), size, id, typeLabel, nameLabel);
        return;
    }
    MapiPropPtr own;
    // The sizes are compared first, so memcmp reads no further than both identifiers reach.
    if (SUCCEEDED(own.GetOneProp(PR_STORE_ENTRYID, store.get())) && own.Values()[0].Value.bin.cb == size &&
        (size == 0 || std::memcmp(own.Values()[0].Value.bin.lpb, id, size) == 0)) {
        StreamPrintLine(out, "%-22s: %s (%u)", typeLabel, "MAPI_STORE", 1U);
        StreamPrintLine(out, "%-22s: SorvanMsgStore", nameLabel);
    }
}

// ---- Fixed files

OlkFuseFixedFile::OlkFuseFixedFile(Rido::Entry* parent, std::string name, Stream* content, std::uint32_t kind)
    : OlkFuseObject(kind),
      Rido::StreamFileEntry(parent),
      content_(content != nullptr ? content : new StringStream()) {
    name_ = std::move(name);
    Rido::MakeEntryName(name_);
}

OlkFuseFixedFile::~OlkFuseFixedFile() {
    // Gives back the reference the constructor took over. The constructor adds none, so whoever
    // passes a stream in must not release it as well.
    ReleaseStream(content_);
}

// Each call hands out the same stream, rewound, with a reference added. A reader can therefore
// keep the content after a refill has deleted this entry.
Stream* OlkFuseFixedFile::CreateStream() {
    (void)content_->Seek(0, kSeekBegin);
    return AddStreamRef(content_);
}

// ---- properties

OlkFuseProperties::OlkFuseProperties(Rido::Entry* parent, IMAPIProp* object, HRESULT* result,
                                     std::uint32_t kind)
    : OlkFuseObject(kind), Rido::ListDirEntry(parent), object_(object), result_(result) {
    // The directory holds its own reference, because it reads the object later, in Fill, when the
    // creator's reference may be gone.
    if (object_ != nullptr) {
        object_->AddRef();
    }
}

OlkFuseProperties::~OlkFuseProperties() {
    if (object_ != nullptr) {
        object_->Release();
    }
}

// Values live in one of two places: in values_ when GetProps read them together, or in
// singleValues_ when Fill had to read them one by one. The pointer is good until the next refill.
// Null for a position past the end.
const SPropValue* OlkFuseProperties::ValueAt(ULONG position) const {
    if (!singleValues_.empty()) {
        return position < singleValues_.size() ? &singleValues_[position] : nullptr;
    }
    return position < values_.Count() && values_.Values() != nullptr ? &values_.Values()[position] : nullptr;
}

void OlkFuseProperties::Fill() {
    const std::int64_t now = OlkFuseNow();
    if (time_ != 0 && OlkFuseFresh(time_, now, 10)) {
        return;
    }
    // Marking and removing at once empties the directory. The files carry content fixed at their
    // creation, so none can be kept, and the multi-valued directories refer to values by position,
    // so they have to go before the values are replaced.
    MarkChildren(true);
    RemoveMarkedChildren();
    if (Parent() == nullptr || object_ == nullptr) {
        return;
    }
    // Stamped before the reading, so a failed attempt also waits until the time is no longer
    // fresh.
    time_ = now;
    LPSPropTagArray listed = nullptr;
    // The outcome goes through result_ into a field of the owner, such as propertiesResult of a
    // message, which the status file prints.
    HRESULT hr = object_->GetPropList(0, &listed);
    *result_ = hr;
    if (FAILED(hr) || listed == nullptr) {
        return;
    }
    // Each string property in both widths: its twin follows it.
    std::vector<ULONG> tags;
    for (ULONG i = 0; i < listed->cValues; ++i) {
        const ULONG tag = listed->aulPropTag[i];
        tags.push_back(tag);
        const ULONG base = PROP_TYPE(tag) & kBaseTypeMask;
        if (base == PT_STRING8 || base == PT_UNICODE) {
            const ULONG multi = PROP_TYPE(tag) & MV_FLAG;
            // The multi-value bit is carried over to the twin: 0x3001001E adds 0x3001001F, and the
            // multi-valued 0x8005101E adds 0x8005101F.
            tags.push_back(PROP_TAG(multi | (base == PT_STRING8 ? PT_UNICODE : PT_STRING8), PROP_ID(tag)));
        }
    }
    MAPIFreeBuffer(listed);
    // A tag array is a count followed by the tags, so the block has one ULONG more than there are
    // tags: three tags need four.
    std::vector<BYTE> block(sizeof(ULONG) * (tags.size() + 1));
    auto* list = reinterpret_cast<LPSPropTagArray>(block.data());
    list->cValues = static_cast<ULONG>(tags.size());
    std::memcpy(list->aulPropTag, tags.data(), tags.size() * sizeof(ULONG));
    // The old single values have to be cleared even when GetProps succeeds, because ValueAt
    // prefers them whenever there are any and would hide the new block.
    singles_.clear();
    singleValues_.clear();
    values_.Reset();
    hr = values_.GetProps(list, object_, 0, false);
    *result_ = hr;
    if (FAILED(hr)) {
        // Each property alone; one that cannot be read shows as its error.
        for (ULONG tag : tags) {
            // The SPropValue is copied without what it points to: its string or binary data still
            // belongs to `single`. Each MapiPropPtr is therefore kept in singles_ for as long as
            // its copy is in singleValues_, and the two are cleared together.
            auto single = std::make_unique<MapiPropPtr>();
            const HRESULT one = single->GetOneProp(tag, object_);
            SPropValue value{};
            if (FAILED(one)) {
                value.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
                value.Value.err = one;
            } else {
                value = single->Values()[0];
            }
            singleValues_.push_back(value);
            singles_.push_back(std::move(single));
        }
    }
    const ULONG count = singleValues_.empty() ? values_.Count() : static_cast<ULONG>(singleValues_.size());
    for (ULONG k = 0; k < count; ++k) {
        const ULONG tag = ValueAt(k)->ulPropTag;
        // A multi-valued property becomes a directory instead of a file. It gets only the position
        // k and fetches the value from here through ValueAt when it is filled itself.
        if ((tag & MV_FLAG) != 0) {
            AddOrDrop(this, new OlkFuseMVProperty(this, k, tag, storeKind_));
            continue;
        }
        // k goes into the file name, while the content gets -1 in place of an element index,
        // because the value is not an array.
        AddOrDrop(this, new OlkFuseFixedFile(this, PropertyFileName(tag, static_cast<std::int32_t>(k), false),
                                             PropertyContent(this, ValueAt(k), -1, false, tag), storeKind_));
        // A binary value gets a second file from the same bytes, with the name and the content
        // both asked for in their text form.
        if ((PROP_TYPE(tag) & kBaseTypeMask) == PT_BINARY) {
            AddOrDrop(this,
                      new OlkFuseFixedFile(this, PropertyFileName(tag, static_cast<std::int32_t>(k), true),
                                           PropertyContent(this, ValueAt(k), -1, true, tag), storeKind_));
        }
    }
}

// ---- Multi-valued property

OlkFuseMVProperty::OlkFuseMVProperty(OlkFuseProperties* parent, ULONG position, ULONG tag, std::uint32_t kind)
    : OlkFuseObject(kind), Rido::ListDirEntry(parent), position_(position), tag_(tag) {
    name_ = PropertyFileName(tag, -1, false);
    Rido::MakeEntryName(name_);
}

void OlkFuseMVProperty::Fill() {
    // Filled once, without an age check. The parent's refill deletes this directory and makes a
    // new one, and that is how its files are renewed.
    if (ChildCount() != 0) {
        return;
    }
    auto* parent = sorvan::CastTo<OlkFuseProperties>(Parent());
    // The position still fits the parent's values, because the parent removes its children before
    // it loads others.
    const SPropValue* value = parent != nullptr ? parent->ValueAt(position_) : nullptr;
    if (value == nullptr) {
        return;
    }
    // Every multi-valued array starts with its count.
    const ULONG count = value->Value.MVi.cValues;
    const bool binary = (PROP_TYPE(tag_) & kBaseTypeMask) == PT_BINARY;
    // Binary elements are listed twice, the second pass rendering them as text, so three of them
    // make six files.
    for (int pass = 0; pass < (binary ? 2 : 1); ++pass) {
        for (ULONG i = 0; i < count; ++i) {
            const auto index = static_cast<std::int32_t>(i);
            AddOrDrop(this,
                      new OlkFuseFixedFile(this, PropertyFileName(tag_, index, pass == 1),
                                           PropertyContent(this, value, index, pass == 1, tag_), storeKind_));
        }
    }
}

// ---- namedProperties

OlkFuseNamedProperties::OlkFuseNamedProperties(Rido::Entry* parent, IMAPIProp* object, HRESULT* result,
                                               std::uint32_t kind)
    : OlkFuseObject(kind), Rido::ListDirEntry(parent), object_(object), result_(result) {
    if (object_ != nullptr) {
        object_->AddRef();
    }
}

OlkFuseNamedProperties::~OlkFuseNamedProperties() {
    if (object_ != nullptr) {
        object_->Release();
    }
}

namespace {

Stream* NamedPropertyText(ULONG tag, const MAPINAMEID* name) {
    auto* text = new StringStream();
    StreamPrintLine(*text, "Sorvan Outlook Connector Named Property %08X", static_cast<unsigned>(tag));
    if (name == nullptr) {
        StreamPrintLine(*text, "  No description available");
    } else {
        if (name->lpguid != nullptr) {
            const GUID& g = *name->lpguid;
            StreamPrintLine(*text, "%-22s: %08X %04X %04X %02X %02X %02X %02X %02X %02X %02X %02X (%s)",
                            "GUID", static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                            static_cast<unsigned>(g.Data3), static_cast<unsigned>(g.Data4[0]),
                            static_cast<unsigned>(g.Data4[1]), static_cast<unsigned>(g.Data4[2]),
                            static_cast<unsigned>(g.Data4[3]), static_cast<unsigned>(g.Data4[4]),
                            static_cast<unsigned>(g.Data4[5]), static_cast<unsigned>(g.Data4[6]),
                            static_cast<unsigned>(g.Data4[7]), InterfaceIdName(name->lpguid));
        } else {
            StreamPrintLine(*text, "%-22s: NULL", "GUID");
        }
        // ulKind tells which member of the Kind union holds data: lID for a number, lpwstrName for
        // a string. Neither is read for an unknown kind.
        if (name->ulKind == MNID_ID) {
            StreamPrintLine(*text, "%-22s: %u (MNID_ID)", "Kind", 0U);
            StreamPrintLine(*text, "%-22s: %d", "ID", static_cast<int>(name->Kind.lID));
        } else if (name->ulKind == MNID_STRING) {
            StreamPrintLine(*text, "%-22s: %u (MNID_STRING)", "Kind", 1U);
            StreamPrintf(*text, "%-22s: ", "NAME");
            if (name->Kind.lpwstrName != nullptr) {
                const auto* units = reinterpret_cast<const char16_t*>(name->Kind.lpwstrName);
                const std::size_t length = std::char_traits<char16_t>::length(units);
                (void)text->WriteFully(units, static_cast<std::int32_t>(length * sizeof(char16_t)));
            }
            StreamPrintLine(*text, "%s", "");
        } else {
            StreamPrintLine(*text, "%-22s: %u (UNKNOWN)", "Kind", static_cast<unsigned>(name->ulKind));
        }
    }
    (void)text->Seek(0, kSeekBegin);
    return text;
}

}  // namespace

void OlkFuseNamedProperties::Fill() {
    const std::int64_t now = OlkFuseNow();
    if (time_ != 0 && OlkFuseFresh(time_, now, 10)) {
        return;
    }
    MarkChildren(true);
    RemoveMarkedChildren();
    if (Parent() == nullptr || object_ == nullptr) {
        return;
    }
    time_ = now;
    LPSPropTagArray tags = nullptr;
    ULONG count = 0;
    LPMAPINAMEID* names = nullptr;
    // A null tag array and no property set ask for all names the object has; the object then
    // allocates both the tags and the names.
    HRESULT hr = object_->GetNamesFromIDs(&tags, nullptr, 0, &count, &names);
    *result_ = hr;
    if (FAILED(hr)) {
        return;
    }
    const ULONG listed = tags != nullptr ? tags->cValues : 0;
    std::vector<BYTE> probe;
    // Tags and names are paired by index, so differing counts make the pairing meaningless. A
    // count of zero adds no files but still lets the arrays be freed at the end.
    if (count != listed) {
        *result_ = MAPI_E_CORRUPT_DATA;
        count = 0;
    } else if (count == 0) {
        // A store that lists none: its names are asked for identifiers 0x8000 to 0x81FF.
        MAPIFreeBuffer(tags);
        MAPIFreeBuffer(names);
        tags = nullptr;
        names = nullptr;
        probe.resize(sizeof(ULONG) * (kProbedNames + 1));
        auto* asked = reinterpret_cast<LPSPropTagArray>(probe.data());
        asked->cValues = kProbedNames;
        for (LONG i = 0; i < kProbedNames; ++i) {
            // The identifier goes into the upper half and the type stays 0, so the list runs from
            // 0x80000000 to 0x81FF0000.
            asked->aulPropTag[i] = static_cast<ULONG>(0x8000 + i) << 16;
        }
        LPSPropTagArray in = asked;
        hr = object_->GetNamesFromIDs(&in, nullptr, 0, &count, &names);
        *result_ = hr;
        if (FAILED(hr) || count != kProbedNames) {
            if (SUCCEEDED(hr)) {
                *result_ = MAPI_E_CORRUPT_DATA;
            }
            MAPIFreeBuffer(names);
            return;
        }
        // Tells who owns the list. One that the object put in place of ours goes into `tags` and
        // is freed below with MAPIFreeBuffer; otherwise `tags` stays null and the list remains in
        // `probe`, whose memory must not go to that function.
        if (in != asked) {
            tags = in;  // the object's own copy
        }
    }
    const LPSPropTagArray listedTags =
        tags != nullptr ? tags : reinterpret_cast<LPSPropTagArray>(probe.data());
    for (ULONG i = 0; i < count; ++i) {
        const ULONG tag = listedTags->aulPropTag[i];
        AddOrDrop(this, new OlkFuseFixedFile(this, PropertyFileName(tag, static_cast<std::int32_t>(i), false),
                                             NamedPropertyText(tag, names != nullptr ? names[i] : nullptr),
                                             storeKind_));
    }
    MAPIFreeBuffer(tags);
    MAPIFreeBuffer(names);
}

// ---- knownProperties

namespace {

Stream* KnownPropertyText(const KnownProperty& row) {
    auto* text = new StringStream();
    const unsigned tag = row.tag;
    StreamPrintLine(*text, "%-22s: %s", "PropertyName", row.name != nullptr ? row.name : "");
    StreamPrintLine(*text, "%-22s: 0x%04X", "PropertyId", tag >> 16);
    StreamPrintLine(*text, "%-22s: 0x%04X", "PropertyType", tag & 0xFFFF);
    StreamPrintLine(*text, "%-22s: 0x%08X", "PropertyTag", tag);
    std::string_view rest = row.description != nullptr ? row.description : "";
    bool first = true;
    // Prints the description line by line, without leading blanks. The first line gets the label
    // and later ones are indented by 24 columns, the width of the label and its ": ", so "a\n  b"
    // puts b right under a. An empty description prints no line at all.
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) {
            line.remove_prefix(1);
        }
        while (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::string copy(line);
        if (first) {
            StreamPrintLine(*text, "%-22s: %s", "PropertyDesc", copy.c_str());
            first = false;
        } else {
            StreamPrintLine(*text, "%24s%s", "", copy.c_str());
        }
    }
    (void)text->Seek(0, kSeekBegin);
    return text;
}

}  // namespace

void OlkFusePropertiesDescription::Fill() {
    if (ChildCount() != 0) {
        return;
    }
    // Goes from the last row to the first, and a count of zero skips the loop. AddOrDrop keeps the
    // entry that came first, so among rows whose file names are equal the one latest in the table
    // is shown.
    for (std::size_t row = KnownPropertyCount(); row-- > 0;) {
        const KnownProperty known = KnownPropertyAt(row);
        // Rows of the error type or without a name get no file.
        if (PROP_TYPE(known.tag) == PT_ERROR || known.name == nullptr) {
            continue;
        }
        AddOrDrop(this, new OlkFuseFixedFile(this, PropertyFileName(known.tag, -1, false),
                                             KnownPropertyText(known), 0));
    }
}

}  // namespace sorvan

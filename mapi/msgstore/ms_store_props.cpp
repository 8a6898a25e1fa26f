// CMsgStore's IMAPIProp half: the store folder's own properties (held in CGenericProp and saved
// through the back end) and the properties computed from the profile, the session and the
// branding texts: identity, support mask, the special folders' entry IDs, names and the icon.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/text/format.h"
#include "lib/base/text/format_string.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/store_internal.h"
#include "mapi/msgstore/store_values.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/runtime/branding.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/runtime/mapi_profiler.h"
#include "mapi/runtime/process_values.h"
#include "mapi/values/common_text.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/validate.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

// The low sixteen bits of a tag are its type and the high sixteen its ID: 0x3615000D is ID 0x3615
// of type 0x000D (object). The other types here are 0x0003 long, 0x000B boolean, 0x0014 64-bit
// integer, 0x001F Unicode text and 0x0102 binary. ComputeStoreValue compares some tags whole and
// others by ID alone, so the type half matters.
constexpr ULONG kPrReceiveFolderSettings = 0x3615000D;
constexpr ULONG kPrValidFolderMask = 0x35DF0003;
constexpr ULONG kPrStoreState = 0x340E0003;
constexpr ULONG kPrAccountW = 0x3A00001F;
constexpr ULONG kPrProfileMailboxW = 0x660B001F;
constexpr ULONG kPrProfileHomeServerW = 0x6602001F;
constexpr ULONG kPrUserEntryId = 0x66190102;
constexpr ULONG kPrProviderIconW = 0x3417001F;
constexpr ULONG kPrProviderDisplayNameW = 0x3418001F;
constexpr ULONG kPrMailboxOwnerNameW = 0x661C001F;
constexpr ULONG kPrStoreOffline = 0x6632000B;
constexpr ULONG kPrMsgStoreObject = 0x66140014;

constexpr ULONG kStoreHasSearches = 0x01000000;
constexpr ULONG kAllFoldersValid = 255;
constexpr ULONG kOneOffLimit = 1024;
constexpr std::size_t kDisplayNameLimit = 1024;
constexpr std::uint32_t kTextStoreDisplayName = 15038;

// The session-folder row of each special folder's entry ID.
struct SpecialFolderTagRow {
    ULONG tag;
    int row;
};
// Serves two readers: ComputeStoreValue builds the entry ID from the row, and SetProps refuses to
// write a tag found here. A folder added here must also go into kStoreComputedTags, or listings of
// all properties will miss it.
constexpr SpecialFolderTagRow kSpecialFolders[] = {
    {PR_IPM_SUBTREE_ENTRYID, 5},   {PR_IPM_OUTBOX_ENTRYID, 13},     {PR_IPM_WASTEBASKET_ENTRYID, 15},
    {PR_IPM_SENTMAIL_ENTRYID, 14}, {PR_VIEWS_ENTRYID, 3},           {PR_COMMON_VIEWS_ENTRYID, 2},
    {PR_FINDER_ENTRYID, 4},        {PR_IPM_APPOINTMENT_ENTRYID, 6}, {PR_IPM_CONTACT_ENTRYID, 7},
    {PR_IPM_JOURNAL_ENTRYID, 8},   {PR_IPM_NOTE_ENTRYID, 9},        {PR_IPM_TASK_ENTRYID, 10},
    {PR_IPM_DRAFTS_ENTRYID, 11},
};

// What a listing of all properties adds to the stored ones. ComputeStoreValue also answers tags
// that are absent here, such as kPrStoreOffline and kPrMailboxOwnerNameW, but a caller has to ask
// for those by tag. The size must follow the number of entries: with too few of them std::array
// fills the rest with tag 0.
constexpr std::array<ULONG, 32> kStoreComputedTags = {
    PR_STORE_ENTRYID,
    PR_MDB_PROVIDER,
    kPrReceiveFolderSettings,
    PR_ACCESS,
    PR_ACCESS_LEVEL,
    PR_OBJECT_TYPE,
    PR_STORE_SUPPORT_MASK,
    kPrValidFolderMask,
    kPrStoreState,
    PR_DISPLAY_NAME_W,
    kPrAccountW,
    kPrProfileMailboxW,
    kPrProfileHomeServerW,
    PR_MAPPING_SIGNATURE,
    PR_STORE_RECORD_KEY,
    PR_RECORD_KEY,
    PR_IPM_APPOINTMENT_ENTRYID,
    PR_IPM_CONTACT_ENTRYID,
    PR_IPM_DRAFTS_ENTRYID,
    PR_IPM_JOURNAL_ENTRYID,
    PR_IPM_NOTE_ENTRYID,
    PR_IPM_SUBTREE_ENTRYID,
    PR_IPM_TASK_ENTRYID,
    PR_IPM_SENTMAIL_ENTRYID,
    PR_IPM_WASTEBASKET_ENTRYID,
    PR_IPM_OUTBOX_ENTRYID,
    PR_VIEWS_ENTRYID,
    PR_COMMON_VIEWS_ENTRYID,
    PR_FINDER_ENTRYID,
    PR_ENTRYID,
    kPrUserEntryId,
    kPrProviderIconW,
};

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid and the callers share one list.
const SPropTagArray& StoreComputedTags() {
    static const ComputedTagList<kStoreComputedTags.size()> list(kStoreComputedTags);
    return list.Tags();
}

// Compares the whole tag, type included, so the same ID with another type is not a match.
bool IsSpecialFolderTag(ULONG tag) {
    for (const SpecialFolderTagRow& special : kSpecialFolders) {
        if (special.tag == tag) {
            return true;
        }
    }
    return false;
}

// A profile text in the asked form: Unicode as it is, narrow as the modified UTF-7 of IMAP.
HRESULT FillProfileText(const std::u16string& text, ULONG tag, SPropValue* value, void* parent) {
    // FillPropValue is given no tag of its own, so the tag is written into the value before the
    // call. Every type other than PT_UNICODE takes the narrow path below.
    if (PROP_TYPE(tag) == PT_UNICODE) {
        value->ulPropTag = tag;
        return FillPropValue(S_OK, 0, text.c_str(), value, parent);
    }
    return FillModifiedUtf7(text.c_str(), tag, value, parent);
}

// A plain text in the asked form (the narrow one from UTF-8 of an ASCII text such as the icon's).
HRESULT FillPlainText(const std::u16string& text, ULONG tag, SPropValue* value, void* parent) {
    value->ulPropTag = tag;
    if (PROP_TYPE(tag) == PT_UNICODE) {
        return FillPropValue(S_OK, 0, text.c_str(), value, parent);
    }
    const std::string narrow = win32::Utf16ToUtf8(text);
    return FillPropValue(S_OK, 0, narrow.c_str(), value, parent);
}

}  // namespace

// Takes the user's display name, or the account name when that is empty, and sets it with the
// brand into a localized format. With both empty there is nobody to name, and the product title
// stands alone.
std::u16string CMsgStore::StoreDisplayName() const {
    const char16_t* display = ServiceText(serviceProps_.get(), kUserDisplayName);
    const char16_t* account = ServiceText(serviceProps_.get(), kUserAccountName);
    const char16_t* name = display[0] != 0 ? display : account;
    if (name[0] == 0) {
        const std::string caption = ProductTitle();
        return win32::Utf8ToUtf16(caption);
    }
    const char* format = LoadLanguageString(kTextStoreDisplayName);
    // A format chosen at run time cannot be checked by the compiler. One that is missing, or that
    // does not fit two string arguments, is replaced by the built-in English text before anything
    // is formatted with it.
    if (format == nullptr || !format_check::Matches<const char*, const char*>(format)) {
        format = BuiltInEnglishText(kTextStoreDisplayName);
    }
    const std::string brand = BrandingTextUtf8(BrandingText::kBrandName);
    const std::string user = win32::Utf16ToUtf8(name);
    std::u16string text =
        win32::Utf8ToUtf16(FormatToString(RuntimeFormat(format), brand.c_str(), user.c_str()));
    // Leaves at most 1023 UTF-16 units, so that the text and its terminator fit into 1024.
    if (text.size() > kDisplayNameLimit - 1) {
        text.resize(kDisplayNameLimit - 1);
    }
    return text;
}

// On entry the value carries only the asked tag; on return it holds the data, with anything
// allocated for it tied to parent. The lookup runs from special folders by whole tag, through
// texts by ID, to the remaining computed tags by whole tag. What none of these knows is read from
// the stored properties by GetOneProp.
HRESULT CMsgStore::ComputeStoreValue(SPropValue* value, void* parent) {
    const ULONG tag = value->ulPropTag;
    // Writes the number only and leaves the tag as it was asked for.
    const auto setLong = [&](ULONG number) {
        value->Value.l = static_cast<LONG>(number);
        return S_OK;
    };
    const auto setBinary = [&](ULONG size, const void* data) {
        return FillPropValue(S_OK, size, data, value, parent);
    };
    const SPropValue* service = serviceProps_.get();
    for (const SpecialFolderTagRow& special : kSpecialFolders) {
        if (special.tag == tag) {
            const StoreEntryId id = SpecialFolderEntryId(context_, special.row);
            return setBinary(kStoreEntryIdSize, &id);
        }
    }
    // Matching by ID lets one case serve both text forms: PR_DISPLAY_NAME_A (0x3001001E) and
    // PR_DISPLAY_NAME_W (0x3001001F) share ID 0x3001. The fill helpers then look at the type to
    // choose the form.
    switch (PROP_ID(tag)) {
        case PROP_ID(PR_DISPLAY_NAME_W):
            return FillProfileText(StoreDisplayName(), tag, value, parent);
        case PROP_ID(kPrAccountW):
            return FillProfileText(ServiceText(service, kUserDisplayName), tag, value, parent);
        case PROP_ID(kPrProfileHomeServerW):
            return FillProfileText(ServiceText(service, kServerName), tag, value, parent);
        case PROP_ID(kPrProfileMailboxW):
        case PROP_ID(kPrMailboxOwnerNameW):
            return FillProfileText(ServiceText(service, kUserEmailAddress), tag, value, parent);
        case PROP_ID(kPrProviderIconW):
            return FillPlainText(u"tarnidRes32.dll,#104,#104", tag, value, parent);
        case PROP_ID(kPrProviderDisplayNameW):
            return FillPlainText(BrandingTextWide(BrandingText::kStoreTitle), tag, value, parent);
        default:
            break;
    }
    // From here on the type has to match as well; a known ID asked for with another type falls
    // through to GetOneProp.
    switch (tag) {
        case PR_NULL:
        case kPrReceiveFolderSettings:
            return setLong(0);
        case PR_ENTRYID:
        case PR_STORE_ENTRYID:
            return setBinary(static_cast<ULONG>(wrappedStoreEntryId_.size()), wrappedStoreEntryId_.data());
        case PR_RECORD_KEY:
        case PR_STORE_RECORD_KEY:
            return setBinary(sizeof(MAPIUID), &storeUid_);
        case PR_MDB_PROVIDER:
            return setBinary(sizeof(MAPIUID), &kStoreProviderUid);
        case PR_MAPPING_SIGNATURE: {
            // In MAPI, objects with equal mapping signatures share one mapping of named properties
            // to IDs. Without a profile context the signature is 0.
            const ULONG signature = context_ != nullptr ? context_->Identifier(ProfileId::kNameSignature) : 0;
            return setBinary(sizeof signature, &signature);
        }
        case PR_ACCESS:
            return setLong(Access());
        case PR_ACCESS_LEVEL:
            // Keeps just the modify bit of the access mask: access 0x3F gives level 1, and a store
            // without that bit gives 0.
            return setLong(Access() & MAPI_ACCESS_MODIFY);
        case PR_OBJECT_TYPE:
            return setLong(MAPI_STORE);
        case PR_STORE_SUPPORT_MASK:
            return setLong(kStoreSupportMask);
        case kPrValidFolderMask:
            return setLong(kAllFoldersValid);
        case kPrStoreState:
            return setLong(kStoreHasSearches);
        case kPrStoreOffline:
            value->Value.b = FALSE;
            return S_OK;
        case kPrTreeValidity: {
            // Works on a copy of the store's entry ID with the object number exchanged for the
            // container's, so the store's own ID is untouched. Without a profile context the
            // number is 0.
            StoreEntryId container = EntryId();
            container.objectNumber = context_ != nullptr ? context_->Identifier(ProfileId::kContainer) : 0;
            return setLong(BackEnd()->GetTreeValidity(container));
        }
        case kPrUserEntryId: {
            BYTE entryId[kOneOffLimit];
            // Goes in as the room in the buffer and comes back as the length used, which is the
            // length handed to setBinary.
            ULONG size = kOneOffLimit;
            const HRESULT made = CreateOneOffEntryId(
                reinterpret_cast<const WCHAR*>(ServiceText(service, kUserDisplayName)),
                reinterpret_cast<const WCHAR*>(u"SMTP"),
                reinterpret_cast<const WCHAR*>(ServiceText(service, kUserEmailAddress)), &size, entryId);
            if (FAILED(made)) {
                // The failure is recorded in this one value under the asked tag, so that the
                // caller can tell which property it belongs to.
                return SetErrorValue(value, tag, made);
            }
            return setBinary(size, entryId);
        }
        default:
            return GetOneProp(value, parent);
    }
}

// Works in two passes: CGenericProp::GetProps lays out the result array for the asked tags, or for
// all of them when the tag array is null, and ComputeStoreValue then fills the computed entries in
// place. The store object's own tag is answered before either pass.
HRESULT CMsgStore::GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                            LPSPropValue* lppPropArray) {
    return RunMapiMethodWithBackEnd(
        Generic(), BackEnd(), "CMsgStore::GetProps", kProfileMsgStoreGetProps,
        [&] {
            return HrValidateParameters(IMAPIProp_GetProps, lpPropTagArray, ulFlags, lpcValues, lppPropArray);
        },
        [&]() -> HRESULT {
            // Recognized only as the sole tag of the request; asked for together with others it
            // goes the ordinary way.
            if (lpPropTagArray != nullptr && lpPropTagArray->cValues == 1 &&
                lpPropTagArray->aulPropTag[0] == kPrMsgStoreObject) {
                // The way other parts of the system reach the server store behind an IMsgStore.
                void* block = nullptr;
                // A block of its own without a parent, which the caller frees like any other
                // GetProps result.
                const HRESULT made = PrivMAPIAllocate(sizeof(SPropValue), &block, nullptr);
                if (FAILED(made)) {
                    return made;
                }
                auto* out = static_cast<SPropValue*>(block);
                out->ulPropTag = kPrMsgStoreObject;
                // Going through uintptr_t makes a 32-bit address widen with zeros: 0x80001000
                // stays 0x0000000080001000 and does not become a negative number.
                out->Value.li.QuadPart = static_cast<LONGLONG>(reinterpret_cast<std::uintptr_t>(this));
                // The caller owns this reference and must release it; freeing the array does not.
                // It is taken after the allocation has succeeded, so a failed call leaves the
                // count unchanged.
                AddRef();
                *lpcValues = 1;
                *lppPropArray = out;
                return S_OK;
            }
            const HRESULT laid =
                CGenericProp::GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray, StoreComputedTags());
            // Only a failure stops here; a success code with a warning still has an array to fill.
            if (FAILED(laid)) {
                return laid;
            }
            // The array is the parent of what the values allocate, so freeing the array frees
            // their texts and binaries too.
            return FillComputedValues(*lpcValues, *lppPropArray, [&](SPropValue* value) {
                return ComputeStoreValue(value, *lppPropArray);
            });
        });
}

// The flags are validated but not passed on, so they do not change the list. The profiler bracket
// starts after validation, which leaves rejected calls out of the profile.
HRESULT CMsgStore::GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) {
    const HRESULT valid = HrValidateParameters(IMAPIProp_GetPropList, ulFlags, lppPropTagArray);
    if (FAILED(valid)) {
        return valid;
    }
    const MapiProfilerBracket bracket(kProfileMsgStoreGetPropList);
    return CGenericProp::GetPropList(StoreComputedTags(), lppPropTagArray);
}

HRESULT CMsgStore::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                                LPUNKNOWN* lppUnk) {
    return RunMapiMethod(
        Generic(), "CMsgStore::OpenProperty", kProfileMsgStoreOpenProperty, MethodLock::kNone,
        [&] {
            return HrValidateParameters(IMAPIProp_OpenProperty, ulPropTag, lpiid, ulInterfaceOptions, ulFlags,
                                        lppUnk);
        },
        [&]() -> HRESULT {
            // The receive-folder settings read through GetProps as the number 0; their content is
            // available only here, as a table.
            if (ulPropTag == kPrReceiveFolderSettings) {
                // A null interface ID and IID_IUnknown both accept the table, since IMAPITable is
                // itself an IUnknown. Any other interface is refused before the table is built.
                if (lpiid != nullptr && *lpiid != IID_IMAPITable && *lpiid != IID_IUnknown) {
                    return E_NOINTERFACE;
                }
                return GetReceiveFolderTable(ulInterfaceOptions | ulFlags,
                                             reinterpret_cast<LPMAPITABLE*>(lppUnk));
            }
            return CGenericProp::OpenProperty(ulPropTag, lpiid, ulInterfaceOptions, ulFlags, lppUnk);
        });
}

// A property that cannot be set does not fail the call: it goes into the problem array with its
// index, and the others are still set. The call itself fails on missing modify access, an invalid
// value, a problem that could not be recorded or a failed save.
HRESULT CMsgStore::SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) {
    return RunMapiMethod(
        Generic(), "CMsgStore::SetProps", kProfileMsgStoreSetProps, MethodLock::kNone,
        [&] { return HrValidateParameters(IMAPIProp_SetProps, cValues, lpPropArray, lppProblems); },
        [&]() -> HRESULT {
            if ((Access() & MAPI_ACCESS_MODIFY) == 0) {
                return E_ACCESSDENIED;
            }
            // Cleared first, so that the caller finds null when no problem is added.
            if (lppProblems != nullptr) {
                *lppProblems = nullptr;
            }
            HRESULT result = S_OK;
            bool stored = false;
            {
                // Held for the loop only; it is released before the save and the notification
                // below.
                CBackEnd::ScopedLock lock(BackEnd());
                for (ULONG k = 0; k < cValues && SUCCEEDED(result); ++k) {
                    const SPropValue& value = lpPropArray[k];
                    const SetValueKind kind = KindOfSetValue(value);
                    // The display name is the store's own, made from the profile: taken silently.
                    if (kind == SetValueKind::kSkip ||
                        PROP_ID(value.ulPropTag) == PROP_ID(PR_DISPLAY_NAME_W)) {
                        continue;
                    }
                    if (kind == SetValueKind::kInvalid) {
                        result = E_INVALIDARG;
                        break;
                    }
                    // Three steps can refuse the property, and the first that does supplies the
                    // code: the special folder table, the general check for computed properties,
                    // and the store attempt itself. SetOneProp runs only when both checks passed,
                    // so a computed tag never reaches the stored properties.
                    HRESULT problem = IsSpecialFolderTag(value.ulPropTag) ? MAPI_E_COMPUTED : S_OK;
                    if (problem == S_OK) {
                        problem = IsComputedProperty(value.ulPropTag);
                    }
                    if (problem == S_OK) {
                        problem = SetOneProp(value, false);
                    }
                    if (problem == S_OK) {
                        stored = true;
                    } else if (lppProblems != nullptr) {
                        // If the problem cannot be recorded, result becomes that failure and ends
                        // the loop. A caller who passed no array learns nothing of refused
                        // properties.
                        result = AddPropProblem(cValues, lppProblems, k, value.ulPropTag, problem);
                    }
                }
            }
            // Runs even when the loop stopped early, so values accepted before an invalid one are
            // saved as well.
            const HRESULT saved = CGenericProp::SaveChanges(KEEP_OPEN_READWRITE);
            // A save that failed leaves the values marked changed; saying S_OK would let the
            // caller believe the server holds them.
            if (SUCCEEDED(result) && FAILED(saved)) {
                result = saved;
            }
            // Has to follow the last change to result, because the final code decides whether the
            // caller keeps the problem array.
            DropProblemsOnFailure(result, lppProblems);
            // A call whose values were all skipped or refused raises nothing, and neither does one
            // without store-wide advises.
            if (stored && StoreWideAdvises() != 0) {
                NOTIFICATION notification{};
                notification.ulEventType = fnevObjectModified;
                notification.info.obj.cbEntryID = static_cast<ULONG>(wrappedStoreEntryId_.size());
                // Points into the store's own entry ID, which has to stay unchanged while the
                // notification is raised.
                notification.info.obj.lpEntryID = reinterpret_cast<LPENTRYID>(wrappedStoreEntryId_.data());
                notification.info.obj.ulObjType = MAPI_STORE;
                (void)RaiseObjectNotification(nullptr, 1, &notification);
            }
            return result;
        });
}

HRESULT CMsgStore::DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) {
    return RunMapiMethod(
        Generic(), "CMsgStore::DeleteProps", kProfileMsgStoreDeleteProps, MethodLock::kNone,
        [&] { return HrValidateParameters(IMAPIProp_DeleteProps, lpPropTagArray, lppProblems); },
        [&]() -> HRESULT {
            if (lppProblems != nullptr) {
                *lppProblems = nullptr;
            }
            // Handles the tags and fills the problem array; the save that follows sends the
            // deletions to the back end.
            HRESULT result = CGenericProp::DeleteProps(lpPropTagArray, lppProblems);
            const HRESULT saved = CGenericProp::SaveChanges(KEEP_OPEN_READWRITE);
            // As in SetProps: the deletions stay marked and the failure is the caller's to see.
            if (SUCCEEDED(result) && FAILED(saved)) {
                result = saved;
            }
            DropProblemsOnFailure(result, lppProblems);
            return result;
        });
}

// The lookup is CGenericProp's; this adds validation, profiling and the back-end wrapper. In
// IMAPIProp the tag array is both input and output, so the pointer goes through unchanged.
HRESULT CMsgStore::GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                                   ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) {
    return RunMapiMethodWithBackEnd(
        Generic(), BackEnd(), "CMsgStore::GetNamesFromIDs", kProfileMsgStoreGetNamesFromIds,
        [&] {
            return HrValidateParameters(IMAPIProp_GetNamesFromIDs, lppPropTags, lpPropSetGuid, ulFlags,
                                        lpcPropNames, lpppPropNames);
        },
        [&]() -> HRESULT {
            return CGenericProp::GetNamesFromIDs(lppPropTags, lpPropSetGuid, ulFlags, lpcPropNames,
                                                 lpppPropNames);
        });
}

// The flags go through as they came. In IMAPIProp it is MAPI_CREATE among them that asks for IDs
// to be made for unknown names.
HRESULT CMsgStore::GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                   LPSPropTagArray* lppPropTags) {
    return RunMapiMethodWithBackEnd(
        Generic(), BackEnd(), "CMsgStore::GetIDsFromNames", kProfileMsgStoreGetIdsFromNames,
        [&] {
            return HrValidateParameters(IMAPIProp_GetIDsFromNames, cPropNames, lppPropNames, ulFlags,
                                        lppPropTags);
        },
        [&]() -> HRESULT {
            return CGenericProp::GetIDsFromNames(cPropNames, lppPropNames, ulFlags, lppPropTags);
        });
}

}  // namespace sorvan

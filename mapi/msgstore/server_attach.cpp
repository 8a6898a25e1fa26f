#include "mapi/msgstore/server_attach.h"

#include <cstring>
#include <new>

#include "mapi/common/table/table_data.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/store_interfaces.h"
#include "mapi/msgstore/store_values.h"
#include "mapi/runtime/mapi_profiler.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/validate.h"

namespace sorvan {
namespace {

constexpr ULONG kAttachObjectType = 7;
// OpenObject: Unicode, and the object is the given body part of its parent message.
constexpr ULONG kOpenEmbeddedMessage = 0x88000000;
// OpenObject: the object's stored property set not read.
constexpr ULONG kOpenWithoutStoredProps = 0x40000000;

SizedSPropTagArray<11> kAttachTags = {
    11,
    {PR_PARENT_ENTRYID, PR_ACCESS, PR_ACCESS_LEVEL, PR_ATTACH_NUM, PR_ATTACH_SIZE, PR_STORE_ENTRYID,
     PR_STORE_RECORD_KEY, PR_RECORD_KEY, PR_MAPPING_SIGNATURE, PR_OBJECT_TYPE, PR_STORE_SUPPORT_MASK}};

}  // namespace

CAttach::CAttach(CMsgStore* store, const StoreEntryId& messageId, const StoreEntryId& entryId,
                 std::unique_ptr<PropValueList> props, ULONG access, CMessage* message, NamedPropCache* names,
                 BodyStructurePart* part)
    : CGenericProp(store->BackEnd(), &messageId, &entryId, std::move(props), access),
      store_(store),
      message_(message),
      part_(part),
      messageHold_(static_cast<IMessage*>(message)) {
    // The message is held (messageHold_), unlike a bare pointer: the part lives in its tree, and
    // a client may release the message before its attachment. The message holds the store for
    // both: a reference of the attachment's own would keep the store alive through a message its
    // cache holds, a circle its release could not see.
    SetNamedProps(names);
    if ((message_->State() & kStateSpoolerSide) != 0) {
        AddState(kStateSpoolerSide);
    }
}

CAttach::~CAttach() {
    // An embedded message that a client holds holds this attachment: those left are held by the
    // records alone and go with them.
    children_.Clear();
}

HRESULT CAttach::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    if (riid == IID_IUnknown || riid == IID_IMAPIProp || riid == IID_IAttachment ||
        riid == IID_SORVAN_IAttach || riid == IID_SORVAN_IMAPIProp) {
        *object = static_cast<IAttach*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CAttach::AddRef() {
    const ULONG count = Generic().AddRefCount();
    if (count == 2) {
        CGeneric::ScopedLock lock(Generic());
        messageHold_.Hold(Generic().RefCount());
    }
    return count;
}

ULONG CAttach::Release() {
    const ULONG left = Generic().ReleaseCount();
    if (left == 0) {
        delete this;
    } else if (left == 1) {
        IUnknown* message = nullptr;
        {
            CGeneric::ScopedLock lock(Generic());
            message = messageHold_.LetGo(Generic().RefCount());
        }
        if (message != nullptr) {
            // May end the message and, through its record, this attachment: nothing after it.
            message->Release();
        }
    }
    return left;
}

HRESULT CAttach::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) {
    const HRESULT valid = HrValidateParameters(IMAPIProp_GetLastError, hResult, ulFlags, lppMAPIError);
    if (FAILED(valid)) {
        return valid;
    }
    return BuildMapiError(Generic(), hResult, ulFlags, lppMAPIError);
}

HRESULT CAttach::ComputedValue(SPropValue* value, void* parent) {
    const ULONG number = EntryId().attachmentNumber;
    switch (value->ulPropTag) {
        case PR_NULL:
        case PR_ATTACH_DATA_OBJ:
            // Reached through OpenProperty only.
            return FillPropValue(MAPI_E_NOT_ENOUGH_MEMORY, 0, nullptr, value, parent);
        case PR_PARENT_ENTRYID:
            return FillPropValue(S_OK, kStoreEntryIdSize, &ParentId(), value, parent);
        case PR_ATTACH_NUM:
            value->Value.l = static_cast<LONG>(number);
            return S_OK;
        case PR_ACCESS:
            value->Value.l = static_cast<LONG>(Access());
            return S_OK;
        case PR_ACCESS_LEVEL:
            value->Value.l = static_cast<LONG>(Access() & kAccessModify);
            return S_OK;
        case PR_RECORD_KEY: {
            const BYTE key[4] = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8), 0, 0};
            return FillPropValue(S_OK, sizeof key, key, value, parent);
        }
        case PR_OBJECT_TYPE:
            value->Value.l = static_cast<LONG>(kAttachObjectType);
            return S_OK;
        default:
            break;
    }
    bool handled = false;
    const HRESULT common = FillStoreObjectValue(*store_, value, parent, &handled);
    if (handled) {
        return common;
    }
    return GetOneProp(value, parent);
}

HRESULT CAttach::GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values) {
    // The back end's mutex first: loading a value reaches the server, and the save path holds the
    // mutex while it wants this attachment's lock.
    return RunMapiMethodWithBackEnd(
        Generic(), BackEnd(), "CAttach::GetProps", kProfileAttachGetProps,
        [&] { return HrValidateParameters(IMAPIProp_GetProps, tags, flags, count, values); },
        [&]() -> HRESULT {
            const HRESULT listed =
                CGenericProp::GetProps(tags, flags, count, values, *kAttachTags.AsTagArray());
            if (FAILED(listed)) {
                return listed;
            }
            return FillComputedValues(*count, *values, [&](SPropValue* value) {
                if (tags == nullptr && (flags & MAPI_UNICODE) == 0 &&
                    PROP_TYPE(value->ulPropTag) == PT_UNICODE) {
                    value->ulPropTag = CHANGE_PROP_TYPE(value->ulPropTag, PT_STRING8);
                }
                (void)ComputedValue(value, *values);
                return PROP_TYPE(value->ulPropTag) == PT_ERROR ? value->Value.err : S_OK;
            });
        });
}

HRESULT CAttach::GetPropList(ULONG flags, LPSPropTagArray* tags) {
    const HRESULT valid = HrValidateParameters(IMAPIProp_GetPropList, flags, tags);
    if (FAILED(valid)) {
        return valid;
    }
    const MapiProfilerBracket bracket(kProfileAttachGetPropList);
    return CatchAndMap("CAttach::GetPropList", [&]() -> HRESULT {
        return CGenericProp::GetPropList(*kAttachTags.AsTagArray(), tags);
    });
}

HRESULT CAttach::OpenEmbeddedMessage(ULONG flags, LPUNKNOWN* object) {
    if ((flags & MAPI_CREATE) != 0) {
        return CreateEmbeddedMessage(flags, object);
    }
    const SPropValue* held = Props() == nullptr ? nullptr : Props()->GetEntry(PR_ATTACH_DATA_OBJ, nullptr);
    if (held == nullptr || PROP_TYPE(held->ulPropTag) != PT_PLACEHOLDER) {
        return MAPI_E_NOT_FOUND;
    }
    const auto placeholder = static_cast<ULONGLONG>(held->Value.li.QuadPart);
    if (PlaceholderRealType(placeholder) != PT_OBJECT ||
        PlaceholderKind(placeholder) != kPlaceholderEmbeddedMessage) {
        return MAPI_E_NOT_FOUND;
    }
    // An embedded message saved into the attachment is that object, with its unstored changes.
    StoreEntryId savedId = ParentId();
    savedId.attachmentNumber = static_cast<WORD>(PlaceholderNumber(placeholder));
    if (IUnknown* saved = children_.FindPending(savedId)) {
        *object = saved;
        return S_OK;
    }
    BodyStructurePart* child = part_ == nullptr ? nullptr : part_->FirstChild();
    if (child == nullptr) {
        return MAPI_E_NOT_FOUND;
    }
    StoreEntryId embeddedId = ParentId();
    embeddedId.attachmentNumber = static_cast<WORD>(child->partNumber);
    auto props = std::make_unique<PropValueList>();
    CTableData* recipients = nullptr;
    // The back end reads the attached message from its body, the message part's child: the header
    // is fetched under the number of the part that contains it, and the bodies and attachments
    // are looked for below it (the message part itself counts as an attachment of the outer message).
    BodyStructurePart* tree = child;
    // A server that gives nested parts no numbers of their own leaves the attached message's
    // body at 0: the values stored under 0 are the outer message's, not this one's.
    const ULONG storedProps = child->partNumber == 0 ? kOpenWithoutStoredProps : 0;
    const HRESULT opened =
        BackEnd()->OpenObject(flags | kOpenEmbeddedMessage | storedProps, embeddedId, store_->NamedProps(),
                              props.get(), nullptr, &recipients, &tree, false);
    if (FAILED(opened)) {
        if (recipients != nullptr) {
            recipients->Release();
        }
        return opened;
    }
    const ULONG access =
        (Access() & kAccessModify) != 0 ? (kAccessModify | kAccessRead | kAccessDelete) : kAccessRead;
    auto* message = new CMessage(store_, EntryId(), embeddedId, std::move(props), access, this,
                                 store_->NamedProps(), recipients, nullptr);
    message->UseEmbeddedTree(child);
    message->LoadTables();
    message->MarkClean();
    *object = static_cast<IMessage*>(message);
    return S_OK;
}

HRESULT CAttach::OpenProperty(ULONG tag, LPCIID iid, ULONG options, ULONG flags, LPUNKNOWN* object) {
    return RunMapiMethodWithBackEnd(
        Generic(), BackEnd(), "CAttach::OpenProperty", kProfileAttachOpenProperty,
        [&] { return HrValidateParameters(IMAPIProp_OpenProperty, tag, iid, options, flags, object); },
        [&]() -> HRESULT {
            const HRESULT result = CGenericProp::OpenProperty(tag, iid, options, flags, object);
            if (tag == PR_ATTACH_DATA_OBJ && result == E_NOINTERFACE && *iid == IID_IStream) {
                return OpenEmbeddedMessageText(flags, object);
            }
            if (tag != PR_ATTACH_DATA_OBJ || result != MAPI_E_NO_SUPPORT || *iid != IID_IMessage) {
                return result;
            }
            return OpenEmbeddedMessage(flags, object);
        });
}

HRESULT CAttach::SetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problems) {
    return RunMapiMethod(
        Generic(), "CAttach::SetProps", kProfileAttachSetProps, MethodLock::kObject,
        [&] { return HrValidateParameters(IMAPIProp_SetProps, count, values, problems); },
        [&]() -> HRESULT {
            if ((Access() & kAccessModify) == 0) {
                return E_ACCESSDENIED;
            }
            if (problems != nullptr) {
                *problems = nullptr;
            }
            HRESULT result = S_OK;
            for (ULONG i = 0; i < count; ++i) {
                const SetValueKind kind = KindOfSetValue(values[i]);
                if (kind == SetValueKind::kSkip) {
                    continue;
                }
                if (kind == SetValueKind::kInvalid) {
                    result = E_INVALIDARG;
                    break;
                }
                const HRESULT one = SetOneProp(values[i], false);
                if (one != S_OK && problems != nullptr) {
                    result = AddPropProblem(count, problems, i, values[i].ulPropTag, one);
                    if (FAILED(result)) {
                        break;
                    }
                }
            }
            DropProblemsOnFailure(result, problems);
            return result;
        });
}

HRESULT CAttach::DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) {
    return RunMapiMethod(
        Generic(), "CAttach::DeleteProps", kProfileAttachDeleteProps, MethodLock::kObject,
        [&] { return HrValidateParameters(IMAPIProp_DeleteProps, tags, problems); },
        [&]() -> HRESULT {
            if ((Access() & kAccessModify) == 0) {
                return E_ACCESSDENIED;
            }
            // The core reads the caller's array and never writes it.
            return CGenericProp::DeleteProps(tags, problems);
        });
}

HRESULT CAttach::CopyTo(ULONG excludeCount, LPCIID exclude, LPSPropTagArray excludeTags, ULONG_PTR uiParam,
                        LPMAPIPROGRESS progress, LPCIID iid, LPVOID target, ULONG flags,
                        LPSPropProblemArray* problems) {
    return RunMapiMethod(
        Generic(), "CAttach::CopyTo", kProfileAttachCopyTo, MethodLock::kNone, [] { return S_OK; },
        [&]() -> HRESULT {
            return CopyToThroughSupport(*store_, IID_IAttachment, static_cast<IAttach*>(this), excludeCount,
                                        exclude, excludeTags, uiParam, progress, iid, target, flags,
                                        problems);
        });
}

HRESULT CAttach::CopyProps(LPSPropTagArray tags, ULONG_PTR uiParam, LPMAPIPROGRESS progress, LPCIID iid,
                           LPVOID target, ULONG flags, LPSPropProblemArray* problems) {
    return RunMapiMethod(
        Generic(), "CAttach::CopyProps", kProfileAttachCopyProps, MethodLock::kNone, [] { return S_OK; },
        [&]() -> HRESULT {
            return CopyPropsThroughSupport(*store_, IID_IAttachment, static_cast<IAttach*>(this), tags,
                                           uiParam, progress, iid, target, flags, problems);
        });
}

HRESULT CAttach::GetNamesFromIDs(LPSPropTagArray* tags, LPGUID set, ULONG flags, ULONG* count,
                                 LPMAPINAMEID** names) {
    return RunMapiMethodWithBackEnd(
        Generic(), BackEnd(), "CAttach::GetNamesFromIDs", kProfileAttachGetNamesFromIds,
        [&] { return HrValidateParameters(IMAPIProp_GetNamesFromIDs, tags, set, flags, count, names); },
        [&]() -> HRESULT { return CGenericProp::GetNamesFromIDs(tags, set, flags, count, names); });
}

HRESULT CAttach::GetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* tags) {
    return RunMapiMethodWithBackEnd(
        Generic(), BackEnd(), "CAttach::GetIDsFromNames", kProfileAttachGetIdsFromNames,
        [&] { return HrValidateParameters(IMAPIProp_GetIDsFromNames, count, names, flags, tags); },
        [&]() -> HRESULT { return CGenericProp::GetIDsFromNames(count, names, flags, tags); });
}

HRESULT CAttach::OpenEmbeddedMessageText(ULONG flags, LPUNKNOWN* object) {
    const SPropValue* held = Props() == nullptr ? nullptr : Props()->GetEntry(PR_ATTACH_DATA_OBJ, nullptr);
    // Only a message the server holds has a text; one made or changed here has none yet.
    if ((flags & (MAPI_MODIFY | MAPI_CREATE)) != 0 || held == nullptr ||
        PROP_TYPE(held->ulPropTag) != PT_PLACEHOLDER ||
        PlaceholderKind(static_cast<ULONGLONG>(held->Value.li.QuadPart)) != kPlaceholderEmbeddedMessage ||
        part_ == nullptr || part_->FirstChild() == nullptr) {
        return E_NOINTERFACE;
    }
    // The message/rfc822 part's content is the whole attached message, read as attachment data is.
    SPropValue content{};
    content.ulPropTag = PROP_TAG(PT_PLACEHOLDER, PROP_ID(PR_ATTACH_DATA_BIN));
    content.Value.li.QuadPart =
        static_cast<LONGLONG>(MakePlaceholder(PT_BINARY, kPlaceholderOnDemand, EntryId().attachmentNumber));
    return OpenPartStream(BackEnd(), ParentId(), PR_ATTACH_DATA_BIN, content, part_, object);
}

HRESULT CAttach::OpenPropertyStream(ULONG tag, SPropValue* value, IUnknown** stream) {
    return OpenPartStream(BackEnd(), ParentId(), tag, *value, part_, stream);
}

HRESULT CAttach::LoadPropertyValue(ULONG limit, void* parent, SPropValue* value) {
    return LoadPartValue(BackEnd(), ParentId(), limit, parent, part_, value, Props());
}

}  // namespace sorvan

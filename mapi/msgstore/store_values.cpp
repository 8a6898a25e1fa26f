#include "mapi/msgstore/store_values.h"

#include <cstring>
#include <string>

#include "mapi/common/object/generic_prop.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/folder_name_utf7.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_data.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

HRESULT SetErrorValue(SPropValue* value, ULONG tag, HRESULT code) {
    value->ulPropTag = CHANGE_PROP_TYPE(tag, PT_ERROR);
    value->Value.err = code;
    return code;
}

HRESULT FillModifiedUtf7(const char16_t* text, ULONG tag, SPropValue* value, void* parent) {
    const std::size_t length = std::char_traits<char16_t>::length(text);
    const std::size_t capacity = 4 * length + 4;
    if (capacity > 0x7FFFFFFF) {
        return SetErrorValue(value, tag, MAPI_E_NOT_ENOUGH_MEMORY);
    }
    void* block = nullptr;
    HRESULT result = PrivMAPIAllocate(static_cast<ULONG>(capacity), &block, parent);
    if (SUCCEEDED(result)) {
        result = EncodeModifiedUtf7(reinterpret_cast<const WCHAR*>(text), static_cast<char*>(block),
                                    static_cast<int>(capacity));
    }
    if (FAILED(result)) {
        return SetErrorValue(value, tag, result);
    }
    value->ulPropTag = tag;
    value->Value.lpszA = static_cast<LPSTR>(block);
    return S_OK;
}

StoreEntryId SpecialFolderEntryId(ProfileContext* context, int row) {
    const ULONG owner = context != nullptr ? context->Identifier(ProfileId::kUser) : 0;
    const ULONG folder = context != nullptr ? context->SessionFolderId(row) : 0;
    return MakeStoreEntryId(kStoreProviderUid, MAPI_FOLDER, owner, folder, 0);
}

HRESULT AdjustOpenFlagsFor(ULONG access, ULONG* flags) {
    const bool writable = (access & MAPI_ACCESS_MODIFY) != 0;
    if ((*flags & MAPI_MODIFY) != 0 && !writable) {
        return E_ACCESSDENIED;
    }
    if ((*flags & MAPI_BEST_ACCESS) != 0 && writable) {
        *flags |= MAPI_MODIFY;
    }
    return S_OK;
}

ULONG MessageAccessFor(ULONG requested, ULONG container) {
    ULONG access = MAPI_ACCESS_READ;
    if ((requested & MAPI_MODIFY) != 0) {
        access |= MAPI_ACCESS_MODIFY | MAPI_ACCESS_DELETE;
    }
    if ((container & MAPI_ACCESS_MODIFY) == 0) {
        access &= ~MAPI_ACCESS_MODIFY;
    }
    if ((container & MAPI_ACCESS_DELETE) == 0) {
        access &= ~MAPI_ACCESS_DELETE;
    }
    return access;
}

SetValueKind KindOfSetValue(const SPropValue& value) {
    const ULONG type = PROP_TYPE(value.ulPropTag);
    if (type == PT_UNSPECIFIED || type == PT_NULL || type == PT_ERROR) {
        return SetValueKind::kSkip;
    }
    if (type == PT_OBJECT || ((type & MV_FLAG) != 0 && value.Value.MVi.cValues == 0)) {
        return SetValueKind::kInvalid;
    }
    return SetValueKind::kTake;
}

void DropProblemsOnFailure(HRESULT result, LPSPropProblemArray* problems) {
    if (FAILED(result) && problems != nullptr && *problems != nullptr) {
        MAPIFreeBuffer(*problems);
        *problems = nullptr;
    }
}

bool ReadEntryId(ULONG size, const ENTRYID* id, ULONG type, StoreEntryId* out) {
    if (id == nullptr || size != kStoreEntryIdSize || IsValidEntryId(size, const_cast<ENTRYID*>(id)) == 0) {
        return false;
    }
    StoreEntryId read;
    std::memcpy(&read, id, kStoreEntryIdSize);
    if (type != 0 && (read.type & kEntryIdTypeMask) != type) {
        return false;
    }
    *out = read;
    return true;
}

StoreEntryId ParentOf(PropValueList& props) {
    StoreEntryId parent{};
    const SPropValue* value = nullptr;
    if (props.Lookup(PR_PARENT_ENTRYID, &value) == 0 && value != nullptr &&
        PROP_TYPE(value->ulPropTag) == PT_BINARY && value->Value.bin.cb == kStoreEntryIdSize &&
        value->Value.bin.lpb != nullptr) {
        std::memcpy(&parent, value->Value.bin.lpb, kStoreEntryIdSize);
    }
    return parent;
}

HRESULT FillStoreObjectValue(CMsgStore& store, SPropValue* value, void* parent, bool* handled) {
    *handled = true;
    switch (value->ulPropTag) {
        case PR_STORE_ENTRYID: {
            const std::vector<BYTE>& id = store.WrappedEntryId();
            return FillPropValue(S_OK, static_cast<ULONG>(id.size()), id.data(), value, parent);
        }
        case PR_STORE_RECORD_KEY:
            return FillPropValue(S_OK, sizeof(MAPIUID), &store.StoreUid(), value, parent);
        case PR_MAPPING_SIGNATURE: {
            const ULONG signature =
                store.Context() == nullptr ? 0 : store.Context()->Identifier(ProfileId::kNameSignature);
            return FillPropValue(S_OK, sizeof signature, &signature, value, parent);
        }
        case PR_STORE_SUPPORT_MASK:
            value->Value.l = static_cast<LONG>(kStoreObjectSupportMask);
            return S_OK;
        case PR_MDB_PROVIDER:
            return FillPropValue(S_OK, sizeof(MAPIUID), &kStoreProviderUid, value, parent);
        default:
            *handled = false;
            return S_OK;
    }
}

HRESULT CopyToThroughSupport(CMsgStore& store, const IID& sourceIid, LPVOID source, ULONG excludeCount,
                             LPCIID exclude, LPSPropTagArray excludeTags, ULONG_PTR uiParam,
                             LPMAPIPROGRESS progress, LPCIID iid, LPVOID target, ULONG flags,
                             LPSPropProblemArray* problems) {
    return store.Support()->DoCopyTo(&sourceIid, source, excludeCount, exclude, excludeTags, uiParam,
                                     progress, iid, target, flags, problems);
}

HRESULT CopyPropsThroughSupport(CMsgStore& store, const IID& sourceIid, LPVOID source, LPSPropTagArray tags,
                                ULONG_PTR uiParam, LPMAPIPROGRESS progress, LPCIID iid, LPVOID target,
                                ULONG flags, LPSPropProblemArray* problems) {
    if ((flags & MAPI_DECLINE_OK) != 0) {
        return MAPI_E_DECLINE_COPY;
    }
    return store.Support()->DoCopyProps(&sourceIid, source, tags, uiParam, progress, iid, target, flags,
                                        problems);
}

HRESULT OpenPartStream(CBackEnd* backEnd, const StoreEntryId& message, ULONG tag,
                       const SPropValue& placeholder, BodyStructurePart* part, IUnknown** stream) {
    IStream* memory = nullptr;
    HRESULT result = CreateStreamOnHGlobal(nullptr, TRUE, &memory);
    if (FAILED(result)) {
        return result;
    }
    IUnknown* held = memory;
    result = backEnd->OpenPropertyStream(
        message, tag, static_cast<std::uint64_t>(placeholder.Value.li.QuadPart), part, &held);
    if (FAILED(result)) {
        held->Release();
        return result;
    }
    *stream = held;
    return S_OK;
}

HRESULT LoadPartValue(CBackEnd* backEnd, const StoreEntryId& message, ULONG limit, void* parent,
                      BodyStructurePart* part, SPropValue* value, PropValueList* props) {
    const HRESULT result = backEnd->LoadPropertyValue(message, limit, parent, part, value);
    if (SUCCEEDED(result) && PROP_TYPE(value->ulPropTag) != PT_STRING8 &&
        PROP_TYPE(value->ulPropTag) != PT_MV_STRING8 && props != nullptr) {
        (void)props->Set(value, 0);
    }
    return result;
}

}  // namespace sorvan

// The wrapper base's three offline-change records (the changed tags, the action mask, the removed
// entry IDs) loaded from stored values of any shape: each record's bytes are decoded by the local
// store's value codec as the file would hold them, under the record's own type or another one the
// input names, and kept in a small property object that stores values as the codec's bytes.
//
// Checked beyond "no crash": the tags come back ascending and each once, the removed IDs each once
// (copies in the stored list heal), what was loaded survives a save and a reload by a second
// wrapper unchanged, adding a present ID changes nothing and removing one takes every copy, and
// the dump writes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/base/stream/string_stream.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/com_object.h"
#include "platform/mapi/localstore/value_codec.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"

namespace {

using sorvan::GenericWrapper;

// Values kept as the codec's bytes by tag; GetProps decodes them, absent ones answer an error.
class CodecProp final : public mapi::ComObject<IMAPIProp, IID_IMAPIProp> {
public:
    std::map<ULONG, std::vector<BYTE>> values;

    [[nodiscard]] HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR*) override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT SaveChanges(ULONG) override { return S_OK; }
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* out) override {
        if (tags == nullptr || count == nullptr || out == nullptr) {
            return E_INVALIDARG;
        }
        void* block = nullptr;
        if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * tags->cValues), &block))) {
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        auto* result = static_cast<LPSPropValue>(block);
        bool missing = false;
        for (ULONG i = 0; i < tags->cValues; ++i) {
            const ULONG tag = tags->aulPropTag[i];
            const auto found = values.find(PROP_ID(tag));
            if (found == values.end() || PROP_TYPE(tag) != storedType_[PROP_ID(tag)] ||
                FAILED(mapi::localstore::DecodeValue(tag, found->second, block, result[i]))) {
                result[i] = SPropValue{};
                result[i].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
                result[i].Value.err = MAPI_E_NOT_FOUND;
                missing = true;
            }
        }
        *count = tags->cValues;
        *out = result;
        return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
    }
    [[nodiscard]] HRESULT GetPropList(ULONG, LPSPropTagArray*) override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT SetProps(ULONG count, LPSPropValue props, LPSPropProblemArray* problems) override {
        if (problems != nullptr) {
            *problems = nullptr;
        }
        for (ULONG i = 0; i < count; ++i) {
            std::vector<BYTE> bytes;
            if (FAILED(mapi::localstore::EncodeValue(props[i], bytes))) {
                return MAPI_E_INVALID_PARAMETER;
            }
            Store(props[i].ulPropTag, std::move(bytes));
        }
        return S_OK;
    }
    [[nodiscard]] HRESULT DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) override {
        if (problems != nullptr) {
            *problems = nullptr;
        }
        for (ULONG i = 0; tags != nullptr && i < tags->cValues; ++i) {
            values.erase(PROP_ID(tags->aulPropTag[i]));
        }
        return S_OK;
    }
    [[nodiscard]] HRESULT CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID,
                                 ULONG, LPSPropProblemArray*) override {
        return E_NOTIMPL;
    }
    [[nodiscard]] HRESULT CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                                    LPSPropProblemArray*) override {
        return E_NOTIMPL;
    }
    [[nodiscard]] HRESULT GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) override {
        return E_NOTIMPL;
    }
    [[nodiscard]] HRESULT GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) override {
        return E_NOTIMPL;
    }

    void Store(ULONG tag, std::vector<BYTE> bytes) {
        values[PROP_ID(tag)] = std::move(bytes);
        storedType_[PROP_ID(tag)] = PROP_TYPE(tag);
    }

private:
    std::map<ULONG, ULONG> storedType_;
};

std::vector<ULONG> Tags(GenericWrapper* wrapper, ULONG* actions) {
    LPSPropTagArray tags = nullptr;
    sorvan::fuzz::Check(SUCCEEDED(wrapper->TakeModifiedProps(&tags, actions, false, false)));
    std::vector<ULONG> out;
    if (tags != nullptr) {
        out.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
    }
    MAPIFreeBuffer(tags);
    return out;
}

bool Same(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
    return sorvan::CompareEntryIds(static_cast<ULONG>(a.size()), a.data(), static_cast<ULONG>(b.size()),
                                   b.data()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sorvan::fuzz::Input input(data, size);
    auto* object = new CodecProp();
    // Each record: a type byte (0 its own type, else the next two bytes name one), a length byte
    // pair and that many bytes of stored value.
    for (const ULONG tag : {sorvan::PR_OFFLINE_MODIFIED_PROPERTIES, sorvan::PR_OFFLINE_ACTIONS,
                            sorvan::PR_OFFLINE_REMOVED_ENTRYIDS}) {
        ULONG type = PROP_TYPE(tag);
        if (input.Byte() != 0) {
            type = input.Byte() | (ULONG{input.Byte()} << 8);
        }
        const std::size_t length = input.Byte() | (std::size_t{input.Byte()} << 8);
        const std::vector<BYTE> bytes = input.Take(length);
        if (SUCCEEDED(mapi::localstore::CheckEncoding(type, bytes))) {
            object->Store(PROP_TAG(type, PROP_ID(tag)), bytes);
        }
    }

    auto* wrapper = new GenericWrapper(object);
    ULONG actions = 0;
    const std::vector<ULONG> tags = Tags(wrapper, &actions);
    for (std::size_t i = 1; i < tags.size(); ++i) {
        sorvan::fuzz::Check(tags[i - 1] < tags[i]);
    }
    std::vector<std::vector<BYTE>> removed = wrapper->OfflineRmEntries();
    for (std::size_t i = 0; i < removed.size(); ++i) {
        for (std::size_t j = i + 1; j < removed.size(); ++j) {
            sorvan::fuzz::Check(!Same(removed[i], removed[j]));
        }
    }

    // Changes from the rest of the input: add or remove an ID (a new one, or one of the list with
    // other flag bytes), add a tag or action bits.
    while (!input.Empty()) {
        const std::uint8_t op = input.Byte();
        if (op % 4 == 0 && !removed.empty()) {
            std::vector<BYTE> id = removed[input.Byte() % removed.size()];
            if (id.size() > 4) {
                id[0] ^= 0x80;
            }
            sorvan::fuzz::Check(wrapper->AddOfflineRmEntry(static_cast<ULONG>(id.size()), id.data()) == S_OK);
            sorvan::fuzz::Check(wrapper->OfflineRmEntries().size() == removed.size());
            sorvan::fuzz::Check(wrapper->RemoveOfflineRmEntry(static_cast<ULONG>(id.size()), id.data()) ==
                                S_OK);
            sorvan::fuzz::Check(!wrapper->HasOfflineRmEntry(static_cast<ULONG>(id.size()), id.data()));
        } else if (op % 4 == 1) {
            const std::vector<BYTE> id = input.Take(input.Byte() % 48);
            sorvan::fuzz::Check(wrapper->AddOfflineRmEntry(static_cast<ULONG>(id.size()), id.data()) == S_OK);
            sorvan::fuzz::Check(wrapper->HasOfflineRmEntry(static_cast<ULONG>(id.size()), id.data()));
        } else if (op % 4 == 2) {
            const ULONG tag = input.Word();
            wrapper->AddModifiedPropTags(1, &tag);
        } else {
            wrapper->AddOfflineActions(input.Word());
        }
        removed = wrapper->OfflineRmEntries();
    }

    // What this wrapper holds is what a second one reads after the saves.
    const std::vector<ULONG> before = Tags(wrapper, &actions);
    const ULONG actionsBefore = actions;
    sorvan::fuzz::Check(SUCCEEDED(wrapper->SaveModProps(true)));
    sorvan::fuzz::Check(SUCCEEDED(wrapper->SaveOfflineRmEntries()));
    sorvan::StringStream dump;
    wrapper->Dump(dump);
    sorvan::fuzz::Check(!dump.Text().empty());
    auto* reader = new GenericWrapper(object);
    ULONG actionsAfter = 0;
    sorvan::fuzz::Check(Tags(reader, &actionsAfter) == before);
    sorvan::fuzz::Check(actionsAfter == actionsBefore);
    const std::vector<std::vector<BYTE>> after = reader->OfflineRmEntries();
    sorvan::fuzz::Check(after.size() == removed.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        sorvan::fuzz::Check(after[i] == removed[i]);
    }
    reader->Release();
    wrapper->Release();
    object->Release();
    return 0;
}

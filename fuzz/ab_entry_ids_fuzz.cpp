// The address book's readers of entry identifiers from any caller: the one-off reader, the
// logon's OpenEntry dispatch (over a memory store, which holds none of the folders) and its
// CompareEntryIDs, over identifiers of any size and bytes.
//
// Checked beyond "no crash": a one-off that reads back holds no NUL inside its strings and, built
// again from its name and address, has the size the strings give; OpenEntry answers one of its
// documented results and an object only with S_OK; CompareEntryIDs answers S_OK exactly for two
// 36-byte identifiers, and then TRUE for an identifier compared with itself.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/base/thread/thread.h"
#include "mapi/addressbook/ab_entry_id.h"
#include "mapi/addressbook/ab_logon.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/testing/memory_objects.h"

namespace {

sorvan::CABLogon* Logon() {
    static mapi::test::MemoryStore* store = mapi::test::MemoryStore::Create(36);
    static sorvan::CABLogon* logon = sorvan::CABLogon::Create(nullptr, nullptr, nullptr, store);
    return logon;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sorvan::InitThreadSystem();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) {
        return 0;
    }
    // Copies of exactly the input's size, so that a read past it is caught.
    std::vector<std::uint8_t> whole(data, data + size);
    const auto bytes = static_cast<ULONG>(size);

    sorvan::OneOffFields fields;
    if (sorvan::ParseOneOffEntryId(bytes, whole.data(), &fields)) {
        for (const auto* text : {&fields.displayName, &fields.addressType, &fields.address}) {
            sorvan::fuzz::Check(text->find(u'\0') == std::u16string::npos);
        }
        BYTE* built = nullptr;
        ULONG builtSize = 0;
        sorvan::fuzz::Check(sorvan::BuildOneOffEntryId(fields.displayName.c_str(), fields.address.c_str(),
                                                       true, &built, &builtSize) == 0);
        sorvan::fuzz::Check(builtSize == 30 + 2 * (fields.displayName.size() + 4 + fields.address.size()));
        MAPIFreeBuffer(built);
    }

    sorvan::CABLogon* logon = Logon();
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    const HRESULT opened = logon->OpenEntry(
        bytes, size == 0 ? nullptr : reinterpret_cast<LPENTRYID>(whole.data()), nullptr, 0, &type, &object);
    sorvan::fuzz::Check(opened == S_OK || opened == MAPI_E_INVALID_ENTRYID);
    sorvan::fuzz::Check((opened == S_OK) == (object != nullptr));
    if (object != nullptr) {
        object->Release();
    }

    const std::size_t half = size / 2;
    std::vector<std::uint8_t> first(data, data + half);
    std::vector<std::uint8_t> second(data + half, data + size);
    ULONG result = 2;
    const HRESULT compared = logon->CompareEntryIDs(
        static_cast<ULONG>(first.size()), reinterpret_cast<LPENTRYID>(first.data()),
        static_cast<ULONG>(second.size()), reinterpret_cast<LPENTRYID>(second.data()), 0, &result);
    const bool both36 = first.size() == 36 && second.size() == 36;
    sorvan::fuzz::Check((compared == S_OK) == both36);
    sorvan::fuzz::Check(result == TRUE || result == FALSE);
    if (first.size() == 36) {
        sorvan::fuzz::Check(logon->CompareEntryIDs(36, reinterpret_cast<LPENTRYID>(first.data()), 36,
                                                   reinterpret_cast<LPENTRYID>(first.data()), 0,
                                                   &result) == S_OK &&
                            result == TRUE);
    }
    return 0;
}

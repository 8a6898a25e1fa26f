// The read-state writers over records of any shape already stored (a damaged or hostile local
// store may hold any count of values of any size): a message's PR_LAST_READ_FLAGS gains exactly
// the new flags after the old values, kept as they were; a folder's pending records gain one
// record the reader reads back as written, or, for entry IDs of different sizes, nothing at all;
// every stored record, sound or not, goes through the reader without reading past its value.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "mapi/offline/read_flag_records.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/testing/memory_objects.h"

namespace {

using sorvan::PR_FOLDER_PENDING_LAST_READ_FLAGS;
using sorvan::PR_LAST_READ_FLAGS;
using sorvan::fuzz::Check;
using sorvan::fuzz::Input;

struct Fixture {
    Fixture() {
        sorvan::InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        store = mapi::test::MemoryStore::Create();
        folder = store->IpmSubtree();
        Check(folder->CreateMessage(nullptr, 0, &message) == S_OK);
    }
    mapi::test::MemoryStore* store = nullptr;
    LPMAPIFOLDER folder = nullptr;
    LPMESSAGE message = nullptr;
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

void MessageRecords(Input& input) {
    LPMESSAGE message = Shared().message;
    std::vector<LONG> old(input.Byte() % 40);
    for (LONG& value : old) {
        value = static_cast<LONG>(input.Word());
    }
    SPropValue stored{};
    stored.ulPropTag = PR_LAST_READ_FLAGS;
    stored.Value.MVl.cValues = static_cast<ULONG>(old.size());
    stored.Value.MVl.lpl = old.data();
    const bool present = !old.empty() && HrSetOneProp(message, &stored) == S_OK;
    if (!present) {
        SizedSPropTagArray<1> tag{1, {PR_LAST_READ_FLAGS}};
        (void)message->DeleteProps(tag.AsTagArray(), nullptr);
        old.clear();
    }
    const ULONG flags = input.Word();
    Check(sorvan::MsgSetLastReadFlags(message, 0, flags) == S_OK);
    LPSPropValue read = nullptr;
    Check(HrGetOneProp(message, PR_LAST_READ_FLAGS, &read) == S_OK);
    Check(read->Value.MVl.cValues == old.size() + 1);
    for (std::size_t i = 0; i < old.size(); ++i) {
        Check(read->Value.MVl.lpl[i] == old[i]);
    }
    Check(static_cast<ULONG>(read->Value.MVl.lpl[old.size()]) == flags);
    MAPIFreeBuffer(read);
}

void FolderRecords(Input& input) {
    sorvan::MapiFolderPtr folder;
    Check(folder.Attach(Shared().folder, 0, nullptr, true) == S_OK);
    std::vector<std::vector<BYTE>> old(input.Byte() % 8);
    for (std::vector<BYTE>& value : old) {
        value = input.Take(input.Byte() % 96);
    }
    std::vector<SBinary> values;
    for (std::vector<BYTE>& value : old) {
        values.push_back(SBinary{static_cast<ULONG>(value.size()), value.empty() ? nullptr : value.data()});
    }
    SPropValue stored{};
    stored.ulPropTag = PR_FOLDER_PENDING_LAST_READ_FLAGS;
    stored.Value.MVbin.cValues = static_cast<ULONG>(values.size());
    stored.Value.MVbin.lpbin = values.data();
    if (old.empty() || HrSetOneProp(folder.Get(), &stored) != S_OK) {
        SizedSPropTagArray<1> tag{1, {PR_FOLDER_PENDING_LAST_READ_FLAGS}};
        (void)folder.Get()->DeleteProps(tag.AsTagArray(), nullptr);
        old.clear();
    }
    // The new change: IDs whose sizes differ when the input says so.
    const ULONG count = input.Byte() % 6;
    const ULONG size = input.Byte() % 80;
    const bool mixed = (input.Byte() & 1) != 0 && count > 1;
    std::vector<std::vector<BYTE>> ids(count);
    std::vector<SBinary> entries;
    for (ULONG i = 0; i < count; ++i) {
        ids[i] = std::vector<BYTE>(mixed && i == count - 1 ? size + 1 : size, static_cast<BYTE>(i));
        entries.push_back(
            SBinary{static_cast<ULONG>(ids[i].size()), ids[i].empty() ? nullptr : ids[i].data()});
    }
    const ENTRYLIST list{count, entries.empty() ? nullptr : entries.data()};
    const ULONG flags = input.Word();
    const HRESULT hr = sorvan::FldSetLastReadFlags(folder, &list, flags);
    Check(mixed ? hr == MAPI_E_TOO_COMPLEX : hr == S_OK);
    const bool added = !mixed && count != 0;
    LPSPropValue read = nullptr;
    const HRESULT got = HrGetOneProp(folder.Get(), PR_FOLDER_PENDING_LAST_READ_FLAGS, &read);
    const std::size_t expected = old.size() + (added ? 1 : 0);
    Check(expected == 0 ? got != S_OK : (got == S_OK && read->Value.MVbin.cValues == expected));
    for (std::size_t i = 0; i < expected; ++i) {
        const SBinary& value = read->Value.MVbin.lpbin[i];
        // A copy of exactly the value's size: a read past it is a sanitizer's report.
        const std::vector<BYTE> bytes(value.lpb, value.lpb + value.cb);
        if (i < old.size()) {
            Check(bytes == old[i]);
        }
        sorvan::ReadFlagRecord record;
        const sorvan::ReadFlagRecordFault fault = sorvan::ReadReadFlagRecord(
            static_cast<ULONG>(bytes.size()), bytes.empty() ? nullptr : bytes.data(), &record);
        if (i == old.size()) {
            Check(fault == sorvan::ReadFlagRecordFault::kNone && record.flags == flags &&
                  record.count == count && record.idSize == size);
            for (ULONG n = 0; n < count && size != 0; ++n) {
                Check(record.IdAt(n)[0] == static_cast<BYTE>(n) &&
                      record.IdAt(n)[size - 1] == static_cast<BYTE>(n));
            }
        }
    }
    MAPIFreeBuffer(read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) {
        return 0;
    }
    Input input(data, size);
    if ((input.Byte() & 1) == 0) {
        MessageRecords(input);
    } else {
        FolderRecords(input);
    }
    return 0;
}

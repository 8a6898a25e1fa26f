// The read-state copy between two messages of real local stores, over recorded SetReadFlag values,
// message flags, wrapped flags and submission marks of any value, type and count (a damaged or
// hostile store file may hold anything): an upload replays a record whose values the store all
// takes and removes it, else copies the read state of the wrapped flags (the message flags
// without them); a download writes the wrapped flags with the submission state of the mark and
// the flags without MSGFLAG_SUBMIT where the store lets it; the destination's read state is the
// one the oracle below expects, under either PR_MESSAGE_FLAGS rule of the local store.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_folder.h"
#include "mapi/offline/message_copy.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace {

using sorvan::fuzz::Check;
using sorvan::fuzz::Input;

constexpr ULONG kClearRead = 0x4;
// The values the local store's SetReadFlag takes.
constexpr ULONG kSetReadKnown = 0x1 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40;

struct Fixture {
    Fixture() {
        sorvan::InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        const std::string& folder = sorvan::fuzz::ScratchFolder("read-flags-sync");
        for (int rule = 0; rule < 2; ++rule) {
            mapi::localstore::LocalStoreOptions options;
            options.messageFlagsWritable = rule == 1;
            const std::string path = folder + (rule == 1 ? "/writable.db" : "/kept.db");
            Check(mapi::localstore::OpenLocalStore(path, options, &stores[rule]) == S_OK);
            Check(mapi::localstore::test::OpenSubtree(stores[rule], &folders[rule]) == S_OK);
        }
    }
    LPMDB stores[2] = {};
    LPMAPIFOLDER folders[2] = {};
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

// A PT_LONG value as stored, or nothing.
bool ReadLong(LPMESSAGE message, ULONG tag, ULONG* value) {
    LPSPropValue read = nullptr;
    const bool found = HrGetOneProp(message, tag, &read) == S_OK && read->ulPropTag == tag;
    if (found) {
        *value = read->Value.ul;
    }
    MAPIFreeBuffer(read);
    return found;
}

// One of the message's marks with a value of the input's choosing: absent, the right type, or
// another type under the same identifier.
void SetMark(Input& input, LPMESSAGE message, ULONG tag) {
    const std::uint8_t shape = input.Byte() % 4;
    if (shape == 0) {
        return;
    }
    SPropValue value{};
    std::vector<BYTE> bytes;
    if (shape == 3) {
        bytes = input.Take(input.Byte() % 12);
        value.ulPropTag = PROP_TAG(PT_BINARY, PROP_ID(tag));
        value.Value.bin = {static_cast<ULONG>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
    } else {
        value.ulPropTag = tag;
        // Small values more often: the submission marks 1 to 3 and the flag bits.
        value.Value.ul = shape == 1 ? input.Byte() % 5 : input.Word();
    }
    (void)HrSetOneProp(message, &value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 2048) {
        return 0;
    }
    Input input(data, size);
    const std::uint8_t mode = input.Byte();
    const bool upload = (mode & 1) != 0;
    const int rule = (mode >> 1) & 1;
    const bool savedDestination = (mode & 4) != 0;
    LPMAPIFOLDER folder = Shared().folders[rule];
    sorvan::MapiMessagePtr source;
    sorvan::MapiMessagePtr destination;
    Check(source.Create(folder, 0, true) == S_OK);
    Check(destination.Create(folder, 0, true) == S_OK);

    // The source: flags, wrapped flags, the record, the submission mark, of any shape.
    SPropValue flags{};
    flags.ulPropTag = PR_MESSAGE_FLAGS;
    flags.Value.ul = input.Word();
    (void)HrSetOneProp(source.Get(), &flags);
    SetMark(input, source.Get(), sorvan::PR_WRAPPED_MESSAGE_FLAGS);
    SetMark(input, source.Get(), sorvan::PR_OFFLINE_SUBMIT);
    SetMark(input, destination.Get(), sorvan::PR_OFFLINE_SUBMIT);
    std::vector<LONG> record(input.Byte() % 24);
    for (LONG& value : record) {
        const std::uint8_t pick = input.Byte();
        value = static_cast<LONG>((pick & 0x80) != 0 ? input.Word() : pick & 0x7F);
    }
    if (!record.empty()) {
        SPropValue stored{};
        stored.ulPropTag = (mode & 8) != 0 ? PROP_TAG(PT_MV_BINARY, PROP_ID(sorvan::PR_LAST_READ_FLAGS))
                                           : sorvan::PR_LAST_READ_FLAGS;
        std::vector<SBinary> binaries(record.size(), SBinary{4, nullptr});
        for (std::size_t k = 0; k < record.size(); ++k) {
            binaries[k].lpb = reinterpret_cast<LPBYTE>(&record[k]);
        }
        if (stored.ulPropTag == sorvan::PR_LAST_READ_FLAGS) {
            stored.Value.MVl = {static_cast<ULONG>(record.size()), record.data()};
        } else {
            stored.Value.MVbin = {static_cast<ULONG>(binaries.size()), binaries.data()};
        }
        (void)HrSetOneProp(source.Get(), &stored);
    }
    if (savedDestination) {
        Check(destination.Get()->SaveChanges(KEEP_OPEN_READWRITE) == S_OK);
    }

    // What the store holds, read back: the oracle works from it.
    std::vector<LONG> replayed;
    {
        LPSPropValue read = nullptr;
        if (HrGetOneProp(source.Get(), sorvan::PR_LAST_READ_FLAGS, &read) == S_OK &&
            read->ulPropTag == sorvan::PR_LAST_READ_FLAGS) {
            replayed.assign(read->Value.MVl.lpl, read->Value.MVl.lpl + read->Value.MVl.cValues);
        }
        MAPIFreeBuffer(read);
    }
    ULONG sourceFlags = 0;
    Check(ReadLong(source.Get(), PR_MESSAGE_FLAGS, &sourceFlags));
    ULONG wrapped = 0;
    if (upload && ReadLong(source.Get(), sorvan::PR_WRAPPED_MESSAGE_FLAGS, &wrapped)) {
        sourceFlags = wrapped;
    }
    ULONG submit = 0;
    if (!ReadLong(source.Get(), sorvan::PR_OFFLINE_SUBMIT, &submit)) {
        (void)ReadLong(destination.Get(), sorvan::PR_OFFLINE_SUBMIT, &submit);
    }

    const HRESULT hr = sorvan::SyncReadFlags(source, destination, upload);

    ULONG after = 0;
    Check(ReadLong(destination.Get(), PR_MESSAGE_FLAGS, &after));
    bool replayedAll = upload && !replayed.empty();
    for (const LONG value : replayed) {
        replayedAll = replayedAll && (static_cast<ULONG>(value) & ~kSetReadKnown) == 0;
    }
    if (upload) {
        LPSPropValue left = nullptr;
        Check(HrGetOneProp(source.Get(), sorvan::PR_LAST_READ_FLAGS, &left) != S_OK || replayed.empty());
        MAPIFreeBuffer(left);
    }
    if (replayedAll) {
        Check(hr == S_OK);
        Check(((after & MSGFLAG_READ) != 0) == ((static_cast<ULONG>(replayed.back()) & kClearRead) == 0));
        return 0;
    }
    Check(hr == S_OK);
    Check((after & MSGFLAG_READ) == (sourceFlags & MSGFLAG_READ));
    ULONG expected = sourceFlags;
    if (!upload) {
        if (submit == 1 || submit == 2) {
            expected |= MSGFLAG_SUBMIT;
        } else if (submit == 3) {
            expected &= ~(MSGFLAG_SUBMIT | MSGFLAG_UNSENT);
        }
        ULONG written = 0;
        Check(ReadLong(destination.Get(), sorvan::PR_WRAPPED_MESSAGE_FLAGS, &written) && written == expected);
        expected &= ~MSGFLAG_SUBMIT;
    }
    // The whole flags where the store takes them (the associated and has-attachment bits stay the
    // store's own).
    if (rule == 1 || !savedDestination) {
        constexpr ULONG kStoresOwn = MSGFLAG_ASSOCIATED | MSGFLAG_HASATTACH;
        Check((after & ~kStoresOwn) == (expected & ~kStoresOwn));
    }
    return 0;
}

// The idle connection's notification parser over lines cut into random reads.
//
// Input: the first byte: whether a second run with another cutting must agree (bit 0x80), and one
// with a read slice that a fast clock lets pass after a few lines (bit 0x40); the second byte
// seeds the sizes of the reads; the rest is what the server sends.
//
// Checked beyond "no crash": every notification is an extended record of 92 bytes or a search
// completion of two 36-byte entry ids; a run ends with a result the contract names; and how the
// input is cut into reads changes neither the result nor the notifications; a read slice ending the
// calls early changes neither the notifications nor the results other than the pending ones.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/chunk_sizes.h"
#include "mapi/protocol/reply/notifications_parser.h"
#include "lib/base/thread/thread.h"
#include "mapi/protocol/runtime/profile_context.h"

using namespace sorvan;

namespace {

using sorvan::fuzz::Check;

class Store : public NotificationStore {
public:
    HRESULT Notify(void*, ULONG count, NOTIFICATION* n, ULONG*) override {
        Check(count == 1);
        std::vector<BYTE> seen;
        if (n->ulEventType == fnevExtended) {
            Check(n->info.ext.cb == kNotificationRecordSize);
            seen.assign(n->info.ext.pbEventParameters, n->info.ext.pbEventParameters + n->info.ext.cb);
        } else {
            Check(n->ulEventType == fnevSearchComplete);
            Check(n->info.obj.cbEntryID == 36 && n->info.obj.cbParentID == 36);
            const BYTE* entry = reinterpret_cast<const BYTE*>(n->info.obj.lpEntryID);
            seen.assign(entry, entry + 36);
        }
        notifications.push_back(seen);
        return S_OK;
    }
    MAPIUID ProviderUid() override { return MAPIUID{}; }
    std::vector<std::vector<BYTE>> notifications;
};

struct Outcome {
    std::vector<int> results;
    std::vector<std::vector<BYTE>> notifications;
};

Outcome Run(const std::string& text, std::uint8_t seed, std::size_t most, bool sliced = false) {
    sorvan::fuzz::PieceStream stream(text, seed, most);
    ProfileContext context;
    context.SetIdentifier(ProfileId::kUser, 1);
    context.SetIdentifier(ProfileId::kContainer, 5);
    context.SetRootFolderId(7);
    Store store;
    Outcome outcome;
    {
        CNotificationsParser parser(&stream, &store, nullptr, &context);
        std::int64_t now = 0;
        if (sliced) {
            parser.SetReadSlice(100, [&now] { return now += 30; });
        }
        // A run ends at the end of the input at the latest; the bound only guards the target.
        for (int i = 0; i < 100000; ++i) {
            const int result = parser.ReadNotifications();
            Check(result != 0);
            if (result == kConnectionEnded) {
                break;
            }
            if (sliced && result == kNotificationsPending) {
                continue;
            }
            outcome.results.push_back(result);
        }
    }
    outcome.notifications = store.notifications;
    return outcome;
}

}  // namespace

// The profile context's lock needs the thread system.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    InitThreadSystem();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sorvan::fuzz::Input input(data, size);
    const std::uint8_t control = input.Byte();
    const std::uint8_t seed = input.Byte();
    const std::vector<std::uint8_t> rest = input.Take(size);
    const std::string text(rest.begin(), rest.end());
    const Outcome first = Run(text, seed, 64);
    if ((control & 0x40) != 0) {
        Outcome plain = first;
        std::erase(plain.results, kNotificationsPending);
        const Outcome sliced = Run(text, seed, 64, true);
        Check(plain.results == sliced.results);
        Check(plain.notifications == sliced.notifications);
    }
    if ((control & 0x80) != 0) {
        const Outcome second = Run(text, static_cast<std::uint8_t>(seed ^ 0x5A), 9000);
        Check(first.results == second.results);
        Check(first.notifications == second.notifications);
    }
    return 0;
}

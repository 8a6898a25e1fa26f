// The transport's UIDs: the wrapper store's is registered once for the process, whoever races.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "mapi/common/transport/xp_logon_shared.h"
#include "mapi/values/store_entry_id.h"

namespace sorvan {
namespace {

MAPIUID Uid(BYTE first) {
    MAPIUID uid{};
    uid.ab[0] = first;
    uid.ab[15] = 0xEE;
    return uid;
}

// One test: the registry is the process's, so the states before and after the first
// registration are seen in order.
TEST(TransportUidsTest, FirstRegistrationOfManyRacingThreadsIsKeptForTheProcess) {
    ULONG count = 0;
    LPMAPIUID* before = XPLogon::TransportUids(&count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::memcmp(before[0], &kStoreProviderUid, sizeof(MAPIUID)), 0);

    // A wrapper without an offline store offers the provider's own UID: not a second one, and
    // the slot stays free for a wrapper's own.
    EXPECT_FALSE(XPLogon::RegisterWrapperUid(kStoreProviderUid));
    (void)XPLogon::TransportUids(&count);
    ASSERT_EQ(count, 1u);

    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> winners{0};
    std::atomic<int> winner{-1};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            if (XPLogon::RegisterWrapperUid(Uid(static_cast<BYTE>(i + 1)))) {
                winners.fetch_add(1);
                winner.store(i);
            }
            // Whoever reads sees one UID or two, never a half-written second one.
            ULONG seen = 0;
            LPMAPIUID* uids = XPLogon::TransportUids(&seen);
            if (seen == 2) {
                EXPECT_EQ(uids[1]->ab[15], 0xEE);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(winners.load(), 1);

    LPMAPIUID* after = XPLogon::TransportUids(&count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(after, before);  // the array handed out earlier stays valid and is the same
    EXPECT_EQ(std::memcmp(after[0], &kStoreProviderUid, sizeof(MAPIUID)), 0);
    const MAPIUID expected = Uid(static_cast<BYTE>(winner.load() + 1));
    EXPECT_EQ(std::memcmp(after[1], &expected, sizeof(MAPIUID)), 0);

    EXPECT_FALSE(XPLogon::RegisterWrapperUid(Uid(0x77)));
    after = XPLogon::TransportUids(&count);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::memcmp(after[1], &expected, sizeof(MAPIUID)), 0);
}

}  // namespace
}  // namespace sorvan

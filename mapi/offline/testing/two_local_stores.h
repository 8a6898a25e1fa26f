// Test support: a folder synchroniser's two sides over two local store files, the second in the
// server's place: a folder "Inbox" in each with its entry ID, the local folder's removed-entries
// list read back from a fresh opening, and messages of either side opened afresh.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "mapi/offline/testing/local_store_reader.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/testing/mapi_memory_test.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"

namespace sorvan::testing {

class TwoLocalStores : public MapiMemoryTest {
protected:
    using Bytes = std::vector<BYTE>;
    struct Side {
        mapi::localstore::test::Ref<IMsgStore> store;
        mapi::localstore::test::Ref<IMAPIFolder> folder;
        Bytes id;
    };

    void SetUp() override {
        MapiMemoryTest::SetUp();
        for (Side* side : {&local_, &server_}) {
            ASSERT_EQ(mapi::localstore::OpenLocalStore(
                          dir_ / (side == &local_ ? "local.store" : "server.store"), {}, &side->store),
                      S_OK);
            mapi::localstore::test::Ref<IMAPIFolder> top;
            ASSERT_EQ(mapi::localstore::test::OpenSubtree(side->store.get(), &top), S_OK);
            ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Inbox"), nullptr, nullptr, 0,
                                        &side->folder),
                      S_OK);
            side->id = mapi::localstore::test::EntryIdOf(side->folder.get());
        }
    }
    void TearDown() override {
        for (Side* side : {&local_, &server_}) {
            side->folder.Reset();
            side->store.Reset();
        }
        MapiMemoryTest::TearDown();
    }

    // A message of a side's folder opened afresh, read-only: a reference of the caller's, null when
    // it cannot be opened.
    static IMessage* OpenMessage(Side& side, const Bytes& id) {
        IMessage* message = nullptr;
        ULONG type = 0;
        if (side.folder->OpenEntry(static_cast<ULONG>(id.size()),
                                   reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr, 0,
                                   &type, reinterpret_cast<LPUNKNOWN*>(&message)) != S_OK) {
            return nullptr;
        }
        return message;
    }
    // The local folder's removed-entries list as stored, sorted.
    std::vector<Bytes> Removed() {
        mapi::localstore::test::Ref<IMAPIFolder> fresh;
        ULONG type = 0;
        EXPECT_EQ(local_.store->OpenEntry(static_cast<ULONG>(local_.id.size()),
                                          reinterpret_cast<LPENTRYID>(local_.id.data()), nullptr, 0, &type,
                                          reinterpret_cast<LPUNKNOWN*>(&fresh)),
                  S_OK);
        std::vector<Bytes> out = BinariesOf(fresh.get(), PR_OFFLINE_REMOVED_ENTRYIDS);
        std::sort(out.begin(), out.end());
        return out;
    }

    mapi::localstore::test::MemoryFolder dir_;
    Side local_;
    Side server_;
};

}  // namespace sorvan::testing

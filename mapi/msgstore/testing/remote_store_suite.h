// The suites that run the server store against the mailbox test server: a MAPI host with a
// store-side support object, a profile context, and alice's store opened over TLS by OpenStore,
// logged off and released at the end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/remote_store.h"
#include "mapi/msgstore/testing/store_suite.h"
#include "mapi/protocol/session/mailbox_test_support.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"

namespace sorvan::testing {

// The processor's pause within a burst of pushes, short for the life of the object: the suites
// that deliver hundreds of messages in a row (a member of their fixture) take it every few dozen
// pushes, and at its length outside tests it would be most of their time. The pause is still taken, and what it gathers
// still dispatched together.
class ShortLonePause {
public:
    ShortLonePause() : before_(CMsgStore::LonePause()) { CMsgStore::SetLonePause(std::chrono::milliseconds(50)); }
    ~ShortLonePause() { CMsgStore::SetLonePause(before_); }
    ShortLonePause(const ShortLonePause&) = delete;
    ShortLonePause& operator=(const ShortLonePause&) = delete;

private:
    std::chrono::milliseconds before_;
};

template <typename Suite>
class RemoteStoreSuite : public MailboxSuite<Suite> {
protected:
    RemoteStoreSuite() {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        support_ =
            host_.NewSupport(mapi::host::SupportKind::kStore, "demo", kStoreProviderUid, MAPI_STORE_PROVIDER);
    }
    ~RemoteStoreSuite() override {
        if (store_ != nullptr) {
            ULONG flags = 0;
            EXPECT_EQ(store_->StoreLogoff(&flags), S_OK);
            store_->Release();
        }
        (void)host_.Notifications().Drain(5000);
        support_->Release();
        InstallMapiAllocators(nullptr, nullptr, nullptr);
    }

    // Opens alice's store into store_, over TLS or over a plain connection.
    void OpenStore(bool tls = true) {
        const ConnectionSettings settings =
            tls ? this->TlsSettings(&context_, kAuthLogin, u"alice", u"alicepw")
                : SessionSettings(&context_, this->peer_->ImapPort(), kAuthLogin, u"alice", u"alicepw");
        context_.SetConnectionSettings(settings);
        ServiceValues values(u"127.0.0.1", u"alice");
        IMsgStore* opened = nullptr;
        ASSERT_EQ(OpenRemoteStore(context_, settings, support_, values.Values(), false, &opened), S_OK);
        store_ = static_cast<CMsgStore*>(opened);
    }

    // The suite's own set-up, then alice's store opened; false when the test is skipped or the
    // store did not open (a failure recorded).
    bool SetUpWithStore() {
        MailboxSuite<Suite>::SetUp();
        if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) {
            return false;
        }
        OpenStore();
        return store_ != nullptr;
    }

    // alice's inbox opened with `flags` (MAPI_MODIFY, say); the store's result.
    HRESULT OpenInbox(ULONG flags, IMAPIFolder** folder) {
        StoreEntryId inboxId =
            store_->MakeFolderEntryId(context_.Identifier(ProfileId::kUser), context_.SessionFolderId(12));
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        const HRESULT hr = store_->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&inboxId),
                                             nullptr, flags, &type, &object);
        *folder = static_cast<IMAPIFolder*>(object);
        return hr;
    }

    // Every fault rule of the server removed.
    static void ClearFaults() {
        ASSERT_NE(MailboxSuite<Suite>::peer_->Control(R"({"op": "clear_faults"})").find("\"ok\": true"),
                  std::string::npos);
    }

    mapi::host::MapiHost host_;
    mapi::host::CSupport* support_ = nullptr;
    ProfileContext context_;
    CMsgStore* store_ = nullptr;
};

}  // namespace sorvan::testing

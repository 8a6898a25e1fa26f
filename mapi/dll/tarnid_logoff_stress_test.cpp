// Logging off while the store's threads work: libtarnid.so through the host harness on the mailbox
// test server, both sides of a profile logged on with the spooler running, and the logoff coming
// while the server pushes deliveries to the watched Inbox, while the folder watcher connects again
// after the server dropped it, and while a message is being sent. Each round ends with the
// session's logoff and the library's providers shut down; the sanitizers (AddressSanitizer with
// UndefinedBehaviorSanitizer, and ThreadSanitizer) find what a thread does with what the logoff
// destroyed.
//
// Rounds: SORVAN_STRESS_ROUNDS (default 6, each kind twice: the test run's form). The long form:
//   SORVAN_STRESS_ROUNDS=200 ctest --test-dir build/asan-fuzz -R mapi_dll_logoff_stress_test
// (and the same in build/tsan).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "lib/base/testing/mailbox_peer.h"
#include "mapi/dll/testing/tarnid_suite.h"
#include "platform/mapi/host/sent_mail.h"
#include "platform/mapi/host/session.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/notify_functions.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

using mapi::host::MapiSession;

int Rounds() {
    const char* text = std::getenv("SORVAN_STRESS_ROUNDS");
    const int rounds = text != nullptr ? std::atoi(text) : 0;
    return rounds > 0 && rounds <= 100000 ? rounds : 6;
}

SPropValue Wide(ULONG tag, const char16_t* text) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text));
    return value;
}

// A message to bob made, saved and submitted in the Outbox, as a client sends one; the result of
// the first step that failed.
HRESULT SendToBob(LPMDB store, const char16_t* subject) {
    IMAPIFolder* opened = nullptr;
    HRESULT hr = mapi::host::OpenStoreFolder(store, PR_IPM_OUTBOX_ENTRYID, &opened);
    if (FAILED(hr)) {
        return hr;
    }
    const Holder<IMAPIFolder> outbox(opened);
    LPMESSAGE made = nullptr;
    if (hr = outbox->CreateMessage(nullptr, 0, &made); FAILED(hr)) {
        return hr;
    }
    const Holder<IMessage> message(made);
    SPropValue values[4] = {Wide(PR_MESSAGE_CLASS_W, u"IPM.Note"), Wide(PR_SUBJECT_W, subject),
                            Wide(PR_BODY_W, u"Sent while the session logs off."), {}};
    values[3].ulPropTag = PR_MESSAGE_FLAGS;
    values[3].Value.l = MSGFLAG_READ | MSGFLAG_UNSENT;
    if (hr = message->SetProps(4, values, nullptr); FAILED(hr)) {
        return hr;
    }
    ADRLIST* list = nullptr;
    if (hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), reinterpret_cast<void**>(&list)); FAILED(hr)) {
        return hr;
    }
    SPropValue* row = nullptr;
    if (hr = MAPIAllocateBuffer(4 * sizeof(SPropValue), reinterpret_cast<void**>(&row)); FAILED(hr)) {
        MAPIFreeBuffer(list);
        return hr;
    }
    row[0].ulPropTag = PR_RECIPIENT_TYPE;
    row[0].Value.l = MAPI_TO;
    row[1] = Wide(PR_DISPLAY_NAME_W, u"bob@localhost");
    row[2] = Wide(PR_EMAIL_ADDRESS_W, u"bob@localhost");
    row[3] = Wide(PR_ADDRTYPE_W, u"SMTP");
    list->cEntries = 1;
    list->aEntries[0] = ADRENTRY{0, 4, row};
    hr = message->ModifyRecipients(MODRECIP_ADD, list);
    FreePadrlist(list);
    if (SUCCEEDED(hr)) {
        hr = message->SaveChanges(KEEP_OPEN_READWRITE);
    }
    if (SUCCEEDED(hr)) {
        hr = message->SubmitMessage(0);
    }
    return hr;
}

class TarnidLogoffStressTest : public testing::TarnidSuite {
protected:
    void SetUp() override {
        TarnidSuite::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The server serves for a bounded time (ten minutes unless told): the long form's rounds
        // take longer than that on a loaded machine.
        if (!peer_.Start({"--max-time", std::to_string(std::max(600, Rounds() * 10))})) {
            GTEST_SKIP() << peer_.SkipReason();
        }
    }

    sorvan::testing::MailboxPeer peer_;
};

// Each round logs both sides on (the store's watcher and processor, the spooler's thread, the
// transport), opens the Inbox so that the server pushes to it, and then logs off after a random
// pause while: deliveries flow (kind 0), the watcher's connection has just been dropped and is being
// made again (kind 1), or a message is on its way through the spooler (kind 2). Deliveries go on
// from another thread during the whole round.
TEST_F(TarnidLogoffStressTest, LogoffWhilePushesFlowTheWatcherReconnectsOrAMessageIsSent) {
    Account account;
    account.user = u"alice";
    account.password = u"alicepw";
    account.address = u"alice@localhost";
    account.providers = Providers::kStoreAndTransport;
    MakeMailboxProfile("stress", peer_.ImapPort(), account);
    std::mt19937 random(20261213);
    const int rounds = Rounds();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int kind = round % 3;
        std::unique_ptr<MapiSession> session;
        std::string error;
        ASSERT_EQ(MapiSession::Logon(host_, "stress", 0, &session, &error), S_OK) << error;
        ASSERT_EQ(session->SpoolerLogon(&error), S_OK) << error;
        ASSERT_EQ(session->StartSpooler(), S_OK);
        // The Inbox open and its contents table advised: the store watches it, the server pushes
        // each delivery to it and the processor raises the table's notifications. Every third
        // round they are let go only after the logoff, as a client that keeps them may.
        LPMDB store = session->Store();
        ULONG size = 0;
        LPENTRYID inboxId = nullptr;
        ASSERT_EQ(store->GetReceiveFolder(nullptr, 0, &size, &inboxId, nullptr), S_OK);
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        const HRESULT openedInbox = store->OpenEntry(size, inboxId, nullptr, 0, &type, &object);
        MAPIFreeBuffer(inboxId);
        ASSERT_EQ(openedInbox, S_OK);
        Holder<IMAPIFolder> inbox(static_cast<IMAPIFolder*>(object));
        LPMAPITABLE table = nullptr;
        ASSERT_EQ(inbox->GetContentsTable(0, &table), S_OK);
        Holder<IMAPITable> contents(table);
        std::atomic<int> heard{0};
        LPMAPIADVISESINK sink = nullptr;
        ASSERT_EQ(HrAllocAdviseSink(
                      [](LPVOID context, ULONG count, LPNOTIFICATION) -> LONG {
                          static_cast<std::atomic<int>*>(context)->fetch_add(static_cast<int>(count));
                          return 0;
                      },
                      &heard, &sink),
                  S_OK);
        Holder<IMAPIAdviseSink> heldSink(sink);
        ULONG_PTR connection = 0;
        ASSERT_EQ(contents->Advise(fnevTableModified, sink, &connection), S_OK);
        const bool keptPastLogoff = round % 3 == 0;
        std::atomic<bool> stop{false};
        std::thread deliveries([&] {
            for (int n = 0; !stop.load() && n < 50; ++n) {
                static_cast<void>(peer_.Control(
                    R"({"op": "deliver", "user": "alice", "mime": "Subject: push\r\n\r\nx\r\n"})"));
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
            }
        });
        if (kind == 1) {
            static_cast<void>(peer_.Control(R"({"op": "drop_idle", "user": "alice"})"));
        } else if (kind == 2) {
            const std::u16string subject = u"stress " + win32::Utf8ToUtf16(std::to_string(round));
            EXPECT_EQ(SendToBob(session->Store(), subject.c_str()), S_OK);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random)));
        if (!keptPastLogoff) {
            static_cast<void>(contents->Unadvise(connection));
            contents.reset();
            inbox.reset();
        }
        EXPECT_EQ(session->Logoff(), S_OK);
        session.reset();
        contents.reset();
        inbox.reset();
        heldSink.reset();
        stop.store(true);
        deliveries.join();
    }
}

}  // namespace
}  // namespace sorvan

// An attachment and its message saved from two threads: the attachment's SaveChanges (back end's
// mutex, attachment, message) against the message's save of its attachments (back end's mutex,
// message, attachment), 500 rounds. With the back end's mutex first on both sides neither can hold
// one lock the other waits for; run under ThreadSanitizer too. The second test has the message
// save itself with its SaveChanges.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <vector>

#include "mapi/msgstore/testing/last_release.h"
#include "mapi/msgstore/testing/message_suite.h"

namespace sorvan {
namespace {

using testing::MessageSuite;

constexpr int kRounds = 500;
constexpr ULONG kAll = kAccessModify | kAccessRead | kAccessDelete;

class AttachSaveThreadsTest : public MessageSuite {
protected:
    // A new attachment of `message`, its attachment table loaded empty first.
    CAttach* CreateAttachment(CMessage* message) {
        message->LoadTables();
        fake_->ScriptResult(BackEndOp::kUpdateTableRow, S_OK);
        ScriptCreates(1);
        ULONG number = 0;
        LPATTACH created = nullptr;
        EXPECT_EQ(message->CreateAttach(nullptr, 0, &number, &created), S_OK);
        return static_cast<CAttach*>(created);
    }
};

// Waits for `done` at most two minutes; a thread still running then is stuck for good, and the
// process ends rather than hang the suite.
void FinishOrAbort(std::future<void>& done, const char* what) {
    if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not finish: the locks are taken in opposite orders";
        std::abort();
    }
    done.get();
}

// Runs kRounds of the attachment's SaveChanges (each after a changed size) on one thread against
// kRounds of `messageRound` on another, started together; the results of each side in order.
void SaveFromTwoThreads(CAttach* attach, const std::function<HRESULT()>& messageRound,
                        std::vector<HRESULT>* attachResults, std::vector<HRESULT>* messageResults) {
    std::latch start(2);
    auto saveAttachment = std::async(std::launch::async, [&] {
        start.arrive_and_wait();
        for (int k = 0; k < kRounds; ++k) {
            SPropValue value{};
            value.ulPropTag = PR_ATTACH_SIZE;
            value.Value.l = k;
            (void)attach->SetProps(1, &value, nullptr);
            attachResults->push_back(attach->SaveChanges(KEEP_OPEN_READWRITE));
        }
    });
    auto saveMessage = std::async(std::launch::async, [&] {
        start.arrive_and_wait();
        for (int k = 0; k < kRounds; ++k) {
            messageResults->push_back(messageRound());
        }
    });
    FinishOrAbort(saveAttachment, "the attachment's saves");
    FinishOrAbort(saveMessage, "the message's saves");
}

TEST_F(AttachSaveThreadsTest, AnAttachmentAndItsMessageSaveTogether) {
    CMessage* message = Make(MSGFLAG_READ, kAll, Tree({1}));
    ScriptTable(4, 0);
    CAttach* attach = CreateAttachment(message);
    ASSERT_NE(attach, nullptr);
    for (int k = 0; k < kRounds; ++k) {
        fake_->ScriptResult(BackEndOp::kSaveProps, S_OK);
    }
    std::vector<HRESULT> attachResults;
    std::vector<HRESULT> messageResults;
    // The message's save as far as it goes here: under the back end's mutex and the message's
    // lock, each attachment saved into it stores itself with the message's UID.
    SaveFromTwoThreads(
        attach,
        [message] {
            CBackEnd::ScopedLock backEnd(message->BackEnd());
            CGeneric::ScopedLock lock(message->Generic());
            HRESULT result = S_OK;
            for (const AttachRecord& record : message->AttachRecords().Records()) {
                if (record.kind == AttachRecordKind::kPending) {
                    auto* saved = static_cast<CAttach*>(static_cast<IAttach*>(record.object));
                    result = saved->SaveAfterParent(KEEP_OPEN_READWRITE, testing::kMessageUid);
                }
            }
            return result;
        },
        &attachResults, &messageResults);
    EXPECT_EQ(attachResults, std::vector<HRESULT>(kRounds, S_OK));
    EXPECT_EQ(messageResults.size(), static_cast<std::size_t>(kRounds));
    for (const HRESULT result : messageResults) {
        EXPECT_TRUE(result == S_OK || result == MAPI_E_NO_SUPPORT) << result;
    }
    // One record however often it was saved, and the rights restored after every save.
    EXPECT_EQ(message->AttachRecords().Size(), 1u);
    EXPECT_EQ(attach->Access(), kAll);
    attach->Release();
    message->Release();
}

// The same two threads with the message's own SaveChanges on the second: each round stores the
// message's text with the attachment saved into it. The back end answers any number of uploads,
// property saves and flag changes in whatever order they arrive.
TEST_F(AttachSaveThreadsTest, AnAttachmentAndItsMessageSaveChangesTogether) {
    // No stored part tree: the text is written whole each round.
    CMessage* message = Make(MSGFLAG_READ, kAll);
    ScriptTable(4, 0);
    ScriptTable(8);
    CAttach* attach = CreateAttachment(message);
    ASSERT_NE(attach, nullptr);
    SPropValue method{};
    method.ulPropTag = PR_ATTACH_METHOD;
    method.Value.l = ATTACH_BY_VALUE;
    ASSERT_EQ(attach->SetProps(1, &method, nullptr), S_OK);
    std::atomic<int> uploads{0};
    for (int k = 0; k < 4 * kRounds; ++k) {
        fake_->ScriptSaveProps([](StoreEntryId*, const StoreEntryId&, PropValueList* props, PropStreamList*) {
            props->ClearFlags();
            return S_OK;
        });
        fake_->ScriptSaveMessage(
            [&uploads](const StoreEntryId&, ULONG* uid, IStream*, ULONG* size, ULONG, const FILETIME*) {
                uploads.fetch_add(1);
                *size = 100;
                *uid = *uid != 0 ? *uid : testing::kMessageUid;
                return S_OK;
            });
        fake_->ScriptResult(BackEndOp::kSetMessageFlags, S_OK);
        fake_->ScriptResult(BackEndOp::kUpdateTableRow, S_OK);
    }
    std::vector<HRESULT> attachResults;
    std::vector<HRESULT> messageResults;
    SaveFromTwoThreads(
        attach,
        [message] {
            SPropValue value{};
            value.ulPropTag = PR_SUBJECT_W;
            value.Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(u"round"));
            (void)message->SetProps(1, &value, nullptr);
            return message->SaveChanges(KEEP_OPEN_READWRITE);
        },
        &attachResults, &messageResults);
    EXPECT_EQ(attachResults, std::vector<HRESULT>(kRounds, S_OK));
    EXPECT_EQ(messageResults, std::vector<HRESULT>(kRounds, S_OK));
    EXPECT_EQ(uploads.load(), kRounds);
    // The message stays the one stored message, and one record stands for the attachment.
    EXPECT_EQ(message->EntryId().objectNumber, testing::kMessageUid);
    EXPECT_EQ(message->AttachRecords().Size(), 1u);
    EXPECT_EQ(attach->Access(), kAll);
    attach->Release();
    message->Release();
}

// A message two threads hold ends with whichever release is last. The first release must not read
// the message once its count has dropped: the other thread, ordered after it by the count alone (as
// a client and the store's watcher dropping its kept copy are), may end the message at once.
TEST_F(AttachSaveThreadsTest, AMessageHeldByTwoThreadsEndsWithTheLastRelease) {
    for (int k = 0; k < 5; ++k) {
        CMessage* message = Make(MSGFLAG_READ, kAll);
        message->AddRef();
        auto last = testing::ReleaseLastOnAnotherThread(message);
        EXPECT_EQ(message->Release(), 1u);
        ASSERT_EQ(last.get(), 0u);
    }
}

}  // namespace
}  // namespace sorvan

// Crash rounds through message wrappers: a child process runs a client's script in a loop (the
// Inbox opened through the wrapper store, CreateMessage, SetProps, CreateAttach, SaveChanges) and
// announces each SaveChanges that returned; it is killed with SIGKILL at a seeded time or inside
// one of the local store's commits. After each round, reading the reopened file directly: every
// announced message is there, and every message there holds its content (subject, body, its
// attachment) together with its records (the change record naming the subject, the full-sync
// action, the attachment names): none has one without the other.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mapi/offline/message_wrapper.h"
#include "mapi/offline/testing/crash_rounds.h"
#include "mapi/offline/testing/wrapper_session.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/crash_harness.h"

namespace sorvan {
namespace {

using mapi::localstore::test::DescriptorsOf;
using mapi::localstore::test::MemoryFolder;
using test::WrapperSession;
using win32::test::Announcer;
using win32::test::CrashRound;

// The test makes the Inbox directly in the local store, then lets each round's child run
// RunScripts on the same file and reads the file back once the child has ended. The text from
// Subject joins the two sides: the child writes it into the message and announces it, and the
// parent looks for it among the subjects it reads. The file and the set of announced subjects last
// through all rounds, so a later round also checks again what earlier ones saved.
constexpr int kMessagesPerRound = 6;

// Each pair of round and index gives a different text, so one string identifies one message in the
// whole file: Subject(2, 5) is "round 2 message 5".
std::string Subject(int round, int index) {
    return "round " + std::to_string(round) + " message " + std::to_string(index);
}

// Each step runs only if those before it succeeded, so hr carries the first failure out, and the
// message is released on either path once it was created.
HRESULT RunScript(LPMAPIFOLDER inbox, int round, int index) {
    LPMESSAGE message = nullptr;
    HRESULT hr = inbox->CreateMessage(nullptr, 0, &message);
    if (FAILED(hr)) {
        return hr;
    }
    // The property values only point at this string, so it has to live until SetProps has
    // returned.
    const std::string subject = Subject(round, index);
    SPropValue values[2] = {};
    values[0].ulPropTag = PR_SUBJECT_A;
    values[0].Value.lpszA = const_cast<LPSTR>(subject.c_str());
    values[1].ulPropTag = PR_BODY_A;
    values[1].Value.lpszA = const_cast<LPSTR>(subject.c_str());
    hr = message->SetProps(2, values, nullptr);
    LPATTACH attach = nullptr;
    ULONG number = 0;
    if (SUCCEEDED(hr)) {
        hr = message->CreateAttach(nullptr, 0, &number, &attach);
    }
    if (SUCCEEDED(hr)) {
        SPropValue name{};
        name.ulPropTag = PR_ATTACH_LONG_FILENAME_A;
        name.Value.lpszA = const_cast<LPSTR>("part.txt");
        hr = attach->SetProps(1, &name, nullptr);
        if (SUCCEEDED(hr)) {
            // In MAPI an attachment's save only hands it to its message; the message's own
            // SaveChanges makes both permanent. Without this call the saved message would lack the
            // attachment the test counts.
            hr = attach->SaveChanges(KEEP_OPEN_READWRITE);
        }
        attach->Release();
    }
    if (SUCCEEDED(hr)) {
        hr = message->SaveChanges(KEEP_OPEN_READWRITE);
    }
    message->Release();
    return hr;
}

// Runs in the child process. Each point of failure has its own exit code (21 the session, 22 the
// folder, 23 a script), which the parent prints, as a failure here cannot reach the parent's
// assertions directly.
void RunScripts(const std::string& path, const std::vector<BYTE>& inboxId, int round, Announcer& announcer) {
    WrapperSession session;
    if (!session.Open(path, 20000)) {
        ::_exit(21);
    }
    LPMAPIFOLDER inbox = nullptr;
    if (FAILED(session.OpenFolder(inboxId, &inbox))) {
        ::_exit(22);
    }
    for (int index = 0; index < kMessagesPerRound; ++index) {
        if (FAILED(RunScript(inbox, round, index))) {
            ::_exit(23);
        }
        // Announced only after the save has returned. Announced earlier, a kill in between would
        // make the parent demand a message that was never committed.
        announcer.Announce(Subject(round, index));
    }
    inbox->Release();
}

// A property that is missing, of another type or without a string reads as empty text, so a
// comparison with the expected subject fails instead of crashing. The text is copied before its
// buffer is freed.
std::string TextOf(LPMAPIPROP object, ULONG tag) {
    LPSPropValue value = nullptr;
    std::string text;
    if (HrGetOneProp(object, tag, &value) == S_OK && value->ulPropTag == tag &&
        value->Value.lpszA != nullptr) {
        text = value->Value.lpszA;
    }
    MAPIFreeBuffer(value);
    return text;
}

TEST(MessageWrapperCrashTest, EverySavedMessageHasItsContentAndItsRecordsTogether) {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    MemoryFolder directory;
    const std::string path = directory / "messages.db";
    const std::uint32_t seed = win32::test::CrashSeed(20261216);
    const int rounds = win32::test::CrashRounds(6);
    // The trace puts the seed into every failure message, so that a failing run can be repeated
    // with the same random sequence.
    SCOPED_TRACE("seed " + std::to_string(seed) + " (SORVAN_CRASH_SEED)");
    ::srandom(seed);
    std::vector<BYTE> inboxId;
    {
        // The setup goes through the local store alone and releases everything at the end of the
        // block, so the first child starts while this process has the file closed.
        LPMDB local = nullptr;
        ASSERT_EQ(mapi::localstore::OpenLocalStore(path, {}, &local), S_OK);
        LPMAPIFOLDER top = nullptr;
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(local, &top), S_OK);
        LPMAPIFOLDER inbox = nullptr;
        ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Inbox"), nullptr, nullptr, 0, &inbox),
                  S_OK);
        inboxId = mapi::localstore::test::EntryIdOf(inbox);
        inbox->Release();
        top->Release();
        local->Release();
    }
    std::set<std::string> announced;
    int killedRounds = 0;
    for (int round = 0; round < rounds; ++round) {
        const win32::test::CrashRoundOptions options = testing::CommitOrKillRound(round, 12, 300);
        SCOPED_TRACE(testing::CrashRoundTrace(round, options));
        // Rests on the releases after the setup and at the end of each round: an object left open
        // here would show up before the next child starts.
        ASSERT_EQ(DescriptorsOf(path), std::vector<std::string>{});
        const CrashRound result = win32::test::RunCrashRound(
            [&](Announcer& announcer) { RunScripts(path, inboxId, round, announcer); }, options);
        ASSERT_FALSE(result.timedOut);
        // A child that finished its six messages before the kill is as good as a killed one; an
        // exit code such as 23 means that a call failed without any crash, and ends the test.
        ASSERT_TRUE(result.killed || result.exitCode == 0) << "exit " << result.exitCode;
        killedRounds += result.killed ? 1 : 0;
        announced.insert(result.announced.begin(), result.announced.end());

        // The file itself, through the local store alone.
        LPMDB local = nullptr;
        // The first check after a kill is that the file opens at all.
        ASSERT_EQ(mapi::localstore::OpenLocalStore(path, {}, &local), S_OK);
        LPMAPIFOLDER inbox = nullptr;
        ULONG type = 0;
        ASSERT_EQ(
            local->OpenEntry(static_cast<ULONG>(inboxId.size()), reinterpret_cast<LPENTRYID>(inboxId.data()),
                             &IID_IMAPIFolder, 0, &type, reinterpret_cast<LPUNKNOWN*>(&inbox)),
            S_OK);
        LPMAPITABLE table = nullptr;
        ASSERT_EQ(inbox->GetContentsTable(0, &table), S_OK);
        // With the entry ID as the only column, lpProps[0] of each row below is that ID.
        SizedSPropTagArray<1> columns{1, {PR_ENTRYID}};
        LPSRowSet rows = nullptr;
        ASSERT_EQ(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
        std::set<std::string> listed;
        for (ULONG i = 0; i < rows->cRows; ++i) {
            // Refers to memory inside rows, which is therefore freed only after the loop.
            const SBinary& id = rows->aRow[i].lpProps[0].Value.bin;
            LPMESSAGE message = nullptr;
            ASSERT_EQ(local->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), &IID_IMessage, 0, &type,
                                       reinterpret_cast<LPUNKNOWN*>(&message)),
                      S_OK);
            const std::string subject = TextOf(message, PR_SUBJECT_A);
            SCOPED_TRACE(subject);
            listed.insert(subject);
            // RunScript wrote one string as subject and body, so the two can be compared without
            // knowing which round the message came from.
            EXPECT_EQ(TextOf(message, PR_BODY_A), subject) << "content";
            LPSPropValue modified = nullptr;
            // Fatal, unlike the comparisons around it, because the value is dereferenced next.
            ASSERT_EQ(HrGetOneProp(message, PR_OFFLINE_MODIFIED_PROPERTIES, &modified), S_OK) << "records";
            // The record is a multi-valued long, whose elements are signed, while property tags
            // are ULONG; hence the cast before the search.
            const auto* begin = reinterpret_cast<const ULONG*>(modified->Value.MVl.lpl);
            EXPECT_NE(std::find(begin, begin + modified->Value.MVl.cValues, PR_SUBJECT_A),
                      begin + modified->Value.MVl.cValues);
            MAPIFreeBuffer(modified);
            LPSPropValue actions = nullptr;
            ASSERT_EQ(HrGetOneProp(message, PR_OFFLINE_ACTIONS, &actions), S_OK);
            EXPECT_EQ(actions->Value.ul, GenericWrapper::MESSAGE_FULL_SYNC);
            MAPIFreeBuffer(actions);
            EXPECT_NE(TextOf(message, PR_ATTACH_NAMES_A).find("part.txt"), std::string::npos);
            LPMAPITABLE attachments = nullptr;
            ASSERT_EQ(message->GetAttachmentTable(0, &attachments), S_OK);
            ULONG count = 0;
            EXPECT_EQ(attachments->GetRowCount(0, &count), S_OK);
            EXPECT_EQ(count, 1u);
            attachments->Release();
            message->Release();
        }
        FreeProws(rows);
        table->Release();
        inbox->Release();
        local->Release();
        // Checked in this direction only: a child killed between the commit and the announcement
        // leaves a message that is listed but was not announced, and that is allowed.
        for (const std::string& subject : announced) {
            EXPECT_EQ(listed.count(subject), 1u) << "the announced save of " << subject << " is lost";
        }
        // A failed EXPECT does not leave the test by itself. The next round would read the same
        // damaged file and repeat the failures.
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    // These two keep the test from passing emptily, with no child killed or with nothing announced
    // to look for.
    EXPECT_GT(killedRounds, 0);
    EXPECT_FALSE(announced.empty()) << "no round got as far as a save";
}

}  // namespace
}  // namespace sorvan

// Crash rounds through the wrapper store: a child process saves messages into the Inbox and
// properties of the store through a cached store wrapper, while a wrapped contents table of the
// Inbox with a client sink is live (its notifications delivered at once or, for appointments,
// from the main cron's workers), and announces each SaveChanges that returned. It is killed with
// SIGKILL at a seeded time or inside the local store's commit. After each round, through a new
// wrapper over the reopened store: every store property tag whose save returned is recorded in
// the store's offline-modified tags (and no property of the rounds is there without its tag), and
// the wrapped contents table lists every announced message with the flags it was saved with under
// PR_MESSAGE_FLAGS, and of the messages not announced at most a round's last (saved, its child
// killed before the announcement).
//
// Finished submissions: a child tells the wrapper store that the spooler finished messages
// submitted from the local store (the server store a stand-in that refuses, so the local copy is
// marked whatever the server says), killed the same ways. Every local copy then carries either the
// sent mark and the wrapped flags without MSGFLAG_SUBMIT and MSGFLAG_UNSENT, or neither, and every
// announced one the first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/base/jobs/cron.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/testing/cached_wrapper_fixture.h"
#include "mapi/offline/testing/crash_rounds.h"
#include "mapi/offline/testing/wrapper_session.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/win32/testing/crash_harness.h"

namespace sorvan {
namespace {

using mapi::localstore::test::DescriptorsOf;
using mapi::localstore::test::MemoryFolder;
using test::WrapperSession;
using win32::test::Announcer;
using win32::test::CrashRound;
using win32::test::CrashRoundOptions;

constexpr int kSavesPerRound = 8;
// The store properties the rounds set: one tag a save (round * kSavesPerRound + index).
constexpr ULONG kFirstStorePropId = 0x6800;

ULONG StoreTag(int round, int index) {
    return PROP_TAG(PT_LONG, kFirstStorePropId + static_cast<ULONG>(round * kSavesPerRound + index));
}

// The flags message `index` of `round` is saved with: the message wrapper keeps them as the
// wrapped flags the client sees (the private property itself is not the client's to set).
ULONG WrappedFlags(int round, int index) {
    const ULONG mix = static_cast<ULONG>(round * 7 + index);
    return (mix % 2 == 0 ? MSGFLAG_READ : 0) | (mix % 3 == 0 ? MSGFLAG_UNSENT : 0) | MSGFLAG_FROMME;
}

std::string Subject(int round, int index) {
    return "round " + std::to_string(round) + " message " + std::to_string(index);
}

HRESULT SaveMessage(LPMAPIFOLDER folder, int round, int index) {
    LPMESSAGE message = nullptr;
    if (HRESULT hr = folder->CreateMessage(nullptr, 0, &message); FAILED(hr)) {
        return hr;
    }
    const std::string subject = Subject(round, index);
    SPropValue values[3] = {};
    values[0].ulPropTag = PR_SUBJECT_A;
    values[0].Value.lpszA = const_cast<LPSTR>(subject.c_str());
    values[1].ulPropTag = PR_MESSAGE_CLASS_A;
    values[1].Value.lpszA = const_cast<LPSTR>(index % 2 == 0 ? "IPM.Note" : "IPM.Appointment");
    values[2].ulPropTag = PR_MESSAGE_FLAGS;
    values[2].Value.l = static_cast<LONG>(WrappedFlags(round, index));
    HRESULT hr = message->SetProps(3, values, nullptr);
    if (SUCCEEDED(hr)) {
        hr = message->SaveChanges(0);
    }
    message->Release();
    return hr;
}

HRESULT SaveStoreProperty(CMsgStoreWrapper* wrapper, int round, int index) {
    SPropValue value{};
    value.ulPropTag = StoreTag(round, index);
    value.Value.l = round * 1000 + index;
    HRESULT hr = wrapper->SetProps(1, &value, nullptr);
    if (SUCCEEDED(hr)) {
        hr = wrapper->SaveChanges(KEEP_OPEN_READWRITE);
    }
    return hr;
}

// The child's work: the live table, then the saves, each announced once it returned.
void RunSaves(const std::string& path, const std::vector<BYTE>& inboxId, int round, Announcer& announcer) {
    WrapperSession session;
    if (!session.Open(path, 20000)) {
        ::_exit(21);
    }
    // The main cron, whose workers deliver the deferred table batches. It stops before the
    // session goes: a batch still on a worker holds the wrapper store, whose last release must
    // not come after the host that made its support object.
    Cron cron;
    if (cron.Start(2) != 0) {
        ::_exit(20);
    }
    LPMAPIFOLDER inbox = nullptr;
    LPMAPITABLE table = nullptr;
    if (FAILED(session.OpenFolder(inboxId, &inbox)) || FAILED(session.Contents(inbox, &table))) {
        ::_exit(22);
    }
    SizedSPropTagArray<3> columns{3, {PR_ENTRYID, PR_MESSAGE_CLASS_A, PR_MESSAGE_FLAGS}};
    auto* sink = new test::RecordingSink();
    ULONG_PTR connection = 0;
    if (FAILED(table->SetColumns(columns.AsTagArray(), 0)) ||
        FAILED(table->Advise(fnevTableModified, sink, &connection))) {
        ::_exit(23);
    }
    for (int index = 0; index < kSavesPerRound; ++index) {
        if (FAILED(SaveMessage(inbox, round, index))) {
            ::_exit(24);
        }
        announcer.Announce("message " + Subject(round, index));
        if (index % 2 == 1) {
            if (FAILED(SaveStoreProperty(session.Wrapper(), round, index))) {
                ::_exit(25);
            }
            announcer.Announce("property " + std::to_string(StoreTag(round, index)));
        }
    }
    // The round ends with the work: table batches still on their way to the sink end with the
    // child, as they would with a killed one.
    (void)table->Unadvise(connection);
    table->Release();
    inbox->Release();
    sink->Release();
}

// The store's offline-modified tags, and the properties of the rounds' range it holds.
void ReadStoreTags(IMsgStore* local, std::set<ULONG>* recorded, std::set<ULONG>* present) {
    LPSPropValue value = nullptr;
    if (SUCCEEDED(HrGetOneProp(local, PR_OFFLINE_MODIFIED_PROPERTIES, &value)) &&
        value->ulPropTag == PR_OFFLINE_MODIFIED_PROPERTIES) {
        recorded->insert(value->Value.MVl.lpl, value->Value.MVl.lpl + value->Value.MVl.cValues);
    }
    MAPIFreeBuffer(value);
    LPSPropTagArray tags = nullptr;
    ASSERT_EQ(local->GetPropList(0, &tags), S_OK);
    for (ULONG i = 0; i < tags->cValues; ++i) {
        const ULONG id = PROP_ID(tags->aulPropTag[i]);
        if (id >= kFirstStorePropId && id < kFirstStorePropId + 0x100) {
            present->insert(tags->aulPropTag[i]);
        }
    }
    MAPIFreeBuffer(tags);
}

TEST(StoreWrapperCrashTest, KilledSavesLeaveRecordedTagsAndWholeRows) {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    MemoryFolder directory;
    const std::string path = directory / "wrapped.db";
    const std::uint32_t seed = win32::test::CrashSeed(20261215);
    const int rounds = win32::test::CrashRounds(8);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (SORVAN_CRASH_SEED)");
    std::mt19937 random(seed);
    std::vector<BYTE> inboxId;
    {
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
    std::set<std::string> announcedMessages;
    std::set<ULONG> announcedTags;
    int killedRounds = 0;
    for (int round = 0; round < rounds; ++round) {
        const CrashRoundOptions options = testing::CommitOrKillRound(round, 12, 400);
        SCOPED_TRACE(testing::CrashRoundTrace(round, options));
        // Nothing of the last check holds the file: a child forked while this process held it
        // would work with a copy of this process's account of its locks.
        ASSERT_EQ(DescriptorsOf(path), std::vector<std::string>{});
        const CrashRound result = win32::test::RunCrashRound(
            [&](Announcer& announcer) { RunSaves(path, inboxId, round, announcer); }, options);
        ASSERT_FALSE(result.timedOut);
        ASSERT_TRUE(result.killed || result.exitCode == 0) << "exit " << result.exitCode;
        killedRounds += result.killed ? 1 : 0;
        for (const std::string& line : result.announced) {
            if (line.rfind("message ", 0) == 0) {
                announcedMessages.insert(line.substr(8));
            } else if (line.rfind("property ", 0) == 0) {
                announcedTags.insert(static_cast<ULONG>(std::stoul(line.substr(9))));
            }
        }

        WrapperSession session;
        ASSERT_TRUE(session.Open(path, 5000));
        std::set<ULONG> recorded;
        std::set<ULONG> present;
        ReadStoreTags(session.Local(), &recorded, &present);
        for (const ULONG tag : announcedTags) {
            EXPECT_EQ(recorded.count(tag), 1u)
                << "the save of " << std::hex << tag << " returned, its tag is lost";
        }
        for (const ULONG tag : present) {
            EXPECT_EQ(recorded.count(tag), 1u) << std::hex << tag << " was saved without its tag";
        }

        LPMAPIFOLDER inbox = nullptr;
        ASSERT_EQ(session.OpenFolder(inboxId, &inbox), S_OK);
        LPMAPITABLE table = nullptr;
        ASSERT_EQ(session.Contents(inbox, &table), S_OK);
        SizedSPropTagArray<2> columns{2, {PR_SUBJECT_A, PR_MESSAGE_FLAGS}};
        LPSRowSet rows = nullptr;
        ASSERT_EQ(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
        std::set<std::string> listed;
        std::map<int, int> unannounced;  // round -> rows no announced save wrote
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const SRow& row = rows->aRow[i];
            ASSERT_EQ(row.lpProps[0].ulPropTag, PR_SUBJECT_A);
            const std::string subject = row.lpProps[0].Value.lpszA;
            int messageRound = -1;
            int index = -1;
            ASSERT_EQ(std::sscanf(subject.c_str(), "round %d message %d", &messageRound, &index), 2)
                << subject;
            EXPECT_EQ(row.lpProps[1].ulPropTag, PR_MESSAGE_FLAGS) << subject;
            EXPECT_EQ(static_cast<ULONG>(row.lpProps[1].Value.l), WrappedFlags(messageRound, index))
                << subject;
            EXPECT_TRUE(listed.insert(subject).second) << subject << " listed twice";
            if (announcedMessages.count(subject) == 0) {
                ++unannounced[messageRound];
            }
        }
        FreeProws(rows);
        table->Release();
        inbox->Release();
        for (const std::string& subject : announcedMessages) {
            EXPECT_EQ(listed.count(subject), 1u) << "the announced save of " << subject << " is not listed";
        }
        // A save may return and the child die before its announcement: one such row a round.
        for (const auto& [at, count] : unannounced) {
            EXPECT_LE(count, 1) << "round " << at << " left rows no announced save wrote";
        }
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    EXPECT_GT(killedRounds, 0);
    EXPECT_FALSE(announcedMessages.empty()) << "no round got as far as a save";
}

constexpr int kFinishedPerRound = 6;
constexpr ULONG kSubmittedFlags = MSGFLAG_READ | MSGFLAG_SUBMIT | MSGFLAG_UNSENT | MSGFLAG_FROMME;

// The server entry ID the child maps message `index` of `round` to.
std::vector<BYTE> ServerIdOf(int round, int index) {
    std::vector<BYTE> id(kStoreEntryIdSize);
    MakeMessageEntryId(7, 12, static_cast<ULONG>(1 + round * kFinishedPerRound + index), id.data());
    return id;
}

// The child's work: each message mapped to its server ID and finished, announced once it returned.
void RunFinishes(const std::string& path, int round, const std::vector<std::vector<BYTE>>& localIds,
                 Announcer& announcer) {
    WrapperSession session;
    if (!session.Open(path, 20000)) {
        ::_exit(21);
    }
    // The spooler's server store: refuses FinishedMsg, which marks the local copy all the same.
    IMsgStore* server = mapi::test::MemoryStore::Create();
    session.Context().AttachStore(ProfileContext::kStoreSideServerStore, server);
    server->Release();
    for (int index = 0; index < static_cast<int>(localIds.size()); ++index) {
        const std::vector<BYTE>& local = localIds[static_cast<std::size_t>(index)];
        std::vector<BYTE> remote = ServerIdOf(round, index);
        if (FAILED(session.Context().AddIdMapping(static_cast<ULONG>(local.size()), local.data(),
                                                  static_cast<ULONG>(remote.size()), remote.data(), true))) {
            ::_exit(22);
        }
        if (session.Wrapper()->FinishedMsg(0, static_cast<ULONG>(remote.size()),
                                           reinterpret_cast<LPENTRYID>(remote.data())) == S_OK) {
            ::_exit(23);  // the stand-in refuses: a success would be a result not the server's
        }
        announcer.Announce("finished " + std::to_string(index));
    }
    session.Context().AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
}

TEST(StoreWrapperCrashTest, KilledFinishesLeaveTheSentMarkWithItsFlags) {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    MemoryFolder directory;
    const std::string path = directory / "finished.db";
    const int rounds = win32::test::CrashRounds(6);
    const std::uint32_t seed = win32::test::CrashSeed(20261216);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (SORVAN_CRASH_SEED)");
    ::srandom(seed);
    std::vector<BYTE> outboxId;
    {
        LPMDB local = nullptr;
        ASSERT_EQ(mapi::localstore::OpenLocalStore(path, {}, &local), S_OK);
        LPMAPIFOLDER top = nullptr;
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(local, &top), S_OK);
        LPMAPIFOLDER outbox = nullptr;
        ASSERT_EQ(
            top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Submitted"), nullptr, nullptr, 0, &outbox),
            S_OK);
        outboxId = mapi::localstore::test::EntryIdOf(outbox);
        outbox->Release();
        top->Release();
        local->Release();
    }
    int killedRounds = 0;
    int finished = 0;
    for (int round = 0; round < rounds; ++round) {
        const CrashRoundOptions options = testing::CommitOrKillRound(round, 16, 600);
        SCOPED_TRACE(testing::CrashRoundTrace(round, options));
        // The round's messages, submitted to the server from the local store.
        std::vector<std::vector<BYTE>> localIds;
        {
            LPMDB local = nullptr;
            ASSERT_EQ(mapi::localstore::OpenLocalStore(path, {}, &local), S_OK);
            ULONG type = 0;
            LPMAPIFOLDER outbox = nullptr;
            ASSERT_EQ(local->OpenEntry(static_cast<ULONG>(outboxId.size()),
                                       reinterpret_cast<LPENTRYID>(outboxId.data()), nullptr, MAPI_MODIFY,
                                       &type, reinterpret_cast<LPUNKNOWN*>(&outbox)),
                      S_OK);
            for (int index = 0; index < kFinishedPerRound; ++index) {
                LPMESSAGE message = nullptr;
                ASSERT_EQ(outbox->CreateMessage(nullptr, 0, &message), S_OK);
                SPropValue values[3] = {};
                values[0].ulPropTag = PR_MESSAGE_FLAGS;
                values[0].Value.ul = kSubmittedFlags;
                values[1].ulPropTag = PR_WRAPPED_MESSAGE_FLAGS;
                values[1].Value.ul = kSubmittedFlags;
                values[2].ulPropTag = PR_OFFLINE_SUBMIT;
                values[2].Value.ul = kOfflineSubmitOnServer;
                ASSERT_EQ(message->SetProps(3, values, nullptr), S_OK);
                ASSERT_EQ(message->SaveChanges(0), S_OK);
                localIds.push_back(mapi::localstore::test::EntryIdOf(message));
                message->Release();
            }
            outbox->Release();
            local->Release();
        }
        ASSERT_EQ(DescriptorsOf(path), std::vector<std::string>{});
        const CrashRound result = win32::test::RunCrashRound(
            [&](Announcer& announcer) { RunFinishes(path, round, localIds, announcer); }, options);
        ASSERT_FALSE(result.timedOut);
        ASSERT_TRUE(result.killed || result.exitCode == 0) << "exit " << result.exitCode;
        killedRounds += result.killed ? 1 : 0;
        std::set<int> announced;
        for (const std::string& line : result.announced) {
            announced.insert(std::stoi(line.substr(9)));
        }

        LPMDB local = nullptr;
        ASSERT_EQ(mapi::localstore::OpenLocalStore(path, {}, &local), S_OK);
        for (int index = 0; index < kFinishedPerRound; ++index) {
            SCOPED_TRACE("message " + std::to_string(index));
            std::vector<BYTE>& id = localIds[static_cast<std::size_t>(index)];
            ULONG type = 0;
            LPMESSAGE message = nullptr;
            ASSERT_EQ(local->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                       nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(&message)),
                      S_OK);
            const long long submit = test::LongOf(message, PR_OFFLINE_SUBMIT);
            const long long wrapped = test::LongOf(message, PR_WRAPPED_MESSAGE_FLAGS);
            message->Release();
            if (submit == kOfflineSubmitSent) {
                ++finished;
                EXPECT_EQ(wrapped, kSubmittedFlags & ~(MSGFLAG_SUBMIT | MSGFLAG_UNSENT))
                    << "the mark without its flags";
            } else {
                EXPECT_EQ(submit, kOfflineSubmitOnServer);
                EXPECT_EQ(wrapped, kSubmittedFlags) << "the flags without the mark";
                EXPECT_EQ(announced.count(index), 0u) << "an announced finish is lost";
            }
        }
        local->Release();
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    EXPECT_GT(killedRounds, 0);
    EXPECT_GT(finished, 0) << "no round got as far as a finish";
}

}  // namespace
}  // namespace sorvan

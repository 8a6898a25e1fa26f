// Tests of the category list kept in step between a local store file and the mailbox test server,
// whose control port seeds alice's list. What each side holds is read by independent readers: the
// server's census of its database and category_lists_peer.py for the local file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "lib/base/tls/tls_library.h"
#include "mapi/offline/message_copy.h"
#include "mapi/offline/store_sync/special_messages.h"
#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/offline/testing/local_store_reader.h"
#include "mapi/offline/testing/logon_outputs.h"
#include "mapi/offline/testing/mailbox_store_logons.h"
#include "mapi/offline/testing/server_restart.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/mapi_prop_ptr.h"
#include "mapi/values/offline_props.h"
#include "platform/mapi/host/mapi_functions.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/crash_harness.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using mapi::localstore::test::MemoryFolder;
using mapi::localstore::test::Ref;
using Bytes = std::vector<BYTE>;

// The list's roaming stream, where the categories live.
constexpr ULONG kRoamingStream = 0x7C080102;

std::string Hex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const BYTE b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}
Bytes BytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

std::size_t FileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
}
std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class NoParts final : public SyncJobParts {
public:
    GenericSyncObject* CreateStoreObject(MsgStoreSyncJob&) override { return nullptr; }
};

// A wrapper the client holds open on the local list, registered under its entry ID.
class ClientWrapper final : public GenericWrapper {
public:
    ClientWrapper(IMessage* message, Bytes id) : GenericWrapper(message), id_(std::move(id)) {}
    ULONG OfflineEntryIdSize() override { return static_cast<ULONG>(id_.size()); }
    const BYTE* OfflineEntryIdBytes() override { return id_.data(); }

private:
    Bytes id_;
};

// One profile's two sides: the server store of its logon and a local store file with the default
// folders, a Calendar, and the job the sync objects run under.
struct Sides {
    testing::LogonOutputs logon;
    ProfileContext* context = nullptr;
    IMsgStore* server = nullptr;
    Ref<IMsgStore> local;
    std::string localPath;
    NoParts parts;
    std::unique_ptr<StoreSynchroniser> synchroniser;
    std::unique_ptr<MsgStoreSyncJob> job;
    std::unique_ptr<SyncEngine> engine;
    ~Sides() {
        engine.reset();
        job.reset();
        synchroniser.reset();
        local.Reset();
        if (server != nullptr) {
            server->Release();
        }
        logon.Release();
    }
};

// What the readers found on each side.
struct Lists {
    std::vector<std::string> serverBlobs;
    std::vector<std::string> localBlobs;
    std::vector<std::string> localLinks;
    std::string raw;
};

class SpecialMessagesMailboxTest : public testing::MailboxStoreLogonSuite<SpecialMessagesMailboxTest> {
protected:
    static void SetUpTestSuite() {
        MailboxStoreLogonSuite::SetUpTestSuite();
        if (peer_ != nullptr && started_) {
            seeded_ = peer_->Control(R"({"op": "extras", "user": "alice", "seed": 1})");
        }
    }

    void SetUp() override {
        MailboxStoreLogonSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_NE(seeded_.find("\"ok\": true"), std::string::npos) << seeded_;
    }

    // The profile's logon and the local store file `store` (the profile's name when empty).
    void OpenSides(const std::string& profile, Sides* sides, const std::string& store = "") {
        Logon(sides->logon, profile);
        ASSERT_EQ(sides->logon.hr, S_OK);
        sides->context = ProfileContext::FindOrCreate(this, profile);
        sides->server = static_cast<IMsgStore*>(sides->context->GetRemoteBackEnd(false));
        ASSERT_NE(sides->server, nullptr);
        sides->localPath = dir_ / ((store.empty() ? profile : store) + ".store");
        ASSERT_EQ(mapi::localstore::OpenLocalStore(sides->localPath, {}, &sides->local), S_OK);
        ULONG count = 0;
        LPSPropValue values = nullptr;
        LPMAPIERROR error = nullptr;
        ASSERT_EQ(HrValidateIPMSubtree(sides->local.get(), MAPI_FULL_IPM_TREE, &count, &values, &error),
                  S_OK);
        MAPIFreeBuffer(values);
        MAPIFreeBuffer(error);
        MapiFolderPtr existing;
        if (OpenCalendarFolder(sides->local.get(), &existing, true)) {
            (void)existing.Reset();
            Attach(sides);
            return;  // the store of an earlier logon
        }
        // The calendar, named by the Inbox as the client's default folders are.
        Ref<IMAPIFolder> top;
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(sides->local.get(), &top), S_OK);
        Ref<IMAPIFolder> calendar;
        ASSERT_EQ(
            top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Calendar"), nullptr, nullptr, 0, &calendar),
            S_OK);
        MapiPropPtr calendarId;
        ASSERT_EQ(calendarId.GetOneProp(PR_ENTRYID, calendar.get()), S_OK);
        ULONG inboxSize = 0;
        LPENTRYID inboxId = nullptr;
        ASSERT_EQ(sides->local->GetReceiveFolder(nullptr, 0, &inboxSize, &inboxId, nullptr), S_OK);
        MapiFolderPtr inbox;
        ASSERT_EQ(inbox.OpenFromStore(sides->local.get(), inboxSize, inboxId, MAPI_MODIFY), S_OK);
        MAPIFreeBuffer(inboxId);
        SPropValue named = calendarId.At(0);
        named.ulPropTag = PR_IPM_APPOINTMENT_ENTRYID;
        ASSERT_EQ(HrSetOneProp(inbox.Get(), &named), S_OK);
        ASSERT_EQ(inbox.Get()->SaveChanges(0), S_OK);

        Attach(sides);
    }
    // The job the sync objects run under.
    static void Attach(Sides* sides) {
        sides->synchroniser = std::make_unique<StoreSynchroniser>(*sides->context, sides->parts);
        sides->job = std::make_unique<MsgStoreSyncJob>(sides->synchroniser.get(), &sides->parts, nullptr,
                                                       sides->local.get(), sides->server);
        sides->engine = std::make_unique<SyncEngine>(sides->job.get());
    }
    void DeleteLocal(Sides& sides, const Bytes& localId) {
        MapiFolderPtr calendar;
        ASSERT_TRUE(OpenCalendarFolder(sides.local.get(), &calendar, true));
        SBinary bin{static_cast<ULONG>(localId.size()), const_cast<BYTE*>(localId.data())};
        ENTRYLIST list{1, &bin};
        ASSERT_EQ(calendar.Get()->DeleteMessages(&list, 0, nullptr, 0), S_OK);
    }
    // An empty local list made as the store's sync object makes one before the first download.
    Bytes EmptyLocalList(Sides& sides) {
        MapiMessagePtr made;
        EXPECT_TRUE(CreateSpecialCategoriesMsg(sides.local.get(), &made, true));
        EXPECT_EQ(made.Get()->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        EXPECT_EQ(made.RefreshEntryId(), S_OK);
        return Bytes(made.EntryId().Data(), made.EntryId().Data() + made.EntryId().Size());
    }

    // The server's list (made with `blob` when there is none); its entry ID.
    Bytes ServerList(Sides& sides, const std::string& blob = "<categories made=\"by the test\"/>") {
        MapiMessagePtr message;
        if (!OpenSpecialCategoriesMsg(sides.server, &message, false)) {
            EXPECT_TRUE(CreateSpecialCategoriesMsg(sides.server, &message, false));
            Fill(message.Get(), blob);
            EXPECT_EQ(message.Get()->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
            EXPECT_EQ(message.RefreshEntryId(), S_OK);
        }
        return Bytes(message.EntryId().Data(), message.EntryId().Data() + message.EntryId().Size());
    }
    // Removes every list of the server's calendar.
    void DropServerLists(Sides& sides) {
        for (int round = 0; round < 4; ++round) {
            MapiMessagePtr message;
            if (!OpenSpecialCategoriesMsg(sides.server, &message, false)) {
                return;
            }
            Bytes id(message.EntryId().Data(), message.EntryId().Data() + message.EntryId().Size());
            (void)message.Reset();
            MapiFolderPtr calendar;
            ASSERT_TRUE(OpenCalendarFolder(sides.server, &calendar, false));
            SBinary bin{static_cast<ULONG>(id.size()), id.data()};
            ENTRYLIST list{1, &bin};
            ASSERT_EQ(calendar.Get()->DeleteMessages(&list, 0, nullptr, 0), S_OK);
        }
        ADD_FAILURE() << "the server's lists did not go";
    }
    // A local list holding `blob`, linked to `link` when given; its entry ID.
    Bytes LocalList(Sides& sides, const std::string& blob, const Bytes& link) {
        MapiMessagePtr message;
        EXPECT_TRUE(CreateSpecialCategoriesMsg(sides.local.get(), &message, true));
        Fill(message.Get(), blob);
        if (!link.empty()) {
            EXPECT_EQ(LinkToRemoteObject(message.Get(), static_cast<ULONG>(link.size()), link.data()), S_OK);
        }
        EXPECT_EQ(message.Get()->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        EXPECT_EQ(message.RefreshEntryId(), S_OK);
        return Bytes(message.EntryId().Data(), message.EntryId().Data() + message.EntryId().Size());
    }
    static void Fill(IMessage* message, const std::string& blob) {
        SPropValue values[3] = {};
        values[0].ulPropTag = PR_MESSAGE_CLASS_A;
        values[0].Value.lpszA = const_cast<LPSTR>(kCategoryListClass);
        values[1].ulPropTag = PR_SUBJECT_A;
        values[1].Value.lpszA = const_cast<LPSTR>("categories");
        const Bytes bytes = BytesOf(blob);
        values[2].ulPropTag = kRoamingStream;
        values[2].Value.bin = {static_cast<ULONG>(bytes.size()), const_cast<BYTE*>(bytes.data())};
        EXPECT_EQ(message->SetProps(3, values, nullptr), S_OK);
    }
    // The client edits the local list offline: the roaming stream becomes `blob` (recorded as
    // changed unless told otherwise) and the subject becomes `subject` (never recorded).
    void EditOffline(Sides& sides, const Bytes& localId, const std::string& blob, const std::string& subject,
                     ULONG actions = 0, bool recordTags = true) {
        MapiMessagePtr message;
        ASSERT_EQ(message.OpenFromStore(sides.local.get(), static_cast<ULONG>(localId.size()),
                                        reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(localId.data())),
                                        MAPI_MODIFY),
                  S_OK);
        SPropValue values[2] = {};
        const Bytes bytes = BytesOf(blob);
        values[0].ulPropTag = kRoamingStream;
        values[0].Value.bin = {static_cast<ULONG>(bytes.size()), const_cast<BYTE*>(bytes.data())};
        values[1].ulPropTag = PR_SUBJECT_A;
        values[1].Value.lpszA = const_cast<LPSTR>(subject.c_str());
        ASSERT_EQ(message.Get()->SetProps(2, values, nullptr), S_OK);
        // The record a client's wrapper leaves on a message it saved.
        StepMessageWrapper record(message.Get());
        if (recordTags) {
            const ULONG tag = kRoamingStream;
            record.AddModifiedPropTags(1, &tag);
        }
        if (actions != 0) {
            record.AddOfflineActions(actions);
        }
        ASSERT_EQ(record.SaveModProps(true), S_OK);
    }

    // Both sides as the readers see them.
    Lists Read(const Sides& sides) {
        const std::string command = "/usr/bin/python3 " + std::string(SORVAN_CATEGORY_LISTS_PEER) + " '" +
                                    peer_->Directory() + "' alice '" + sides.localPath + "' 2>&1";
        std::FILE* pipe = ::popen(command.c_str(), "r");
        Lists lists;
        char buffer[4096];
        while (pipe != nullptr) {
            const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe);
            if (n == 0) {
                break;
            }
            lists.raw.append(buffer, n);
        }
        EXPECT_EQ(pipe != nullptr ? ::pclose(pipe) : -1, 0) << lists.raw;
        const nlohmann::json json = nlohmann::json::parse(lists.raw, nullptr, false);
        if (json.is_discarded()) {
            ADD_FAILURE() << lists.raw;
            return lists;
        }
        const auto text = [](const nlohmann::json& value) {
            return value.is_string() ? value.get<std::string>() : std::string("-");
        };
        for (const auto& entry : json["server"]) {
            lists.serverBlobs.push_back(text(entry["blob"]));
        }
        for (const auto& entry : json["local"]) {
            lists.localBlobs.push_back(text(entry["blob"]));
            lists.localLinks.push_back(text(entry["link"]));
        }
        return lists;
    }
    // Exactly one list on each side, holding `blob`, the local one linked to `serverId`.
    void ExpectEqualLists(const Sides& sides, const std::string& blob, const Bytes& serverId) {
        const Lists lists = Read(sides);
        EXPECT_EQ(lists.serverBlobs, std::vector<std::string>{Hex(BytesOf(blob))}) << lists.raw;
        EXPECT_EQ(lists.localBlobs, std::vector<std::string>{Hex(BytesOf(blob))}) << lists.raw;
        EXPECT_EQ(lists.localLinks, std::vector<std::string>{Hex(serverId)}) << lists.raw;
    }

    // After an exchange under a fault that returned `result`: unless it finished, nothing of the
    // offline change is lost meanwhile (the local list keeps it; at least `localLists` lists are
    // there) and the exchange retried as the properties queue retries a failed step finishes.
    // Both sides then hold one equal list, the local one linked.
    void FinishAfterFault(Sides& sides, const Bytes& localId, const Bytes& serverId, bool upload,
                          const std::string& expected, int result, std::size_t localLists) {
        if (result != kSyncFinished) {
            const Lists meanwhile = Read(sides);
            EXPECT_GE(meanwhile.localBlobs.size(), localLists) << meanwhile.raw;
            EXPECT_LE(meanwhile.localBlobs.size(), 1u) << meanwhile.raw;
            if (upload) {
                EXPECT_EQ(meanwhile.localBlobs, std::vector<std::string>{Hex(BytesOf(expected))})
                    << meanwhile.raw;
            }
            result = RunPair(sides, localId, serverId, !upload, 3);
        }
        EXPECT_EQ(result, kSyncFinished);
        ExpectEqualLists(sides, expected, serverId);
    }

    // The commands that wrote to the server since `from` in its command log.
    std::vector<std::string> WritesSince(std::size_t from) {
        const std::string log = CommandLog().substr(from);
        std::vector<std::string> writes;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            for (const char* command : {"VYNSAVE", "VYNSETMSG", "UID STORE", "UID EXPUNGE", "VYNDELETE"}) {
                if (line.find(std::string("\"command\": \"") + command + "\"") != std::string::npos) {
                    writes.push_back(command);
                }
            }
        }
        return writes;
    }

    // What the store's sync object does with a pair: the sync object, run as the properties queue
    // would until it finishes (at most `attempts` steps, a failed one tried again); its last answer.
    int RunPair(Sides& sides, const Bytes& localId, const Bytes& serverId, bool firstSync, int attempts = 1,
                bool* firstSyncAfter = nullptr) {
        SpecialMessageSyncObject object(static_cast<ULONG>(localId.size()), localId.data(),
                                        static_cast<ULONG>(serverId.size()), serverId.data(), firstSync);
        int result = kSyncError;
        for (int i = 0; i < attempts && result != kSyncFinished; ++i) {
            result = object.SyncProps(sides.engine.get(), nullptr, nullptr);
        }
        object.SyncRoundCompleted(sides.engine.get());
        if (firstSyncAfter != nullptr) {
            *firstSyncAfter = object.FirstSync();
        }
        return result;
    }

    // A failed test shows the warnings and errors it logged.
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : capture_.Lines()) {
                if (line.level >= kLogWarning) {
                    std::printf("log %d: %s\n", line.level, line.text.c_str());
                }
            }
        }
        MailboxStoreLogonSuite::TearDown();
    }

    static inline std::string seeded_;
    testing::ScopedLogCapture capture_;
    MemoryFolder dir_;
};

// The seeded list exists on the server alone: the missing local list is logged at information
// level, then one is made locally, filled from the server's copy and linked; the next step
// of the linked pair with no offline changes writes nothing on either side.
TEST_F(SpecialMessagesMailboxTest, OnlyOnTheServerIsDownloadedAndLinkedThenLeftAlone) {
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("server-only", &sides));
    const Lists before = Read(sides);
    ASSERT_EQ(before.serverBlobs.size(), 1u) << before.raw;
    ASSERT_NE(before.serverBlobs[0].find(Hex(BytesOf("Travel"))), std::string::npos) << before.raw;
    const Bytes serverId = ServerList(sides);

    MapiMessagePtr none;
    EXPECT_FALSE(OpenSpecialCategoriesMsg(sides.local.get(), &none, true));
    bool told = false;
    for (const auto& line : capture_.Lines()) {
        told = told || (line.text.find("openSpecialCategoriesMsg: no categories row") != std::string::npos &&
                        line.level == kLogInfo);
    }
    EXPECT_TRUE(told);

    MapiMessagePtr made;
    ASSERT_TRUE(CreateSpecialCategoriesMsg(sides.local.get(), &made, true));
    ASSERT_EQ(made.Get()->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    ASSERT_EQ(made.RefreshEntryId(), S_OK);
    const Bytes localId(made.EntryId().Data(), made.EntryId().Data() + made.EntryId().Size());
    (void)made.Reset();

    std::size_t logFrom = FileSize(peer_->LogPath());
    bool firstSync = true;
    EXPECT_EQ(RunPair(sides, localId, serverId, true, 1, &firstSync), kSyncFinished);
    EXPECT_FALSE(firstSync);
    EXPECT_TRUE(WritesSince(logFrom).empty());
    const Lists after = Read(sides);
    EXPECT_EQ(after.localBlobs, before.serverBlobs) << after.raw;
    EXPECT_EQ(after.localLinks, std::vector<std::string>{Hex(serverId)}) << after.raw;
    MapiMessagePtr found;
    EXPECT_TRUE(OpenSpecialCategoriesMsg(sides.local.get(), &found, true));
    (void)found.Reset();

    // Linked, nothing changed offline: nothing is written on either side.
    const std::string file = FileBytes(sides.localPath);
    logFrom = FileSize(peer_->LogPath());
    EXPECT_EQ(RunPair(sides, localId, serverId, false), kSyncFinished);
    EXPECT_TRUE(WritesSince(logFrom).empty());
    EXPECT_TRUE(FileBytes(sides.localPath) == file);
}

// The list exists locally alone: one is made in the server's calendar with the local contents;
// a message whose class merely starts with the list's class is not taken for the list.
TEST_F(SpecialMessagesMailboxTest, OnlyLocallyIsMadeOnTheServerAndALongerClassIsNotTheList) {
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("local-only", &sides));
    ASSERT_NO_FATAL_FAILURE(DropServerLists(sides));
    MapiMessagePtr none;
    EXPECT_FALSE(OpenSpecialCategoriesMsg(sides.server, &none, false));
    {
        // Another associated message of the calendar whose class has the list's as its start.
        MapiFolderPtr calendar;
        ASSERT_TRUE(OpenCalendarFolder(sides.local.get(), &calendar, true));
        MapiMessagePtr other;
        ASSERT_EQ(other.Create(calendar.Get(), MAPI_ASSOCIATED, false), S_OK);
        SPropValue value{};
        value.ulPropTag = PR_MESSAGE_CLASS_A;
        value.Value.lpszA = const_cast<LPSTR>("IPM.Configuration.CategoryList.Extra");
        ASSERT_EQ(HrSetOneProp(other.Get(), &value), S_OK);
        ASSERT_EQ(other.Get()->SaveChanges(0), S_OK);
        EXPECT_FALSE(OpenSpecialCategoriesMsg(sides.local.get(), &none, true));
    }
    const std::string blob = "<categories local=\"only\"/>";
    const Bytes localId = LocalList(sides, blob, {});

    MapiMessagePtr local;
    ASSERT_TRUE(OpenSpecialCategoriesMsg(sides.local.get(), &local, true));
    MapiMessagePtr server;
    ASSERT_TRUE(CreateSpecialCategoriesMsg(sides.server, &server, false));
    ASSERT_EQ(SyncUploadMsg(local, server, sides.context, false), S_OK);
    ASSERT_EQ(server.RefreshEntryId(), S_OK);
    const Bytes serverId(server.EntryId().Data(), server.EntryId().Data() + server.EntryId().Size());
    ASSERT_EQ(LinkToRemoteObject(local.Get(), static_cast<ULONG>(serverId.size()), serverId.data()), S_OK);
    (void)local.Reset();
    (void)server.Reset();
    ExpectEqualLists(sides, blob, serverId);
    MapiMessagePtr found;
    EXPECT_TRUE(OpenSpecialCategoriesMsg(sides.server, &found, false));
}

// The client changed the local list offline: the step uploads exactly the recorded tags (the
// subject changed beside them stays as the server has it) and empties the record; a list marked
// for a full sync goes up whole.
TEST_F(SpecialMessagesMailboxTest, ALocalEditUploadsExactlyItsTags) {
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("local-edit", &sides));
    const Bytes serverId = ServerList(sides);
    const Lists before = Read(sides);
    ASSERT_EQ(before.serverBlobs.size(), 1u) << before.raw;
    MapiMessagePtr server;
    ASSERT_TRUE(OpenSpecialCategoriesMsg(sides.server, &server, false));
    const std::string serverSubject = testing::TextOf(server.Get(), PR_SUBJECT_W);
    (void)server.Reset();
    const Bytes localId = LocalList(sides, "<categories old=\"1\"/>", serverId);

    const std::string edited = "<categories edited=\"offline\"/>";
    ASSERT_NO_FATAL_FAILURE(EditOffline(sides, localId, edited, "changed beside"));
    std::size_t logFrom = FileSize(peer_->LogPath());
    EXPECT_EQ(RunPair(sides, localId, serverId, false), kSyncFinished);
    EXPECT_EQ(WritesSince(logFrom), std::vector<std::string>{"VYNSETMSG"});
    const Lists after = Read(sides);
    EXPECT_EQ(after.serverBlobs, std::vector<std::string>{Hex(BytesOf(edited))}) << after.raw;
    ASSERT_TRUE(OpenSpecialCategoriesMsg(sides.server, &server, false));
    EXPECT_EQ(testing::TextOf(server.Get(), PR_SUBJECT_W), serverSubject);
    (void)server.Reset();
    MapiMessagePtr local;
    ASSERT_TRUE(OpenSpecialCategoriesMsg(sides.local.get(), &local, true));
    MapiPropPtr record;
    EXPECT_EQ(record.GetOneProp(PR_OFFLINE_MODIFIED_PROPERTIES, local.Get()), MAPI_E_NOT_FOUND);
    (void)local.Reset();

    // Marked for a full sync: the whole list goes up, the subject with it.
    const std::string whole = "<categories whole=\"1\"/>";
    ASSERT_NO_FATAL_FAILURE(
        EditOffline(sides, localId, whole, "sent whole", GenericWrapper::MESSAGE_FULL_SYNC, false));
    EXPECT_EQ(RunPair(sides, localId, serverId, true), kSyncFinished);
    ExpectEqualLists(sides, whole, serverId);
    ASSERT_TRUE(OpenSpecialCategoriesMsg(sides.server, &server, false));
    EXPECT_EQ(testing::TextOf(server.Get(), PR_SUBJECT_W), "sent whole");
    (void)server.Reset();
    ASSERT_TRUE(OpenSpecialCategoriesMsg(sides.local.get(), &local, true));
    EXPECT_EQ(record.GetOneProp(PR_OFFLINE_ACTIONS, local.Get()), MAPI_E_NOT_FOUND);
}

// The local list open in a client's wrapper with changes it has not saved, or busy inside a
// client's call: the step answers SyncInProgress and writes nothing; once the wrapper is closed
// the changes it saved go up.
TEST_F(SpecialMessagesMailboxTest, OpenWithUnsavedChangesIsLeftForLater) {
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("open-unsaved", &sides));
    const Bytes serverId = ServerList(sides);
    const Bytes localId = LocalList(sides, "<categories open=\"1\"/>", serverId);
    const std::string edited = "<categories saved=\"later\"/>";
    ASSERT_NO_FATAL_FAILURE(EditOffline(sides, localId, edited, "categories"));
    const Lists before = Read(sides);

    MapiMessagePtr open;
    ASSERT_EQ(open.OpenFromStore(sides.local.get(), static_cast<ULONG>(localId.size()),
                                 reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(localId.data())), MAPI_MODIFY),
              S_OK);
    for (const bool inCall : {false, true}) {
        SCOPED_TRACE(inCall ? "in a call" : "unsaved changes");
        auto* wrapper = new ClientWrapper(open.Get(), localId);
        ASSERT_TRUE(sides.context->RegisterOpenObject(wrapper));
        if (inCall) {
            ASSERT_TRUE(wrapper->LockAccess(WrapperLockKind::kShared));
        } else {
            const ULONG tag = PR_SUBJECT_A;
            wrapper->AddModifiedPropTags(1, &tag);
        }
        const std::string file = FileBytes(sides.localPath);
        const std::size_t logFrom = FileSize(peer_->LogPath());
        EXPECT_EQ(RunPair(sides, localId, serverId, false), kSyncInProgress);
        EXPECT_TRUE(WritesSince(logFrom).empty());
        EXPECT_TRUE(FileBytes(sides.localPath) == file);
        if (inCall) {
            wrapper->UnlockShared();
        }
        sides.context->UnregisterOpenObject(wrapper);
        wrapper->Release();
    }
    (void)open.Reset();
    const Lists unchanged = Read(sides);
    EXPECT_EQ(unchanged.serverBlobs, before.serverBlobs) << unchanged.raw;
    EXPECT_EQ(RunPair(sides, localId, serverId, false), kSyncFinished);
    ExpectEqualLists(sides, edited, serverId);
}

// The server's list was made again (another client deleted and re-created it): a local list
// linked to the old one without offline changes is overwritten from the new one; with offline
// changes, they go up into the new one. Either way the link is rewritten.
TEST_F(SpecialMessagesMailboxTest, ARecreatedServerListKeepsOfflineChanges) {
    struct Case {
        const char* name;
        bool editedOffline;
        ULONG actions;
    };
    const Case cases[] = {
        {"no offline changes", false, 0},
        {"offline tags", true, 0},
        {"offline full sync", true, GenericWrapper::MESSAGE_FULL_SYNC},
    };
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("recreated", &sides));
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        const Bytes oldId = ServerList(sides, "<categories old=\"" + std::to_string(round) + "\"/>");
        const std::string linkedBlob = "<categories linked=\"" + std::to_string(round) + "\"/>";
        const Bytes localId = LocalList(sides, linkedBlob, oldId);
        ASSERT_NO_FATAL_FAILURE(DropServerLists(sides));
        const std::string newBlob = "<categories made=\"again " + std::to_string(round) + "\"/>";
        const Bytes newId = ServerList(sides, newBlob);
        ASSERT_NE(newId, oldId);
        const std::string offline = "<categories offline=\"" + std::to_string(round) + "\"/>";
        if (c.editedOffline) {
            ASSERT_NO_FATAL_FAILURE(
                EditOffline(sides, localId, offline, "categories", c.actions, c.actions == 0));
        }
        EXPECT_EQ(RunPair(sides, localId, newId, false), kSyncFinished);
        ExpectEqualLists(sides, c.editedOffline ? offline : newBlob, newId);
        // The old local list goes before the next round.
        ASSERT_NO_FATAL_FAILURE(DeleteLocal(sides, localId));
        if (HasFailure()) {
            break;
        }
    }
}

// The connection dropped under each command of the exchange, in turn: before the server ran it
// (the request cut) and after it ran (the reply lost). A first download and link, and an upload of
// offline tags, each retried as the properties queue retries a failed step: both sides end with
// one equal list, the local one linked, and the offline change is on the server.
TEST_F(SpecialMessagesMailboxTest, DroppedAtEachCommandEndsEqualAndLosesNoLocalChange) {
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("dropped", &sides));
    ASSERT_NO_FATAL_FAILURE(DropServerLists(sides));
    const std::string serverBlob = "<categories on=\"server\"/>";
    const Bytes serverId = ServerList(sides, serverBlob);
    struct Kind {
        const char* name;
        const char* rule;
        const char* mark;  // what the command log shows when the rule struck
    };
    const Kind kinds[] = {
        {"drop_request", R"("kind": "drop_request", "after_bytes": 8)", "request_cut_after"},
        {"drop", R"("kind": "drop", "after_bytes": 0)", R"("command": "LOGIN")"},
    };
    // One logon for every round: the step after a dropped one connects again.
    int round = 0;
    int failedFirst = 0;
    for (const bool upload : {false, true}) {
        for (const Kind& kind : kinds) {
            // The k-th command of the exchange is hit; past the last one the rule is left unused.
            for (int k = 0; k < 16; ++k) {
                SCOPED_TRACE(std::string(upload ? "upload" : "download") + ", " + kind.name + " at command " +
                             std::to_string(k));
                ++round;
                Bytes localId;
                std::string expected = serverBlob;
                if (upload) {
                    localId = LocalList(sides, "<categories linked=\"1\"/>", serverId);
                    expected = "<categories offline=\"" + std::to_string(round) + "\"/>";
                    ASSERT_NO_FATAL_FAILURE(EditOffline(sides, localId, expected, "categories"));
                } else {
                    localId = EmptyLocalList(sides);
                }
                const std::size_t logFrom = FileSize(peer_->LogPath());
                const std::string rule =
                    peer_->Control(R"({"op": "fault", "command": "*", "user": "alice", )" +
                                   std::string(kind.rule) + R"(, "skip": )" + std::to_string(k) + "}");
                ASSERT_NE(rule.find("\"ok\": true"), std::string::npos) << rule;
                int result = RunPair(sides, localId, serverId, !upload);
                (void)peer_->Control(R"({"op": "clear_faults"})");
                const bool struck = CommandLog().substr(logFrom).find(kind.mark) != std::string::npos;
                failedFirst += result != kSyncFinished ? 1 : 0;
                FinishAfterFault(sides, localId, serverId, upload, expected, result, 1);
                ASSERT_NO_FATAL_FAILURE(DeleteLocal(sides, localId));
                if (!struck || HasFailure()) {
                    break;
                }
            }
        }
    }
    RecordProperty("rounds", round);
    RecordProperty("failed_first", failedFirst);
}

// Killed between the download and the link: the local list holds the server's contents but is not
// linked. After a restart the pair's first step downloads again and links; one list on each side.
TEST_F(SpecialMessagesMailboxTest, KilledBetweenDownloadAndLinkIsLinkedAfterTheRestart) {
    const std::string serverBlob = "<categories before=\"the kill\"/>";
    // The parent makes both lists, then ends its logons and host before the fork (see EndLogons):
    // the child logs on afresh.
    Bytes localId;
    Bytes serverId;
    {
        Sides sides;
        ASSERT_NO_FATAL_FAILURE(OpenSides("killed", &sides));
        ASSERT_NO_FATAL_FAILURE(DropServerLists(sides));
        serverId = ServerList(sides, serverBlob);
        localId = EmptyLocalList(sides);
    }
    EndLogons();
    win32::test::CrashRoundOptions options;
    options.crashPoint = "specialmsg.downloaded";
    // A logon under sanitizers on a loaded machine has taken most of a minute.
    options.timeoutMilliseconds = 120000;
    const win32::test::CrashRound round = win32::test::RunCrashRound(
        [&](win32::test::Announcer& announcer) {
            SetLogHook(nullptr);  // the parent's capture is not the child's
            Sides sides;
            OpenSides("killed", &sides);
            if (!sides.engine) {
                ::_exit(21);
            }
            announcer.Announce("opened");
            (void)RunPair(sides, localId, serverId, true);
            announcer.Announce("returned");
        },
        options);
    ASSERT_FALSE(round.timedOut);
    ASSERT_TRUE(round.killed) << "exit " << round.exitCode;
    EXPECT_EQ(round.announced, std::vector<std::string>{"opened"});

    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("killed", &sides));
    const Lists killed = Read(sides);
    EXPECT_EQ(killed.localBlobs, std::vector<std::string>{Hex(BytesOf(serverBlob))}) << killed.raw;
    EXPECT_EQ(killed.localLinks, std::vector<std::string>{"-"}) << "the kill came before the link";
    MapiMessagePtr local;
    ASSERT_TRUE(OpenSpecialCategoriesMsg(sides.local.get(), &local, true));
    EXPECT_TRUE(local.EntryId().Equals(static_cast<ULONG>(localId.size()), localId.data()));
    (void)local.Reset();
    EXPECT_EQ(RunPair(sides, localId, serverId, true), kSyncFinished);
    ExpectEqualLists(sides, serverBlob, serverId);
}

// Killed with SIGKILL at seeded random times during the exchange, in a child process on the
// same store file and mailbox: a first download and link of a new local list, and an upload of
// tags changed offline, in turn. The times are drawn over the span a clean exchange of the same
// kind took here. After the restart the offline change is still in the local list (or already on
// the server), and the restarted exchange leaves one equal list on each side, linked.
TEST_F(SpecialMessagesMailboxTest, KilledAtRandomDuringTheExchangeLosesNoLocalChange) {
    constexpr unsigned kSeed = 20261216;
    constexpr int kRounds = 2;
    std::mt19937 random(kSeed);
    // What the server's list holds: each exchange leaves its contents there.
    std::string onServer = "<categories killed=\"at random\"/>";
    Bytes serverId;
    // The first download and link, or the upload of an offline edit, made ready on both sides; the
    // list the exchange must leave on both.
    const auto prepare = [&](Sides& sides, bool upload, int round, Bytes* localId) {
        if (!upload) {
            *localId = EmptyLocalList(sides);
            return onServer;
        }
        *localId = LocalList(sides, onServer, serverId);
        const std::string edited = "<categories offline=\"" + std::to_string(round) + "\"/>";
        EditOffline(sides, *localId, edited, "categories");
        return edited;
    };
    // The clean exchange of each kind, timed (logon aside).
    std::chrono::milliseconds span[2] = {};
    {
        Sides sides;
        ASSERT_NO_FATAL_FAILURE(OpenSides("random", &sides));
        ASSERT_NO_FATAL_FAILURE(DropServerLists(sides));
        serverId = ServerList(sides, onServer);
        for (const bool upload : {false, true}) {
            Bytes localId;
            const std::string expected = prepare(sides, upload, -1, &localId);
            const auto started = std::chrono::steady_clock::now();
            ASSERT_EQ(RunPair(sides, localId, serverId, !upload), kSyncFinished);
            span[upload] = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            ExpectEqualLists(sides, expected, serverId);
            ASSERT_NO_FATAL_FAILURE(DeleteLocal(sides, localId));
            onServer = expected;
        }
    }
    int killedInside = 0;
    for (int round = 0; round < kRounds; ++round) {
        const bool upload = round % 2 == 1;
        const int killAfter =
            std::uniform_int_distribution<int>(0, static_cast<int>(span[upload].count()) + 1)(random);
        SCOPED_TRACE("seed " + std::to_string(kSeed) + " round " + std::to_string(round) + ": " +
                     (upload ? "upload" : "download") + " killed " + std::to_string(killAfter) + " ms in");
        // Both sides made ready with the parent's logons ended before the fork.
        Bytes localId;
        std::string expected;
        {
            Sides sides;
            ASSERT_NO_FATAL_FAILURE(OpenSides("random", &sides));
            expected = prepare(sides, upload, round, &localId);
        }
        EndLogons();
        win32::test::CrashRoundOptions options;
        options.timeoutMilliseconds = 120000;
        win32::test::CrashChild child(
            [&](win32::test::Announcer& announcer) {
                SetLogHook(nullptr);
                Sides sides;
                OpenSides("random", &sides);
                if (!sides.engine) {
                    ::_exit(21);
                }
                announcer.Announce("opened");
                (void)RunPair(sides, localId, serverId, !upload);
                announcer.Announce("returned");
            },
            options);
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(child.WaitForLine("opened", options.timeoutMilliseconds));
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfter));
        child.Kill();
        const win32::test::CrashRound& ended = child.Wait();
        ASSERT_FALSE(ended.timedOut);
        killedInside += ended.killed && ended.announced.size() == 1 ? 1 : 0;

        Sides sides;
        ASSERT_NO_FATAL_FAILURE(OpenSides("random", &sides));
        // What the kill left, whether it came before the end or after (a new local list has no
        // class until its download fills it), then the restarted exchange.
        FinishAfterFault(sides, localId, serverId, upload, expected, kSyncError, 0);
        ASSERT_NO_FATAL_FAILURE(DeleteLocal(sides, localId));
        onServer = expected;
        if (HasFailure()) {
            break;
        }
    }
    RecordProperty("killed_inside", killedInside);
}

// The same suite on a server that keeps its directory, so that it can be restarted under the
// running logons.
class SpecialMessagesRestartTest : public SpecialMessagesMailboxTest {
protected:
    static void SetUpTestSuite() {
        SetUpRestartableSuite();
        if (started_) {
            seeded_ = peer_->Control(R"({"op": "extras", "user": "alice", "seed": 1})");
        }
    }
};

// The server restarted between the offline edit and its upload: the step on the dead connection
// fails and keeps the change; the next ones, on the same logon, connect again and upload it. After the
// restart the list is equal on both sides and the change is on the server.
TEST_F(SpecialMessagesRestartTest, AServerRestartLosesNoLocalChange) {
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("restart", &sides));
    const Bytes serverId = ServerList(sides);
    const Bytes localId = LocalList(sides, "<categories linked=\"1\"/>", serverId);
    const std::string edited = "<categories across=\"the restart\"/>";
    ASSERT_NO_FATAL_FAILURE(EditOffline(sides, localId, edited, "categories"));
    ASSERT_TRUE(peer_->Restart());
    int result = RunPair(sides, localId, serverId, false);
    if (result != kSyncFinished) {
        const Lists meanwhile = Read(sides);
        EXPECT_EQ(meanwhile.localBlobs, std::vector<std::string>{Hex(BytesOf(edited))}) << meanwhile.raw;
        result = RunPair(sides, localId, serverId, false, 3);
    }
    EXPECT_EQ(result, kSyncFinished);
    ExpectEqualLists(sides, edited, serverId);
}

// The server stopped and started on its directory and ports under each command of the exchange
// (the command ran, its reply held back until the stop): a first download and link, and an upload
// of tags changed offline. The step on the dead connection fails and keeps the offline change; the
// next ones, on the same logon, connect again. Each side ends with one equal list, the local one
// linked, and the offline change on the server.
TEST_F(SpecialMessagesRestartTest, RestartedUnderEachCommandLosesNoLocalChange) {
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("restart-each", &sides));
    std::string serverBlob;
    Bytes serverId;
    int round = 0;
    for (const bool upload : {false, true}) {
        const auto prepare = [&](Bytes* localId) {
            ++round;
            if (serverId.empty() || !upload) {
                // A download from a server list made anew (this logon keeps what it read of the
                // last one): it is read again whole.
                DropServerLists(sides);
                serverBlob = "<categories on=\"server\" round=\"" + std::to_string(round) + "\"/>";
                serverId = ServerList(sides, serverBlob);
            }
            if (!upload) {
                *localId = EmptyLocalList(sides);
                return serverBlob;
            }
            *localId = LocalList(sides, serverBlob, serverId);
            const std::string edited = "<categories offline=\"" + std::to_string(round) + "\"/>";
            EditOffline(sides, *localId, edited, "categories");
            return edited;
        };
        // A clean exchange names the commands to restart under.
        Bytes localId;
        std::string expected = prepare(&localId);
        const std::size_t cleanFrom = FileSize(peer_->LogPath());
        ASSERT_EQ(RunPair(sides, localId, serverId, !upload), kSyncFinished);
        const std::vector<std::string> commands = CommandNamesSince(cleanFrom);
        ExpectEqualLists(sides, expected, serverId);
        ASSERT_NO_FATAL_FAILURE(DeleteLocal(sides, localId));
        ASSERT_FALSE(commands.empty());
        int restarts = 0;
        for (const std::string& command : commands) {
            SCOPED_TRACE(std::string(upload ? "upload" : "download") + ", restarted under " + command);
            expected = prepare(&localId);
            int result = kSyncError;
            const bool struck = testing::RestartUnderCommand(
                *peer_, command, [&] { result = RunPair(sides, localId, serverId, !upload); });
            ASSERT_FALSE(HasFatalFailure());
            // (A command that the logon's first exchange alone sends, such as a lookup it keeps,
            // is not sent again: that round is a clean exchange.)
            if (struck) {
                ++restarts;
                // (A new local list has no class until its download fills it.)
                FinishAfterFault(sides, localId, serverId, upload, expected, result, 0);
            }
            ASSERT_NO_FATAL_FAILURE(DeleteLocal(sides, localId));
            if (HasFailure()) {
                return;
            }
        }
        EXPECT_GT(restarts, 0) << (upload ? "upload" : "download");
    }
}

}  // namespace
}  // namespace sorvan

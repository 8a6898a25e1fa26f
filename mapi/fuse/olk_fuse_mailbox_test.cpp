// The drive's views over a cached profile's three stores, without a mount: the wrapper store and
// the local store file beside the real server store of a logon as alice against the mailbox test
// server (one server and one profile for the suite). The folder and message status files and the
// entry-ID describer are played as tables over what these stores really answer; the local
// objects carry the synchroniser's private properties as it writes them, through a handle of
// their own. The rows the real stores cannot give stay with the in-memory stores
// (olk_fuse_test.cpp): a read of the properties that fails ("SyncPropsFailed"), a stream number
// in a server identifier, a store that does not say what it opened, a server message's real
// identifiers that are not its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mapi/fuse/olk_fuse.h"
#include "mapi/fuse/olk_fuse_describe.h"
#include "mapi/fuse/olk_fuse_names.h"
#include "mapi/fuse/testing/drive_entries.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/sync/testing/stepped_clock.h"
#include "mapi/offline/testing/cached_wrapper_fixture.h"
#include "mapi/offline/testing/mailbox_store_logons.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/testing/recording_sync.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/prop_value_makers.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using Bytes = std::vector<BYTE>;

constexpr std::uint32_t kSessionKey = 0x1234;
constexpr int kInboxRow = 12;  // the session's row of the Inbox

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

std::uint32_t Read32(const Bytes& id, std::size_t at) {
    return static_cast<std::uint32_t>(id[at] | id[at + 1] << 8 | id[at + 2] << 16) |
           static_cast<std::uint32_t>(id[at + 3]) << 24;
}

// A server identifier's three numbers as the status files show them.
std::string Numbers(const Bytes& id) {
    return Hex(Read32(id, 24)) + ":" + Hex(Read32(id, 32)) + ":" + Hex(Read32(id, 28));
}

std::string Line(const char* label, const std::string& value) {
    char head[32];
    std::snprintf(head, sizeof head, "%-22s: ", label);
    return head + value;
}

bool HasLine(const std::string& text, const std::string& line) {
    return ("\r\n" + text).find("\r\n" + line + "\r\n") != std::string::npos;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

using test::BinaryOf;

// The value points at the caller's bytes.
SPropValue Binary(ULONG tag, const Bytes& bytes) {
    return BinaryProp(tag, static_cast<ULONG>(bytes.size()), bytes.data());
}

class OlkFuseMailboxTest : public testing::MailboxStoreLogonSuite<OlkFuseMailboxTest> {
protected:
    void SetUp() override {
        MailboxStoreLogonSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        OpenCachedStores("fusecached", directory_ / "local.db", {}, sync_, stores_);
        if (HasFatalFailure()) {
            return;
        }
        logonWrapper_ = stores_.context->GetLogonObject(false);
        stores_.context->AttachStore(ProfileContext::kStoreSideWrapper, stores_.wrapper);

        // The server's Inbox with a message delivered into it.
        const std::uint32_t user = stores_.context->Identifier(ProfileId::kUser);
        const std::uint32_t inbox = stores_.context->SessionFolderId(kInboxRow);
        serverInbox_.resize(kStoreEntryIdSize);
        MakeFolderEntryId(user, inbox, serverInbox_.data());
        const std::string delivered =
            peer_->Control(R"({"op": "deliver", "user": "alice", "mime": "Subject: drive\r\n\r\nbody\r\n"})");
        const std::size_t at = delivered.find("\"uid\": ");
        ASSERT_NE(at, std::string::npos) << delivered;
        serverMessage_.resize(kStoreEntryIdSize);
        MakeMessageEntryId(user, inbox, static_cast<ULONG>(std::stoul(delivered.substr(at + 7))),
                           serverMessage_.data());

        // The local tree: an Inbox paired with the server's, a folder made offline; a copy of the
        // server's message with an attachment, and a message made offline.
        MapiFolderPtr top;
        ASSERT_EQ(top.OpenIPMSubtree(stores_.local, MAPI_MODIFY), S_OK);
        localTop_.assign(top.EntryId().Data(), top.EntryId().Data() + top.EntryId().Size());
        localRoot_ = BinaryOf(top.Get(), PR_PARENT_ENTRYID);
        localInbox_ = MakeFolder(top.Get(), "Inbox", {Binary(PR_REMOTE_OBJECT_ENTRYID, serverInbox_)});
        localNotes_ = MakeFolder(top.Get(), "Notes", {});
        copy_ =
            SaveMessage(localInbox_,
                        {Text8Prop(PR_SUBJECT_A, "drive"), Binary(PR_REMOTE_OBJECT_ENTRYID, serverMessage_),
                         Binary(PR_REMOTE_PARENT_ENTRYID, serverInbox_)},
                        true);
        made_ = SaveMessage(localInbox_,
                            {Text8Prop(PR_SUBJECT_A, "made offline"), LongProp(PR_OFFLINE_SUBMIT, 1)}, false);

        // The platform clock stands at the real time and moves as the test steps it.
        clock_ =
            std::make_unique<testing::SteppedClock>(std::chrono::duration_cast<std::chrono::seconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                        .count());
        engine_ = std::make_unique<OlkFuseEngine>(*stores_.context);
        ASSERT_TRUE(engine_->CreateRoot());
        engine_->LockTree();
        const auto root = List("");
        ASSERT_NE(std::find(root.begin(), root.end(), "OfflineMsgStore"), root.end());
    }
    void TearDown() override {
        if (engine_ != nullptr) {
            engine_->UnlockTree();
            engine_.reset();
        }
        clock_.reset();
        if (stores_.context != nullptr) {
            stores_.context->AttachStore(ProfileContext::kStoreSideServerStore, stores_.server);
            stores_.context->AttachStore(ProfileContext::kStoreSideWrapper, logonWrapper_);
        }
        if (logonWrapper_ != nullptr) {
            logonWrapper_->Release();
        }
        CloseCachedStores(stores_);
        MailboxStoreLogonSuite::TearDown();
    }

    // A folder below `parent` of the local store with these values; its identifier.
    Bytes MakeFolder(LPMAPIFOLDER parent, const char* name, std::vector<SPropValue> values) {
        LPMAPIFOLDER made = nullptr;
        EXPECT_EQ(parent->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>(name), nullptr, nullptr, 0, &made),
                  S_OK);
        if (made == nullptr) {
            return {};
        }
        if (!values.empty()) {
            EXPECT_EQ(made->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
            EXPECT_EQ(made->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        }
        Bytes id = BinaryOf(made, PR_ENTRYID);
        made->Release();
        return id;
    }
    // A message saved into the local folder `folder` (with an attachment "a.txt" when asked).
    Bytes SaveMessage(const Bytes& folder, std::vector<SPropValue> values, bool attach) {
        MapiFolderPtr opened;
        EXPECT_EQ(
            opened.OpenFromStore(stores_.local, static_cast<ULONG>(folder.size()),
                                 reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(folder.data())), MAPI_MODIFY),
            S_OK);
        LPMESSAGE message = nullptr;
        EXPECT_EQ(opened.Get()->CreateMessage(nullptr, 0, &message), S_OK);
        if (message == nullptr) {
            return {};
        }
        EXPECT_EQ(message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
        if (attach) {
            LPATTACH attachment = nullptr;
            ULONG number = 0;
            EXPECT_EQ(message->CreateAttach(nullptr, 0, &number, &attachment), S_OK);
            const Bytes data = {'a', 't', 't', 'a', 'c', 'h', 'e', 'd'};
            SPropValue parts[] = {
                Text8Prop(PR_DISPLAY_NAME_A, "a.txt"), Text8Prop(PR_ATTACH_FILENAME_A, "a.txt"),
                LongProp(PR_ATTACH_METHOD, ATTACH_BY_VALUE), Binary(PR_ATTACH_DATA_BIN, data)};
            EXPECT_EQ(attachment->SetProps(4, parts, nullptr), S_OK);
            EXPECT_EQ(attachment->SaveChanges(0), S_OK);
            attachment->Release();
        }
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        Bytes id = BinaryOf(message, PR_ENTRYID);
        message->Release();
        return id;
    }
    // Writes values to a local object through a handle of its own, as the synchroniser does.
    void SetLocal(const Bytes& id, std::vector<SPropValue> values) {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        ASSERT_EQ(stores_.local->OpenEntry(static_cast<ULONG>(id.size()),
                                           reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr,
                                           MAPI_MODIFY, &type, &object),
                  S_OK);
        auto* prop = reinterpret_cast<LPMAPIPROP>(object);
        EXPECT_EQ(prop->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
        EXPECT_EQ(prop->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        prop->Release();
    }
    // A value of the server's object as the server store answers it (zero when it cannot be read).
    PV ServerValue(const Bytes& id, ULONG tag) {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        PV read{};
        EXPECT_EQ(stores_.server->OpenEntry(static_cast<ULONG>(id.size()),
                                            reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                                            nullptr, 0, &type, &object),
                  S_OK);
        LPSPropValue value = nullptr;
        if (object != nullptr) {
            EXPECT_EQ(HrGetOneProp(reinterpret_cast<LPMAPIPROP>(object), tag, &value), S_OK);
            object->Release();
        }
        if (value != nullptr && value->ulPropTag == tag) {
            read = value->Value;
        }
        MAPIFreeBuffer(value);
        return read;
    }

    static void Advance(std::int64_t seconds) { testing::SteppedClock::AdvanceSeconds(seconds); }
    Rido::Entry* At(const std::string& path) {
        return path.empty() ? engine_->Root() : testing::EntryAt(*engine_, path);
    }
    std::vector<std::string> List(const std::string& path) { return testing::ListEntries(At(path)); }
    std::string Read(const std::string& path) {
        Rido::Entry* entry = At(path);
        EXPECT_NE(entry, nullptr) << path;
        return entry != nullptr ? testing::ReadEntry(entry) : std::string();
    }
    // The text rebuilt: read past the 3-second reuse of the last one.
    std::string ReadAgain(const std::string& path) {
        Advance(3);
        return Read(path);
    }

    // A folder's drive name, the folder opened through `store`.
    static std::string FolderName(IMsgStore* store, const Bytes& id) {
        MapiFolderPtr folder;
        (void)folder.OpenFromStore(store, static_cast<ULONG>(id.size()),
                                   reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), 0);
        char name[kOlkFuseNameBuffer];
        return OlkFuseFolderDirName(static_cast<ULONG>(id.size()), id.data(), folder.Get(), name,
                                    sizeof name);
    }
    static std::string MessageName(const Bytes& id) {
        char name[kOlkFuseNameBuffer];
        return OlkFuseMessageDirName(static_cast<ULONG>(id.size()), id.data(), false, name, sizeof name);
    }
    // The path of a folder below a store directory through the folders of `chain` (each listed).
    std::string FolderPath(const char* storeDirectory, IMsgStore* store, const std::vector<Bytes>& chain) {
        std::string path = storeDirectory;
        List(path);
        for (const Bytes& id : chain) {
            path += '\\';
            path += FolderName(store, id);
            List(path);
        }
        return path;
    }
    // The server Inbox's path on the drive: the store's root, its IPM subtree, the Inbox.
    std::string ServerInboxPath() {
        MapiFolderPtr top;
        EXPECT_EQ(top.OpenIPMSubtree(stores_.server, 0), S_OK);
        const Bytes subtree(top.EntryId().Data(), top.EntryId().Data() + top.EntryId().Size());
        return FolderPath("SorvanMsgStore", stores_.server,
                          {BinaryOf(top.Get(), PR_PARENT_ENTRYID), subtree, serverInbox_});
    }
    std::string LocalPath(const char* storeDirectory, IMsgStore* store, const Bytes& folder) {
        return FolderPath(storeDirectory, store, {localRoot_, localTop_, folder});
    }

    struct Row {
        const char* what;
        std::vector<std::string> present;  // whole lines
        std::vector<std::string> absent;   // texts
    };
    static void ExpectRow(const std::string& status, const Row& row) {
        SCOPED_TRACE(row.what);
        for (const std::string& line : row.present) {
            EXPECT_TRUE(HasLine(status, line)) << line << "\n" << status;
        }
        for (const std::string& text : row.absent) {
            EXPECT_EQ(status.find(text), std::string::npos) << text << "\n" << status;
        }
    }

    CachedStores stores_;
    std::shared_ptr<testing::RecordingSync> sync_ = [] {
        auto sync = std::make_shared<testing::RecordingSync>();
        sync->sessionKey = kSessionKey;
        return sync;
    }();
    IMsgStore* logonWrapper_ = nullptr;
    win32::test::TemporaryDirectory directory_;
    std::unique_ptr<testing::SteppedClock> clock_;
    std::unique_ptr<OlkFuseEngine> engine_;
    Bytes serverInbox_, serverMessage_;
    Bytes localRoot_, localTop_, localInbox_, localNotes_, copy_, made_;
};

TEST_F(OlkFuseMailboxTest, FolderStatusOverEachStore) {
    const std::string serverInbox = ServerInboxPath() + "\\status.txt";
    const std::string localInbox = LocalPath("OfflineMsgStore", stores_.local, localInbox_) + "\\status.txt";
    const std::string notes = LocalPath("OfflineMsgStore", stores_.local, localNotes_) + "\\status.txt";
    const std::string wrapped = LocalPath("WrapperMsgStore", stores_.wrapper, localInbox_) + "\\status.txt";
    const std::string serverName = FolderName(stores_.server, serverInbox_);
    const std::string localName = FolderName(stores_.local, localInbox_);

    // The server store's folder: the head alone, ending with the search state.
    std::string status = Read(serverInbox);
    std::vector<std::string> lines = Lines(status);
    ASSERT_FALSE(lines.empty()) << status;
    EXPECT_EQ(lines.front(), "Sorvan Outlook Connector Folder " + serverName + " status");
    EXPECT_EQ(lines.back(), Line("SearchState", "00000000 ()")) << status;
    ExpectRow(status,
              {"server", {Line("ObjectStoreType", "VynStore")}, {"SearchFldRestr", "GenericWrapper"}});

    // The local store's folder: the restriction's result and the synchronisation section. The
    // synchroniser's values are written through a folder of its own after the drive listed the
    // folder; the server's key and access are those the server store answers.
    const std::uint64_t serverKey = ServerValue(serverInbox_, PR_FOLDER_SYNC_KEY).li.QuadPart;
    const auto serverAccess = static_cast<std::uint32_t>(ServerValue(serverInbox_, PR_ACCESS).l);
    ASSERT_NE(serverAccess, 0u);
    const std::string serverKeyText =
        Hex(static_cast<std::uint32_t>(serverKey >> 32)) + "_" + Hex(static_cast<std::uint32_t>(serverKey));
    SetLocal(localInbox_,
             {LargeProp(PR_FOLDER_SYNC_KEY, serverKey + 1), LongProp(PR_REMOTE_OBJECT_ACCESS, serverAccess),
              LongProp(PR_PROP_SYNC_KEY, kSessionKey)});
    status = ReadAgain(localInbox);
    const std::string localKeyText = Hex(static_cast<std::uint32_t>((serverKey + 1) >> 32)) + "_" +
                                     Hex(static_cast<std::uint32_t>(serverKey + 1));
    ExpectRow(status, {"local",
                       {Line("ObjectStoreType", "OfflineStore"),
                        Line("SearchFldRestr", "8004010F (MAPI_E_NOT_FOUND)"),
                        Line("RemoteObjectEID", Numbers(serverInbox_)), Line("RemoteObject", serverName),
                        Line("PropSyncKey", "isDirty=no, needsSync=no"),
                        Line("FolderSyncKey",
                             "offline: " + localKeyText + "; remote: " + serverKeyText + " unsynchronized")},
                       {"GenericWrapper", "RemotePropFailed"}});
    EXPECT_NE(status.find(Line("RemoteAccess", "offline: " + Hex(serverAccess) + " (")), std::string::npos)
        << status;
    EXPECT_NE(status.find(") synchronized\r\n"), std::string::npos) << status;
    SetLocal(localInbox_, {LargeProp(PR_FOLDER_SYNC_KEY, serverKey)});
    EXPECT_TRUE(HasLine(
        ReadAgain(localInbox),
        Line("FolderSyncKey", "offline: " + serverKeyText + "; remote: " + serverKeyText + " synchronized")));

    // The wrapper store's folder: the wrapper's line, then its dump naming the local folder by its
    // drive name; no synchronisation section.
    status = Read(wrapped);
    lines = Lines(status);
    const auto wrapperLine = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind(Line("GenericWrapper", ""), 0) == 0;
    });
    ASSERT_NE(wrapperLine, lines.end()) << status;
    ASSERT_NE(wrapperLine + 1, lines.end());
    EXPECT_EQ(wrapperLine[1].substr(0, 24), Line("WrapperRefCount", ""));
    EXPECT_EQ(wrapperLine[-1], Line("SearchState", "00000000 ()"));
    ExpectRow(status,
              {"wrapper", {Line("ObjectStoreType", "WrapperStore")}, {"RemoteObjectEID", "SearchFldRestr"}});
    EXPECT_NE(status.find(" - " + localName + "\r\n"), std::string::npos) << status;
    EXPECT_EQ(lines.back(), Line("Detached", "no"));

    // A folder made offline, then given identifiers the synchroniser may hold.
    status = Read(notes);
    ExpectRow(status,
              {"without an identifier",
               {Line("RemoteObjectEID", "8004010F (MAPI_E_NOT_FOUND)"),
                Line("FolderSyncKey", "offline: error 8004010F (MAPI_E_NOT_FOUND); remote: unavailable"),
                Line("RemoteAccess", "offline: error 8004010F (MAPI_E_NOT_FOUND); remote: unavailable"),
                Line("PropSyncKey", "8004010F (MAPI_E_NOT_FOUND)"),
                Line("PropSyncKey", "isDirty=no, needsSync=yes")},
               {"RemoteObject  "}});
    Bytes messageType = serverInbox_;
    messageType[21] = MAPI_MESSAGE;
    struct IdRow {
        Row row;
        Bytes id;
        bool connected;
    };
    const IdRow rows[] = {
        {{"no connection",
          {Line("RemoteObjectEID", Numbers(serverInbox_)), Line("RemoteObject", "No remote connection"),
           Line("FolderSyncKey", "offline: error 8004010F (MAPI_E_NOT_FOUND); remote: unavailable")},
          {}},
         serverInbox_,
         false},
        {{"a local store's identifier", {Line("RemoteObjectEID", "Invalid size (24)")}, {"RemoteObject  "}},
         localInbox_,
         true},
        // The server refuses to open a folder as a message.
        {{"type byte 5",
          {Line("RemoteObjectEID", "Invalid object type (00000005)"),
           Line("RemoteObjectEID", Numbers(messageType)),
           Line("RemoteObject", "Open error 80040119 (MAPI_E_EXTENDED_ERROR)")},
          {}},
         messageType,
         true},
    };
    for (const IdRow& r : rows) {
        SetLocal(localNotes_, {Binary(PR_REMOTE_OBJECT_ENTRYID, r.id)});
        stores_.context->AttachStore(ProfileContext::kStoreSideServerStore,
                                     r.connected ? stores_.server : nullptr);
        ExpectRow(ReadAgain(notes), r.row);
    }
    stores_.context->AttachStore(ProfileContext::kStoreSideServerStore, stores_.server);

    // A PR_PROP_SYNC_KEY of 0 is dirty; within 3 seconds the text stays as it was built.
    SetLocal(localNotes_, {LongProp(PR_PROP_SYNC_KEY, 0)});
    status = ReadAgain(notes);
    EXPECT_TRUE(HasLine(status, Line("PropSyncKey", "isDirty=yes, needsSync=yes"))) << status;
    SetLocal(localNotes_, {LongProp(PR_PROP_SYNC_KEY, kSessionKey)});
    Advance(2);
    EXPECT_EQ(Read(notes), status);
    EXPECT_TRUE(HasLine(ReadAgain(notes), Line("PropSyncKey", "isDirty=no, needsSync=no")));
}

TEST_F(OlkFuseMailboxTest, MessageAndAttachmentStatusOverEachStore) {
    const std::string serverPath = ServerInboxPath() + "\\" + MessageName(serverMessage_);
    const std::string localInbox = LocalPath("OfflineMsgStore", stores_.local, localInbox_);
    const std::string copyPath = localInbox + "\\" + MessageName(copy_);
    const std::string madePath = localInbox + "\\" + MessageName(made_);
    const std::string wrappedPath =
        LocalPath("WrapperMsgStore", stores_.wrapper, localInbox_) + "\\" + MessageName(copy_);
    for (const std::string& path : {serverPath, copyPath, madePath, wrappedPath}) {
        List(path);
    }
    const std::string serverName = MessageName(serverMessage_);

    // The server's message: its title, store type and seven results, nothing more.
    std::string status = Read(serverPath + "\\status.txt");
    std::vector<std::string> lines = Lines(status);
    ASSERT_EQ(lines.size(), 9u) << status;
    EXPECT_EQ(lines[0], "Sorvan Outlook Connector Message " + serverName + " status");
    EXPECT_EQ(lines[1], Line("ObjectStoreType", "VynStore"));
    const char* const kResults[] = {"Attachments", "Properties",      "Recipients", "TextBody",
                                    "HtmlBody",    "RtfCompressBody", "RtfBody"};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(lines[2 + i].substr(0, 24), Line(kResults[i], "")) << status;
    }

    // A message made offline: no remote identifier, so no server copy is read.
    status = Read(madePath + "\\status.txt");
    ExpectRow(status,
              {"made offline",
               {Line("RemoteObjectEID", "8004010F (MAPI_E_NOT_FOUND)"),
                Line("SourceObjectEID", "8004011C (MAPI_E_UNCONFIGURED)"), Line("RealOwnerId", "unavailable"),
                Line("RealMboxId", "unavailable"), Line("RealMessageId", "unavailable"),
                Line("MsgModId", "remote: unavailable; source: unavailable"), Line("OfflineSubmit", "local")},
               {"RemoteObject  ", "RealObjectEID", "RemotePropFailed"}});

    // The server's copy: its size and modification number as the server store answers them.
    const auto size = static_cast<std::uint32_t>(ServerValue(serverMessage_, PR_MESSAGE_SIZE).l);
    const auto modification =
        static_cast<std::uint32_t>(ServerValue(serverMessage_, PR_MESSAGE_MODIFICATION_ID).l);
    const Bytes id35(35, 0x5A);
    struct MessageRow {
        Row row;
        Bytes id;
        bool connected;
        std::uint32_t submit;
    };
    const MessageRow rows[] = {
        {{"no connection",
          {Line("RemoteObjectEID", Numbers(serverMessage_)),
           Line("RemoteObject", serverName + " - no remote connection"),
           Line("RemoteParent", "No remote connection"), Line("OfflineSubmit", "no")},
          {"RealObjectEID  "}},
         serverMessage_,
         false,
         0},
        {{"35 bytes",
          {Line("RemoteObjectEID", "Invalid size (35)"), Line("OfflineSubmit", "local")},
          {"RemoteObject  "}},
         id35,
         true,
         1},
        {{"connected",
          {Line("RemoteObjectEID", Numbers(serverMessage_)), Line("RemoteObject", serverName),
           Line("RemoteParent", FolderName(stores_.server, serverInbox_)),
           Line("OfflineSubmit", "local and remote"),
           Line("RealObjectEID", Numbers(serverMessage_) + " (RemoteObjectEID)"),
           Line("SourceObjectEID", "8004010F (MAPI_E_NOT_FOUND)"),
           Line("MsgModId", "remote: " + Hex(modification) + "; source: error 8004010F (MAPI_E_NOT_FOUND)"),
           Line("PropsModId", Hex(modification) + " synchronized"),
           Line("HasAttachments", "offline: yes; remote: no unsynchronized")},
          {"open error", "RemotePropFailed"}},
         serverMessage_,
         true,
         2},
    };
    SetLocal(copy_,
             {LongProp(PR_REMOTE_OBJECT_SIZE, size), LongProp(PR_PROPS_MODIFICATION_ID, modification)});
    for (const MessageRow& r : rows) {
        SetLocal(copy_, {Binary(PR_REMOTE_OBJECT_ENTRYID, r.id), LongProp(PR_OFFLINE_SUBMIT, r.submit)});
        stores_.context->AttachStore(ProfileContext::kStoreSideServerStore,
                                     r.connected ? stores_.server : nullptr);
        status = ReadAgain(copyPath + "\\status.txt");
        ExpectRow(status, r.row);
    }
    // The size the synchroniser recorded against the server's.
    EXPECT_NE(status.find("; remote: " + std::to_string(size) + " vs " + std::to_string(size) +
                          " (synchronized)\r\n"),
              std::string::npos)
        << status;
    stores_.context->AttachStore(ProfileContext::kStoreSideServerStore, stores_.server);

    // Through the wrapper store: the message's wrapper and its dump, naming the local folder;
    // its attachment's status ends with the attachment wrapper's dump.
    status = ReadAgain(wrappedPath + "\\status.txt");
    EXPECT_NE(status.find("\r\n" + Line("GenericWrapper", "")), std::string::npos) << status;
    EXPECT_TRUE(HasLine(status, Line("FolderEntryID", FolderName(stores_.local, localInbox_)))) << status;
    EXPECT_EQ(status.find("RemoteObjectEID"), std::string::npos) << status;
    const auto names = List(wrappedPath);
    ASSERT_NE(std::find(names.begin(), names.end(), "ATTACH_000_a.txt"), names.end())
        << ::testing::PrintToString(names);
    List(wrappedPath + "\\ATTACH_000_a.txt");
    status = Read(wrappedPath + "\\ATTACH_000_a.txt\\status.txt");
    lines = Lines(status);
    const auto wrapperLine = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind(Line("GenericWrapper", ""), 0) == 0;
    });
    ASSERT_NE(wrapperLine, lines.end()) << status;
    EXPECT_EQ(lines[1], Line("ObjectStoreType", "WrapperStore"));
    EXPECT_EQ(wrapperLine[1].substr(0, 24), Line("WrapperRefCount", ""));
    EXPECT_EQ(lines.back().substr(0, 24), Line("LastErrorSource", "")) << status;
}

TEST_F(OlkFuseMailboxTest, DescriberNamesTheStoresObjects) {
    const std::string localInbox = LocalPath("OfflineMsgStore", stores_.local, localInbox_);
    Bytes offlineStore = BinaryOf(stores_.local, PR_STORE_ENTRYID);
    ASSERT_GT(offlineStore.size(), 4u);
    offlineStore[0] ^= 0xFF;
    offlineStore[3] = 7;
    Bytes serverStore = BinaryOf(stores_.server, PR_STORE_ENTRYID);
    ASSERT_GT(serverStore.size(), 4u);
    serverStore[1] ^= 0x10;
    Bytes missing(kStoreEntryIdSize);
    MakeFolderEntryId(stores_.context->Identifier(ProfileId::kUser), 999999, missing.data());
    const struct {
        const char* what;
        Bytes id;
        std::string expected;
    } rows[] = {
        {"empty", {}, "No entry id"},
        {"the local store, other flag bytes", offlineStore, "OfflineMsgStore"},
        {"the server store, other flag bytes", serverStore, "RemoteMsgStore"},
        {"a server folder", serverInbox_, FolderName(stores_.server, serverInbox_)},
        {"a local folder", localInbox_, FolderName(stores_.local, localInbox_)},
        {"a server message", serverMessage_, MessageName(serverMessage_)},
        {"a local message", made_, MessageName(made_)},
        // The server store's answer for a folder it does not have.
        {"a server folder that is not there", missing, "Open error 80040119 (MAPI_E_EXTENDED_ERROR)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        char buffer[512];
        EXPECT_EQ(std::string(OlkFuseDescribeEntryId(static_cast<ULONG>(row.id.size()), row.id.data(),
                                                     stores_.context, buffer, sizeof buffer)),
                  row.expected);
    }

    // A server folder described twice within 300 seconds is opened once: the second description
    // names it after the server removed it; after 300 seconds it is opened again.
    const std::string made =
        peer_->Control(R"({"op": "create_folder", "user": "alice", "path": "Described"})");
    const std::size_t at = made.find("\"id\": ");
    ASSERT_NE(at, std::string::npos) << made;
    Bytes described(kStoreEntryIdSize);
    MakeFolderEntryId(stores_.context->Identifier(ProfileId::kUser),
                      static_cast<ULONG>(std::stoul(made.substr(at + 6))), described.data());
    char buffer[512];
    const std::string name =
        OlkFuseDescribeEntryId(kStoreEntryIdSize, described.data(), stores_.context, buffer, sizeof buffer);
    EXPECT_EQ(name.rfind("FLD_Described_", 0), 0u) << name;
    const std::string removed =
        peer_->Control(R"({"op": "delete_folder", "user": "alice", "path": "Described"})");
    ASSERT_NE(removed.find("\"ok\": true"), std::string::npos) << removed;
    Advance(300);
    EXPECT_EQ(
        OlkFuseDescribeEntryId(kStoreEntryIdSize, described.data(), stores_.context, buffer, sizeof buffer),
        name);
    Advance(1);
    EXPECT_STREQ(
        OlkFuseDescribeEntryId(kStoreEntryIdSize, described.data(), stores_.context, buffer, sizeof buffer),
        "Open error 80040119 (MAPI_E_EXTENDED_ERROR)");
}

}  // namespace
}  // namespace sorvan

// Saving messages through the store on the mailbox test server: the connection dropped during the
// message text, after the server stored it but before its answer, during the flag change and
// during the property save. Each time the save fails, the next one succeeds, and the server's
// census holds the message exactly once, under the UID it kept; Python's email reads what was set.
// A message alice makes in a folder bob shares with her is sent on bob's behalf.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/remote_store.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/testing/folder_census.h"
#include "mapi/msgstore/testing/remote_store_suite.h"
#include "mapi/protocol/session/mailbox_test_support.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using testing::CensusRow;

class MessageSaveRemoteTest : public testing::RemoteStoreSuite<MessageSaveRemoteTest> {
protected:
    ~MessageSaveRemoteTest() override {
        (void)peer_->Control(R"({"op": "clear_faults"})");
        if (inbox_ != nullptr) {
            inbox_->Release();
        }
    }

    void SetUp() override {
        if (!SetUpWithStore()) {
            return;
        }
        ASSERT_EQ(OpenInbox(MAPI_MODIFY, &inbox_), S_OK);
    }

    // `count` -1: until cleared (a command the back end sends again after a drop fails again).
    void Fault(const std::string& kind, const std::string& command, int afterBytes, int count = 1) {
        const std::string request = R"({"op": "fault", "kind": ")" + kind + R"(", "command": ")" + command +
                                    R"(", "after_bytes": )" + std::to_string(afterBytes) + R"(, "count": )" +
                                    std::to_string(count) + "}";
        ASSERT_NE(peer_->Control(request).find("\"ok\": true"), std::string::npos) << request;
    }

    std::vector<std::string> Peer(const std::string& request) {
        return testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_SAVE_PEER, request);
    }

    std::vector<CensusRow> Census() {
        return testing::FolderCensus(SORVAN_PYTHON3, SORVAN_SAVE_PEER, peer_->Directory(), "alice", "INBOX");
    }

    // The census rows carrying `messageId`.
    std::vector<CensusRow> Copies(const std::string& messageId) {
        std::vector<CensusRow> found;
        for (const CensusRow& row : Census()) {
            if (row.messageId == messageId) {
                found.push_back(row);
            }
        }
        return found;
    }

    // The properties the server keeps for message `uid` of alice's INBOX: tag -> serialised value.
    std::map<ULONG, std::string> StoredProps(ULONG uid) {
        std::map<ULONG, std::string> props;
        for (const std::string& line :
             Peer("props " + peer_->Directory() + " alice INBOX " + std::to_string(uid) + "\n")) {
            std::istringstream words(line);
            std::string kind;
            ULONG tag = 0;
            std::string value;
            words >> kind >> tag >> value;
            if (kind == "prop") {
                props[tag] = value == "-" ? "" : testing::PeerUnhex(value);
            }
        }
        return props;
    }

    // A PT_LONG value as the server keeps it.
    static std::string LongBytes(LONG value) {
        const auto bits = static_cast<ULONG>(value);
        return {static_cast<char>(bits & 0xFF), static_cast<char>((bits >> 8) & 0xFF),
                static_cast<char>((bits >> 16) & 0xFF), static_cast<char>((bits >> 24) & 0xFF)};
    }

    CMessage* NewMessage(const std::u16string& subject, const std::u16string& body) {
        LPMESSAGE made = nullptr;
        EXPECT_EQ(inbox_->CreateMessage(nullptr, 0, &made), S_OK);
        if (made == nullptr) {
            return nullptr;
        }
        SPropValue values[3] = {};
        values[0].ulPropTag = PR_SUBJECT_W;
        values[0].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(subject.c_str()));
        values[1].ulPropTag = PR_BODY_W;
        values[1].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(body.c_str()));
        values[2].ulPropTag = PR_MESSAGE_FLAGS;
        values[2].Value.l = MSGFLAG_READ | MSGFLAG_UNSENT;
        EXPECT_EQ(made->SetProps(3, values, nullptr), S_OK);
        return static_cast<CMessage*>(made);
    }

    static std::string MessageIdOf(CMessage* message) {
        const SPropValue* value = message->Props()->GetEntry(0x1035001F, nullptr);
        if (value == nullptr || PROP_TYPE(value->ulPropTag) != PT_UNICODE) {
            return {};
        }
        return win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(value->Value.lpszW));
    }

    // The lines of a peer's answer as (kind, text): each "kind TEXT-HEX" ("-" the empty text),
    // up to its "end".
    std::vector<std::pair<std::string, std::string>> PeerFields(const std::string& request) {
        std::vector<std::pair<std::string, std::string>> fields;
        for (const std::string& line : Peer(request)) {
            std::istringstream words(line);
            std::string kind;
            std::string value;
            words >> kind >> value;
            if (kind != "end") {
                fields.emplace_back(kind, value == "-" ? "" : testing::PeerUnhex(value));
            }
        }
        return fields;
    }

    // Python's reading of the stored message: kind -> texts.
    std::vector<std::pair<std::string, std::string>> Fetched(ULONG uid) {
        return PeerFields("fetch " + std::to_string(peer_->ImapPort()) + " alice alicepw " +
                          std::to_string(uid) + "\n");
    }

    // The folder of `owner` (a user id) numbered `folder`, opened for writing; null on failure.
    IMAPIFolder* OpenFolder(ULONG owner, ULONG folder) {
        StoreEntryId id = store_->MakeFolderEntryId(owner, folder);
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(store_->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&id), nullptr, MAPI_MODIFY,
                                    &type, &object),
                  S_OK);
        return static_cast<IMAPIFolder*>(object);
    }

    // The addresses of the From and Sender fields of message `uid` in `folder` of `user`, as
    // imaplib fetches it and Python's email reads it: ("from" | "sender", address).
    std::vector<std::pair<std::string, std::string>> Senders(const std::string& user,
                                                             const std::string& password,
                                                             const std::string& folder, ULONG uid) {
        return PeerFields("senders " + std::to_string(peer_->ImapPort()) + " " + user + " " +
                          testing::PeerHex(password) + " " + folder + " " + std::to_string(uid) + "\n");
    }

    IMAPIFolder* inbox_ = nullptr;
};

// The drops around the upload of a new message: cut inside the text (never stored), and after
// the server stored it but before its answer reached the client.
TEST_F(MessageSaveRemoteTest, ADroppedUploadIsStoredExactlyOnce) {
    struct Case {
        const char* name;
        const char* kind;
        int afterBytes;
        std::size_t storedAfterDrop;  // copies the census shows right after the failed save
    };
    const Case cases[] = {
        {"during the literal", "drop_request", 400, 0},
        {"after the commit", "drop", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string subject = u"Saved once " + win32::Utf8ToUtf16(c.name);
        CMessage* message = NewMessage(subject, std::u16string(2000, u'x'));
        ASSERT_NE(message, nullptr);
        Fault(c.kind, "VYNSAVE", c.afterBytes);
        EXPECT_TRUE(FAILED(message->SaveChanges(KEEP_OPEN_READWRITE)));
        ClearFaults();
        const std::string id = MessageIdOf(message);
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(Copies(id).size(), c.storedAfterDrop);

        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        const std::vector<CensusRow> copies = Copies(id);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies[0].uid, message->EntryId().objectNumber);
        EXPECT_NE(copies[0].flags.find("\\Seen"), std::string::npos);
        EXPECT_NE(copies[0].flags.find("\\Draft"), std::string::npos);

        const auto fields = Fetched(copies[0].uid);
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"subject", win32::Utf16ToUtf8(subject)},
            {"messageid", id},
            {"body", std::string(2000, 'x')},
        };
        EXPECT_EQ(fields, expected);
        message->Release();
    }
}

// A drop during the property save after a stored upload, and during the flag change of a stored
// message: the save fails, the next one succeeds, the message stays one copy under its UID with
// the property last set as the server keeps it.
TEST_F(MessageSaveRemoteTest, DropsAfterTheUploadKeepTheUid) {
    constexpr ULONG kKept = PROP_TAG(PT_LONG, 0x6701);
    CMessage* message = NewMessage(u"Props and flags", u"Some text");
    ASSERT_NE(message, nullptr);
    SPropValue kept{};
    kept.ulPropTag = kKept;
    kept.Value.l = 4242;
    ASSERT_EQ(message->SetProps(1, &kept, nullptr), S_OK);
    Fault("drop", "VYNSETMSG", 0);
    EXPECT_TRUE(FAILED(message->SaveChanges(KEEP_OPEN_READWRITE)));
    ClearFaults();
    const std::string id = MessageIdOf(message);
    std::vector<CensusRow> copies = Copies(id);
    ASSERT_EQ(copies.size(), 1u);
    const ULONG uid = copies[0].uid;
    EXPECT_EQ(message->EntryId().objectNumber, uid);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    copies = Copies(id);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].uid, uid);
    EXPECT_EQ(StoredProps(uid)[kKept], LongBytes(4242));

    SPropValue flag{};
    flag.ulPropTag = PR_FLAG_STATUS;
    flag.Value.l = 2;
    ASSERT_EQ(message->SetProps(1, &flag, nullptr), S_OK);
    kept.Value.l = 5151;
    ASSERT_EQ(message->SetProps(1, &kept, nullptr), S_OK);
    // The flag change is sent again after a drop: every attempt is dropped.
    Fault("drop", "UID STORE", 0, -1);
    EXPECT_TRUE(FAILED(message->SaveChanges(KEEP_OPEN_READWRITE)));
    ClearFaults();
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    copies = Copies(id);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].uid, uid);
    EXPECT_NE(copies[0].flags.find("\\Flagged"), std::string::npos);
    const std::map<ULONG, std::string> stored = StoredProps(uid);
    const auto found = stored.find(kKept);
    ASSERT_NE(found, stored.end());
    EXPECT_EQ(found->second, LongBytes(5151));
    message->Release();
}

// A save whose command the connection lost (cut before the server ran it, or its answer lost
// after it ran) fails; the next save on the same logon connects again and succeeds, and the
// server holds the message once with what was set last. A property save is the first command of
// a save that changes only properties; a changed text goes with the message's upload.
TEST_F(MessageSaveRemoteTest, TheSaveAfterADroppedSaveReconnects) {
    constexpr ULONG kKept = PROP_TAG(PT_LONG, 0x6702);
    struct Case {
        const char* name;
        const char* command;
        const char* kind;
        int afterBytes;
        bool text;  // the text changes too (the save uploads the message)
    };
    const Case cases[] = {
        {"property save cut before it ran", "VYNSETMSG", "drop_request", 8, false},
        {"property save's answer lost", "VYNSETMSG", "drop", 0, false},
        {"upload cut before it ran", "VYNSAVE", "drop_request", 8, true},
        {"upload's answer lost", "VYNSAVE", "drop", 0, true},
    };
    CMessage* message = NewMessage(u"Saved after a drop", u"Text 0");
    ASSERT_NE(message, nullptr);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    const std::string id = MessageIdOf(message);
    LONG value = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++value;
        SPropValue kept{};
        kept.ulPropTag = kKept;
        kept.Value.l = value;
        ASSERT_EQ(message->SetProps(1, &kept, nullptr), S_OK);
        const std::u16string text = u"Text " + win32::Utf8ToUtf16(std::to_string(value));
        if (c.text) {
            SPropValue body{};
            body.ulPropTag = PR_BODY_W;
            body.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text.c_str()));
            ASSERT_EQ(message->SetProps(1, &body, nullptr), S_OK);
        }
        Fault(c.kind, c.command, c.afterBytes);
        EXPECT_TRUE(FAILED(message->SaveChanges(KEEP_OPEN_READWRITE)));
        ClearFaults();
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        const std::vector<CensusRow> copies = Copies(id);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies[0].uid, message->EntryId().objectNumber);
        EXPECT_EQ(StoredProps(copies[0].uid)[kKept], LongBytes(value));
        if (c.text) {
            const std::vector<std::pair<std::string, std::string>> expected = {
                {"subject", "Saved after a drop"}, {"messageid", id}, {"body", win32::Utf16ToUtf8(text)}};
            EXPECT_EQ(Fetched(copies[0].uid), expected);
        }
    }
    message->Release();
}

// A stored message whose text changes is replaced on the server under its UID: one copy, the
// new text for Python's email.
TEST_F(MessageSaveRemoteTest, AChangedTextReplacesTheStoredCopy) {
    CMessage* message = NewMessage(u"Replaced", u"First text");
    ASSERT_NE(message, nullptr);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    const std::string id = MessageIdOf(message);
    const ULONG uid = message->EntryId().objectNumber;
    SPropValue body{};
    body.ulPropTag = PR_BODY_W;
    body.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"Second text"));
    ASSERT_EQ(message->SetProps(1, &body, nullptr), S_OK);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(message->EntryId().objectNumber, uid);
    const std::vector<CensusRow> copies = Copies(id);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].uid, uid);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"subject", "Replaced"}, {"messageid", id}, {"body", "Second text"}};
    EXPECT_EQ(Fetched(uid), expected);
    message->Release();
}

// A message alice makes in a folder bob shares with her goes out on bob's behalf: the store climbs
// from the folder to the top of bob's mailbox, which the server lists below the other users'
// marker under bob's name, and the sent-representing address becomes bob at the domain of the
// one set. In her own inbox the address set stays. Python's email reads the stored From and
// Sender (alice, who wrote it); the census of the folder holds the message once.
TEST_F(MessageSaveRemoteTest, AMessageInAFolderBobSharesIsSentOnHisBehalf) {
    constexpr ULONG kBob = 102;
    constexpr const char* kAlice = "alice.example@example.org";
    const std::string made = peer_->Control(R"({"op": "create_folder", "user": "bob", "path": "Projects"})");
    const std::size_t at = made.find("\"id\": ");
    ASSERT_NE(at, std::string::npos) << made;
    const auto projects = static_cast<ULONG>(std::stoul(made.substr(at + 6)));
    ASSERT_NE(peer_
                  ->Control(R"({"op": "set_acl", "owner": "bob", "path": "Projects", "identifier": "alice", )"
                            R"("rights": "lrswi"})")
                  .find("\"ok\": true"),
              std::string::npos);
    IMAPIFolder* shared = OpenFolder(kBob, projects);
    ASSERT_NE(shared, nullptr);

    struct Case {
        const char* name;
        IMAPIFolder* folder;
        const char* user;  // whose folder, as imaplib logs on to read it
        const char* password;
        const char* path;
        const char* addressType;
        const char* sentRepresenting;  // what the save leaves, and the From the server keeps
    };
    const Case cases[] = {
        {"bob's folder", shared, "bob", "bob secret", "Projects", "SMTP", "bob@example.org"},
        {"bob's folder, the type in lower case", shared, "bob", "bob secret", "Projects", "smtp",
         "bob@example.org"},
        {"alice's own inbox", inbox_, "alice", "alicepw", "INBOX", "SMTP", kAlice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LPMESSAGE created = nullptr;
        ASSERT_EQ(c.folder->CreateMessage(nullptr, 0, &created), S_OK);
        auto* message = static_cast<CMessage*>(created);
        const std::u16string subject = u"On whose behalf: " + win32::Utf8ToUtf16(c.name);
        SPropValue values[7] = {};
        values[0].ulPropTag = PR_SUBJECT_W;
        values[0].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(subject.c_str()));
        values[1].ulPropTag = PR_BODY_W;
        values[1].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"Minutes attached."));
        values[2].ulPropTag = PR_MESSAGE_FLAGS;
        values[2].Value.l = MSGFLAG_READ | MSGFLAG_UNSENT;
        values[3].ulPropTag = 0x0064001E;  // PR_SENT_REPRESENTING_ADDRTYPE_A
        values[3].Value.lpszA = const_cast<char*>(c.addressType);
        values[4].ulPropTag = 0x0065001E;  // PR_SENT_REPRESENTING_EMAIL_ADDRESS_A
        values[4].Value.lpszA = const_cast<char*>(kAlice);
        values[5].ulPropTag = PR_SENDER_ADDRTYPE_W;
        values[5].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"SMTP"));
        values[6].ulPropTag = PR_SENDER_EMAIL_ADDRESS_W;
        values[6].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"alice.example@example.org"));
        ASSERT_EQ(message->SetProps(7, values, nullptr), S_OK);
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

        const SPropValue* address = message->Props()->GetEntry(0x0065001F, nullptr);
        ASSERT_NE(address, nullptr);
        ASSERT_EQ(PROP_TYPE(address->ulPropTag), PT_UNICODE);
        EXPECT_EQ(win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(address->Value.lpszW)),
                  c.sentRepresenting);
        const ULONG uid = message->EntryId().objectNumber;
        const std::vector<std::pair<std::string, std::string>> senders =
            Senders(c.user, c.password, c.path, uid);
        std::vector<std::pair<std::string, std::string>> expected = {{"from", c.sentRepresenting}};
        if (std::string(c.sentRepresenting) != kAlice) {
            expected.emplace_back("sender", kAlice);  // alice writes, on bob's behalf
        }
        EXPECT_EQ(senders, expected);

        const std::string id = MessageIdOf(message);
        ASSERT_FALSE(id.empty());
        std::size_t copies = 0;
        for (const CensusRow& row :
             testing::FolderCensus(SORVAN_PYTHON3, SORVAN_SAVE_PEER, peer_->Directory(), c.user, c.path)) {
            if (row.messageId == id) {
                ++copies;
                EXPECT_EQ(row.uid, uid);
            }
        }
        EXPECT_EQ(copies, 1u);
        message->Release();
    }
    shared->Release();
}

// A draft of every class the convertor once refused is saved to the server: calendar items
// with their times, meeting and task messages, a journal entry, a contact, a distribution list,
// a signed note and a read receipt. Each leaves one copy with its subject.
TEST_F(MessageSaveRemoteTest, DraftsOfEveryClassSave) {
    const char16_t* const classes[] = {
        u"IPM.Appointment",
        u"IPM.Schedule.Meeting.Request",
        u"IPM.Schedule.Meeting.Canceled",
        u"IPM.Task",
        u"IPM.TaskRequest",
        u"IPM.Activity",
        u"IPM.Contact",
        u"IPM.DistList",
        u"IPM.Note.SMIME.MultipartSigned",
        u"REPORT.IPM.Note.IPNRN",
    };
    for (const char16_t* messageClass : classes) {
        const std::string name = win32::Utf16ToUtf8(messageClass);
        SCOPED_TRACE(name);
        CMessage* message = NewMessage(u"Draft " + std::u16string(messageClass), u"Draft body");
        ASSERT_NE(message, nullptr);
        // Start and end of an appointment, a journal entry and a task, by their names.
        static const GUID kSets[] = {MakeOleGuid(0x00062002), MakeOleGuid(0x00062002),
                                     MakeOleGuid(0x0006200A), MakeOleGuid(0x0006200A),
                                     MakeOleGuid(0x00062008), MakeOleGuid(0x00062008)};
        static const LONG kIds[] = {0x820D, 0x820E, 0x8706, 0x8708, 0x8516, 0x8517};
        MAPINAMEID names[6] = {};
        LPMAPINAMEID pointers[6] = {};
        for (int k = 0; k < 6; ++k) {
            names[k].lpguid = const_cast<GUID*>(&kSets[k]);
            names[k].ulKind = MNID_ID;
            names[k].Kind.lID = kIds[k];
            pointers[k] = &names[k];
        }
        LPSPropTagArray tags = nullptr;
        ASSERT_EQ(message->GetIDsFromNames(6, pointers, MAPI_CREATE, &tags), S_OK);
        SPropValue values[7] = {};
        for (int k = 0; k < 6; ++k) {
            values[k].ulPropTag = PROP_TAG(PT_SYSTIME, PROP_ID(tags->aulPropTag[k]));
            // 2026-03-04 05:06 UTC, and an hour later for the ends.
            const ULONGLONG time = 134170743600000000ULL + (k % 2 == 1 ? 36000000000ULL : 0);
            values[k].Value.ft.dwLowDateTime = static_cast<DWORD>(time);
            values[k].Value.ft.dwHighDateTime = static_cast<DWORD>(time >> 32);
        }
        MAPIFreeBuffer(tags);
        values[6].ulPropTag = PR_MESSAGE_CLASS_W;
        values[6].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(messageClass));
        ASSERT_EQ(message->SetProps(7, values, nullptr), S_OK);
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        const std::string id = MessageIdOf(message);
        EXPECT_FALSE(id.empty());
        EXPECT_EQ(Copies(id).size(), 1u);
        message->Release();
    }
}

// An appointment whose body is 900 KiB (far beyond what one line of a calendar may otherwise
// carry) is saved through the store; after a new logon its body, which the calendar part's
// DESCRIPTION gives back on the open, is whole.
TEST_F(MessageSaveRemoteTest, AnAppointmentsLongBodyComesBackWhole) {
    std::u16string body;
    for (int line = 0; win32::Utf16ToUtf8(body).size() < 900u * 1024u; line += 1000) {
        for (int k = line; k < line + 1000; ++k) {
            body += u"Zeile " + win32::Utf8ToUtf16(std::to_string(k)) +
                    u": Gr\u00fc\u00dfe, Tagesordnung; Punkt \u2116" +
                    win32::Utf8ToUtf16(std::to_string(k % 97)) + u"\r\n";
        }
    }
    ASSERT_GE(win32::Utf16ToUtf8(body).size(), 900u * 1024u);
    CMessage* message = NewMessage(u"Long agenda", u"");
    ASSERT_NE(message, nullptr);
    static const GUID kAppointment = MakeOleGuid(0x00062002);
    MAPINAMEID names[2] = {};
    LPMAPINAMEID pointers[2] = {};
    const LONG ids[2] = {0x820D, 0x820E};
    for (int k = 0; k < 2; ++k) {
        names[k].lpguid = const_cast<GUID*>(&kAppointment);
        names[k].ulKind = MNID_ID;
        names[k].Kind.lID = ids[k];
        pointers[k] = &names[k];
    }
    LPSPropTagArray tags = nullptr;
    ASSERT_EQ(message->GetIDsFromNames(2, pointers, MAPI_CREATE, &tags), S_OK);
    SPropValue values[3] = {};
    for (int k = 0; k < 2; ++k) {
        values[k].ulPropTag = PROP_TAG(PT_SYSTIME, PROP_ID(tags->aulPropTag[k]));
        // 2026-03-04 05:06 UTC and an hour later.
        const ULONGLONG time = 134170743600000000ULL + (k == 1 ? 36000000000ULL : 0);
        values[k].Value.ft.dwLowDateTime = static_cast<DWORD>(time);
        values[k].Value.ft.dwHighDateTime = static_cast<DWORD>(time >> 32);
    }
    MAPIFreeBuffer(tags);
    values[2].ulPropTag = PR_MESSAGE_CLASS_W;
    values[2].Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(u"IPM.Appointment"));
    ASSERT_EQ(message->SetProps(3, values, nullptr), S_OK);
    LPUNKNOWN unknown = nullptr;
    ASSERT_EQ(message->OpenProperty(PR_BODY_W, &IID_IStream, STGM_WRITE, MAPI_CREATE | MAPI_MODIFY, &unknown),
              S_OK);
    auto* stream = static_cast<IStream*>(unknown);
    ULONG written = 0;
    ASSERT_EQ(stream->Write(body.data(), static_cast<ULONG>(body.size() * sizeof(char16_t)), &written), S_OK);
    ASSERT_EQ(stream->Commit(0), S_OK);
    stream->Release();
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    LPSPropValue entry = nullptr;
    ASSERT_EQ(HrGetOneProp(message, PR_ENTRYID, &entry), S_OK);
    const std::string entryId(reinterpret_cast<const char*>(entry->Value.bin.lpb), entry->Value.bin.cb);
    MAPIFreeBuffer(entry);
    message->Release();

    // A new logon: nothing of the saved message is left in memory.
    inbox_->Release();
    inbox_ = nullptr;
    ULONG flags = 0;
    ASSERT_EQ(store_->StoreLogoff(&flags), S_OK);
    store_->Release();
    store_ = nullptr;
    OpenStore();
    ASSERT_NE(store_, nullptr);
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    ASSERT_EQ(store_->OpenEntry(static_cast<ULONG>(entryId.size()),
                                reinterpret_cast<LPENTRYID>(const_cast<char*>(entryId.data())), nullptr, 0,
                                &type, &object),
              S_OK);
    auto* reopened = static_cast<IMessage*>(object);
    LPSPropValue messageClass = nullptr;
    ASSERT_EQ(HrGetOneProp(reopened, PR_MESSAGE_CLASS_W, &messageClass), S_OK);
    EXPECT_EQ(win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(messageClass->Value.lpszW)),
              "IPM.Appointment");
    MAPIFreeBuffer(messageClass);
    unknown = nullptr;
    ASSERT_EQ(reopened->OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, &unknown), S_OK);
    stream = static_cast<IStream*>(unknown);
    std::u16string read;
    char16_t buffer[32768];
    for (;;) {
        ULONG got = 0;
        ASSERT_EQ(stream->Read(buffer, sizeof buffer, &got), S_OK);
        if (got == 0) {
            break;
        }
        read.append(buffer, got / sizeof(char16_t));
    }
    stream->Release();
    reopened->Release();
    // The stream may end in the text's terminator.
    if (!read.empty() && read.back() == u'\0') {
        read.pop_back();
    }
    EXPECT_EQ(read.size(), body.size());
    EXPECT_TRUE(read == body) << "the body differs from character "
                              << std::mismatch(read.begin(), read.end(), body.begin(), body.end()).first -
                                     read.begin();
}

}  // namespace
}  // namespace sorvan

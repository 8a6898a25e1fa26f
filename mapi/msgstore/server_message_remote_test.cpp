// Server messages read through the store from the mailbox test server, beside Python's email
// package reading the same messages fetched by imaplib (message_peer.py): subject, sender, To and
// Cc, attachment names and the SHA-256 of their contents, the subjects of attached messages. The
// read flag set through the store is "\Seen" for imaplib, moves the open folder's unread count and
// tells a store-wide subscriber, and stays as it was when the server refuses the STORE.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/remote_store.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/testing/remote_store_suite.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/session/mailbox_test_support.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/notify_functions.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/time_zone.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

// One message as the Python peer reports it, filled by ParseBlocks. Its sorted lists are laid out
// like the ones Recipients, Attachments and EmbeddedSubjects build from the store, so that both
// sides compare with plain vector equality.
struct Expected {
    ULONG uid = 0;
    std::string name;
    std::string subject;  // "-": none
    std::string from;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> attachments;  // "NAME SHA256", sorted
    std::vector<std::string> embedded;     // the attached messages' subjects, sorted
};

// A line starting with "message" opens a block, and the lines after it add to the last open block
// until "end" sorts its lists. Values are cut out with >>, which splits at white space, so a
// subject or file name with spaces has to arrive encoded as a single word and goes through
// PeerUnhex.
std::vector<Expected> ParseBlocks(const std::vector<std::string>& lines) {
    std::vector<Expected> blocks;
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "message") {
            blocks.emplace_back();
            std::string name;
            words >> blocks.back().uid >> name;
            blocks.back().name = testing::PeerUnhex(name);
            continue;
        }
        // Anything before the first "message" line is dropped; blocks.back() on an empty vector
        // would be undefined.
        if (blocks.empty()) {
            continue;
        }
        Expected& block = blocks.back();
        std::string value;
        words >> value;
        // "-" is passed on undecoded, since it marks an absent value, and Utf8 and Text return the
        // same mark for a property the store lacks.
        const std::string text = value == "-" ? "-" : testing::PeerUnhex(value);
        if (kind == "subject") {
            block.subject = text;
        } else if (kind == "from") {
            block.from = text;
        } else if (kind == "to") {
            block.to.push_back(text);
        } else if (kind == "cc") {
            block.cc.push_back(text);
        } else if (kind == "attach") {
            // The digest is the third word of the line and is kept as it comes. The joined "NAME
            // SHA256" has the form Attachments produces.
            std::string sha;
            words >> sha;
            block.attachments.push_back(text + " " + sha);
        } else if (kind == "embedded") {
            block.embedded.push_back(text);
        } else if (kind == "end") {
            // Sorting waits for "end", when the block is complete. The store's tables and the peer
            // may list entries in different orders, and vector equality would otherwise depend on
            // that.
            std::sort(block.embedded.begin(), block.embedded.end());
            std::sort(block.to.begin(), block.to.end());
            std::sort(block.cc.begin(), block.cc.end());
            std::sort(block.attachments.begin(), block.attachments.end());
        }
    }
    return blocks;
}

std::string Lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // the bytes of non-ASCII UTF-8 are where char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string Utf8(const SPropValue& value) {
    // A table column or property without a value comes back with type PT_ERROR instead of
    // PT_UNICODE, so the type is tested before the string pointer is touched.
    if (PROP_TYPE(value.ulPropTag) != PT_UNICODE || value.Value.lpszW == nullptr) {
        return "-";
    }
    return win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(value.Value.lpszW));
}

bool IsGeneratedName(const std::string& name) {
    // The length of 11 is 3 for "ATT", 4 digits and 4 for the extension. It is tested first
    // because the iterators up to begin() + 7 need that many characters. "ATT0001.dat" matches,
    // while "ATT00001.dat" with its 12 characters counts as a real name.
    return name.size() == 11 && name.compare(0, 3, "ATT") == 0 &&
           std::all_of(name.begin() + 3, name.begin() + 7,
                       [](unsigned char c) { return std::isdigit(c) != 0; }) &&
           (name.compare(7, 4, ".dat") == 0 || name.compare(7, 4, ".txt") == 0);
}

// Hashes in one call; the buffer has room for the largest digest OpenSSL makes, and size comes
// back as 32 for SHA-256. Empty input is valid and has a digest of its own.
std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr), 1);
    return testing::PeerHex(digest, size);
}

std::string ReadStream(IStream* stream) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ULONG read = 0;
        // Zero bytes read means the end of the stream. A short read is still a success and is
        // appended, so the loop doesn't depend on full buffers. A failing read ends the loop too,
        // with the bytes gathered so far.
        if (FAILED(stream->Read(buffer, sizeof buffer, &read)) || read == 0) {
            return bytes;
        }
        bytes.append(buffer, read);
    }
}

class ServerMessageRemoteTest : public testing::RemoteStoreSuite<ServerMessageRemoteTest> {
protected:
    void Open() { OpenStore(); }

    std::vector<std::string> Peer(const std::string& request) {
        return testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_MESSAGE_PEER, request);
    }

    // Builds the one request line the peer takes: verb, IMAP port, user, password and then rest.
    // Nothing is put between the password and rest, so rest has to bring its own leading space, as
    // " 7" does for uid 7.
    std::string PeerRequest(const char* verb, const std::string& rest = "") {
        return std::string(verb) + " " + std::to_string(peer_->ImapPort()) + " alice alicepw" + rest + "\n";
    }

    CMessage* OpenMessage(ULONG uid) {
        // The helper for folder ids is reused with the uid in its last argument. The two
        // assignments below then turn the result into a message's id: the type becomes
        // MAPI_MESSAGE and the folder number that of the inbox, the folder the read flag test
        // opens under the same number.
        StoreEntryId id = store_->MakeFolderEntryId(context_.Identifier(ProfileId::kUser), uid);
        id.type = MAPI_MESSAGE;
        id.folderNumber = context_.SessionFolderId(12);
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        // Best access asks for the highest rights the store grants, since the tests also set the
        // read flag and change recipients and attachments through this object.
        const HRESULT result = store_->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&id), nullptr,
                                                 MAPI_BEST_ACCESS, &type, &object);
        // A failed open is recorded here without ending the test, and null is returned; the
        // callers assert on it. A message that is returned belongs to the caller, who releases it.
        EXPECT_EQ(result, S_OK);
        return object == nullptr ? nullptr : static_cast<CMessage*>(static_cast<IMessage*>(object));
    }

    static std::string Text(IMAPIProp* object, ULONG tag) {
        LPSPropValue value = nullptr;
        if (FAILED(HrGetOneProp(object, tag, &value))) {
            return "-";
        }
        // Utf8 makes its own copy, so the text outlives the MAPI buffer freed on the next line.
        std::string text = Utf8(*value);
        MAPIFreeBuffer(value);
        return text;
    }

    static LONG Long(IMAPIProp* object, ULONG tag) {
        LPSPropValue value = nullptr;
        if (FAILED(HrGetOneProp(object, tag, &value))) {
            // -1 can't be taken for an unread count the tests wait for: those start from a count
            // above 0 and go down by one at most.
            return -1;
        }
        const LONG number = value->Value.l;
        MAPIFreeBuffer(value);
        return number;
    }

    // The To and Cc addresses of the recipient table, each list sorted.
    static void Recipients(IMessage* message, std::vector<std::string>* to, std::vector<std::string>* cc) {
        LPMAPITABLE table = nullptr;
        // ASSERT macros return from the function they stand in and so need one returning void,
        // which is why the lists go out through pointers. The return leaves only this helper; the
        // calling test goes on with whatever the lists hold.
        ASSERT_EQ(message->GetRecipientTable(MAPI_UNICODE, &table), S_OK);
        // Query results carry their values in the order of this column set, so values[0] below is
        // the type and values[1] the address.
        SizedSPropTagArray<2> columns = {2, {PR_RECIPIENT_TYPE, PR_EMAIL_ADDRESS_W}};
        LPSRowSet rows = nullptr;
        ASSERT_EQ(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
        for (ULONG k = 0; k < rows->cRows; ++k) {
            const SPropValue* values = rows->aRow[k].lpProps;
            const std::string address = Lower(Utf8(values[1]));
            // Rows of another type, such as Bcc, go into neither list.
            if (values[0].Value.l == MAPI_TO) {
                to->push_back(address);
            } else if (values[0].Value.l == MAPI_CC) {
                cc->push_back(address);
            }
        }
        FreeProws(rows);
        table->Release();
        std::sort(to->begin(), to->end());
        std::sort(cc->begin(), cc->end());
    }

    // "NAME SHA256" of every attachment row with a file name, its data read through OpenAttach.
    static std::vector<std::string> Attachments(IMessage* message) {
        std::vector<std::string> found;
        LPMAPITABLE table = nullptr;
        // This helper returns a vector, so it can use only EXPECT macros, which don't stop it. The
        // null checks on table, rows and attach take their place.
        EXPECT_EQ(message->GetAttachmentTable(MAPI_UNICODE, &table), S_OK);
        if (table == nullptr) {
            return found;
        }
        SizedSPropTagArray<3> columns = {3, {PR_ATTACH_NUM, PR_ATTACH_LONG_FILENAME_W, PR_ATTACH_METHOD}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
        for (ULONG k = 0; rows != nullptr && k < rows->cRows; ++k) {
            const SPropValue* values = rows->aRow[k].lpProps;
            const std::string name = Utf8(values[1]);
            // Attached messages (method 5) carry their subject as name, and parts without a name
            // get one made up ("ATT0001.dat"): Python's email names neither.
            if (name == "-" || values[2].Value.l == 5 || IsGeneratedName(name)) {
                continue;
            }
            LPATTACH attach = nullptr;
            // OpenAttach takes the number from PR_ATTACH_NUM, which need not be the row's index in
            // the table.
            EXPECT_EQ(message->OpenAttach(static_cast<ULONG>(values[0].Value.l), nullptr, 0, &attach), S_OK)
                << name;
            if (attach == nullptr) {
                continue;
            }
            LPUNKNOWN stream = nullptr;
            std::string bytes;
            // When the stream can't be opened, bytes stays empty and the attachment is still
            // listed, with the digest of empty content, so it mismatches the peer's entry unless
            // the file really is empty.
            if (SUCCEEDED(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, &stream))) {
                bytes = ReadStream(static_cast<IStream*>(stream));
                stream->Release();
            }
            found.push_back(name + " " + Sha256Hex(bytes));
            attach->Release();
        }
        FreeProws(rows);
        table->Release();
        std::sort(found.begin(), found.end());
        return found;
    }

    // The subjects of the attached messages, each opened through its attachment.
    static std::vector<std::string> EmbeddedSubjects(IMessage* message) {
        std::vector<std::string> subjects;
        LPMAPITABLE table = nullptr;
        EXPECT_EQ(message->GetAttachmentTable(MAPI_UNICODE, &table), S_OK);
        if (table == nullptr) {
            return subjects;
        }
        SizedSPropTagArray<2> columns = {2, {PR_ATTACH_NUM, PR_ATTACH_METHOD}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
        for (ULONG k = 0; rows != nullptr && k < rows->cRows; ++k) {
            const SPropValue* values = rows->aRow[k].lpProps;
            // The reverse of the choice in Attachments: only attached messages are taken here, so
            // one row never lands in both lists.
            if (values[1].Value.l != 5) {
                continue;
            }
            LPATTACH attach = nullptr;
            EXPECT_EQ(message->OpenAttach(static_cast<ULONG>(values[0].Value.l), nullptr, 0, &attach), S_OK);
            if (attach == nullptr) {
                continue;
            }
            LPUNKNOWN inner = nullptr;
            // An attached message is opened as an object of its own under PR_ATTACH_DATA_OBJ. Its
            // subject is then read from the inner message and not from the attachment's name.
            EXPECT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, &inner), S_OK);
            if (inner != nullptr) {
                // An inner message without a subject gives "-", the mark ParseBlocks keeps for it
                // on the peer's side.
                subjects.push_back(Text(static_cast<IMessage*>(inner), PR_SUBJECT_W));
                inner->Release();
            }
            attach->Release();
        }
        FreeProws(rows);
        table->Release();
        std::sort(subjects.begin(), subjects.end());
        return subjects;
    }
};

TEST_F(ServerMessageRemoteTest, MessagesReadAsPythonReadsThem) {
    Open();
    ASSERT_NE(store_, nullptr);
    const std::vector<Expected> blocks = ParseBlocks(Peer(PeerRequest("append")));
    // The checks all sit in the loop below, so an empty or cut-off answer from the peer would pass
    // without comparing anything. The lower bound rules that out.
    ASSERT_GE(blocks.size(), 20u);
    for (const Expected& expected : blocks) {
        // Adds the message's name to each failure reported inside this turn of the loop, including
        // those from the static helpers.
        SCOPED_TRACE(expected.name);
        CMessage* message = OpenMessage(expected.uid);
        ASSERT_NE(message, nullptr);
        // When the peer saw no subject, the store's value isn't compared, so either an empty
        // string or a missing property is accepted.
        if (expected.subject != "-") {
            EXPECT_EQ(Text(message, PR_SUBJECT_W), expected.subject);
        }
        // Addresses are compared in lower case on both sides, here and in the recipient lists, so
        // a difference in case alone is no failure.
        EXPECT_EQ(Lower(Text(message, PR_SENDER_EMAIL_ADDRESS_W)), Lower(expected.from));
        std::vector<std::string> to;
        std::vector<std::string> cc;
        Recipients(message, &to, &cc);
        std::vector<std::string> expectedTo;
        std::vector<std::string> expectedCc;
        for (const std::string& a : expected.to) {
            expectedTo.push_back(Lower(a));
        }
        for (const std::string& a : expected.cc) {
            expectedCc.push_back(Lower(a));
        }
        EXPECT_EQ(to, expectedTo);
        EXPECT_EQ(cc, expectedCc);
        if (expected.name == "signed") {
            // A signed message keeps its signed content whole, as one attachment, for the client
            // that checks the signature: the signature is not a part of its own there.
            EXPECT_EQ(Attachments(message), std::vector<std::string>{});
        } else {
            EXPECT_EQ(Attachments(message), expected.attachments);
        }
        // This holds for the signed message as well; only its attachment list is an exception.
        EXPECT_EQ(EmbeddedSubjects(message), expected.embedded);
        message->Release();
    }
}

TEST_F(ServerMessageRemoteTest, TheReadFlagReachesTheServerAndTheStoresSubscribers) {
    Open();
    ASSERT_NE(store_, nullptr);
    const std::vector<Expected> blocks = ParseBlocks(Peer(PeerRequest("append")));
    ASSERT_FALSE(blocks.empty());
    const ULONG uid = blocks.front().uid;
    // The leading space separates the uid from the rest of the request in PeerRequest.
    const std::string uidText = " " + std::to_string(uid);

    testing::RecordingSink heard;
    ULONG_PTR connection = 0;
    // A zero-length entry id subscribes to the whole store and not to one object. It has to happen
    // before SetReadFlag, or the event could be gone before anyone listens; the connection number
    // is needed for Unadvise at the end.
    ASSERT_EQ(store_->Advise(0, nullptr, fnevObjectModified, heard.Sink(), &connection), S_OK);

    // The inbox open: its unread count follows the message.
    StoreEntryId inboxId =
        store_->MakeFolderEntryId(context_.Identifier(ProfileId::kUser), context_.SessionFolderId(12));
    ULONG type = 0;
    LPUNKNOWN inbox = nullptr;
    ASSERT_EQ(store_->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&inboxId), nullptr, 0, &type,
                                &inbox),
              S_OK);
    auto* folder = static_cast<IMAPIFolder*>(inbox);
    // The later counts are relative to this one, read before the flag changes. With 5 unread the
    // test expects 4 after reading, still 4 after the refused change and 5 at the end.
    const LONG unreadBefore = Long(folder, PR_CONTENT_UNREAD);
    // At least one unread message is needed for the count to go down, and it keeps the expected
    // values at 0 or above, apart from the -1 that Long returns on failure.
    ASSERT_GT(unreadBefore, 0);
    // The count moves at once with the call, and the server's own figure follows in its push: a
    // push of the step before may still be on its way and show that step's figure for a moment.
    // The count is read until it settles (bounded).
    const auto unreadSettles = [folder](LONG expected) {
        LONG seen = Long(folder, PR_CONTENT_UNREAD);
        // At most 500 waits of 20 ms, about 10 seconds plus the reads. The last value seen is
        // returned even when it never matched, so the failure message shows the actual count.
        for (int k = 0; k < 500 && seen != expected; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            seen = Long(folder, PR_CONTENT_UNREAD);
        }
        return seen;
    };

    CMessage* message = OpenMessage(uid);
    ASSERT_NE(message, nullptr);
    // Both sides have to start out unread; otherwise the change below would prove nothing.
    EXPECT_EQ(Long(message, PR_MESSAGE_FLAGS) & MSGFLAG_READ, 0);
    // The answer is the word "flags", a space and the list of flags, so the bare trailing space
    // means that the message has none.
    EXPECT_EQ(Peer(PeerRequest("flags", uidText)), (std::vector<std::string>{"flags "}));

    // Flags of 0 mark the message as read; kClearReadFlag further down takes the mark away.
    ASSERT_EQ(message->SetReadFlag(0), S_OK);
    EXPECT_EQ(Long(message, PR_MESSAGE_FLAGS) & MSGFLAG_READ, static_cast<LONG>(MSGFLAG_READ));
    // The whole answer is compared, so a further flag set beside \Seen would fail as well.
    EXPECT_EQ(Peer(PeerRequest("flags", uidText)), (std::vector<std::string>{"flags \\Seen"}));
    EXPECT_EQ(unreadSettles(unreadBefore - 1), unreadBefore - 1);
    // The notification may come after SetReadFlag has returned, so it is waited for, 1000 times 10
    // ms or about 10 seconds at most.
    for (int k = 0; k < 1000 && heard.Events().empty(); ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One copy is taken for the checks below, so events that arrive in the meantime don't change
    // what they look at.
    const std::vector<testing::HeardEvent> events = heard.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].event, fnevObjectModified);
    EXPECT_EQ(events[0].firstTag, PR_CONTENT_UNREAD);
    // The event is about the folder and not the message: it names the inbox's number, with the
    // unread count as its first changed property.
    EXPECT_EQ(events[0].number, context_.SessionFolderId(12));

    // The server refuses the STORE: the call fails and the local flag stays read.
    ASSERT_NE(peer_->Control(R"({"op": "fault", "kind": "refuse", "command": "UID STORE", "count": 1})")
                  .find("\"ok\": true"),
              std::string::npos);
    EXPECT_TRUE(FAILED(message->SetReadFlag(kClearReadFlag)));
    EXPECT_EQ(Long(message, PR_MESSAGE_FLAGS) & MSGFLAG_READ, static_cast<LONG>(MSGFLAG_READ));
    EXPECT_EQ(Peer(PeerRequest("flags", uidText)), (std::vector<std::string>{"flags \\Seen"}));
    // Clears the fault before the last part, where the same call has to go through.
    ASSERT_NE(peer_->Control(R"({"op": "clear_faults"})").find("\"ok\": true"), std::string::npos);

    // The refused call must not leave the count raised: a change made ahead of the server's answer
    // has to be taken back.
    EXPECT_EQ(unreadSettles(unreadBefore - 1), unreadBefore - 1);

    // Unread again, both sides.
    ASSERT_EQ(message->SetReadFlag(kClearReadFlag), S_OK);
    EXPECT_EQ(Long(message, PR_MESSAGE_FLAGS) & MSGFLAG_READ, 0);
    EXPECT_EQ(Peer(PeerRequest("flags", uidText)), (std::vector<std::string>{"flags "}));
    EXPECT_EQ(unreadSettles(unreadBefore), unreadBefore);
    message->Release();
    folder->Release();
    // The sink is a local of this test, so the subscription has to end before the function does.
    EXPECT_EQ(store_->Unadvise(connection), S_OK);
}

// The writing half over the tables the server's answers built: a message's recipients replaced
// (the rows and display values follow), a new attachment saved into it listed in its attachment
// table with its name, and a stored attachment deleted from the table. Nothing reaches the server
// before the message is saved: imaplib still sees the message's own recipients.
TEST_F(ServerMessageRemoteTest, RecipientsAndAttachmentsWrittenOverTheServersTables) {
    Open();
    ASSERT_NE(store_, nullptr);
    const std::vector<Expected> blocks = ParseBlocks(Peer(PeerRequest("append")));
    // Picks the first message with both a To recipient and an attachment. "signed" is left out
    // because Attachments finds nothing to list in it, as the comparison test expects.
    const auto withBoth = std::find_if(blocks.begin(), blocks.end(), [](const Expected& block) {
        return !block.to.empty() && !block.attachments.empty() && block.name != "signed";
    });
    ASSERT_NE(withBoth, blocks.end());
    CMessage* message = OpenMessage(withBoth->uid);
    ASSERT_NE(message, nullptr);

    // Builds one address list entry whose property array is a MAPI allocation of its own, as
    // FreePadrlist expects: it frees each entry's array and then the list.
    const auto entry = [](std::vector<SPropValue> values) {
        ADRENTRY made{};
        made.cValues = static_cast<ULONG>(values.size());
        EXPECT_EQ(
            MAPIAllocateBuffer(made.cValues * sizeof(SPropValue), reinterpret_cast<void**>(&made.rgPropVals)),
            S_OK);
        for (ULONG k = 0; k < made.cValues; ++k) {
            // The strings are copied into memory chained to rgPropVals, so freeing the array frees
            // them too, and the entry doesn't depend on the temporaries passed in.
            EXPECT_EQ(PropCopyMore(&made.rgPropVals[k], &values[k], MAPIAllocateMore, made.rgPropVals), S_OK);
        }
        return made;
    };
    // Only stores the pointer, without copying the text. That holds because the callers pass
    // string literals; the const_cast is needed since SPropValue has no const string member.
    const auto text = [](ULONG tag, const char16_t* value) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(value));
        return v;
    };
    const auto number = [](ULONG tag, LONG value) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.l = value;
        return v;
    };
    LPADRLIST list = nullptr;
    // CbNewADRLIST(2) gives the size of a list with room for two entries.
    ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(2)), reinterpret_cast<void**>(&list)), S_OK);
    list->cEntries = 2;
    // The name is given in single quotes on purpose: PR_DISPLAY_TO_W is expected below as "Dora
    // Q", without them.
    list->aEntries[0] = entry({text(PR_DISPLAY_NAME_W, u"'Dora Q'"), number(PR_RECIPIENT_TYPE, MAPI_TO),
                               text(PR_ADDRTYPE_W, u"SMTP"), text(PR_EMAIL_ADDRESS_W, u"dora@example.org")});
    list->aEntries[1] = entry({text(PR_DISPLAY_NAME_W, u"Ed"), number(PR_RECIPIENT_TYPE, MAPI_CC),
                               text(PR_ADDRTYPE_W, u"SMTP"), text(PR_EMAIL_ADDRESS_W, u"ed@example.org")});
    // Flags of 0 replace the whole recipient table instead of adding to it, so the message's own
    // addresses have to be gone from the lists read back below.
    ASSERT_EQ(message->ModifyRecipients(0, list), S_OK);
    // The list is freed before the table is read back, so what Recipients finds comes from the
    // message's own copies.
    FreePadrlist(list);
    std::vector<std::string> to;
    std::vector<std::string> cc;
    Recipients(message, &to, &cc);
    EXPECT_EQ(to, std::vector<std::string>{"dora@example.org"});
    EXPECT_EQ(cc, std::vector<std::string>{"ed@example.org"});
    EXPECT_EQ(Text(message, PR_DISPLAY_TO_W), "Dora Q");
    EXPECT_EQ(Text(message, PR_DISPLAY_CC_W), "Ed");
    EXPECT_TRUE(message->RecipientsChanged());

    // Taken before CreateAttach, so it holds just the named attachments that came from the server.
    const std::vector<std::string> stored = Attachments(message);
    ULONG number0 = 0;
    LPATTACH created = nullptr;
    ASSERT_EQ(message->CreateAttach(nullptr, 0, &number0, &created), S_OK);
    SPropValue values[2] = {text(PR_ATTACH_LONG_FILENAME_W, u"added.txt"), number(PR_ATTACH_METHOD, 1)};
    ASSERT_EQ(created->SetProps(2, values, nullptr), S_OK);
    // This saves the attachment into its message only. The message itself is never saved in this
    // test, and the comparison with the server at the end depends on that. KEEP_OPEN_READWRITE
    // leaves the attachment object open until its Release.
    ASSERT_EQ(created->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

    LPMAPITABLE table = nullptr;
    ASSERT_EQ(message->GetAttachmentTable(MAPI_UNICODE, &table), S_OK);
    SizedSPropTagArray<2> columns = {2, {PR_ATTACH_NUM, PR_ATTACH_LONG_FILENAME_W}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
    // Keyed by attachment number, which is unique within a message, so the map's size equals the
    // number of rows. Unnamed rows are kept too, under the name "-".
    std::map<LONG, std::string> names;
    for (ULONG k = 0; k < rows->cRows; ++k) {
        names[rows->aRow[k].lpProps[0].Value.l] = Utf8(rows->aRow[k].lpProps[1]);
    }
    FreeProws(rows);
    EXPECT_EQ(names[static_cast<LONG>(number0)], "added.txt");
    // Every named attachment the server holds is still listed beside the new one.
    EXPECT_GE(names.size(), stored.size() + 1);
    // Deleting a stored attachment takes its row away.
    const auto storedRow = std::find_if(
        names.begin(), names.end(), [&](const auto& row) { return row.first != static_cast<LONG>(number0); });
    ASSERT_NE(storedRow, names.end());
    // The first entry other than the new one is the remaining attachment with the lowest number,
    // and it is deleted by that number.
    ASSERT_EQ(message->DeleteAttach(static_cast<ULONG>(storedRow->first), 0, nullptr, 0), S_OK);
    ULONG count = 0;
    // Asks the table opened before the deletion, so the row has to vanish from a table already in
    // use and not just from one opened afterwards.
    ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
    EXPECT_EQ(count, names.size() - 1);
    table->Release();
    created->Release();
    // Released without SaveChanges, which drops the new recipients and both attachment changes.
    message->Release();

    // The server's copy as it was.
    const std::vector<Expected> again =
        ParseBlocks(Peer(PeerRequest("fetch", " " + std::to_string(withBoth->uid))));
    // One uid was asked for, so exactly one block has to come back; front() below relies on it.
    ASSERT_EQ(again.size(), 1u);
    // Both lists went through ParseBlocks and are sorted alike, so they compare directly.
    EXPECT_EQ(again.front().to, withBoth->to);
    EXPECT_EQ(again.front().attachments, withBoth->attachments);
}

// ---- Calendar items of the seeded mailbox ---------------------------------------------------------
// alice's mailbox seeded with the server's extras (`seed --extras`): its Calendar folder holds
// text/calendar messages of no stored properties, which the store gives their appointment
// properties both in the contents table's rows and when each is opened.

class SeededCalendarRemoteTest : public testing::RemoteStoreSuite<SeededCalendarRemoteTest> {
protected:
    // Runs once for the suite: the mailbox directory is filled first and the server then started
    // on it, so the tests share one mailbox and what one of them delivers stays there for the
    // next.
    static void SetUpTestSuite() {
        ASSERT_EQ(TlsLibraryInit(), 0);
        seeded_ = std::make_unique<win32::test::TemporaryDirectory>();
        // The command runs through the shell, with single quotes around the paths so that spaces
        // in them survive. Its output is discarded; on failure the assert below prints the command
        // itself.
        const std::string seed = std::string(SORVAN_PYTHON3) + " '" + SORVAN_TESTS_DIR +
                                 "/server/mailbox_server.py' seed '" + (*seeded_ / "mbx") +
                                 "' --extras >/dev/null 2>&1";
        ASSERT_EQ(std::system(seed.c_str()), 0) << seed;
        peer_ = std::make_unique<testing::MailboxPeer>();
        // A server that can't be started is recorded as a reason to skip and not reported as a
        // failure.
        if (!peer_->Start({"--dir", *seeded_ / "mbx"})) {
            skipReason_ = peer_->SkipReason();
            started_ = false;
        }
    }
    static void TearDownTestSuite() {
        // The peer goes first because it was started on the directory that the next line removes.
        peer_.reset();
        seeded_.reset();
    }

    void SetUp() override {
        // The machine zone is fixed before the store is opened, because an all-day event has only
        // a date, which becomes a point in time through that zone. In UTC the expected start is
        // midnight UTC.
        ASSERT_TRUE(win32::SetMachineTimeZone("UTC"));
        // Without a store, calendar_ stays null, and each test returns at once when it finds it
        // so.
        if (!SetUpWithStore()) {
            return;
        }
        calendar_ = OpenChildFolder("Calendar");
        ASSERT_NE(calendar_, nullptr);
        // Start, end and the recurring flag of an appointment, as the store names them.
        static const GUID kAppointment = MakeOleGuid(0x00062002);
        // kIds and kTypes run in parallel, and named_ keeps the same order: 0 is the start, 1 the
        // end, 2 the recurring flag. Describe reads them by these positions.
        static const LONG kIds[] = {0x820D, 0x820E, 0x8223};
        static const ULONG kTypes[] = {PT_SYSTIME, PT_SYSTIME, PT_BOOLEAN};
        MAPINAMEID names[3] = {};
        LPMAPINAMEID pointers[3] = {};
        for (int k = 0; k < 3; ++k) {
            names[k].lpguid = const_cast<GUID*>(&kAppointment);
            names[k].ulKind = MNID_ID;
            names[k].Kind.lID = kIds[k];
            pointers[k] = &names[k];
        }
        LPSPropTagArray tags = nullptr;
        // Named properties have no fixed tags, so the ids are asked from the store at run time.
        // Flags of 0 don't create missing mappings; an unknown name comes back with type PT_ERROR,
        // which the loop below rejects.
        ASSERT_EQ(calendar_->GetIDsFromNames(3, pointers, 0, &tags), S_OK);
        for (int k = 0; k < 3; ++k) {
            ASSERT_NE(PROP_TYPE(tags->aulPropTag[k]), static_cast<ULONG>(PT_ERROR)) << k;
            // The returned tags carry the id but no usable type, so the type is filled in from
            // kTypes. An id of 0x8005 with PT_BOOLEAN (0x000B) becomes the tag 0x8005000B.
            named_[k] = PROP_TAG(kTypes[k], PROP_ID(tags->aulPropTag[k]));
        }
        MAPIFreeBuffer(tags);
    }
    void TearDown() override {
        // TearDown also runs after a SetUp that ended early, when there is no folder to release.
        if (calendar_ != nullptr) {
            calendar_->Release();
        }
        win32::SetMachineTimeZone("");
    }

    // The folder below the IPM subtree named `name`, opened for reading; null when it is missing.
    IMAPIFolder* OpenChildFolder(const std::string& name) {
        StoreEntryId id = store_->MakeFolderEntryId(context_.Identifier(ProfileId::kUser),
                                                    context_.SessionFolderId(ProfileContext::kIpmSubtreeRow));
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(store_->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&id), nullptr, 0, &type,
                                    &object),
                  S_OK);
        if (object == nullptr) {
            return nullptr;
        }
        auto* subtree = static_cast<IMAPIFolder*>(object);
        IMAPIFolder* found = nullptr;
        LPMAPITABLE table = nullptr;
        EXPECT_EQ(subtree->GetHierarchyTable(MAPI_UNICODE, &table), S_OK);
        SizedSPropTagArray<2> columns = {2, {PR_DISPLAY_NAME_W, PR_ENTRYID}};
        LPSRowSet rows = nullptr;
        if (table != nullptr &&
            HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows) == S_OK) {
            // Stops at the first row that matches, so a second folder of the same name would not
            // be opened.
            for (ULONG k = 0; k < rows->cRows && found == nullptr; ++k) {
                const SPropValue* values = rows->aRow[k].lpProps;
                // The tag check makes sure that the row really has an entry id, since a missing
                // column carries an error there and no binary value.
                if (Utf8(values[0]) != name || values[1].ulPropTag != PR_ENTRYID) {
                    continue;
                }
                LPUNKNOWN folder = nullptr;
                EXPECT_EQ(subtree->OpenEntry(values[1].Value.bin.cb,
                                             reinterpret_cast<LPENTRYID>(values[1].Value.bin.lpb), nullptr, 0,
                                             &type, &folder),
                          S_OK);
                // The folder has a reference of its own, which passes to the caller and outlasts
                // the release of the subtree below.
                found = static_cast<IMAPIFolder*>(folder);
            }
            // Freed only after the loop, because OpenEntry reads the entry id straight out of the
            // row.
            FreeProws(rows);
        }
        if (table != nullptr) {
            table->Release();
        }
        subtree->Release();
        return found;
    }

    // An appointment as the store gives it: "SUBJECT CLASS START END RECURRING", times as
    // minutes since 1601 in UTC ("-" for a value it lacks).
    std::string Describe(const SPropValue* values, ULONG count) const {
        // Looks for the full tag, type included. A property the store lacks comes back with
        // PT_ERROR as its type, so it isn't found and shows as "-".
        auto find = [&](ULONG tag) -> const SPropValue* {
            for (ULONG k = 0; k < count; ++k) {
                if (values[k].ulPropTag == tag) {
                    return &values[k];
                }
            }
            return nullptr;
        };
        auto time = [&](ULONG tag) -> std::string {
            const SPropValue* value = find(tag);
            if (value == nullptr) {
                return "-";
            }
            // A FILETIME counts units of 100 ns since 1601, split into two 32-bit halves. One
            // minute is 600,000,000 of them, and the division drops any seconds.
            const ULONGLONG ticks = (static_cast<ULONGLONG>(value->Value.ft.dwHighDateTime) << 32) |
                                    value->Value.ft.dwLowDateTime;
            return std::to_string(ticks / 600000000ULL);
        };
        const SPropValue* subject = find(PR_SUBJECT_W);
        const SPropValue* messageClass = find(PR_MESSAGE_CLASS_W);
        const SPropValue* recurring = find(named_[2]);
        return (subject != nullptr ? Utf8(*subject) : "-") + " " +
               (messageClass != nullptr ? Utf8(*messageClass) : "-") + " " + time(named_[0]) + " " +
               time(named_[1]) + " " + (recurring != nullptr ? (recurring->Value.b != 0 ? "1" : "0") : "-");
    }

    // Minutes since 1601 of a UTC time given as Unix seconds.
    static std::string Minutes(std::int64_t unixSeconds) {
        // 11644473600 is the number of seconds from 1601 to 1970. For 1736157600 the sum is
        // 13380631200, and divided by 60 that gives minute 223010520, the unit Describe writes.
        return std::to_string((unixSeconds + 11644473600LL) / 60);
    }

    // Static because the seeded directory has to last for the whole suite, while calendar_ and
    // named_ are set anew for each test.
    static inline std::unique_ptr<win32::test::TemporaryDirectory> seeded_;
    IMAPIFolder* calendar_ = nullptr;
    ULONG named_[3] = {};
};

// Each seeded event, by its subject: its class, start and end (UTC) and whether it recurs, the
// same in the contents table's row and in the opened message.
TEST_F(SeededCalendarRemoteTest, SeededEventsHaveTheirPropertiesInRowsAndWhenOpened) {
    if (calendar_ == nullptr) {
        return;
    }
    // seed_more.py's events: 2025-01-06 10:00, 2025-01-15 14:00, 2025-05-01 (all day, a date in
    // the machine zone, UTC here), 2025-03-12 08:00; one hour each, the all-day one a day.
    const std::map<std::string, std::string> expected = {
        {"Weekly meeting",
         "IPM.Appointment " + Minutes(1736157600) + " " + Minutes(1736157600 + 3600) + " 1"},
        {"Monthly report",
         "IPM.Appointment " + Minutes(1736949600) + " " + Minutes(1736949600 + 3600) + " 1"},
        {"Holiday", "IPM.Appointment " + Minutes(1746057600) + " " + Minutes(1746057600 + 86400) + " 0"},
        {"Dentist", "IPM.Appointment " + Minutes(1741766400) + " " + Minutes(1741766400 + 3600) + " 0"},
    };
    LPMAPITABLE table = nullptr;
    ASSERT_EQ(calendar_->GetContentsTable(MAPI_UNICODE, &table), S_OK);
    // The first five columns are those Describe looks up by tag; the entry id comes last and is
    // read by position as lpProps[5].
    SizedSPropTagArray<6> columns = {
        6, {PR_SUBJECT_W, PR_MESSAGE_CLASS_W, named_[0], named_[1], named_[2], PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
    std::map<std::string, std::string> inRows;
    std::map<std::string, std::string> opened;
    for (ULONG k = 0; k < rows->cRows; ++k) {
        const SRow& row = rows->aRow[k];
        const std::string described = Describe(row.lpProps, row.cValues);
        // Subjects contain spaces, so the text is cut at " IPM", where the message class begins,
        // and not at the first space.
        const std::string subject = described.substr(0, described.find(" IPM"));
        // The rest starts one past the subject: for "Dentist IPM.Appointment ..." that is position
        // 8. If " IPM" is missing, the subject is the whole text, and min keeps substr from
        // throwing on a start beyond the end.
        inRows[subject] = described.substr(std::min(described.size(), subject.size() + 1));
        const SPropValue& entry = row.lpProps[5];
        ASSERT_EQ(entry.ulPropTag, PR_ENTRYID);
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        ASSERT_EQ(calendar_->OpenEntry(entry.Value.bin.cb, reinterpret_cast<LPENTRYID>(entry.Value.bin.lpb),
                                       nullptr, 0, &type, &object),
                  S_OK)
            << subject;
        auto* message = static_cast<IMessage*>(object);
        ULONG count = 0;
        LPSPropValue values = nullptr;
        SizedSPropTagArray<5> wanted = {5,
                                        {PR_SUBJECT_W, PR_MESSAGE_CLASS_W, named_[0], named_[1], named_[2]}};
        // GetProps returns a warning, not S_OK, when some of the wanted properties are missing.
        // Accepting any success lets Describe show those as "-", so the comparison at the end
        // names what is lacking.
        ASSERT_TRUE(SUCCEEDED(message->GetProps(wanted.AsTagArray(), MAPI_UNICODE, &count, &values)))
            << subject;
        const std::string openedText = Describe(values, count);
        // Cut by the length of the subject from the row, so the two texts line up only when the
        // opened message has the same subject.
        opened[subject] = openedText.substr(std::min(openedText.size(), subject.size() + 1));
        MAPIFreeBuffer(values);
        message->Release();
    }
    FreeProws(rows);
    table->Release();
    // Whole maps are compared, so an event too many in the folder fails as much as a missing one.
    // The next test delivers another message into the same Calendar folder, so this one has to run
    // before it.
    EXPECT_EQ(inRows, expected);
    EXPECT_EQ(opened, expected);
}

// A calendar part the mapper refuses (a counter-proposal's decline, which no import takes) stays
// an attachment of its message: the open succeeds and the attachment table and the row's
// attachment flag show it.
TEST_F(SeededCalendarRemoteTest, ARefusedCalendarPartStaysAnAttachment) {
    if (calendar_ == nullptr) {
        return;
    }
    // The doubled backslashes leave a literal \r\n in the string, which the JSON reader on the
    // other side turns into line ends. The text goes into the JSON as it is, so it must not
    // contain a double quote.
    const std::string mime =
        "Subject: Declined counter\\r\\nFrom: Bob <bob@localhost>\\r\\nMIME-Version: 1.0\\r\\n"
        "Content-Type: text/calendar; method=DECLINECOUNTER; charset=utf-8\\r\\n\\r\\n"
        "BEGIN:VCALENDAR\\r\\nVERSION:2.0\\r\\nPRODID:-//t//t//EN\\r\\nMETHOD:DECLINECOUNTER\\r\\n"
        "BEGIN:VEVENT\\r\\nUID:declined@localhost\\r\\nDTSTAMP:20250101T000000Z\\r\\n"
        "DTSTART:20250301T100000Z\\r\\nSUMMARY:Counter\\r\\nEND:VEVENT\\r\\nEND:VCALENDAR\\r\\n";
    const std::string answer = peer_->Control(
        R"({"op": "deliver", "user": "alice", "folder": "Calendar", "mime": ")" + mime + R"("})");
    ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
    LPMAPITABLE table = nullptr;
    ASSERT_EQ(calendar_->GetContentsTable(MAPI_UNICODE, &table), S_OK);
    SizedSPropTagArray<3> columns = {3, {PR_SUBJECT_W, PR_HASATTACH, PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
    bool seen = false;
    for (ULONG k = 0; k < rows->cRows; ++k) {
        const SPropValue* values = rows->aRow[k].lpProps;
        // The seeded events are in the same table and are passed over.
        if (Utf8(values[0]) != "Declined counter") {
            continue;
        }
        seen = true;
        // The tag is checked before the value, because a column without a value would carry an
        // error tag and its b would mean nothing.
        EXPECT_EQ(values[1].ulPropTag, PR_HASATTACH);
        EXPECT_NE(values[1].Value.b, 0);
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        ASSERT_EQ(
            calendar_->OpenEntry(values[2].Value.bin.cb, reinterpret_cast<LPENTRYID>(values[2].Value.bin.lpb),
                                 nullptr, 0, &type, &object),
            S_OK);
        auto* message = static_cast<IMessage*>(object);
        LPSPropValue messageClass = nullptr;
        ASSERT_EQ(HrGetOneProp(message, PR_MESSAGE_CLASS_W, &messageClass), S_OK);
        // An ordinary note and not IPM.Appointment: none of the calendar mapping may show once the
        // part was refused.
        EXPECT_EQ(Utf8(*messageClass), "IPM.Note");
        MAPIFreeBuffer(messageClass);
        LPMAPITABLE attachments = nullptr;
        ASSERT_EQ(message->GetAttachmentTable(MAPI_UNICODE, &attachments), S_OK);
        SizedSPropTagArray<1> tagColumns = {1, {PR_ATTACH_MIME_TAG_W}};
        LPSRowSet attachRows = nullptr;
        ASSERT_EQ(HrQueryAllRows(attachments, tagColumns.AsTagArray(), nullptr, nullptr, 0, &attachRows),
                  S_OK);
        // Exactly one row, which also makes aRow[0] below valid.
        ASSERT_EQ(attachRows->cRows, 1u);
        EXPECT_EQ(Utf8(attachRows->aRow[0].lpProps[0]), "text/calendar");
        FreeProws(attachRows);
        attachments->Release();
        message->Release();
    }
    FreeProws(rows);
    table->Release();
    // The checks above run only for a matching row, so without this a message that never showed up
    // in the table would pass.
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace sorvan

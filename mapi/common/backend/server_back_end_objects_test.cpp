// The back end's object creation and opening against the scripted server (golden commands, the
// folder columns, message completion with its save only when touched and opened to modify, the
// body prefetch of several messages), the restore of stored recipient rows over fixtures made
// by the stored-rows writer, and saved messages opened again from the mailbox server: a note with
// its parts, and a journal whose long body comes from its calendar part.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/codec/base64.h"
#include "lib/base/codec/quoted_printable.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/log_capture.h"
#include "lib/base/testing/mailbox_peer.h"
#include "lib/base/testing/scripted_server.h"
#include "lib/base/thread/object_pool.h"
#include "lib/calendar/component.h"
#include "lib/calendar/kinds.h"
#include "mapi/common/backend/open_objects_callback.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/backend/server_back_end_test_support.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/table/table_data.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/prop_value.h"
#include "mapi/values/stored_rows.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using testing::ConstructionSteps;
using testing::Exchange;
using testing::OwnFolder;
using testing::OwnMessage;
using testing::Script;
using testing::ScriptedServer;

const std::string kMiddle =
    "FLAGS REALMBOXID REALUID SOURCEUID SOURCEMBOXID SOURCEMODIFICATIONID MODIFICATIONID INTERNALDATE";

StoreEntryId Folder(std::uint32_t number) {
    StoreEntryId folder = OwnFolder(number);
    folder.providerUid = kStoreProviderUid;
    folder.version = kStoreEntryIdVersion;
    return folder;
}

// ---- Stored recipients over fixtures of the writer.

CTableData* RecipientTable(const std::vector<ULONG>& types, const char16_t* prefix) {
    CTableData* table = nullptr;
    EXPECT_EQ(CServerBackEnd::CreateRecipientTable(MAPI_UNICODE, &table), S_OK);
    std::vector<std::u16string> names;
    for (std::size_t k = 0; k < types.size(); ++k) {
        names.push_back(prefix + std::u16string(u"-") +
                        std::u16string(1, static_cast<char16_t>(u'A' + k % 26)) +
                        static_cast<char16_t>(u'0' + k / 26));
    }
    for (std::size_t k = 0; k < types.size(); ++k) {
        SPropValue values[3] = {};
        values[0].ulPropTag = PR_ROWID;
        values[0].Value.l = static_cast<LONG>(k);
        values[1].ulPropTag = PR_RECIPIENT_TYPE;
        values[1].Value.l = static_cast<LONG>(types[k]);
        values[2].ulPropTag = PR_DISPLAY_NAME_W;
        values[2].Value.lpszW = reinterpret_cast<LPWSTR>(names[k].data());
        SRow row{0, 3, values};
        EXPECT_EQ(table->HrModifyRow(&row), S_OK);
    }
    return table;
}

struct TableShape {
    ULONG rows = 0;
    ULONG blind = 0;
    ULONG saved = 0;  // rows whose name came from the stored set
    bool numbered = true;
};

TableShape ShapeOf(ITableData* table) {
    TableShape shape;
    for (ULONG k = 0;; ++k) {
        SRow* row = nullptr;
        if (FAILED(table->HrEnumRow(k, &row)) || row == nullptr) {
            break;
        }
        ++shape.rows;
        std::vector<bool> seen;
        for (ULONG v = 0; v < row->cValues; ++v) {
            const SPropValue& value = row->lpProps[v];
            if (value.ulPropTag == PR_RECIPIENT_TYPE && value.Value.l == static_cast<LONG>(MAPI_BCC)) {
                ++shape.blind;
            }
            if (value.ulPropTag == PR_DISPLAY_NAME_W && value.Value.lpszW[0] == u'S') {
                ++shape.saved;
            }
        }
        (void)MAPIFreeBuffer(row);
    }
    // The index column is PR_ROWID: 0 to n-1 each present once.
    for (ULONG k = 0; k < shape.rows; ++k) {
        SPropValue key{};
        key.ulPropTag = PR_ROWID;
        key.Value.l = static_cast<LONG>(k);
        SRow* row = nullptr;
        if (FAILED(table->HrQueryRow(&key, &row, nullptr)) || row == nullptr) {
            shape.numbered = false;
        } else {
            (void)MAPIFreeBuffer(row);
        }
    }
    return shape;
}

std::vector<ULONG> Types(ULONG to, ULONG blind) {
    std::vector<ULONG> types(to, MAPI_TO);
    types.insert(types.end(), blind, MAPI_BCC);
    return types;
}

TEST(StoredRecipientsTest, ReopenedMessagesHaveTheRecipientsTheyWereSavedWith) {
    struct Case {
        const char* name;
        std::vector<ULONG> saved;   // the table written when the message was saved
        std::vector<ULONG> header;  // what the message's header gives on reopening
        TableShape expected;
    };
    const std::vector<Case> cases = {
        // Only the blind copies are stored; the header's rows stay and the two join them.
        {"150 with 2 blind copies", Types(148, 2), Types(148, 0), {150, 2, 2, true}},
        {"100 with some blind copies", Types(97, 3), Types(97, 0), {100, 3, 100, true}},
        {"exactly 100, none blind", Types(100, 0), Types(100, 0), {100, 0, 100, true}},
        {"blind copies only", Types(0, 2), Types(0, 0), {2, 2, 2, true}},
        {"blind copies only, header lists them too", Types(0, 2), Types(0, 2), {2, 2, 2, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTableData* written = RecipientTable(c.saved, u"S");
        PropValue stored;
        ASSERT_EQ(SerializeRecipientTable(written, PR_RECIPIENTS_DATA, &stored), S_OK);
        written->Release();
        CTableData* reopened = RecipientTable(c.header, u"H");
        ASSERT_EQ(RestoreStoredRecipients(stored, reopened), S_OK);
        const TableShape shape = ShapeOf(reopened);
        EXPECT_EQ(shape.rows, c.expected.rows);
        EXPECT_EQ(shape.blind, c.expected.blind);
        EXPECT_EQ(shape.saved, c.expected.saved);
        EXPECT_TRUE(shape.numbered);
        reopened->Release();
    }
}

// ---- Against the scripted server.

class RecordingTarget final : public OpenObjectsCallback {
public:
    struct Opened {
        std::unique_ptr<PropValueList> list;
        ULONG access;
        ULONG owner;
        ULONG folder;
        ULONG uid;
        std::unique_ptr<BodyStructurePart> tree;
    };
    void OpenObject(std::unique_ptr<PropValueList> list, ULONG access, ULONG owner, ULONG folder, ULONG uid,
                    CTableData* recipients, std::unique_ptr<BodyStructurePart> tree) override {
        if (recipients != nullptr) {
            recipients->Release();
        }
        opened.push_back({std::move(list), access, owner, folder, uid, std::move(tree)});
    }
    void Reset() override {
        ++resets;
        opened.clear();
    }
    std::vector<Opened> opened;
    int resets = 0;
};

class ServerBackEndObjectsTest : public testing::ServerBackEndSuite {
protected:
    static void TearDownTestSuite() { mailbox_.reset(); }

    // The mailbox server the tests against it share, started by the first of them; null when it
    // cannot run here, with mailboxSkipReason_ saying why (under CI, the start failed the test).
    static testing::MailboxPeer* SharedMailbox() {
        if (mailbox_ == nullptr) {
            auto peer = std::make_unique<testing::MailboxPeer>();
            if (!peer->Start()) {
                mailboxSkipReason_ = peer->SkipReason();
                return nullptr;
            }
            mailbox_ = std::move(peer);
        }
        return mailbox_.get();
    }

    // A back end of alice's on the mailbox server, its settings stored in context_; null when it
    // cannot be made.
    CServerBackEnd* OpenOnMailbox(const testing::MailboxPeer& peer) {
        const ConnectionSettings settings = testing::MailboxPeerSettings(&context_, peer);
        SBinary storeId{static_cast<ULONG>(sizeof(kEntryId)), const_cast<BYTE*>(kEntryId)};
        IUnknown* unknown = nullptr;
        EXPECT_EQ(CreateServerBackEnd(settings, kStoreProviderUid, storeId, &unknown), S_OK);
        return static_cast<CServerBackEnd*>(unknown);
    }

    static inline std::unique_ptr<testing::MailboxPeer> mailbox_;
    static inline std::string mailboxSkipReason_;
};

// The tests against the mailbox server: each has a back end of alice's on it, closed after the
// test (a failed one too), and the allocators for what it hands out; skipped where the server
// cannot run here.
class ServerBackEndMailboxTest : public ServerBackEndObjectsTest {
protected:
    void SetUp() override {
        ServerBackEndObjectsTest::SetUp();
        testing::MailboxPeer* peer = SharedMailbox();
        if (peer == nullptr) {
            GTEST_SKIP() << mailboxSkipReason_;
        }
        backEnd_ = OpenOnMailbox(*peer);
        ASSERT_NE(backEnd_, nullptr);
    }
    void TearDown() override {
        if (backEnd_ != nullptr) {
            Close(backEnd_);
        }
    }

    testing::ScopedAllocators allocators_;
    CServerBackEnd* backEnd_ = nullptr;
};

TEST_F(ServerBackEndObjectsTest, CreateObjectMakesIdentifiersAndSendsOnlyFolders) {
    Script steps = ConstructionSteps({});
    // An 8-bit name is converted and encoded: "é" and "&" never go byte for byte.
    steps.Cmd("VYNCREATE (13 120) () {18+}").Expect("Caf&AOk- &- Co &-1").Line("${tag} OK [321] created");
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);

    StoreEntryId created{};
    PropValueList props;
    EXPECT_EQ(backEnd->CreateObject(0, Folder(120), &created, &props, 3, FOLDER_GENERIC, "Caf\xE9 & Co &1",
                                    nullptr),
              S_OK);
    EXPECT_EQ(created.type, 3);
    EXPECT_EQ(created.owner, 13u);
    EXPECT_EQ(created.objectNumber, 321u);
    EXPECT_TRUE(props.Contains(PR_DISPLAY_NAME_W, nullptr));

    const BYTE searchKey[16] = {1, 2, 3};
    const ULONG associated = 1;
    EXPECT_EQ(backEnd->CreateObject(0, Folder(120), &created, &props, 5, 0, searchKey, &associated), S_OK);
    EXPECT_EQ(created.type, 5 | kEntryIdAssociated);
    EXPECT_EQ(created.folderNumber, 120u);
    EXPECT_EQ(created.objectNumber, 0u);

    const ULONG number = 4;
    EXPECT_EQ(backEnd->CreateObject(0, OwnMessage(120, 77), &created, &props, 7, 0, &number, nullptr), S_OK);
    EXPECT_EQ(created.type, 7);
    EXPECT_EQ(created.attachmentNumber, 4);
    EXPECT_EQ(created.objectNumber, 77u);
    EXPECT_EQ(created.folderNumber, 120u);

    EXPECT_EQ(backEnd->CreateObject(0, Folder(120), &created, &props, 9, 0, nullptr, nullptr),
              MAPI_E_NO_SUPPORT);
    StoreEntryId broken = Folder(120);
    broken.version = 9;
    EXPECT_EQ(backEnd->CreateObject(0, broken, &created, &props, 3, 0, "x", nullptr), MAPI_E_INVALID_ENTRYID);
    const std::u16string longName(400, u'\x4E2D');
    EXPECT_EQ(backEnd->CreateObject(MAPI_UNICODE, Folder(120), &created, &props, 3, FOLDER_GENERIC,
                                    longName.c_str(), nullptr),
              static_cast<HRESULT>(0x8007007A));
    EXPECT_EQ(props.Count(), 0);
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

const char kListItems[] =
    "MESSAGES UNSEEN AMESSAGES MYRIGHTS SYNCKEY FUSERID FUID FPARENTUSERID FPARENTUID FTYPE";

std::string ListLine(const std::string& name, std::uint32_t folder) {
    return "* LIST (\\HasNoChildren) \"/\" " + name +
           " (MESSAGES 3 UNSEEN 1 AMESSAGES 2 MYRIGHTS (rwxkie) SYNCKEY 1_2 " + "FUSERID 13 FUID " +
           std::to_string(folder) + " FPARENTUSERID 13 FPARENTUID 5 FTYPE NORMAL)";
}

// A folder's PR_ACCESS comes back and its nine columns join its list; the store has no
// container class. A listing cut short is read again on a new connection.
TEST_F(ServerBackEndObjectsTest, OpenObjectOfFoldersAndTheStore) {
    Script steps = ConstructionSteps({});
    steps
        .Then(Exchange(std::string("VYNLIST (13 120) \"\" (") + kListItems + " PROPS 32768 ())",
                       {ListLine("Work", 120)}))
        .Then(Exchange(std::string("VYNLIST (13 1) \"\" (") + kListItems + ")", {ListLine("Store", 1)}));
    steps.Cmd(std::string("VYNLIST (13 121) \"\" (") + kListItems + ")").Send("* LIST (\\HasNo").Close();
    steps.NextConnection()
        .Then(testing::LoginLogonSteps())
        .Then(Exchange(std::string("VYNLIST (13 121) \"\" (") + kListItems + ")", {ListLine("Again", 121)}));
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    PropValueList props;
    ULONG access = 0;
    ASSERT_EQ(backEnd->OpenObject(0, Folder(120), nullptr, &props, &access, nullptr, nullptr, false), S_OK);
    EXPECT_EQ(access, 0x3Fu);
    for (const ULONG tag : {PR_PARENT_ENTRYID, PR_CONTENT_COUNT, PR_CONTENT_UNREAD, PR_ASSOC_CONTENT_COUNT,
                            PR_SUBFOLDERS, PR_DISPLAY_NAME_W, PR_FOLDER_TYPE, PR_ACCESS, 0x32E80014u}) {
        EXPECT_TRUE(props.Contains(tag, nullptr)) << std::hex << tag;
    }
    PropValueList store;
    StoreEntryId storeId = Folder(1);
    storeId.type = 1;
    ASSERT_EQ(backEnd->OpenObject(0x40000000, storeId, nullptr, &store, &access, nullptr, nullptr, false),
              S_OK);
    EXPECT_FALSE(store.Contains(PR_CONTENT_COUNT, nullptr));
    EXPECT_EQ(store.GetFlags(PR_CONTAINER_CLASS_W) & kPropDeleted,
              store.Contains(PR_CONTAINER_CLASS_W, nullptr) ? kPropDeleted : 0u);
    PropValueList again;
    ASSERT_EQ(backEnd->OpenObject(0x40000000, Folder(121), nullptr, &again, &access, nullptr, nullptr, false),
              S_OK);
    EXPECT_TRUE(again.Contains(PR_DISPLAY_NAME_W, nullptr));
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

const std::string kStructure =
    R"((("TEXT" "PLAIN" ("CHARSET" "iso-8859-1") NIL NIL "QUOTED-PRINTABLE" 40 2 NIL NIL NIL NIL)("APPLICATION" "OCTET-STREAM" ("NAME" "a.bin") NIL NIL "BASE64" 12 NIL NIL NIL NIL) "MIXED" ("BOUNDARY" "b") NIL NIL NIL))";

std::string FetchReply(std::uint32_t uid, const std::string& subject) {
    const std::string header =
        "Subject: " + subject + "\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    return "* 1 FETCH (UID " + std::to_string(uid) + " FLAGS (\\Seen) RFC822.SIZE 900 BODYSTRUCTURE " +
           kStructure + " BODY[HEADER] {" + std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
}

// A fetched message gets placeholders for what its MIME parts hold and its code page. Opened to
// modify, the values it gained are saved at once (its stored times differ: it was touched); opened
// read-only, nothing is saved.
TEST_F(ServerBackEndObjectsTest, OpenedMessagesAreCompletedAndSavedOnlyWhenOpenedToModify) {
    const std::string fetch =
        "UID FETCH 31 (UID " + kMiddle + " RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])";
    Script steps = ConstructionSteps({});
    steps.Then(Exchange("VYNSELECT (13 120 0)", {"* 2 EXISTS"}));
    steps.Cmd(fetch).Send(FetchReply(31, "first") + "${tag} OK done\r\n");
    // What completion changed: the attachment flag.
    PropValueList changed;
    SPropValue hasAttach{};
    hasAttach.ulPropTag = PR_HASATTACH;
    hasAttach.Value.b = 1;
    ASSERT_EQ(changed.Set(&hasAttach, kPropChanged), 0);
    const PropValueList::Entry* entry = changed.RawEntry(PR_HASATTACH);
    const std::string bytes(reinterpret_cast<const char*>(entry->bytes.data()) + (entry->withTag ? 4 : 0),
                            entry->bytes.size() - (entry->withTag ? 4 : 0));
    steps
        .Cmd("VYNSETMSG (13 120 0 31 0) " + std::to_string(PR_HASATTACH) + " {" +
             std::to_string(bytes.size()) + "+}")
        .ExpectBytes(bytes + "\r\n")
        .Line("${tag} OK saved");
    steps.Cmd(fetch).Send(FetchReply(31, "second") + "${tag} OK done\r\n");
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    for (const ULONG flags : {0x40000001u, 0x40000000u}) {
        SCOPED_TRACE(flags);
        PropValueList props;
        CTableData* recipients = nullptr;
        BodyStructurePart* tree = nullptr;
        ULONG access = 0;
        ASSERT_EQ(backEnd->OpenObject(flags, OwnMessage(120, 31), nullptr, &props, &access, &recipients,
                                      &tree, false),
                  S_OK);
        ASSERT_NE(tree, nullptr);
        ASSERT_NE(recipients, nullptr);
        const SPropValue* body = nullptr;
        ASSERT_EQ(props.Lookup(PR_BODY_W, &body), 0);
        ULONG flagsOfBody = 0;
        (void)props.GetEntry(PR_BODY_W, &flagsOfBody);
        ULONG stored = 0;
        ASSERT_TRUE(props.Contains(PR_BODY_W, &stored));
        EXPECT_EQ(PROP_TYPE(stored), PT_PLACEHOLDER);
        const SPropValue* codePage = nullptr;
        ASSERT_EQ(props.Lookup(0x3FDE0003, &codePage), 0);
        EXPECT_EQ(codePage->Value.l, 28591);
        EXPECT_TRUE(props.Contains(PR_INSTANCE_KEY, nullptr));
        EXPECT_TRUE(props.Contains(PR_HASATTACH, nullptr));
        recipients->Release();
        delete tree;
    }
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// An untouched calendar message whose calendar no mapper imports (none is set here) keeps its own
// plain body, and its calendar part is an attachment; a touched one likewise.
TEST_F(ServerBackEndObjectsTest, ACalendarLeftUnimportedKeepsThePlainBody) {
    const std::string structure =
        R"((("TEXT" "PLAIN" ("CHARSET" "us-ascii") NIL NIL "7BIT" 9 1 NIL NIL NIL NIL))"
        R"(("TEXT" "CALENDAR" ("CHARSET" "utf-8") NIL NIL "7BIT" 30 2 NIL NIL NIL NIL) "ALTERNATIVE" ("BOUNDARY" "b") NIL NIL NIL))";
    const std::string header =
        "Subject: Invitation\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n";
    const auto reply = [&](const std::string& times) {
        return "* 1 FETCH (UID 31 PROPS () " + times + "FLAGS () RFC822.SIZE 400 BODYSTRUCTURE " + structure +
               " BODY[HEADER] {" + std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
    };
    struct Case {
        const char* name;
        std::string times;
    };
    const Case cases[] = {
        {"untouched: created when delivered", "INTERNALDATE \"17-Jul-2025 10:00:00 +0000\" "},
        {"no times: touched", ""},
    };
    const std::string fetch =
        "UID FETCH 31 (UID PROPS 0 32768 () " + kMiddle + " RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])";
    Script steps = ConstructionSteps({});
    steps.Then(Exchange("VYNSELECT (13 120 0)", {"* 2 EXISTS"}));
    for (const Case& c : cases) {
        steps.Cmd(fetch).Send(reply(c.times) + "${tag} OK done\r\n");
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PropValueList props;
        BodyStructurePart* tree = nullptr;
        ASSERT_EQ(
            backEnd->OpenObject(0, OwnMessage(120, 31), nullptr, &props, nullptr, nullptr, &tree, false),
            S_OK);
        ASSERT_NE(tree, nullptr);
        ULONG stored = 0;
        ASSERT_TRUE(props.Contains(PR_BODY_W, &stored));
        EXPECT_EQ(PROP_TYPE(stored), PT_PLACEHOLDER);
        const BodyStructurePart* calendar = tree->FirstChild()->NextSibling();
        ASSERT_NE(calendar, nullptr);
        EXPECT_TRUE(calendar->IsAttachment());
        delete tree;
    }
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A sticky note without a colour gets the registry's colour, or 3 when the registry has none; the
// colour read is kept for the next note. The identifier of the colour property comes from the
// store's mapping (here the injected look-up).
TEST_F(ServerBackEndObjectsTest, StickyNotesWithoutAColourGetTheDefault) {
    PropValueList note;
    SPropValue noteClass{};
    noteClass.ulPropTag = PR_MESSAGE_CLASS_W;
    noteClass.Value.lpszW = const_cast<WCHAR*>(u"IPM.StickyNote");
    ASSERT_EQ(note.Set(&noteClass, 0), 0);
    const PropValueList::Entry* entry = note.RawEntry(PR_MESSAGE_CLASS_W);
    const std::string bytes(reinterpret_cast<const char*>(entry->bytes.data()) + (entry->withTag ? 4 : 0),
                            entry->bytes.size() - (entry->withTag ? 4 : 0));
    const std::string props = "PROPS (" + std::to_string(PR_MESSAGE_CLASS_W) + " {" +
                              std::to_string(bytes.size()) + "}\r\n" + bytes + ") ";
    const std::string reply =
        "* 1 FETCH (UID 31 " + props +
        "FLAGS () BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 4 1 NIL NIL NIL NIL))\r\n";
    const std::string fetch =
        "UID FETCH 31 (UID PROPS 0 32768 () " + kMiddle + " RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])";
    Script steps = ConstructionSteps({});
    steps.Then(Exchange("VYNSELECT (13 120 0)", {"* 2 EXISTS"}));
    steps.Cmd(fetch).Send(reply + "${tag} OK done\r\n");
    steps.Cmd(fetch).Send(reply + "${tag} OK done\r\n");
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    int registryReads = 0;
    MessageCompletionServices services;
    services.findNamedId = [](const GUID& set, ULONG number, std::uint16_t* id) {
        if (set.Data1 != 0x0006200E || number != 0x8B00) {
            return false;
        }
        *id = 0x8100;
        return true;
    };
    services.readNoteColor = [&registryReads](DWORD*) {
        ++registryReads;
        return false;
    };
    backEnd->SetCompletionServices(services);
    for (int k = 0; k < 2; ++k) {
        PropValueList props;
        ASSERT_EQ(
            backEnd->OpenObject(0, OwnMessage(120, 31), nullptr, &props, nullptr, nullptr, nullptr, false),
            S_OK);
        const SPropValue* colour = nullptr;
        ASSERT_EQ(props.Lookup(PROP_TAG(PT_LONG, 0x8100), &colour), 0);
        ASSERT_NE(colour, nullptr);
        EXPECT_EQ(colour->Value.l, 3);
        EXPECT_EQ(props.GetFlags(PROP_TAG(PT_LONG, 0x8100)) & kPropChanged, kPropChanged);
    }
    EXPECT_EQ(registryReads, 1);
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Three "IPM.Note" messages whose plain body is part 1: their objects go to the target, and one
// prefetch of section 1 (and of its MIME header) carries the three UIDs; a single such message
// causes no prefetch. Opened without their bodies (0x20000000) the three come with the one fetch
// of their headers alone and carry no body values.
TEST_F(ServerBackEndObjectsTest, OpenObjectsHandsOverEachMessageAndPrefetchesTheirBodies) {
    Script steps = ConstructionSteps({});
    steps.Then(Exchange("VYNSELECT (13 120 0)", {"* 3 EXISTS"}));
    steps.Cmd("UID FETCH 5,6,7 (UID " + kMiddle + " RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])")
        .Send(FetchReply(5, "a") + FetchReply(6, "b") + FetchReply(7, "c") + "${tag} OK done\r\n");
    steps.Then(Exchange("UID FETCH 5,6,7 (UID BODY.PEEK[1])", {}));
    steps.Then(Exchange("UID FETCH 5,6,7 (UID BODY.PEEK[1.MIME])", {}));
    // A single message: nothing to prefetch.
    steps.Cmd("UID FETCH 8 (UID " + kMiddle + " RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])")
        .Send(FetchReply(8, "d") + "${tag} OK done\r\n");
    steps.Cmd("UID FETCH 5,6,7 (UID " + kMiddle + " RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])")
        .Send(FetchReply(5, "a") + FetchReply(6, "b") + FetchReply(7, "c") + "${tag} OK done\r\n");
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    UidArray uids;
    for (std::uint32_t uid : {5u, 6u, 7u}) {
        uids.Add(uid);
    }
    RecordingTarget target;
    backEnd->SetCompletionServices({});
    ASSERT_EQ(backEnd->OpenObjects(0x40000000, Folder(120), uids, nullptr, &target, false), S_OK);
    ASSERT_EQ(target.opened.size(), 3u);
    EXPECT_EQ(target.opened[1].uid, 6u);
    EXPECT_EQ(target.opened[1].access, 2u);
    EXPECT_EQ(target.opened[1].folder, 120u);
    UidArray one;
    one.Add(8);
    RecordingTarget single;
    ASSERT_EQ(backEnd->OpenObjects(0x40000000, Folder(120), one, nullptr, &single, false), S_OK);
    EXPECT_EQ(single.opened.size(), 1u);
    RecordingTarget bare;
    ASSERT_EQ(backEnd->OpenObjects(0x60000000, Folder(120), uids, nullptr, &bare, false), S_OK);
    ASSERT_EQ(bare.opened.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_TRUE(target.opened[k].list->Contains(PR_BODY_W, nullptr));
        EXPECT_FALSE(bare.opened[k].list->Contains(PR_BODY_W, nullptr));
    }
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A reply that cannot be followed: one disconnect, the target's reset, and one rerun on a new
// connection that delivers the messages once.
TEST_F(ServerBackEndObjectsTest, ACorruptReplyIsReadAgainOnAFreshConnectionAfterAReset) {
    const std::string fetch =
        "UID FETCH 5,6 (UID " + kMiddle + " RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])";
    Script steps = ConstructionSteps({});
    steps.Then(Exchange("VYNSELECT (13 120 0)", {"* 2 EXISTS"}));
    steps.Cmd(fetch).Send(FetchReply(5, "a") + "not a response\r\n").ExpectClose();
    steps.NextConnection()
        .Then(testing::LoginLogonSteps())
        .Then(Exchange("VYNSELECT (13 120 0)", {"* 2 EXISTS"}))
        .Cmd(fetch)
        .Send(FetchReply(5, "a") + FetchReply(6, "b") + "${tag} OK done\r\n");
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    UidArray uids;
    uids.Add(5);
    uids.Add(6);
    RecordingTarget target;
    ASSERT_EQ(backEnd->OpenObjects(0x60000000, Folder(120), uids, nullptr, &target, false), S_OK);
    EXPECT_EQ(target.resets, 1);
    ASSERT_EQ(target.opened.size(), 2u);
    EXPECT_EQ(target.opened[0].uid, 5u);
    EXPECT_EQ(target.opened[1].uid, 6u);
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A save followed by an open against the stateful mailbox server: a message stored with VYNSAVE
// comes back with its bodies as placeholders that load as sent (quoted-printable Latin-1 text, a
// base64 attachment), its attachment row, and, after its stored blind copies were saved with
// VYNSETMSG, a recipient table holding the header's recipients and those blind copies.
TEST_F(ServerBackEndMailboxTest, ASavedMessageOpensAsSavedOnTheMailboxServer) {
    const std::string attachment("\x00\x01\x02 binary \xFF\r\n", 14);
    const std::string mime =
        "From: Ann <ann@example.com>\r\nTo: Bob <bob@example.org>, carl@example.net\r\nSubject: round "
        "trip\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
        "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
        "quoted-printable\r\n\r\n"
        "Gr=FC=DFe =\r\naus K=F6ln\r\n"
        "--b\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
        "Content-Disposition: attachment; filename=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "AAECIGJpbmFyeSD/DQo=\r\n--b--\r\n";
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    ULONG written = 0;
    ASSERT_EQ(stream->Write(mime.data(), static_cast<ULONG>(mime.size()), &written), S_OK);
    const ULONG user = context_.Identifier(ProfileId::kUser);
    StoreEntryId inbox = Folder(context_.SessionFolderId(12));
    inbox.owner = user;
    ULONG uid = 0;
    ULONG size = 0;
    ASSERT_EQ(backEnd_->SaveMessage(inbox, &uid, stream, &size, 0, nullptr), S_OK);
    stream->Release();
    ASSERT_NE(uid, 0u);
    StoreEntryId message = OwnMessage(inbox.objectNumber, uid);
    message.owner = user;

    // The blind copies a message of many recipients stores, with equal stored times (untouched).
    CTableData* blind = RecipientTable(Types(0, 2), u"S");
    PropValue stored;
    ASSERT_EQ(SerializeRecipientTable(blind, PR_RECIPIENTS_DATA, &stored), S_OK);
    blind->Release();
    PropValueList saved;
    ASSERT_EQ(saved.Set(&stored, kPropChanged), 0);
    SPropValue time{};
    time.ulPropTag = 0x30070040;  // PR_CREATION_TIME
    time.Value.ft = {0x12345678, 0x01D00000};
    ASSERT_EQ(saved.Set(&time, kPropChanged), 0);
    time.ulPropTag = 0x30080040;  // PR_LAST_MODIFICATION_TIME
    ASSERT_EQ(saved.Set(&time, kPropChanged), 0);
    StoreEntryId parent = inbox;
    ASSERT_EQ(backEnd_->SaveProps(&parent, message, &saved, nullptr), S_OK);

    PropValueList props;
    CTableData* recipients = nullptr;
    BodyStructurePart* tree = nullptr;
    ASSERT_EQ(backEnd_->OpenObject(0, message, nullptr, &props, nullptr, &recipients, &tree, false), S_OK);
    ASSERT_NE(tree, nullptr);
    const std::unique_ptr<BodyStructurePart> heldTree(tree);
    ULONG bodyTag = 0;
    ASSERT_TRUE(props.Contains(PR_BODY_W, &bodyTag));
    EXPECT_EQ(PROP_TYPE(bodyTag), PT_PLACEHOLDER);
    const TableShape shape = ShapeOf(recipients);
    EXPECT_EQ(shape.rows, 4u);
    EXPECT_EQ(shape.blind, 2u);
    EXPECT_TRUE(shape.numbered);
    recipients->Release();

    SPropValue body{};
    body.ulPropTag = PR_BODY_W;
    void* block = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(8, &block), S_OK);
    ASSERT_EQ(backEnd_->LoadPropertyValue(message, 0, block, tree, &body), S_OK);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(body.Value.lpszW)),
              u"Gr\u00FC\u00DFe aus K\u00F6ln");  // the CR LF before the boundary is the boundary's

    CTableData* attachments = nullptr;
    ULONG count = 0;
    ASSERT_EQ(backEnd_->GetTable(4, MAPI_UNICODE, message, tree, nullptr, &count, nullptr, &attachments),
              S_OK);
    EXPECT_EQ(count, 1u);
    attachments->Release();
    BodyStructurePart* part = tree->Find([](const BodyStructurePart& p) { return p.IsAttachment(); });
    ASSERT_NE(part, nullptr);
    SPropValue data{};
    data.ulPropTag = PR_ATTACH_DATA_BIN;
    StoreEntryId attached = message;
    attached.type = 7;
    attached.attachmentNumber = static_cast<WORD>(part->attachNumber);
    ASSERT_EQ(backEnd_->LoadPropertyValue(attached, 0, block, part, &data), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data.Value.bin.lpb), data.Value.bin.cb), attachment);
    (void)MAPIFreeBuffer(block);
}

// ---- A calendar item's long body through the mailbox server.

// UTF-8 text of at least `bytes` bytes in numbered lines of about 190 octets, longer than a folded
// line: two-, three- and four-byte characters (the last a surrogate pair in UTF-16) among the
// characters a TEXT value escapes, so that a piece lost, doubled or split wrongly shows.
std::string LongDescription(std::size_t bytes) {
    std::string text;
    for (int line = 0; text.size() < bytes; ++line) {
        text +=
            "Zeile " + std::to_string(line) +
            ": Gr\xC3\xBC\xC3\x9F"
            "e aus K\xC3\xB6ln, Preis 5 \xE2\x82\xAC; Pfad C:\\Temp\\ "
            "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80 und noch ein wenig Text, damit die Zeile "
            "l\xC3\xA4nger als eine gefaltete wird.\r\n";
    }
    return text;
}

// The journal as this system writes it: the calendar library's tree through its folding writer.
std::string OwnJournalText(const std::string& description) {
    auto journal = std::make_unique<Calendar::Component>(Calendar::kComponentVJournal);
    journal->AddTextProperty(Calendar::kPropertyUid, "long-journal");
    journal->AddTextProperty(Calendar::kPropertySummary, "Long journal");
    journal->AddTextProperty(Calendar::kPropertyDescription, description.c_str());
    auto calendar = std::make_unique<Calendar::Component>(Calendar::kComponentVCalendar);
    calendar->AddTextProperty(Calendar::kPropertyVersion, "2.0");
    calendar->AddComponent(journal.release());
    StringStream stream;
    EXPECT_EQ(calendar->Write(&stream, nullptr), 0);
    return std::string(stream.Text());
}

// The journal as another client may write it: the TEXT escapes, and lines folded at 75 octets
// wherever the 75th octet falls, inside a character too, which a reader must join again.
std::string ForeignJournalText(const std::string& description) {
    std::string line = "DESCRIPTION:";
    for (std::size_t i = 0; i < description.size(); ++i) {
        const char c = description[i];
        if (c == '\r' && i + 1 < description.size() && description[i + 1] == '\n') {
            line += "\\n";
            ++i;
        } else if (c == '\\' || c == ';' || c == ',') {
            line += '\\';
            line += c;
        } else {
            line += c;
        }
    }
    std::string folded;
    std::size_t room = 75;
    std::size_t at = 0;
    for (; line.size() - at > room; at += room, room = 74) {
        folded.append(line, at, room).append("\r\n ");
    }
    folded.append(line, at).append("\r\n");
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Journal 1.0//EN\r\nBEGIN:VJOURNAL\r\n"
           "UID:foreign-journal\r\nDTSTAMP:20250717T100000Z\r\nDTSTART:20250717T090000Z\r\n"
           "SUMMARY:Long journal\r\n" +
           folded + "END:VJOURNAL\r\nEND:VCALENDAR\r\n";
}

// Base64 in lines of 76 characters, as a MIME part holds it.
std::string Base64Lines(const std::string& bytes) {
    const auto count = static_cast<std::int32_t>(bytes.size());
    std::string text(static_cast<std::size_t>(Base64EncodedLength(count)), '\0');
    std::int32_t length = static_cast<std::int32_t>(text.size());
    EXPECT_EQ(Base64Encode(bytes.data(), count, text.data(), &length, true), 0);
    text.resize(static_cast<std::size_t>(length));
    return text + "\r\n";
}

// Quoted-printable, as a MIME part holds it.
std::string QuotedPrintable(const std::string& bytes) {
    QPEncoder encoder;
    char* out = nullptr;
    std::int32_t length = 0;
    EXPECT_EQ(
        encoder.Encode(bytes.data(), static_cast<std::int32_t>(bytes.size()), &out, &length, kQPStandard), 0);
    std::string text(out, static_cast<std::size_t>(length));
    MemFree(out);
    return text;
}

// Where two texts first differ; npos when they are the same.
std::size_t DifferenceAt(std::string_view left, std::string_view right) {
    const std::size_t common = std::min(left.size(), right.size());
    for (std::size_t at = 0; at < common; ++at) {
        if (left[at] != right[at]) {
            return at;
        }
    }
    return left.size() == right.size() ? std::string_view::npos : common;
}

// A journal whose DESCRIPTION is a long body, saved on the mailbox server (the whole MIME text,
// then the stored times of an untouched or a touched item) and opened through the back end with
// the calendar mapper the provider installs: PR_BODY comes back byte for byte up to 1 MiB, from
// this system's writer and from another client's text in each transfer encoding, opened to read or
// to modify; a longer one is cut at a code point below 1 MiB, logged, and the message still opens.
TEST_F(ServerBackEndMailboxTest, ALongCalendarBodyComesBackWholeFromTheMailboxServer) {
    CalendarMapping::CalendarMapper mapper;
    MessageCompletionServices services;
    services.calendar = &mapper;
    backEnd_->SetCompletionServices(services);

    constexpr std::size_t kMost = CalendarMapping::kMostDescriptionBytes;
    const std::string nineHundred = LongDescription(900 * 1024);
    // A three-byte character across the limit: the cut keeps the bytes before it.
    std::string overLimit = LongDescription(kMost - 4096);
    overLimit.append(kMost - 1 - overLimit.size(), '.');
    overLimit += "\xE2\x82\xAC and a tail past the limit\r\n";
    struct Case {
        const char* name;
        const std::string* description;
        bool own;                  // this system's writer, else another client's text
        const char* encoding;      // the calendar part's transfer encoding
        bool touched;              // stored times that differ, and opened to modify
        std::size_t expectedSize;  // of PR_BODY in UTF-8
    };
    const Case cases[] = {
        {"900 KiB, this system's writer, 8bit", &nineHundred, true, "8bit", false, nineHundred.size()},
        {"900 KiB, this system's writer, touched", &nineHundred, true, "8bit", true, nineHundred.size()},
        {"900 KiB, another client, base64", &nineHundred, false, "base64", false, nineHundred.size()},
        {"900 KiB, another client, quoted-printable", &nineHundred, false, "quoted-printable", false,
         nineHundred.size()},
        {"over 1 MiB, another client, 8bit", &overLimit, false, "8bit", false, kMost - 1},
    };
    const ULONG user = context_.Identifier(ProfileId::kUser);
    StoreEntryId journal = Folder(context_.SessionFolderId(8));
    journal.owner = user;
    ASSERT_NE(journal.objectNumber, 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.own ? OwnJournalText(*c.description) : ForeignJournalText(*c.description);
        const std::string encoding = c.encoding;
        const std::string content = encoding == "base64"             ? Base64Lines(text)
                                    : encoding == "quoted-printable" ? QuotedPrintable(text)
                                                                     : text;
        const std::string mime =
            "From: Ann <ann@example.com>\r\nSubject: Long journal\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
            "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
            "The plain part.\r\n"
            "--b\r\nContent-Type: text/calendar; charset=utf-8; method=PUBLISH\r\n"
            "Content-Transfer-Encoding: " +
            encoding + "\r\n\r\n" + content + "\r\n--b--\r\n";
        IStream* stream = nullptr;
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
        ULONG written = 0;
        ASSERT_EQ(stream->Write(mime.data(), static_cast<ULONG>(mime.size()), &written), S_OK);
        ULONG uid = 0;
        ULONG size = 0;
        ASSERT_EQ(backEnd_->SaveMessage(journal, &uid, stream, &size, 0, nullptr), S_OK);
        stream->Release();
        StoreEntryId message = OwnMessage(journal.objectNumber, uid);
        message.owner = user;
        PropValueList saved;
        SPropValue time{};
        time.ulPropTag = 0x30070040;  // PR_CREATION_TIME
        time.Value.ft = {0x12345678, 0x01D00000};
        ASSERT_EQ(saved.Set(&time, kPropChanged), 0);
        time.ulPropTag = 0x30080040;  // PR_LAST_MODIFICATION_TIME
        time.Value.ft.dwLowDateTime += c.touched ? 1 : 0;
        ASSERT_EQ(saved.Set(&time, kPropChanged), 0);
        StoreEntryId parent = journal;
        ASSERT_EQ(backEnd_->SaveProps(&parent, message, &saved, nullptr), S_OK);

        testing::ScopedLogCapture log;
        PropValueList props;
        CTableData* recipients = nullptr;
        BodyStructurePart* tree = nullptr;
        ASSERT_EQ(backEnd_->OpenObject(c.touched ? 0x1 : 0x0, message, nullptr, &props, nullptr, &recipients,
                                       &tree, false),
                  S_OK);
        const std::unique_ptr<BodyStructurePart> heldTree(tree);
        recipients->Release();
        const SPropValue* body = nullptr;
        ASSERT_EQ(props.Lookup(PR_BODY_W, &body), 0);
        ASSERT_NE(body, nullptr);
        ASSERT_EQ(PROP_TYPE(body->ulPropTag), PT_UNICODE);
        const std::string back = win32::Utf16ToUtf8(win32::WideView(body->Value.lpszW));
        EXPECT_EQ(back.size(), c.expectedSize);
        EXPECT_EQ(DifferenceAt(back, std::string_view(*c.description).substr(0, c.expectedSize)),
                  std::string_view::npos);
        const SPropValue* messageClass = nullptr;
        ASSERT_EQ(props.Lookup(PR_MESSAGE_CLASS_W, &messageClass), 0);
        EXPECT_EQ(std::u16string(win32::WideView(messageClass->Value.lpszW)), u"IPM.Activity");
        bool cutLogged = false;
        for (const testing::CapturedLine& line : log.Lines()) {
            cutLogged = cutLogged || line.text.find("DESCRIPTION of") != std::string::npos;
        }
        EXPECT_EQ(cutLogged, c.expectedSize < c.description->size());
    }
}

}  // namespace
}  // namespace sorvan

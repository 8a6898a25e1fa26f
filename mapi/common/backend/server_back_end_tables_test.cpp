// The back end's table data: attachment rows over small part trees (names, methods, hidden flags)
// with their stored properties fetched, the receive folders' fixed rows, and rows made from open
// objects without the server.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/testing/scripted_server.h"
#include "lib/mail/mime_keywords.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/backend/server_back_end_test_support.h"
#include "mapi/common/table/table_data.h"
#include "mapi/protocol/reply/body_structure_part.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

using testing::ConstructionSteps;
using testing::OwnMessage;
using testing::Script;
using testing::ScriptedServer;

// Builds a detached part with the given keyword codes and texts. The size is fixed and marked
// known, while names and flags keep their defaults until a case sets them. Add links the part into
// a tree.
std::unique_ptr<BodyStructurePart> Part(std::uint8_t type, std::uint8_t subtype, const char* typeText,
                                        const char* subtypeText) {
    auto part = std::make_unique<BodyStructurePart>();
    part->type = type;
    part->subtype = subtype;
    part->typeText = typeText;
    part->subtypeText = subtypeText;
    part->size = 10;
    part->sizeKnown = 1;
    return part;
}

// The back link is set while child still holds the part, because the move hands ownership to the
// parent. The returned pointer is borrowed and stays good only while the parent lives. The link is
// a plain address, so a root must not be moved once parts hang below it.
BodyStructurePart* Add(BodyStructurePart& parent, std::unique_ptr<BodyStructurePart> child) {
    child->parent = &parent;
    return parent.AddChild(std::move(child));
}

// Holds one row both as a case expects it and as RowsOf read it. The int fields use -1 for a
// missing column, so a column that is absent can be told from one that says false or 0. The
// strings and method have no such mark: a missing column reads as empty or 0.
struct AttachmentRow {
    ULONG method = 0;
    std::u16string display;
    std::u16string fileName;
    int hidden = -1;  // -1: no value
    int flags = -1;
    int contactPhoto = -1;
    std::u16string mimeTag{};  // left out where a case does not look at it
};

// Copies a table of attachment rows into a map keyed by attachment number. Two rows with the same
// number would fall together, the later one winning, and a row without a number lands under 0.
// Callers therefore compare the map's size as well as its entries.
std::map<ULONG, AttachmentRow> RowsOf(ITableData* table) {
    std::map<ULONG, AttachmentRow> rows;
    for (ULONG k = 0;; ++k) {
        SRow* row = nullptr;
        // The table is read by index without asking for its length, so the end shows as a failed
        // call or a null row.
        if (FAILED(table->HrEnumRow(k, &row)) || row == nullptr) {
            return rows;
        }
        AttachmentRow seen;
        ULONG number = 0;
        for (ULONG v = 0; v < row->cValues; ++v) {
            const SPropValue& value = row->lpProps[v];
            switch (value.ulPropTag) {
                case PR_ATTACH_NUM:
                    number = static_cast<ULONG>(value.Value.l);
                    break;
                case PR_ATTACH_METHOD:
                    seen.method = static_cast<ULONG>(value.Value.l);
                    break;
                case PR_DISPLAY_NAME_W:
                    seen.display = reinterpret_cast<const char16_t*>(value.Value.lpszW);
                    break;
                case PR_ATTACH_FILENAME_W:
                    seen.fileName = reinterpret_cast<const char16_t*>(value.Value.lpszW);
                    break;
                case 0x7FFE000B:
                    // The comparison turns the flag into exactly 0 or 1, which keeps it apart from
                    // the -1 of a row without the column.
                    seen.hidden = value.Value.b != 0;
                    break;
                case 0x7FFD0003:
                    seen.flags = value.Value.l;
                    break;
                case 0x7FFF000B:
                    seen.contactPhoto = value.Value.b != 0;
                    break;
                case PR_ATTACH_MIME_TAG_W:
                    seen.mimeTag = reinterpret_cast<const char16_t*>(value.Value.lpszW);
                    break;
                default:
                    break;
            }
        }
        // The texts were copied into strings above, so nothing in the map points into the row when
        // its buffer is freed next.
        rows[number] = seen;
        (void)MAPIFreeBuffer(row);
    }
}

// The fetch of attachment `number`'s stored values of message 31, which has none.
void StoredValuesFetched(Script& steps, ULONG number) {
    // The answer repeats the UID and carries no properties, which is a successful fetch with
    // nothing stored. For number 2 the expected command is "UID FETCH 31 (UID PROPS 2 32768 ())".
    steps.Cmd("UID FETCH 31 (UID PROPS " + std::to_string(number) + " 32768 ())")
        .Line("* 1 FETCH (UID 31)")
        .Line("${tag} OK done");
}

class ServerBackEndTablesTest : public testing::ServerBackEndSuite {
protected:
    // This is a member and not a local of each test because gtest builds a new fixture object per
    // test, so it spans the whole body, including the freeing of rows.
    testing::ScopedAllocators allocators_;
};

// Names, methods and hidden flags of attachments, one table over small part trees. Each
// attachment's stored properties are fetched; an exception attachment of a calendar message with
// nothing stored but its UID gets no row.
TEST_F(ServerBackEndTablesTest, AttachmentRowsNameMarkAndHideTheirParts) {
    // One tree and what its table must hold. The numbers in expected and in withoutRow are both
    // fetched from the server, but only those in expected may show up as rows.
    struct Case {
        const char* name;
        std::function<void(BodyStructurePart&)> build;
        std::map<ULONG, AttachmentRow> expected;  // by attachment number; those fetched
        std::vector<ULONG> withoutRow;
    };
    // The values of an expected row are method, display name, file name, hidden, flags and contact
    // photo. Method 1 is ATTACH_BY_VALUE and 5 is ATTACH_EMBEDDED_MSG, which the message parts
    // get.
    const std::vector<Case> cases = {
        {"a text part without names, a named file, an encoded name, a message",
         [](BodyStructurePart& root) {
             root.type = kMimeMultipart;
             root.subtype = kMimeMixed;
             // With neither name set, both columns get a made-up name from the attachment number
             // padded to four digits: number 1 gives ATT0001.txt for this text part, and the
             // message at number 4 gives ATT0004.dat.
             BodyStructurePart* text = Add(root, Part(kMimeText, kMimePlain, "TEXT", "PLAIN"));
             text->flags = BodyStructurePart::kAttachment;
             BodyStructurePart* file =
                 Add(root, Part(kMimeApplication, kMimeOctetStream, "APPLICATION", "PDF"));
             // The two names differ on purpose, to show which column takes which. The file name
             // column takes fileName as it is, and the display name takes the decoded name: the
             // bytes C3 A9 are UTF-8 for U+00E9.
             file->fileName = "report.pdf";
             file->name = "=?utf-8?q?R=C3=A9port?=";
             BodyStructurePart* hidden = Add(root, Part(kMimeImage, kMimePng, "IMAGE", "PNG"));
             // A hidden part still gets its row and number, with the hidden column set to 1. It
             // has no fileName, so its name fills both text columns.
             hidden->flags |= BodyStructurePart::kHidden;
             hidden->name = "logo.png";
             (void)Add(root, Part(kMimeMessage, kMimeRfc822, "MESSAGE", "RFC822"));
         },
         {{1, {1, u"ATT0001.txt", u"ATT0001.txt", 0, 0, -1}},
          {2, {1, u"R\u00E9port", u"report.pdf", 0, 0, -1}},
          {3, {1, u"logo.png", u"logo.png", 1, 0, -1}},
          {4, {5, u"ATT0004.dat", u"ATT0004.dat", 0, 0, -1}}},
         {}},
        {"a calendar message's exceptions are hidden by name",
         [](BodyStructurePart& root) {
             root.type = kMimeMultipart;
             root.subtype = kMimeMixed;
             // The part flagged as the calendar takes no attachment number: the message after it
             // is number 1 and the next one number 2.
             BodyStructurePart* calendar = Add(root, Part(kMimeText, kMimeCalendar, "TEXT", "CALENDAR"));
             calendar->flags = BodyStructurePart::kCalendar;
             BodyStructurePart* untitled = Add(root, Part(kMimeMessage, kMimeRfc822, "MESSAGE", "RFC822"));
             // This name is what sets the part apart from the one below. Its stored values are
             // fetched like the other's, yet number 1 has no row, while "Agenda" appears as number
             // 2.
             untitled->name = "Untitled";
             BodyStructurePart* named = Add(root, Part(kMimeMessage, kMimeRfc822, "MESSAGE", "RFC822"));
             named->name = "Agenda";
         },
         {{2, {5, u"Agenda", u"Agenda", 0, -1, -1}}},
         {1}},
        {"a contact's picture",
         [](BodyStructurePart& root) {
             root.type = kMimeMultipart;
             root.subtype = kMimeMixed;
             // As with the calendar above, the flagged card is not numbered, so the picture
             // becomes attachment 1.
             BodyStructurePart* card = Add(root, Part(kMimeText, kMimeVcard, "TEXT", "VCARD"));
             card->flags = BodyStructurePart::kVcard;
             BodyStructurePart* photo = Add(root, Part(kMimeImage, kMimeJpeg, "IMAGE", "JPEG"));
             // For this file name the row carries the contact photo column with 1 and has no
             // hidden column at all, hence the -1 in the expected row.
             photo->fileName = "ContactPicture.jpg";
         },
         {{1, {1, u"ContactPicture.jpg", u"ContactPicture.jpg", -1, 0, 1}}},
         {}},
    };
    // One back end serves the cases in turn over one connection, so their fetches form a single
    // script in the order of the cases.
    Script steps = ConstructionSteps({});
    for (const Case& c : cases) {
        // The map serves as a sorted set that merges both lists. In the calendar case expected
        // holds 2 and withoutRow holds 1. The script needs the fetch of 1 first, which appending
        // one list after the other would get wrong.
        std::map<ULONG, bool> fetched;
        for (const auto& [number, row] : c.expected) {
            fetched[number] = true;
        }
        for (const ULONG number : c.withoutRow) {
            fetched[number] = true;
        }
        for (const auto& [number, unused] : fetched) {
            StoredValuesFetched(steps, number);
        }
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyStructurePart root;
        c.build(root);
        CTableData* table = nullptr;
        ULONG count = 0;
        // Table type 4 lists attachments. The message identifier supplies the 31 of the scripted
        // fetches, and the tree supplies the parts.
        ASSERT_EQ(
            backEnd->GetTable(4, MAPI_UNICODE, OwnMessage(120, 31), &root, nullptr, &count, nullptr, &table),
            S_OK);
        const auto rows = RowsOf(table);
        // The reported count covers rows, not numbered parts: the calendar case fetches two
        // attachments and counts one.
        EXPECT_EQ(count, c.expected.size());
        ASSERT_EQ(rows.size(), c.expected.size());
        for (const auto& [number, row] : c.expected) {
            SCOPED_TRACE(number);
            // This stops the test before at() could throw on a missing number. Together with the
            // equal sizes above it also rules out unexpected rows.
            ASSERT_EQ(rows.count(number), 1u);
            const AttachmentRow& seen = rows.at(number);
            EXPECT_EQ(seen.method, row.method);
            EXPECT_EQ(seen.display, row.display);
            EXPECT_EQ(seen.fileName, row.fileName);
            EXPECT_EQ(seen.hidden, row.hidden);
            EXPECT_EQ(seen.flags, row.flags);
            EXPECT_EQ(seen.contactPhoto, row.contactPhoto);
        }
        table->Release();
    }
    // Left empty on request: no command.
    BodyStructurePart root;
    cases[0].build(root);
    CTableData* empty = nullptr;
    // The fifth argument asks for the empty table. It is a bare non-null mark and no real address,
    // where the calls above pass null. The script has only the logout left, so a fetch sent here
    // would fail it.
    ASSERT_EQ(backEnd->GetTable(4, 0, OwnMessage(120, 31), &root, reinterpret_cast<void*>(1), nullptr,
                                nullptr, &empty),
              S_OK);
    EXPECT_TRUE(RowsOf(empty).empty());
    empty->Release();
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The MIME tag of an attachment row is "type/subtype" in lower case. The body structure reader
// keeps a type's or subtype's text only when it has no keyword for it, so known ones are named by
// their keyword; a part without a type counts as text/plain.
TEST_F(ServerBackEndTablesTest, AttachmentRowsNameTheirPartsTypeAndSubtype) {
    // The codes and texts are given as the reader would leave them, with an empty text wherever
    // the code already names the type or subtype.
    struct Case {
        std::uint8_t type;
        std::uint8_t subtype;
        const char* typeText;
        const char* subtypeText;
        const char16_t* tag;
    };
    // Type and subtype are resolved separately. "X-Thing" has no keyword and is lowered from its
    // text, while its subtype comes from the keyword, giving x-thing/octet-stream. With the ZIP
    // part it is the other way round.
    const std::vector<Case> cases = {
        {kMimeApplication, kMimePdf, "", "", u"application/pdf"},
        {kMimeApplication, kMimeOctetStream, "", "", u"application/octet-stream"},
        {kMimeImage, kMimeJpeg, "", "", u"image/jpeg"},
        {kMimeText, kMimePlain, "", "", u"text/plain"},
        {kMimeText, kMimeCalendar, "", "", u"text/calendar"},
        {kMimeText, kMimeVcard, "", "", u"text/vcard"},
        {kMimeMessage, kMimeRfc822, "", "", u"message/rfc822"},
        {kMimeApplication, kMimeOther, "", "ZIP", u"application/zip"},
        {kMimeOther, kMimeOther, "Model", "STL", u"model/stl"},
        {kMimeOther, kMimeOctetStream, "X-Thing", "", u"x-thing/octet-stream"},
        {kMimeNotSet, kMimeNotSet, "", "", u"text/plain"},
    };
    Script steps = ConstructionSteps({});
    // Attachment numbers start at 1, so the part made from cases[k - 1] is fetched as number k.
    for (std::size_t k = 1; k <= cases.size(); ++k) {
        StoredValuesFetched(steps, static_cast<ULONG>(k));
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    BodyStructurePart root;
    root.type = kMimeMultipart;
    root.subtype = kMimeMixed;
    for (const Case& c : cases) {
        BodyStructurePart* part = Add(root, Part(c.type, c.subtype, c.typeText, c.subtypeText));
        // Every part gets this flag and a file name, the text, calendar and card types included,
        // so that each of them has a row and a tag to compare.
        part->flags = BodyStructurePart::kAttachment;
        part->fileName = "file.bin";
    }
    CTableData* table = nullptr;
    // The count argument is null here, so the caller may leave that result out.
    ASSERT_EQ(backEnd->GetTable(4, MAPI_UNICODE, OwnMessage(120, 31), &root, nullptr, nullptr, nullptr, &table),
              S_OK);
    const auto rows = RowsOf(table);
    ASSERT_EQ(rows.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k + 1);
        ASSERT_EQ(rows.count(static_cast<ULONG>(k + 1)), 1u);
        // The case index is shifted by one against the attachment number: row 1 answers for
        // cases[0].
        EXPECT_EQ(rows.at(static_cast<ULONG>(k + 1)).mimeTag, cases[k].tag);
    }
    table->Release();
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The receive folders always hold the four fixed rows, "IPC" pointing at the root folder; rows made
// from open objects carry the keys and store columns; a normal message's row is not served here.
TEST_F(ServerBackEndTablesTest, ReceiveFoldersAndRowsOfOpenObjects) {
    ScriptedServer server;
    // No step stands between construction and logout, so everything in this test must be answered
    // without a command.
    ASSERT_TRUE(server.Start(ConstructionSteps({}).Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    CTableData* folders = nullptr;
    StoreEntryId store = OwnMessage(120, 31);
    // The helper makes an identifier for a message. Overwriting the type with 1, MAPI_STORE, turns
    // it into one for the store that the receive folders belong to.
    store.type = 1;
    ASSERT_EQ(backEnd->GetTable(16, MAPI_UNICODE, store, nullptr, nullptr, nullptr, nullptr, &folders), S_OK);
    std::map<std::u16string, ULONG> classes;
    for (ULONG k = 0;; ++k) {
        SRow* row = nullptr;
        if (FAILED(folders->HrEnumRow(k, &row)) || row == nullptr) {
            break;
        }
        // Both values start out empty for each row, so a row lacking a column cannot inherit the
        // one before it.
        std::u16string messageClass;
        ULONG folder = 0;
        for (ULONG v = 0; v < row->cValues; ++v) {
            if (row->lpProps[v].ulPropTag == PR_MESSAGE_CLASS_W) {
                messageClass = reinterpret_cast<const char16_t*>(row->lpProps[v].Value.lpszW);
            }
            if (row->lpProps[v].ulPropTag == PR_ENTRYID) {
                // The identifier is read in place inside the row's buffer, and only its number is
                // kept, because the buffer is freed at the end of the pass.
                folder = reinterpret_cast<const StoreEntryId*>(row->lpProps[v].Value.bin.lpb)->objectNumber;
            }
        }
        classes[messageClass] = folder;
        (void)MAPIFreeBuffer(row);
    }
    // The scripted session numbers its folders from 200, so 212 is the session folder with index
    // 12 and 201 the one with index 1. Comparing whole maps also catches a surplus class.
    EXPECT_EQ(classes, (std::map<std::u16string, ULONG>{
                           {u"", 212}, {u"IPM.Note", 212}, {u"Report.IPM", 212}, {u"IPC", 201}}));
    folders->Release();

    CTableData* table = nullptr;
    // This table starts empty and is indexed by PR_INSTANCE_KEY. That lets the row written by
    // UpdateTableRow be looked up by its key below.
    ASSERT_EQ(CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                              nullptr, TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr, &table, MAPI_UNICODE),
              S_OK);
    // The object's own properties hold just the size, so the other columns checked below must have
    // been added by the back end.
    PropValueList props;
    SPropValue size{};
    size.ulPropTag = PR_ATTACH_SIZE;
    size.Value.l = 77;
    ASSERT_EQ(props.Set(&size, 0), 0);
    // The row buffer and its capacity belong to the caller and are passed to several calls. They
    // start as null and 0, and the first call makes room for at least eight columns.
    SPropValue* row = nullptr;
    ULONG capacity = 0;
    StoreEntryId attachment = OwnMessage(120, 31);
    // Type 7 is MAPI_ATTACH. The number 3 must come back both as the attachment number column and
    // as the row's instance key.
    attachment.type = 7;
    attachment.attachmentNumber = 3;
    EXPECT_EQ(
        backEnd->UpdateTableRow(4, 0x3F, OwnMessage(120, 31), attachment, props, &row, &capacity, table, 0),
        S_OK);
    EXPECT_GE(capacity, 8u);
    ULONG number = 3;
    SPropValue key{};
    key.ulPropTag = PR_INSTANCE_KEY;
    // The key is the attachment number as its four raw bytes. The binary points at the local
    // variable, which has to live until the query is done.
    key.Value.bin = {4, reinterpret_cast<BYTE*>(&number)};
    SRow* stored = nullptr;
    ASSERT_EQ(table->HrQueryRow(&key, &stored, nullptr), S_OK);
    ASSERT_NE(stored, nullptr);
    // Looking up a missing tag in this map yields 0. The values expected below are all different
    // from 0, so an absent column fails its check too.
    std::map<ULONG, LONG> longs;
    for (ULONG v = 0; v < stored->cValues; ++v) {
        if (PROP_TYPE(stored->lpProps[v].ulPropTag) == PT_LONG) {
            longs[stored->lpProps[v].ulPropTag] = stored->lpProps[v].Value.l;
        }
    }
    (void)MAPIFreeBuffer(stored);
    EXPECT_EQ(longs[PR_ATTACH_SIZE], 77);
    EXPECT_EQ(longs[PR_ACCESS_LEVEL], 7);
    EXPECT_EQ(longs[PR_ATTACH_NUM], 3);
    EXPECT_EQ(longs[PR_STORE_SUPPORT_MASK], 0x53BFD);
    // Type 2, a message row, and type 9 are both refused with the same result, although the buffer
    // is already there and large enough.
    EXPECT_EQ(backEnd->UpdateTableRow(2, 3, OwnMessage(120, 31), OwnMessage(120, 31), props, &row, &capacity,
                                      table, 0),
              MAPI_E_NO_SUPPORT);
    EXPECT_EQ(backEnd->UpdateTableRow(9, 3, OwnMessage(120, 31), OwnMessage(120, 31), props, &row, &capacity,
                                      table, 0),
              MAPI_E_NO_SUPPORT);
    // Type 4 worked above. Here the null row pointer alone makes the call invalid.
    EXPECT_EQ(backEnd->UpdateTableRow(4, 3, OwnMessage(120, 31), OwnMessage(120, 31), props, nullptr,
                                      &capacity, table, 0),
              E_INVALIDARG);
    // The row buffer is returned through HeapFreeBlock, unlike the queried row, which went back
    // through MAPIFreeBuffer.
    HeapFreeBlock(&row);
    table->Release();
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Both list commands ask for these items in this order, and the script compares the text, so a
// change in the request has to be repeated here.
const char kListItems[] =
    "MESSAGES UNSEEN AMESSAGES MYRIGHTS SYNCKEY FUSERID FUID FPARENTUSERID FPARENTUID FTYPE";

// Makes the server's line for one folder of user 13. ListLine("Work/Projects", 121, 120) ends in
// "FUID 121 FPARENTUSERID 13 FPARENTUID 120 FTYPE NORMAL)".
std::string ListLine(const std::string& name, std::uint32_t folder, std::uint32_t parent) {
    return "* LIST (\\HasNoChildren) \"/\" " + name +
           " (MESSAGES 3 UNSEEN 1 AMESSAGES 0 MYRIGHTS (r) SYNCKEY 1_2 " + "FUSERID 13 FUID " +
           std::to_string(folder) + " FPARENTUSERID 13 FPARENTUID " + std::to_string(parent) +
           " FTYPE NORMAL)";
}

// A hierarchy table lists one level, or with flag 0x1 the whole tree; each row carries the
// folder's keys, its entry identifier twice (PR_ENTRYID and 0x66700102), the store columns and
// object type 3.
TEST_F(ServerBackEndTablesTest, HierarchyTablesListOneLevelOrTheWholeTree) {
    Script steps = ConstructionSteps({});
    // In IMAP patterns "%" stops at the hierarchy separator and "*" does not, so the first request
    // yields only Projects and the second also yields Old below it. Only the first one asks for
    // stored properties.
    steps
        .Then(testing::Exchange(std::string("VYNLIST (13 120) \"%\" (") + kListItems + " PROPS 1024 ())",
                                {ListLine("Work/Projects", 121, 120)}))
        .Then(testing::Exchange(
            std::string("VYNLIST (13 120) \"*\" (") + kListItems + ")",
            {ListLine("Work/Projects", 121, 120), ListLine("Work/Projects/Old", 122, 121)}));
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    StoreEntryId folder = OwnMessage(0, 120);
    // Type 3 is MAPI_FOLDER. With it the identifier names folder 120, the starting point in both
    // scripted requests.
    folder.type = 3;
    // The rounds follow the order of the script: one level with one row, then the whole tree with
    // two. The second value sets bit 0x1 together with a high bit.
    for (const auto& [flags, expected] :
         {std::pair{MAPI_UNICODE, 1u}, std::pair{MAPI_UNICODE | 0x40000001u, 2u}}) {
        CTableData* table = nullptr;
        ASSERT_EQ(backEnd->GetTable(1, flags, folder, nullptr, nullptr, nullptr, nullptr, &table), S_OK);
        ULONG rows = 0;
        for (ULONG k = 0;; ++k) {
            SRow* row = nullptr;
            if (FAILED(table->HrEnumRow(k, &row)) || row == nullptr) {
                break;
            }
            ++rows;
            // Both pointers lead into the row's buffer, so the comparisons below have to come
            // before it is freed.
            const SBinary* entry = nullptr;
            const SBinary* copy = nullptr;
            LONG objectType = 0;
            for (ULONG v = 0; v < row->cValues; ++v) {
                const SPropValue& value = row->lpProps[v];
                if (value.ulPropTag == PR_ENTRYID) {
                    entry = &value.Value.bin;
                } else if (value.ulPropTag == 0x66700102) {
                    copy = &value.Value.bin;
                } else if (value.ulPropTag == PR_OBJECT_TYPE) {
                    objectType = value.Value.l;
                }
            }
            ASSERT_NE(entry, nullptr);
            ASSERT_NE(copy, nullptr);
            ASSERT_EQ(entry->cb, 36u);
            // The copy is read with its own length, so a shorter or longer copy shows as a
            // difference too.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(entry->lpb), 36),
                      std::string(reinterpret_cast<char*>(copy->lpb), copy->cb));
            // Rows keep the order of the server's lines: row 0 is folder 121 and row 1 is folder
            // 122.
            EXPECT_EQ(reinterpret_cast<const StoreEntryId*>(entry->lpb)->objectNumber, 121u + k);
            EXPECT_EQ(objectType, 3);
            (void)MAPIFreeBuffer(row);
        }
        EXPECT_EQ(rows, expected);
        table->Release();
    }
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The outgoing queue: the folder's drafts by UID, one row each with its entry identifier and flags;
// an empty sort sends no fetch.
TEST_F(ServerBackEndTablesTest, TheOutgoingQueueListsTheFoldersDrafts) {
    const std::string date = "Date: Tue, 08 Dec 2026 10:30:00 +0100\r\n\r\n";
    // An IMAP literal announces its exact byte count, so the count is taken from the text. The
    // date line is 37 characters, and the two line ends make it {41}.
    const std::string dateItem =
        "BODY[HEADER.FIELDS (DATE)] {" + std::to_string(date.size()) + "}\r\n" + date;
    Script steps = ConstructionSteps({});
    // The folder is selected once, for the first table. The second table goes straight to its sort
    // on the folder that is still selected.
    steps.Then(testing::Exchange("VYNSELECT (13 130 0)", {"* 2 EXISTS"}))
        .Then(testing::Exchange("UID SORT (UID) UTF-8 DRAFT", {"* SORT 7 9"}))
        .Cmd(
            "UID FETCH 7,9 (UID FLAGS PROPS 0 1024 (983104 235339779 236191747) BODY.PEEK[HEADER.FIELDS "
            "(DATE)])")
        .Send({"* 1 FETCH (UID 7 FLAGS (\\Draft) " + dateItem + ")\r\n",
               "* 2 FETCH (UID 9 FLAGS (\\Seen \\Draft) " + dateItem + ")\r\n${tag} OK done\r\n"})
        .Then(testing::Exchange("UID SORT (UID) UTF-8 DRAFT", {"* SORT"}));
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    StoreEntryId folder = OwnMessage(0, 130);
    folder.type = 3;
    // The same request is made twice. The first sort answers 7 and 9, which one fetch covers, and
    // the second answers nothing.
    for (const ULONG expectedRows : {2u, 0u}) {
        CTableData* table = nullptr;
        ASSERT_EQ(backEnd->GetTable(32, MAPI_UNICODE, folder, nullptr, nullptr, nullptr, nullptr, &table),
                  S_OK);
        std::map<ULONG, LONG> flagsByUid;
        for (ULONG k = 0;; ++k) {
            SRow* row = nullptr;
            if (FAILED(table->HrEnumRow(k, &row)) || row == nullptr) {
                break;
            }
            ULONG uid = 0;
            LONG flags = 0;
            for (ULONG v = 0; v < row->cValues; ++v) {
                if (row->lpProps[v].ulPropTag == PR_ENTRYID) {
                    uid = reinterpret_cast<const StoreEntryId*>(row->lpProps[v].Value.bin.lpb)->objectNumber;
                } else if (row->lpProps[v].ulPropTag == PR_MESSAGE_FLAGS) {
                    flags = row->lpProps[v].Value.l;
                }
            }
            flagsByUid[uid] = flags;
            (void)MAPIFreeBuffer(row);
        }
        EXPECT_EQ(flagsByUid.size(), expectedRows);
        if (expectedRows == 2) {
            // The sum is MSGFLAG_SUBMIT, 4, and MSGFLAG_UNSENT, 8. Message 9 also has \Seen, which
            // adds MSGFLAG_READ, 1, making 13.
            EXPECT_EQ(flagsByUid[7], 4 | 8);
            EXPECT_EQ(flagsByUid[9], 4 | 8 | 1);
        }
        table->Release();
    }
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

}  // namespace
}  // namespace sorvan

// The BODYSTRUCTURE part tree: its walks and tests on trees built by hand, and the structure
// rules of the FETCH reply on server texts (in single mode against the scripted server).
#include "mapi/protocol/reply/body_structure_part.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/mail/mime_keywords.h"
#include "mapi/protocol/reply/reply_test_support.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {
namespace {

using testing::ScriptedReply;
using testing::ScriptedServer;

// Builds a child under `parent`, which owns it; the returned pointer is for looking at the part
// and changing it. AddChild fills in the parent link and the index.
BodyStructurePart* Add(BodyStructurePart& parent, std::uint8_t type, std::uint8_t subtype,
                       std::uint32_t flags = 0, const char* name = "") {
    auto child = std::make_unique<BodyStructurePart>();
    child->type = type;
    child->subtype = subtype;
    child->flags = flags;
    child->name = name;
    child->size = 10;
    // A part whose size is not known is no attachment whatever else it holds, so the trees here
    // need this set.
    child->sizeKnown = 1;
    return parent.AddChild(std::move(child));
}

// Prepares a part that already exists, mostly a root. Flags, names and children are left as they
// are.
void Set(BodyStructurePart& part, std::uint8_t type, std::uint8_t subtype) {
    part.type = type;
    part.subtype = subtype;
    part.size = 100;
    part.sizeKnown = 1;
}

TEST(BodyStructurePartTest, SinglePartTextMessage) {
    BodyStructurePart root;
    Set(root, kMimeText, kMimePlain);
    EXPECT_EQ(root.GetPartNumber(), "1");
    // This call also marks. Before it the part has flags 0 and no name, which IsAttachment would
    // count as a file; the mark set first turns that into a plain body.
    EXPECT_FALSE(root.HasAttachments());
    EXPECT_EQ(root.flags, BodyStructurePart::kPlainBody);
    EXPECT_TRUE(root.IsRoot());
    EXPECT_EQ(root.codePage, 1252u);
}

TEST(BodyStructurePartTest, PartNumbersAsImapCountsThem) {
    // mixed: 1 text, 2 message/rfc822 whose body is alternative (2.1 text, 2.2 html), 3 signed
    // (3.1 text, 3.2 signature).
    BodyStructurePart root;
    Set(root, kMimeMultipart, kMimeMixed);
    BodyStructurePart* text = Add(root, kMimeText, kMimePlain);
    BodyStructurePart* message = Add(root, kMimeMessage, kMimeRfc822);
    // The message's single body. It has index 1 under the message, but that index does not show in
    // the numbers of the parts inside it.
    BodyStructurePart* alternative = Add(*message, kMimeMultipart, kMimeAlternative);
    BodyStructurePart* plain = Add(*alternative, kMimeText, kMimePlain);
    BodyStructurePart* html = Add(*alternative, kMimeText, kMimeHtml);
    BodyStructurePart* signedPart = Add(root, kMimeMultipart, kMimeSigned);
    BodyStructurePart* signedText = Add(*signedPart, kMimeText, kMimePlain);
    BodyStructurePart* signature = Add(*signedPart, kMimeApplication, kMimeOther);
    EXPECT_EQ(text->GetPartNumber(), "1");
    EXPECT_EQ(message->GetPartNumber(), "2");
    // Own index 1, then the alternative is skipped because its parent is a message below the root,
    // then the message's 2.
    EXPECT_EQ(plain->GetPartNumber(), "2.1");
    EXPECT_EQ(html->GetPartNumber(), "2.2");
    // A signed part inside the tree does count for its children: own index 1 after the signed
    // part's 3.
    EXPECT_EQ(signedText->GetPartNumber(), "3.1");
    EXPECT_EQ(signature->GetPartNumber(), "3.2");
    EXPECT_EQ(signature->index, 2u);
    // Depth counts each parent link (alternative, message, root), so it is 3 although the part
    // number has just two pieces.
    EXPECT_EQ(html->Depth(), 3);
}

TEST(BodyStructurePartTest, SignedRootNumbersItsChildrenFromOne) {
    BodyStructurePart root;
    Set(root, kMimeMultipart, kMimeSigned);
    BodyStructurePart* first = Add(root, kMimeText, kMimePlain);
    Add(root, kMimeApplication, kMimeOther);
    // The climb stops before the root, so the child's own index is the whole number.
    EXPECT_EQ(first->GetPartNumber(), "1");
    // A signed node omits its own index and a root has nothing above it, so no piece is left.
    EXPECT_EQ(root.GetPartNumber(), "");
}

// One part on its own and the expected answer. `name` labels the case in failure output;
// `partName` is what goes into the part.
struct AttachmentCase {
    const char* name;
    std::uint8_t type;
    std::uint8_t subtype;
    std::uint32_t flags;
    const char* partName;
    bool attachment;
};

TEST(BodyStructurePartTest, AttachmentTest) {
    // The cases reach different exits of IsAttachment. Disposition alone gives 0x10 and passes the
    // mask; the JPEG has flags 0 and no name and passes on the last line. The plain body fails
    // there because of its mark, while the HTML body passes by its name. The calendar part has
    // 0x50, which the mask does not reduce to 0x10, and it has no name to fall back on.
    const AttachmentCase cases[] = {
        {"text with disposition attachment and no name", kMimeText, kMimePlain,
         BodyStructurePart::kAttachment, "", true},
        {"image without name or disposition", kMimeImage, kMimeJpeg, 0, "", true},
        {"plain body", kMimeText, kMimePlain, BodyStructurePart::kPlainBody, "", false},
        {"named body part", kMimeText, kMimeHtml, BodyStructurePart::kHtmlBody, "page.html", true},
        {"calendar part with disposition", kMimeText, kMimeCalendar,
         BodyStructurePart::kAttachment | BodyStructurePart::kCalendar, "", false},
    };
    for (const AttachmentCase& c : cases) {
        SCOPED_TRACE(c.name);
        BodyStructurePart part;
        Set(part, c.type, c.subtype);
        part.flags = c.flags;
        part.name = c.partName;
        EXPECT_EQ(part.IsAttachment(), c.attachment);
    }
    // A fresh part has `sizeKnown` 0, which is tested first. Its flags of 0 and empty names would
    // otherwise make it an attachment.
    BodyStructurePart unsized;
    EXPECT_FALSE(unsized.IsAttachment());
}

// A report's notification part is the report's only inside a multipart/report; elsewhere (and
// with the report of another kind) such a part is a file as any other.
TEST(BodyStructurePartTest, OnlyAReportsNotificationPartIsNoAttachment) {
    // The first two rows differ in letter case alone. Each of the others changes one of the three
    // texts, so each text is shown to be needed.
    const struct {
        const char* parent;
        const char* type;
        const char* subtype;
        bool receipt;
    } cases[] = {
        {"REPORT", "MESSAGE", "DISPOSITION-NOTIFICATION", true},
        {"report", "message", "disposition-notification", true},
        {"MIXED", "MESSAGE", "DISPOSITION-NOTIFICATION", false},
        {"REPORT", "MESSAGE", "DELIVERY-STATUS", false},
        {"REPORT", "APPLICATION", "DISPOSITION-NOTIFICATION", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.parent) + " " + c.type + "/" + c.subtype);
        BodyStructurePart root;
        // Type and subtype numbers are the same for each row, also for the one named APPLICATION;
        // just the texts tell the cases apart.
        Set(root, kMimeMultipart, kMimeOther);
        root.subtypeText = c.parent;
        Add(root, kMimeText, kMimePlain);
        BodyStructurePart* part = Add(root, kMimeOther, kMimeOther);
        part->typeText = c.type;
        part->subtypeText = c.subtype;
        EXPECT_EQ(IsReadReceiptReport(root), c.receipt);
        // The part has no name and flags 0, so once the report rule does not apply it counts as an
        // attachment.
        EXPECT_EQ(part->IsAttachment(), !c.receipt);
        // The text part is marked as the plain body in this call, so the answer for the tree rests
        // on the second part alone.
        EXPECT_EQ(root.HasAttachments(), !c.receipt);
    }
}

TEST(BodyStructurePartTest, ServerFooterIsNeverTheBody) {
    BodyStructurePart root;
    Set(root, kMimeMultipart, kMimeMixed);
    // Placed before the real body: a search for the first plain text part would stop here if
    // footers were not excluded.
    BodyStructurePart* footer = Add(root, kMimeText, kMimePlain, 0, "Signature.txt");
    BodyStructurePart* body = Add(root, kMimeText, kMimePlain);
    EXPECT_TRUE(footer->IsServerFooterPart());
    EXPECT_TRUE(root.HasAttachments());
    // Find passes over the footer and takes the next sibling. The footer keeps flags 0 and its
    // name, which makes it an attachment.
    EXPECT_EQ(footer->flags & BodyStructurePart::kPlainBody, 0u);
    EXPECT_NE(body->flags & BodyStructurePart::kPlainBody, 0u);
    EXPECT_TRUE(footer->IsAttachment());
}

// A calendar part is a body, unless its import failed and it was made an attachment: then the
// message has an attachment, also when asked again.
TEST(BodyStructurePartTest, ACalendarPartMadeAnAttachmentStaysOne) {
    for (const bool failed : {false, true}) {
        SCOPED_TRACE(failed ? "import failed" : "imported");
        BodyStructurePart root;
        Set(root, kMimeMultipart, kMimeAlternative);
        Add(root, kMimeText, kMimePlain);
        BodyStructurePart* calendar = Add(root, kMimeText, kMimeCalendar);
        // Puts both marks in place: the text gets kPlainBody and the calendar part kCalendar.
        // Neither has a name, so no attachment is left.
        EXPECT_FALSE(root.HasAttachments());
        EXPECT_EQ(calendar->flags, BodyStructurePart::kCalendar);
        if (failed) {
            // Replaces kCalendar rather than adding to it. HasAttachments leaves the part alone
            // just when the flags are exactly this value.
            calendar->flags = BodyStructurePart::kAttachment;
        }
        const ULONG expected = failed ? BodyStructurePart::kAttachment : BodyStructurePart::kCalendar;
        // The second round shows that the first left the flags as they were. If kCalendar were
        // added to kAttachment, the 0x50 would no longer count as an attachment.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(root.HasAttachments(), failed);
            EXPECT_EQ(calendar->flags, expected);
        }
    }
}

TEST(BodyStructurePartTest, AppleDoubleIsNoAttachmentButItsChildrenAreTested) {
    BodyStructurePart root;
    Set(root, kMimeMultipart, kMimeMixed);
    // With a child below it, this part is judged as a container and multipart/mixed is not a kind
    // that counts as one file. The walk then goes on to the child, which counts by its name.
    BodyStructurePart* apple = Add(root, kMimeMultipart, kMimeMixed, BodyStructurePart::kAppleDouble);
    Add(*apple, kMimeApplication, kMimeOctetStream, 0, "resource");
    EXPECT_FALSE(apple->IsAttachment());
    EXPECT_TRUE(root.HasAttachments());
    // Without children the container rule does not apply, and the kAppleDouble flag is what
    // returns false.
    BodyStructurePart lone;
    Set(lone, kMimeMultipart, kMimeMixed);
    lone.flags = BodyStructurePart::kAppleDouble;
    EXPECT_FALSE(lone.HasAttachments());
}

TEST(BodyStructurePartTest, FindDoesNotEnterAttachmentsButAnyDoes) {
    BodyStructurePart root;
    Set(root, kMimeMultipart, kMimeMixed);
    // A message with a child counts as one attachment, so this node is the border that Find stops
    // at.
    BodyStructurePart* message = Add(root, kMimeMessage, kMimeRfc822);
    BodyStructurePart* inner = Add(*message, kMimeText, kMimeHtml);
    inner->partNumber = 7;
    // The HTML part lies inside the message. Find offers the message itself, does not enter it and
    // has no further sibling to try.
    EXPECT_EQ(root.Find(IsHtmlBodyPart), nullptr);
    EXPECT_TRUE(root.Any(IsHtmlBodyPart));
    // A search by number enters attachments, as Any does.
    EXPECT_EQ(root.FindById(7), inner);
    // No node carries 6, so the start value comes back unchanged; 7 is taken by the inner part and
    // moves on to 8.
    EXPECT_EQ(root.NextFreeAttachNumber(6), 6u);
    EXPECT_EQ(root.NextFreeAttachNumber(7), 8u);
    // Numbers the attachment table gave are taken too.
    message->attachNumber = 8;
    // Two steps now: 7 is a `partNumber` and 8 an `attachNumber`, on two different nodes.
    EXPECT_EQ(root.NextFreeAttachNumber(7), 9u);
    // The numbers in use lie above the start, so they do not matter. The search gives the first
    // gap, not one more than the highest.
    EXPECT_EQ(root.NextFreeAttachNumber(1), 1u);
}

TEST(BodyStructurePartTest, CodePagesFromCharsets) {
    // The cp names cover both letter cases and a mixed one, since they are rewritten before the
    // lookup. The last row is not found, so the part keeps the 1252 it was created with.
    const struct {
        const char* charset;
        std::uint32_t codePage;
    } cases[] = {{"cp1251", 1251}, {"CP1251", 1251},      {"Cp1250", 1250},
                 {"utf-8", 65001}, {"iso-8859-2", 28592}, {"no-such-charset", 1252}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.charset);
        BodyStructurePart part;
        part.SetCharset(c.charset);
        EXPECT_EQ(part.codePage, c.codePage);
        // The part's own page is not 0, so no ancestor is asked and both values agree.
        EXPECT_EQ(part.GetPartCodePage(), c.codePage);
    }
}

TEST(BodyStructurePartTest, SetHasAttachFromBodyStructure) {
    PropValueList list;
    SPropValue flags{};
    flags.ulPropTag = PR_MESSAGE_FLAGS;
    // Another bit is already set, to show that the new one is added beside it: 1 | 0x10 = 0x11.
    flags.Value.l = 1;
    ASSERT_EQ(list.Set(&flags, 0), 0);
    BodyStructurePart root;
    Set(root, kMimeMultipart, kMimeMixed);
    Add(root, kMimeText, kMimePlain);
    // Nameless, without disposition and matched by none of the body predicates, so it stays at
    // flags 0 and counts as an attachment.
    Add(root, kMimeImage, kMimeGif);
    EXPECT_EQ(SetHasAttachFromBodyStructure(&root, &list), 1);
    EXPECT_EQ(testing::Long(list, PR_MESSAGE_FLAGS), 0x11);
    EXPECT_EQ(testing::Prop(list, PR_HASATTACH)->Value.b, 1);
    // The new property is marked as changed.
    EXPECT_EQ(list.GetFlags(PR_HASATTACH), kPropChanged);
    EXPECT_EQ(SetHasAttachFromBodyStructure(nullptr, &list), 0);
    EXPECT_EQ(SetHasAttachFromBodyStructure(&root, nullptr), 0);
}

// A long run of siblings is freed without a deep recursion.
TEST(BodyStructurePartTest, ManySiblingsAreFreed) {
    auto root = std::make_unique<BodyStructurePart>();
    for (int i = 0; i < 200000; ++i) {
        auto child = std::make_unique<BodyStructurePart>();
        // Links each new child in at the front by hand. AddChild walks to the end of the list,
        // which for 200000 children would add up to about 20 billion steps. Parent and index are
        // not set, and freeing does not read them.
        child->nextSibling = std::move(root->firstChild);
        root->firstChild = std::move(child);
    }
    // The destructor runs Clear, which unlinks each child before freeing it. Left linked, each
    // destructor would call that of the next sibling, 200000 calls deep.
    root.reset();
}

// What one part looks like after the structure rules.
struct PartView {
    // GetPartNumber's text, not the `partNumber` field, which is a separate number the server may
    // send.
    std::string number;
    int type;
    int subtype;
    int encoding;
    std::uint32_t size;
    std::string name;
    std::string fileName;
    std::uint32_t flags;
    std::uint32_t codePage;
};

// Lists a part before its children, so the first entry is the root and the rest follow in the
// order of the expected tables.
void Collect(BodyStructurePart& part, std::vector<PartView>* out) {
    out->push_back({part.GetPartNumber(), part.type, part.subtype, part.encoding, part.size, part.name,
                    part.fileName, part.flags, part.codePage});
    for (BodyStructurePart* child = part.FirstChild(); child != nullptr; child = child->NextSibling()) {
        Collect(*child, out);
    }
}

// One BODYSTRUCTURE text and the parts it must give, in Collect's order. The start of `name` also
// selects the extra checks further down.
struct StructureCase {
    const char* name;
    std::string structure;
    std::vector<PartView> parts;
};

TEST(BodyStructureRulesTest, ReadsServerStructures) {
    // In the tables a mixed root and its first child both have number "1", since the root gives
    // its own index and the child's climb stops below it. An embedded message takes its envelope's
    // subject as its name, and its multipart body shares both the message's size and the number
    // "2.1" of its first part. A flags value of 0x10 comes from the attachment disposition, 0x100
    // from the APPLEDOUBLE subtype.
    const StructureCase cases[] = {
        {"text",
         R"(("TEXT" "PLAIN" ("CHARSET" "cp1251") NIL NIL "7BIT" 12 1 NIL NIL NIL NIL))",
         {{"1", kMimeText, kMimePlain, kMime7Bit, 12, "", "", 0, 1251}}},
        {"mixed with a named attachment",
         R"((("text" "plain" ("charset" "utf-8") NIL NIL "7bit" 5 0 NIL NIL NIL NIL)("application" "octet-stream" ("name" "a.bin") NIL NIL "base64" 4 NIL ("attachment" ("filename" "b.bin")) NIL NIL) "mixed" ("boundary" "XYZ") NIL NIL NIL))",
         {{"1", kMimeMultipart, kMimeMixed, 0, 0, "", "", 0, 1252},
          {"1", kMimeText, kMimePlain, kMime7Bit, 5, "", "", 0, 65001},
          {"2", kMimeApplication, kMimeOctetStream, kMimeBase64, 4, "a.bin", "b.bin", 0x10, 1252}}},
        {"embedded message",
         R"((("TEXT" "PLAIN" NIL NIL NIL "7BIT" 3 1 NIL NIL NIL NIL)("MESSAGE" "RFC822" NIL NIL NIL "7BIT" 300 (NIL "Inner subject" NIL NIL NIL NIL NIL NIL NIL NIL) (("TEXT" "PLAIN" NIL NIL NIL "QUOTED-PRINTABLE" 10 1 NIL NIL NIL NIL)("TEXT" "HTML" NIL NIL NIL "8BIT" 20 1 NIL NIL NIL NIL) "ALTERNATIVE" NIL NIL NIL NIL) 12 NIL NIL NIL NIL) "MIXED" NIL NIL NIL NIL))",
         {{"1", kMimeMultipart, kMimeMixed, 0, 0, "", "", 0, 1252},
          {"1", kMimeText, kMimePlain, kMime7Bit, 3, "", "", 0, 1252},
          {"2", kMimeMessage, kMimeRfc822, kMime7Bit, 300, "Inner subject", "", 0, 1252},
          {"2.1", kMimeMultipart, kMimeAlternative, 0, 300, "", "", 0, 1252},
          {"2.1", kMimeText, kMimePlain, kMimeQuotedPrintable, 10, "", "", 0, 1252},
          {"2.2", kMimeText, kMimeHtml, kMime8Bit, 20, "", "", 0, 1252}}},
        {"unknown type and subtype, literal name, other encoding",
         "(\"X-FOO\" \"BAR\" (\"NAME\" {5}\r\nq\"(x)) NIL NIL \"X-UUENCODE\" 7 NIL NIL NIL NIL)",
         {{"1", kMimeOther, kMimeOther, 0, 7, "q\"(x)", "", 0, 1252}}},
        {"appledouble",
         R"((("APPLICATION" "APPLEFILE" NIL NIL NIL "BASE64" 8 NIL NIL NIL NIL)("IMAGE" "GIF" NIL NIL NIL "BASE64" 9 NIL NIL NIL NIL) "APPLEDOUBLE" NIL ("ATTACHMENT" NIL) NIL NIL))",
         {{"1", kMimeMultipart, kMimeMixed, 0, 0, "", "", 0x100, 1252},
          {"1", kMimeApplication, kMimeOther, kMimeBase64, 8, "", "", 0, 1252},
          {"2", kMimeImage, kMimeGif, kMimeBase64, 9, "", "", 0, 1252}}},
        {"extension data: date and part number",
         R"(("APPLICATION" "PDF" NIL NIL NIL "BASE64" 8 NIL NIL NIL NIL 20261209T103000 42))",
         {{"1", kMimeApplication, kMimeOther, kMimeBase64, 8, "", "", 0, 1252}}},
        {"extended names: charset and language, percent bytes, specials encoded; they win over plain ones",
         R"(("APPLICATION" "OCTET-STREAM" ("NAME" "plain.bin" "NAME*" "utf-8'de'Gr%c3%BCe_a?b=c d.txt") NIL NIL "BASE64" 4 NIL ("ATTACHMENT" ("FILENAME*" "iso-8859-1''%E4.txt")) NIL NIL))",
         {{"1", kMimeApplication, kMimeOctetStream, kMimeBase64, 4,
           "=?utf-8?Q?Gr=C3=BCe=5Fa=3Fb=3Dc=20d.txt?=", "=?iso-8859-1?Q?=E4.txt?=", 0x10, 1252}}},
        {"malformed extended names are passed over",
         R"(("APPLICATION" "OCTET-STREAM" ("NAME*" "no quotes" "NAME*" "utf-8''cut%4" "NAME*" "'en'x" "NAME*" "bad charset''x" "NAME" "kept.bin") NIL NIL "BASE64" 4 NIL ("ATTACHMENT" ("FILENAME*" "utf-8''%zz")) NIL NIL))",
         {{"1", kMimeApplication, kMimeOctetStream, kMimeBase64, 4, "kept.bin", "", 0x10, 1252}}},
        {"read receipt",
         R"((("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "QUOTED-PRINTABLE" 40 3 NIL NIL NIL NIL)("MESSAGE" "DISPOSITION-NOTIFICATION" NIL NIL NIL "QUOTED-PRINTABLE" 60 NIL ("INLINE" NIL) NIL NIL) "REPORT" ("REPORT-TYPE" "disposition-notification" "BOUNDARY" "b") NIL NIL NIL))",
         {{"1", kMimeMultipart, kMimeOther, 0, 0, "", "", 0, 1252},
          {"1", kMimeText, kMimePlain, kMimeQuotedPrintable, 40, "", "", 0, 65001},
          {"2", kMimeOther, kMimeOther, kMimeQuotedPrintable, 60, "", "", 0, 1252}}},
        {"no extension data at all",
         R"(("IMAGE" "JPEG" NIL NIL NIL "BASE64" 8))",
         {{"1", kMimeImage, kMimeJpeg, kMimeBase64, 8, "", "", 0, 1252}}},
    };
    // One reply for each case in table order. The loop further down connects once for each case in
    // the same order, so the two must stay in step.
    std::vector<ScriptedReply> replies;
    for (const StructureCase& c : cases) {
        replies.push_back(
            {"* 1 FETCH (UID 5 RFC822.SIZE 999 BODYSTRUCTURE " + c.structure + ")\r\n${tag} OK\r\n"});
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(testing::RepliesScript(replies)));
    for (const StructureCase& c : cases) {
        SCOPED_TRACE(c.name);
        CImapStub stub(nullptr);
        testing::ConnectAndSend(stub, server.Port());
        PropValueList list;
        BodyStructurePart root;
        CFetchHeaderParser parser(stub.CurrentStream(), stub.Tag(), nullptr, nullptr, &stub);
        // The 5 is the UID in the scripted reply. The parser fills `root` directly, and the checks
        // below read that tree.
        ASSERT_EQ(parser.ParseMessage(5, 0, nullptr, &list, nullptr, &root, nullptr), S_OK);
        std::vector<PartView> parts;
        Collect(root, &parts);
        // Must stop the test on a mismatch, because the loop uses one index for both lists.
        ASSERT_EQ(parts.size(), c.parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            SCOPED_TRACE(i);
            // Sizes need care: in a structure with several parts the first entry is compared with
            // the reply's 999 instead of the table's value. A single part is compared with its own
            // size.
            const PartView& got = parts[i];
            const PartView& want = c.parts[i];
            EXPECT_EQ(got.number, want.number);
            EXPECT_EQ(got.type, want.type);
            EXPECT_EQ(got.subtype, want.subtype);
            EXPECT_EQ(got.encoding, want.encoding);
            // The root's size is RFC822.SIZE.
            EXPECT_EQ(got.size, i == 0 && c.parts.size() > 1 ? 999u : want.size);
            EXPECT_EQ(got.name, want.name);
            EXPECT_EQ(got.fileName, want.fileName);
            EXPECT_EQ(got.flags, want.flags);
            EXPECT_EQ(got.codePage, want.codePage);
        }
        // Matches "extension data" but not "extended names". The 42 at the end of that structure
        // lands in `partNumber`, while GetPartNumber still gives "1".
        if (std::string(c.name).starts_with("extension")) {
            EXPECT_EQ(root.partNumber, 42u);
            std::string date;
            root.date.PrintTo(&date);
            EXPECT_EQ(date, "2026/12/09 10/30/00 LOCAL");
        }
        if (std::string(c.name) == "read receipt") {
            // The report's text is its body; its notification part is no attachment.
            EXPECT_TRUE(IsReadReceiptReport(root));
            // HasAttachments changes flags, so it has to run after the comparison with the table,
            // where the text part still has 0, and before the next check, which looks for the mark
            // it sets.
            EXPECT_FALSE(root.HasAttachments());
            EXPECT_NE(root.FirstChild()->flags & BodyStructurePart::kPlainBody, 0u);
            EXPECT_TRUE(IsDispositionNotificationPart(*root.FirstChild()->NextSibling()));
        } else {
            EXPECT_FALSE(IsReadReceiptReport(root));
        }
        // For words without a keyword number the texts must survive as sent, since the numbers
        // alone (kMimeOther, and 0 for the encoding) no longer tell what they were.
        if (std::string(c.name).starts_with("unknown")) {
            EXPECT_EQ(root.typeText, "X-FOO");
            EXPECT_EQ(root.subtypeText, "BAR");
            EXPECT_EQ(root.encodingText, "X-UUENCODE");
        }
        stub.Disconnect();
    }
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The deepest part of a structure `levels` deep: multiparts around one text part (`embedded`:
// messages around it instead, each a level with its body another).
std::string NestedStructure(int levels, bool embedded) {
    // The innermost text part is level 1, so a request for one level returns it as it is.
    std::string structure = R"(("TEXT" "PLAIN" NIL NIL NIL "7BIT" 4 1))";
    if (!embedded) {
        for (int level = 1; level < levels; ++level) {
            // Each pass wraps one multipart around what is there: 32 levels take 31 passes.
            structure = "(" + structure + " \"MIXED\")";
        }
        return structure;
    }
    // Each pass adds two levels, a message and a multipart around it, so the depth is exact for
    // odd counts: 31 takes 15 passes, 1 + 2 * 15.
    for (int level = 1; level + 1 < levels; level += 2) {
        structure =
            R"(("MESSAGE" "RFC822" NIL NIL NIL "7BIT" 40 (NIL "in" NIL NIL NIL NIL NIL NIL NIL NIL) )" +
            structure + " 3)";
        // Makes the next message's body a multipart; the innermost message holds the text part
        // directly.
        structure = "(" + structure + " \"MIXED\")";
    }
    return structure;
}

// Counts levels as NestedStructure does, a part without children being 1. Depth differs, as it
// gives the root 0.
int DeepestLevel(const BodyStructurePart& part) {
    int deepest = 0;
    for (const BodyStructurePart* child = part.FirstChild(); child != nullptr; child = child->NextSibling()) {
        deepest = std::max(deepest, DeepestLevel(*child));
    }
    return deepest + 1;
}

// One limit for reading and building: a structure of kMaxBodyDepth levels is read whole; a deeper
// one is refused whole (the message is not delivered), never cut to its first levels with its
// only text part gone.
TEST(BodyStructureRulesTest, RefusesAStructureTooDeepWhole) {
    struct Case {
        int levels;
        bool embedded;
    };
    std::vector<Case> cases;
    // Close together around kMaxBodyDepth (32), where the answer changes, with a few small and
    // large depths besides.
    for (const int levels : {1, 2, 30, 31, 32, 33, 34, 35, 36, 37, 40, 64}) {
        cases.push_back({levels, false});
    }
    // Odd counts alone, which NestedStructure builds exactly. 31 is within the limit; 33 and 35
    // are beyond it.
    for (const int levels : {31, 33, 35}) {
        cases.push_back({levels, true});
    }
    std::vector<ScriptedReply> replies;
    // Two replies for each case, used by the two connections below in this order. In the second, a
    // plain message with UID 6 follows the nested one, to show whether reading goes on after a
    // refusal.
    for (const Case& c : cases) {
        replies.push_back({"* 1 FETCH (UID 5 RFC822.SIZE 999 BODYSTRUCTURE " +
                           NestedStructure(c.levels, c.embedded) + ")\r\n${tag} OK\r\n"});
        replies.push_back({"* 1 FETCH (UID 5 BODYSTRUCTURE " + NestedStructure(c.levels, c.embedded) +
                           ")\r\n* 2 FETCH (UID 6)\r\n${tag} OK\r\n"});
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(testing::RepliesScript(replies)));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.levels) + (c.embedded ? " levels of messages" : " levels"));
        // The limit itself is still allowed: 32 levels are read, 33 are refused.
        const bool whole = c.levels <= kMaxBodyDepth;
        {
            CImapStub stub(nullptr);
            testing::ConnectAndSend(stub, server.Port());
            PropValueList list;
            BodyStructurePart root;
            CFetchHeaderParser parser(stub.CurrentStream(), stub.Tag(), nullptr, nullptr, &stub);
            EXPECT_EQ(parser.ParseMessage(5, 0, nullptr, &list, nullptr, &root, nullptr),
                      whole ? S_OK : MAPI_W_ERRORS_RETURNED);
            EXPECT_EQ(parser.Delivered(), whole);
            if (whole) {
                // The exact depth shows that nothing was cut off at the bottom.
                EXPECT_EQ(DeepestLevel(root), c.levels);
                // Any is needed here: in the cases with embedded messages the text part lies
                // inside attachments, which Find does not enter.
                EXPECT_TRUE(root.Any(IsPlainBodyPart));
            } else {
                // A refused message leaves neither properties nor parts behind, not even the
                // RFC822.SIZE that stands before the structure in the reply.
                EXPECT_EQ(list.Count(), 0);
                EXPECT_EQ(root.FirstChild(), nullptr);
                EXPECT_EQ(root.size, 0u);
            }
            // A refusal concerns the message and not the connection, which has to stay usable.
            EXPECT_TRUE(stub.IsConnected());
            stub.Disconnect();
        }
        // Declared outside the block so that it outlives the parser and the connection and can be
        // asked afterwards.
        testing::RecordingCallback callback;
        {
            CImapStub stub(nullptr);
            testing::ConnectAndSend(stub, server.Port());
            CFetchHeaderParser parser(stub.CurrentStream(), stub.Tag(), nullptr, nullptr, &stub);
            EXPECT_EQ(parser.ParseWithCallback(&callback), whole ? S_OK : MAPI_W_ERRORS_RETURNED);
            stub.Disconnect();
        }
        // UID 6 is expected either way; UID 5 appears just when its structure was within the
        // limit.
        const std::vector<std::uint32_t> ended =
            whole ? std::vector<std::uint32_t>{5, 6} : std::vector<std::uint32_t>{6};
        EXPECT_EQ(callback.EndedUids(), ended);
    }
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A string no server may send (a NUL anywhere, a bare CR or LF in a quoted string) leaves its
// part out of the tree, its siblings keeping their numbers, and says so; in the root part it
// refuses the message. Line ends in a literal are a literal's right.
TEST(BodyStructureRulesTest, LeavesOutAPartWithAForbiddenString) {
    const std::string text = R"(("TEXT" "PLAIN" NIL NIL NIL "7BIT" 5 1))";
    const std::string image = R"(("IMAGE" "GIF" ("NAME" "c.gif") NIL NIL "BASE64" 9))";
    // Puts the part under test between two good ones. If it is left out, the numbers must read "1"
    // and "3": the image keeps its place and does not move up to "2".
    auto mixed = [&](const std::string& middle) { return "(" + text + middle + image + " \"MIXED\")"; };
    using namespace std::string_literals;
    // The expected result of one structure. Texts with a NUL carry the `s` suffix below, because a
    // std::string made from a plain literal would end at the NUL.
    struct Case {
        const char* name;
        std::string structure;
        HRESULT expected;
        std::vector<std::string> numbers;  // empty: refused
        // Compared only when not empty, so it matters just for the case whose middle part is kept.
        std::string middleName;
    };
    // A string in an embedded message's envelope belongs to the message, so the whole message
    // goes. A bad part deeper inside takes just itself out: message "2", its multipart "2.1" and
    // the text "2.1" remain. Literal lengths count the special characters: {5} covers the NUL, {6}
    // the CR and LF. In the last two cases the root itself is affected and no part is expected.
    const Case cases[] = {
        {"a NUL in a quoted name",
         mixed("(\"APPLICATION\" \"PDF\" (\"NAME\" \"Fo\0o.pdf\") NIL NIL \"BASE64\" 4)"s),
         MAPI_W_ERRORS_RETURNED,
         {"", "1", "3"},
         ""},
        {"an escaped NUL",
         mixed("(\"APPLICATION\" \"PDF\" (\"NAME\" \"Fo\\\0o.pdf\") NIL NIL \"BASE64\" 4)"s),
         MAPI_W_ERRORS_RETURNED,
         {"", "1", "3"},
         ""},
        {"a bare CR in a quoted file name",
         mixed("(\"APPLICATION\" \"PDF\" NIL NIL NIL \"BASE64\" 4 NIL (\"ATTACHMENT\" (\"FILENAME\" "
               "\"a\rb.pdf\")))"),
         MAPI_W_ERRORS_RETURNED,
         {"", "1", "3"},
         ""},
        {"a bare LF in a quoted subtype",
         mixed("(\"APPLICATION\" \"P\nDF\" NIL NIL NIL \"BASE64\" 4)"),
         MAPI_W_ERRORS_RETURNED,
         {"", "1", "3"},
         ""},
        {"a NUL in a literal name",
         mixed("(\"APPLICATION\" \"PDF\" (\"NAME\" {5}\r\na\0b.c) NIL NIL \"BASE64\" 4)"s),
         MAPI_W_ERRORS_RETURNED,
         {"", "1", "3"},
         ""},
        {"line ends in a literal name are kept",
         mixed("(\"APPLICATION\" \"PDF\" (\"NAME\" {6}\r\na\r\nb.c) NIL NIL \"BASE64\" 4)"),
         S_OK,
         {"", "1", "2", "3"},
         "a\r\nb.c"},
        {"a NUL in an embedded message's subject leaves out the message",
         mixed("(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 40 (NIL \"s\0s\" NIL NIL NIL NIL NIL NIL NIL NIL) "s +
               text + " 3)"),
         MAPI_W_ERRORS_RETURNED,
         {"", "1", "3"},
         ""},
        {"a NUL inside an embedded message leaves out only its part",
         mixed(
             "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 40 (NIL \"s\" NIL NIL NIL NIL NIL NIL NIL NIL) (" +
             text + "(\"TEXT\" \"X\0\" NIL NIL NIL \"7BIT\" 1 1) \"MIXED\") 3)"s),
         MAPI_W_ERRORS_RETURNED,
         {"", "1", "2", "2.1", "2.1", "3"},
         ""},
        {"in the root",
         "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf\0-8\") NIL NIL \"7BIT\" 5 1)"s,
         MAPI_W_ERRORS_RETURNED,
         {},
         ""},
        {"a quote that opens no string",
         R"(("TEXT" "PLAIN" NIL NIL NIL "7BIT" 5 "1))",
         MAPI_W_ERRORS_RETURNED,
         {},
         ""},
    };
    std::vector<ScriptedReply> replies;
    for (const Case& c : cases) {
        replies.push_back({"* 1 FETCH (UID 5 BODYSTRUCTURE " + c.structure + ")\r\n${tag} OK\r\n"});
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(testing::RepliesScript(replies)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CImapStub stub(nullptr);
        testing::ConnectAndSend(stub, server.Port());
        PropValueList list;
        BodyStructurePart root;
        CFetchHeaderParser parser(stub.CurrentStream(), stub.Tag(), nullptr, nullptr, &stub);
        EXPECT_EQ(parser.ParseMessage(5, 0, nullptr, &list, nullptr, &root, nullptr), c.expected);
        // The return value alone does not settle this: MAPI_W_ERRORS_RETURNED comes both when one
        // part was left out and when the message was refused. Delivered tells the two apart.
        EXPECT_EQ(parser.Delivered(), !c.numbers.empty());
        std::vector<PartView> parts;
        // For a refused message the list stays empty, which matches the empty `numbers` of its
        // case.
        if (parser.Delivered()) {
            Collect(root, &parts);
        }
        std::vector<std::string> numbers;
        for (const PartView& part : parts) {
            numbers.push_back(part.number);
        }
        // The root's own number is empty for a multipart.
        if (!numbers.empty()) {
            // GetPartNumber gives "1" for a multipart/mixed root, the same text as for its first
            // child. Blanking it keeps the root apart from the parts in the expected lists.
            numbers[0] = "";
        }
        EXPECT_EQ(numbers, c.numbers);
        // Holds for the parts that stay as well: a NUL must not reach a name by another way.
        for (const PartView& part : parts) {
            EXPECT_EQ(part.name.find('\0'), std::string::npos);
        }
        if (!c.middleName.empty()) {
            // Index 2 is the middle part: the root and the first text part come before it.
            ASSERT_GE(parts.size(), 3u);
            EXPECT_EQ(parts[2].name, c.middleName);
        }
        stub.Disconnect();
    }
    // The server's own verdict on the exchange, asked after the last connection is closed; its
    // errors are printed if it did not pass.
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

}  // namespace
}  // namespace sorvan

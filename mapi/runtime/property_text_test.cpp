/*
 * Checks the text made from MAPI property tags, values and restriction trees against exact
 * expected bytes, line ends and indentation included. A test fills an SPropValue or SRestriction
 * in local storage, passes it through Render or Restriction, and compares the whole string, or
 * cuts it with Lines when only some lines matter. Render takes ownership of the stream it gets
 * back and drains it, while Restriction writes into a stream of its own. The names in the output
 * come from a shared known-property table, which has to be built before a test body runs. A small
 * context class stands in for a store that can or cannot open an identifier.
 */
#include "mapi/runtime/property_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/base/stream/stream.h"
#include "lib/base/stream/stream_print.h"
#include "lib/base/stream/string_stream.h"
#include "mapi/runtime/flag_names.h"
#include "mapi/runtime/known_properties.h"

namespace sorvan {
namespace {

// The table is built before each test and freed after it, so no test depends on another having
// run. Expected names such as PR_SUBJECT need it; a test of these texts written with plain TEST
// would run without that setup.
class PropertyTextTest : public ::testing::Test {
protected:
    void SetUp() override { BuildKnownPropertyTable(); }
    void TearDown() override { FreeKnownPropertyTable(); }
};

// Takes over the caller's one reference: the stream is released here and must not be used
// afterwards. A null stream gives the same empty text as an empty one, so a test that compares
// with "" does not tell the two apart.
std::string Drain(Stream* stream) {
    std::string text;
    if (stream == nullptr) {
        return text;
    }
    char block[1024];
    // Read may return less than a block, so only the count it reports is appended; zero ends the
    // loop, and so does a negative result. Appending by count also keeps zero bytes, which the
    // UTF-16 cases rely on.
    for (std::int32_t read; (read = stream->Read(block, sizeof block)) > 0;) {
        text.append(block, static_cast<std::size_t>(read));
    }
    ReleaseStream(stream);
    return text;
}

// The defaults ask for the plainest rendering: the whole value instead of an element, raw binary,
// no context and no conversion to ASCII.
std::string Render(const SPropValue& value, std::int32_t index = -1, bool binaryAsText = false,
                   PropertyTextContext* context = nullptr, bool ascii = false) {
    return Drain(RenderPropertyValue(value, index, binaryAsText, context, ascii));
}

// Splits at CR LF. A final CR LF adds no empty line, but an empty line in the middle is kept:
// "a\r\n\r\nb\r\n" gives "a", "" and "b". Text after the last CR LF becomes a line of its own, and
// an empty text gives none, so a line count alone does not prove that the last line was ended.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// The text is copied into a string before the local stream goes out of scope.
std::string Restriction(const SRestriction* restriction, PropertyTextContext* context = nullptr) {
    StringStream out;
    WriteRestrictionText(out, restriction, context);
    return std::string(out.Text());
}

// Answers DescribeEntryId with one line, as a store that opened the object would.
class OpeningContext final : public PropertyTextContext {
public:
    explicit OpeningContext(bool opens) : opens_(opens) {}
    const SpecialFolderIds& SpecialIds() override { return ids_; }
    bool DescribeEntryId(Stream& out, ULONG size, const BYTE*) override {
        ++described;
        if (opens_) {
            // The label is padded to 22 columns, so "ObjectType" is followed by 12 spaces before
            // the colon; ForeignIdentifiers matches that spacing literally.
            StreamPrintLine(out, "%-22s: opened %u bytes", "ObjectType", static_cast<unsigned>(size));
        }
        return opens_;
    }
    void DescribeRemoteEntryId(Stream&, ULONG, const BYTE*, const char*, const char*) override {}
    int described = 0;

private:
    bool opens_;
    SpecialFolderIds ids_{};
};

// A tag holds the identifier in its high 16 bits and the type in its low 16 bits: 0x0037001F is
// identifier 0x0037 with type 0x001F. The cases sit on both sides of 0x8000 (0x7FFE is UNKNOWN,
// 0x8003 is NAMED), and PR_SUBJECT with the error type 0x000A shows that the name is still found
// when the type is not the property's usual one.
TEST_F(PropertyTextTest, FileNames) {
    struct Case {
        ULONG tag;
        std::int32_t index;
        bool binaryAsText;
        const char* name;
    };
    const Case cases[] = {
        {0x0037001F, -1, false, "PR_SUBJECT.0037001F.unicode"},
        {0x0FFF0102, -1, true, "PR_ENTRYID.0FFF0102.binary.txt"},
        {0x0FFF0102, -1, false, "PR_ENTRYID.0FFF0102.binary"},
        {0x8003001F, -1, false, "NAMED.8003001F.unicode"},
        {0x7FFE001F, -1, false, "UNKNOWN.7FFE001F.unicode"},
        {0x7FFE0101, -1, false, "UNKNOWN.7FFE0101.uknown"},
        {0x36D81102, -1, false, "PR_ADDITIONAL_REN_ENTRYIDS.36D81102.mv_binary"},
        {0x36D81102, 1, false, "PR_ADDITIONAL_REN_ENTRYIDS.36D81102.001.binary"},
        {0x36D81102, 0, true, "PR_ADDITIONAL_REN_ENTRYIDS.36D81102.000.binary.txt"},
        {0x0037000A, -1, false, "PR_SUBJECT.0037000A.error"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PropertyFileName(c.tag, c.index, c.binaryAsText), c.name);
    }
}

TEST_F(PropertyTextTest, ScalarValues) {
    char flags[kFlagTextBufferSize];
    struct Case {
        SPropValue value;
        std::string text;
    };
    std::vector<Case> cases;
    // Each value starts zeroed, so the setter fills just the union member that its tag's type
    // selects. The setter is an auto parameter because every lambda has a type of its own.
    auto add = [&](ULONG tag, auto set, std::string text) {
        SPropValue value{};
        value.ulPropTag = tag;
        set(value.Value);
        cases.push_back({value, std::move(text)});
    };
    // The 16-bit value is sign-extended before it is shown in hex, hence FFFF8000 and not 8000.
    add(
        0x66000002, [](PV& v) { v.i = -32768; }, "-32768 / FFFF8000\r\n");
    // A nonzero value other than 1 still counts as TRUE, and the stored number stays visible
    // beside the word.
    add(
        0x6600000B, [](PV& v) { v.b = 2; }, "2 / 0002 / TRUE\r\n");
    add(
        0x6600000B, [](PV& v) { v.b = 0; }, "0 / 0000 / FALSE\r\n");
    add(
        0x0037000A, [](PV& v) { v.err = static_cast<SCODE>(0x8004010F); },
        "2147746063 / 8004010F (MAPI_E_NOT_FOUND)\r\n");
    // A long is shown signed, unsigned and in hex. The second line appears because the tag is
    // PR_MESSAGE_FLAGS; its expected names come from MessageFlagsText, so this case checks that
    // the line is there and not how the flags are spelled.
    add(
        0x0E070003, [](PV& v) { v.l = 0x41; },
        "65 / 65 / 00000041\r\nMessageFlags          : " +
            std::string(MessageFlagsText(0x41, flags, sizeof flags)) + "\r\n");
    add(
        0x32EF0014, [](PV& v) { v.li.QuadPart = 1; },
        "1 / 0000000000000001\r\nLastSyncDate          : Sun, 0.01.1900 00:00:00 +0000\r\n");
    // Currency is shown as its raw 64-bit integer, without the scaling by 10,000 that the type
    // implies.
    add(
        0x66000006, [](PV& v) { v.cur.int64 = -5; }, "-5\r\n");
    add(
        0x66000000, [](PV&) {}, "UNSPECIFIED TYPE (propTag = 66000000)\r\n");
    // Type 0x100B is the boolean type with the multi-value bit. It is reported as an unknown type,
    // not as an invalid index, even though the index here is -1.
    add(
        0x6600100B, [](PV&) {}, "UNKNOWN TYPE (propTag = 6600100B)\r\n");
    add(
        0x66002003, [](PV& v) { v.l = -1; }, "-1 / 4294967295 / FFFFFFFF\r\n");  // the instance bit ignored
    // 2004-03-01 10:05:09 UTC.
    add(
        0x00390040,
        [](PV& v) {
            // A FILETIME counts 100-nanosecond steps from 1601. The first constant is the distance
            // to 1970 and the second the seconds since then, times ten million: the sum is
            // 127226091090000000, or 01C3FF74AD94B880 in hex.
            const ULONGLONG ticks = 116444736000000000ULL + 1078135509ULL * 10000000ULL;
            // FILETIME stores its low half first, so the sum is split into AD94B880 and then
            // 01C3FF74.
            v.ft = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        },
        "FileTime : 127226091090000000 / 01C3FF74AD94B880\r\nSysTime  : Mon, 1 Mar 2004 10:05:09.000\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Render(c.value), c.text);
    }
    // Application time: a day and a half after 1899-12-30.
    SPropValue appTime{};
    appTime.ulPropTag = 0x66000007;
    appTime.Value.at = 1.5;
    const auto lines = Lines(Render(appTime));
    ASSERT_EQ(lines.size(), 3u);
    // The double 1.5 is 3FF8000000000000 in hex; the text puts its low 32 bits before its high 32
    // bits.
    EXPECT_EQ(lines[0], "AppTime  : 1.5 / 000000003FF80000");
    EXPECT_EQ(lines[2], "SysTime  : Sun, 31 Dec 1899 12:00:00.000");
    // Not a number and negative days have no file time.
    appTime.Value.at = -2.0;
    // Just the AppTime line is left when the day count cannot be turned into a file time.
    EXPECT_EQ(Lines(Render(appTime)).size(), 1u);
}

TEST_F(PropertyTextTest, StringsAndElements) {
    // Raw bytes are copies: the stream outlives the value.
    char text[] = "Hello";
    SPropValue string8{};
    string8.ulPropTag = 0x0037001E;
    string8.Value.lpszA = text;
    Stream* held = RenderPropertyValue(string8, -1, false, nullptr, false);
    // Changing the source after rendering but before draining is what proves the copy. The change
    // stays in the buffer, so the multi-valued case further down expects "Jello".
    text[0] = 'J';
    EXPECT_EQ(Drain(held), "Hello");

    char16_t wide[] = u"Z\u00e9";
    SPropValue unicode{};
    unicode.ulPropTag = 0x0037001F;
    unicode.Value.lpszW = reinterpret_cast<LPWSTR>(wide);
    // The raw text is UTF-16 little-endian without its terminator: 5A 00 E9 00. The length is
    // given explicitly because the literal holds zero bytes at which a string built from a plain
    // pointer would stop.
    EXPECT_EQ(Render(unicode), std::string("Z\0\xe9\0", 4));
    // As ASCII, with its terminating zero; a character outside ASCII becomes "?".
    EXPECT_EQ(Render(unicode, -1, false, nullptr, true), std::string("Z?\0", 3));

    // Multi-valued: element by element; an index outside the value says so.
    LONG tags[] = {0x0037001F, static_cast<LONG>(0x80010003)};
    SPropValue modified{};
    modified.ulPropTag = 0x32EB1003;
    modified.Value.MVl = {2, tags};
    // The elements of this property are themselves tags, so the number is followed by its decoded
    // parts: 3604511 is 0x0037001F, identifier 0x0037 and type 0x001F.
    EXPECT_EQ(Render(modified, 0),
              "3604511 / 3604511 / 0037001F\r\n"
              "PropertyName          : PR_SUBJECT\r\n"
              "PropertyId            : 0x0037\r\n"
              "PropertyType          : 0x001F\r\n"
              "PropertyTag           : 0x0037001F\r\n");
    EXPECT_NE(Render(modified, 1).find("PropertyName          : NAMED\r\n"), std::string::npos);
    // With two elements, 2 is the first index past the end. The rfind from position 0 is a test
    // for how the text begins.
    EXPECT_EQ(Render(modified, 2).rfind("INVALID INDEX", 0), 0u);
    // An index of -1 names the directory of a multi-valued property in PropertyFileName, but it
    // selects no content here.
    EXPECT_EQ(Render(modified, -1).rfind("INVALID INDEX", 0), 0u);
    char* strings[] = {text, nullptr};
    SPropValue mvString{};
    mvString.ulPropTag = 0x6600101E;
    mvString.Value.MVszA = {2, strings};
    EXPECT_EQ(Render(mvString, 0), "Jello");
    // A null string pointer inside the array renders as empty text.
    EXPECT_EQ(Render(mvString, 1), "");
}

TEST_F(PropertyTextTest, BinaryViews) {
    // The bytes run from 0x41 to 0x57, "A" to "W". One more than 22 is needed to see the hex view
    // wrap.
    std::vector<BYTE> bytes(23);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<BYTE>(0x41 + i);
    }
    SPropValue value{};
    value.ulPropTag = 0x66000102;
    value.Value.bin = {22, bytes.data()};
    // Raw: the bytes themselves.
    EXPECT_EQ(Render(value), std::string(bytes.begin(), bytes.begin() + 22));
    auto lines = Lines(Render(value, -1, true));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "Size      : 22");
    EXPECT_EQ(lines[2], "HexView   : 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 55 56");
    EXPECT_EQ(lines[3], "AsciiView : ABCDEFGHIJKLMNOPQRSTUV");
    value.Value.bin.cb = 23;
    lines = Lines(Render(value, -1, true));
    ASSERT_EQ(lines.size(), 5u);
    // A hex row holds 22 bytes, so the 23rd starts a second row, indented by 12 spaces to line up
    // below the first. The ASCII view keeps all 23 on one line.
    EXPECT_EQ(lines[3], "            57");
    EXPECT_EQ(lines[4], "AsciiView : ABCDEFGHIJKLMNOPQRSTUVW");

    // The system's own 36-byte identifier of a folder.
    std::vector<BYTE> id(36, 0);
    // Byte 20 comes back as the version and byte 28 as the low byte of the little-endian object
    // number: 0x2A is 42. The bytes left at zero give the parent number 0.
    id[20] = 1;
    id[21] = 3;
    id[28] = 0x2A;
    value.Value.bin = {36, id.data()};
    const std::string block = Render(value, -1, true);
    EXPECT_NE(block.find("\r\nVynEntryID:\r\n  ABFlags : 00 00 00 00 ("), std::string::npos) << block;
    EXPECT_NE(block.find("\r\n  Version : 1\r\n"), std::string::npos);
    EXPECT_NE(block.find("\r\n  ObjectId: 0000002A / 42 ("), std::string::npos) << block;
    EXPECT_NE(block.find("\r\n  ParentId: 00000000 / 0\r\n"), std::string::npos);
    // An identifier recognised as the system's own is not also decoded as a foreign one.
    EXPECT_EQ(block.find("OtherEntryID"), std::string::npos);
}

TEST_F(PropertyTextTest, ForeignIdentifiers) {
    // A 24-byte value is described when it opens; an entry-identifier tag is decoded anyway.
    std::vector<BYTE> id(24, 0x11);
    SPropValue value{};
    value.ulPropTag = 0x66000102;
    value.Value.bin = {24, id.data()};
    OpeningContext opens(true);
    OpeningContext closed(false);
    // The tag 0x66000102 does not mark an entry identifier, so the decoding hangs on the context's
    // answer. When the object opens, the context's lines come first and the OtherEntryID block
    // after them.
    std::string text = Render(value, -1, true, &opens);
    EXPECT_NE(
        text.find("ObjectType            : opened 24 bytes\r\nOtherEntryID:\r\n  ABFlags : 11 11 11 11"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("GUID"), std::string::npos) << "the GUID line needs more than 24 bytes";
    EXPECT_EQ(Render(value, -1, true, &closed).find("OtherEntryID"), std::string::npos);
    // An entry-identifier tag of 1 to 3 bytes: no flags read past the value.
    value.ulPropTag = 0x0FFF0102;
    // The flags take four bytes, so below that size their line has to be missing. The buffer still
    // holds 24 bytes and only the stated size shrinks, so the output, not a crash, shows that the
    // size is respected.
    for (ULONG size = 1; size <= 3; ++size) {
        value.Value.bin.cb = size;
        text = Render(value, -1, true, &closed);
        EXPECT_NE(text.find("OtherEntryID:\r\n"), std::string::npos);
        EXPECT_EQ(text.find("ABFlags"), std::string::npos);
    }

    // A one-off identifier with UTF-16 strings, the last one cut by an odd byte.
    std::vector<BYTE> oneOff = {0,    0,    0,    0,    0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02, 0,    0,    0x00, 0x80};
    for (const char* s : {"Ann Lee", "SMTP"}) {
        for (const char* c = s; *c != '\0'; ++c) {
            oneOff.insert(oneOff.end(), {static_cast<BYTE>(*c), 0});
        }
        oneOff.insert(oneOff.end(), {0, 0});
    }
    // Five bytes hold two whole UTF-16 units and half of a third, with no terminator: the address
    // reads "an" and the odd byte is dropped.
    oneOff.insert(oneOff.end(), {'a', 0, 'n', 0, 'n'});
    // The pointer is taken after the last insert, because growing the vector can move its storage.
    // The 8-bit part below sets it again for the same reason.
    value.Value.bin = {static_cast<ULONG>(oneOff.size()), oneOff.data()};
    text = Render(value, -1, true, &closed);
    EXPECT_NE(text.find("(MAPI_ONE_OFF_UID)\r\n  Version : 0\r\n  Flags   : 8000 ("), std::string::npos)
        << text;
    EXPECT_NE(text.find("  DispName: Ann Lee\r\n  AddrType: SMTP\r\n  Email   : an\r\n"), std::string::npos)
        << text;
    // 8-bit strings, the last without its terminator.
    oneOff.resize(24);
    // Clearing the high flag byte turns 8000 into 0, and the same layout is then read as 8-bit
    // strings.
    oneOff[23] = 0;
    for (const char* s : {"Bo", "SMTP"}) {
        oneOff.insert(oneOff.end(), s, s + std::strlen(s) + 1);
    }
    // With no terminator, the end of the value ends the address.
    oneOff.insert(oneOff.end(), {'b', '@', 'x'});
    value.Value.bin = {static_cast<ULONG>(oneOff.size()), oneOff.data()};
    text = Render(value, -1, true, &closed);
    EXPECT_NE(text.find("  DispName: Bo\r\n  AddrType: SMTP\r\n  Email   : b@x\r\n"), std::string::npos)
        << text;
}

TEST_F(PropertyTextTest, RestrictionNodes) {
    SRestriction exists[2] = {};
    for (SRestriction& e : exists) {
        e.rt = RES_EXIST;
        e.res.resExist.ulPropTag = 0x0037001F;
    }
    SRestriction both{};
    both.rt = RES_AND;
    both.res.resAnd = {2, exists};
    EXPECT_EQ(Restriction(&both),
              "  AND (\r\n"
              "      EXIST (PROP_TAG=PR_SUBJECT [0037001F], RESERVED1=0, RESERVED2=0)\r\n"
              "      EXIST (PROP_TAG=PR_SUBJECT [0037001F], RESERVED1=0, RESERVED2=0)\r\n"
              "  )\r\n");

    char subject[] = "Hi";
    SPropValue value{};
    value.ulPropTag = 0x0037001E;
    value.Value.lpszA = subject;
    SRestriction property{};
    property.rt = RES_PROPERTY;
    property.res.resProperty = {4, 0x0037001E, &value};
    SRestriction negation{};
    negation.rt = RES_NOT;
    negation.res.resNot = {0, &property};
    const std::string subjectName = FindKnownProperty(0x0037001E).name;
    // A NOT line ends in a comma and a space before its CR LF. The child stands one level deeper,
    // and a value of a single line stays inside the braces on the node's own line.
    EXPECT_EQ(Restriction(&negation),
              "  NOT (RESERVED=0, \r\n      PROPERTY (RELOP=EQ[4], PROP_TAG=" + subjectName +
                  " [0037001E], PROP=" + subjectName + " [0037001E] {Hi})\r\n  )\r\n");
    // A missing child still takes a line, NULL, at the child's depth.
    negation.res.resNot.lpRes = nullptr;
    EXPECT_EQ(Restriction(&negation), "  NOT (RESERVED=0, \r\n      NULL\r\n  )\r\n");

    // A value of three lines: below the node, the brace closing with the node.
    char lines[] = "a\r\nb\r\nc";
    value.Value.lpszA = lines;
    SRestriction content{};
    content.rt = RES_CONTENT;
    // The low half of the level, 1, gives SUBSTRING and the high half, 1, gives IGNORECASE.
    content.res.resContent = {0x10001, 0x0037001E, &value};
    EXPECT_EQ(Restriction(&content), "  CONTENT (FUZZY_LEVEL=SUBSTRING IGNORECASE[00010001], PROP_TAG=" +
                                         subjectName + " [0037001E], PROP=" + subjectName +
                                         " [0037001E] {\r\n      a\r\n      b\r\n      c\r\n      })\r\n");

    SRestriction other{};
    // A node of a type without a name shows just the number of that type.
    other.rt = 13;
    EXPECT_EQ(Restriction(&other), "  UNKNOWN_RESTRICTION_TYPE (13)\r\n");
    EXPECT_EQ(Restriction(nullptr), "  NULL\r\n");

    SRestriction count{};
    count.rt = RES_COUNT;
    count.res.resCount = {5, &other};
    EXPECT_EQ(Restriction(&count),
              "  COUNT (COUNT=5, RESTRICTION=\r\n      UNKNOWN_RESTRICTION_TYPE (13)\r\n  )\r\n");

    // A comment's multi-valued value shows its tag alone.
    SPropValue notes[1] = {};
    notes[0].ulPropTag = 0x6600101E;
    SRestriction comment{};
    comment.rt = RES_COMMENT;
    comment.res.resComment = {1, nullptr, notes};
    // The values of a comment node are written at the node's own indentation, while its child,
    // NULL here, goes one level deeper.
    EXPECT_EQ(Restriction(&comment), "  COMMENT (\r\n  UNKNOWN [6600101E]\r\n      NULL\r\n  )\r\n");

    char flags[kFlagTextBufferSize];
    SRestriction mask{};
    mask.rt = RES_BITMASK;
    mask.res.resBitMask = {1, 0x0E070003, 1};
    // The mask is followed by flag names because the tag is PR_MESSAGE_FLAGS.
    EXPECT_EQ(Restriction(&mask),
              "  BITMASK (BMR=NEZ[1], PROP_TAG=PR_MESSAGE_FLAGS [0E070003], MASK=00000001 {" +
                  std::string(MessageFlagsText(1, flags, sizeof flags)) + "})\r\n");
    SRestriction size{};
    size.rt = RES_SIZE;
    // No relational operator has the number 9, so the text is UNKNOWN with the number in brackets.
    size.res.resSize = {9, 0x0E080003, 100};
    EXPECT_EQ(Restriction(&size),
              "  SIZE (RELOP=UNKNOWN[9], PROP_TAG=" + std::string(FindKnownProperty(0x0E080003).name) +
                  " [0E080003], CB=100)\r\n");
}

TEST_F(PropertyTextTest, ListSubObjectCompareAndAnnotationNodes) {
    const std::string subject = "PR_SUBJECT [0037001F]";
    SRestriction exists[2] = {};
    exists[0].rt = RES_EXIST;
    exists[0].res.resExist.ulPropTag = 0x0037001F;
    exists[1].rt = RES_EXIST;
    // Different nonzero reserved fields show that each is printed under its own label.
    exists[1].res.resExist = {1, 0x80010003, 2};
    const std::string existLine = "EXIST (PROP_TAG=" + subject + ", RESERVED1=0, RESERVED2=0)";

    SRestriction either{};
    either.rt = RES_OR;
    either.res.resOr = {2, exists};
    SRestriction noMembers{};
    noMembers.rt = RES_OR;
    noMembers.res.resOr = {3, nullptr};  // a count without an array lists nothing

    SRestriction compare{};
    compare.rt = RES_COMPAREPROPS;
    compare.res.resCompareProps = {1, 0x0037001F, 0x7FFE0003};
    SRestriction compareOther{};
    compareOther.rt = RES_COMPAREPROPS;
    compareOther.res.resCompareProps = {7, 0x80050102, 0x0037001F};

    SRestriction recipients{};
    recipients.rt = RES_SUBRESTRICTION;
    // The tag of the sub-object selects the printed name: 0x0E12000D gives recipients and
    // 0x0E13000D attachments. 0x0E14000D below is neither and falls back to UNKNOWN.
    recipients.res.resSub = {0x0E12000D, &either};
    SRestriction attachments{};
    attachments.rt = RES_SUBRESTRICTION;
    attachments.res.resSub = {0x0E13000D, nullptr};
    SRestriction otherObject{};
    otherObject.rt = RES_SUBRESTRICTION;
    otherObject.res.resSub = {0x0E14000D, &exists[0]};

    // One value of one line, one of several lines, and a multi-valued one (its tag alone).
    char twoLines[] = "x\r\ny";
    SPropValue notes[3] = {};
    notes[0].ulPropTag = 0x66000003;
    notes[0].Value.l = 7;
    notes[1].ulPropTag = 0x6601001E;
    notes[1].Value.lpszA = twoLines;
    notes[2].ulPropTag = 0x6602101F;
    SRestriction annotation{};
    annotation.rt = RES_ANNOTATION;
    annotation.res.resComment = {3, &compare, notes};
    SRestriction bareAnnotation{};
    bareAnnotation.rt = RES_ANNOTATION;
    bareAnnotation.res.resComment = {2, nullptr, nullptr};  // a count without values

    SRestriction nested{};  // an annotation one level down: its values keep the node's indentation
    nested.rt = RES_NOT;
    nested.res.resNot = {0, &annotation};

    struct Case {
        const char* what;
        const SRestriction* node;
        std::string text;
    };
    // This body holds for a node at depth 0 only: values at two spaces, with the lines of a longer
    // value and its closing brace at six. The nested case spells its lines out again because each
    // one moves four spaces to the right.
    const std::string annotationBody =
        "  UNKNOWN [66000003] {7 / 7 / 00000007}\r\n"
        "  UNKNOWN [6601001E] {\r\n      x\r\n      y\r\n      }\r\n"
        "  UNKNOWN [6602101F]\r\n";
    const Case cases[] = {
        {"OR", &either,
         "  OR (\r\n      " + existLine +
             "\r\n      EXIST (PROP_TAG=NAMED [80010003], RESERVED1=1, RESERVED2=2)\r\n  )\r\n"},
        {"OR without an array", &noMembers, "  OR (\r\n  )\r\n"},
        {"COMPAREPROPS", &compare,
         "  COMPAREPROPS (RELOP=LE[1], PROP_TAG_1=" + subject + ", PROP_TAG_2=UNKNOWN [7FFE0003])\r\n"},
        {"COMPAREPROPS of an unknown operator", &compareOther,
         "  COMPAREPROPS (RELOP=UNKNOWN[7], PROP_TAG_1=NAMED [80050102], PROP_TAG_2=" + subject + ")\r\n"},
        {"SUBRESTRICTION on recipients", &recipients,
         "  SUBRESTRICTION (SUB_OBJECT=MESSAGE_RECIPIENTS [0E12000D], RESTRICTION=\r\n"
         "      OR (\r\n          " +
             existLine +
             "\r\n          EXIST (PROP_TAG=NAMED [80010003], RESERVED1=1, RESERVED2=2)\r\n      )\r\n  "
             ")\r\n"},
        {"SUBRESTRICTION on attachments without a child", &attachments,
         "  SUBRESTRICTION (SUB_OBJECT=MESSAGE_ATTACHMENTS [0E13000D], RESTRICTION=\r\n      NULL\r\n  "
         ")\r\n"},
        {"SUBRESTRICTION on another object", &otherObject,
         "  SUBRESTRICTION (SUB_OBJECT=UNKNOWN [0E14000D], RESTRICTION=\r\n      " + existLine +
             "\r\n  )\r\n"},
        {"ANNOTATION", &annotation,
         "  ANNOTATION (\r\n" + annotationBody + "      COMPAREPROPS (RELOP=LE[1], PROP_TAG_1=" + subject +
             ", PROP_TAG_2=UNKNOWN [7FFE0003])\r\n  )\r\n"},
        {"ANNOTATION without values or child", &bareAnnotation, "  ANNOTATION (\r\n      NULL\r\n  )\r\n"},
        {"ANNOTATION one level down", &nested,
         "  NOT (RESERVED=0, \r\n      ANNOTATION (\r\n      UNKNOWN [66000003] {7 / 7 / 00000007}\r\n"
         "      UNKNOWN [6601001E] {\r\n          x\r\n          y\r\n          }\r\n"
         "      UNKNOWN [6602101F]\r\n          COMPAREPROPS (RELOP=LE[1], PROP_TAG_1=" +
             subject + ", PROP_TAG_2=UNKNOWN [7FFE0003])\r\n      )\r\n  )\r\n"},
    };
    // The case's label goes into the failure message, since all the cases share one assertion.
    for (const Case& c : cases) {
        EXPECT_EQ(Restriction(c.node), c.text) << c.what;
    }
}

TEST_F(PropertyTextTest, DeepTreesStopAtTheLimit) {
    // A chain of NOT nodes 100,000 deep, as a caller's tree may be: 256 levels and the marker.
    std::vector<SRestriction> chain(100000);
    // Each node points at the next one in the vector, whose size is already final, so the
    // addresses stay valid. The last node has no child, but the cut comes long before it.
    for (std::size_t i = 0; i < chain.size(); ++i) {
        chain[i].rt = RES_NOT;
        chain[i].res.resNot.lpRes = i + 1 < chain.size() ? &chain[i + 1] : nullptr;
    }
    const auto lines = Lines(Restriction(chain.data()));
    // Each of the 256 nodes written gives an opening and a closing line, with the marker between
    // them: 2 * 256 + 1 = 513 lines.
    ASSERT_EQ(lines.size(), 2u * kRestrictionTextDepthLimit + 1);
    const std::string& marker = lines[kRestrictionTextDepthLimit];
    // The marker follows the 256 opening lines, so its index is 256. It is indented as a node at
    // that depth would be: 4 * 256 + 2 = 1026 spaces.
    EXPECT_EQ(marker.find_first_not_of(' '), 4u * kRestrictionTextDepthLimit + 2);
    EXPECT_NE(marker.find("deeper than 256 levels"), std::string::npos);
    // Even when the tree is cut, the nodes already opened are closed, down to the root's bracket
    // at two spaces.
    EXPECT_EQ(lines.back(), "  )");
}

}  // namespace
}  // namespace sorvan

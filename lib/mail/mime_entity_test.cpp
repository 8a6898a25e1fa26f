/*
 * Checks MimeEntity from the outside: byte strings go in through memory or scripted streams, and
 * the fields, offsets and written text that come out are compared with exact expectations. The
 * helpers turn an entity into plain values, so that one comparison covers all fields or the whole
 * output. Several tests write a block and parse it again, which shows that what is written also
 * reads back. Streams are used up by reading, so the tests make a new one for each entity that
 * reads.
 */
#include "lib/mail/mime_entity.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/scripted_stream.h"
#include "lib/mail/header_line_writer.h"
#include "lib/mail/header_list.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using namespace std::string_literals;
// Name, separator, value.
using Fields = std::vector<std::tuple<std::string, std::string, std::string>>;

// Copies each view into a std::string with its full length, so values holding a NUL compare
// correctly and the result does not depend on the entity afterwards.
Fields FieldsOf(const MimeEntity& entity) {
    Fields fields;
    for (int i = 0; i < entity.FieldCount(); ++i) {
        const HeaderField& field = entity.FieldAt(i);
        fields.emplace_back(field.NameView(), field.SeparatorView(), field.ValueView());
    }
    return fields;
}

// Uses EXPECT_EQ because the ASSERT macros of GoogleTest return without a value and so cannot be
// used in a function that returns a string.
std::string Headers(MimeEntity& entity) {
    StringStream out;
    EXPECT_EQ(entity.WriteHeaders(&out), 0);
    return std::string(out.Text());
}

// For an entity with an input this uses up the rest of it, so a second call would not see the same
// body; a body set with SetBodyText can be written repeatedly.
std::string Body(MimeEntity& entity, bool lineMode) {
    StringStream out;
    EXPECT_EQ(entity.WriteBody(&out, lineMode), 0);
    return std::string(out.Text());
}

TEST(MimeEntityTest, ReadsFieldsAndFindsTheBody) {
    const struct {
        const char* what;
        std::string input;
        std::uint32_t flags;
        Fields expected;
        std::int64_t bodyOffset;
    } cases[] = {
        {"unfolded to the blank",
         "A: 1\r\n b\r\nC:2\r\n\r\nbody",
         kMimeEntityDefaultFlags,
         {{"A", ": ", "1 b"}, {"C", ":", "2"}},
         17},
        {"folds kept",
         "A: 1\r\n b\r\n\r\n",
         kLineEndLf | kLineEndCrLf | kTokenStripDelimiter,
         {{"A", ": ", "1\r\n b"}},
         12},
        {"line ends kept in the token", "A:\t 1 \r\n\r\n", kLineEndCrLf, {{"A", ":\t ", "1 "}}, 10},
        {"no name, only blanks, no colon",
         " : x\r\nB : 2\r\n\tc\r\n:x\r\njunk\r\n\r\n",
         kMimeEntityDefaultFlags,
         {{"B", ": ", "2\tc"}},
         29},
        {"a value starting on the next line",
         "A:\r\n v\r\n\r\n",
         kLineEndLf | kLineEndCrLf | kTokenStripDelimiter,
         {{"A", ":\r\n ", "v"}},
         10},
        {"a NUL ends the colon search",
         "A\0: 1\r\nB: \0\r\n\r\n"s,
         kMimeEntityDefaultFlags,
         {{"B", ": ", "\0"s}},
         15},
        {"the block ends with the data", "A: 1", kMimeEntityDefaultFlags, {{"A", ": ", "1"}}, 4},
        {"a name that begins with white space",
         "\r x: 1\r\n\x0b"
         "B: 2\r\nC: 3\r\n\r\n",
         kMimeEntityDefaultFlags,
         {{"C", ": ", "3"}},
         23},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The length is passed explicitly, as one of the inputs contains NUL bytes.
        ReadOnlyMemoryStream stream(c.input.data(), static_cast<std::int64_t>(c.input.size()));
        MimeEntity entity(&stream, false, c.flags);
        EXPECT_EQ(entity.ReadHeaders(), 0);
        EXPECT_EQ(FieldsOf(entity), c.expected);
        EXPECT_EQ(entity.BodyOffset(), c.bodyOffset);
    }
}

// The dot line ends the data both in the body and inside the header block. A line that merely
// begins with dots, such as "..x", does not end it and keeps both dots.
TEST(MimeEntityTest, DotModeEndsAtTheDotLine) {
    const std::string input = "A: 1\r\n\r\nbody\r\n..x\r\n.\r\nafter\r\n";
    ReadOnlyMemoryStream stream(input.data(), static_cast<std::int64_t>(input.size()));
    MimeEntity entity(&stream, true);
    EXPECT_EQ(entity.ReadHeaders(), 0);
    EXPECT_EQ(FieldsOf(entity), (Fields{{"A", ": ", "1"}}));
    // Neither the dot line itself nor the text after it is written.
    EXPECT_EQ(Body(entity, true), "body\r\n..x\r\n");

    const std::string headersOnly = "A: 1\r\n.\r\nB: 2\r\n";
    ReadOnlyMemoryStream dotted(headersOnly.data(), static_cast<std::int64_t>(headersOnly.size()));
    MimeEntity cut(&dotted, true);
    EXPECT_EQ(cut.ReadHeaders(), 0);
    EXPECT_TRUE(cut.DotSeen());
    // "B: 2" stands behind the dot line and so must not become a field.
    EXPECT_EQ(cut.FieldCount(), 1);
}

// The block has 4596 fields, 500 more than are kept. The surplus must be read and skipped, or it
// would turn up at the start of the body.
TEST(MimeEntityTest, ReadsPastTheFieldLimitToTheBody) {
    std::string input;
    for (int i = 0; i < kMimeEntityFieldLimit + 500; ++i) {
        input += "X-" + std::to_string(i) + ": v\r\n";
    }
    // The 2 stands for the CR LF of the empty line, which is appended next.
    const std::int64_t headerLength = static_cast<std::int64_t>(input.size()) + 2;
    input += "\r\nthe body\r\n";
    ReadOnlyMemoryStream stream(input.data(), static_cast<std::int64_t>(input.size()));
    MimeEntity entity(&stream, false);
    EXPECT_EQ(entity.ReadHeaders(), 0);
    EXPECT_EQ(entity.FieldCount(), kMimeEntityFieldLimit);
    // Names count from 0, so the last of 4096 kept fields is X-4095; the first ones are kept, not
    // the latest.
    EXPECT_EQ(std::get<0>(FieldsOf(entity).back()), "X-4095");
    EXPECT_EQ(entity.BodyOffset(), headerLength);
    EXPECT_EQ(Body(entity, false), "the body\r\n");
}

// The value alone is 10 bytes over the line limit. The field has to vanish completely, without a
// cut value and without its remainder being taken for another line, while the fields around it
// survive.
TEST(MimeEntityTest, DropsOverlongLinesWhole) {
    const std::string input =
        "A: 1\r\nLong: " + std::string(kMimeEntityLineLimit + 10, 'x') + "\r\n" + "B: 2\r\n\r\nbody";
    testing::ScriptedStream stream(input);
    stream.readChunk = 5000;
    MimeEntity entity(&stream, false);
    EXPECT_EQ(entity.ReadHeaders(), 0);
    EXPECT_EQ(FieldsOf(entity), (Fields{{"A", ": ", "1"}, {"B", ": ", "2"}}));
    // The 4 bytes taken off are "body", so the offset still counts the dropped line.
    EXPECT_EQ(entity.BodyOffset(), static_cast<std::int64_t>(input.size() - 4));
}

// The first 8 bytes hold all of "A: 1\r\n" and the "B:" of the next line, so a read error must be
// reported even though one line was already complete.
TEST(MimeEntityTest, ReadFailures) {
    testing::ScriptedStream failing("A: 1\r\nB: 2\r\n\r\n");
    failing.readChunk = 8;
    failing.readFailures[8] = ERROR_INVALID_DATA;
    MimeEntity entity(&failing, false);
    EXPECT_EQ(entity.ReadHeaders(), -1);

    testing::ScriptedStream slow("A: 1\r\nB: 2\r\n\r\n");
    slow.readChunk = 8;
    slow.readFailures[8] = ERROR_TIMEOUT;
    MimeEntity timed(&slow, false);
    EXPECT_EQ(timed.ReadHeaders(), -1);
    // The error code must reach the caller, who can tell a time-out from bad data only by it.
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);

    // An entity without an input takes the early exit of ReadHeaders.
    MimeEntity inMemory;
    EXPECT_EQ(inMemory.ReadHeaders(), -1);
}

TEST(MimeEntityTest, WritesFieldsFoldedAndTheBlockAsRead) {
    MimeEntity entity;
    entity.InsertHeader("MIME-Version", "1.0");
    // Each insert goes to the front, so the later one is written first.
    entity.InsertHeader("Subject", "x");
    entity.AppendHeader(nullptr, "ignored");
    EXPECT_EQ(Headers(entity), "Subject: x\r\nMIME-Version: 1.0\r\n")
        << "no empty line for an entity in memory";

    std::string words;
    // Each word carries the length reached so far, giving "word0 word6 word12 word19" and so on,
    // so a lost or swapped word would show in the comparison.
    while (words.size() < 200) {
        words += "word" + std::to_string(words.size()) + " ";
    }
    // Takes off the last blank, so that the value does not end in white space.
    words.pop_back();
    MimeEntity folded;
    folded.AppendHeader("Subject", words.c_str());
    const std::string text = Headers(folded);
    std::string unfolded;
    std::size_t start = 0;
    // Drops each CR LF but keeps the blank that opens a continuation line. Joining the pieces must
    // give back the unfolded field exactly, which shows that folding only adds line ends.
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string line = text.substr(start, end - start);
        EXPECT_LE(line.size(), kHeaderFoldWidth);
        EXPECT_TRUE(start == 0 || line[0] == ' ');
        unfolded += line;
    }
    EXPECT_EQ(unfolded, "Subject: " + words);
    folded.SetNoFolding();
    EXPECT_EQ(Headers(folded), "Subject: " + words + "\r\n");

    // The double blank and the tab come back because ParseLine stores the separator as it was
    // read.
    const std::string input = "A:  1\r\nB:\t2\r\n\r\nbody";
    ReadOnlyMemoryStream stream(input.data(), static_cast<std::int64_t>(input.size()));
    MimeEntity read(&stream, false);
    ASSERT_EQ(read.ReadHeaders(), 0);
    EXPECT_TRUE(read.EndedByEmptyLine());
    StringStream out;
    EXPECT_EQ(read.Write(&out, false), 0);
    EXPECT_EQ(std::string(out.Text()), input) << "separators and the empty line as read";
}

// A value with line breaks must not start a new field or close the block early. The output is
// parsed by HeaderList, so the check does not rest on MimeEntity's own reading.
TEST(MimeEntityTest, ValuesWithLineBreaksStayOneField) {
    MimeEntity entity;
    entity.AppendHeader("Subject", "hi\r\nBcc: victim@example.org\r\n\r\nbody");
    entity.AppendHeader("To", "a@b");
    // An entity built in memory writes no empty line, so the one that closes the block is added by
    // hand.
    const std::string text = Headers(entity) + "\r\n";
    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    HeaderList list;
    // Parsing to the full length shows that no empty line from inside the value ended the block
    // sooner.
    EXPECT_EQ(list.Parse(&stream, 0), static_cast<std::int64_t>(text.size()));
    EXPECT_EQ(list.FieldCount(), 2);
    EXPECT_EQ(list.Count("Bcc"), 0);
}

// A name the caller gave with leading white space is written without it, so the field reads back.
TEST(MimeEntityTest, NamesWithLeadingWhiteSpaceReadBack) {
    MimeEntity entity;
    // ParseLine drops lines that begin with white space, so names written as given here would be
    // lost on reading.
    for (const char* name : {"\vX-One", "\fX-Two", " \tX-Three"}) {
        entity.AppendHeader(name, "v");
    }
    const std::string text = Headers(entity) + "\r\n";
    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    MimeEntity again(&stream, false);
    ASSERT_EQ(again.ReadHeaders(), 0);
    // FieldAt does not check its index, so the test stops here if a field is missing.
    ASSERT_EQ(again.FieldCount(), 3);
    EXPECT_EQ(again.FieldAt(0).NameView(), "X-One");
    EXPECT_EQ(again.FieldAt(1).NameView(), "X-Two");
    EXPECT_EQ(again.FieldAt(2).NameView(), "X-Three");
}

// The steps build on one another, so their order matters: later expectations count on the edits
// made before them.
TEST(MimeEntityTest, EditsFields) {
    MimeEntity entity;
    entity.AppendHeader("Content-Type", "text/html");
    entity.AppendHeader("X", "1");
    entity.AppendHeader("content-transfer-encoding", "BASE64");
    entity.AppendHeader("x", "2");
    EXPECT_EQ(entity.CountHeaders("X"), 2);
    EXPECT_STREQ(entity.GetValue("X", 1), "2");
    EXPECT_EQ(entity.GetValue("X", 2), nullptr);
    EXPECT_STREQ(entity.GetSeparator("x", 0), ": ");
    // Guards the pointer used on the next line. The second match is in lower case, so the prefix
    // is compared without regard to case.
    ASSERT_NE(entity.GetContentHeader(1), nullptr);
    EXPECT_EQ(entity.GetContentHeader(1)->NameView(), "content-transfer-encoding");
    EXPECT_EQ(entity.GetContentHeader(2), nullptr);
    EXPECT_FALSE(entity.IsTextPlain());
    EXPECT_FALSE(entity.IsNotBase64());

    EXPECT_EQ(entity.AppendToValue("b", "X", 0), 0);
    // The value goes from "1" to "1b" and then to "a1b".
    EXPECT_EQ(entity.PrependToValue("a", "X", 0), 0);
    EXPECT_STREQ(entity.GetValue("X", 0), "a1b");
    EXPECT_EQ(entity.AppendToValue(nullptr, "X", 0), -1);
    EXPECT_EQ(entity.PrependToValue("a", "X", 5), -1);
    EXPECT_EQ(entity.ReplaceHeader("Y", "3", "x", 1), 0);
    EXPECT_STREQ(entity.GetValue("Y", 0), "3");
    // The same call fails now: the second "x" has become "Y", which leaves a single field of that
    // name.
    EXPECT_EQ(entity.ReplaceHeader("Y", "3", "x", 1), -1);
    EXPECT_EQ(entity.RemoveHeader("Y", 0), 0);
    EXPECT_EQ(entity.RemoveHeader("Y", 0), -1);

    entity.SetBodyText("hello");
    EXPECT_STREQ(entity.GetValue("content-type", 0), "text/plain; charset=utf-8");
    EXPECT_TRUE(entity.IsTextPlain());
    EXPECT_EQ(Body(entity, true), "hello");

    MimeEntity copy;
    // Copied before the removal below, so the copy's three fields show that it does not share them
    // with its source.
    copy.CopyHeadersFrom(entity);
    entity.RemoveContentHeaders();
    EXPECT_EQ(FieldsOf(entity), (Fields{{"X", ": ", "a1b"}}));
    EXPECT_EQ(copy.FieldCount(), 3);
    EXPECT_EQ(Body(copy, false), "hello");
    EXPECT_NE(copy.FieldAt(0).Name(), nullptr);
    copy.RemoveAllHeaders();
    EXPECT_EQ(copy.FieldCount(), 0);
    // With no fields left, both questions fall back to their defaults.
    EXPECT_TRUE(copy.IsTextPlain());
    EXPECT_TRUE(copy.IsNotBase64());
}

// The input mixes LF, CR LF, a NUL and a last line without an end. Line mode turns both line ends
// into CR LF, leaves the NUL alone and adds nothing after "last".
TEST(MimeEntityTest, BodyAsItStandsOrLineByLine) {
    const std::string input = "A: 1\n\nline one\nline\0two\r\nlast"s;
    for (const bool lineMode : {false, true}) {
        ReadOnlyMemoryStream stream(input.data(), static_cast<std::int64_t>(input.size()));
        MimeEntity entity(&stream, false);
        ASSERT_EQ(entity.ReadHeaders(), 0);
        EXPECT_EQ(Body(entity, lineMode),
                  lineMode ? "line one\r\nline\0two\r\nlast"s : "line one\nline\0two\r\nlast"s);
    }

    ReadOnlyMemoryStream stream(input.data(), static_cast<std::int64_t>(input.size()));
    MimeEntity entity(&stream, false);
    ASSERT_EQ(entity.ReadHeaders(), 0);
    testing::ScriptedStream full;
    // A budget of 3 is less than the 8 bytes of "line one", so the first body line cannot be
    // written in full and the failure has to come back as -1.
    full.writeBudget = 3;
    EXPECT_EQ(entity.WriteBody(&full, true), -1);
}

}  // namespace
}  // namespace sorvan

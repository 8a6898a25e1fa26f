/*
 * Runs header blocks through a HeaderList and compares the fields, the returned offset and the
 * texts given back with exact bytes. Most inputs are literals read from a memory stream, while
 * scripted streams stand in where short reads, failed reads, failed seeks or a full receiver are
 * needed. The fixture tests share one parsed block and look values up by name, change fields and
 * write them out. Texts from the getters are copied into strings at once, because the next getter
 * call or change to the list may invalidate them.
 */
#include "lib/mail/header_list.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using namespace std::string_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Copies the views into owned strings, so the result outlives later changes to the list. For a raw
// field the second string is the whole raw text, so the expected pairs repeat the name: {"C",
// "C:2\r\n"}.
Fields FieldsOf(const HeaderList& list) {
    Fields fields;
    for (int i = 0; i < list.FieldCount(); ++i) {
        fields.emplace_back(list.FieldAt(i).NameView(), list.FieldAt(i).ValueView());
    }
    return fields;
}

struct BlockCase {
    const char* what;
    std::string block;
    Fields expected;
    std::int64_t end;  // the result: the offset after the block
};

TEST(HeaderListTest, ReadsFieldsWithTheirRawText) {
    const std::string longName(300, 'N');
    const BlockCase cases[] = {
        {"a folded field and a field without a blank",
         "A: 1\r\n b\r\nC:2\r\n\r\nbody",
         {{"A", "A: 1\r\n b\r\n"}, {"C", "C:2\r\n"}},
         17},
        {"blanks before the colon", "X-Name \t: v\r\n\r\n", {{"X-Name", "X-Name \t: v\r\n"}}, 15},
        {"no name, no colon", ": v\r\njunk\r\nB: 2\r\n\r\n", {{"B", "B: 2\r\n"}}, 19},
        {"LF line ends and tab folds", "A: 1\n\tb\nA: 2\n\n", {{"A", "A: 1\n\tb\n"}, {"A", "A: 2\n"}}, 14},
        {"the block ends with the stream", "A: 1\r\nB: 2", {{"A", "A: 1\r\n"}, {"B", "B: 2"}}, 10},
        {"an empty stream", "", {}, 0},
        {"one line without its line end", "A: 1", {{"A", "A: 1"}}, 4},
        {"an empty block", "\r\nbody", {}, 2},
        {"a continuation line opens the block", " x: y\r\n z\r\nA: 1\r\n\r\n", {{"A", "A: 1\r\n"}}, 19},
        {"a colon only in a continuation line", "abc\r\n x: y\r\nA: 1\r\n\r\n", {{"A", "A: 1\r\n"}}, 20},
        {"a lone CR is text, a NUL is data",
         "A: 1\r2\r\nB: \0x\r\n\r\n"s,
         {{"A", "A: 1\r2\r\n"}, {"B", "B: \0x\r\n"s}},
         17},
        {"an empty value", "Subject:\r\n\r\n", {{"Subject", "Subject:\r\n"}}, 12},
        {"a long name", longName + ": v\r\n\r\n", {{longName, longName + ": v\r\n"}}, 307},
        {"a blank line is a continuation",
         "A: 1\r\n \r\nB: 2\r\n\r\n",
         {{"A", "A: 1\r\n \r\n"}, {"B", "B: 2\r\n"}},
         17},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The size is passed explicitly because one block holds a NUL, which a length taken from
        // the zero-terminated text would stop at.
        ReadOnlyMemoryStream stream(c.block.data(), static_cast<std::int64_t>(c.block.size()));
        HeaderList list;
        EXPECT_EQ(list.Parse(&stream, 0), c.end);
        EXPECT_EQ(FieldsOf(list), c.expected);
        // Seeking by 0 from the current position only reports where the stream stands.
        EXPECT_EQ(stream.Seek(0, kSeekCurrent), c.end) << "the stream stands after the block";
    }
}

TEST(HeaderListTest, ReadsThroughBufferedReadsFromAnOffset) {
    // A stream that is not itself buffered, read a few bytes at a time: the tokenizer reads ahead,
    // and the stream must still be left right after the block.
    testing::ScriptedStream stream(
        "junk"
        "A: 1\r\n b\r\nC: 2\r\n\r\nbody");
    stream.readChunk = 3;
    HeaderList list;
    // The offset skips "junk". The block is 10 + 6 + 2 = 18 bytes long, and the result counts from
    // the start of the stream, so it is 22 and not 18.
    EXPECT_EQ(list.Parse(&stream, 4), 4 + 18);
    EXPECT_EQ(FieldsOf(list), (Fields{{"A", "A: 1\r\n b\r\n"}, {"C", "C: 2\r\n"}}));
    EXPECT_TRUE(list.EndedWithEmptyLine());
    EXPECT_EQ(stream.position, 4u + 18);
}

// The names in the set differ in case from those in the block, yet the kept fields retain the
// spelling and the order of the stream.
TEST(HeaderListTest, FiltersByNameWithoutCase) {
    const std::string block = "To: a\r\nFrom: b\r\nto: c\r\nSubject: d\r\n\r\n";
    const HeaderNameSet names = {"TO", "subject"};
    ReadOnlyMemoryStream stream(block.data(), static_cast<std::int64_t>(block.size()));
    HeaderList list;
    EXPECT_EQ(list.ParseOnly(names, &stream, 0), static_cast<std::int64_t>(block.size()));
    EXPECT_EQ(FieldsOf(list),
              (Fields{{"To", "To: a\r\n"}, {"to", "to: c\r\n"}, {"Subject", "Subject: d\r\n"}}));
    // The same list and stream serve again: parsing clears the list and positions the stream at
    // the offset itself, so nothing of the first pass remains.
    EXPECT_EQ(list.ParseExcept(names, &stream, 0), static_cast<std::int64_t>(block.size()));
    EXPECT_EQ(FieldsOf(list), (Fields{{"From", "From: b\r\n"}}));
}

TEST(HeaderListTest, DropsFieldsLongerThanTheLimit) {
    // With the 6 bytes before the value and the 2 of the line end this field has 262152 bytes, 8
    // over the limit, all in one line.
    const std::string longLine = "Long: " + std::string(kHeaderFieldLimit, 'x') + "\r\n";
    std::string longFolded = "Folded: start\r\n";
    // Here no single line is too long, only the sum. The start has 15 bytes and each continuation
    // 1002, so the loop stops after 262 of them at 262539 bytes.
    while (longFolded.size() <= static_cast<std::size_t>(kHeaderFieldLimit)) {
        longFolded += " " + std::string(999, 'y') + "\r\n";
    }
    // 6 + 262136 + 2 bytes make exactly 262144, the longest field that is still kept.
    const std::string justFits = "Fits: " + std::string(kHeaderFieldLimit - 8, 'z') + "\r\n";
    for (const std::string& dropped : {longLine, longFolded}) {
        const std::string block = "A: 1\r\n" + dropped + "B: 2\r\n" + justFits + "\r\nbody";
        ReadOnlyMemoryStream stream(block.data(), static_cast<std::int64_t>(block.size()));
        HeaderList list;
        // A dropped field is still read to its end, so the fields after it are found and the
        // result lies just before the 4 bytes of "body".
        EXPECT_EQ(list.Parse(&stream, 0), static_cast<std::int64_t>(block.size() - 4));
        EXPECT_EQ(FieldsOf(list), (Fields{{"A", "A: 1\r\n"}, {"B", "B: 2\r\n"}, {"Fits", justFits}}));
    }
}

TEST(HeaderListTest, ReadFailuresKeepTheFieldsFinishedBefore) {
    testing::ScriptedStream failing("A: 1\r\nB: 2\r\nC: 3\r\n\r\n");
    failing.readChunk = 4;
    failing.readFailures[14] = ERROR_INVALID_DATA;
    HeaderList list;
    EXPECT_EQ(list.Parse(&failing, 0), -1);
    // B is missing although its own line is whole: a field is finished only when the next line has
    // been read and turns out not to continue it, and here that next line fails.
    EXPECT_EQ(FieldsOf(list), (Fields{{"A", "A: 1\r\n"}}));

    testing::ScriptedStream slow("A: 1\r\nB: 2\r\n\r\n");
    slow.readChunk = 8;
    slow.readFailures[8] = ERROR_TIMEOUT;
    EXPECT_EQ(list.Parse(&slow, 0), -1);
    // The error code must still be that of the read when Parse returns. It is checked before any
    // other call on a stream could replace it.
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);

    testing::ScriptedStream unseekable("A: 1\r\n\r\n");
    unseekable.seekable = false;
    // Parse positions the stream even for offset 0, so a stream that cannot seek fails before any
    // field is read.
    EXPECT_EQ(list.Parse(&unseekable, 0), -1);
    EXPECT_EQ(list.Parse(nullptr, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

// The three "Received" fields are spelled differently, and another field stands between the first
// two, so a lookup has to skip names and ignore case. Each test gets its own fixture object, so a
// Set in one test does not reach another.
class HeaderListGetters : public ::testing::Test {
protected:
    void SetUp() override {
        static const std::string block =
            "Subject: a\r\n\tb\r\n"
            "Received: one\r\n"
            "X: 1\r\n"
            "received:  two \r\n  more\r\n"
            "RECEIVED:three\r\n"
            "\r\n";
        // The stream may end with this function because the list holds its own copy of the bytes.
        ReadOnlyMemoryStream stream(block.data(), static_cast<std::int64_t>(block.size()));
        ASSERT_GT(list.Parse(&stream, 0), 0);
    }

    static std::string Text(const char* text, std::int32_t length) {
        // A miss comes with length -1, which must not reach the cast to an unsigned size, so null
        // is turned into a marker text first.
        return text == nullptr ? "(null)" : std::string(text, static_cast<std::size_t>(length));
    }
    std::string Raw(const char* name, int n) {
        std::int32_t length = 0;
        const char* text = list.GetRaw(name, &length, n);
        // The two signs of a miss, null and -1, must appear together.
        EXPECT_EQ(text == nullptr, length == -1);
        return Text(text, length);
    }
    std::string Joined(const char* name, int n) {
        std::int32_t length = 0;
        const char* text = list.GetValueJoined(name, &length, n);
        return Text(text, length);
    }
    std::string Unfolded(const char* name, int n) {
        std::int32_t length = 0;
        const char* text = list.GetValueUnfolded(name, &length, n);
        if (text != nullptr) {
            EXPECT_EQ(std::string(text), Text(text, length)) << "the length is that of the text returned";
        }
        return Text(text, length);
    }

    HeaderList list;
};

// The value of the second "Received" is "two", a blank, a line break, two blanks and "more".
// Unfolded makes one space of the break and the blanks after it, which with the blank before gives
// two; Joined removes only CR and LF, so three blanks stay.
TEST_F(HeaderListGetters, ValuesAreTakenFromTheRawText) {
    EXPECT_EQ(Unfolded("Subject", 0), "a b");
    EXPECT_EQ(Joined("Subject", 0), "a\tb");
    EXPECT_EQ(Unfolded("received", 1), "two  more");
    EXPECT_EQ(Joined("received", 1), "two   more");
    EXPECT_EQ(Raw("Received", 2), "RECEIVED:three\r\n");
    EXPECT_EQ(Raw("Missing", 0), "(null)");
    EXPECT_EQ(Joined("Subject", 1), "(null)");
    EXPECT_EQ(list.Count("RECEIVED"), 3);
    EXPECT_EQ(list.Count("none"), 0);
}

// The orders go forward, jump back from the last occurrence and repeat one, so a remembered
// position that is ahead of, or equal to, the wanted occurrence must not spoil the result.
TEST_F(HeaderListGetters, OccurrencesInAnyOrder) {
    const char* expected[] = {"one", "two  more", "three"};
    for (const std::vector<int>& order : {std::vector<int>{0, 1, 2}, {2, 0, 1}, {1, 1, 0}, {2, 2, 1}}) {
        for (int n : order) {
            EXPECT_EQ(Unfolded("Received", n), expected[n]) << n;
        }
        EXPECT_EQ(Unfolded("Received", 3), "(null)");
        EXPECT_EQ(Unfolded("X", 0), "1") << "another name after a miss";
    }
}

TEST_F(HeaderListGetters, SetFieldsAreWrittenWholeAndReadBack) {
    // The name is found without regard to case. The existing field keeps its place and its
    // spelling "X", as the written text below shows.
    EXPECT_EQ(list.Set("x", "new value"), 0);
    EXPECT_EQ(list.Set("Added", "fresh"), 0);
    EXPECT_EQ(list.Set(nullptr, "v"), -1);
    EXPECT_EQ(Unfolded("X", 0), "new value");
    EXPECT_EQ(Joined("added", 0), "fresh");
    EXPECT_EQ(Raw("X", 0), "X: new value\r\n");

    StringStream out;
    const HeaderNameSet leftOut = {"received"};
    const std::int64_t written = list.Write(&out, &leftOut, true);
    // The raw "Subject" field goes out with its original fold, the three "Received" fields are
    // left out, and the added field comes last.
    const std::string expected = "Subject: a\r\n\tb\r\nX: new value\r\nAdded: fresh\r\n\r\n";
    EXPECT_EQ(std::string(out.Text()), expected);
    EXPECT_EQ(written, static_cast<std::int64_t>(expected.size()));

    // What was written reads back into the same fields.
    HeaderList again;
    EXPECT_EQ(again.Parse(&out, 0), static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(again.FieldCount(), 3);
}

// The list keeps its texts in one growing block: a value handed to Set from that block (a raw
// text from GetRaw) must be read before the block moves.
TEST(HeaderListTest, SetTakesAValueFromTheListItself) {
    const std::string block = "A: " + std::string(100, 'a') + "\r\n\r\n";
    ReadOnlyMemoryStream stream(block.data(), static_cast<std::int64_t>(block.size()));
    HeaderList list;
    ASSERT_EQ(list.Parse(&stream, 0), static_cast<std::int64_t>(block.size()));
    for (int i = 0; i < 40; ++i) {
        std::int32_t length = 0;
        const char* raw = list.GetRaw("A", &length, 0);
        ASSERT_NE(raw, nullptr);
        const std::string name = "N" + std::to_string(i);
        // `raw` must not be used after this call, since the list's texts may have moved. Forty
        // rounds of more than 100 bytes each make the block grow repeatedly.
        ASSERT_EQ(list.Set(name.c_str(), raw), 0);
        const char* value = list.GetValueJoined(name.c_str(), &length, 0);
        ASSERT_NE(value, nullptr);
        // The raw text zero-terminated, its line end left out by the getter.
        EXPECT_EQ(std::string(value, static_cast<std::size_t>(length)), "A: " + std::string(100, 'a')) << i;
    }
    EXPECT_EQ(list.FieldCount(), 41);
}

TEST(HeaderListTest, WriteEndsEveryFieldWithALineEnd) {
    const std::string block = "A: 1\r\nB: 2";
    ReadOnlyMemoryStream stream(block.data(), static_cast<std::int64_t>(block.size()));
    HeaderList list;
    ASSERT_EQ(list.Parse(&stream, 0), 10);
    EXPECT_FALSE(list.EndedWithEmptyLine());
    // A line break inside a value must not start a field of its own: it is written as a fold, so
    // "Bcc: x" stays part of C.
    list.Set("C", "evil\r\nBcc: x");
    StringStream out;
    const std::string expected = "A: 1\r\nB: 2\r\nC: evil\r\n Bcc: x\r\n";
    EXPECT_EQ(list.Write(&out, nullptr, false), static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(std::string(out.Text()), expected);

    testing::ScriptedStream full;
    // The first field needs 6 bytes, so the stream fills up within the second, and a partial write
    // is reported as -1 rather than as a count.
    full.writeBudget = 8;
    EXPECT_EQ(list.Write(&full, nullptr, true), -1);
}

}  // namespace
}  // namespace sorvan

/*
 * Checks how header fields are composed: where long lines are cut, what becomes of line breaks in
 * names and values, and what a short write returns. Fixed examples pin down the choice of cut, and
 * random values check the rules that hold for whatever is cut. The line break cases are also
 * parsed back by the header list, so writer and reader are held to the same idea of where a field
 * ends.
 */
#include "lib/mail/header_line_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/testing/scripted_stream.h"
#include "lib/mail/header_chars.h"
#include "lib/mail/header_list.h"
#include "lib/mail/testing/header_lines.h"

namespace sorvan {
namespace {

using testing::HasCut;

std::string Compose(std::string_view name, std::string_view separator, std::string_view value,
                    bool fold = true) {
    std::string out;
    ComposeHeaderField(name, separator, value, fold, &out);
    return out;
}

// Splits at CR LF and leaves the line ends out. Text after the last CR LF is not returned as a
// line; it fails the expectation below instead.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "the text ends with CR LF";
    return lines;
}

// Takes out the CR LF pairs and nothing else. A cut keeps its blank at the start of the next line,
// so joining gives back the exact text.
std::string Unfold(const std::string& text) {
    std::string joined;
    for (const std::string& line : Lines(text)) {
        joined += line;
    }
    return joined;
}

TEST(HeaderLineWriterTest, FoldsBeforeTheRightBreak) {
    // The name and separator take 8 characters, hence the "- 8": in the whole text ';' is at 40
    // and the blanks are at 41, 60 and 70. The cut at 41 leaves 69 characters, which need no
    // further cut.
    std::string value(102, 'a');
    value[40 - 8] = ';';
    value[41 - 8] = ' ';
    value[60 - 8] = ' ';
    value[70 - 8] = ' ';
    const std::string text = "X-Test: " + value;
    EXPECT_EQ(Compose("X-Test", ": ", value), text.substr(0, 41) + "\r\n" + text.substr(41) + "\r\n")
        << "a space after ';' wins over plain spaces further right";

    // With "T: " in front, the tab is at 53 and the space at 73. Both are within the width, and
    // the tab wins although it is further left.
    std::string tabbed(100, 'b');
    tabbed[50] = '\t';
    tabbed[70] = ' ';
    EXPECT_EQ(Compose("T", ": ", tabbed), "T: " + tabbed.substr(0, 50) + "\r\n" + tabbed.substr(50) + "\r\n");

    // The name alone has 89 characters, so the value starts past the width. The blanks in the name
    // are no place to cut, and the first one allowed is between "v" and "w".
    const std::string blankName = "A name with blanks " + std::string(70, 'n');
    EXPECT_EQ(Compose(blankName, ": ", "v w"), blankName + ": v\r\n w\r\n")
        << "the first line keeps the colon";
    EXPECT_EQ(Compose(blankName, ":  ", "v"), blankName + ":  v\r\n") << "nor is the separator cut";

    const std::string unbroken(100, 'c');
    EXPECT_EQ(Compose("Subject", ": ", unbroken), "Subject: " + unbroken + "\r\n");

    std::string words;
    while (words.size() < 200) {
        words += "word ";
    }
    EXPECT_EQ(Compose("Subject", ": ", words, false), "Subject: " + words + "\r\n") << "folding off";
}

TEST(HeaderLineWriterTest, FoldedLinesStayShortAndUnfoldToTheField) {
    // The seed is fixed, so a failing round can be repeated.
    const std::uint32_t seed = 20240611;
    std::mt19937 random(seed);
    // A quarter of these characters are blanks, so runs of them at cuts and at the end of the
    // value are common. There is no CR or LF, so each line break in the output comes from folding.
    const std::string alphabet = "abcdefghij;)(,.\t    ";
    for (int round = 0; round < 500; ++round) {
        std::string value;
        const int length = std::uniform_int_distribution<int>(0, 400)(random);
        for (int i = 0; i < length; ++i) {
            value += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
        }
        const std::string out = Compose("Subject", ": ", value);
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": [" + value +
                     "]");
        EXPECT_EQ(Unfold(out), "Subject: " + value);
        const std::vector<std::string> lines = Lines(out);
        for (std::size_t k = 0; k < lines.size(); ++k) {
            const std::string& line = lines[k];
            ASSERT_FALSE(line.empty());
            if (k > 0) {
                EXPECT_TRUE(IsHeaderBlank(line[0])) << "continuation lines begin with their blank";
                EXPECT_NE(line.find_first_not_of(" \t"), std::string::npos) << "no line of blanks alone";
            }
            if (line.size() > kHeaderFoldWidth) {
                // A line may pass the width only when it offers no place to cut. On the first line
                // the search has to leave out the separator's space, at position 8.
                EXPECT_FALSE(HasCut(line, k == 0 ? 8 : std::string::npos))
                    << "line " << k << " is " << line.size() << " long and could be cut: " << line;
            }
        }
        EXPECT_EQ(lines[0].find("Subject:\r\n"), std::string::npos);
        // "Subject: " is 9 characters long, so a shorter first line would mean a cut inside it.
        ASSERT_GE(lines[0].size(), 9u) << "never cut at the separator's space";
    }
}

TEST(HeaderLineWriterTest, LineBreaksInMemoryValuesCannotStartAField) {
    const struct {
        const char* name;
        const char* value;
        const char* expected;
    } cases[] = {
        {"X", "a\r\nBcc: evil", "X: a\r\n Bcc: evil\r\n"},
        {"X", "a\nBcc: evil", "X: a\r\n Bcc: evil\r\n"},
        {"X", "a\r\n\r\nbody", "X: a\r\n body\r\n"},
        {"X", "a\rb", "X: a\r\n b\r\n"},
        {"X", "a\n\rb", "X: a\r\n b\r\n"},
        {"X", "a\r\n b", "X: a\r\n b\r\n"},
        {"X", "a\n\tb", "X: a\r\n\tb\r\n"},
        {"X", "a\r\n\r\n b", "X: a\r\n  b\r\n"},
        {"X", "a\r\n", "X: a\r\n"},
        {"X", "\r\n\r\n", "X: \r\n"},
        // Blanks between or after breaks never make a line of their own.
        {"X", "x\r\n ", "X: x\r\n"},
        {"X", "x\r\n \t\r\n", "X: x\r\n"},
        {"X", "a\n \nb", "X: a\r\n b\r\n"},
        {"X", "a\r \rb", "X: a\r\n b\r\n"},
        {"X", "a\r\n \r\n\tb", "X: a\r\n \tb\r\n"},
        {"X", "a\r\n\r\n\r\nb", "X: a\r\n b\r\n"},
        {"Sub\r\nject", "v", "Subject: v\r\n"},
        {"\r x", "v", "x: v\r\n"},
        {"\vX", "v", "X: v\r\n"},
        {"\f\t\vX", "v", "X: v\r\n"},
        {"X\vY", "v", "X\vY: v\r\n"},
    };
    for (const auto& c : cases) {
        const std::string out = Compose(c.name, ": ", c.value);
        EXPECT_EQ(out, c.expected) << c.value;
        // Read back, it is one field and nothing after it.
        const std::string block = out + "\r\nbody";
        ReadOnlyMemoryStream stream(block.data(), static_cast<std::int64_t>(block.size()));
        HeaderList list;
        // The field and the empty line after it are consumed, and "body" is not. A break that
        // ended the block early would give a smaller position, and one that started a new field
        // would raise the count below.
        EXPECT_EQ(list.Parse(&stream, 0), static_cast<std::int64_t>(out.size() + 2)) << c.value;
        EXPECT_EQ(list.FieldCount(), 1) << c.value;
    }
}

TEST(HeaderLineWriterTest, WriteReportsShortWrites) {
    testing::ScriptedStream out;
    // "Subject: " is 9 bytes, "hi" 2 and CR LF 2.
    EXPECT_EQ(WriteHeaderField(out, "Subject", ": ", "hi", true), 13);
    EXPECT_EQ(out.output, "Subject: hi\r\n");
    testing::ScriptedStream full;
    full.writeBudget = 5;
    EXPECT_EQ(WriteHeaderField(full, "Subject", ": ", "hi", true), -1);
}

}  // namespace
}  // namespace sorvan

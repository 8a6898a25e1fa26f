#include "lib/base/stream/folded_line_tokenizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/stream/buffered_reader_impl.h"
#include "lib/base/stream/delimiter_rule.h"
#include "lib/base/stream/line_tokenizer.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/testing/python_peer.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using namespace std::string_literals;
using testing::ScriptedStream;

struct Token {
    bool null = false;
    std::string bytes;
    bool delimited = false;

    bool operator==(const Token&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Token& token) {
    if (token.null) {
        return out << "null";
    }
    return out << ::testing::PrintToString(token.bytes) << (token.delimited ? " delimited" : " piece");
}

Token Next(FoldedLineTokenizer& tokenizer, std::int32_t limit = 0) {
    std::int32_t count = limit;
    const char* data = tokenizer.NextToken(&count);
    if (data == nullptr) {
        EXPECT_EQ(count, 0);
        return Token{true, {}, false};
    }
    if ((tokenizer.Flags() & kTokenZeroTerminate) != 0) {
        EXPECT_EQ(data[count], '\0');
    }
    return Token{false, std::string(data, static_cast<std::size_t>(count)), tokenizer.HasDelimiter()};
}

Token Line(std::string bytes, bool delimited = true) {
    return Token{false, std::move(bytes), delimited};
}

// ---------------------------------------------------------------------------------------------

struct FoldCase {
    const char* what;
    std::uint32_t flags;
    std::string input;
    std::vector<Token> expected;
};

TEST(FoldedLineTokenizerTest, JoinsAndUnfoldsFoldedLines) {
    const std::string folded = "A: x\r\n\ty\r\n  z\r\nB\r\n";
    const FoldCase cases[] = {
        {"content-line unfolding keeps the final delimiter",
         0x604,
         "DESCRIPTION:a\r\n b\r\nEND\r\n",
         {Line("DESCRIPTION:ab\r\n"), Line("END\r\n"), Line("", false)}},
        {"header unfolding; a blank line followed by a space is not a fold",
         0x284,
         "Subject: a\r\n b\r\n\r\n body",
         {Line("Subject: a b"), Line(""), Line(" body", false)}},
        {"neither bit: joined with the line breaks",
         0x04,
         folded,
         {Line("A: x\r\n\ty\r\n  z\r\n"), Line("B\r\n")}},
        {"0x200: breaks removed, blanks kept", 0x204, folded, {Line("A: x\ty  z\r\n"), Line("B\r\n")}},
        {"0x400 alone as 0x200", 0x404, folded, {Line("A: x\ty  z\r\n"), Line("B\r\n")}},
        {"0x600: one blank removed too", 0x604, folded, {Line("A: xy z\r\n"), Line("B\r\n")}},
        {"stripped", 0x684, folded, {Line("A: xy z"), Line("B")}},
        {"stripped without unfolding", 0x84, folded, {Line("A: x\r\n\ty\r\n  z"), Line("B")}},
        {"a fold at the very end of the data", 0x284, "a\r\n ", {Line("a ", false)}},
        {"a delimiter at the very end counts", 0x284, "a\r\n b\r\n", {Line("a b"), Line("", false)}},
        {"LF lines", 0x282, "a\n b\nc", {Line("a b"), Line("c", false)}},
        {"NUL ends lines unless 0x10", 0x204, "a\0 b\0c"s, {Line("a b\0"s), Line("c", false)}},
        {"empty lines in a row", 0x284, "\r\n\r\n x", {Line(""), Line(""), Line(" x", false)}},
    };
    for (const FoldCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Whole, and one byte per read.
        for (std::int32_t chunk : {1000, 1}) {
            ScriptedStream source(c.input);
            source.readChunk = chunk;
            FoldedLineTokenizer tokenizer(&source, c.flags, true);
            for (std::size_t i = 0; i < c.expected.size(); ++i) {
                EXPECT_EQ(Next(tokenizer), c.expected[i]) << "token " << i << " chunk " << chunk;
            }
        }
    }
}

TEST(FoldedLineTokenizerTest, CountsTheRawBytesOfALogicalLine) {
    ScriptedStream source("Subject: a\r\n b\r\n\r\n");
    FoldedLineTokenizer tokenizer(&source, 0x284, false);
    EXPECT_EQ(Next(tokenizer), Line("Subject: a b"));
    EXPECT_EQ(tokenizer.GetRawLength(), 16);
    EXPECT_EQ(Next(tokenizer), Line(""));
    EXPECT_EQ(tokenizer.GetRawLength(), 2);

    // A line longer than the limit comes in pieces; the raw length adds them up.
    ScriptedStream longer("abcdefgh\r\nZ");
    FoldedLineTokenizer pieces(&longer, 0x284, true);
    EXPECT_EQ(Next(pieces, 6), Line("abcdef", false));
    EXPECT_EQ(pieces.GetRawLength(), 6);
    EXPECT_EQ(Next(pieces, 6), Line("gh"));
    EXPECT_EQ(pieces.GetRawLength(), 10);
    EXPECT_EQ(Next(pieces, 6), Line("Z", false));
    EXPECT_EQ(pieces.GetRawLength(), 1);
}

// A line break at the end of a piece waits for the next one, which learns from the byte after it
// that it was a fold.
TEST(FoldedLineTokenizerTest, FoldAcrossPieces) {
    ScriptedStream source("abcd\r\n xy\r\nZ\r\n");
    FoldedLineTokenizer tokenizer(&source, 0x284, false);
    EXPECT_EQ(Next(tokenizer, 6), Line("abcd", false));
    EXPECT_EQ(Next(tokenizer), Line(" xy"));
    EXPECT_EQ(Next(tokenizer), Line("Z"));
}

TEST(FoldedLineTokenizerTest, SetUnfoldModeReplacesTheUnfoldingBits) {
    FoldedLineTokenizer tokenizer(nullptr, 0x284, false);
    tokenizer.SetUnfoldMode(0x600);
    EXPECT_EQ(tokenizer.Flags(), 0x684u);
    tokenizer.SetUnfoldMode(0);
    EXPECT_EQ(tokenizer.Flags(), 0x084u);
    EXPECT_EQ(FoldedLineTokenizer().Flags(), 0xFFFFFFFFu);
}

TEST(FoldedLineTokenizerTest, ResetGivesTheReaderANewSource) {
    ScriptedStream first("one\r\n two\r\n");
    ScriptedStream second("three\r\n");
    FoldedLineTokenizer tokenizer;
    ASSERT_EQ(tokenizer.Reset(&first, 0x284, false), 0);
    EXPECT_EQ(tokenizer.Flags(), 0x284u);
    Stream* reader = tokenizer.GetStream();
    EXPECT_EQ(CastTo<BufferedReaderImpl>(reader)->GetStream(), &first);
    EXPECT_EQ(Next(tokenizer), Line("one two"));
    ASSERT_EQ(tokenizer.Reset(&second, 0x84, true), 0);
    EXPECT_EQ(tokenizer.GetStream(), reader);
    EXPECT_EQ(Next(tokenizer), Line("three"));
    SetLastError(0);
    EXPECT_EQ(tokenizer.SetStream(&first), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(CastTo<FoldedLineTokenizer>(&tokenizer), &tokenizer);
    EXPECT_EQ(CastTo<Tokenizer>(&tokenizer), static_cast<Tokenizer*>(&tokenizer));
    EXPECT_EQ(CastTo<LineTokenizer>(&tokenizer), nullptr);
}

// A time-out hands out what has arrived without taking it. What it learnt of the line goes on:
// here that the line break at the read position is an empty line, which a space after it must not
// turn into a fold (the blank line that ends the headers would vanish into the body).
TEST(FoldedLineTokenizerTest, TimeOutKeepsWhatItKnowsOfTheLine) {
    ScriptedStream source("H: v\r\n\r\n body\r\n");
    source.readFailures[8] = ERROR_TIMEOUT;
    FoldedLineTokenizer tokenizer(&source, 0x284, false);
    EXPECT_EQ(Next(tokenizer), Line("H: v"));
    EXPECT_EQ(Next(tokenizer), Line("\r\n", false));
    EXPECT_EQ(tokenizer.ReadState(), kStreamTimedOut);
    EXPECT_EQ(Next(tokenizer), Line(""));
    EXPECT_EQ(Next(tokenizer), Line(" body"));
}

// A direct read through the tokenizer restarts the scan; the folds found before must not be
// counted twice.
TEST(FoldedLineTokenizerTest, RestartedScanFindsEachFoldOnce) {
    ScriptedStream source("A: a\r\n b\r\n c\r\nD\r\n");
    source.readFailures[12] = ERROR_TIMEOUT;
    FoldedLineTokenizer tokenizer(&source, 0x284, false);
    EXPECT_EQ(Next(tokenizer), Line("A: a\r\n b\r\n c", false));
    EXPECT_EQ(tokenizer.Seek(0, kSeekBegin), 0);
    EXPECT_EQ(Next(tokenizer), Line("A: a b c"));
    EXPECT_EQ(Next(tokenizer), Line("D"));
}

TEST(FoldedLineTokenizerTest, ReaderFailureGivesNull) {
    ScriptedStream source("a\r\n b");
    source.endError = ERROR_ACCESS_DENIED;
    FoldedLineTokenizer tokenizer(&source, 0x284, false);
    EXPECT_EQ(Next(tokenizer), Line("a b", false));
    EXPECT_EQ(tokenizer.ReadState(), kStreamError);
    SetLastError(0);
    EXPECT_TRUE(Next(tokenizer).null);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// A stripped, terminated line is terminated over its delimiter inside the tokenizer's own reader,
// never in the caller's memory; the byte is back for a later read.
TEST(FoldedLineTokenizerTest, LeavesTheSourceUntouched) {
    const std::string text = "a\r\nb\r\n";
    ReadOnlyMemoryStream source(text.data(), static_cast<std::int64_t>(text.size()));
    FoldedLineTokenizer tokenizer(&source, 0x84, true);
    EXPECT_EQ(Next(tokenizer), Line("a"));
    EXPECT_EQ(tokenizer.Seek(0, kSeekBegin), 0);
    char buffer[8] = {};
    EXPECT_EQ(tokenizer.Read(buffer, 6), 6);
    EXPECT_EQ(std::string(buffer, 6), text);
}

// ---------------------------------------------------------------------------------------------
// Logical lines of whole data, for the model test: split into raw lines by the delimiter rule,
// join a line that starts with a blank to the one before unless that one is an empty line, and
// unfold as the flags say.

std::vector<Token> ReferenceLines(const std::string& input, std::uint32_t flags) {
    const DelimiterRule rule(flags);
    struct Raw {
        std::string text;
        std::int32_t delimiter;
    };
    std::vector<Raw> raws;
    for (std::size_t at = 0; at < input.size();) {
        std::int32_t length;
        const std::int32_t end =
            rule.Find(input.data() + at, static_cast<std::int32_t>(input.size() - at), &length);
        const std::size_t size = end < 0 ? input.size() - at : static_cast<std::size_t>(end);
        raws.push_back({input.substr(at, size), end < 0 ? 0 : length});
        at += size;
    }
    std::vector<Token> lines;
    for (std::size_t i = 0; i < raws.size();) {
        std::size_t last = i;
        const bool empty =
            raws[i].delimiter > 0 && raws[i].text.size() == static_cast<std::size_t>(raws[i].delimiter);
        while (!empty && raws[last].delimiter > 0 && last + 1 < raws.size() &&
               (raws[last + 1].text[0] == ' ' || raws[last + 1].text[0] == '\t')) {
            ++last;
        }
        const bool unfold = (flags & kTokenUnfoldBits) != 0;
        const bool dropBlank = (flags & kTokenUnfoldBits) == kTokenUnfoldBits;
        std::string text;
        for (std::size_t k = i; k <= last; ++k) {
            std::string part = raws[k].text;
            if (unfold && k > i && dropBlank) {
                part.erase(0, 1);
            }
            if (unfold && k < last) {
                part.resize(part.size() - static_cast<std::size_t>(raws[k].delimiter));
            }
            text += part;
        }
        const bool delimited = raws[last].delimiter > 0;
        if (delimited && (flags & kTokenStripDelimiter) != 0) {
            text.resize(text.size() - static_cast<std::size_t>(raws[last].delimiter));
        }
        lines.push_back(Line(text, delimited));
        i = last + 1;
    }
    return lines;
}

// Logical lines do not depend on how the input arrives: every mode and unfolding, fed in chunks
// with time-outs on the way (which hand out pending bytes again and are left out here), against
// the lines of the whole input.
TEST(FoldedLineTokenizerModelTest, AgreesWithTheLinesOfTheWholeInput) {
    const std::uint32_t seed = 0xF01D0142;
    std::mt19937 random(seed);
    static constexpr char kAlphabet[] = {'\r', '\n', '\0', ' ', '\t', 'a', 'b'};
    for (int round = 0; round < 3000; ++round) {
        const std::uint32_t flags =
            (random() & kTokenModeBits) | ((random() & 1) != 0 ? 0x80u : 0u) | (random() % 4) << 9;
        const bool terminate = (random() & 1) != 0;
        std::string input(random() % 100, 'a');
        for (char& byte : input) {
            byte = kAlphabet[random() % 7];
        }
        ScriptedStream source(input);
        source.readChunk = random() % 3 == 0 ? 1000 : 1 + static_cast<std::int32_t>(random() % 8);
        for (int failures = random() % 3; failures > 0 && !input.empty(); --failures) {
            source.readFailures[random() % input.size()] = ERROR_TIMEOUT;
        }
        std::ostringstream what;
        what << "seed " << seed << " round " << round << " flags 0x" << std::hex << flags << std::dec
             << " chunk " << source.readChunk << " input " << ::testing::PrintToString(input);
        SCOPED_TRACE(what.str());

        FoldedLineTokenizer tokenizer(&source, flags, terminate);
        std::vector<Token> got;
        for (int call = 0; call < 1000; ++call) {
            const Token token = Next(tokenizer);
            ASSERT_FALSE(token.null);
            if (tokenizer.ReadState() == kStreamTimedOut) {
                continue;
            }
            if (token.bytes.empty() && !token.delimited) {
                break;
            }
            got.push_back(token);
        }
        ASSERT_EQ(got, ReferenceLines(input, flags));
    }
}

// ---------------------------------------------------------------------------------------------
// Header blocks against Python's email package: the value as its parser keeps it (no unfolding),
// unfolded for reading (0x200), and with one blank removed per fold (0x600).

std::string RandomHeaderBlock(std::mt19937& random) {
    static const char* const kNames[] = {"Subject", "Comments", "Keywords", "X-Note", "X-Trace"};
    static const char* const kFolds[] = {"\r\n ", "\r\n\t", "\r\n  ", "\r\n \t"};
    static constexpr char kWordBytes[] = "abcxyz0189.,;:-_()<>@";
    std::string block;
    for (int header = 1 + random() % 5; header > 0; --header) {
        block += kNames[random() % 5];
        block += ": ";
        for (int word = 1 + random() % 6; word > 0; --word) {
            for (int length = 1 + random() % 7; length > 0; --length) {
                block += kWordBytes[random() % (sizeof kWordBytes - 1)];
            }
            if (word > 1) {
                const unsigned separator = random() % 6;
                block += separator < 4 ? kFolds[separator] : separator == 4 ? " " : "\t  ";
            }
        }
        block += "\r\n";
    }
    return block + "\r\nbody\r\n";
}

TEST(FoldedLineTokenizerPeerTest, UnfoldsHeadersAsPythonsEmailPackage) {
    const std::uint32_t seed = 0x4EAD0142;
    std::mt19937 random(seed);
    std::vector<std::string> blocks;
    std::string requests;
    for (int i = 0; i < 300; ++i) {
        blocks.push_back(RandomHeaderBlock(random));
        requests += testing::PeerHex(blocks.back()) + "\n";
    }
    const std::vector<std::string> answers =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_FOLDED_LINE_PEER, requests);
    ASSERT_EQ(answers.size(), blocks.size());
    struct Mode {
        std::uint32_t flags;
        int field;  // which of Python's values it must give
    };
    const Mode modes[] = {{0x84, 1}, {0x284, 2}, {0x484, 2}, {0x684, 3}};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(::testing::Message()
                     << "seed " << seed << " block " << i << " " << ::testing::PrintToString(blocks[i]));
        std::vector<std::string> fields;
        std::istringstream line(answers[i]);
        for (std::string field; line >> field;) {
            fields.push_back(field == "-" ? std::string() : testing::PeerUnhex(field));
        }
        ASSERT_EQ(fields.size() % 4, 0u);
        for (const Mode& mode : modes) {
            ScriptedStream source(blocks[i]);
            source.readChunk = 1 + static_cast<std::int32_t>(random() % 12);
            FoldedLineTokenizer tokenizer(&source, mode.flags, true);
            for (std::size_t header = 0; header < fields.size() / 4; ++header) {
                const Token token = Next(tokenizer);
                ASSERT_TRUE(token.delimited) << "flags " << mode.flags;
                const std::size_t colon = token.bytes.find(':');
                ASSERT_NE(colon, std::string::npos);
                const std::size_t value = token.bytes.find_first_not_of(" \t", colon + 1);
                EXPECT_EQ(token.bytes.substr(0, colon), fields[header * 4]);
                EXPECT_EQ(value == std::string::npos ? "" : token.bytes.substr(value),
                          fields[header * 4 + mode.field])
                    << "flags " << std::hex << mode.flags;
            }
            EXPECT_EQ(Next(tokenizer), Line("")) << "the blank line ends the headers";
        }
    }
}

}  // namespace
}  // namespace sorvan

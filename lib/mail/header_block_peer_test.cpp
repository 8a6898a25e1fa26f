// Header blocks read by HeaderList and MimeEntity against Python's email parser, the reader most
// mail tools agree with, on generated blocks: folded fields, long lines, duplicates, both line
// ends, blocks cut by the end of the data. Where the two readers differ on purpose, the
// differences are listed in one test below.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/testing/python_peer.h"
#include "lib/mail/header_chars.h"
#include "lib/mail/header_line_writer.h"
#include "lib/mail/header_list.h"
#include "lib/mail/mime_entity.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::PeerHex;
using testing::PeerUnhex;

struct PeerField {
    std::string name;
    std::string raw;
    bool operator==(const PeerField&) const = default;
};

std::ostream& operator<<(std::ostream& out, const PeerField& field) {
    return out << ::testing::PrintToString(field.name) << " " << ::testing::PrintToString(field.raw);
}

struct PeerBlock {
    std::vector<PeerField> fields;
    std::int64_t bodyOffset = -1;
};

// Python's reading of each block.
std::vector<PeerBlock> AskPython(const std::vector<std::string>& blocks) {
    std::string requests;
    for (const std::string& block : blocks) {
        requests += "headers " + PeerHex(block) + "\n";
    }
    const std::vector<std::string> lines = testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_MAIL_PEER, requests);
    std::vector<PeerBlock> answers;
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::size_t count = 0;
        PeerBlock block;
        words >> count >> block.bodyOffset;
        EXPECT_FALSE(words.fail()) << line.substr(0, 200);
        for (std::size_t k = 0; k < count; ++k) {
            std::string name;
            std::string raw;
            words >> name >> raw;
            block.fields.push_back({PeerUnhex(name == "-" ? "" : name), PeerUnhex(raw == "-" ? "" : raw)});
        }
        answers.push_back(std::move(block));
    }
    EXPECT_EQ(answers.size(), blocks.size());
    answers.resize(blocks.size());
    return answers;
}

PeerBlock ReadWithHeaderList(const std::string& block) {
    ReadOnlyMemoryStream stream(block.data(), static_cast<std::int64_t>(block.size()));
    HeaderList list;
    PeerBlock read;
    read.bodyOffset = list.Parse(&stream, 0);
    for (int i = 0; i < list.FieldCount(); ++i) {
        read.fields.push_back(
            {std::string(list.FieldAt(i).NameView()), std::string(list.FieldAt(i).ValueView())});
    }
    return read;
}

// What MimeEntity, which unfolds, makes of a field Python read: the separator and the value.
struct Unfolded {
    std::string name;
    std::string separator;
    std::string value;
    bool operator==(const Unfolded&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Unfolded& field) {
    return out << ::testing::PrintToString(field.name) << " " << ::testing::PrintToString(field.separator)
               << " " << ::testing::PrintToString(field.value);
}

Unfolded UnfoldedFromRaw(const PeerField& field) {
    std::string line;
    for (const char c : field.raw) {
        if (c != '\r' && c != '\n') {
            line += c;
        }
    }
    const std::size_t colon = line.find(':');
    std::size_t start = colon + 1;
    while (start < line.size() && IsHeaderSpace(line[start])) {
        ++start;
    }
    return {field.name, line.substr(colon, start - colon), line.substr(start)};
}

std::vector<Unfolded> ReadWithMimeEntity(const std::string& block, std::int64_t* bodyOffset) {
    ReadOnlyMemoryStream stream(block.data(), static_cast<std::int64_t>(block.size()));
    MimeEntity entity(&stream, false);
    EXPECT_EQ(entity.ReadHeaders(), 0);
    *bodyOffset = entity.BodyOffset();
    std::vector<Unfolded> fields;
    for (int i = 0; i < entity.FieldCount(); ++i) {
        const HeaderField& field = entity.FieldAt(i);
        fields.push_back({std::string(field.NameView()), std::string(field.SeparatorView()),
                          std::string(field.ValueView())});
    }
    return fields;
}

// Generated blocks stay inside what both readers are meant to agree on: names of the characters
// email allows, no lone CR and none of the other bytes Python also takes for line ends.
class BlockGenerator {
public:
    explicit BlockGenerator(std::uint32_t seed) : random_(seed) {}

    std::string Block() {
        const bool mixedEnds = Chance(0.2);
        const std::string blockEnd = Chance(0.5) ? "\r\n" : "\n";
        auto lineEnd = [&] { return mixedEnds ? (Chance(0.5) ? "\r\n" : "\n") : blockEnd; };
        std::string block;
        const int fields = Chance(0.1) ? Pick(20, 60) : Pick(0, 12);
        for (int i = 0; i < fields; ++i) {
            block += Name() + ":" + Pick({"", " ", "  ", "\t"}) + Value() + lineEnd();
            for (int k = Chance(0.4) ? Pick(1, 3) : 0; k > 0; --k) {
                block += Pick({" ", "\t", "  ", " \t"}) + Value() + lineEnd();
            }
        }
        const double ending = Uniform();
        if (ending < 0.7) {
            block += lineEnd() +
                     Pick({"body\r\n", " starts with a blank\n", "From here\r\n", "A: not a field\r\n", ""});
        } else if (ending < 0.85 && !block.empty()) {
            // The last field without its line end.
            block.resize(block.size() - (block.ends_with("\r\n") ? 2 : 1));
        }
        return block;
    }

private:
    bool Chance(double p) { return Uniform() < p; }
    double Uniform() { return std::uniform_real_distribution<double>(0, 1)(random_); }
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    std::string Pick(std::initializer_list<const char*> choices) {
        return *(choices.begin() + Pick(0, static_cast<int>(choices.size()) - 1));
    }

    std::string Name() {
        if (Chance(0.8)) {
            return Pick({"Subject", "SUBJECT", "From", "To", "Cc", "Received", "received", "X-Mailer",
                         "Content-Type", "DKIM-Signature", "Message-ID", "X-A"});
        }
        static const std::string kNameChars =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!#$%&'*+^`{|}~";
        std::string name;
        for (int n = Pick(1, 20); n > 0; --n) {
            name += kNameChars[static_cast<std::size_t>(Pick(0, static_cast<int>(kNameChars.size()) - 1))];
        }
        return name;
    }

    std::string Value() {
        const int length = Chance(0.05) ? Pick(1000, 100000) : Pick(0, 60);
        std::string value;
        value.reserve(static_cast<std::size_t>(length));
        // Whole numbers per byte: a real number of the standard library's distributions costs a
        // logarithm, and a value runs to 100,000 bytes.
        for (int i = 0; i < length; ++i) {
            const int kind = Pick(0, 99);
            if (kind < 3) {
                value += static_cast<char>(Pick(0x80, 0xFF));
            } else if (kind < 4) {
                static constexpr char kControls[] = {'\0', '\x01', '\x7f'};
                value += kControls[Pick(0, 2)];
            } else if (kind < 15) {
                value += Pick({" ", "\t", ":", ";"});
            } else {
                value += static_cast<char>(Pick(0x21, 0x7E));
            }
        }
        return value;
    }

    std::mt19937 random_;
};

TEST(HeaderBlockPeerTest, GeneratedBlocksReadAsPythonReadsThem) {
    const std::uint32_t seed = 0x5EED2822;
    BlockGenerator generator(seed);
    std::vector<std::string> blocks;
    for (int i = 0; i < 400; ++i) {
        blocks.push_back(generator.Block());
    }
    const std::vector<PeerBlock> python = AskPython(blocks);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", block " + std::to_string(i) + ": " +
                     ::testing::PrintToString(blocks[i].substr(0, 300)));
        const PeerBlock ours = ReadWithHeaderList(blocks[i]);
        EXPECT_EQ(ours.fields, python[i].fields);
        EXPECT_EQ(ours.bodyOffset, python[i].bodyOffset);

        std::vector<Unfolded> expected;
        for (const PeerField& field : python[i].fields) {
            expected.push_back(UnfoldedFromRaw(field));
        }
        std::int64_t bodyOffset = -1;
        EXPECT_EQ(ReadWithMimeEntity(blocks[i], &bodyOffset), expected);
        EXPECT_EQ(bodyOffset, python[i].bodyOffset);
    }
}

TEST(HeaderBlockPeerTest, DeliberateDifferences) {
    const std::string overLimit = "Long: " + std::string(kHeaderFieldLimit, 'x') + "\r\n";
    std::string manyFields;
    for (int i = 0; i < kMimeEntityFieldLimit + 10; ++i) {
        manyFields += "X-" + std::to_string(i) + ": v\r\n";
    }
    const struct {
        const char* difference;
        std::string block;
        std::size_t oursCount;
        std::size_t pythonCount;
    } cases[] = {
        // Python ends the block at a name followed by blanks; both readers here strip the blanks.
        {"blanks before the colon", "A: 1\r\nX-Name \t: v\r\nB: 2\r\n\r\n", 3, 1},
        // Python ends the block at a line without a colon and reads the rest as body; the readers
        // here drop the line and go on.
        {"a line without a colon", "A: 1\r\njunk\r\nB: 2\r\n\r\n", 2, 1},
        // No field longer than 262144 bytes is kept here; Python keeps any length.
        {"a field over the limit", "A: 1\r\n" + overLimit + "B: 2\r\n\r\n", 2, 3},
        // Python also ends lines at a lone CR; the readers here end them at LF and CR LF only.
        {"a lone CR", "A: 1\rB: 2\r\n\r\n", 1, 2},
    };
    std::vector<std::string> blocks;
    for (const auto& c : cases) {
        blocks.push_back(c.block);
    }
    const std::vector<PeerBlock> python = AskPython(blocks);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].difference);
        EXPECT_EQ(ReadWithHeaderList(cases[i].block).fields.size(), cases[i].oursCount);
        std::int64_t bodyOffset;
        EXPECT_EQ(ReadWithMimeEntity(cases[i].block, &bodyOffset).size(), cases[i].oursCount);
        EXPECT_EQ(python[i].fields.size(), cases[i].pythonCount);
    }

    // The entity keeps 4096 fields and skips the rest up to the body; the list keeps them all,
    // as Python does.
    const std::vector<PeerBlock> many = AskPython({manyFields + "\r\nbody"});
    ASSERT_EQ(many.size(), 1u);
    EXPECT_EQ(many[0].fields.size(), static_cast<std::size_t>(kMimeEntityFieldLimit + 10));
    EXPECT_EQ(ReadWithHeaderList(manyFields + "\r\nbody").fields.size(), many[0].fields.size());
    std::int64_t bodyOffset;
    EXPECT_EQ(ReadWithMimeEntity(manyFields + "\r\nbody", &bodyOffset).size(),
              static_cast<std::size_t>(kMimeEntityFieldLimit));
    EXPECT_EQ(bodyOffset, many[0].bodyOffset);
}

TEST(HeaderBlockPeerTest, WrittenValuesNeverSplitIntoTwoFieldsForPython) {
    const std::string values[] = {"hi\r\nBcc: victim@example.org",
                                  "a\nBcc: b",
                                  "a\r\n\r\nbody",
                                  "a\rBcc: c",
                                  "x\r\n\tfolded",
                                  "end\r\n",
                                  std::string(300, 'w') + " " + std::string(300, 'w'),
                                  "x\r\n ",
                                  "a\n \nb",
                                  "a\r \r\tb",
                                  "a\r\n \r\n \r\nb"};
    std::vector<std::string> valueList(std::begin(values), std::end(values));
    // And random values of text, blanks and line breaks.
    std::mt19937 random(5322);
    const char* const pieces[] = {"w", "word", " ", "\t", "\r\n", "\n", "\r", "\r\n ", ";"};
    for (int k = 0; k < 200; ++k) {
        std::string value;
        for (int n = std::uniform_int_distribution<int>(0, 40)(random); n > 0; --n) {
            value += pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(random)];
        }
        valueList.push_back(value);
    }
    std::vector<std::string> blocks;
    for (const std::string& value : valueList) {
        std::string block;
        ComposeHeaderField("Subject", ": ", value, true, &block);
        // No line holds blanks alone: some readers take one for the end of the header block.
        for (std::size_t start = 0, end; (end = block.find("\r\n", start)) != std::string::npos;
             start = end + 2) {
            EXPECT_NE(block.find_first_not_of(" \t", start), end) << ::testing::PrintToString(block);
        }
        blocks.push_back(block + "\r\nbody");
    }
    const std::vector<PeerBlock> python = AskPython(blocks);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(::testing::PrintToString(blocks[i]));
        ASSERT_EQ(python[i].fields.size(), 1u);
        EXPECT_EQ(python[i].fields[0].name, "Subject");
        EXPECT_EQ(python[i].bodyOffset, static_cast<std::int64_t>(blocks[i].size() - 4));
    }
}

}  // namespace
}  // namespace sorvan

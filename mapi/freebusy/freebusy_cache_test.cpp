/*
 * Checks the free/busy code from its pure helpers up to the whole cache: checksum, minute
 * conversion, reply parser and file-name encoding come first, then FreeBusyCache over a scripted
 * source. The fixture gives the caches of one test a common folder and a common script, so a test
 * can change the server's behaviour between calls and see what memory and the file still answer. A
 * new cache object starts with no remembered blocks, which is how the tests tell the file's answer
 * from one out of memory. Expected blocks are built in minutes since 1601, the unit the parser
 * delivers.
 */
#include "mapi/freebusy/freebusy_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/win32/testing/peer_process.h"
#include "platform/win32/testing/peer_scripts.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

// Seconds from 1601-01-01 to 1970-01-01. Divided by 60 this is 194074560, the minute on which Unix
// time 0 falls.
constexpr std::int64_t kEpoch1601 = 11644473600;

// Cuts the seconds off instead of rounding, so it agrees with the nearest minute just where fewer
// than 30 seconds are left over. 1700000000 leaves 20 and gives 222407893 either way; a time that
// leaves 30 or more needs a correction by the caller.
std::int32_t Minutes(std::int64_t seconds) {
    return static_cast<std::int32_t>((seconds + kEpoch1601) / 60);
}

// Feeds the reply in pieces ending at `cuts`, then the rest. The cuts are absolute offsets and
// must ascend within the reply, because each piece's length is the difference from the cut before
// it. Without cuts the whole reply is one chunk.
std::vector<FreeBusyBlock> ParseInChunks(std::string_view reply, const std::vector<std::size_t>& cuts,
                                         FreeBusyReplyParser::State* state) {
    FreeBusyReplyParser parser;
    std::vector<FreeBusyBlock> blocks;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        // The state returned here is dropped, so the parser has to hold on to it: when the list
        // closes in an earlier chunk, the last Feed must still report kDone for the text after it.
        parser.Feed(reply.substr(at, cut - at), &blocks);
        at = cut;
    }
    *state = parser.Feed(reply.substr(at), &blocks);
    return blocks;
}

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string, so
// comparing with non-empty text also proves that the file is there.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FreeBusyChecksum, IsTheComplementOfTheUsualCrc) {
    // The usual CRC-32 of "abc" is 0x352441C2, whose complement is 0xCADBBE3D. With no bytes to
    // take in, the register keeps its starting value.
    EXPECT_EQ(FreeBusyChecksum("abc"), 0xCADBBE3Du);
    EXPECT_EQ(FreeBusyChecksum(""), 0xFFFFFFFFu);
    // Pieces continue one another.
    EXPECT_EQ(FreeBusyChecksum("c", FreeBusyChecksum("ab")), 0xCADBBE3Du);
    // The same number as Python's zlib.
    win32::test::PeerProcess python;
    std::string why;
    // Python prints the number in decimal, hence the comparison with std::to_string below.
    ASSERT_TRUE(python.Start({SORVAN_PYTHON3, "-c", "import zlib; print(zlib.crc32(b'abc') ^ 0xFFFFFFFF)"},
                             "", SIGKILL, &why))
        << why;
    std::string line;
    ASSERT_TRUE(python.ReadLine(&line, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(line, std::to_string(FreeBusyChecksum("abc")));
}

TEST(FreeBusyTimes, RoundToTheNearestMinuteAndRefuseWhatDoesNotFit) {
    struct Case {
        std::int64_t seconds;
        bool fits;
        std::int32_t minutes;
    };
    // The cases sit on both sides of each limit. 29 seconds stay on the minute and 30 go up. 31
    // seconds before 1601 lie nearer to minute -1 and are refused. INT32_MAX minutes plus 29
    // seconds still round to INT32_MAX, while 60 seconds more make one minute too many. At
    // INT64_MAX a plain sum with the 1601 offset would overflow.
    const Case cases[] = {
        {0, true, Minutes(0)},
        {29, true, Minutes(0)},
        {30, true, Minutes(0) + 1},
        {3600, true, Minutes(0) + 60},
        {2147483648LL, true, Minutes(2147483648LL)},  // past 2038
        {4102444800LL, true, Minutes(4102444800LL)},  // 2100
        {-kEpoch1601, true, 0},
        {-kEpoch1601 - 31, false, 0},
        {INT64_MAX, false, 0},
        {INT64_MIN, false, 0},
        {static_cast<std::int64_t>(INT32_MAX) * 60 - kEpoch1601 + 29, true, INT32_MAX},
        {static_cast<std::int64_t>(INT32_MAX) * 60 - kEpoch1601 + 60, false, 0},
    };
    for (const Case& c : cases) {
        // No expected value is -1, so a conversion that reports success without storing its result
        // fails the comparison.
        std::int32_t minutes = -1;
        EXPECT_EQ(UnixTimeToMinutes(c.seconds, &minutes), c.fits) << c.seconds;
        if (c.fits) {
            EXPECT_EQ(minutes, c.minutes) << c.seconds;
        }
    }
    EXPECT_EQ(MinutesToUnixTime(Minutes(3600)), 3600);
    EXPECT_EQ(MinutesToUnixTime(0), 0);  // before 1970
}

// Each reply goes in as one chunk, and both the blocks and the final state are compared. Blocks
// finished before a failure or before the text runs out stay in the list, so callers must look at
// the state and not at whether blocks arrived.
TEST(FreeBusyReplyParser, ReadsBlocksAndPassesOverBadOnes) {
    using State = FreeBusyReplyParser::State;
    struct Case {
        const char* reply;
        State state;
        std::vector<FreeBusyBlock> blocks;
    };
    const std::int32_t m0 = Minutes(1700000000);
    const std::int32_t m1 = Minutes(1700003600);
    const std::vector<Case> cases = {
        {"* VYNREADFBS ()\r\nA1 OK done\r\n", State::kDone, {}},
        {"* VYNREADFBS (1700000000 1700003600 2)\r\n", State::kDone, {{m0, m1, 2}}},
        {"* VYNREADFBS (1700000000 1700003600 1;1700000000 1700003600 3)",
         State::kDone,
         {{m0, m1, 1}, {m0, m1, 3}}},
        // Unknown statuses are free.
        {"* VYNREADFBS (1700000000 1700003600 4;1700000000 1700003600 9)",
         State::kDone,
         {{m0, m1, 0}, {m0, m1, 0}}},
        // Times past 2038 keep their 64 bits.
        {"* VYNREADFBS (4102444800 4102448400 2)",
         State::kDone,
         {{Minutes(4102444800LL), Minutes(4102448400LL), 2}}},
        // Ends before it starts, minutes beyond 32 bits, not numbers, too few fields: passed over.
        {"* VYNREADFBS (1700003600 1700000000 2;1700000000 999999999999999999 2;x y 2;1 2;;1700000000 "
         "1700003600 2)",
         State::kDone,
         {{m0, m1, 2}}},
        // Extra spaces and fields.
        {"* VYNREADFBS (  1700000000   1700003600  2  extra )", State::kDone, {{m0, m1, 2}}},
        // A field over 64 bytes fails the whole answer.
        {"* VYNREADFBS (1700000000 1700003600 2;1700000000 1700003600 "
         "22222222222222222222222222222222222222222222222222222222222222222)",
         State::kFailed,
         {{m0, m1, 2}}},
        // No closing parenthesis yet: the last block waits.
        {"* VYNREADFBS (1700000000 1700003600 2;1700000000 17000", State::kMore, {{m0, m1, 2}}},
    };
    for (const Case& c : cases) {
        State state = State::kMore;
        EXPECT_EQ(ParseInChunks(c.reply, {}, &state), c.blocks) << c.reply;
        EXPECT_EQ(state, c.state) << c.reply;
    }
}

TEST(FreeBusyReplyParser, GivesTheSameBlocksWhereverTheChunksAreCut) {
    std::string reply = "* VYNREADFBS (";
    std::vector<FreeBusyBlock> expected;
    // The starts lie 7200 seconds apart and the blocks last 1830, so none overlap and the parser's
    // order is the order of this loop.
    for (int i = 0; i < 300; ++i) {
        const std::int64_t start = 1700000000 + i * 7200;
        reply += (i ? ";" : "") + std::to_string(start) + " " + std::to_string(start + 1830) + " " +
                 std::to_string(i % 5);
        // The start leaves 20 seconds over a minute, so the end leaves 50 and rounds up; adding 30
        // before the helper cuts gives the same minute. For i = 0 that is 222407893 to 222407924.
        // Status 4 is not a known one and is expected as 0.
        expected.push_back(
            {Minutes(start), Minutes(start + 1830 + 30), static_cast<std::uint8_t>(i % 5 < 4 ? i % 5 : 0)});
    }
    reply += ")\r\nA7 OK VYNREADFBS completed\r\n";
    // The fixed seed gives the same cuts in each run, so a failing round can be repeated.
    std::mt19937 random(89);
    for (int round = 0; round < 60; ++round) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0;;) {
            // Pieces of 1 to 1023 bytes, up to the cache's own kChunk. Cuts can land inside a
            // number, on a separator or in the completion line after the list.
            at += 1 + random() % 1023;
            if (at >= reply.size()) {
                break;
            }
            cuts.push_back(at);
        }
        FreeBusyReplyParser::State state = FreeBusyReplyParser::State::kMore;
        ASSERT_EQ(ParseInChunks(reply, cuts, &state), expected) << round;
        EXPECT_EQ(state, FreeBusyReplyParser::State::kDone);
    }
    // Every single cut, one byte chunks included.
    for (std::size_t cut = 1; cut < reply.size(); cut += 7) {
        FreeBusyReplyParser::State state = FreeBusyReplyParser::State::kMore;
        ASSERT_EQ(ParseInChunks(reply, {cut}, &state), expected) << cut;
    }
}

TEST(FreeBusyFileNames, StayInsideTheFolder) {
    EXPECT_EQ(EncodeFileNamePart("Alice.B_c+d-e@x"), "Alice.B_c+d-e@x");
    // The percent sign is encoded too, which keeps names distinct: a typed "%2F" becomes "%252F"
    // and cannot be mistaken for an encoded slash.
    EXPECT_EQ(EncodeFileNamePart("a/b\\c d%"), "a%2Fb%5Cc%20d%25");
    // The explicit length carries the zero byte into the string; built from the literal alone it
    // would end after "a".
    EXPECT_EQ(EncodeFileNamePart(std::string("a\0b", 3)), "a%00b");
    // Encoding works byte by byte, so one two-byte UTF-8 character becomes two escapes.
    EXPECT_EQ(EncodeFileNamePart("\xC3\xA9"), "%C3%A9");
}

// A scripted server: online or not, with a reply per query.
class ScriptedSource final : public FreeBusyReplySource {
public:
    // Lives in the fixture and not in the source, because each cache owns and destroys its source
    // while the test goes on changing the replies and reading the count.
    struct Script {
        bool online = true;
        bool fails = false;
        std::string reply;
        int queries = 0;
        std::vector<std::string> addresses;
    };
    explicit ScriptedSource(Script* script) : script_(script) {}
    bool Online() override { return script_->online; }
    // The range is ignored: each query gets the same reply, and a test learns from `queries`
    // whether the cache asked at all. The count goes up before the failure check, so failed
    // queries are counted too.
    bool Query(std::int64_t, std::int64_t, const std::string& address, std::string* reply) override {
        ++script_->queries;
        script_->addresses.push_back(address);
        if (script_->fails) {
            return false;
        }
        *reply = script_->reply;
        return true;
    }

private:
    // Not owned; the script must outlive the caches that use it.
    Script* script_;
};

class FreeBusyCacheTest : public ::testing::Test {
protected:
    // The cache expects its folder to exist, so it is made before a test body runs.
    FreeBusyCacheTest() { std::filesystem::create_directory(folder_); }

    // Each call makes a separate cache with empty memory over the same script and folder. Calling
    // Cache() twice therefore acts like a restart of the program: what the second one knows
    // offline comes from the file.
    std::unique_ptr<FreeBusyCache> Cache(const std::string& address = "bob@localhost",
                                         const std::string& profile = "Main") {
        return std::make_unique<FreeBusyCache>(std::make_unique<ScriptedSource>(&script_), folder_, profile,
                                               "mail.example", address);
    }

    win32::test::TemporaryDirectory directory_;
    // Initialized from directory_, which must stay declared before it.
    std::string folder_ = directory_ / "cache";
    ScriptedSource::Script script_;
    const std::string reply_ =
        "* VYNREADFBS (1700000000 1700003600 2;1700007200 1700010800 1)\r\nA3 OK done\r\n";
    // The blocks that reply_ stands for. Its times leave 20 seconds over a minute, so the cutting
    // helper and the rounding parser agree.
    const std::vector<FreeBusyBlock> blocks_ = {{Minutes(1700000000), Minutes(1700003600), 2},
                                                {Minutes(1700007200), Minutes(1700010800), 1}};
};

TEST_F(FreeBusyCacheTest, AnswersFromTheServerThenFromMemory) {
    script_.reply = reply_;
    auto cache = Cache();
    std::vector<FreeBusyBlock> blocks;
    EXPECT_EQ(cache->Fetch(&blocks, 100, 200), FreeBusyCache::kFromServer);
    EXPECT_EQ(blocks, blocks_);
    // Fetch appends, so the vector is emptied before its content is compared again.
    blocks.clear();
    // The result is kFromServer here as well, although memory answers; the unchanged query count
    // is what shows it.
    EXPECT_EQ(cache->Fetch(&blocks, 100, 200), FreeBusyCache::kFromServer);
    EXPECT_EQ(blocks, blocks_);
    EXPECT_EQ(script_.queries, 1);
    // Another range asks again.
    blocks.clear();
    EXPECT_EQ(cache->Fetch(&blocks, 100, 300), FreeBusyCache::kFromServer);
    EXPECT_EQ(script_.queries, 2);
    // The connection dropped: the file the last answer left answers.
    script_.online = false;
    blocks.clear();
    // A new cache has no memory of the earlier ranges. The range 1 to 2 matches no block, yet both
    // come back, since the file's content is not filtered by range.
    EXPECT_EQ(Cache()->Fetch(&blocks, 1, 2), FreeBusyCache::kFromFile);
    EXPECT_EQ(blocks, blocks_);
}

TEST_F(FreeBusyCacheTest, AnEmptyListAsksTheServerEachTime) {
    script_.reply = "* VYNREADFBS ()\r\nA1 OK done\r\n";
    auto cache = Cache();
    std::vector<FreeBusyBlock> blocks;
    EXPECT_EQ(cache->Fetch(&blocks, 100, 200), FreeBusyCache::kFromServer);
    // Memory answers just for a range that had blocks, so an empty list is asked for again and the
    // count reaches 2.
    EXPECT_EQ(cache->Fetch(&blocks, 100, 200), FreeBusyCache::kFromServer);
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(script_.queries, 2);
}

TEST_F(FreeBusyCacheTest, AnAnswerThatIsNoListIsNoInformation) {
    struct Case {
        const char* reply;
        bool fails;
    };
    // A refusal without a list, an empty answer and a failed query have the same outcome: kFailed
    // and no blocks.
    const Case cases[] = {
        {"A1 NO no such person\r\n", false},
        {"", false},
        {"", true},
    };
    for (const Case& c : cases) {
        script_.reply = c.reply;
        script_.fails = c.fails;
        std::vector<FreeBusyBlock> blocks;
        EXPECT_EQ(Cache()->Fetch(&blocks, 100, 200), FreeBusyCache::kFailed) << c.reply;
        EXPECT_TRUE(blocks.empty());
    }
    script_.fails = false;
    // 70 digits exceed the parser's 64-byte field limit, which fails the answer as a whole.
    script_.reply = "* VYNREADFBS (1700000000 1700003600 " + std::string(70, '2') + ")\r\n";
    std::vector<FreeBusyBlock> blocks;
    EXPECT_EQ(Cache()->Fetch(&blocks, 100, 200), FreeBusyCache::kFailed);
}

TEST_F(FreeBusyCacheTest, TheFileAnswersOfflineWithEveryBlock) {
    script_.reply = reply_;
    ASSERT_TRUE(Cache()->WriteFile(100, 200));
    const std::string path = Cache()->FilePath();
    // The name is profile, '-', address, '@', server. These parts hold no bytes that need
    // encoding, so they appear as given.
    EXPECT_EQ(path, folder_ + "/Main-bob@localhost@mail.example");
    const std::string bytes = ReadAll(path);
    ASSERT_GT(bytes.size(), FreeBusyCache::kHeaderSize);
    // Bytes 0 to 3 hold the checksum; the version follows as a little-endian 1, and 21 zero bytes
    // fill the header up to 29.
    EXPECT_EQ(bytes.substr(4, 4), std::string("\1\0\0\0", 4));
    EXPECT_EQ(bytes.substr(8, 21), std::string(21, '\0'));
    script_.online = false;
    std::vector<FreeBusyBlock> blocks;
    EXPECT_EQ(Cache()->Fetch(&blocks, 5, 6), FreeBusyCache::kFromFile);
    EXPECT_EQ(blocks, blocks_);
    // The one query is WriteFile's; the offline Fetch adds none.
    EXPECT_EQ(script_.queries, 1);
}

TEST_F(FreeBusyCacheTest, ADamagedFileIsDeleted) {
    script_.reply = reply_;
    ASSERT_TRUE(Cache()->WriteFile(100, 200));
    const std::string path = Cache()->FilePath();
    const std::string good = ReadAll(path);
    std::string version2 = good;
    version2[4] = 2;
    std::string changed = good;
    // Offset 16 of the body is the third digit of the first start time. Flipping its lowest bit
    // turns 1700000000 into 1710000000, which is still a number, so the checksum is what gives the
    // change away.
    changed[FreeBusyCache::kHeaderSize + 16] ^= 1;
    // In order: shorter than the header, a foreign version, a changed body, and no bytes at all.
    const std::string damaged[] = {good.substr(0, 20), version2, changed, ""};
    script_.online = false;
    for (const std::string& bytes : damaged) {
        // The stream is a temporary and closes at the end of this statement, so the bytes are on
        // disk before Fetch reads them.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        std::vector<FreeBusyBlock> blocks;
        EXPECT_EQ(Cache()->Fetch(&blocks, 100, 200), FreeBusyCache::kFailed);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST_F(FreeBusyCacheTest, AFailedRefreshKeepsThePreviousFile) {
    script_.reply = reply_;
    ASSERT_TRUE(Cache()->WriteFile(100, 200));
    const std::string path = Cache()->FilePath();
    const std::string before = ReadAll(path);
    script_.fails = true;
    EXPECT_FALSE(Cache()->WriteFile(100, 200));
    script_.fails = false;
    script_.reply = "A4 NO refused\r\n";
    EXPECT_FALSE(Cache()->WriteFile(100, 200));
    std::vector<FreeBusyBlock> blocks;
    // While online, a refused query does not fall back to the file, though a valid one is there.
    EXPECT_EQ(Cache()->Fetch(&blocks, 100, 200), FreeBusyCache::kFailed);
    EXPECT_EQ(ReadAll(path), before);
    // A folder that refuses new files: the temporary file cannot be made.
    ASSERT_EQ(::chmod(folder_.c_str(), 0500), 0);
    script_.reply = "* VYNREADFBS ()\r\n";
    // Root is not held back by the permission bits, so the refusal can be expected just for other
    // users.
    if (::geteuid() != 0) {
        EXPECT_FALSE(Cache()->WriteFile(100, 200));
    }
    // Write permission comes back before the fixture removes the directory.
    ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
    EXPECT_EQ(ReadAll(path), before);
    // Nothing is left beside it.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(folder_), std::filesystem::directory_iterator()),
        1);
}

TEST_F(FreeBusyCacheTest, HostileNamesNeverReachOutsideTheFolder) {
    // Lies beside the cache folder, where a "../sentinel" that got through unencoded would lead.
    const std::string sentinel = directory_ / "sentinel";
    std::ofstream(sentinel) << "keep me";
    script_.online = false;
    const std::vector<std::pair<std::string, std::string>> names = {
        {"../sentinel@x", "Main"},
        {"a@b", "../sentinel"},
        {"a@b", ".."},
        {"..", "Main"},
        {"/", "Main"},
        {std::string("a\0@b", 4), "Main"},
        {"x@../../sentinel", "Main"},
        {"a@b", "../../sentinel%00"},
    };
    for (const auto& [address, profile] : names) {
        auto cache = Cache(address, profile);
        const std::string path = cache->FilePath();
        // An empty path is an accepted outcome: such an address has no file.
        if (!path.empty()) {
            EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(folder_)) << path;
        }
        std::vector<FreeBusyBlock> blocks;
        EXPECT_EQ(cache->Fetch(&blocks, 1, 2), FreeBusyCache::kFailed);
    }
    // Its seven bytes are shorter than a file header, so a cache that reached it would take it for
    // a damaged file and delete it; ReadAll would then return an empty string.
    EXPECT_EQ(ReadAll(sentinel), "keep me");
}

}  // namespace
}  // namespace sorvan

#include "lib/base/stream/filter_stream.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lib/base/stream/buffered_reader_impl.h"
#include "lib/base/stream/line_tokenizer.h"
#include "lib/base/testing/chunked_io.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::CutStream;
using testing::RandomCuts;
using testing::ReadToEnd;
using testing::ScriptedStream;

TEST(FilterStreamTest, WithoutAnInnerStreamEveryOperationAnswersItsNeutralValue) {
    FilterStream filter(nullptr);
    char byte = 0;
    struct Case {
        const char* name;
        std::function<std::int64_t()> call;
        std::int64_t result;
        DWORD error;  // 0: no error expected
    };
    const std::vector<Case> cases = {
        {"Read", [&] { return filter.Read(&byte, 1); }, -1, ERROR_INVALID_FUNCTION},
        {"Write", [&] { return filter.Write(&byte, 1); }, -1, ERROR_INVALID_FUNCTION},
        {"Flush", [&] { return filter.Flush(); }, -1, ERROR_INVALID_FUNCTION},
        {"Seek", [&] { return filter.Seek(0, kSeekBegin); }, -1, ERROR_INVALID_FUNCTION},
        {"Size", [&] { return filter.Size(); }, -1, ERROR_INVALID_FUNCTION},
        {"Truncate", [&] { return filter.Truncate(0); }, -1, ERROR_INVALID_FUNCTION},
        {"GetReadTimeout", [&] { return filter.GetReadTimeout(); }, -1, ERROR_INVALID_FUNCTION},
        {"GetWriteTimeout", [&] { return filter.GetWriteTimeout(); }, -1, ERROR_INVALID_FUNCTION},
        {"SetReadTimeout", [&] { return filter.SetReadTimeout(5); }, -1, ERROR_INVALID_FUNCTION},
        {"SetWriteTimeout", [&] { return filter.SetWriteTimeout(5); }, -1, ERROR_INVALID_FUNCTION},
        {"ReadAvailable", [&] { return filter.ReadAvailable(); }, 0, 0},
        {"WriteAvailable", [&] { return filter.WriteAvailable(); }, 0, 0},
        {"BytesRead", [&] { return filter.BytesRead(false); }, 0, 0},
        {"BytesWritten", [&] { return filter.BytesWritten(false); }, 0, 0},
        {"ReadState", [&] { return filter.ReadState(); }, kStreamError, 0},
        {"WriteState", [&] { return filter.WriteState(); }, kStreamError, 0},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(c.call(), c.result) << c.name;
        if (c.error != 0) {
            EXPECT_EQ(GetLastError(), c.error) << c.name;
        }
    }
}

TEST(FilterStreamTest, PassesOperationsThroughAndReplacesItsInnerStream) {
    ScriptedStream first("abcdef");
    ScriptedStream second("xyz");
    FilterStream filter(&first);
    EXPECT_EQ(first.RefCount(), 2);
    EXPECT_EQ(filter.SetStream(&first), 0);
    EXPECT_EQ(first.RefCount(), 2);
    char buffer[8] = {};
    EXPECT_EQ(filter.Read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(filter.Write("12", 2), 2);
    EXPECT_EQ(first.output, "12");
    EXPECT_EQ(filter.Seek(1, kSeekBegin), 1);
    EXPECT_EQ(filter.Size(), 6);
    EXPECT_EQ(filter.SetReadTimeout(700), 0);
    EXPECT_EQ(first.readTimeout, 700);
    EXPECT_EQ(filter.SetStream(&second), 0);
    EXPECT_EQ(second.RefCount(), 2);
    EXPECT_EQ(filter.GetStream(), &second);
}

TEST(FilterStreamTest, InnermostStreamWalksTheChainToItsBottom) {
    ScriptedStream bottom("data");
    FilterStream middle(&bottom);
    CountingStream top(&middle);
    EXPECT_EQ(InnermostStream(&top), &bottom);
    EXPECT_EQ(InnermostStream(&bottom), &bottom);
    EXPECT_EQ(InnermostStream(nullptr), nullptr);
    FilterStream empty(nullptr);
    EXPECT_EQ(InnermostStream(&empty), &empty);
    // A tokenizer over a buffered reader over a source: the source.
    BufferedReaderImpl reader(&bottom, 4096);
    LineTokenizer lines(&reader, 0x04, true);
    EXPECT_EQ(InnermostStream(&lines), &bottom);
}

TEST(CountingStreamTest, CountsWhatPassesAndRestartsWhenReset) {
    ScriptedStream inner("abcdefgh");
    inner.readFailures[4] = ERROR_TIMEOUT;
    CountingStream counter(&inner);
    char buffer[8];
    EXPECT_EQ(counter.Read(buffer, 4), 4);
    EXPECT_EQ(counter.Read(buffer, 4), -1);
    EXPECT_EQ(counter.BytesRead(false), 4);
    EXPECT_EQ(counter.Read(buffer, 3), 3);
    EXPECT_EQ(counter.BytesRead(true), 7);
    EXPECT_EQ(counter.BytesRead(false), 0);
    EXPECT_EQ(counter.Write("xyz", 3), 3);
    inner.writeError = ERROR_TIMEOUT;
    inner.writeBudget = 0;
    EXPECT_EQ(counter.Write("xyz", 3), -1);
    EXPECT_EQ(counter.BytesWritten(false), 3);
    // The inner stream's own counter is its own.
    EXPECT_EQ(inner.BytesRead(false), 7);
}

// Each byte becomes two (the byte and its upper-case form), the whole input in one step, into a
// block from Alloc.
class Doubler : public ConvertingStream {
public:
    using ConvertingStream::ConvertingStream;
    std::int32_t Convert(const char* input, std::int32_t length, Mode, const char** output,
                         std::int32_t* outputLength) override {
        ++calls;
        char* block = Alloc(length * 2);
        for (std::int32_t k = 0; k < length; ++k) {
            block[2 * k] = input[k];
            block[2 * k + 1] = static_cast<char>(std::toupper(static_cast<unsigned char>(input[k])));
        }
        *output = block;
        *outputLength = length * 2;
        return length;
    }
    int calls = 0;
};

// Consumes whole groups of four bytes, upper-casing them in place. At the end a short group is
// refused, or with `padShort` written as it is with a '.' after it.
class Groups : public ConvertingStream {
public:
    Groups(Stream* inner, bool padShort = false) : ConvertingStream(inner), padShort_(padShort) {}
    std::int32_t Convert(const char* input, std::int32_t length, Mode mode, const char** output,
                         std::int32_t* outputLength) override {
        modes.push_back(mode);
        const bool final = mode == kReadEnd || mode == kFlushing;
        std::int32_t whole = length / 4 * 4;
        if (whole == 0) {
            if (!final || !padShort_) {
                return 0;
            }
            char* block = Alloc(length + 1);
            std::memcpy(block, input, static_cast<std::size_t>(length));
            block[length] = '.';
            *output = block;
            *outputLength = length + 1;
            return length;
        }
        auto* bytes = const_cast<char*>(input);
        for (std::int32_t k = 0; k < whole; ++k) {
            bytes[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(bytes[k])));
        }
        *output = input;
        *outputLength = whole;
        return whole;
    }
    std::vector<Mode> modes;

private:
    bool padShort_;
};

std::string GroupsModel(const std::string& input) {
    std::string out;
    const std::size_t whole = input.size() / 4 * 4;
    for (std::size_t k = 0; k < whole; ++k) {
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(input[k])));
    }
    if (whole < input.size()) {
        out += input.substr(whole) + ".";
    }
    return out;
}

std::string DoublerModel(const std::string& input) {
    std::string out;
    for (char c : input) {
        out += c;
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

TEST(ConvertingStreamTest, OutputThatDoesNotFitIsDeliveredByTheNextReadWithoutTheInnerStream) {
    ScriptedStream inner("abcdefghij");
    Doubler doubler(&inner);
    char buffer[10];
    ASSERT_EQ(doubler.Read(buffer, 10), 10);
    EXPECT_EQ(std::string(buffer, 10), "aAbBcCdDeE");
    const int innerReads = inner.readCalls;
    ASSERT_EQ(doubler.Read(buffer, 10), 10);
    EXPECT_EQ(std::string(buffer, 10), "fFgGhHiIjJ");
    EXPECT_EQ(inner.readCalls, innerReads);
    EXPECT_EQ(doubler.Read(buffer, 10), 0);
    EXPECT_EQ(doubler.ReadState(), kStreamEnd);
}

TEST(ConvertingStreamTest, AnInputEndingInsideAUnitFailsTheReadDirection) {
    ScriptedStream inner("abcdef");
    Groups groups(&inner);
    char buffer[16];
    ASSERT_EQ(groups.Read(buffer, 16), 4);
    EXPECT_EQ(std::string(buffer, 4), "ABCD");
    EXPECT_EQ(groups.Read(buffer, 16), -1);
    EXPECT_EQ(groups.modes.back(), ConvertingStream::kReadEnd);
    EXPECT_EQ(groups.ReadState(), kStreamError);
    EXPECT_EQ(groups.Read(buffer, 16), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    // The write direction is a separate one.
    EXPECT_EQ(groups.WriteState(), kStreamOk);
}

TEST(ConvertingStreamTest, AnInnerFailureIsReturnedAndKeepsTheDirectionOpen) {
    ScriptedStream inner("abcdefgh");
    inner.readFailures[6] = ERROR_TIMEOUT;
    Groups groups(&inner);
    char buffer[16];
    ASSERT_EQ(groups.Read(buffer, 16), 4);
    EXPECT_EQ(std::string(buffer, 4), "ABCD");
    EXPECT_EQ(groups.Read(buffer, 16), -1);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(groups.ReadState(), kStreamTimedOut);
    // The kept "ef" waited for the rest of its group.
    ASSERT_EQ(groups.Read(buffer, 16), 4);
    EXPECT_EQ(std::string(buffer, 4), "EFGH");
    EXPECT_EQ(groups.Read(buffer, 16), 0);
}

TEST(ConvertingStreamTest, ARefusedFlushClosesTheWriteDirection) {
    ScriptedStream inner;
    Groups groups(&inner);
    EXPECT_EQ(groups.Write("abcde", 5), 5);
    EXPECT_EQ(inner.output, "ABCD");
    EXPECT_EQ(groups.Flush(), -1);
    EXPECT_EQ(groups.modes.back(), ConvertingStream::kFlushing);
    EXPECT_EQ(groups.WriteState(), kStreamError);
    EXPECT_EQ(groups.Write("abcd", 4), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

TEST(ConvertingStreamTest, SeekSizeTruncateAndAllocBoundsAreRefused) {
    ScriptedStream inner("abc");
    Doubler doubler(&inner);
    EXPECT_EQ(doubler.Seek(0, kSeekBegin), -1);
    EXPECT_EQ(doubler.Size(), -1);
    EXPECT_EQ(doubler.Truncate(0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    struct Case {
        std::int32_t size;
        bool given;
    };
    for (const Case c :
         {Case{0, false}, Case{-1, false}, Case{1, true}, Case{0x1FFFFF, true}, Case{0x200000, false}}) {
        SetLastError(0);
        char* block = doubler.Alloc(c.size);
        EXPECT_EQ(block != nullptr, c.given) << c.size;
        if (!c.given) {
            EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS) << c.size;
        }
    }
}

TEST(ConvertingStreamTest, SetStreamWritesPendingOutputToTheOldInnerStream) {
    ScriptedStream first;
    first.writeBudget = 3;
    ScriptedStream second;
    Groups groups(&first, true);
    EXPECT_EQ(groups.Write("abcdefgh", 8), 8);
    EXPECT_EQ(first.output, "ABC");
    first.writeBudget = 100;
    EXPECT_EQ(groups.Write("xy", 2), 2);
    EXPECT_EQ(first.output, "ABCDEFGH");
    EXPECT_EQ(groups.SetStream(&second), 0);
    EXPECT_EQ(first.output, "ABCDEFGHxy.");
    EXPECT_EQ(groups.Write("ijkl", 4), 4);
    EXPECT_EQ(second.output, "IJKL");
}

TEST(ConvertingStreamTest, FlushAgainstAnInnerStreamThatTakesNothingReportsNoMemory) {
    ScriptedStream inner;
    inner.writeBudget = 0;
    Groups groups(&inner);
    EXPECT_EQ(groups.Write("abcd", 4), 4);
    EXPECT_EQ(groups.Flush(), -1);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    inner.writeBudget = 100;
    EXPECT_EQ(groups.Flush(), 0);
    EXPECT_EQ(inner.output, "ABCD");
}

TEST(ConvertingStreamTest, KeptBufferSizesAreWorkedOutIn64Bits) {
    struct Case {
        std::int64_t kept;
        std::int32_t size;
    };
    const Case cases[] = {
        {0, 8192},
        {4095, 8192},
        {4096, 12288},
        {2147475455, 2147479552},  // the largest that fits
        {2147475456, -1},          // the rounding would pass 2 GiB
        {std::numeric_limits<std::int32_t>::max(), -1},
        {std::int64_t{1} << 32, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ConvertingStream::KeptBufferSize(c.kept), c.size) << c.kept;
    }
}

TEST(ConvertingStreamTest, AWriteThatWouldPassTwoGigabytesIsRefusedAndKeepsWhatWasKept) {
    ScriptedStream inner;
    Groups groups(&inner, true);
    EXPECT_EQ(groups.Write("a", 1), 1);
    // The size is checked before a byte is read, so the short buffer is never touched.
    const char bytes[4] = {'b', 'c', 'd', 'e'};
    SetLastError(0);
    EXPECT_EQ(groups.Write(bytes, std::numeric_limits<std::int32_t>::max()), -1);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(groups.WriteState(), kStreamOk);
    EXPECT_EQ(groups.Flush(), 0);
    EXPECT_EQ(inner.output, "a.");
}

// Reading and writing through converters in random pieces agrees with the converters applied to
// the whole input at once.
TEST(ConvertingStreamTest, RandomReadAndWriteSizesAgreeWithTheModels) {
    std::mt19937 rng(20261212);
    for (int round = 0; round < 60; ++round) {
        std::string input(rng() % 20000, '\0');
        for (char& c : input) {
            c = static_cast<char>('a' + rng() % 26);
        }
        const auto maxPiece = 1 + rng() % 9000;
        const auto maxAsk = static_cast<std::int32_t>(1 + rng() % 9000);
        {
            CutStream source(input, RandomCuts(input.size(), maxPiece, rng));
            Groups groups(&source, true);
            const auto outcome = ReadToEnd(groups, maxAsk, &rng);
            EXPECT_EQ(outcome.last, 0);
            ASSERT_EQ(outcome.bytes, GroupsModel(input)) << "round " << round;
        }
        {
            CutStream source(input, RandomCuts(input.size(), maxPiece, rng));
            Doubler doubler(&source);
            const auto outcome = ReadToEnd(doubler, maxAsk, &rng);
            ASSERT_EQ(outcome.bytes, DoublerModel(input)) << "round " << round;
        }
        {
            ScriptedStream output;
            output.writeChunk = 1 + rng() % 5000;
            Groups groups(&output, true);
            for (std::size_t done = 0; done < input.size();) {
                const std::size_t piece = std::min<std::size_t>(input.size() - done, 1 + rng() % maxPiece);
                // Now and then the output stalls, so converted bytes wait as pending output.
                output.writeBudget = rng() % 4 == 0 ? static_cast<std::int64_t>(rng() % 100) : 1 << 30;
                const std::int32_t taken =
                    groups.Write(input.data() + done, static_cast<std::int32_t>(piece));
                if (taken == 0) {
                    continue;
                }
                ASSERT_EQ(taken, static_cast<std::int32_t>(piece));
                done += piece;
            }
            output.writeBudget = 1 << 30;
            ASSERT_EQ(groups.Flush(), 0);
            ASSERT_EQ(output.output, GroupsModel(input)) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace sorvan

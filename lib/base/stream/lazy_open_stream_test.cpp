#include "lib/base/stream/lazy_open_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::ScriptedStream;

// Opens a heap ScriptedStream over `replacementInput`, or nothing, and records the reasons.
class Opener : public LazyOpenStream {
public:
    Opener(Stream* primary, bool give, std::string input = {})
        : LazyOpenStream(primary), give_(give), input_(std::move(input)) {}
    Stream* Open(DWORD reason) override {
        reasons.push_back(reason);
        if (!give_) {
            return nullptr;
        }
        last = new ScriptedStream(input_);
        return last;
    }
    std::vector<DWORD> reasons;
    ScriptedStream* last = nullptr;

private:
    bool give_;
    std::string input_;
};

TEST(LazyOpenStreamTest, WithoutAPrimaryTheFirstReadOpensAndNothingMeansEmpty) {
    Opener lazy(nullptr, false);
    char buffer[4];
    EXPECT_EQ(lazy.Read(buffer, 4), 0);
    EXPECT_EQ(lazy.reasons, std::vector<DWORD>{ERROR_INVALID_FUNCTION});
    EXPECT_EQ(lazy.ReadState(), kStreamEnd);
    EXPECT_EQ(lazy.Read(buffer, 4), 0);
    EXPECT_EQ(lazy.reasons.size(), 1U);
}

TEST(LazyOpenStreamTest, APrimaryFailureOpensWithItsErrorAndRepeatsTheOperation) {
    ScriptedStream primary("ab");
    primary.readFailures[2] = ERROR_TIMEOUT;
    Opener lazy(&primary, true, "replacement");
    char buffer[16];
    ASSERT_EQ(lazy.Read(buffer, 16), 2);
    EXPECT_TRUE(lazy.reasons.empty());
    ASSERT_EQ(lazy.Read(buffer, 16), 11);
    EXPECT_EQ(std::string(buffer, 11), "replacement");
    EXPECT_EQ(lazy.reasons, std::vector<DWORD>{ERROR_TIMEOUT});
    // The failed primary stays the inner stream; its counter still counts.
    EXPECT_EQ(lazy.GetStream(), &primary);
    EXPECT_EQ(lazy.BytesRead(false), 13);
    EXPECT_EQ(lazy.ReadState(), kStreamOk);
}

TEST(LazyOpenStreamTest, TheOperationsFollowTheSwitchingRule) {
    // A negative count opens nothing.
    {
        Opener lazy(nullptr, true);
        char buffer[1];
        EXPECT_EQ(lazy.Read(buffer, -1), -1);
        EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
        EXPECT_EQ(lazy.Write(buffer, -1), -1);
        EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
        EXPECT_TRUE(lazy.reasons.empty());
    }
    // A replacement whose Seek fails gives way to an empty stream, and Seek answers 0.
    {
        ScriptedStream primary("abc");
        primary.seekable = false;
        Opener lazy(&primary, true, "xyz");
        EXPECT_EQ(lazy.Size(), 3);  // the primary fails, the replacement answers
        ASSERT_NE(lazy.last, nullptr);
        lazy.last->seekable = false;
        EXPECT_EQ(lazy.Seek(1, kSeekBegin), 0);
        char buffer[4];
        EXPECT_EQ(lazy.Read(buffer, 4), 0);
        EXPECT_EQ(lazy.ReadState(), kStreamEnd);
    }
    // States: an end does not switch, an error does.
    {
        ScriptedStream primary;
        Opener lazy(&primary, true, "q");
        primary.readState = kStreamEnd;
        EXPECT_EQ(lazy.ReadState(), kStreamEnd);
        EXPECT_TRUE(lazy.reasons.empty());
        primary.readState = kStreamError;
        EXPECT_EQ(lazy.ReadState(), kStreamOk);
        EXPECT_EQ(lazy.reasons.size(), 1U);
    }
    // Time-outs go to the replacement when there is one, else to the primary, else fail.
    {
        Opener none(nullptr, true);
        EXPECT_EQ(none.SetReadTimeout(5), -1);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
        ScriptedStream primary;
        Opener lazy(&primary, true);
        EXPECT_EQ(lazy.SetReadTimeout(5), 0);
        EXPECT_EQ(primary.readTimeout, 5);
        primary.flushError = ERROR_TIMEOUT;
        EXPECT_EQ(lazy.Flush(), 0);
        EXPECT_EQ(lazy.SetWriteTimeout(9), 0);
        EXPECT_EQ(lazy.last->writeTimeout, 9);
        EXPECT_EQ(primary.writeTimeout, -1);
    }
}

TEST(LazyOpenStreamTest, SetStreamWithTheSamePrimaryDropsTheReplacement) {
    ScriptedStream primary("abcd");
    primary.readFailures[0] = ERROR_TIMEOUT;
    Opener lazy(&primary, true, "xy");
    char buffer[8];
    ASSERT_EQ(lazy.Read(buffer, 8), 2);
    EXPECT_EQ(lazy.SetStream(&primary), 0);
    ASSERT_EQ(lazy.Read(buffer, 8), 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(lazy.reasons.size(), 1U);
}

}  // namespace
}  // namespace sorvan

#include "lib/base/stream/lazy_open_stream.h"

#include <gtest/gtest.h>

#include <functional>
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

// A stream whose every switching operation succeeds with 7 (kStreamOk for the states) or, when
// `fails`, fails with ERROR_TIMEOUT (kStreamTimedOut).
class Toggle : public Stream {
public:
    explicit Toggle(bool failing) : fails(failing) {}
    std::int32_t Read(void*, std::int32_t) override { return Count(); }
    std::int32_t Write(const void*, std::int32_t) override { return Count(); }
    int Flush() override { return Count(); }
    std::int32_t ReadAvailable() override { return Count(); }
    std::int32_t WriteAvailable() override { return Count(); }
    std::int64_t Seek(std::int64_t, int) override { return Count(); }
    std::int64_t Size() override { return Count(); }
    int Truncate(std::int64_t) override { return Count(); }
    StreamState ReadState() override { return fails ? kStreamTimedOut : kStreamOk; }
    StreamState WriteState() override { return fails ? kStreamError : kStreamOk; }
    bool fails;

private:
    std::int32_t Count() {
        if (fails) {
            SetLastError(ERROR_TIMEOUT);
            return -1;
        }
        return 7;
    }
};

class ToggleOpener : public LazyOpenStream {
public:
    ToggleOpener(Stream* primary, bool replacementFails)
        : LazyOpenStream(primary), fails_(replacementFails) {}
    Stream* Open(DWORD reason) override {
        reasons.push_back(reason);
        return new Toggle(fails_);
    }
    std::vector<DWORD> reasons;

private:
    bool fails_;
};

// Every switching operation: the primary's answer while it works; the replacement's after the
// primary failed (Open learning the primary's error); the empty stream's once both failed, and
// from then on.
TEST(LazyOpenStreamTest, EverySwitchingOperationFollowsTheRule) {
    char byte = 0;
    struct Case {
        const char* name;
        std::function<std::int64_t(LazyOpenStream&)> call;
        std::int64_t worked;
        std::int64_t empty;
    };
    const Case cases[] = {
        {"Read", [&](LazyOpenStream& s) { return s.Read(&byte, 1); }, 7, 0},
        {"Write", [&](LazyOpenStream& s) { return s.Write(&byte, 1); }, 7, 0},
        {"Flush", [](LazyOpenStream& s) { return s.Flush(); }, 7, 0},
        {"ReadAvailable", [](LazyOpenStream& s) { return s.ReadAvailable(); }, 7, 0},
        {"WriteAvailable", [](LazyOpenStream& s) { return s.WriteAvailable(); }, 7, 0},
        {"Seek", [](LazyOpenStream& s) { return s.Seek(3, kSeekBegin); }, 7, 0},
        {"Size", [](LazyOpenStream& s) { return s.Size(); }, 7, 0},
        {"Truncate", [](LazyOpenStream& s) { return s.Truncate(3); }, 7, 0},
        {"ReadState", [](LazyOpenStream& s) { return s.ReadState(); }, kStreamOk, kStreamEnd},
        {"WriteState", [](LazyOpenStream& s) { return s.WriteState(); }, kStreamOk, kStreamEnd},
    };
    for (const Case& c : cases) {
        Toggle working(false);
        ToggleOpener stays(&working, false);
        EXPECT_EQ(c.call(stays), c.worked) << c.name;
        EXPECT_TRUE(stays.reasons.empty()) << c.name;

        Toggle failing(true);
        ToggleOpener replaced(&failing, false);
        EXPECT_EQ(c.call(replaced), c.worked) << c.name;
        EXPECT_EQ(replaced.reasons, std::vector<DWORD>{ERROR_TIMEOUT}) << c.name;

        Toggle failingToo(true);
        ToggleOpener emptied(&failingToo, true);
        EXPECT_EQ(c.call(emptied), c.empty) << c.name;
        failingToo.fails = false;  // the primary is no longer asked
        EXPECT_EQ(c.call(emptied), c.empty) << c.name;
        EXPECT_EQ(emptied.reasons.size(), 1U) << c.name;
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

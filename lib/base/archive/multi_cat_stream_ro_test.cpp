/*
 * Checks the joined stream against scripted members and against a plain string. The fixture tests
 * share three short members whose position, seekability and read failures can be set directly,
 * which shows when a member is rewound, skipped or asked again. The remaining tests build their
 * own streams, to follow reference counts and to compare random seeks and reads with the same
 * bytes held in one string. Reads go through one stateful stream, so within a test each
 * expectation depends on the steps before it.
 */
#include "lib/base/archive/multi_cat_stream_ro.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lib/base/archive/tar_stream.h"
#include "lib/base/stream/memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/scripted_stream.h"
#include "lib/base/testing/stream_bytes.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::BytePattern;
using testing::ReadString;
using testing::ScriptedStream;

// Members of 3, 4 and 5 bytes: "abc", "defg", "hijkl".
class ThreeMembers : public ::testing::Test {
protected:
    ThreeMembers() {
        for (ScriptedStream* member : {&a_, &b_, &c_}) {
            EXPECT_TRUE(joined_.Add(member));
        }
    }
    ScriptedStream a_{"abc"};
    ScriptedStream b_{"defg"};
    ScriptedStream c_{"hijkl"};
    // Declared after the members, so it is destroyed before them and drops its references while
    // they still exist.
    MultiCATStreamRO joined_;
};

// Each read asks for more than any member holds, so a result that ran on into the next member
// would show at once.
TEST_F(ThreeMembers, OneReadNeverSpansTwoMembers) {
    EXPECT_EQ(joined_.Size(), 12);
    EXPECT_EQ(ReadString(joined_, 100), "abc");
    EXPECT_EQ(ReadString(joined_, 100), "defg");
    EXPECT_EQ(ReadString(joined_, 100), "hijkl");
    EXPECT_EQ(ReadString(joined_, 100), "");
    EXPECT_EQ(joined_.ReadState(), kStreamEnd);
    EXPECT_EQ(ReadString(joined_, 100), "") << "it stays at the end";
}

TEST_F(ThreeMembers, SeekFindsTheMemberOfTheTarget) {
    struct Case {
        std::int64_t offset;
        int whence;
        std::int64_t landed;
        std::string next;
    };
    // The cases run on one stream without a reset, which works because none of them seeks from the
    // current position. For -1 from the end the target is 12 - 1 = 11; the last member starts at
    // 7, so it is moved to 4 and only "l" is left.
    const Case cases[] = {
        {3, kSeekBegin, 3, "defg"},  // a member's end offset stays at that member's end
        {0, kSeekBegin, 0, "abc"},  {1, kSeekBegin, 1, "bc"}, {5, kSeekBegin, 5, "fg"},
        {-1, kSeekEnd, 11, "l"},    {50, kSeekBegin, 12, ""}, {0, kSeekEnd, 12, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.offset << " from " << c.whence);
        EXPECT_EQ(joined_.Seek(c.offset, c.whence), c.landed);
        EXPECT_EQ(ReadString(joined_, 100), c.next);
    }
}

TEST_F(ThreeMembers, SeekFromTheCurrentPositionCountsEarlierMembers) {
    EXPECT_EQ(ReadString(joined_, 100), "abc");
    EXPECT_EQ(ReadString(joined_, 2), "de");
    // The second member starts at 3 and has given 2 bytes, hence 5. Going back 4 lands on 1,
    // inside the first member, so the seek has to change members as well as offsets.
    EXPECT_EQ(joined_.Seek(0, kSeekCurrent), 5);
    EXPECT_EQ(joined_.Seek(-4, kSeekCurrent), 1);
    EXPECT_EQ(ReadString(joined_, 100), "bc");
    // Past the end, the position is still the total.
    EXPECT_EQ(joined_.Seek(0, kSeekEnd), 12);
    EXPECT_EQ(ReadString(joined_, 100), "");
    // The read at the end must leave the last member current: its start 7 plus its own position 5
    // gives 12.
    EXPECT_EQ(joined_.Seek(0, kSeekCurrent), 12);
}

// The first two targets both come to -1, the second as 12 - 13; the third has an unknown whence.
// The closing read gives "c" only if the position is still 2 after all three.
TEST_F(ThreeMembers, BadSeeksFailAndChangeNothing) {
    EXPECT_EQ(ReadString(joined_, 2), "ab");
    for (const auto& [offset, whence] :
         {std::pair{-1, kSeekBegin}, std::pair{-13, kSeekEnd}, std::pair{0, 7}}) {
        SetLastError(0);
        EXPECT_EQ(joined_.Seek(offset, whence), -1);
        EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    }
    EXPECT_EQ(ReadString(joined_, 100), "c");
}

// A member's failure is passed on, and the next Read asks the same member again; a count below 1
// does not walk through the members.
TEST_F(ThreeMembers, FailuresAndEmptyReadsStayWithTheMember) {
    // Keyed by position: the second member gives "de", fails once at offset 2, then goes on with
    // "fg".
    b_.readFailures[2] = ERROR_TIMEOUT;
    EXPECT_EQ(ReadString(joined_, 100), "abc");
    char buffer[10];
    EXPECT_EQ(joined_.Read(buffer, 0), 0);
    EXPECT_EQ(ReadString(joined_, 100), "de");
    SetLastError(0);
    EXPECT_EQ(joined_.Read(buffer, 10), -1);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(joined_.ReadState(), kStreamTimedOut);
    EXPECT_EQ(ReadString(joined_, 100), "fg");
    EXPECT_EQ(ReadString(joined_, 100), "hijkl");
}

TEST_F(ThreeMembers, TheNextMemberIsRewoundOrReadWhereItStands) {
    a_.position = 1;
    b_.position = 2;
    EXPECT_EQ(ReadString(joined_, 100), "bc") << "the first member is read from where it stands";
    EXPECT_EQ(ReadString(joined_, 100), "defg") << "moving on rewinds the next member";
    joined_.Seek(0, kSeekBegin);
    // Cleared only now that the member has been added, because Add refuses a stream that cannot
    // tell its size, as `unsized` shows below. Read goes on past the failed rewind only when the
    // error is ERROR_INVALID_FUNCTION.
    c_.seekable = false;
    c_.position = 3;
    EXPECT_EQ(ReadString(joined_, 100), "abc");
    EXPECT_EQ(ReadString(joined_, 100), "defg");
    EXPECT_EQ(ReadString(joined_, 100), "kl") << "a member that cannot seek is read from where it stands";
}

TEST(MultiCATStreamROTest, OnlyMembersWithASizeAreAdded) {
    MultiCATStreamRO joined;
    EXPECT_EQ(joined.Size(), 0);
    EXPECT_EQ(joined.ReadState(), kStreamEnd);
    EXPECT_EQ(ReadString(joined, 10), "");
    EXPECT_EQ(joined.Seek(5, kSeekBegin), 0);

    auto* empty = new MemoryStream(std::int64_t{0});
    EXPECT_FALSE(joined.Add(empty));
    EXPECT_EQ(empty->RefCount(), 1) << "no reference taken";
    ReleaseStream(empty);
    ScriptedStream unsized("abc");
    unsized.seekable = false;
    EXPECT_FALSE(joined.Add(&unsized));
    SetLastError(0);
    EXPECT_FALSE(joined.Add(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(joined.MemberCount(), 0u);

    auto* member = new StringStream();
    EXPECT_GE(member->Write("xy", 2), 0);
    EXPECT_TRUE(joined.Add(member));
    // One reference is the test's and one the joined stream's. After the release below, the joined
    // stream alone keeps the member alive.
    EXPECT_EQ(member->RefCount(), 2);
    ReleaseStream(member);
    EXPECT_EQ(joined.Size(), 2);
    char buffer[4];
    SetLastError(0);
    EXPECT_EQ(joined.Write(buffer, 4), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(joined.WriteState(), kStreamError);
    EXPECT_NE(CastTo<MultiCATStreamRO>(&joined), nullptr);
    TarStream tar;
    // The cast must give the same address, so a tar stream can be used directly as a joined
    // stream.
    EXPECT_EQ(CastTo<MultiCATStreamRO>(&tar), &tar);
}

// Against a plain string as the model: random members, random seeks and reads of random sizes.
TEST(MultiCATStreamROTest, MatchesTheConcatenatedStringUnderRandomSeeksAndReads) {
    const std::uint32_t seed = 20240612;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    for (int round = 0; round < 20; ++round) {
        MultiCATStreamRO joined;
        std::string model;
        const int members = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < members; ++k) {
            const std::string bytes = BytePattern(rng() % 700, k);
            auto* member = new StringStream();
            EXPECT_GE(member->Write(bytes.data(), static_cast<std::int32_t>(bytes.size())), 0);
            // Writing leaves the stream at its end, and the first member added is read from where
            // it stands, so without this the first bytes would be missed.
            member->Seek(0, kSeekBegin);
            // The result is not checked because a pattern may have length 0. Add then refuses the
            // member and the model gains nothing either, so both sides still agree.
            joined.Add(member);
            ReleaseStream(member);
            model += bytes;
        }
        ASSERT_EQ(joined.Size(), static_cast<std::int64_t>(model.size()));
        std::int64_t position = 0;
        for (int step = 0; step < 50; ++step) {
            if (rng() % 3 == 0) {
                // Up to 9 bytes past the end, to cover targets that are cut back to the total.
                const auto target = static_cast<std::int64_t>(rng() % (model.size() + 10));
                position = std::min<std::int64_t>(target, static_cast<std::int64_t>(model.size()));
                ASSERT_EQ(joined.Seek(target, kSeekBegin), position);
            }
            const auto ask = static_cast<std::int32_t>(1 + rng() % 300);
            const std::string got = ReadString(joined, ask);
            // A read stops at a member's end, so it may give less than the model has.
            ASSERT_EQ(got, model.substr(static_cast<std::size_t>(position), got.size()));
            // An empty read is allowed only at the very end; at a boundary between members, Read
            // must move on and give data.
            ASSERT_EQ(got.empty(), position == static_cast<std::int64_t>(model.size()));
            position += static_cast<std::int64_t>(got.size());
            ASSERT_EQ(joined.Seek(0, kSeekCurrent), position);
        }
    }
}

}  // namespace
}  // namespace sorvan

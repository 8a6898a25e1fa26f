/*
 * Exercises the base class through a small matcher that records each 'a' in group 0 and leaves
 * group 1 empty. The first test takes one matcher through having no subject, one read in place, a
 * copied one and a null one, so its steps depend on their order. The second covers name lookup and
 * the length limit of Matches.
 */
#include "lib/base/text/protocol_matcher.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/error.h"

namespace sorvan {
namespace {

// A matcher whose scan captures every 'a' and stops in state 1 when there was one.
class LetterMatcher : public ProtocolMatcher {
public:
    LetterMatcher() : ProtocolMatcher(2) {}

    std::int32_t Match(std::int32_t) override {
        if (SubjectLength() < 0) {
            return -1;
        }
        for (std::int32_t i = 0; i < SubjectLength(); ++i) {
            if (Subject()[i] == 'a') {
                AddCapture(0, i, 1);
            }
        }
        SetMatchState(CaptureCount(0) > 0 ? 1 : 2);
        return 0;
    }
    // The null from index 2 onwards is what ends GroupIndex's search for an unknown name.
    const char* GroupName(std::int32_t index) const override { return index < 2 ? kNames[index] : nullptr; }

private:
    static constexpr const char* kNames[] = {"letter", "other"};
};

TEST(ProtocolMatcherTest, SubjectsAndCaptures) {
    LetterMatcher matcher;
    EXPECT_EQ(matcher.Match(0), -1);
    EXPECT_EQ(matcher.GetMatchState(), -1);

    std::string text = "banana";
    matcher.SetSubject(text.c_str(), false);
    ASSERT_EQ(matcher.Match(0), 0);
    EXPECT_EQ(matcher.CaptureCount(0), 3);
    std::int32_t start = 0;
    std::int32_t length = 0;
    // The letters lie at offsets 1, 3 and 5, so capture 2 starts at 5 and index 3 is one past the
    // end.
    ASSERT_EQ(matcher.GetCaptureSpan(0, 2, &start, &length), 0);
    EXPECT_EQ(start, 5);
    EXPECT_EQ(matcher.GetCaptureSpan(0, 3, &start, &length), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    // Group 1 exists but holds nothing, so it is the capture index that is refused.
    EXPECT_EQ(matcher.DupCapture(1, 0), nullptr);

    // A copied subject no longer depends on the caller's text and may be written to.
    matcher.SetSubject(text.c_str(), true);
    text = "xxxxxx";
    ASSERT_EQ(matcher.Match(0), 0);
    char* in = matcher.GetCaptureInPlace(0, 1);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(in, "a");
    // Terminating capture 1 put a zero at offset 4, which leaves capture 0 at offset 1 whole.
    EXPECT_STREQ(matcher.GetCapture(0, 0), "a");
    matcher.ClearCaptures();
    EXPECT_EQ(matcher.CaptureCount(0), 0);

    matcher.SetSubject(nullptr, false);
    EXPECT_EQ(matcher.Match(0), -1);
}

TEST(ProtocolMatcherTest, NamesAndMatches) {
    LetterMatcher matcher;
    EXPECT_EQ(matcher.GroupIndex("other"), 1);
    EXPECT_EQ(matcher.GroupIndex("Other"), -1);
    EXPECT_EQ(matcher.GroupIndex(nullptr), -1);
    EXPECT_EQ(matcher.StateIndex("x"), -1);
    EXPECT_EQ(matcher.StateName(0), nullptr);
    EXPECT_TRUE(ProtocolMatcher::Matches(matcher, "cab", 3));
    EXPECT_FALSE(ProtocolMatcher::Matches(matcher, "cab", 2));
    EXPECT_FALSE(ProtocolMatcher::Matches(matcher, "cxb", 3));
}

}  // namespace
}  // namespace sorvan

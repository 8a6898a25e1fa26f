// Generated sets through the writer and the reader: a set that avoids what the reader normalises
// writes the same script again; any set reaches a fixed point after one read.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lib/filters/filter_set.h"
#include "lib/filters/testing/filter_set_generator.h"

namespace sorvan::WMFilters {
namespace {

using WMFilters::testing::GenerateFilterSet;
using WMFilters::testing::GeneratorOptions;
using WMFilters::testing::LoadScript;
using WMFilters::testing::ScriptOf;

// The script read back and written again.
std::string Again(const std::string& script) {
    // EXPECT_NE rather than ASSERT_NE, because a fatal assertion needs a function that returns
    // void. After a failed load the empty string goes back instead, which cannot equal a non-empty
    // script, so the caller's comparison fails as well.
    auto set = LoadScript(script);
    EXPECT_NE(set, nullptr);
    return set != nullptr ? ScriptOf(*set) : std::string();
}

// Walks one test tree depth first: a single test adds its field to the set and ends the branch, a
// group raises the counter and is descended into. Nested groups count one by one, so anyof(a,
// allof(b, c)) gives three fields' worth of leaves and two groups. A node has to be one of these
// two types.
void Collect(const ExpressionBase* test, std::set<std::int32_t>* fields, std::int32_t* groups) {
    if (const auto* single = dynamic_cast<const Expression*>(test)) {
        fields->insert(single->GetField());
        return;
    }
    const auto* group = dynamic_cast<const AllofAnyofExpression*>(test);
    ++*groups;
    for (std::int32_t i = 0; i < group->ChildCount(); ++i) {
        Collect(group->Child(i), fields, groups);
    }
}

TEST(FilterRoundTrip, GeneratedSetsWriteTheSameScript) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        GeneratorOptions options;
        options.seed = seed;
        options.filters = 24;
        // Together with the next line this covers the four mixes of blacklist and trash flag: seed
        // 1 has 5 addresses without trash, seed 2 has 10 with it, seed 3 has neither, seed 6 has
        // trash alone.
        options.blacklist = static_cast<std::int32_t>(seed % 3 == 0 ? 0 : seed * 5);
        options.trash = seed % 2 == 0;
        auto set = GenerateFilterSet(options);
        const std::string script = ScriptOf(*set);
        // Stops before the comparison, where an empty script could match an empty result and prove
        // nothing.
        ASSERT_FALSE(script.empty());
        EXPECT_EQ(Again(script), script);
    }
}

TEST(FilterRoundTrip, GeneratedSetsHoldEveryKind) {
    GeneratorOptions options;
    options.seed = 7;
    options.filters = 60;
    auto set = GenerateFilterSet(options);
    std::set<std::int32_t> kinds;
    std::set<std::int32_t> fields;
    std::int32_t groups = 0;
    std::int32_t disabled = 0;
    for (std::int32_t i = 0; i < set->FilterCount(); ++i) {
        const Filter* filter = set->FilterAt(i);
        disabled += filter->IsEnabled() ? 0 : 1;
        for (std::int32_t k = 0; k < filter->ActionCount(); ++k) {
            kinds.insert(filter->ActionAt(k)->GetKind());
        }
        for (std::int32_t k = 0; k < filter->TestCount(); ++k) {
            Collect(filter->Test(k), &fields, &groups);
        }
    }
    // Relies on the action kinds being consecutive numbers: a kind added between these two ends is
    // demanded of the generator at once, one added outside them goes unchecked. The field loop
    // below works the same way.
    for (std::int32_t kind = kActionFileInto; kind <= kActionStop; ++kind) {
        EXPECT_EQ(kinds.count(kind), 1u) << "action kind " << kind;
    }
    for (std::int32_t field = kFieldSubject; field <= kFieldCustomHeader; ++field) {
        EXPECT_EQ(fields.count(field), 1u) << "field " << field;
    }
    EXPECT_GT(groups, 0);
    EXPECT_GT(disabled, 0);
    const std::string script = ScriptOf(*set);
    EXPECT_EQ(Again(script), script);
}

TEST(FilterRoundTrip, LongTextsAndFullBlacklists) {
    // The lengths lie at 4096, just past it, and beyond what 16 bits can count (65535). Each
    // length is also the seed, so the three sets are drawn from different seeds.
    for (const std::size_t length : {std::size_t{4096}, std::size_t{4097}, std::size_t{70000}}) {
        SCOPED_TRACE(length);
        GeneratorOptions options;
        options.seed = static_cast<std::uint32_t>(length);
        options.filters = 20;
        options.longTextLength = length;
        options.blacklist = kMostBlacklistAddresses;
        auto set = GenerateFilterSet(options);
        // Confirms that the set really is at its limit before it is written; otherwise the count
        // after reading would not test the last permitted address.
        EXPECT_EQ(set->BlacklistCount(), kMostBlacklistAddresses);
        const std::string script = ScriptOf(*set);
        ASSERT_FALSE(script.empty());
        EXPECT_EQ(Again(script), script);
        auto read = LoadScript(script);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->BlacklistCount(), kMostBlacklistAddresses);
    }
}

// Compares the second script with the third, not the first with the second, since the first read
// may change the text. One quarter of the seeds (100, 104, up to 136) also carry a long text.
TEST(FilterRoundTrip, NormalisedSetsReachAFixedPoint) {
    for (std::uint32_t seed = 100; seed < 140; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        GeneratorOptions options;
        options.seed = seed;
        options.filters = 16;
        options.readsBackWhole = false;
        options.longTextLength = seed % 4 == 0 ? 5000 : 0;
        auto set = GenerateFilterSet(options);
        const std::string first = ScriptOf(*set);
        ASSERT_FALSE(first.empty());
        const std::string second = Again(first);
        ASSERT_FALSE(second.empty());
        EXPECT_EQ(Again(second), second);
    }
}

TEST(FilterRoundTrip, StandardSetsToo) {
    for (std::uint32_t seed = 1; seed <= 10; ++seed) {
        GeneratorOptions options;
        options.seed = seed;
        options.standardOnly = true;
        options.filters = 20;
        auto set = GenerateFilterSet(options);
        EXPECT_FALSE(set->GetTrash());
        const std::string script = ScriptOf(*set);
        ASSERT_FALSE(script.empty());
        // None of the dialect's own tests or actions may appear in a standard script. The trash
        // flag is stored as such a test, which is why it must be off above.
        EXPECT_EQ(script.find("vyndate :"), std::string::npos);
        EXPECT_EQ(script.find("senderInAddressbook :"), std::string::npos);
        EXPECT_EQ(script.find("tagsubject :"), std::string::npos);
        EXPECT_EQ(Again(script), script);
    }
}

// A filter the set refuses comes back byte for byte, in its place among the ordinary filters.
TEST(FilterRoundTrip, RefusedFilterComesBackByteForByte) {
    GeneratorOptions options;
    options.seed = 3;
    options.filters = 10;
    auto set = GenerateFilterSet(options);
    const std::string script = ScriptOf(*set);
    // A filter named as an earlier one, before the fourth ordinary filter.
    const std::size_t nameStart = script.find("name=\"Filter 0 ") + 6;
    // nameStart lies just past the six characters of name=" so the cut yields the name exactly as
    // the writer put it, ending before the closing quote.
    const std::string name = script.substr(nameStart, script.find("\" enabled=", nameStart) - nameStart);
    const std::string kept =
        "##Filter id=77 name=\"" + name + "\" enabled=1\r\n\tfileinto :copy  \"dup\";\r\n\tstop;\r\n";
    // Searches backwards from the name of Filter 3 to the start of its header line, so the block
    // lands between two whole filters and not inside one.
    const std::size_t at = script.rfind("##Filter", script.find("name=\"Filter 3 "));
    ASSERT_NE(at, std::string::npos);
    std::string withDuplicate = script;
    withDuplicate.insert(at, kept);

    auto read = LoadScript(withDuplicate);
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->RefusedFilterCount(), 1);
    EXPECT_EQ(read->RefusedFilterAt(0).text, kept);
    EXPECT_EQ(read->FilterCount(), set->FilterCount());
    // Equality with the whole edited script checks the kept bytes and their place in one go; the
    // earlier checks would pass even if the text were written at the end.
    EXPECT_EQ(ScriptOf(*read), withDuplicate);
}

}  // namespace
}  // namespace sorvan::WMFilters

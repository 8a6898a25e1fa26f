// The reader: what a script gives, what it refuses, its limits and its mends.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/testing/log_capture.h"
#include "lib/base/testing/scripted_stream.h"
#include "lib/filters/filter_lexer.h"
#include "lib/filters/filter_set.h"
#include "lib/filters/testing/filter_set_generator.h"

namespace sorvan::WMFilters {
namespace {

using WMFilters::testing::LoadScript;
using WMFilters::testing::ScriptOf;

// Ends with its own line end, because a "##Filter" comment or an "if" is appended to it directly.
constexpr char kRequire[] = "require [\"fileinto\", \"envelope\"];\r\n";

// Puts `body` right after the comment's line end and adds nothing behind it, so a body such as
// "discard;" ends exactly at the end of input. `name` goes between the quotes unescaped, so a
// quote in it would end the name early.
std::string Filter4(const std::string& body, const char* name = "F") {
    return std::string("##Filter id=4 name=\"") + name + "\" enabled=1\r\n" + body;
}

// Null unless the set holds one accepted filter with one top-level test and that test is no group:
// a group fails the cast. A filter kept as text does not count either. The pointer belongs to
// `set` and must not outlive it.
const Expression* OnlyTest(const FilterSet& set) {
    // The filter count is checked first, so FilterAt(0) is reached only when there is a filter to
    // ask.
    if (set.FilterCount() != 1 || set.FilterAt(0)->TestCount() != 1) {
        return nullptr;
    }
    return dynamic_cast<const Expression*>(set.FilterAt(0)->Test(0));
}

// Looks at loading alone, a null set being a failed parse; what a script builds is checked by the
// tests below.
TEST(FilterReader, WhatParsesAndWhatDoesNot) {
    struct Case {
        std::string script;
        bool loads;
    };
    // Several cases differ by one detail: "discard;" loads but "discard" does not, a comma may
    // open a test list but not close it, and a lone CR ends a comment while the end of input does
    // not. A second "#" inside a comment also fails. An unknown character loads as the whole
    // script, but not behind a filter.
    const Case cases[] = {
        {"", true},
        {"   \r\n# a comment\r\n", true},
        {"x", true},  // a single unknown character is a script
        {"x y", false},
        {kRequire, true},
        {"require \"fileinto\";", true},
        {"require [\"a\"];\r\nrequire [\"b\"];", false},
        {"require [\"a\"]; ;require [\"b\"]", true},  // a second require needs a ";" before it
        {"##SORVAN WMFILTERS FILE FOR: someone\r\n", true},
        {"##SORVAN no line end", false},
        {std::string(kRequire) + Filter4("if anyof (header :is [\"Subject\"] [\"x\"]) { discard; }"), true},
        {std::string(kRequire) + "if anyof (header :is [\"Subject\"] [\"x\"]) { discard; }",
         false},  // plain Sieve
        {Filter4("discard;"), true},
        {Filter4("DISCARD;STOP;"), true},  // keywords ignore case
        {Filter4("discard"), false},
        {Filter4("keep;"), false},
        {Filter4("if true { discard; }"), true},
        {Filter4("if false { if allof () { discard; } }"), true},
        {Filter4("if anyof (, size :over 1K) { discard; }"), true},
        {Filter4("if anyof (size :over 1K,) { discard; }"), false},
        {Filter4("# trailing # hash\r\ndiscard;"), false},
        {Filter4("#comment\rdiscard;"), true},
        {Filter4("#comment without end"), false},
        {Filter4("reject \"unterminated"), false},
        {Filter4("vacation text:\r\nno end\r\n"), false},
        {Filter4("reject \"a\";") + "\x01", false},
        {"##Filter id=x name=\"F\" enabled=1\r\ndiscard;", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // Compares two booleans, so one check serves both outcomes and a wrong case does not stop
        // the rest.
        EXPECT_EQ(LoadScript(c.script) != nullptr, c.loads);
    }
    EXPECT_EQ(FilterSet::Load(nullptr), nullptr);
}

// Each test is read inside a filter and compared field by field with what the reader stored, which
// is often not the spelling in the script.
TEST(FilterReader, HeaderTests) {
    // A null `header` means that the test stores no header name, as for To and Cc together under
    // "address". An empty `value` means an empty text, not a missing one.
    struct Case {
        std::string test;
        std::int32_t directive;
        std::int32_t field;
        std::int32_t op;
        std::int32_t negation;
        const char* header;
        const char* value;
    };
    // For the Subject patterns a single star at one end turns into an operator and leaves the
    // value: "*x" becomes ends-with "x" and "x*" starts-with "x". "*" alone is starts-with "", and
    // "**" loses its first star and becomes ends-with "*". A star in the middle, as in "a*b",
    // keeps the matches operator and the full pattern.
    const Case cases[] = {
        {"header :contains [\"subject\"] [\"x\"]", kDirectiveHeader, kFieldSubject, kOperatorContains, 0,
         "subject", "x"},
        {"not header :is [\"X-A\"] [\"\"]", kDirectiveHeader, kFieldCustomHeader, kOperatorIs, 1, "X-A", ""},
        {"header :matches [\"Subject\"] [\"*x\"]", kDirectiveHeader, kFieldSubject, kOperatorEndsWith, 0,
         "Subject", "x"},
        {"header :matches [\"Subject\"] [\"x*\"]", kDirectiveHeader, kFieldSubject, kOperatorStartsWith, 0,
         "Subject", "x"},
        {"header :matches [\"Subject\"] [\"*\"]", kDirectiveHeader, kFieldSubject, kOperatorStartsWith, 0,
         "Subject", ""},
        {"header :matches [\"Subject\"] [\"a*b\"]", kDirectiveHeader, kFieldSubject, kOperatorMatches, 0,
         "Subject", "a*b"},
        {"header :matches [\"Subject\"] [\"**\"]", kDirectiveHeader, kFieldSubject, kOperatorEndsWith, 0,
         "Subject", "*"},
        // With "header", To, Cc and From are custom headers; To then Cc leaves Cc.
        {"header :is [\"To\"] [\"a\"]", kDirectiveHeader, kFieldCustomHeader, kOperatorIs, 0, "To", "a"},
        {"header :is [\"To\", \"Cc\"] [\"a\"]", kDirectiveHeader, kFieldCustomHeader, kOperatorIs, 0, "Cc",
         "a"},
        {"address :is [\"To\", \"Cc\"] [\"a\"]", kDirectiveAddress, kFieldToOrCc, kOperatorIs, 0, nullptr,
         "a"},
        {"envelope :is [\"from\"] [\"a\"]", kDirectiveEnvelope, kFieldFrom, kOperatorIs, 0, "from", "a"},
        {"envelope  :memberof :is [\"From\"] [\"g\"]", kDirectiveMemberOf, kFieldFrom, kOperatorIs, 0, "From",
         "g"},
        {"envelope :directmemberof :is [\"To\"] [\"g\"]", kDirectiveDirectMemberOf, kFieldTo, kOperatorIs, 0,
         "To", "g"},
        {"envelope :objecttype :is [\"To\"] [\"g\"]", kDirectiveObjectType, kFieldTo, kOperatorIs, 0, "To",
         "g"},
        {"header :attachmentFileName :matches [\"Content-Type\"] [\"*.zip\"]", kDirectiveAttachmentName,
         kFieldContentType, kOperatorMatches, 0, "Content-Type", "*.zip"},
        {"header :matches [\"Content-Type\"] [\"text/*\"]", kDirectiveHeader, kFieldContentType,
         kOperatorStartsWith, 0, "Content-Type", "text/"},
        // A header named like a field that is no header, or a field with an operator it does not
        // take, is a custom header: read as the field, the filter would be invalid and lost.
        {"header :is [\"Date\"] [\"x\"]", kDirectiveHeader, kFieldCustomHeader, kOperatorIs, 0, "Date", "x"},
        {"header :contains [\"Size\"] [\"1\"]", kDirectiveHeader, kFieldCustomHeader, kOperatorContains, 0,
         "Size", "1"},
        {"header :contains [\"Content-Type\"] [\"pdf\"]", kDirectiveHeader, kFieldCustomHeader,
         kOperatorContains, 0, "Content-Type", "pdf"},
        // A relation name is also a string.
        {"header :is [\"Subject\"] [\"eq\"]", kDirectiveHeader, kFieldSubject, kOperatorIs, 0, "Subject",
         "eq"},
        {"header :is [\"Subject\"] [\"a\\\"b\\\\c\\d\"]", kDirectiveHeader, kFieldSubject, kOperatorIs, 0,
         "Subject", "a\"b\\c\\d"},
        {"body :contains [\"x\"]", kDirectiveHeader, kFieldBody, kOperatorContains, 0, "Body", "x"},
        {"body :text :contains [\"x\"]", kDirectiveHeader, kFieldBody, kOperatorContains, 0, "Body", "x"},
        {"size :under 10K", kDirectiveHeader, kFieldSize, kOperatorUnder, 0, "Size", "10K"},
        {"vyndate :value \"LE\" \"2026\"", kDirectiveHeader, kFieldDate, kOperatorLe, 0, "Date", "2026"},
        {"vyndate :value \"ne\" \"ge\"", kDirectiveHeader, kFieldDate, kOperatorNe, 0, "Date", "ge"},
        {"not senderInAddressbook :personal", kDirectiveHeader, kFieldSenderInAddressbook, kOperatorPersonal,
         1, "senderInAddressbook", ""},
        {"isFeatureAvailable :allowIdentityConfirmation", kDirectiveHeader, kFieldIsFeatureAvailable,
         kOperatorAllowIdentityConfirmation, 0, "isFeatureAvailable", ""},
        {"isAutoGenerated", kDirectiveHeader, kFieldIsAutoGenerated, kOperatorIs, 0, "isAutoGenerated", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.test);
        // The filter's own "anyof" becomes its mode, not a group, so the test under check is the
        // one top-level test that OnlyTest looks for. A leading "not" is stored as negation on
        // that same test.
        auto set = LoadScript(Filter4("if anyof (" + c.test + ") { discard; }"));
        ASSERT_NE(set, nullptr);
        const Expression* test = OnlyTest(*set);
        // A failed ASSERT leaves the whole function, so the remaining cases do not run; it is
        // needed here because the lines below use the pointer.
        ASSERT_NE(test, nullptr);
        EXPECT_EQ(test->GetDirective(), c.directive);
        EXPECT_EQ(test->GetField(), c.field);
        EXPECT_EQ(test->GetOperator(), c.op);
        EXPECT_EQ(test->GetNegation(), c.negation);
        // A null name is turned into "(none)" on both sides first, since building a std::string
        // from null is undefined.
        EXPECT_EQ(std::string(test->GetHeaderName() != nullptr ? test->GetHeaderName() : "(none)"),
                  c.header != nullptr ? c.header : "(none)");
        // EXPECT_STREQ tells null from "", so tests without an argument, such as isAutoGenerated,
        // must store an empty text.
        EXPECT_STREQ(test->GetValue(), c.value);
    }
}

TEST(FilterReader, GroupsModesAndNames) {
    // The name "eq" is also a relation word and must still be read as a name. The filter is marked
    // as off in both ways at once, by enabled=0 and by the "if false" around its body.
    auto set = LoadScript(
        "##Filter id=7 name=\"eq\" enabled=0\r\n"
        "if false {\r\n"
        "if allof (\r\n"
        "  anyof (size :over 1, allof (isAutoGenerated)),\r\n"
        "  body :contains [\"b\"]\r\n"
        ") { discard; }\r\n"
        "}\r\n");
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->FilterCount(), 1);
    const Filter* filter = set->FilterAt(0);
    EXPECT_STREQ(filter->GetName(), "eq");
    EXPECT_EQ(filter->GetId(), 7);
    EXPECT_FALSE(filter->IsEnabled());
    // The outermost "allof" is stored as the filter's mode, which leaves two entries in its list:
    // the "anyof" group and the body test.
    EXPECT_EQ(filter->GetMode(), kModeAllOf);
    ASSERT_EQ(filter->TestCount(), 2);
    // Conditions are counted through all levels and groups are not counted themselves: size,
    // isAutoGenerated and body give 3, against 2 top-level tests.
    EXPECT_EQ(filter->ConditionCount(), 3);
    const auto* group = dynamic_cast<const AllofAnyofExpression*>(filter->Test(0));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->Mode(), kModeAnyOf);
    ASSERT_EQ(group->ChildCount(), 2);
    const auto* inner = dynamic_cast<const AllofAnyofExpression*>(group->Child(1));
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->Mode(), kModeAllOf);
    // A group with a single test stays a group of its own; it is not merged into its parent.
    EXPECT_EQ(inner->ChildCount(), 1);

    auto names =
        LoadScript("##Filter id=5 name=\"a\tb\x7F" + std::string(300, 'n') + "\" enabled=2\r\ndiscard;");
    ASSERT_NE(names, nullptr);
    const std::string name = names->FilterAt(0)->GetName();
    // The name in the script has 4 + 300 = 304 bytes and is cut to 255. The filter is still
    // accepted, not kept as text.
    EXPECT_EQ(name.size(), 255u);
    // The tab and the 0x7F byte each become "_", so the characters around them keep their places.
    EXPECT_EQ(name.substr(0, 4), "a_b_");
    // The script says enabled=2: a number other than 1 can also switch the filter on.
    EXPECT_TRUE(names->FilterAt(0)->IsEnabled());
}

// The first part compares the kinds and order of the stored actions, the second the operands they
// carry.
TEST(FilterReader, Actions) {
    struct Case {
        std::string actions;
        std::vector<std::int32_t> kinds;
    };
    // In these cases a "stop" is stored only when no action stands before it: "stop; discard;
    // stop;" gives two actions, and the one after fileinto "Junk" adds none. Filing into "Trash",
    // in either case of letters, becomes an action kind of its own, but with :copy it stays a
    // copying fileinto.
    const Case cases[] = {
        {"fileinto \"Trash\";", {kActionTrash}},
        {"fileinto \"trash\";", {kActionTrash}},
        {"fileinto :copy \"Trash\";", {kActionFileIntoCopy}},
        {"fileinto \"Junk\"; stop;", {kActionFileInto}},
        {"stop;", {kActionStop}},
        {"stop; stop;", {kActionStop}},
        {"stop; discard; stop;", {kActionStop, kActionDiscard}},
        {"redirect :copy \"a@b\"; forward :attachment \"c@d\" \"inline\";",
         {kActionRedirect, kActionForward}},
        {"reject \"no\"; replace \"x\"; forward \"a@b\" text:\r\nx\r\n.\r\n;",
         {kActionReject, kActionReplace, kActionForward}},
        {"tagsubject :before \"[x]\"; addToAddressbook; restoreMessage \"INBOX\"; markMessage :none;",
         {kActionTagSubject, kActionAddToAddressbook, kActionRestoreMessage, kActionMarkMessage}},
        {"iConfirmation :subject \"s\" \"please\"; iConfirmation text:\r\n.\r\n;",
         {kActionIConfirmation, kActionIConfirmation}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.actions);
        auto set = LoadScript(Filter4(c.actions));
        ASSERT_NE(set, nullptr);
        ASSERT_EQ(set->FilterCount(), 1);
        const Filter* filter = set->FilterAt(0);
        // Collecting the kinds first lets one comparison cover number and order, and a failure
        // prints both lists.
        std::vector<std::int32_t> kinds;
        for (std::int32_t i = 0; i < filter->ActionCount(); ++i) {
            kinds.push_back(filter->ActionAt(i)->GetKind());
        }
        EXPECT_EQ(kinds, c.kinds);
    }
    auto set =
        LoadScript(Filter4("redirect :copy \"a@b\"; markMessage :Flagged; tagsubject :after \"[t]\"; "
                           "vacation :days 3 :subject \"Away\" :addresses [\"a@b\", \"c@d\"] \"Back\";"));
    ASSERT_NE(set, nullptr);
    const Filter* filter = set->FilterAt(0);
    EXPECT_TRUE(filter->ActionAt(0)->GetCopy());
    // The script writes ":Flagged" with a capital, so the state's keyword ignores case as well.
    EXPECT_EQ(filter->ActionAt(1)->GetMarkState(), kMarkFlagged);
    EXPECT_FALSE(filter->ActionAt(2)->GetBefore());
    // The days, subject and addresses come before the text in the script and all end up on this
    // one action.
    const Action* vacation = filter->ActionAt(3);
    EXPECT_EQ(vacation->GetDays(), 3);
    EXPECT_STREQ(vacation->GetSubject(), "Away");
    ASSERT_EQ(vacation->AddressCount(), 2);
    // The second address, which shows that the list keeps the script's order.
    EXPECT_STREQ(vacation->Address(1), "c@d");
    EXPECT_STREQ(vacation->GetText(), "Back");
}

TEST(FilterReader, VacationDaysClamp) {
    // No :days gives 7; given values are brought into 1 to 70. 4294967297 is 2^32 + 1, so cutting
    // it to 32 bits before the clamp would give 1 instead of 70. The longest number is past the
    // 64-bit range and relies on IntegerOf saturating. The K in "5K" is ignored, which leaves 5.
    const std::pair<const char*, std::int32_t> cases[] = {
        {"", 7},          {":days 0", 1},           {":days 12", 12},
        {":days 71", 70}, {":days 4294967297", 70}, {":days 99999999999999999999999999", 70},
        {":days 5K", 5}};
    for (const auto& [days, stored] : cases) {
        auto set = LoadScript(Filter4(std::string("vacation ") + days + " \"away\";"));
        ASSERT_NE(set, nullptr) << days;
        EXPECT_EQ(set->FilterAt(0)->ActionAt(0)->GetDays(), stored) << days;
    }
}

TEST(FilterReader, TextBlocks) {
    struct Case {
        std::string block;
        const char* text;
    };
    // A line holding a single dot ends the block, and the line end before it is not part of the
    // text; hence an empty line and no line at all both give "". One leading dot is taken off each
    // other line: "..a" gives ".a", "...b" gives "..b" and ".c" gives "c". Line ends inside the
    // text stay as written, be they CRLF or a lone CR.
    const Case cases[] = {
        {"text:\r\nline\r\n.\r\n", "line"},
        {"text:\r\n\r\n.\r\n", ""},
        {"text:\r\n.\r\n", ""},
        {"text:\r\n..a\r\n...b\r\n.c\r\n\r\nd\r\n.\r\n", ".a\r\n..b\r\nc\r\n\r\nd"},
        // Line feeds alone: the final line end goes, not the text's last character.
        {"text:\nabc\n.\n", "abc"},
        // A lone CR ends a line: the next line is not lost.
        {"text:\rfirst\rsecond\r..third\r.\r", "first\rsecond\r.third"},
        {"TEXT:\r\nx\r\n.\r\n", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        // The ";" follows the line end that closes the dot line, so it stands at the start of a
        // new line.
        auto set = LoadScript(Filter4("vacation " + c.block + ";"));
        ASSERT_NE(set, nullptr);
        EXPECT_STREQ(set->FilterAt(0)->ActionAt(0)->GetText(), c.text);
    }
}

// Strings, text blocks and numbers are kept whole up to 1 MiB; one byte more fails the parse.
TEST(FilterReader, TokensUpTo1MiB) {
    // 1,048,576 bytes, exactly the limit.
    const std::string most(kMostTokenLength, 'x');
    // The two quotes are not counted: the script holds 1,048,578 bytes for this string, and it
    // still fits.
    auto whole = LoadScript(Filter4("reject \"" + most + "\";"));
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(std::string(whole->FilterAt(0)->ActionAt(0)->GetText()), most);
    EXPECT_EQ(LoadScript(Filter4("reject \"" + most + "x\";")), nullptr);

    // The line end before the closing dot takes the block two bytes past the limit while it is
    // read. It is dropped from the text afterwards, so the block must pass; this is what the slack
    // of StartToken is for.
    auto block = LoadScript(Filter4("vacation text:\r\n" + most + "\r\n.\r\n;"));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(block->FilterAt(0)->ActionAt(0)->GetText()), most);
    // The extra byte is text, not line end, so the slack must not let it through.
    EXPECT_EQ(LoadScript(Filter4("vacation text:\r\n" + most + "x\r\n.\r\n;")), nullptr);

    // The leading 1 matters: a size of 0 is invalid and the filter would be kept as text, leaving
    // no test to look at.
    const std::string digits = "1" + std::string(kMostTokenLength - 1, '0');
    auto size = LoadScript(Filter4("if anyof (size :over " + digits + ") { discard; }"));
    ASSERT_NE(size, nullptr);
    // The size is stored as its digits, not as a number, so a value far beyond 64 bits comes back
    // unchanged.
    EXPECT_EQ(std::string(OnlyTest(*size)->GetValue()), digits);
    EXPECT_EQ(LoadScript(Filter4("if anyof (size :over " + digits + "0) { discard; }")), nullptr);
}

TEST(FilterReader, ReadsInPiecesAndFailsOnAReadFailure) {
    // Holds a text block and a second filter, so that small reads break inside multi-character
    // tokens, line ends and the "##Filter" comment.
    const std::string script = std::string(kRequire) + Filter4("vacation text:\r\nline\r\n.\r\n;") +
                               "##Filter id=5 name=\"G\" enabled=1\r\nfileinto \"Junk\";";
    sorvan::testing::ScriptedStream pieces(script);
    // A read that brings less than was asked for must not be taken for the end of the input.
    pieces.readChunk = 1;
    auto set = FilterSet::Load(&pieces);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->FilterCount(), 2);
    EXPECT_STREQ(set->FilterAt(0)->ActionAt(0)->GetText(), "line");

    // The 100,000 spaces add nothing to the set but push the input well past kMostReadSize, so one
    // read of the permitted size cannot cover it.
    sorvan::testing::ScriptedStream large(script + std::string(100000, ' '));
    ASSERT_NE(FilterSet::Load(&large), nullptr);
    // Checks the size asked for, not the size returned.
    EXPECT_LE(large.lastReadAsked, kMostReadSize);

    // A failed read is no end of input: a partial set would drop the rest at the next save.
    for (const std::size_t at : {std::size_t{0}, script.size() / 2, script.size()}) {
        sorvan::testing::ScriptedStream failing(script);
        // The offsets are the start, the middle and the very end. At the end both filters have
        // already been read in full, and the load must still give null.
        failing.readFailures[at] = ERROR_GEN_FAILURE;
        EXPECT_EQ(FilterSet::Load(&failing), nullptr) << at;
    }
    // The script is complete here and the error is set for its end alone; that is enough to refuse
    // the set.
    sorvan::testing::ScriptedStream endFails(script);
    endFails.endError = ERROR_GEN_FAILURE;
    EXPECT_EQ(FilterSet::Load(&endFails), nullptr);
}

TEST(FilterReader, GrammarStackTo10000) {
    // Builds `depth` groups inside one another around a single test. The filter's own "anyof"
    // comes on top of them.
    auto nested = [](int depth) {
        std::string tests;
        for (int i = 0; i < depth; ++i) {
            tests += "anyof (";
        }
        tests += "isAutoGenerated";
        tests += std::string(static_cast<std::size_t>(depth), ')');
        return Filter4("if anyof (" + tests + ") { discard; }");
    };
    // A group takes three entries ("anyof", its action, "("): 3,200 of them fit in the 10,000 the
    // stack grows to from its first 200, 3,400 do not.
    auto deep = LoadScript(nested(3200));
    // 3 x 3,200 = 9,600 entries leave room for the filter around them; 3 x 3,400 = 10,200 are over
    // the limit before anything else is counted.
    ASSERT_NE(deep, nullptr);
    // The 3,200 groups add nothing to the count; the innermost test is the one condition.
    EXPECT_EQ(deep->FilterAt(0)->ConditionCount(), 1);
    // Running out of stack fails the whole parse, so there is no set at all, unlike a filter with
    // too many parts, which is kept as text.
    EXPECT_EQ(LoadScript(nested(3400)), nullptr);
}

// A filter holding more tests or actions than a filter takes is kept whole as text: read without
// them, it would lose them on the server with the next save.
TEST(FilterReader, PartsPastAFiltersLimitsKeepItAsText) {
    // The separator goes between parts, not before the first or after the last, because a trailing
    // comma in a test list would fail the parse.
    auto repeated = [](const std::string& part, const std::string& separator, std::int32_t count) {
        std::string text;
        for (std::int32_t i = 0; i < count; ++i) {
            text += (i == 0 ? "" : separator) + part;
        }
        return text;
    };
    const std::string test = "header :contains [\"Subject\"] [\"x\"]";
    struct Case {
        std::string body;
        bool kept;
    };
    // Each limit is tried at its exact value, where the filter is read normally, and one past it,
    // where it is kept as text.
    const Case cases[] = {
        {"if anyof (" + repeated(test, ",\r\n", kMostTests) + ") {\r\n\tdiscard;\r\n}\r\n", false},
        {"if anyof (" + repeated(test, ",\r\n", kMostTests + 1) + ") {\r\n\tdiscard;\r\n}\r\n", true},
        {repeated("discard;\r\n", "", kMostActions), false},
        {repeated("discard;\r\n", "", kMostActions + 1), true},
    };
    for (const Case& c : cases) {
        // Traces the length, since the bodies themselves are too long to print.
        SCOPED_TRACE(c.body.size());
        sorvan::testing::ScopedLogCapture log;
        const std::string script = Filter4(c.body);
        auto set = LoadScript(script);
        // The set loads in every case: too many parts cost the filter its parsed form, not the
        // script.
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->FilterCount(), c.kept ? 0 : 1);
        // An ASSERT, because the text of refused filter 0 is read next.
        ASSERT_EQ(set->RefusedFilterCount(), c.kept ? 1 : 0);
        if (c.kept) {
            // The kept text starts at the "##Filter" comment itself and, with no filter behind it,
            // runs to the end, so it equals the whole script.
            EXPECT_EQ(set->RefusedFilterAt(0).text, script);
            // Searched for rather than compared, as the written script may hold other lines around
            // it.
            EXPECT_NE(ScriptOf(*set).find(script), std::string::npos);
        }
    }
}

TEST(FilterReader, BlacklistBlock) {
    // The addresses come from the envelope tests; the address tests beside them add none, which
    // "ignored@x" shows by being absent from the result.
    auto set = LoadScript(
        "##Filter id=3 name=\"blacklist\" enabled=1\r\n"
        "if anyof (\r\n"
        "\tenvelope :matches [\"From\"] [\"*@spam.example\"], \r\n"
        "\taddress :matches [\"From\"] [\"*@spam.example\"],"
        "\tenvelope :matches [\"From\"] [\"pre*\"], \r\n"
        "\tenvelope :is [\"From\"] [\"B@x\"], \r\n"
        "\tenvelope :is [\"From\"] [\"b@X\"], \r\n"
        "\tenvelope :is [\"From\"] [\"q\\\"x\\\\\"], \r\n"
        "\tenvelope :is [\"From\"] [\"<>\"], \r\n"
        "\taddress :is [\"From\"] [\"ignored@x\"],\r\n"
        "\tnot senderInAddressbook :collected\r\n"
        ") {\r\n\tfileinto \"Trash\";\r\n\tstop;\r\n}\r\n");
    ASSERT_NE(set, nullptr);
    // The block is taken over into the blacklist and does not appear among the filters.
    EXPECT_EQ(set->FilterCount(), 0);
    EXPECT_TRUE(set->GetTrash());
    std::vector<std::string> addresses;
    for (std::int32_t i = 0; i < set->BlacklistCount(); ++i) {
        addresses.push_back(set->BlacklistAddress(i));
    }
    // The list is sorted, not in script order: "pre*" comes before "B@x" in the script. "b@X"
    // equals "B@x" without regard to case and is dropped, the first spelling staying. "<>" is no
    // address and is left out, and the escapes in the last one are resolved to q"x\.
    EXPECT_EQ(addresses, (std::vector<std::string>{"*@spam.example", "B@x", "pre*", "q\"x\\"}));

    // Writes and rereads a set with the trash flag and no addresses: the flag must survive without
    // a blacklist entry to carry it.
    auto created = FilterSet::Create();
    created->SetTrash(true);
    auto trashOnly = LoadScript(ScriptOf(*created));
    ASSERT_NE(trashOnly, nullptr);
    EXPECT_TRUE(trashOnly->GetTrash());
    // Whatever is written for an empty blacklist must not come back as an address.
    EXPECT_EQ(trashOnly->BlacklistCount(), 0);
}

TEST(FilterReader, SpecialIds) {
    auto set = LoadScript(
        "##Filter id=40 name=\"Reject_Attachments\" enabled=1\r\nreject \"no\";\r\n"
        "##Filter id=2 name=\"mine\" enabled=1\r\ndiscard;\r\n"
        "##Filter id=9 name=\"other\" enabled=1\r\ndiscard;\r\n");
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->FilterCount(), 3);
    // This filter is recognised by its name: it gets id 1 whatever the script says, here 40.
    EXPECT_EQ(set->FilterAt(0)->GetId(), 1);
    // The other two both move up by 3, from 2 to 5 and from 9 to 12, so they stay distinct and
    // clear of id 1. Ids are not shifted in every script: GroupsModesAndNames reads id 7 back as
    // 7.
    EXPECT_EQ(set->FilterAt(1)->GetId(), 5);
    EXPECT_EQ(set->FilterAt(2)->GetId(), 12);
}

// A filter the set refuses is kept as its script text and written back unchanged where it stood.
TEST(FilterReader, RefusedFiltersKeptAsText) {
    // Accepted first, so its name "A" and id 4 are taken when the refused filter arrives.
    const std::string first = "##Filter id=4 name=\"A\" enabled=1\r\ndiscard;\r\n";
    // The spare spaces, comments and blank lines are there on purpose: a filter written anew from
    // parsed data would lose them. 4294967300 is 2^32 + 4 and would turn into id 4 if cut to 32
    // bits.
    const std::string refused[] = {
        // An earlier filter's name.
        "##Filter id=5 name=\"A\" enabled=1\r\n# kept with its comment\r\nfileinto  \"x\";\r\n\r\n",
        // An earlier filter's id.
        "##Filter id=4 name=\"B\" enabled=0\r\nif false {\r\n\tdiscard ;\r\n}\r\n",
        // Invalid: a size of 0.
        "##Filter id=6 name=\"C\" enabled=1\r\nif anyof (size :over 0) { discard; }\r\n",
        // An id past 32 bits.
        "##Filter id=4294967300 name=\"D\" enabled=1\r\ndiscard;\r\n",
        // A second header name the test cannot hold: read without it, the filter would lose it.
        "##Filter id=6 name=\"C\" enabled=1\r\nif anyof (address :is [\"From\", \"To\"] [\"a\"]) {\r\n"
        "\tdiscard;\r\n}\r\n",
    };
    // Its "##Filter" comment marks where the kept text ends, and it must load normally although
    // the filter before it was refused.
    const std::string last = "##Filter id=8 name=\"E\" enabled=1\r\nstop;\r\n";
    for (const std::string& kept : refused) {
        SCOPED_TRACE(kept);
        sorvan::testing::ScopedLogCapture log;
        auto set = LoadScript(std::string(kRequire) + first + kept + last);
        ASSERT_NE(set, nullptr);
        const auto lines = log.Lines();
        // Exactly one warning for each refused filter, and an ASSERT because the line is read
        // next.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, kLogWarning);
        EXPECT_NE(lines[0].text.find("kept as its script text"), std::string::npos);
        ASSERT_EQ(set->FilterCount(), 2);
        ASSERT_EQ(set->RefusedFilterCount(), 1);
        EXPECT_EQ(set->RefusedFilterAt(0).text, kept);
        // The position is the number of accepted filters before it, here just "A".
        EXPECT_EQ(set->RefusedFilterAt(0).position, 1);
        const std::string written = ScriptOf(*set);
        const std::size_t at = written.find(kept);
        ASSERT_NE(at, std::string::npos);
        // One of the refused filters is named "A" too; find returns the first match, which must be
        // the accepted filter's.
        EXPECT_LT(written.find("name=\"A\""), at);
        EXPECT_GT(written.find("name=\"E\""), at);
        // And again: the text stays the same.
        auto again = LoadScript(written);
        ASSERT_NE(again, nullptr);
        // Compared with the first written script and not with the input, since accepted filters
        // are written anew and may change their layout once. After that, reading and writing must
        // change nothing.
        EXPECT_EQ(ScriptOf(*again), written);
    }
    // The last filter's text runs to the end of the script.
    auto set = LoadScript(first + "##Filter id=9 name=\"A\" enabled=1\r\ndiscard;\r\n  # end\r\n");
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->RefusedFilterCount(), 1);
    // With no further "##Filter" to end it, the text takes in the closing comment and its indent
    // as well.
    EXPECT_EQ(set->RefusedFilterAt(0).text, "##Filter id=9 name=\"A\" enabled=1\r\ndiscard;\r\n  # end\r\n");
    EXPECT_FALSE(set->IsEmpty());
    // Removing a filter before it keeps it among the same neighbours.
    ASSERT_EQ(set->RemoveFilter(4), 0);
    // The position counts the filters before it, so it has to drop from 1 to 0 with the removal;
    // otherwise a filter added later could end up on the wrong side.
    EXPECT_EQ(set->RefusedFilterAt(0).position, 0);
}

}  // namespace
}  // namespace sorvan::WMFilters

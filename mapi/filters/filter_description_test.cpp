/*
 * Builds small filters and single actions and compares the description functions' results with
 * tables of expected values. A row of markup goes through the parser of check_list_markup.h first,
 * so the sentences are compared as a user would read them and the links as pairs of text and
 * identifier. The size, date and completeness checks call their functions directly. The expected
 * sentences are the English texts and no test here selects a language, so the tests rely on
 * English being in effect. Each filter lives for one case only, so the cases share no state and
 * can run in any order.
 */
#include "mapi/filters/filter_description.h"

#include <gtest/gtest.h>

#include <memory>

#include "lib/filters/action.h"
#include "lib/filters/expression.h"
#include "lib/filters/filter.h"
#include "mapi/filters/UI/check_list_markup.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using namespace WMFilters;

// One test of a filter in table form. The header name comes last and has a default, so rows for
// other fields can leave it out; it is read only when the field is the custom header.
struct TestSpec {
    std::int32_t field;
    std::int32_t op;
    std::int32_t negation;
    const char* value;
    const char* header = nullptr;
};

// Picks the constructor by field: a custom header test is built from the header's name, the others
// from the field number. The function returns void because the ASSERT macros need that.
void AddTest(Filter& filter, const TestSpec& spec) {
    auto* test = spec.field == kFieldCustomHeader
                     ? new Expression(spec.header, NotAndOperator(spec.negation, spec.op), spec.value)
                     : new Expression(spec.field, kDirectiveHeader, NotAndOperator(spec.negation, spec.op),
                                      spec.value);
    // A failed ASSERT leaves only this helper. The calling test runs on with a filter that lacks
    // the test, so a row count or a later comparison may fail as well.
    ASSERT_EQ(filter.AddExpression(test), 0);
}

// The markup functions work on UTF-16 and the rows are UTF-8, hence the conversion in both
// directions.
std::string Plain(const std::string& row) {
    return win32::Utf16ToUtf8(PlainRowText(win32::Utf8ToUtf16(row)));
}

// The links of a row as "text|id".
std::vector<std::string> Links(const std::string& row) {
    std::vector<std::string> links;
    for (const MarkupRun& run : ParseRowMarkup(win32::Utf8ToUtf16(row)).runs) {
        // Runs outside a link are the fixed words of the sentence and are skipped. The rest keep
        // the order of the row, so the expected lists depend on the order too.
        if (run.link) {
            links.push_back(win32::Utf16ToUtf8(run.text + u"|" + run.id));
        }
    }
    return links;
}

TEST(FilterDescription, TestSentences) {
    struct Case {
        TestSpec test;
        std::string plain;
        // An empty list means that the links are not compared, not that the row has none.
        std::vector<std::string> links;
    };
    // Sizes show the unit choice: 1536 is no multiple of 1024 and stays in bytes, 2048 becomes 2
    // KB and 1073741824, which is 1024 three times over, becomes 1 GB. "The body  x" has two
    // spaces because the operator's text is empty, yet its link 2 is still there. The negated date
    // test reads "after" like the plain one, as dates have no negated form. A content type test
    // still gets a row, holding only the indent.
    const Case cases[] = {
        {{kFieldSubject, kOperatorContains, 0, "hello"},
         "     the subject contains hello",
         {"contains|2", "hello|3"}},
        {{kFieldFrom, kOperatorContains, 1, "a@b"}, "     the sender does not contain a@b", {}},
        {{kFieldTo, kOperatorStartsWith, 0, "x"}, "     the To line begins with x", {}},
        {{kFieldCc, kOperatorEndsWith, 1, "x"}, "     the Cc line does not end with x", {}},
        {{kFieldToOrCc, kOperatorIs, 0, "x"}, "     a recipient (To or Cc) is x", {}},
        {{kFieldBody, kOperatorIs, 0, "x"}, "     the body  x", {"|2", "x|3"}},
        {{kFieldSubject, kOperatorContains, 0, ""}, "     the subject contains some text", {}},
        {{kFieldSize, kOperatorOver, 0, "1536"},
         "     the size is over 1536 bytes",
         {"over|2", "1536 bytes|3"}},
        {{kFieldSize, kOperatorUnder, 0, "10K"}, "     the size is under 10 KB", {}},
        {{kFieldSize, kOperatorGt, 0, "1073741824"}, "     the size is greater than 1 GB", {}},
        {{kFieldSize, kOperatorLt, 0, "2048"}, "     the size is less than 2 KB", {}},
        {{kFieldSize, kOperatorOver, 0, ""}, "     the size is over a size ", {"over|2", "a size |3"}},
        {{kFieldDate, kOperatorLe, 0, "5 Jan 2014"}, "     the date is on or before 5 Jan 2014", {}},
        {{kFieldDate, kOperatorGe, 0, "5 Jan 2014"}, "     the date is on or after 5 Jan 2014", {}},
        {{kFieldDate, kOperatorGt, 1, "5 Jan 2014"}, "     the date is after 5 Jan 2014", {}},
        {{kFieldCustomHeader, kOperatorContains, 0, "yes", "X-Spam"},
         "     the header X-Spam contains yes",
         {"X-Spam|1", "contains|2", "yes|3"}},
        {{kFieldCustomHeader, kOperatorContains, 0, "yes", ""},
         "     the header a header name contains yes",
         {}},
        {{kFieldContentType, kOperatorContains, 0, "x"}, "     ", {}},
        // Markup characters in values are shown whole and never open a link or a segment.
        {{kFieldSubject, kOperatorContains, 0, "a<{b#c}>$d\\e"},
         "     the subject contains a<{b#c}>$d\\e",
         {"contains|2", "a<{b#c}>$d\\e|3"}},
        {{kFieldCustomHeader, kOperatorIs, 0, "#}>", "X-<{$"},
         "     the header X-<{$ is #}>",
         {"X-<{$|1", "is|2", "#}>|3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        Filter filter;
        // The mode decides the last word of the heading, here "and".
        filter.SetMode(kModeAllOf);
        AddTest(filter, c.test);
        const std::vector<DescriptionRow> rows = DescribeFilterRows(&filter);
        // ASSERT rather than EXPECT, since the lines below index both rows.
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(Plain(rows[0].text), "Apply this filter when a message arrives and");
        EXPECT_EQ(rows[0].itemData, 0);
        // No marks were passed, so the heading is without a menu on its own account.
        EXPECT_TRUE(rows[0].menuLess);
        EXPECT_EQ(Plain(rows[1].text), c.plain);
        EXPECT_EQ(rows[1].itemData, c.test.field);
        EXPECT_EQ(ParseRowMarkup(win32::Utf8ToUtf16(rows[1].text)).segments.size(), 1u);
        if (!c.links.empty()) {
            EXPECT_EQ(Links(rows[1].text), c.links);
        }
    }
}

TEST(FilterDescription, ConnectorsAndMarks) {
    struct Case {
        std::int32_t mode;
        const char* connector;
    };
    // A mode of 0, neither any nor all, is described like all: the connector is "and".
    for (const Case& c : {Case{kModeAnyOf, "or"}, Case{kModeAllOf, "and"}, Case{0, "and"}}) {
        SCOPED_TRACE(c.mode);
        Filter filter;
        filter.SetMode(c.mode);
        // Two tests are needed to see the connector: the first test's row has none, the second
        // starts with it.
        AddTest(filter, {kFieldSubject, kOperatorContains, 0, "a"});
        AddTest(filter, {kFieldFrom, kOperatorContains, 0, "b"});
        // Takes number 0 but yields no row. The filing action below is therefore number 1 and its
        // item data is 14 + 1 = 15.
        ASSERT_EQ(filter.AppendAction(new Action(kActionReject, nullptr, 0, nullptr, "no", false)), 0);
        ASSERT_EQ(filter.AddAction(kActionFileInto, "Work", false), 0);
        // One mark is set for the tests and a different one for the actions, so a mark applied to
        // the wrong kind of row shows up in the checks below.
        const std::vector<DescriptionRow> rows = DescribeFilterRows(
            &filter,
            {.greyTests = true, .greyActions = false, .menuLessTests = false, .menuLessActions = true});
        // The heading, two tests and one action; the reject action adds nothing.
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(Plain(rows[2].text), std::string("     ") + c.connector + " the sender contains b");
        // The reject action has no sentence; the file-into one still follows a connector.
        EXPECT_EQ(Plain(rows[3].text), " and move it to the folder Work");
        EXPECT_EQ(rows[3].itemData, kActionRowBase + 1);
        EXPECT_TRUE(rows[1].greyed && !rows[1].menuLess);
        EXPECT_TRUE(!rows[3].greyed && rows[3].menuLess);
    }
    // Without a filter there is not even a heading.
    EXPECT_TRUE(DescribeFilterRows(nullptr).empty());
}

// The action stays with the test and is not put into a filter, so a unique_ptr frees it.
std::unique_ptr<Action> MakeAction(std::int32_t kind, const char* target, const char* subject = nullptr) {
    return std::make_unique<Action>(kind, target, 0, subject, nullptr, false);
}

TEST(FilterDescription, ActionSentences) {
    struct Case {
        std::unique_ptr<Action> action;
        // Ends up in the link identifiers: the second parameter of action 1 has the identifier 51,
        // a 5 followed by the 1.
        std::int32_t index;
        std::optional<std::string> plain;
        std::vector<std::string> links;
    };
    // The cases hold a unique_ptr and can't be copied, which an initializer list for the vector
    // would require. They are moved in one by one instead.
    std::vector<Case> cases;
    cases.push_back({MakeAction(kActionFileInto, "Work"), 0, "move it to the folder Work", {"Work|40"}});
    // A missing value is replaced by a placeholder that is still a link, so that it can be clicked
    // and filled in. The identifier 43 is 4 followed by action number 3.
    cases.push_back({MakeAction(kActionFileInto, ""), 3, "move it to the folder a folder", {"a folder|43"}});
    cases.push_back({MakeAction(kActionFileIntoCopy, "A/B"), 1, "copy it to the folder A/B", {}});
    // The target Trash has wording of its own in place of the folder sentence.
    cases.push_back({MakeAction(kActionFileInto, "Trash"), 0, "move it to the Trash", {}});
    auto redirect = MakeAction(kActionRedirect, "x@y");
    redirect->SetCopy(true);
    cases.push_back(
        {std::move(redirect), 1, "redirect it to x@y keeping a copy", {"x@y|41", "keeping a copy|51"}});
    // A null target gives the placeholder, and without SetCopy the sentence says that no copy is
    // kept.
    cases.push_back(
        {MakeAction(kActionRedirect, nullptr), 0, "redirect it to an address keeping no copy", {}});
    auto forward = MakeAction(kActionForward, "x@y");
    forward->SetAttachment(true);
    // Link 52 stands before 42 here, while the redirect sentence has them the other way round. The
    // leading digit names the parameter, not its place in the sentence.
    cases.push_back(
        {std::move(forward), 2, "forward it as an attachment to x@y", {"as an attachment|52", "x@y|42"}});
    cases.push_back({MakeAction(kActionForward, "x@y"), 0, "forward it inline to x@y", {}});
    cases.push_back({MakeAction(kActionVacation, nullptr),
                     2,
                     "reply with the vacation message",
                     {"vacation message|42"}});
    cases.push_back({MakeAction(kActionDiscard, nullptr), 0, "delete it", {}});
    // The tag's text is taken from the action's subject, not from its target, which is null here.
    auto tag = MakeAction(kActionTagSubject, nullptr, "[SPAM]");
    tag->SetBefore(true);
    cases.push_back(
        {std::move(tag), 0, "tag its subject at the start with [SPAM]", {"at the start|50", "[SPAM]|40"}});
    cases.push_back({MakeAction(kActionTagSubject, nullptr), 0, "tag its subject at the end with a tag", {}});
    // Read and unread share one wording, the flag states another. Clearing the flag is a state
    // with a sentence as well.
    const struct {
        std::int32_t state;
        const char* plain;
    } marks[] = {{kMarkRead, "mark it as read"},
                 {kMarkUnread, "mark it as unread"},
                 {kMarkFlagged, "set its flag to flagged"},
                 {kMarkCompleted, "set its flag to completed"},
                 {kMarkNone, "set its flag to no flag"}};
    for (const auto& mark : marks) {
        auto action = MakeAction(kActionMarkMessage, nullptr);
        ASSERT_EQ(action->SetMarkState(mark.state), 0);
        cases.push_back({std::move(action), 0, mark.plain, {}});
    }
    // These kinds are given a target, so the missing sentence comes from the kind and not from an
    // empty parameter.
    for (const std::int32_t kind :
         {kActionReject, kActionReplace, kActionAddToAddressbook, kActionRestoreMessage, kActionStop}) {
        cases.push_back({MakeAction(kind, "x"), 0, std::nullopt, {}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "kind " << c.action->GetKind() << " " << c.plain.value_or("(none)"));
        const std::optional<std::string> sentence = DescribeAction(*c.action, c.index);
        // Both must agree on having a sentence before either is dereferenced below.
        ASSERT_EQ(sentence.has_value(), c.plain.has_value());
        if (sentence) {
            EXPECT_EQ(Plain(*sentence), *c.plain);
            if (!c.links.empty()) {
                EXPECT_EQ(Links(*sentence), c.links);
            }
        }
    }
}

TEST(FilterDescription, OperatorTexts) {
    struct Case {
        std::int32_t field, op, negation;
        std::optional<std::string> text;
    };
    // No text and an empty text are different answers. The body's "matches" gives an empty text,
    // while a size with "contains" gives none; the validation cases below accept a body test with
    // such an operator and refuse the size test with 32959. Negation changes the text for subject,
    // header and body, but a negated "over" on a size stays "over".
    const Case cases[] = {
        {kFieldSubject, kOperatorMatches, 0, "matches"},
        {kFieldSubject, kOperatorMatches, 1, "does not match"},
        {kFieldCustomHeader, kOperatorIs, 1, "is not"},
        {kFieldSubject, kOperatorOver, 0, std::nullopt},
        {kFieldBody, kOperatorContains, 1, "does not contain"},
        {kFieldBody, kOperatorMatches, 0, ""},
        {kFieldSize, kOperatorOver, 1, "over"},
        {kFieldSize, kOperatorUnder, 0, "under"},
        {kFieldSize, kOperatorEq, 0, "equal to"},
        {kFieldSize, kOperatorNe, 0, "not equal to"},
        {kFieldSize, kOperatorLt, 0, "less than"},
        {kFieldSize, kOperatorGt, 0, "greater than"},
        {kFieldSize, kOperatorLe, 0, "at most"},
        {kFieldSize, kOperatorGe, 0, "at least"},
        {kFieldSize, kOperatorContains, 0, std::nullopt},
        {kFieldDate, kOperatorOver, 0, "after"},
        {kFieldDate, kOperatorLt, 0, "before"},
        {kFieldDate, kOperatorEq, 0, "on"},
        {kFieldDate, kOperatorNe, 0, "not on"},
        {kFieldDate, kOperatorLe, 0, "on or before"},
        {kFieldDate, kOperatorGe, 0, "on or after"},
        {kFieldContentType, kOperatorContains, 0, std::nullopt},
        {kFieldSenderInAddressbook, kOperatorCollected, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.field << "/" << c.op << "/" << c.negation);
        EXPECT_EQ(ConditionOperatorText(c.negation, c.op, c.field), c.text);
    }
    // 0 and 14 are the neighbours of the field numbers in the rows' item data: 0 marks the heading
    // and 14 is the first action.
    for (const std::int32_t field : {4, 10, 11, 12, 0, 14, -1}) {
        EXPECT_EQ(ConditionFieldText(field), std::nullopt) << field;
    }
}

TEST(FilterDescription, SizeValues) {
    struct Case {
        const char* stored;
        const char* number;
        const char* unit;
    };
    // "2048K" is 2097152 bytes, exactly 2 MB, but "1536K" is no whole number of megabytes and
    // stays in KB. In "12K7" the K is not final, so reading stops after 12 and the unit is bytes.
    // 8589934591G is 2^63 - 2^30 and just fits; one more gigabyte reaches 2^63, so the digits and
    // unit are kept as written. Leading zeros don't count towards the length, and zero is shown in
    // bytes although every unit divides it.
    const Case cases[] = {
        {"1536", "1536", "bytes"},
        {"1024", "1", "KB"},
        {"10K", "10", "KB"},
        {"10k", "10", "KB"},
        {"1536K", "1536", "KB"},
        {"2048K", "2", "MB"},
        {"3M", "3", "MB"},
        {"1073741824", "1", "GB"},
        {"2G", "2", "GB"},
        {"1000", "1000", "bytes"},
        {"0", "0", "bytes"},
        {"", "0", "bytes"},
        {"abc", "0", "bytes"},
        {"12x", "12", "bytes"},
        {"12K7", "12", "bytes"},
        {"9223372036854775807", "9223372036854775807", "bytes"},
        {"8589934591G", "8589934591", "GB"},
        {"8589934592G", "8589934592", "GB"},
        {"99999999999999999999999", "99999999999999999999999", "bytes"},
        {"00000000000000000000000000012", "12", "bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        const SizeParts parts = SplitSizeValue(c.stored);
        EXPECT_EQ(parts.number, c.number);
        EXPECT_EQ(parts.unit, c.unit);
    }
}

// Opening the size dialog and pressing OK keeps the size.
TEST(FilterDescription, SizeRoundTrip) {
    // 1073741825 is one byte more than 1 GB and has to stay in bytes, or the odd byte would be
    // lost.
    for (const char* stored : {"1536", "10K", "1536K", "3M", "2G", "1", "1073741825", "8589934591G"}) {
        SCOPED_TRACE(stored);
        const SizeParts parts = SplitSizeValue(stored);
        const std::optional<std::string> joined = JoinSizeValue(parts.number, parts.unit);
        ASSERT_TRUE(joined.has_value());
        // The parts are compared and not the stored texts, because joining writes plain bytes:
        // "10K" splits into 10 and KB, joins to "10240" and splits into 10 and KB again.
        EXPECT_EQ(SplitSizeValue(*joined).number, parts.number);
        EXPECT_EQ(SplitSizeValue(*joined).unit, parts.unit);
    }
    struct Case {
        const char* number;
        const char* unit;
        std::optional<std::string> stored;
    };
    // A unit text that is none of the four counts as bytes. The number must be digits alone, so
    // even a trailing space is refused. The largest 63-bit number is accepted in bytes, but in KB
    // the product would overflow and gives none instead of a wrapped size.
    const Case cases[] = {
        {"1", "KB", "1024"},
        {"1536", "bytes", "1536"},
        {"2", "GB", "2147483648"},
        {"1", "other", "1"},
        {"x", "KB", std::nullopt},
        {"", "KB", std::nullopt},
        {"1 ", "KB", std::nullopt},
        {"9223372036854775807", "KB", std::nullopt},
        {"9223372036854775807", "bytes", "9223372036854775807"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.number << " " << c.unit);
        EXPECT_EQ(JoinSizeValue(c.number, c.unit), c.stored);
    }
}

TEST(FilterDescription, DateTexts) {
    struct Case {
        const char* shown;
        std::optional<std::string> date;
    };
    // Extra spaces and a leading zero are accepted, so "05 Dec 1999" becomes 5-12-1999. A weekday
    // needs its comma, the month must be the exact three-letter form, and a day too large for an
    // int gives none instead of a wrapped number.
    const Case cases[] = {
        {"5 Jan 2014", "5-1-2014"},
        {"Sun, 5 Jan 2014", "5-1-2014"},
        {"05 Dec 1999", "5-12-1999"},
        {"  31   Oct   2020", "31-10-2020"},
        {"5 jan 2014", std::nullopt},
        {"5 January 2014", std::nullopt},
        {"Sun 5 Jan 2014", std::nullopt},
        {"5 Jan", std::nullopt},
        {"", std::nullopt},
        {"99999999999 Jan 2014", std::nullopt},
        {"5 Foo 2014", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const std::optional<DateParts> parts = ParseDateText(c.shown);
        ASSERT_EQ(parts.has_value(), c.date.has_value());
        if (parts) {
            EXPECT_EQ(parts->Text(), *c.date);
        }
    }
}

TEST(FilterDescription, Validation) {
    struct Case {
        const char* name;
        std::vector<TestSpec> tests;
        std::vector<std::pair<std::int32_t, const char*>> actions;  // kind, target
        // The two flags switch the halves of the check on separately. An empty subject passes when
        // only the actions are examined, and a missing action passes when only the tests are.
        bool examineTests;
        bool examineActions;
        bool complete;
        std::uint32_t message;
    };
    // A filter without tests is complete, one without actions is not. The content type case is
    // refused with message 0, so callers have to go by the return value and can't take 0 to mean
    // complete.
    const Case cases[] = {
        {"no tests", {}, {{kActionFileInto, "Work"}}, true, true, true, 0},
        {"empty subject",
         {{kFieldSubject, kOperatorContains, 0, ""}},
         {{kActionDiscard, nullptr}},
         true,
         true,
         false,
         32960},
        {"empty size", {{kFieldSize, kOperatorOver, 0, ""}}, {}, true, false, false, 32967},
        {"empty header value",
         {{kFieldCustomHeader, kOperatorIs, 0, "", "X"}},
         {},
         true,
         false,
         false,
         32968},
        {"content type",
         {{kFieldContentType, kOperatorContains, 0, "x"}},
         {{kActionDiscard, nullptr}},
         true,
         true,
         false,
         0},
        {"size contains",
         {{kFieldSize, kOperatorContains, 0, "1"}},
         {{kActionDiscard, nullptr}},
         true,
         true,
         false,
         32959},
        {"body is", {{kFieldBody, kOperatorIs, 0, "x"}}, {{kActionDiscard, nullptr}}, true, true, true, 0},
        {"header without name",
         {{kFieldCustomHeader, kOperatorContains, 0, "v", ""}},
         {{kActionDiscard, nullptr}},
         true,
         true,
         true,
         0},
        {"no action", {{kFieldSubject, kOperatorContains, 0, "x"}}, {}, true, true, false, 32958},
        {"no action, tests only", {{kFieldSubject, kOperatorContains, 0, "x"}}, {}, true, false, true, 0},
        {"bad test, actions only",
         {{kFieldSubject, kOperatorContains, 0, ""}},
         {{kActionDiscard, nullptr}},
         false,
         true,
         true,
         0},
        {"empty folder", {}, {{kActionFileIntoCopy, ""}}, true, true, false, 32969},
        {"empty redirect", {}, {{kActionRedirect, ""}}, true, true, false, 32970},
        {"empty forward", {}, {{kActionForward, nullptr}}, true, true, false, 32970},
        {"empty tag", {}, {{kActionTagSubject, nullptr}}, true, true, false, 32970},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Filter filter;
        for (const TestSpec& test : c.tests) {
            AddTest(filter, test);
        }
        for (const auto& [kind, target] : c.actions) {
            // The subject is null for each action, so the tag case has no tag text; it is refused
            // with the same message as a missing address.
            ASSERT_EQ(filter.AppendAction(new Action(kind, target, 0, nullptr, nullptr, false)), 0);
        }
        // A start value that no case expects, so an expected 0 shows that the function wrote the
        // message itself.
        std::uint32_t message = 12345;
        EXPECT_EQ(ValidateFilter(&filter, c.examineTests, c.examineActions, &message), c.complete);
        EXPECT_EQ(message, c.message);
    }
    std::uint32_t message = 12345;
    // No filter counts as incomplete, and the message is still set, to 0.
    EXPECT_FALSE(ValidateFilter(nullptr, true, true, &message));
    EXPECT_EQ(message, 0u);
}

}  // namespace
}  // namespace sorvan

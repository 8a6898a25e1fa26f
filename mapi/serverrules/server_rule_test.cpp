// The rules editor's model: filters to rules and back, the pairs that lock a rule, descriptions,
// the address-list check, the saved set and the blacklist's add and remove.
#include "mapi/serverrules/server_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/filters/filter_set.h"
#include "lib/filters/testing/filter_set_generator.h"
#include "mapi/serverrules/rules_list.h"
#include "platform/ui/message_box.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

namespace wm = WMFilters;
using wm::testing::LoadScript;
using wm::testing::ScriptOf;

// The rules model works in UTF-16, while the expectations here are plain literals; comparing in
// UTF-8 also lets a failed check print readable text.
std::string Narrow(const std::u16string& text) {
    return win32::Utf16ToUtf8(text);
}

// Message boxes answered with OK and recorded as "caption|text".
class Boxes {
public:
    // The lambda captures this, so the object must stay where it was built for as long as its
    // policy is installed. shown is declared before previous_ and so is already constructed when
    // the initializer of previous_ installs a policy that writes to it.
    Boxes()
        : previous_(ui::SetMessageBoxPolicy([this](const ui::MessageBoxRequest& request) {
              shown.push_back(win32::Utf16ToUtf8(request.caption) + "|" + win32::Utf16ToUtf8(request.text));
              return IDOK;
          })) {}
    // Hands back what the constructor got from SetMessageBoxPolicy. Two of these in one scope
    // unwind correctly because C++ destroys locals in reverse order of construction.
    ~Boxes() { ui::SetMessageBoxPolicy(previous_); }
    std::vector<std::string> shown;

private:
    ui::MessageBoxPolicy previous_;
};

// Builds a filter with one test and a trash action. The checks are EXPECT and not ASSERT because a
// gtest ASSERT returns void and cannot be used in a function that returns a value; a refused test
// therefore still gives the caller a filter, only without that condition.
std::unique_ptr<wm::Filter> OneTest(std::int32_t field, std::int32_t directive, std::int32_t negation,
                                    std::int32_t op, const char* value) {
    auto filter = std::make_unique<wm::Filter>(7);
    filter->SetName("f");
    filter->SetMode(wm::kModeAllOf);
    EXPECT_EQ(filter->AddCondition(field, directive, wm::NotAndOperator(negation, op), value), 0);
    EXPECT_EQ(filter->AddAction(wm::kActionTrash, nullptr, false), 0);
    return filter;
}

// Each row is turned into a rule, and its lock, operator code and value are checked; the unlocked
// ones are then converted back to a filter. A pair locks when no code says exactly the same: "not
// over 10K" still includes 10K itself, so showing it as "under 10K" would change what the filter
// matches.
TEST(ServerRuleTest, PairsWithoutAFaithfulCodeLockTheRule) {
    struct Case {
        std::int32_t field;
        std::int32_t negation;
        std::int32_t op;
        const char* value;
        // Expected code of parameter 0, the operator; in this table the locked rows have 0.
        std::int32_t code;
        bool locked;
    };
    // Two negations cancel out where an exact opposite exists: the date pair (1, Ne) gets code 21,
    // the same as (0, Eq), while (1, Eq) gets 22.
    const Case cases[] = {
        {wm::kFieldSubject, 0, wm::kOperatorContains, "x", 9, false},
        {wm::kFieldSubject, 1, wm::kOperatorContains, "x", 10, false},
        {wm::kFieldFrom, 1, wm::kOperatorEndsWith, "x", 18, false},
        {wm::kFieldSize, 0, wm::kOperatorOver, "10K", 19, false},
        {wm::kFieldSize, 1, wm::kOperatorOver, "10K", 0, true},
        {wm::kFieldSize, 1, wm::kOperatorUnder, "10K", 0, true},
        {wm::kFieldDate, 0, wm::kOperatorEq, "2024-01-02", 21, false},
        {wm::kFieldDate, 1, wm::kOperatorEq, "2024-01-02", 22, false},
        {wm::kFieldDate, 1, wm::kOperatorNe, "2024-01-02", 21, false},
        {wm::kFieldDate, 0, wm::kOperatorLt, "2024-01-02", 23, false},
        {wm::kFieldDate, 1, wm::kOperatorLt, "2024-01-02", 0, true},
        {wm::kFieldDate, 1, wm::kOperatorGt, "2024-01-02", 0, true},
        {wm::kFieldDate, 0, wm::kOperatorLe, "2024-01-02", 0, true},
        {wm::kFieldDate, 1, wm::kOperatorGe, "2024-01-02", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.field << " (" << c.negation << ", " << c.op << ")");
        auto filter = OneTest(c.field, wm::kDirectiveHeader, c.negation, c.op, c.value);
        // OneTest only reports a refused condition, so the count is checked here before the
        // conversion relies on there being one test.
        ASSERT_EQ(filter->TestCount(), 1);
        auto rule = RuleFromFilter(*filter);
        EXPECT_EQ(rule->IsLocked(), c.locked);
        ASSERT_EQ(rule->ConditionCount(), 1u);
        EXPECT_EQ(rule->Condition(0)->ParameterAt(0)->Code(), c.code);
        // Parameter 1 holds the value. It is compared for locked rows too: a lock must not lose
        // the text of the condition.
        EXPECT_EQ(Narrow(rule->Condition(0)->ParameterTextAt(1, 0)), c.value);
        if (!c.locked) {
            // A faithful code converts back to a pair of the same meaning.
            wm::Filter back;
            EXPECT_EQ(RuleToFilter(*rule, back), 0);
            EXPECT_TRUE(back.IsValid());
            const auto* test = dynamic_cast<const wm::Expression*>(back.Test(0));
            ASSERT_NE(test, nullptr);
            // Only negated Eq and Ne come back as another pair. (1, Eq) becomes code 22 and
            // returns as (0, Ne); (1, Ne) becomes 21 and returns as (0, Eq). A negated "contains"
            // has a code of its own, 10, and returns with negation 1 as it went in.
            const bool flipped = c.negation == 1 && (c.op == wm::kOperatorEq || c.op == wm::kOperatorNe);
            EXPECT_EQ(test->GetNegation(), flipped ? 0 : c.negation);
            EXPECT_EQ(test->GetOperator(), !flipped                  ? c.op
                                           : c.op == wm::kOperatorEq ? wm::kOperatorNe
                                                                     : wm::kOperatorEq);
        }
    }
}

// Three separate reasons to lock are tried one at a time: the filter's name, a field the editor
// has no text for, and tests nested in a group.
TEST(ServerRuleTest, ServerNamesGroupsAndUnshownFieldsLock) {
    auto named = OneTest(wm::kFieldSubject, wm::kDirectiveHeader, 0, 1, "x");
    named->SetName("WM_AntiSpam_Not_Whitelist_IC_Add");
    EXPECT_TRUE(RuleFromFilter(*named)->IsLocked());
    // Only the name differs from the check above, so the lock there came from the name and not
    // from the test. A name that merely starts with wm_ in lower case stays editable.
    named->SetName("wm_lower");
    EXPECT_FALSE(RuleFromFilter(*named)->IsLocked());

    auto contentType = OneTest(wm::kFieldContentType, wm::kDirectiveHeader, 0, wm::kOperatorMatches, "text*");
    auto rule = RuleFromFilter(*contentType);
    EXPECT_TRUE(rule->IsLocked());
    // The condition is not dropped from the rule, but it counts as incomplete; the description
    // test below shows that this field has an empty description.
    EXPECT_TRUE(rule->Condition(0)->IsIncomplete());

    wm::Filter grouped(9);
    grouped.SetName("g");
    // The group goes in empty and is then named as the parent of the subject test, which puts that
    // test one level down. The same test at the top level left the rule unlocked above, so here
    // the nesting alone locks it.
    auto* group = new wm::AllofAnyofExpression(wm::kModeAllOf);
    ASSERT_EQ(grouped.AddExpression(group), 0);
    ASSERT_EQ(
        grouped.AddCondition(wm::kFieldSubject, wm::kDirectiveHeader, wm::NotAndOperator(0, 1), "a", group),
        0);
    ASSERT_EQ(grouped.AddAction(wm::kActionTrash, nullptr, false), 0);
    EXPECT_TRUE(RuleFromFilter(grouped)->IsLocked());
}

// Takes a filter with two tests and six kinds of action through a rule and back, then compares the
// scripts of the original and the result. The checks in the middle look at how the rule presents
// the values that change form on the way.
TEST(ServerRuleTest, ActionsConvertBothWays) {
    wm::Filter filter(4);
    filter.SetName("actions");
    // Switched off so that the enabled flag has to travel as well: a rule that fell back to
    // enabled would fail the check below.
    filter.SetEnabled(false);
    ASSERT_EQ(filter.AddCondition(wm::kFieldSubject, wm::kDirectiveHeader, wm::NotAndOperator(0, 1), "x"), 0);
    ASSERT_EQ(filter.AddHeaderCondition("X-Spam", wm::NotAndOperator(1, wm::kOperatorIs), "yes"), 0);
    ASSERT_EQ(filter.AddAction(wm::kActionFileIntoCopy, "Lists/a", false), 0);
    ASSERT_EQ(filter.AddRedirectAction("r@example.org"), 0);
    ASSERT_EQ(filter.AddForwardAction("f@example.org", "see", true), 0);
    ASSERT_EQ(filter.AddVacationAction(12, "Away", "Back soon"), 0);
    // Index 3 is the vacation action, the fourth one added. It gets two addresses so that the
    // joined text further down has to hold a list.
    ASSERT_EQ(filter.ActionAt(3)->AddAddress("me@example.org"), 0);
    ASSERT_EQ(filter.ActionAt(3)->AddAddress("alias@example.org"), 0);
    ASSERT_EQ(filter.AddTagSubjectAction(true, "[x]"), 0);
    ASSERT_EQ(filter.AddAction(wm::kActionDiscard, nullptr, false), 0);

    auto rule = RuleFromFilter(filter);
    EXPECT_FALSE(rule->IsLocked());
    EXPECT_FALSE(rule->IsEnabled());
    EXPECT_EQ(rule->Mode(), wm::kModeAnyOf);  // mode 0 is shown as "any of"
    EXPECT_EQ(rule->FilterId(), 4);
    ASSERT_EQ(rule->ActionCount(), 6u);
    // A flag has no text of its own in the filter; the true passed to AddForwardAction shows up in
    // the rule as the word YES.
    EXPECT_EQ(Narrow(rule->Action(2)->ParameterTextAt(1, 2)), "YES");
    EXPECT_EQ(Narrow(rule->Action(3)->ParameterTextAt(1, 2)), "12");
    // Each address is followed by a semicolon, the last one too, so code that splits this text
    // must accept an empty tail. The address-list check below passes such a text.
    EXPECT_EQ(Narrow(rule->Action(3)->ParameterTextAt(1, 3)), "me@example.org;alias@example.org;");
    EXPECT_EQ(rule->Action(4)->ParameterAt(0)->Code(), kParamTagBefore);

    wm::Filter back(4);
    ASSERT_EQ(RuleToFilter(*rule, back), 0);
    EXPECT_TRUE(back.IsValid());
    back.SetMode(0);  // the only difference a conversion makes here
    // AddFilter takes a filter held by a unique_ptr, while filter and back live on the stack, so
    // heap copies go into the sets. Both are copied with the same arguments, which leaves the
    // conversion as the source of a difference between the scripts.
    std::unique_ptr<wm::Filter> copy = std::make_unique<wm::Filter>(filter, true, 0);
    auto left = wm::FilterSet::Create();
    auto right = wm::FilterSet::Create();
    std::unique_ptr<wm::Filter> backOwned = std::make_unique<wm::Filter>(back, true, 0);
    ASSERT_EQ(left->AddFilter(copy, false), 0);
    ASSERT_EQ(right->AddFilter(backOwned, false), 0);
    EXPECT_EQ(ScriptOf(*right), ScriptOf(*left));
}

// A test the filter refuses fails the conversion: left out, the saved rule would match more than
// the editor showed (here every message).
TEST(ServerRuleTest, ConversionFailsWhenTheFilterRefusesATest) {
    ServerRule size(u"size", u"0", true, 1);
    auto condition = std::make_unique<RuleCondition>(wm::kFieldSize);
    condition->SetParameterCode(0, 9);  // "contains": no size test has it
    condition->SetParameterText(1, 0, u"10K");
    size.AppendCondition(std::move(condition));
    size.AppendAction(std::make_unique<RuleAction>(wm::kActionTrash));
    wm::Filter refused;
    // The caller has to look at the result: the target filter alone only shows that it has no
    // condition, which reads like a rule for every message.
    EXPECT_EQ(RuleToFilter(size, refused), -1);
    EXPECT_EQ(refused.ConditionCount(), 0);
    size.Condition(0)->SetParameterCode(0, 19);  // "over"
    wm::Filter taken;
    EXPECT_EQ(RuleToFilter(size, taken), 0);
    EXPECT_EQ(taken.ConditionCount(), 1);
}

// Converting a rule back gives a From test the address directive, even if it was read as an
// envelope test. Saving avoids this for rules that were not edited by copying their filter, as the
// save test further down checks.
TEST(ServerRuleTest, EditedEnvelopeTestBecomesAnAddressTest) {
    auto filter = OneTest(wm::kFieldFrom, wm::kDirectiveEnvelope, 0, wm::kOperatorIs, "a@example.org");
    auto rule = RuleFromFilter(*filter);
    wm::Filter back;
    RuleToFilter(*rule, back);
    EXPECT_EQ(dynamic_cast<const wm::Expression*>(back.Test(0))->GetDirective(), wm::kDirectiveAddress);
    // The counterpart: a subject test keeps the header directive, so the change above does not
    // apply to every field.
    auto subject = OneTest(wm::kFieldSubject, wm::kDirectiveHeader, 0, wm::kOperatorIs, "s");
    wm::Filter subjectBack;
    RuleToFilter(*RuleFromFilter(*subject), subjectBack);
    EXPECT_EQ(dynamic_cast<const wm::Expression*>(subjectBack.Test(0))->GetDirective(), wm::kDirectiveHeader);
}

// The linked form puts angle brackets around the parts that can be chosen or typed and leaves the
// fixed words outside them; the plain form has the same words without brackets.
TEST(ServerRuleTest, DescriptionsWithAndWithoutLinks) {
    struct Case {
        std::int32_t field;
        std::int32_t op;
        const char* value;
        const char* plain;
        const char* linked;
    };
    const Case cases[] = {
        {wm::kFieldSubject, wm::kOperatorContains, "offer", "the subject contains offer",
         "the subject <contains> <offer>"},
        {wm::kFieldBody, wm::kOperatorContains, "Hi", "the body contains Hi", "the body <contains> <Hi>"},
        {wm::kFieldSize, wm::kOperatorOver, "10K", "the size is over 10K", "the size is <over> <10K>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        // The filter is a temporary that is destroyed at the end of this statement, so the
        // descriptions below can only work from what the rule took over from it.
        auto rule = RuleFromFilter(*OneTest(c.field, wm::kDirectiveHeader, 0, c.op, c.value));
        ASSERT_EQ(rule->ConditionCount(), 1u);
        EXPECT_EQ(Narrow(rule->Condition(0)->Describe(false)), c.plain);
        EXPECT_EQ(Narrow(rule->Condition(0)->Describe(true)), c.linked);
    }
    // No operator code is set here, so the description shows the default, "contains", and the word
    // "value" stands in for the text that is still empty.
    RuleCondition header(wm::kFieldCustomHeader);
    header.SetParameterText(0, 0, u"X-A");
    EXPECT_EQ(Narrow(header.Describe(true)), "<X-A> <contains> <value>");
    EXPECT_EQ(Narrow(header.Describe(false)), "X-A contains value");
    EXPECT_EQ(Narrow(RuleCondition(wm::kFieldContentType).Describe(true)), "");

    RuleAction forward(wm::kActionForward);
    forward.SetParameterText(0, 0, u"f@example.org");
    EXPECT_EQ(Narrow(forward.Describe(true)), "forward it to <f@example.org> <message>");
    EXPECT_EQ(Narrow(RuleAction(wm::kActionTrash).Describe(true)), "move it to the Trash");
    // Nothing was set on this action: "at the end" is the default position and "value" again fills
    // in for the missing tag.
    EXPECT_EQ(Narrow(RuleAction(wm::kActionTagSubject).Describe(false)), "tag its subject at the end value");
    EXPECT_TRUE(RuleAction(wm::kActionReject).IsIncomplete());
}

TEST(ServerRuleTest, AddressListCheck) {
    struct Case {
        const char* text;
        bool passes;
        std::vector<std::string> list;
        const char* box;
    };
    // Semicolons and spaces both separate addresses, and empty pieces between them are skipped, so
    // " ; " passes with an empty list. A repeat or a bad address stops the check at once: in "a;
    // a; c" the list holds the first a, and c is never reached.
    const Case cases[] = {
        {"a@example.org; b@example.org", true, {"a@example.org", "b@example.org"}, nullptr},
        {"a@example.org;b@example.org", true, {"a@example.org", "b@example.org"}, nullptr},
        {"a@example.org  b@example.org;", true, {"a@example.org", "b@example.org"}, nullptr},
        {"", true, {}, nullptr},
        {" ; ", true, {}, nullptr},
        {"a@example.org; a@example.org; c@example.org",
         false,
         {"a@example.org"},
         "Filters|The address a@example.org is listed twice."},
        {"a@example.org; bad> c@example.org",
         false,
         {"a@example.org"},
         "Filters|bad> is not a valid e-mail address."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Boxes boxes;
        std::vector<std::u16string> list;
        // The last argument turns the message boxes on. The list is filled even when the check
        // fails, with the addresses accepted before the failing one.
        EXPECT_EQ(CheckAddressList(win32::Utf8ToUtf16(c.text), list, true), c.passes);
        std::vector<std::string> narrow;
        for (const auto& entry : list) {
            narrow.push_back(Narrow(entry));
        }
        EXPECT_EQ(narrow, c.list);
        // Comparing the whole vector also catches a second box for the same text, or a box for a
        // text that passes.
        EXPECT_EQ(boxes.shown,
                  c.box != nullptr ? std::vector<std::string>{c.box} : std::vector<std::string>{});
        std::vector<std::u16string> quiet;
        // Takes over as the recorder for the second call while boxes is still alive, so its empty
        // list speaks for the quiet call alone.
        Boxes none;
        CheckAddressList(win32::Utf8ToUtf16(c.text), quiet, false);
        EXPECT_TRUE(none.shown.empty());
    }
}

// Generated sets hold every field, action and operator pair the reader accepts, locked or not:
// loaded and saved untouched they write the same script.
TEST(RulesListTest, UntouchedRulesAreWrittenBackByteForByte) {
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        wm::testing::GeneratorOptions options;
        options.seed = seed;
        options.filters = 20;
        // Seeds 1 to 6 give 3 to 18 blacklisted addresses, and the even seeds switch the trash
        // setting on, so both states of it are written.
        options.blacklist = static_cast<std::int32_t>(seed * 3);
        options.trash = seed % 2 == 0;
        auto generated = wm::testing::GenerateFilterSet(options);
        const std::string script = ScriptOf(*generated);
        auto loaded = LoadScript(script);
        ASSERT_NE(loaded, nullptr);
        RuleList rules;
        std::vector<std::u16string> blacklist;
        LoadRules(*loaded, rules, blacklist);
        ASSERT_EQ(rules.size(), static_cast<std::size_t>(loaded->FilterCount()));
        // Numbers start at 0: twenty rules end at "19".
        EXPECT_EQ(Narrow(rules.back()->Number()), std::to_string(rules.size() - 1));
        // Starts at a failure value, so the 0 expected below must have been written by
        // BuildSavedSet.
        int result = -1;
        // The loaded set goes in along with the rules because locked and unedited rules are
        // written from their original filters; a locked one could not be rebuilt from the rule.
        auto saved = BuildSavedSet(loaded.get(), rules, blacklist, &result);
        ASSERT_NE(saved, nullptr);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(ScriptOf(*saved), script);
    }
}

// One set with three kinds of rule: a locked one, one whose check box alone changed, and a new one
// marked as edited. The first two must keep their filters; only the third is made from the rule.
TEST(RulesListTest, SaveConvertsEditedAndNewRulesKeepsTheRestAndTheAccountLine) {
    auto loaded = wm::FilterSet::Create("alice", "example.org");
    loaded->SetTrash(true);
    // Negated "before" has no code, so this rule locks and its filter can only survive the save as
    // a copy.
    auto first = OneTest(wm::kFieldDate, wm::kDirectiveHeader, 1, wm::kOperatorLt, "2024-01-02");
    first->SetName("old");
    auto second = OneTest(wm::kFieldFrom, wm::kDirectiveEnvelope, 0, wm::kOperatorIs, "x@example.org");
    second->SetName("kept");
    // OneTest gives each filter the id 7. A rule finds its filter by id, so the second one needs a
    // different id.
    second->SetId(8);
    ASSERT_EQ(loaded->AddFilter(first, false), 0);
    ASSERT_EQ(loaded->AddFilter(second, false), 0);
    ASSERT_EQ(loaded->AddToBlacklist("spam@example.org"), 0);

    RuleList rules;
    std::vector<std::u16string> blacklist;
    LoadRules(*loaded, rules, blacklist);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_TRUE(rules[0]->IsLocked());
    rules[1]->SetEnabled(false);  // the check box alone leaves the filter a copy

    auto added = std::make_unique<ServerRule>(NextDefaultRuleName(rules), u"2", true, wm::kModeAnyOf);
    auto condition = std::make_unique<RuleCondition>(wm::kFieldSubject);
    condition->SetParameterText(1, 0, u"hello");
    added->AppendCondition(std::move(condition));
    added->AppendAction(std::make_unique<RuleAction>(wm::kActionDiscard));
    // A new rule has no filter in the loaded set to copy, so it is marked for conversion.
    added->SetEdited(true);
    rules.push_back(std::move(added));

    int result = -1;
    auto saved = BuildSavedSet(loaded.get(), rules, blacklist, &result);
    ASSERT_NE(saved, nullptr);
    EXPECT_TRUE(saved->GetTrash());
    EXPECT_STREQ(saved->GetAccountName(), "alice@example.org");
    ASSERT_EQ(saved->FilterCount(), 3);
    const auto* old = dynamic_cast<const wm::Expression*>(saved->FilterAt(0)->Test(0));
    EXPECT_EQ(old->GetNegation(), 1);
    EXPECT_EQ(old->GetOperator(), wm::kOperatorLt);
    // Conversion would have made this an address test. The envelope directive shows that the
    // filter was copied, while the cleared check box still reached the copy.
    const auto* kept = dynamic_cast<const wm::Expression*>(saved->FilterAt(1)->Test(0));
    EXPECT_EQ(kept->GetDirective(), wm::kDirectiveEnvelope);
    EXPECT_FALSE(saved->FilterAt(1)->IsEnabled());
    EXPECT_STREQ(saved->FilterAt(2)->GetName(), Narrow(rules[2]->Name()).c_str());
    EXPECT_EQ(saved->BlacklistCount(), 1);

    // A locked rule whose filter is gone is left out.
    rules[0]->SetFilterId(999);
    // This assignment destroys the first saved set, and the pointers old and kept point into it,
    // so they must not be used from here on. The rules left are the kept one and the new one.
    saved = BuildSavedSet(loaded.get(), rules, blacklist, &result);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->FilterCount(), 2);

    // More addresses than the filter model takes fail the save.
    for (int i = 0; i <= wm::kMostBlacklistAddresses; ++i) {
        // The bound is inclusive, so the loop adds one address more than the limit to the one
        // already loaded. The addresses differ, so none can drop out as a repeat.
        blacklist.push_back(win32::Utf8ToUtf16("u" + std::to_string(i) + "@example.org"));
    }
    EXPECT_EQ(BuildSavedSet(loaded.get(), rules, blacklist, &result), nullptr);
    EXPECT_NE(result, 0);
}

// The counter belongs to the function and not to the list, so other tests in the same run may have
// moved it. The test therefore reads n from the first name and checks the later ones relative to
// it.
TEST(RulesListTest, DefaultNamesCountOnAndSkipTakenNames) {
    RuleList rules;
    const std::string first = Narrow(NextDefaultRuleName(rules));
    ASSERT_EQ(first.rfind("Rule ", 0), 0u);
    const int n = std::stoi(first.substr(5));
    rules.push_back(
        std::make_unique<ServerRule>(win32::Utf8ToUtf16("Rule " + std::to_string(n + 1)), u"0", true, 1));
    // n + 1 was added to the list by hand and is skipped, which gives n + 2. The next line passes
    // an empty list and still gets n + 3, because the count does not restart.
    EXPECT_EQ(Narrow(NextDefaultRuleName(rules)), "Rule " + std::to_string(n + 2));
    EXPECT_EQ(Narrow(NextDefaultRuleName(RuleList())), "Rule " + std::to_string(n + 3));
}

TEST(BlacklistTest, AddComparesWholeAddressesWithoutCase) {
    struct Case {
        const char* typed;
        BlacklistAdd outcome;
    };
    // The rows share one list, so their order matters: the second is a repeat only because the
    // first was added. The third and fourth are longer and shorter than the stored address and are
    // still added, since whole addresses are compared and not parts.
    const Case cases[] = {
        {"Ann <ann@example.org>", BlacklistAdd::kAdded},
        {"ANN@Example.org", BlacklistAdd::kRepeated},
        {"ann@example.org.uk", BlacklistAdd::kAdded},
        {"ann@example", BlacklistAdd::kAdded},
        {"", BlacklistAdd::kIgnored},
        {"bad>", BlacklistAdd::kInvalid},
        {"Bob <>", BlacklistAdd::kInvalid},
    };
    std::vector<std::u16string> list;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(AddBlacklistEntry(list, win32::Utf8ToUtf16(c.typed)), c.outcome);
    }
    std::vector<std::string> narrow;
    for (const auto& entry : list) {
        narrow.push_back(Narrow(entry));
    }
    // The display name and brackets are stripped before storing, and refused entries leave nothing
    // behind.
    EXPECT_EQ(narrow, (std::vector<std::string>{"ann@example.org", "ann@example.org.uk", "ann@example"}));
    EXPECT_EQ(BlacklistAddMessage(BlacklistAdd::kInvalid), 15127u);
    EXPECT_EQ(BlacklistAddMessage(BlacklistAdd::kRepeated), 15126u);
}

TEST(BlacklistTest, RemovesSelectedItems) {
    std::vector<std::u16string> list{u"a", u"b", u"c", u"d", u"e"};
    // Both positions refer to the list as it was before the call, so a and c go. Removing 0 and
    // then 2 from the shortened list would take d instead of c.
    RemoveBlacklistEntries(list, {0, 2});
    EXPECT_EQ(list, (std::vector<std::u16string>{u"b", u"d", u"e"}));
    RemoveBlacklistEntries(list, {});
    // Position 7 is beyond the three entries left and is ignored.
    RemoveBlacklistEntries(list, {7});
    EXPECT_EQ(list.size(), 3u);
}

}  // namespace
}  // namespace sorvan

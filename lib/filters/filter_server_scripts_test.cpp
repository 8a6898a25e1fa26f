// The scripts the mailbox test server's filter tables store (tests/server/filter_scripts): each is
// the writer's text of a set built here, so that the server is tested on what this client really
// sends. A script that no longer matches the writer fails here; with SORVAN_WRITE_FILTER_SCRIPTS=1
// in the environment the test writes the writer's texts over them instead.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/testing/source_paths.h"
#include "lib/filters/filter_set.h"
#include "lib/filters/testing/filter_set_generator.h"

namespace sorvan::WMFilters {
namespace {

using WMFilters::testing::GenerateFilterSet;
using WMFilters::testing::GeneratorOptions;
using WMFilters::testing::ScriptOf;

// A filter whose one test is "the subject contains `word`".
std::unique_ptr<Filter> OnSubject(std::int32_t id, const char* name, const char* word) {
    auto filter = std::make_unique<Filter>(id);
    filter->SetName(name);
    filter->SetMode(kModeAnyOf);
    EXPECT_EQ(filter->AddCondition(kFieldSubject, kDirectiveHeader, NotAndOperator(0, kOperatorContains), word),
              0);
    return filter;
}

void Add(FilterSet& set, std::unique_ptr<Filter> filter) {
    ASSERT_EQ(set.AddFilter(filter, false), 0);
}

// Alice's: one filter of every action kind, each keyed on a word of the subject; two that both
// match "both" (the first one's stop ends the script); a disabled one; a folder that does not
// exist; the dialect's own tests and actions; the blacklist without its trash test.
std::unique_ptr<FilterSet> EveryAction() {
    auto set = FilterSet::Create();
    auto alpha = OnSubject(4, "Alpha", "alpha");
    EXPECT_EQ(alpha->AddAction(kActionFileInto, "/Projects/Alpha", false), 0);
    Add(*set, std::move(alpha));
    auto trash = OnSubject(5, "Rubbish", "rubbish");
    EXPECT_EQ(trash->AddAction(kActionTrash, nullptr, false), 0);
    Add(*set, std::move(trash));
    auto copy = OnSubject(6, "Copied", "copied");
    EXPECT_EQ(copy->AddAction(kActionFileIntoCopy, "Projects", true), 0);
    Add(*set, std::move(copy));
    auto redirect = OnSubject(7, "Elsewhere", "elsewhere");
    EXPECT_EQ(redirect->AddRedirectAction("carol@example.com"), 0);
    Add(*set, std::move(redirect));
    auto discard = OnSubject(8, "Dropped", "dropped");
    EXPECT_EQ(discard->AddAction(kActionDiscard, nullptr, false), 0);
    Add(*set, std::move(discard));
    auto reject = OnSubject(9, "Refused", "refused");
    EXPECT_EQ(reject->AddRejectAction("not wanted here"), 0);
    Add(*set, std::move(reject));
    auto vacation = OnSubject(10, "Away", "holiday");
    EXPECT_EQ(vacation->AddVacationAction(3, "Out of office", "I am away.\r\n.A dotted line.\r\nBack soon."), 0);
    Add(*set, std::move(vacation));
    auto missing = OnSubject(11, "Nowhere", "nowhere");
    EXPECT_EQ(missing->AddAction(kActionFileInto, "Does/Not/Exist", false), 0);
    Add(*set, std::move(missing));
    auto disabled = OnSubject(12, "Off", "switched");
    EXPECT_EQ(disabled->AddAction(kActionFileInto, "Projects", false), 0);
    disabled->SetEnabled(false);
    Add(*set, std::move(disabled));
    auto first = OnSubject(13, "First", "both");
    EXPECT_EQ(first->AddAction(kActionFileInto, "Projects", false), 0);
    Add(*set, std::move(first));
    auto second = OnSubject(14, "Second", "both");
    EXPECT_EQ(second->AddAction(kActionTrash, nullptr, false), 0);
    Add(*set, std::move(second));
    auto tag = OnSubject(15, "Tagged", "tagme");
    EXPECT_EQ(tag->AddTagSubjectAction(true, "[tag]"), 0);
    Add(*set, std::move(tag));
    auto forward = OnSubject(16, "Forwarded", "forwardme");
    EXPECT_EQ(forward->AddForwardAction("dmitri@example.com", "See below.", false), 0);
    Add(*set, std::move(forward));
    auto mark = OnSubject(17, "Marked", "markme");
    EXPECT_EQ(mark->AddMarkMessageAction("read"), 0);
    Add(*set, std::move(mark));
    auto dated = std::make_unique<Filter>(18);
    dated->SetName("Dated");
    dated->SetMode(kModeAnyOf);
    EXPECT_EQ(dated->AddCondition(kFieldDate, kDirectiveNone, NotAndOperator(0, kOperatorGe), "2020-01-01"), 0);
    EXPECT_EQ(dated->AddAction(kActionFileInto, "Projects", false), 0);
    Add(*set, std::move(dated));
    EXPECT_EQ(set->AddToBlacklist("spammer@example.net"), 0);
    EXPECT_EQ(set->AddToBlacklist("*@junk.example"), 0);
    set->SetTrash(false);
    return set;
}

// The blacklist with its trash test ("not from a collected address"), which Pigeonhole does not
// know: the blacklist filter is not run, the filter after it is.
std::unique_ptr<FilterSet> BlacklistWithTrashTest() {
    auto set = FilterSet::Create();
    auto alpha = OnSubject(4, "Alpha", "alpha");
    EXPECT_EQ(alpha->AddAction(kActionFileInto, "/Projects/Alpha", false), 0);
    Add(*set, std::move(alpha));
    EXPECT_EQ(set->AddToBlacklist("spammer@example.net"), 0);
    set->SetTrash(true);
    return set;
}

// Bob's: the same word as alice's first filter, another folder.
std::unique_ptr<FilterSet> BobsRules() {
    auto set = FilterSet::Create();
    auto beta = OnSubject(4, "Beta", "alpha");
    EXPECT_EQ(beta->AddAction(kActionFileInto, "Projects/Beta", false), 0);
    Add(*set, std::move(beta));
    return set;
}

// The filter a folder's run applies (VYNRUNFILTER): by sender, into a folder, or discarded.
std::unique_ptr<FilterSet> ForARun() {
    auto set = FilterSet::Create();
    auto file = std::make_unique<Filter>(4);
    file->SetName("From bob");
    file->SetMode(kModeAnyOf);
    EXPECT_EQ(file->AddCondition(kFieldFrom, kDirectiveAddress, NotAndOperator(0, kOperatorIs), "bob@localhost"), 0);
    EXPECT_EQ(file->AddAction(kActionFileInto, "Projects", false), 0);
    Add(*set, std::move(file));
    auto drop = OnSubject(5, "Dropped", "dropped");
    EXPECT_EQ(drop->AddAction(kActionDiscard, nullptr, false), 0);
    Add(*set, std::move(drop));
    return set;
}

std::unique_ptr<FilterSet> Generated(std::uint32_t seed) {
    GeneratorOptions options;
    options.seed = seed;
    options.filters = 8;
    options.blacklist = 3;
    return GenerateFilterSet(options);
}

struct Case {
    const char* file;
    std::function<std::unique_ptr<FilterSet>()> make;
};

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(FilterServerScripts, AreTheWritersText) {
    const std::vector<Case> cases = {
        {"every_action.sieve", EveryAction},
        {"blacklist_trash_test.sieve", BlacklistWithTrashTest},
        {"bob.sieve", BobsRules},
        {"run.sieve", ForARun},
        {"generated_1.sieve", [] { return Generated(1); }},
        {"generated_2.sieve", [] { return Generated(2); }},
        {"generated_3.sieve", [] { return Generated(3); }},
    };
    const bool rewrite = std::getenv("SORVAN_WRITE_FILTER_SCRIPTS") != nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto set = c.make();
        ASSERT_NE(set, nullptr);
        const std::string script = ScriptOf(*set);
        ASSERT_FALSE(script.empty());
        const std::string path = std::string(SORVAN_FILTER_SCRIPTS) + "/" + c.file;
        if (rewrite) {
            std::ofstream(path, std::ios::binary) << script;
        }
        EXPECT_EQ(Read(path), script) << "run with SORVAN_WRITE_FILTER_SCRIPTS=1 to write the scripts again";
    }
}

}  // namespace
}  // namespace sorvan::WMFilters

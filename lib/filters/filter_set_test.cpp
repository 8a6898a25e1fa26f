// The set: ids, names, replacing, removing, reordering, the blacklist and its address check.
#include "lib/filters/filter_set.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/base/core/errors.h"

namespace sorvan::WMFilters {
namespace {

// Builds the smallest filter the set accepts: it has one action, since AddFilter refuses a filter
// without any (see "no actions" below). An id of 0 asks the set for an automatic id.
std::unique_ptr<Filter> NewFilter(const char* name, std::int32_t id = 0) {
    auto filter = std::make_unique<Filter>(id);
    filter->SetName(name);
    filter->AddAction(kActionDiscard, nullptr, false);
    return filter;
}

// AddFilter takes the pointer by reference and empties it only on success. After a refusal the
// filter still belongs to this function and is freed when it returns, so callers need only look at
// the result.
int Add(FilterSet& set, const char* name, std::int32_t id = 0, bool replace = false) {
    std::unique_ptr<Filter> filter = NewFilter(name, id);
    return set.AddFilter(filter, replace);
}

// Collects the ids in the set's own order, so one comparison checks both the ids and the places of
// the filters.
std::vector<std::int32_t> Ids(const FilterSet& set) {
    std::vector<std::int32_t> ids;
    for (std::int32_t i = 0; i < set.FilterCount(); ++i) {
        ids.push_back(set.FilterAt(i)->GetId());
    }
    return ids;
}

TEST(FilterSet, IdsFromTheCounter) {
    auto set = FilterSet::Create();
    // GetNextId only reads the counter. An automatic id is one past it: the counter shows 3 and
    // the first filter gets 4, as it also does in the tests that never read the counter.
    EXPECT_EQ(set->GetNextId(), 3);
    ASSERT_EQ(Add(*set, "first"), 0);
    EXPECT_EQ(set->FilterAt(0)->GetId(), 4);
    ASSERT_EQ(Add(*set, "ten", 10), 0);
    // A given id above the counter moves it along: after 10 it shows 11, so the next automatic id
    // is 12 and 11 stays unused.
    EXPECT_EQ(set->GetNextId(), 11);
    ASSERT_EQ(Add(*set, "next"), 0);
    EXPECT_EQ(Ids(*set), (std::vector<std::int32_t>{4, 10, 12}));
    // The id alone decides here, as the name is new.
    EXPECT_EQ(Add(*set, "same id", 10), -1);
    EXPECT_EQ(Add(*set, "huge", kMostFilterId + 1), -1);
    ASSERT_EQ(Add(*set, "largest", kMostFilterId), 0);
    // The counter cannot go past the largest id: no further automatic id.
    EXPECT_EQ(Add(*set, "one more"), -1);
    EXPECT_EQ(set->FilterCount(), 4);
}

// A refused filter stays with the caller, and one stored filter without a name is enough to block
// every later addition.
TEST(FilterSet, RefusesInvalidAndNamelessNeighbours) {
    auto set = FilterSet::Create();
    std::unique_ptr<Filter> missing;
    EXPECT_EQ(set->AddFilter(missing, false), -1);
    auto invalid = std::make_unique<Filter>();
    invalid->SetName("no actions");
    EXPECT_EQ(set->AddFilter(invalid, false), -1);
    EXPECT_NE(invalid, nullptr);  // still the caller's
    ASSERT_EQ(Add(*set, "first"), 0);
    // The set hands out its own filter, so the name can be taken away after AddFilter has checked
    // it.
    set->FilterAt(0)->SetName(nullptr);
    EXPECT_EQ(Add(*set, "second"), -1);
}

TEST(FilterSet, SameNameReplacesOnlyWhenAsked) {
    auto set = FilterSet::Create();
    ASSERT_EQ(Add(*set, "a"), 0);
    ASSERT_EQ(Add(*set, "News"), 0);
    ASSERT_EQ(Add(*set, "c"), 0);
    EXPECT_EQ(Add(*set, "News"), -1);
    std::unique_ptr<Filter> replacement = NewFilter("News", 0);
    replacement->AddStopAction();
    Filter* kept = replacement.get();
    // The replacement takes over both the place and the id of the old filter: "News" was second,
    // with id 5 after "a" got 4, and its own id of 0 is not used to draw a new one.
    ASSERT_EQ(set->AddFilter(replacement, true), 0);
    EXPECT_EQ(replacement, nullptr);
    ASSERT_EQ(set->FilterCount(), 3);
    // The same pointer shows that the object itself moved into the set and was not copied.
    EXPECT_EQ(set->FilterAt(1), kept);
    EXPECT_EQ(kept->GetId(), 5);
    // The discard from NewFilter and the stop action both count.
    EXPECT_EQ(kept->ActionCount(), 2);
    // Names compare exactly.
    EXPECT_EQ(Add(*set, "news"), 0);
}

TEST(FilterSet, AtMost4096Filters) {
    auto set = FilterSet::Create();
    for (std::int32_t i = 0; i < kMostFilters; ++i) {
        ASSERT_EQ(Add(*set, ("f" + std::to_string(i)).c_str()), 0) << i;
    }
    EXPECT_EQ(Add(*set, "one more"), -1);
    // Replacing is no adding.
    EXPECT_EQ(Add(*set, "f7", 0, true), 0);
    EXPECT_EQ(set->FilterCount(), kMostFilters);
}

TEST(FilterSet, ReplaceRemoveFind) {
    auto set = FilterSet::Create();
    ASSERT_EQ(Add(*set, "a"), 0);
    ASSERT_EQ(Add(*set, "b"), 0);
    std::unique_ptr<Filter> other = NewFilter("other");
    // The failed call must leave the filter with the caller, because the next line passes the same
    // one again.
    EXPECT_EQ(set->ReplaceFilter(99, other), -1);
    ASSERT_EQ(set->ReplaceFilter(4, other), 0);
    EXPECT_STREQ(set->FilterAt(0)->GetName(), "other");
    // The filter came with id 0 and takes the id it replaces.
    EXPECT_EQ(set->FilterAt(0)->GetId(), 4);
    EXPECT_EQ(set->FindFilter(5), set->FilterAt(1));
    EXPECT_EQ(set->FindFilter(6), nullptr);
    EXPECT_EQ(set->RemoveFilter(6), -1);
    EXPECT_EQ(set->RemoveFilter(4), 0);
    EXPECT_EQ(Ids(*set), (std::vector<std::int32_t>{5}));
}

TEST(FilterSet, Reorder) {
    auto set = FilterSet::Create();
    for (const char* name : {"a", "b", "c"}) {
        ASSERT_EQ(Add(*set, name), 0);
    }
    // The filters a, b and c hold ids 4, 5 and 6, so this order puts c first. Reorder accepts only
    // a list that names every filter of the set exactly once.
    const std::int32_t order[] = {6, 4, 5};
    ASSERT_EQ(set->Reorder(order, 3), 0);
    EXPECT_EQ(Ids(*set), (std::vector<std::int32_t>{6, 4, 5}));
    const std::int32_t shorter[] = {4, 5};
    EXPECT_EQ(set->Reorder(shorter, 2), -1);
    const std::int32_t unknown[] = {4, 5, 7};
    EXPECT_EQ(set->Reorder(unknown, 3), -1);
    // An id twice would put one filter in two places and lose another.
    const std::int32_t twice[] = {4, 4, 5};
    EXPECT_EQ(set->Reorder(twice, 3), -1);
    EXPECT_EQ(set->Reorder(nullptr, 0), -1);
    // The refused calls have left the last good order untouched; a partly applied one would show
    // here.
    EXPECT_EQ(Ids(*set), (std::vector<std::int32_t>{6, 4, 5}));
}

TEST(FilterSet, BlacklistSortedUniqueAndBounded) {
    auto set = FilterSet::Create();
    EXPECT_TRUE(set->IsEmpty());
    ASSERT_EQ(set->AddToBlacklist("b@example.org"), 0);
    ASSERT_EQ(set->AddToBlacklist("A@example.org"), 0);
    ASSERT_EQ(set->AddToBlacklist("*@spam.example"), 0);
    EXPECT_FALSE(set->IsEmpty());
    SetLastError(0);
    EXPECT_EQ(set->AddToBlacklist("Bee <B@EXAMPLE.ORG>"), 0);
    EXPECT_EQ(GetLastError(), ERROR_TEXT_SET);
    EXPECT_STREQ(GetLastErrorText(), kBlacklistDuplicateText);
    ASSERT_EQ(set->BlacklistCount(), 3);
    // The star sorts before the letters, and each address keeps the spelling it was first added
    // with.
    EXPECT_STREQ(set->BlacklistAddress(0), "*@spam.example");
    EXPECT_STREQ(set->BlacklistAddress(1), "A@example.org");
    EXPECT_STREQ(set->BlacklistAddress(2), "b@example.org");

    // The cast gives the null the same type as the strings; with a plain nullptr the element type
    // of the list could not be deduced.
    for (const char* bad : {"", "name> x", "x > <y", "Empty <>", static_cast<const char*>(nullptr)}) {
        SetLastError(0);
        EXPECT_EQ(set->AddToBlacklist(bad), -1) << (bad != nullptr ? bad : "(null)");
        EXPECT_STREQ(GetLastErrorText(), kBlacklistInvalidText);
    }
    EXPECT_EQ(set->AddToBlacklist(std::string(257, 'a').c_str()), -1);

    auto full = FilterSet::Create();
    for (int i = 0; i < kMostBlacklistAddresses; ++i) {
        ASSERT_EQ(full->AddToBlacklist(("user" + std::to_string(i) + "@example.org").c_str()), 0) << i;
    }
    EXPECT_EQ(full->AddToBlacklist("last@example.org"), -1);
    EXPECT_STREQ(GetLastErrorText(), kBlacklistFullText);
    // The comparison is strict, so it rules out equal neighbours as well as a wrong order.
    for (int i = 1; i < full->BlacklistCount(); ++i) {
        EXPECT_LT(std::string(full->BlacklistAddress(i - 1)), std::string(full->BlacklistAddress(i)));
    }
    // Removal goes by index, not by address.
    EXPECT_EQ(full->RemoveFromBlacklist(0), 0);
    EXPECT_EQ(full->RemoveFromBlacklist(kMostBlacklistAddresses), -1);
    EXPECT_EQ(full->BlacklistCount(), kMostBlacklistAddresses - 1);
}

TEST(FilterSet, ExtractAddress) {
    struct Case {
        const char* text;
        const char* address;  // null: refused
    };
    // The limit depends on the form: 254 characters between brackets, 255 for a bare address. The
    // brackets do not count, so "<" + 254 + ">" passes with 256 characters in all while a bare
    // text of 256 is refused.
    const std::string a254(254, 'a');
    const std::string long254 = "<" + a254 + ">";
    const std::string long255 = "<" + std::string(255, 'a') + ">";
    const std::string bare255(255, 'b');
    const std::string bare256(256, 'b');
    const Case cases[] = {
        {"a@b", "a@b"},
        {"Name <a@b>", "a@b"},
        {"<a@b> trailing", "a@b"},
        {"x<a<b>c>", nullptr},  // read back, "a<b>c" would be refused
        {"<a>b>", nullptr},
        {"a@b>", nullptr},
        {"x>y<z", nullptr},
        {"<>", nullptr},  // would match the empty sender of every bounce
        {"", nullptr},
        {nullptr, nullptr},
        {long254.c_str(), a254.c_str()},
        {long255.c_str(), nullptr},
        {bare255.c_str(), bare255.c_str()},
        {bare256.c_str(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? std::string(c.text).substr(0, 20) : "(null)");
        char* copy = nullptr;
        const int result = ExtractAddress(c.text, &copy);
        // The copy belongs to the caller. It gets its owner before the checks, so an ASSERT that
        // leaves the test early does not leak it.
        std::unique_ptr<char[]> owned(copy);
        EXPECT_EQ(result, c.address != nullptr ? 0 : -1);
        // Both functions must agree on each text, or an address could pass the check and then fail
        // to be added.
        EXPECT_EQ(IsBlacklistAddress(c.text), c.address != nullptr);
        if (c.address != nullptr) {
            ASSERT_NE(copy, nullptr);
            EXPECT_STREQ(copy, c.address);
        } else {
            EXPECT_EQ(copy, nullptr);
        }
    }
    const std::string fits = "<" + std::string(253, 'a') + ">";
    // Without a place for the copy the call only checks the text.
    EXPECT_EQ(ExtractAddress(fits.c_str(), nullptr), 0);
}

TEST(FilterSet, RemapIds) {
    struct Case {
        // Names and ids as added, then the ids expected in the same order, and the counter
        // afterwards. In the second case 5, 2 and 6 become 8, 5 and 9: each id moves up by the 3
        // passed to RemapIds.
        std::vector<std::pair<const char*, std::int32_t>> filters;
        std::vector<std::int32_t> ids;
        std::int32_t nextId;
    };
    const Case cases[] = {
        {{{"reject_attachments", 7}, {"REPLACE_ATTACHMENTS", 8}, {"a", 9}}, {1, 2, 9}, 10},
        {{{"a", 5}, {"b", 2}, {"c", 6}}, {8, 5, 9}, 9},
        {{{"Reject_Attachments", 9}, {"b", 3}, {"c", 4}}, {1, 6, 7}, 13},
        // Only the first four are examined.
        {{{"a", 10}, {"b", 11}, {"c", 12}, {"d", 13}, {"e", 1}}, {10, 11, 12, 13, 1}, 13},
        // An id a special name takes is given up by the filter that held it.
        {{{"Reject_Attachments", 40}, {"a", 5}, {"b", 6}, {"c", 7}, {"x", 1}}, {1, 5, 6, 7, 42}, 42},
    };
    for (const Case& c : cases) {
        auto set = FilterSet::Create();
        for (const auto& [name, id] : c.filters) {
            ASSERT_EQ(Add(*set, name, id), 0) << name;
        }
        set->RemapIds(3);
        EXPECT_EQ(Ids(*set), c.ids);
        EXPECT_EQ(set->GetNextId(), c.nextId);
    }
}

TEST(FilterSet, AccountName) {
    EXPECT_EQ(FilterSet::Create()->GetAccountName(), nullptr);
    // The name is owned by the temporary set, which lives until the whole statement ends, so the
    // pointer is still good while it is compared.
    EXPECT_STREQ(FilterSet::Create("user", "example.org")->GetAccountName(), "user@example.org");
    EXPECT_STREQ(FilterSet::Create(nullptr, "example.org")->GetAccountName(), "example.org");
    EXPECT_STREQ(FilterSet::Create("user", nullptr)->GetAccountName(), "user");
    EXPECT_EQ(FilterSet::Create(nullptr, nullptr)->GetAccountName(), nullptr);
    // The joined name would have 302 characters and is cut to 255.
    EXPECT_EQ(std::string(FilterSet::Create(std::string(300, 'u').c_str(), "d")->GetAccountName()).size(),
              255u);
}

}  // namespace
}  // namespace sorvan::WMFilters

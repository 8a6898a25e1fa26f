/*
 * Exercises the permission dialogs' working collections without any window: edits go into a
 * PendingAclChanges map, ApplyAclChanges plays them against a scripted FakeBackEnd, and the calls
 * it received are compared as text lines. AclCallLog stands between the two, scripting the answers
 * and recording what arrived. The other tests need no server and check what saving, removing,
 * listing and the mailbox list's preset column do to the same maps. Rights appear both as text and
 * as bit masks, where the letters lrswipkxteabn stand for bits 0 to 12 in that order.
 */
#include "mapi/managepermissions/acl_changes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mapi/common/backend/fake_back_end.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

std::string Narrow(std::u16string_view text) {
    return win32::Utf16ToUtf8(std::u16string(text));
}

// The access-list calls as one line each, in arrival order; every scripted call succeeds unless
// its identifier is listed in `refused`.
class AclCallLog {
public:
    // The scripted lambdas capture `this`, so the log has to stay at its address and outlive every
    // apply on the fake. Each round scripts one set and one delete, because the mix of calls
    // differs from case to case; four rounds cover the longest case, which makes three calls.
    AclCallLog(FakeBackEnd* fake, std::vector<std::string> refused, int calls)
        : refused_(std::move(refused)) {
        for (int i = 0; i < calls; ++i) {
            fake->ScriptSetAcl([this](const StoreEntryId& folder, ULONG flags, const char16_t* identifier,
                                      const char16_t* rights) {
                return Log("set " + Narrow(identifier) + " " + Narrow(rights) + " r" + std::to_string(flags),
                           folder, identifier);
            });
            fake->ScriptDeleteAcl([this](const StoreEntryId& folder, const char16_t* identifier) {
                return Log("delete " + Narrow(identifier), folder, identifier);
            });
        }
    }
    std::vector<std::string> lines;
    std::vector<StoreEntryId> folders;

private:
    // The line is recorded before the refusal is decided, so a refused call still shows up in
    // `lines`. That is how a case can tell a change the server refused from one that was never
    // sent.
    HRESULT Log(std::string line, const StoreEntryId& folder, const char16_t* identifier) {
        lines.push_back(std::move(line));
        folders.push_back(folder);
        for (const std::string& refused : refused_) {
            if (refused == Narrow(identifier)) {
                return E_ACCESSDENIED;
            }
        }
        return S_OK;
    }
    std::vector<std::string> refused_;
};

// Each case runs from the user's edits to the calls, the reported failures and what is left
// pending. The edits are listed out of identifier order on purpose where the order of sending is
// the point: carl, bob, ann must go out as ann, bob, carl.
TEST(AclChangesTest, ApplySendsPendingChangesInIdentifierOrder) {
    using Change = std::pair<std::u16string, AclChange>;
    const struct Case {
        const char* name;
        AclEntries entries;
        std::vector<Change> edits;  // in the order the user made them
        ULONG recursive;
        std::vector<std::string> refused;
        std::vector<std::string> expectedCalls;
        std::vector<std::string> failedRemovals;
        std::vector<std::string> failedSets;
        // Counts sets that have an entry, refused or not; removals and unsent sets add nothing. In
        // the last case ann succeeds, bob is refused and carl is a removal, which makes 2.
        int offlineSteps;
    } cases[] = {
        {"removals and sets interleaved by identifier",
         {{u"ann", u"lr \"\""}, {u"carl", u"lri \"\""}},
         {{u"carl", AclChange::kSet}, {u"bob", AclChange::kRemove}, {u"ann", AclChange::kSet}},
         0,
         {},
         {"set ann lr \"\" r0", "delete bob", "set carl lri \"\" r0"},
         {},
         {},
         2},
        {"removed then added again: only the set",
         {{u"bob", u"lri \"\""}},
         {{u"bob", AclChange::kRemove}, {u"bob", AclChange::kSet}},
         1,
         {},
         {"set bob lri \"\" r1"},
         {},
         {},
         1},
        {"identifiers as listed, at sign and all",
         {{u"ann@example.org", u"lr \"\""}},
         {{u"ann@example.org", AclChange::kSet}, {u"old@example.org", AclChange::kRemove}},
         0,
         {},
         {"set ann@example.org lr \"\" r0", "delete old@example.org"},
         {},
         {},
         1},
        {"code unit order: capitals before small letters",
         {{u"Zed", u"l \"\""}, {u"amy", u"l \"\""}},
         {{u"amy", AclChange::kSet}, {u"Zed", AclChange::kSet}},
         0,
         {},
         {"set Zed l \"\" r0", "set amy l \"\" r0"},
         {},
         {},
         2},
        {"a set without an entry or identifier fails unsent",
         {{u"ann", u"lr \"\""}},
         {{u"ghost", AclChange::kSet}, {u"", AclChange::kSet}, {u"ann", AclChange::kSet}},
         0,
         {},
         {"set ann lr \"\" r0"},
         {},
         {"", "ghost"},
         1},
        {"refusals are collected and kept",
         {{u"ann", u"lr \"\""}, {u"bob", u"lri \"\""}},
         {{u"ann", AclChange::kSet}, {u"bob", AclChange::kSet}, {u"carl", AclChange::kRemove}},
         0,
         {"bob", "carl"},
         {"set ann lr \"\" r0", "set bob lri \"\" r0", "delete carl"},
         {"carl"},
         {"bob"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackEnd* fake = FakeBackEnd::Create();
        AclCallLog log(fake, c.refused, 4);
        PendingAclChanges pending;
        // Assigning through the map is what lets a later edit of an identifier replace the earlier
        // one: bob removed and then set leaves a single kSet, so no delete is expected for him.
        for (const auto& [identifier, change] : c.edits) {
            pending[identifier] = change;
        }
        int offlineSteps = 0;
        const AclApplyResult result = ApplyAclChanges(fake, AclFolderRef(7, 21), c.recursive, c.entries,
                                                      &pending, [&] { ++offlineSteps; });
        EXPECT_EQ(log.lines, c.expectedCalls);
        // Every call must carry the reference built by AclFolderRef(7, 21), removals as well as
        // sets; type 3 is the folder type.
        for (const StoreEntryId& folder : log.folders) {
            EXPECT_EQ(folder.owner, 7u);
            EXPECT_EQ(folder.objectNumber, 21u);
            EXPECT_EQ(folder.type, 3);
        }
        std::vector<std::string> removals;
        for (const auto& identifier : result.failedRemovals) {
            removals.push_back(Narrow(identifier));
        }
        std::vector<std::string> sets;
        for (const auto& identifier : result.failedSets) {
            sets.push_back(Narrow(identifier));
        }
        EXPECT_EQ(removals, c.failedRemovals);
        EXPECT_EQ(sets, c.failedSets);
        EXPECT_EQ(offlineSteps, c.offlineSteps);
        // What failed stays pending for the next OK; the rest is gone.
        std::vector<std::string> left;
        for (const auto& [identifier, change] : pending) {
            left.push_back(Narrow(identifier));
        }
        // The two failure lists are joined and then sorted because `pending` is walked in key
        // order: carl from the removals and bob from the sets have to compare as bob, carl. Byte
        // order and UTF-16 order agree here since the identifiers are ASCII.
        std::vector<std::string> expectedLeft = c.failedRemovals;
        expectedLeft.insert(expectedLeft.end(), c.failedSets.begin(), c.failedSets.end());
        std::sort(expectedLeft.begin(), expectedLeft.end());
        EXPECT_EQ(left, expectedLeft);
        fake->Release();
    }
}

// Both kinds of change fail and both stay pending. The step after a set still runs once, for ann,
// because she has an entry; bob's removal does not trigger it.
TEST(AclChangesTest, WithoutABackEndEveryStepFails) {
    PendingAclChanges pending{{u"ann", AclChange::kSet}, {u"bob", AclChange::kRemove}};
    int offlineSteps = 0;
    const AclApplyResult result = ApplyAclChanges(nullptr, AclFolderRef(1, 2), 0, {{u"ann", u"lr \"\""}},
                                                  &pending, [&] { ++offlineSteps; });
    EXPECT_EQ(result.failedRemovals, std::vector<std::u16string>{u"bob"});
    EXPECT_EQ(result.failedSets, std::vector<std::u16string>{u"ann"});
    EXPECT_EQ(offlineSteps, 1);
    EXPECT_EQ(pending.size(), 2u);
}

TEST(AclChangesTest, SaveWritesTheWholePairUnderItsKey) {
    AclEntries entries{{u"ann@example.org", u"lr \"\""}};
    // The removal already waiting for ann shows that a save overrides it: after the save only a
    // set is pending for her.
    PendingAclChanges pending{{u"ann", AclChange::kRemove}};
    // The picker's text becomes a key once; a listed identifier keeps its at sign.
    const std::u16string picked = AclKeyFromPicked(u"ann@example.org");
    EXPECT_EQ(Narrow(picked), "ann");
    ASSERT_TRUE(SaveAclEntry(picked, {0x0013, 0x0080}, &entries, &pending));
    ASSERT_TRUE(SaveAclEntry(u"ann@example.org", {0x1FFF, 0x1FFF}, &entries, &pending));
    EXPECT_EQ(Narrow(entries[u"ann"]), "lri x");
    EXPECT_EQ(Narrow(entries[u"ann@example.org"]), "lrswipkxteabn lrswipkxteabn");
    EXPECT_EQ(pending, (PendingAclChanges{{u"ann", AclChange::kSet}, {u"ann@example.org", AclChange::kSet}}));
    // The longest pair reads back whole: the grid's save never widens rights.
    RightsPair back;
    const std::u16string& text = entries[u"ann@example.org"];
    // All thirteen letters on both sides make 13 + 1 + 13 = 27 characters, passed as an explicit
    // 16-bit length.
    ASSERT_TRUE(SplitRightsPair(&back, text.c_str(), static_cast<std::int16_t>(text.size()), false));
    EXPECT_EQ(back, (RightsPair{0x1FFF, 0x1FFF}));

    RemoveAclEntry(u"ann", &entries, &pending);
    // Looked up with count, since indexing the map would create the entry whose absence is being
    // checked.
    EXPECT_EQ(entries.count(u"ann"), 0u);
    EXPECT_EQ(pending[u"ann"], AclChange::kRemove);
    EXPECT_EQ(Narrow(AclKeyFromPicked(u"bob")), "bob");
    // With the at sign first, nothing is left before it and the key is empty; ApplyAclChanges
    // fails a set under such a key without sending it.
    EXPECT_EQ(Narrow(AclKeyFromPicked(u"@x")), "");
}

// bob's text holds one set instead of two and dan's only blanks, so neither gets a row. carl is
// then the second row but keeps index 2, his position among all the entries.
TEST(AclChangesTest, RowsSkipUnsplittableEntriesAndKeepPositions) {
    const AclEntries entries{
        {u"ann", u"lr \"\""}, {u"bob", u"lr"}, {u"carl", u"\"\" lrswikxtea"}, {u"dan", u"   "}};
    const std::vector<AclRow> rows = AclRows(entries);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].index, 0);
    EXPECT_EQ(Narrow(rows[0].identifier), "ann");
    EXPECT_EQ(rows[0].pair, (RightsPair{0x0003, 0}));
    EXPECT_EQ(rows[1].index, 2);
    EXPECT_EQ(Narrow(rows[1].identifier), "carl");
    // The denied letters lrswikxtea are the standard rights without p, bits 0 to 4 and 6 to 10, or
    // 0x07DF. With nothing granted this classifies as None.
    EXPECT_EQ(ClassifyRights(rows[1].pair), RightsPreset::kNone);

    // The byte C3 is outside US-ASCII and turns into the replacement character U+FFFD instead of
    // being dropped or joined with its neighbour.
    EXPECT_EQ(ToAclEntries({{"bob", "lri \"\""}, {"x\xC3", "l l"}}),
              (AclEntries{{u"bob", u"lri \"\""}, {u"x\xFFFD", u"l l"}}));
}

// b (0x0800) and n (0x1000) are taken out before the pair is judged: 0x1003 leaves 0x0003 and
// reads as Read, 0x0FDF leaves 0x07DF and reads as Full, and b alone leaves an empty pair. p
// (0x0020) is not taken out, so on its own it gives Custom.
TEST(AclChangesTest, MailboxListPresetColumn) {
    const struct {
        const char* name;
        RightsPair pair;
        std::optional<RightsPreset> expected;
    } cases[] = {
        {"b only: the empty pair's text", {0x0800, 0}, std::nullopt},
        {"empty", {0, 0}, std::nullopt},
        {"lr and n", {0x1003, 0}, RightsPreset::kRead},
        {"every standard right denied", {0, 0x07DF}, RightsPreset::kNone},
        {"only l and r denied", {0, 0x0003}, RightsPreset::kCustom},
        {"full with b", {0x0FDF, 0}, RightsPreset::kFull},
        {"p alone", {0x0020, 0}, RightsPreset::kCustom},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MailboxListPreset(c.pair), c.expected);
    }
}

}  // namespace
}  // namespace sorvan

/*
 * Checks the command text that SortCriteriaWriter leaves in a buffer, the relation
 * CompareSortOrders finds and the block CopySortOrderSet allocates. SortSet turns a list of keys
 * into the variable-length structure these functions take. The writer tests and the comparison
 * test run tables of cases, with a trace naming the failing one, and give each case fresh buffers
 * or sets so that nothing carries over. Text is compared as a whole, command head included, which
 * also shows that a failed call took back its own output and no more.
 */
#include "mapi/protocol/criteria/sort_criteria_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mapi/protocol/criteria/restriction_builder.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

// A sort-order set of the given keys (tag, direction) and categories, laid out as MAPI's.
class SortSet {
public:
    // The storage is a vector of ULONG so that the structure is aligned, and the added element
    // makes up for the division rounding down. With four-byte ULONGs one key needs 12 + 8 = 20
    // bytes, and the vector gets 20 / 4 + 1 = 6 elements.
    SortSet(std::vector<SSortOrder> keys, ULONG categories = 0)
        : block_(CbNewSSortOrderSet(static_cast<ULONG>(keys.size())) / sizeof(ULONG) + 1) {
        SSortOrderSet* set = Get();
        set->cSorts = static_cast<ULONG>(keys.size());
        set->cCategories = categories;
        // Kept equal to the categories, so a categorised set differs from a plain one in both
        // counts.
        set->cExpanded = categories;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            set->aSort[i] = keys[i];
        }
    }
    // The pointer leads into block_ and is good only while this SortSet lives.
    SSortOrderSet* Get() { return reinterpret_cast<SSortOrderSet*>(block_.data()); }

private:
    std::vector<ULONG> block_;
};

constexpr ULONG kAscend = TABLE_SORT_ASCEND;
constexpr ULONG kDescend = TABLE_SORT_DESCEND;

TEST(SortCriteriaWriterTest, KeysOfEachKind) {
    struct Case {
        const char* name;
        std::vector<SSortOrder> keys;
        std::optional<std::string> written;  // null: MAPI_E_TOO_COMPLEX
    };
    // Generic keys show the whole tag in decimal: 0x80050003 becomes 2147811331. The type-word
    // cases share the id 0x6700, so their numbers differ only by the type in the low 16 bits, from
    // 1728053251 for type 3 to 1728053279 for type 0x1F. The tag 0x67000102 has a binary type,
    // which is not sortable, so together with PR_PARENT_ENTRYID it leaves a set without usable
    // keys.
    const std::vector<Case> cases = {
        {"delivery time descending", {{PR_MESSAGE_DELIVERY_TIME, kDescend}}, "(REVERSE ARRIVAL)"},
        {"a binary key is left out", {{PR_SUBJECT_W, kAscend}, {PR_PARENT_ENTRYID, kAscend}}, "(SUBJECT)"},
        {"only binary keys", {{PR_PARENT_ENTRYID, kAscend}, {0x67000102, kDescend}}, std::nullopt},
        {"no keys", {}, std::nullopt},
        {"a generic long", {{0x80050003, kAscend}}, "(PROP 2147811331 INT32)"},
        {"named keys",
         {{PR_CLIENT_SUBMIT_TIME, kAscend},
          {PR_MESSAGE_SIZE, kDescend},
          {PR_CONVERSATION_TOPIC_W, kAscend},
          {PR_NORMALIZED_SUBJECT_A, kAscend},
          {PR_SENDER_NAME_W, kAscend},
          {PR_SENT_REPRESENTING_EMAIL_ADDRESS_W, kDescend},
          {PR_DISPLAY_TO_W, kAscend},
          {PR_DISPLAY_CC_W, kAscend},
          {PR_DISPLAY_BCC_W, kAscend},
          {0x0E05001F, kAscend}},
         "(DATE REVERSE SIZE SUBJECT SUBJECT FROM REVERSE FROM TO CC BCC FOLDERNAME)"},
        {"the server's own property keys",
         {{PR_IMPORTANCE, kDescend}, {PR_HASATTACH, kAscend}},
         "(REVERSE PROP 1507331 IMPORTANCE PROP 236650507 ATTACHMENT)"},
        {"type words",
         {{0x67000003, kAscend},
          {0x67000006, kAscend},
          {0x67000014, kAscend},
          {0x67000007, kAscend},
          {0x67000040, kAscend},
          {0x6700000B, kAscend},
          {0x6700001E, kAscend},
          {0x6700001F, kAscend}},
         "(PROP 1728053251 INT32 PROP 1728053254 INT64 PROP 1728053268 INT64 PROP 1728053255 UINT64 "
         "PROP 1728053312 UINT64 PROP 1728053259 UINT16 PROP 1728053278 STR PROP 1728053279 USTR)"},
        {"combine is ascending", {{PR_SUBJECT_W, TABLE_SORT_COMBINE}}, "(SUBJECT)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommandBuffer buffer;
        buffer.Init();
        // Stands for the tag a caller writes first. With text in front of the command, a
        // truncation to zero instead of to the recorded length would show.
        buffer.Append("A000007");
        SortCriteriaWriter writer = SortCriteriaWriter::Begin(&buffer);
        SortSet set(c.keys);
        const HRESULT hr = writer.Write(set.Get());
        if (c.written) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(buffer.Text(), "A000007 UID SORT " + *c.written);
        } else {
            EXPECT_EQ(hr, MAPI_E_TOO_COMPLEX);
            // The opening parenthesis is gone again, but the command head from Begin stays.
            EXPECT_EQ(buffer.Text(), "A000007 UID SORT ");
            EXPECT_EQ(writer.KeyCount(), 0u);
        }
    }
}

TEST(SortCriteriaWriterTest, CategoriesAreRefusedBeforeAnythingIsWritten) {
    CommandBuffer buffer;
    buffer.Init();
    SortCriteriaWriter writer = SortCriteriaWriter::Begin(&buffer);
    // Both keys could be written on their own, so the refusal can come only from the category
    // count.
    SortSet set({{PR_SUBJECT_W, kAscend}, {PR_MESSAGE_SIZE, kAscend}}, 1);
    EXPECT_EQ(writer.Write(set.Get()), MAPI_E_NO_SUPPORT);
    // The check comes before the parenthesis is appended, so only the head is there.
    EXPECT_EQ(buffer.Text(), " UID SORT ");
    EXPECT_EQ(writer.Write(nullptr), E_INVALIDARG);
}

TEST(SortCriteriaWriterTest, CharsetAndSearch) {
    testing::RestrictionBuilder b;
    // The message-flags bit 1 tested for being set is what the criteria writer puts as SEEN.
    const SRestriction seen = testing::RestrictionBuilder::Bitmask(BMR_NEZ, PR_MESSAGE_FLAGS, 1);
    // A comparison of two properties has no form in the search criteria, which makes the criteria
    // writer fail after AppendSearch has already appended " UTF-8 (".
    const SRestriction unsupported = testing::RestrictionBuilder::CompareProps(RELOP_EQ, 1, 1);
    struct Case {
        const char* name;
        const SRestriction* restriction;  // null: AppendCharset
        const char* extra;                // null: the writer's own buffer
        HRESULT hr;
        std::string written;
    };
    // The empty text expected in the last case proves the rollback: neither the charset nor the
    // parenthesis may remain. The own-buffer cases expect no repeated text and no parentheses,
    // although that buffer is not empty.
    const std::vector<Case> cases = {
        {"charset, no extra", nullptr, "", S_OK, " UTF-8 ALL"},
        {"charset with extra", nullptr, "UNDELETED", S_OK, " UTF-8 UNDELETED"},
        {"charset with the own buffer", nullptr, nullptr, S_OK, " UTF-8 "},
        {"search, no extra", &seen, "", S_OK, " UTF-8 SEEN"},
        {"search with extra", &seen, "UNDELETED", S_OK, " UTF-8 (SEEN UNDELETED)"},
        {"search with the own buffer", &seen, nullptr, S_OK, " UTF-8 SEEN"},
        {"a search the criteria cannot say", &unsupported, "UNDELETED", MAPI_E_TOO_COMPLEX, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommandBuffer buffer;
        buffer.Init();
        CommandBuffer extra;
        extra.Init();
        if (c.extra != nullptr) {
            extra.Append(c.extra);
        }
        // Passing the very buffer the writer appends to is what selects the own-buffer behaviour;
        // an equal copy would count as ordinary extra text.
        CommandBuffer& extraBuffer = c.extra != nullptr ? extra : buffer;
        SortCriteriaWriter writer = SortCriteriaWriter::Begin(&buffer);
        if (c.restriction == nullptr) {
            writer.AppendCharset(extraBuffer);
        } else {
            EXPECT_EQ(writer.AppendSearch(c.restriction, extraBuffer), c.hr);
        }
        // The head is expected in the failing case too, since AppendSearch goes back only to the
        // length it started from.
        EXPECT_EQ(buffer.Text(), " UID SORT " + c.written);
    }
}

TEST(SortCriteriaWriterTest, Comparison) {
    struct Case {
        const char* name;
        std::vector<SSortOrder> a;
        std::vector<SSortOrder> b;
        SortOrderRelation expected;
    };
    const ULONG s = PR_SUBJECT_W;
    const ULONG t = PR_MESSAGE_DELIVERY_TIME;
    // A mixed result must come out as kDifferent: with the first of two keys flipped, neither "all
    // equal" nor "all flipped" survives the loop. The combine case pairs two identical sets and
    // still expects kDifferent, because that direction is rejected before equality is considered.
    const std::vector<Case> cases = {
        {"one key flipped", {{t, kAscend}}, {{t, kDescend}}, SortOrderRelation::kReversed},
        {"the same set",
         {{t, kAscend}, {s, kDescend}},
         {{t, kAscend}, {s, kDescend}},
         SortOrderRelation::kEqual},
        {"another length", {{t, kAscend}}, {{t, kAscend}, {s, kAscend}}, SortOrderRelation::kDifferent},
        {"no keys", {}, {}, SortOrderRelation::kEqual},
        {"another key", {{t, kAscend}}, {{s, kAscend}}, SortOrderRelation::kDifferent},
        {"both keys flipped",
         {{t, kAscend}, {s, kDescend}},
         {{t, kDescend}, {s, kAscend}},
         SortOrderRelation::kReversed},
        // Reversing the list would reverse the ties of the second key as well.
        {"the first of two keys flipped",
         {{t, kAscend}, {s, kAscend}},
         {{t, kDescend}, {s, kAscend}},
         SortOrderRelation::kDifferent},
        {"the second of two keys flipped",
         {{t, kAscend}, {s, kAscend}},
         {{t, kAscend}, {s, kDescend}},
         SortOrderRelation::kDifferent},
        {"three keys all flipped",
         {{t, kAscend}, {s, kAscend}, {t, kDescend}},
         {{t, kDescend}, {s, kDescend}, {t, kAscend}},
         SortOrderRelation::kReversed},
        {"combine", {{t, TABLE_SORT_COMBINE}}, {{t, TABLE_SORT_COMBINE}}, SortOrderRelation::kDifferent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SortSet a(c.a);
        SortSet b(c.b);
        EXPECT_EQ(CompareSortOrders(a.Get(), b.Get()), c.expected);
        // The relation has to be symmetric, so each pair is also compared the other way round.
        EXPECT_EQ(CompareSortOrders(b.Get(), a.Get()), c.expected);
    }
    SortSet one({{t, kAscend}});
    SortSet categorised({{t, kAscend}}, 1);
    // The keys are the same; the category counts alone decide, before a key is looked at.
    EXPECT_EQ(CompareSortOrders(one.Get(), categorised.Get()), SortOrderRelation::kDifferent);
    EXPECT_EQ(CompareSortOrders(one.Get(), nullptr), SortOrderRelation::kDifferent);
}

TEST(SortCriteriaWriterTest, CopyHoldsTheCountsAndEveryKey) {
    // The baseline for the leak check, as other blocks may be alive already.
    const std::int64_t live = testing::PrivateHeapLiveBlocks();
    SortSet set({{PR_SUBJECT_W, kAscend}, {PR_MESSAGE_SIZE, kDescend}, {PR_IMPORTANCE, kAscend}}, 1);
    SSortOrderSet* copy = nullptr;
    ASSERT_EQ(CopySortOrderSet(set.Get(), &copy), S_OK);
    ASSERT_NE(copy, nullptr);
    // Compares the full 12 + 3 * 8 = 36 bytes, so the category counts and the directions are
    // covered as well as the tags.
    EXPECT_EQ(std::memcmp(copy, set.Get(), CbNewSSortOrderSet(3)), 0);
    EXPECT_EQ(CompareSortOrders(copy, set.Get()), SortOrderRelation::kEqual);
    HeapFreeBlock(&copy);
    EXPECT_EQ(testing::PrivateHeapLiveBlocks(), live);

    // Makes the next private-heap allocation fail; the 0 further down switches this off again so
    // that later allocations work.
    testing::FailNthHeapAllocation(1);
    // Starts from a non-null pointer, otherwise the null check after the failed copy would prove
    // nothing.
    copy = reinterpret_cast<SSortOrderSet*>(set.Get());
    EXPECT_EQ(CopySortOrderSet(set.Get(), &copy), E_OUTOFMEMORY);
    EXPECT_EQ(copy, nullptr);
    testing::FailNthHeapAllocation(0);
    EXPECT_EQ(CopySortOrderSet(nullptr, &copy), E_INVALIDARG);
}

}  // namespace
}  // namespace sorvan

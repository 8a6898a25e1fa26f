/*
 * Checks the tag sets against lists written out as numbers, then checks the row decisions on
 * sample values. The lists do not use the symbolic names, so a wrong definition behind a name
 * shows up as a mismatch. The first test works through the predicates that take a tag; the second
 * builds SPropValues around the 1024-byte limit and passes them to the predicates that take a
 * value.
 */
#include "mapi/values/row_tag_sets.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

// The sets by number, as the table code knows them.
const std::vector<ULONG> kNeverInRow = {
    0x0E090102, 0x0FF40003, 0x0FF60102, 0x0FF80102, 0x0FF90102, 0x0FFA0102, 0x0FFB0102,
    0x0FFE0003, 0x0FFF0102, 0x30050003, 0x340D0003, 0x34140102, 0x36010003, 0x66700102,
};
// A tag added to the hierarchy array has to be added here too, and the count at the end of the
// first test raised with it.
const std::vector<ULONG> kHierarchyRow = {
    0x0E090102, 0x0FF40003, 0x0FF60102, 0x0FF80102, 0x0FF90102, 0x0FFA0102, 0x0FFB0102,
    0x0FFE0003, 0x0FFF0102, 0x10F4000B, 0x3001001E, 0x3001001F, 0x30050003, 0x340D0003,
    0x34140102, 0x36010003, 0x36020003, 0x36030003, 0x360A000B, 0x360B0003, 0x3613001E,
    0x3613001F, 0x36170003, 0x39000003, 0x66700102, 0x672D0003, 0x6733001E, 0x6733001F,
};
const std::vector<ULONG> kContentsRow = {
    0x00170003, 0x001A001E, 0x001A001F, 0x00260003, 0x002A0040, 0x002B000B, 0x002C0102, 0x002D0102,
    0x002F001E, 0x002F001F, 0x00300040, 0x00310102, 0x00320040, 0x0033000B, 0x00340003, 0x0035000B,
    0x00360003, 0x0037001E, 0x0037001F, 0x00380102, 0x00390040, 0x003A001E, 0x003A001F, 0x003B0102,
    0x003C0102, 0x003E0003, 0x003F0102, 0x0040001E, 0x0040001F, 0x00410102, 0x0042001E, 0x0042001F,
    0x00430102, 0x0044001E, 0x0044001F, 0x00450102, 0x00460102, 0x00470102, 0x00480040, 0x0049001E,
    0x0049001F, 0x004A000B, 0x004B001E, 0x004B001F, 0x004C0102, 0x004D001E, 0x004D001F, 0x004E0040,
    0x004F0102, 0x0050001F, 0x00510102, 0x00520102, 0x00530102, 0x00540102, 0x00550040, 0x00560102,
    0x0057000B, 0x0058000B, 0x0059000B, 0x005A001E, 0x005A001F, 0x005B0102, 0x005C0102, 0x005D001E,
    0x005D001F, 0x005E0102, 0x005F0102, 0x00600040, 0x00610040, 0x00620003, 0x0063000B, 0x0064001E,
    0x0064001F, 0x0065001E, 0x0065001F, 0x0066001E, 0x0066001F, 0x0067001E, 0x0067001F, 0x0068001E,
    0x0068001F, 0x0069001E, 0x0069001F, 0x0070001E, 0x0070001F, 0x00710102, 0x0C190102, 0x0C1A001E,
    0x0C1A001F, 0x0C1D0102, 0x0C1E001E, 0x0C1E001F, 0x0C1F001E, 0x0C1F001F, 0x0E02001E, 0x0E02001F,
    0x0E03001E, 0x0E03001F, 0x0E04001E, 0x0E04001F, 0x0E060040, 0x0E070003, 0x0E080003, 0x0E090102,
    0x0E170003, 0x0E1D001E, 0x0E1D001F, 0x1000001E, 0x1000001F, 0x10130102, 0x10900003, 0x10950003,
    0x30070040, 0x30080040, 0x300B0102, 0x32F40003, 0x32F50003, 0x32F60003, 0x32F70003, 0x32F80003,
};
const std::vector<ULONG> kAttachmentRow = {
    0x0E200003, 0x3001001E, 0x3001001F, 0x30070040, 0x30080040, 0x37020102, 0x3703001E, 0x3703001F,
    0x3704001E, 0x3704001F, 0x37050003, 0x3707001E, 0x3707001F, 0x3708001E, 0x3708001F, 0x37090102,
    0x370A0102, 0x370B0003, 0x370C001E, 0x370C001F, 0x370E001E, 0x370E001F, 0x3711001E, 0x3711001F,
    0x3712001E, 0x3712001F, 0x3713001E, 0x3713001F, 0x7FFE000B,
};

// Each predicate is asked about the tags of all four lists, so the test catches extra tags as well
// as lost ones: 0x300B0102 must be found in the contents set and refused by the other three.
TEST(RowTagSetsTest, EachSetHoldsExactlyItsTags) {
    struct Case {
        const char* name;
        bool (*holds)(ULONG);
        const std::vector<ULONG>* tags;
    };
    const Case cases[] = {
        {"never in a row", IsBackEndColumn, &kNeverInRow},
        {"hierarchy", IsHierarchyRowProperty, &kHierarchyRow},
        {"contents", IsContentsRowProperty, &kContentsRow},
        {"attachment", IsAttachmentRowProperty, &kAttachmentRow},
    };
    // Tags that occur in several lists, such as 0x30070040 in contents and attachment, collapse
    // into one entry here.
    std::set<ULONG> every;
    for (const Case& c : cases) {
        every.insert(c.tags->begin(), c.tags->end());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::set<ULONG> members(c.tags->begin(), c.tags->end());
        for (ULONG tag : every) {
            EXPECT_EQ(c.holds(tag), members.count(tag) == 1) << std::hex << tag;
            // The other string form, or another type, is another tag.
            if (members.count(tag ^ 1) == 0) {
                // Flipping the lowest bit turns 001E into 001F and back. For 0x3001001E the
                // hierarchy list holds the flipped tag too, so the guard skips it; 0x36020003
                // becomes 0x36020002, which must be refused.
                EXPECT_FALSE(c.holds(tag ^ 1)) << std::hex << tag;
            }
        }
        // PR_NULL lies below the lowest tag of every set and 0xFFFFFFFF above the highest, so
        // these two try the ends of the search.
        EXPECT_FALSE(c.holds(PR_NULL));
        EXPECT_FALSE(c.holds(0xFFFFFFFF));
    }
    // The counts guard the lists in this file: a tag lost from both a list and its array would
    // otherwise go unnoticed unless another list held it.
    EXPECT_EQ(kNeverInRow.size(), 14u);
    EXPECT_EQ(kHierarchyRow.size(), 28u);
    EXPECT_EQ(kContentsRow.size(), 120u);
    EXPECT_EQ(kAttachmentRow.size(), 29u);
}

// The sizes are chosen so that just one rule can decide each case: the veto, the set or the size.
TEST(RowTagSetsTest, RowsTakeSetMembersAndSmallValues) {
    std::string big(100 * 1024, 'b');
    std::string twoKiB(2048, 'x');
    // With 1023 characters the string stays within 1024 bytes whether or not its terminator is
    // counted.
    std::string small(1023, 's');
    std::vector<BYTE> entryId(36, 1);
    std::vector<BYTE> attachment(4096, 2);
    // The string is taken by reference because the returned value points into its buffer; a copy
    // would be gone by the time the value is used.
    auto text = [](ULONG tag, std::string& s) {
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.lpszA = s.data();
        return value;
    };
    // The value borrows the vector's bytes in the same way, so the vector must outlive it and not
    // be resized.
    auto binary = [](ULONG tag, std::vector<BYTE>& b) {
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.bin = {static_cast<ULONG>(b.size()), b.data()};
        return value;
    };
    // A message's large body enters its contents row; a large value of another property not.
    EXPECT_TRUE(EntersContentsRow(text(PR_BODY_A, big)));
    // ID 0x6100 is in no set, so this pair of checks depends on size alone: 2048 bytes are refused
    // and 1023 accepted.
    EXPECT_FALSE(EntersContentsRow(text(PROP_TAG(PT_STRING8, 0x6100), twoKiB)));
    EXPECT_TRUE(EntersContentsRow(text(PROP_TAG(PT_STRING8, 0x6100), small)));
    EXPECT_FALSE(EntersHierarchyRow(text(PR_BODY_A, big)));
    // The back end's own columns never come from the object, whatever their size.
    EXPECT_FALSE(EntersHierarchyRow(binary(PR_ENTRYID, entryId)));
    // The contents set names this tag and 36 bytes are small, so nothing but the back-end set can
    // refuse it.
    EXPECT_FALSE(EntersContentsRow(binary(PR_PARENT_ENTRYID, entryId)));
    // Attachment rows take their set only.
    EXPECT_FALSE(EntersAttachmentRow(binary(PR_ATTACH_DATA_BIN, attachment)));
    SPropValue method{};
    method.ulPropTag = PR_ATTACH_METHOD;
    EXPECT_TRUE(EntersAttachmentRow(method));
    // A PT_LONG keeps its number inside the value and so counts as small. That is enough for a
    // hierarchy row but not for an attachment row.
    SPropValue flags{};
    flags.ulPropTag = PROP_TAG(PT_LONG, 0x6101);
    EXPECT_FALSE(EntersAttachmentRow(flags));
    EXPECT_TRUE(EntersHierarchyRow(flags));
}

}  // namespace
}  // namespace sorvan

/*
 * Builds a three-node list from private-heap blocks, searches it and frees it, comparing the
 * heap's live block count at each stage.
 */
#include "mapi/values/private_list.h"

#include <gtest/gtest.h>

#include "mapi/values/provider_allocation.h"

namespace sorvan {
namespace {

// The link comes first, so a ListNode pointer and a NumberNode pointer to one node have the same
// address and the casts below hold.
struct NumberNode {
    ListNode link;
    int number;
};

// Leaves `link` unset, because ListAppend writes it.
NumberNode* NewNode(int number) {
    void* block = nullptr;
    EXPECT_EQ(HeapAllocBlock(sizeof(NumberNode), &block), S_OK);
    auto* node = static_cast<NumberNode*>(block);
    node->number = number;
    return node;
}

bool HasNumber(const ListNode* node, void* context) {
    return reinterpret_cast<const NumberNode*>(node)->number == *static_cast<int*>(context);
}

TEST(PrivateListTest, AppendsFindsAndFreesEveryNode) {
    const std::int64_t before = testing::PrivateHeapLiveBlocks();
    ListNode* head = nullptr;
    for (int k = 1; k <= 3; ++k) {
        ListAppend(&head, &NewNode(k)->link);
    }
    int wanted = 2;
    auto* found = reinterpret_cast<NumberNode*>(ListFind(head, HasNumber, &wanted));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->number, 2);
    EXPECT_EQ(reinterpret_cast<NumberNode*>(head)->number, 1);
    EXPECT_EQ(reinterpret_cast<NumberNode*>(found->link.next)->number, 3);
    // No node has 4, so the search runs through the whole list and ends at null.
    wanted = 4;
    EXPECT_EQ(ListFind(head, HasNumber, &wanted), nullptr);
    EXPECT_EQ(testing::PrivateHeapLiveBlocks(), before + 3);
    ListFreeAll(&head);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(testing::PrivateHeapLiveBlocks(), before);
    // The head is null after the first call, so a second one has nothing to free.
    ListFreeAll(&head);
}

}  // namespace
}  // namespace sorvan

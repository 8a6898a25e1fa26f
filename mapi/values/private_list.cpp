/*
 * Appends to, searches and frees a null-terminated chain of heap blocks through the link at the
 * start of each block.
 */
#include "mapi/values/private_list.h"

#include "mapi/values/provider_allocation.h"

namespace sorvan {

void ListAppend(ListNode** head, ListNode* node) {
    node->next = nullptr;
    // Points at the link to fill in, which is the head itself for an empty list, so that case
    // needs no branch.
    ListNode** link = head;
    while (*link != nullptr) {
        link = &(*link)->next;
    }
    *link = node;
}

ListNode* ListFind(ListNode* first, bool (*predicate)(const ListNode* node, void* context), void* context) {
    for (ListNode* node = first; node != nullptr; node = node->next) {
        if (predicate(node, context)) {
            return node;
        }
    }
    return nullptr;
}

void ListFreeAll(ListNode** head) {
    ListNode* node = *head;
    while (node != nullptr) {
        // Read before the block is freed, since the link lies inside it.
        ListNode* next = node->next;
        void* block = node;
        HeapFreeBlock(&block);
        node = next;
    }
    *head = nullptr;
}

}  // namespace sorvan

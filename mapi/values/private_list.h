// A singly linked list of private-heap blocks, used by the store objects for short lists: every
// node begins with the pointer to the next one.
#pragma once

namespace sorvan {

struct ListNode {
    ListNode* next;
};

// Links `node` after the last node (as the first when the list is empty).
void ListAppend(ListNode** head, ListNode* node);
// The first node for which `predicate` is true, or null.
ListNode* ListFind(ListNode* first, bool (*predicate)(const ListNode* node, void* context), void* context);
// Frees every node with HeapFreeBlock; the head becomes null.
void ListFreeAll(ListNode** head);

}  // namespace sorvan

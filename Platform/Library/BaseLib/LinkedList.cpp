// Circular doubly linked lists with a head node: an empty list is a head that points at itself in both
// directions, and the head's neighbours are the first and last entries.
#include <Library/BaseLib.h>

LIST_ENTRY *InitializeListHead(LIST_ENTRY *ListHead) {
  ListHead->ForwardLink = ListHead;
  ListHead->BackLink = ListHead;
  return ListHead;
}

LIST_ENTRY *InsertHeadList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry) {
  Entry->ForwardLink = ListHead->ForwardLink;
  Entry->BackLink = ListHead;
  Entry->ForwardLink->BackLink = Entry;
  ListHead->ForwardLink = Entry;
  return ListHead;
}

LIST_ENTRY *InsertTailList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry) {
  Entry->ForwardLink = ListHead;
  Entry->BackLink = ListHead->BackLink;
  Entry->BackLink->ForwardLink = Entry;
  ListHead->BackLink = Entry;
  return ListHead;
}

LIST_ENTRY *GetFirstNode(CONST LIST_ENTRY *List) { return List->ForwardLink; }

LIST_ENTRY *GetNextNode(CONST LIST_ENTRY *List, CONST LIST_ENTRY *Node) {
  (void)List;
  return Node->ForwardLink;
}

LIST_ENTRY *GetPreviousNode(CONST LIST_ENTRY *List, CONST LIST_ENTRY *Node) {
  (void)List;
  return Node->BackLink;
}

BOOLEAN IsListEmpty(CONST LIST_ENTRY *ListHead) { return ListHead->ForwardLink == ListHead ? TRUE : FALSE; }

BOOLEAN IsNull(CONST LIST_ENTRY *List, CONST LIST_ENTRY *Node) { return Node == List ? TRUE : FALSE; }

BOOLEAN IsNodeAtEnd(CONST LIST_ENTRY *List, CONST LIST_ENTRY *Node) {
  return (!IsNull(List, Node) && List->BackLink == Node) ? TRUE : FALSE;
}

LIST_ENTRY *RemoveEntryList(CONST LIST_ENTRY *Entry) {
  LIST_ENTRY *Next = Entry->ForwardLink;
  Next->BackLink = Entry->BackLink;
  Entry->BackLink->ForwardLink = Next;
  return Next;
}

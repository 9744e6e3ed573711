// Quick sort over fixed-size elements: Lomuto partition around the last element, recursing into the smaller
// side and looping on the larger, so the stack stays logarithmic in the count.
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SortLib.h>

static VOID Swap(UINT8 *A, UINT8 *B, UINTN Size, UINT8 *Scratch) {
  if (A == B) {
    return;
  }
  CopyMem(Scratch, A, Size);
  CopyMem(A, B, Size);
  CopyMem(B, Scratch, Size);
}

static VOID Sort(UINT8 *Base, UINTN Count, UINTN Size, SORT_COMPARE Compare, UINT8 *Scratch) {
  while (Count > 1) {
    UINT8 *Pivot = Base + (Count - 1) * Size;
    Swap(Base + (Count / 2) * Size, Pivot, Size, Scratch);  // the middle element as pivot
    UINTN Store = 0;
    for (UINTN i = 0; i + 1 < Count; i++) {
      if (Compare(Base + i * Size, Pivot) < 0) {
        Swap(Base + i * Size, Base + Store * Size, Size, Scratch);
        Store++;
      }
    }
    Swap(Base + Store * Size, Pivot, Size, Scratch);
    UINTN Right = Count - Store - 1;
    if (Store < Right) {
      Sort(Base, Store, Size, Compare, Scratch);
      Base += (Store + 1) * Size;
      Count = Right;
    } else {
      Sort(Base + (Store + 1) * Size, Right, Size, Compare, Scratch);
      Count = Store;
    }
  }
}

VOID EFIAPI PerformQuickSort(VOID *BufferToSort, UINTN Count, UINTN ElementSize, SORT_COMPARE CompareFunction) {
  if (BufferToSort == NULL || CompareFunction == NULL || Count < 2 || ElementSize == 0) {
    return;
  }
  UINT8 *Scratch = (UINT8 *)AllocatePool(ElementSize);
  if (Scratch == NULL) {
    return;
  }
  Sort((UINT8 *)BufferToSort, Count, ElementSize, CompareFunction, Scratch);
  FreePool(Scratch);
}

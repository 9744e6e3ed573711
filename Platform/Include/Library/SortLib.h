// Sorting of arrays of fixed-size elements with a caller's comparison.
#pragma once
#include <Uefi/UefiBaseType.h>

// Negative when Buffer1 sorts before Buffer2, 0 when equal, positive after.
typedef INTN(EFIAPI *SORT_COMPARE)(CONST VOID *Buffer1, CONST VOID *Buffer2);

// Sorts Count elements of ElementSize bytes in place (quick sort; equal elements keep no particular order).
// Allocates one element of scratch from the pool; does nothing when that fails or Count is below 2.
VOID EFIAPI PerformQuickSort(VOID *BufferToSort, UINTN Count, UINTN ElementSize, SORT_COMPARE CompareFunction);

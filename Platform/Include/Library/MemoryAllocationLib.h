// MemoryAllocationLib: boot-services pool and page allocation.
#pragma once
#include <Uefi/UefiBaseType.h>

// Declares the pool and page allocators with their release calls. Pool sizes are in bytes, page
// sizes in pages; FreePool takes pool buffers, while FreePages needs the page count again.
VOID *AllocatePool(UINTN AllocationSize);
VOID *AllocateZeroPool(UINTN AllocationSize);
VOID *AllocateCopyPool(UINTN AllocationSize, CONST VOID *Buffer);
VOID *ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer);
VOID *AllocateRuntimePool(UINTN AllocationSize);
VOID *AllocateRuntimeZeroPool(UINTN AllocationSize);
VOID FreePool(VOID *Buffer);
VOID *AllocatePages(UINTN Pages);
VOID *AllocateAlignedPages(UINTN Pages, UINTN Alignment);
VOID FreePages(VOID *Buffer, UINTN Pages);

// Pool and page allocation through the boot services. Pool memory is boot-services data unless asked for
// as runtime memory; pages are boot-services data anywhere in memory.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

VOID *AllocatePoolOfType(EFI_MEMORY_TYPE MemoryType, UINTN AllocationSize) {
  VOID *Buffer = NULL;
  EFI_STATUS Status = gBS->AllocatePool(MemoryType, AllocationSize, &Buffer);
  return EFI_ERROR(Status) ? NULL : Buffer;
}

VOID *ZeroedPoolOfType(EFI_MEMORY_TYPE MemoryType, UINTN AllocationSize) {
  VOID *Buffer = AllocatePoolOfType(MemoryType, AllocationSize);
  if (Buffer != NULL) {
    ZeroMem(Buffer, AllocationSize);
  }
  return Buffer;
}

}  // namespace

VOID *AllocatePool(UINTN AllocationSize) { return AllocatePoolOfType(EfiBootServicesData, AllocationSize); }

VOID *AllocateZeroPool(UINTN AllocationSize) { return ZeroedPoolOfType(EfiBootServicesData, AllocationSize); }

VOID *AllocateCopyPool(UINTN AllocationSize, CONST VOID *Buffer) {
  ASSERT(Buffer != NULL);
  VOID *Copy = AllocatePool(AllocationSize);
  if (Copy != NULL) {
    CopyMem(Copy, Buffer, AllocationSize);
  }
  return Copy;
}

// The new buffer holds the old contents up to the smaller size and zeros after them. The old buffer is freed
// only when the new one exists.
VOID *ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer) {
  VOID *NewBuffer = AllocateZeroPool(NewSize);
  if (NewBuffer != NULL && OldBuffer != NULL) {
    CopyMem(NewBuffer, OldBuffer, MIN(OldSize, NewSize));
    FreePool(OldBuffer);
  }
  return NewBuffer;
}

VOID *AllocateRuntimePool(UINTN AllocationSize) {
  return AllocatePoolOfType(EfiRuntimeServicesData, AllocationSize);
}

VOID *AllocateRuntimeZeroPool(UINTN AllocationSize) {
  return ZeroedPoolOfType(EfiRuntimeServicesData, AllocationSize);
}

VOID FreePool(VOID *Buffer) {
  if (Buffer == NULL) {
    return;
  }
  EFI_STATUS Status = gBS->FreePool(Buffer);
  ASSERT_EFI_ERROR(Status);
}

VOID *AllocatePages(UINTN Pages) {
  if (Pages == 0) {
    return NULL;
  }
  EFI_PHYSICAL_ADDRESS Memory = 0;
  EFI_STATUS Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Memory);
  return EFI_ERROR(Status) ? NULL : (VOID *)(UINTN)Memory;
}

// Alignment is a power of two (0 or anything up to a page means page alignment). Enough pages are taken to
// hold an aligned run, and the pages before and after that run are given back.
VOID *AllocateAlignedPages(UINTN Pages, UINTN Alignment) {
  ASSERT((Alignment & (Alignment - 1)) == 0);
  if (Pages == 0) {
    return NULL;
  }
  if (Alignment <= EFI_PAGE_SIZE) {
    return AllocatePages(Pages);
  }
  UINTN AlignmentMask = Alignment - 1;
  UINTN RealPages = Pages + EFI_SIZE_TO_PAGES(Alignment);
  if (RealPages <= Pages) {
    return NULL;  // the count overflowed
  }
  EFI_PHYSICAL_ADDRESS Memory = 0;
  EFI_STATUS Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, RealPages, &Memory);
  if (EFI_ERROR(Status)) {
    return NULL;
  }
  UINTN AlignedMemory = ((UINTN)Memory + AlignmentMask) & ~AlignmentMask;
  UINTN HeadPages = EFI_SIZE_TO_PAGES(AlignedMemory - (UINTN)Memory);
  if (HeadPages > 0) {
    Status = gBS->FreePages(Memory, HeadPages);
    ASSERT_EFI_ERROR(Status);
  }
  UINTN TailPages = RealPages - Pages - HeadPages;
  if (TailPages > 0) {
    Status = gBS->FreePages(AlignedMemory + EFI_PAGES_TO_SIZE(Pages), TailPages);
    ASSERT_EFI_ERROR(Status);
  }
  return (VOID *)AlignedMemory;
}

VOID FreePages(VOID *Buffer, UINTN Pages) {
  ASSERT(Pages != 0);
  EFI_STATUS Status = gBS->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)Buffer, Pages);
  ASSERT_EFI_ERROR(Status);
}

// The target information: where the earlier boot stage put the SMEM region, how large it is and how many item
// types it has. Its record's address is left in two words of IMEM.
#include <Library/CpuLib.h>

#include "smem_internal.h"

#define SMEM_SOURCE "smem_target"

// The two IMEM words that hold the record's physical address.
#define SMEM_TARGET_ADDR_LOW 0x01FD4000ull
#define SMEM_TARGET_ADDR_HIGH 0x01FD4004ull

VOID SmemTargetInit(VOID) {
  UINT32 Low = *(CONST volatile UINT32 *)PhysicalAddressToPointer(SMEM_TARGET_ADDR_LOW);
  UINT32 High = *(CONST volatile UINT32 *)PhysicalAddressToPointer(SMEM_TARGET_ADDR_HIGH);
  UINT64 Address = ((UINT64)High << 32) | Low;
  if (Address == 0) {
    SMEM_FATAL("SMEM Target info addr=0x%08X memory mapping failed.\n", 0);
  }
  CONST volatile SmemTargetInfo *Info = (CONST volatile SmemTargetInfo *)PhysicalAddressToPointer(Address);
  if (Info->Identifier != SMEM_TARGET_INFO_ID) {
    SMEM_FATAL("SMEM Target info is not present.\n");
  }
  UINT64 Base = Info->Base;
  UINT32 Size = Info->Size;
  UINT32 MaxItems = Info->MaxItems;
  // The region must be whole pages (its records are naturally aligned, and the table of contents fills its last
  // page) and hold at least the fixed buffers of its header.
  if (Base == 0 || (Base % SMEM_PAGE_SIZE) != 0 || (Size % SMEM_PAGE_SIZE) != 0 ||
      Size < SMEM_FIXED_BUFFERS_END || Base + Size < Base) {
    SMEM_FATAL("SMEM base addr=0x%08X, size=%d memory mapping failed.\n", (UINT32)Base, Size);
  }
  gSmemState.Base = (UINT8 *)PhysicalAddressToPointer(Base);
  gSmemState.Size = Size;
  gSmemState.MaxItems = MaxItems == 0 ? SMEM_DEFAULT_MAX_ITEMS : MaxItems;
}

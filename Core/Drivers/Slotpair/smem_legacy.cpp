// The legacy layout: one global heap after the fixed buffers of the region header, with an allocation table
// indexed by item type.
#include <Library/CpuLib.h>
#include <Library/DebugLib.h>

#include "smem_internal.h"

#define SMEM_SOURCE "smem_legacy"

// Item types below this are fixed buffers or heap items; the others do not exist in this layout.
#define SMEM_LEGACY_TYPE_LIMIT 498u
// The region words of items this library can answer.
#define SMEM_REGION_WORD_LIMIT 4u

// The fixed buffers in their order in the region header.
static CONST struct {
  UINT32 Tag;
  UINT32 Size;
} kFixedBuffers[] = {{0, 64}, {3, 128}, {1, 16}, {2, 8192}, {4, 8}, {5, 4}, {6, 200}, {7, 32}, {8, 4}};

// Where a fixed buffer begins (tag 498: where the heap begins).
static UINT32 FixedOffset(UINT32 Tag) {
  UINT32 Offset = 0;
  for (UINTN Index = 0; Index < sizeof(kFixedBuffers) / sizeof(kFixedBuffers[0]); Index++) {
    if (kFixedBuffers[Index].Tag == Tag) {
      return Offset;
    }
    Offset += kFixedBuffers[Index].Size;
  }
  if (Tag != SMEM_TAG_HEAP_START) {
    SMEM_FATAL("Invalid memory type %d\n", Tag);
  }
  return Offset;
}

static UINT32 FixedSize(UINT32 Tag) {
  for (UINTN Index = 0; Index < sizeof(kFixedBuffers) / sizeof(kFixedBuffers[0]); Index++) {
    if (kFixedBuffers[Index].Tag == Tag) {
      return kFixedBuffers[Index].Size;
    }
  }
  SMEM_FATAL("Assertion smem_legacy_info.smem_buf_data_tbl[buf_tbl_idx].tag != SMEM_INVALID failed\n");
}

static_assert(SMEM_FIXED_BUFFERS_END == 8648, "the fixed buffers end where the heap begins");

// The heap's free range lies after the fixed buffers and inside the region.
static BOOLEAN HeapIsSound(VOID) {
  CONST SmemHeapInfo *Heap = gSmemState.HeapInfo;
  return Heap->FreeOffset >= SMEM_FIXED_BUFFERS_END && Heap->FreeOffset <= gSmemState.Size &&
         Heap->FreeBytes <= gSmemState.Size - Heap->FreeOffset;
}

// An allocated heap item that this library may hand out: in a known region word, after the fixed buffers and
// inside the region.
static BOOLEAN ItemIsReachable(CONST SmemAllocEntry *Entry) {
  return Entry->Region < SMEM_REGION_WORD_LIMIT && Entry->Offset >= SMEM_FIXED_BUFFERS_END &&
         Entry->Offset < gSmemState.Size && (UINT64)Entry->Offset + Entry->Size < gSmemState.Size;
}

VOID SmemLegacyInit(VOID) {
  gSmemState.HeapInfo = (SmemHeapInfo *)(gSmemState.Base + SMEM_HEAP_INFO_OFFSET);
  gSmemState.AllocTable = (SmemAllocEntry *)(gSmemState.Base + SMEM_ALLOCATION_TABLE_OFFSET);
  if (gSmemState.HeapInfo->Initialized != 1 || !HeapIsSound()) {
    SMEM_FATAL("Can't initialize heap info\n");
  }
}

static VOID *LegacyAlloc(UINT32 Type, UINT32 Size) {
  if (Type <= SMEM_FIXED_TAG_LAST) {
    UINT32 Wanted = FixedSize(Type);
    return Size == Wanted ? gSmemState.Base + FixedOffset(Type) : NULL;
  }
  if (Type >= SMEM_LEGACY_TYPE_LIMIT) {
    return NULL;
  }
  UINT64 Rounded = ((UINT64)Size + 7) & ~7ull;
  SmemAllocEntry *Entry = &gSmemState.AllocTable[Type];
  if (Entry->Allocated == 1) {
    if (Entry->Size == Rounded && ItemIsReachable(Entry)) {
      return gSmemState.Base + Entry->Offset;
    }
    return NULL;
  }
  SmemHeapInfo *Heap = gSmemState.HeapInfo;
  if (!HeapIsSound()) {
    SMEM_FATAL("Can't initialize heap info\n");
  }
  if (Heap->FreeBytes < Rounded) {
    return NULL;
  }
  UINT32 Offset = Heap->FreeOffset;
  Entry->Offset = Offset;
  Heap->FreeOffset = Offset + (UINT32)Rounded;
  Heap->FreeBytes -= (UINT32)Rounded;
  Entry->Size = (UINT32)Rounded;
  Entry->Region = 0;
  MemoryFence();
  Entry->Allocated = 1;
  MemoryFence();
  return gSmemState.Base + Offset;
}

static VOID *LegacyGetAddr(UINT32 Type, UINT32 *Size) {
  if (Type <= SMEM_FIXED_TAG_LAST) {
    *Size = FixedSize(Type);
    return gSmemState.Base + FixedOffset(Type);
  }
  if (Type >= SMEM_LEGACY_TYPE_LIMIT) {
    SMEM_FATAL("Invalid SMEM memory type, %d, requested.\n", Type);
  }
  CONST SmemAllocEntry *Entry = &gSmemState.AllocTable[Type];
  if (Entry->Allocated == 1 && ItemIsReachable(Entry)) {
    *Size = Entry->Size;
    return gSmemState.Base + Entry->Offset;
  }
  *Size = 0;
  return NULL;
}

static INT32 LegacyExtAlloc(SmemExtRequest *Request) {
  if (Request->Host != SMEM_HOST_ANY && Request->Host >= SMEM_PARTITION_RECORDS) {
    return SMEM_STATUS_INVALID_PARAM;
  }
  if (Request->Host != SMEM_HOST_ANY && Request->Host != 0) {
    return SmemPartitionExtAlloc(Request);
  }
  if (Request->Size > 0xFFFFFFF8u) {
    return SMEM_STATUS_FAILURE;  // no size this large can be rounded, nor fit
  }
  UINT32 Rounded = (Request->Size + 7) & ~7u;
  VOID *Address = LegacyAlloc(Request->Type, Rounded);
  if (Address == NULL) {
    return SMEM_STATUS_FAILURE;
  }
  Request->Address = Address;
  Request->Size = Rounded;
  return SMEM_STATUS_SUCCESS;
}

static INT32 LegacyExtGetAddr(SmemExtRequest *Request) {
  if (Request->Type >= SMEM_LEGACY_TYPE_LIMIT) {
    return SMEM_STATUS_INVALID_PARAM;
  }
  if (Request->Host != SMEM_HOST_ANY && Request->Host >= SMEM_PARTITION_RECORDS) {
    return SMEM_STATUS_INVALID_PARAM;
  }
  if (Request->Host != SMEM_HOST_ANY && Request->Host != 0) {
    return SmemPartitionExtGetAddr(Request);
  }
  UINT32 Size = 0;
  VOID *Address = smem_get_addr(Request->Type, &Size);
  if (Address == NULL) {
    return SMEM_STATUS_FAILURE;
  }
  Request->Address = Address;
  Request->Size = Size;
  return SMEM_STATUS_SUCCESS;
}

CONST SmemLayoutOps gSmemLegacyOps = {LegacyAlloc, LegacyGetAddr, LegacyExtAlloc, LegacyExtGetAddr};

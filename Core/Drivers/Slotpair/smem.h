// The shared-memory (SMEM) library: finds the SMEM region that an earlier boot stage left, checks it, and
// allocates and finds items by their item type in either heap layout (the legacy global heap, or the private
// heaps of the partitioned layout). Every inconsistency of the region is fatal (an assertion naming the library's
// source file, which switches the phone off); a request that cannot be served answers NULL or a negative status.
#pragma once
#include <Uefi.h>

// Extended statuses.
#define SMEM_STATUS_SUCCESS 0
#define SMEM_STATUS_FAILURE (-1)           // not found or not allocated (legacy heap)
#define SMEM_STATUS_INVALID_PARAM (-2)
#define SMEM_STATUS_OUT_OF_RESOURCES (-3)  // no room, or invalid heap pointers
#define SMEM_STATUS_NOT_FOUND (-4)
#define SMEM_STATUS_CORRUPT (-5)           // an item of the heap is damaged
#define SMEM_STATUS_SIZE_MISMATCH (-6)     // the item exists with another size

// Host of an extended request: any (the common partition), or a partition record 0 to 18.
#define SMEM_HOST_ANY 0xFFFF
#define SMEM_PARTITION_RECORDS 19
// Flags of an extended request: the item lies in the cached part of its heap.
#define SMEM_FLAG_CACHED 0x80000000u

typedef struct {
  UINT32 Host;
  UINT32 Type;
  UINT32 Size;     // in: bytes wanted; out: bytes available
  VOID *Address;   // out
  UINT32 Flags;
} SmemExtRequest;

// Finds and checks the region (once); fatal on every inconsistency.
VOID smem_init(VOID);
// Allocates item Type of Size bytes, or answers the existing one of that size; NULL when it cannot.
VOID *smem_alloc(UINT32 Type, UINT32 Size);
// The existing item Type and its size (*Size, 0 when not found); NULL when it is not there.
VOID *smem_get_addr(UINT32 Type, UINT32 *Size);
// Sets this processor's entry of the version array of Type (3: the region's own) to Version under Mask; TRUE
// when every processor's entry is 0 or agrees under Mask.
BOOLEAN smem_version_set(UINT32 Type, UINT32 Version, UINT32 Mask);
// The active layout's extended operations: a status, and the address and size in the request.
INT32 smem_ext_alloc(SmemExtRequest *Request);
INT32 smem_ext_get_addr(SmemExtRequest *Request);

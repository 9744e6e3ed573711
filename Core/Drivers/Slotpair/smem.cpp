// The public operations of the SMEM library and its initialisation.
#include <Library/CpuLib.h>
#include <Library/DebugLib.h>
#include <Library/PrintLib.h>

#include "smem_internal.h"

// Fronts the two SMEM heap layouts with one set of calls. Each call first makes sure
// initialisation has run, then goes through the operations table that smem_init chose from the
// version word the boot stage left in the region. All of them work on the single gSmemState, which
// the layout code reads too. Inconsistencies found during set-up end in SmemFatal, while requests
// that cannot be served return NULL, FALSE or a negative status.
#define SMEM_SOURCE "smem"

// Static storage starts zeroed, so State differs from SMEM_STATE_INITIALISED until smem_init has
// run.
SmemState gSmemState;

VOID SmemFatal(CONST CHAR8 *Source, UINTN Line, CONST CHAR8 *Format, ...) {
  CHAR8 Message[256];
  va_list Marker;
  va_start(Marker, Format);
  UINTN Length = AsciiVSPrint(Message, sizeof(Message), Format, Marker);
  va_end(Marker);
  // The text is passed as an argument, so a percent sign in it is not formatted a second time.
  DEBUG((DEBUG_ERROR, "%a", Message));
  // The assertion carries the message itself as its expression, on the one line it prints.
  while (Length > 0 && Message[Length - 1] == '\n') {
    Message[--Length] = '\0';
  }
  DebugAssert(Source, Line, Message);
}

VOID smem_init(VOID) {
  SmemTargetInit();
  CONST SmemHeapInfo *HeapInfo = (CONST SmemHeapInfo *)(gSmemState.Base + SMEM_HEAP_INFO_OFFSET);
  if (HeapInfo->Initialized != 1) {
    SMEM_FATAL("SMEM is not initialized by Boot.\n");
  }
  CONST UINT32 *Versions = (CONST UINT32 *)(gSmemState.Base + SMEM_VERSION_INFO_OFFSET);
  UINT32 Version = Versions[SMEM_THIS_PROCESSOR];
  // Only the upper 16 bits decide: 0x000B0003 masks to 0x000B0000 and selects the legacy heap,
  // while any other major, zero included, selects the partitioned layout.
  if ((Version & SMEM_VERSION_MASK) == SMEM_LEGACY_MAJOR) {
    gSmemState.Version = Version;
    gSmemState.Ops = &gSmemLegacyOps;
    SmemLegacyInit();
  } else {
    gSmemState.Version = SMEM_PARTITION_VERSION;
    gSmemState.Ops = &gSmemPartitionOps;
  }
  // Needed in the legacy layout too, because its extended operations forward hosts 1 to 18 to the
  // partition records.
  SmemPartitionInit();
  MemoryFence();
  // Must precede smem_version_set, whose EnsureInitialised would otherwise enter smem_init again
  // without end.
  gSmemState.State = SMEM_STATE_INITIALISED;
  if (!smem_version_set(SMEM_TAG_VERSION_INFO, gSmemState.Version, SMEM_VERSION_MASK)) {
    SMEM_FATAL("smem_init: major version (%d) does not match all procs!\n", gSmemState.Version);
  }
}

static VOID EnsureInitialised(VOID) {
  if (gSmemState.State != SMEM_STATE_INITIALISED) {
    smem_init();
  }
}

VOID *smem_alloc(UINT32 Type, UINT32 Size) {
  EnsureInitialised();
  if (gSmemState.State != SMEM_STATE_INITIALISED || gSmemState.Ops == NULL || gSmemState.Ops->Alloc == NULL) {
    DEBUG((DEBUG_ERROR, "smem_alloc: SMEM is not initialized state=%d! smem_type=%d, buf_size=%d.\n",
           gSmemState.State, Type, Size));
    return NULL;
  }
  if (Type >= gSmemState.MaxItems) {
    DEBUG((DEBUG_ERROR, "smem_alloc: Trying to allocate smem item=%d which is >= max item=%d!\n", Type,
           gSmemState.MaxItems));
    return NULL;
  }
  VOID *Address = gSmemState.Ops->Alloc(Type, Size);
  if (Address == NULL) {
    DEBUG((DEBUG_ERROR, "smem_alloc: SMEM allocation failed! smem_type=%d, buf_size=%d\n", Type, Size));
  }
  return Address;
}

VOID *smem_get_addr(UINT32 Type, UINT32 *Size) {
  UINT32 Ignored = 0;
  // The layout operations write *Size unconditionally, so they need a valid target.
  if (Size == NULL) {
    Size = &Ignored;
  }
  EnsureInitialised();
  if (gSmemState.State != SMEM_STATE_INITIALISED || gSmemState.Ops == NULL || gSmemState.Ops->GetAddr == NULL) {
    DEBUG((DEBUG_ERROR, "smem_get_addr: SMEM is not initialized state=%d! smem_type=%d.\n", gSmemState.State,
           Type));
    return NULL;
  }
  if (Type >= gSmemState.MaxItems) {
    DEBUG((DEBUG_ERROR, "smem_get_addr: Trying to get addr smem item=%d which is >= max item=%d!\n", Type,
           gSmemState.MaxItems));
    return NULL;
  }
  VOID *Address = gSmemState.Ops->GetAddr(Type, Size);
  if (Address == NULL) {
    DEBUG((DEBUG_ERROR, "smem_get_addr: SMEM get addr failed! smem_type=%d\n", Type));
  }
  return Address;
}

// The version arrays that processors may keep as heap items, besides the region's own.
#define SMEM_VERSION_ARRAY_FIRST 107u
#define SMEM_VERSION_ARRAY_LAST 131u

BOOLEAN smem_version_set(UINT32 Type, UINT32 Version, UINT32 Mask) {
  EnsureInitialised();
  UINT32 *Versions;
  if (Type == SMEM_TAG_VERSION_INFO) {
    Versions = (UINT32 *)(gSmemState.Base + SMEM_VERSION_INFO_OFFSET);
  } else {
    if (Type < SMEM_VERSION_ARRAY_FIRST || Type > SMEM_VERSION_ARRAY_LAST) {
      return FALSE;
    }
    // An array that already exists with this size (32 entries of 4 bytes, 128 in all) is returned
    // rather than allocated anew.
    Versions = (UINT32 *)smem_alloc(Type, SMEM_VERSION_ENTRIES * sizeof(UINT32));
    if (Versions == NULL) {
      SMEM_FATAL("smem_version_set: Unable to allocate version array: type %d.\n", Type);
    }
  }
  // Bits are only added: an entry of 0x000D0000 combined with 0x000C0000 stays 0x000D0000, and the
  // loop below then answers FALSE.
  Versions[SMEM_THIS_PROCESSOR] |= Version & Mask;
  MemoryFence();
  for (UINT32 Index = 0; Index < SMEM_VERSION_ENTRIES; Index++) {
    UINT32 Entry = Versions[Index] & Mask;
    if (Entry != 0 && Entry != (Version & Mask)) {
      return FALSE;
    }
  }
  return TRUE;
}

INT32 smem_ext_alloc(SmemExtRequest *Request) {
  EnsureInitialised();
  if (Request == NULL) {
    return SMEM_STATUS_INVALID_PARAM;
  }
  // No item type limit is applied here; the layout's operation checks the request and its status
  // is passed on unchanged.
  return gSmemState.Ops->ExtAlloc(Request);
}

INT32 smem_ext_get_addr(SmemExtRequest *Request) {
  EnsureInitialised();
  if (Request == NULL) {
    return SMEM_STATUS_INVALID_PARAM;
  }
  return gSmemState.Ops->ExtGetAddr(Request);
}

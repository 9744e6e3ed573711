// The protocol of the SmemProbe test image: the SMEM library's and the named-item store's operations, so that a
// test reaches a fresh copy of their module state with every load of the image.
#pragma once
#include <Uefi.h>

#include "KorvSmem.h"
#include "smem.h"

#define SMEM_PROBE_PROTOCOL_GUID \
  {0x5B3C0E71, 0x2F4A, 0x4C8D, {0x9E, 0x61, 0x7A, 0x10, 0x44, 0x3B, 0xC2, 0x9F}}

typedef struct {
  UINT64 Revision;
  VOID (*Init)(VOID);
  VOID *(*Alloc)(UINT32 Type, UINT32 Size);
  VOID *(*GetAddr)(UINT32 Type, UINT32 *Size);
  BOOLEAN (*VersionSet)(UINT32 Type, UINT32 Version, UINT32 Mask);
  INT32 (*ExtAlloc)(SmemExtRequest *Request);
  INT32 (*ExtGetAddr)(SmemExtRequest *Request);
  VOID *(*GetItem)(CONST CHAR8 *Name, UINT32 *Size, UINT32 Flags, UINT32 Align);
  UINT32 (*SetItem)(CONST CHAR8 *Name, CONST VOID *Data, UINT32 Size);
  UINT32 (*GetItemSize)(CONST CHAR8 *Name);
} SMEM_PROBE_PROTOCOL;

inline EFI_GUID gSmemProbeProtocolGuid = SMEM_PROBE_PROTOCOL_GUID;

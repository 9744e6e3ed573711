// A test image that shows what the common entry code did: the stack-protector guard it runs with, a way to
// break it, and a library constructor whose status a configuration key decides.
#pragma once
#include <Uefi.h>

#define ENTRY_PROBE_PROTOCOL_GUID {0x2F0B6C1D, 0x93A4, 0x4E57, {0xB8, 0x0E, 0x61, 0xC2, 0x7D, 0x34, 0x9A, 0x15}}
inline EFI_GUID gEntryProbeProtocolGuid = ENTRY_PROBE_PROTOCOL_GUID;

typedef struct {
  UINT64 Revision;
  UINTN (*StackGuard)(VOID);
  // Changes the guard under a protected frame, so that frame's check fails on return.
  VOID (*SmashStackGuard)(VOID);
  UINT32 (*ConstructorRuns)(VOID);
} ENTRY_PROBE_PROTOCOL;

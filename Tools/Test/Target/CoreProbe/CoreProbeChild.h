// What the core probe tells its child images through their load options, and what they leave there.
#pragma once
#include <Uefi.h>

#define CORE_PROBE_CHILD_SIGNATURE SIGNATURE_32('C', 'P', 'C', 'H')

typedef enum {
  CoreProbeChildReturn,    // the entry returns Status
  CoreProbeChildExit,      // Exit with Status and exit data
  CoreProbeChildArmTimer,  // arms a periodic timer with the probe's Notify, returns EFI_SUCCESS
  CoreProbeChildStay,      // (driver) installs a protocol on its image handle, returns EFI_SUCCESS
} CORE_PROBE_CHILD_MODE;

typedef struct {
  UINT32 Signature;
  UINT32 Mode;
  EFI_STATUS Status;
  EFI_EVENT_NOTIFY Notify;
  // Set by the child.
  EFI_EVENT Event;
  UINT32 Runs;
} CORE_PROBE_CHILD_OPTIONS;

// Installed on its image handle by the driver child that stays.
inline constinit EFI_GUID gProbeStayProtocolGuid = {
    0x2ABD74CB, 0x37E9, 0x4210, {0x99, 0x58, 0x15, 0xDA, 0x2E, 0xC9, 0x50, 0xB9}};

// The exit data: this text, its terminator, then these bytes.
#define CORE_PROBE_CHILD_EXIT_TEXT u"exit data of the child"
#define CORE_PROBE_CHILD_EXIT_BYTES {0xC0, 0xFF, 0xEE, 0x42}

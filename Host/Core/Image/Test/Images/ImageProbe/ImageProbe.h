// A test image whose entry does what configuration keys ask, so that tests see how the core loads, starts,
// exits and unloads it: "ImageProbeActions" (bits below) and "ImageProbeStatus" (what it returns or exits with).
#pragma once
#include <Uefi.h>

#define IMAGE_PROBE_PROTOCOL_GUID {0x5E1C7A90, 0x2B4D, 0x4F83, {0x9C, 0x61, 0x0A, 0x7E, 0x3B, 0xD2, 0x48, 0x15}}
inline EFI_GUID gImageProbeProtocolGuid = IMAGE_PROBE_PROTOCOL_GUID;

#define IMAGE_PROBE_INSTALL 0x1      // installs the probe protocol (its interface a global of the image)
#define IMAGE_PROBE_TIMER 0x2        // leaves a periodic timer armed, notify function and context in the image
#define IMAGE_PROBE_EXIT 0x4         // leaves through Exit with exit data u"probe exit" and 4 bytes after it
#define IMAGE_PROBE_UNLOADABLE 0x8   // sets an Unload function that uninstalls the probe protocol

typedef struct {
  UINT64 Revision;
  VOID *Entry;  // the image's entry function
} IMAGE_PROBE_PROTOCOL;

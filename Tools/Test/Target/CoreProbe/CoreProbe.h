// The core probe's shared pieces: its output (one line per observation, the case's name first), names for the
// handles it makes (so that no line shows an address), its own GUIDs and device paths, and the cases.
#pragma once
#include <Uefi.h>

#include <Protocol/DevicePath.h>

// The probe's protocols and vendor nodes.
extern EFI_GUID gProbeBusProtocolGuid;     // on the controllers the bus driver drives
extern EFI_GUID gProbeChildProtocolGuid;   // on the bus driver's children
extern EFI_GUID gProbeDeviceProtocolGuid;  // on the controllers the device drivers drive
extern EFI_GUID gProbeAgentProtocolGuid;   // on the probe's own agent handles
extern EFI_GUID gProbeNotifyProtocolGuid;  // installed under a protocol notify
extern EFI_GUID gProbeEventGroupGuid;
extern EFI_GUID gProbeFileSystemGuid;      // vendor node of the probe's file system
extern EFI_GUID gProbeChildNodeGuid;       // vendor node of a bus child
extern EFI_GUID gProbeVolumeNameGuid;      // the name of the probe's firmware volume
extern EFI_GUID gProbeVolumeFileGuid;      // the child application's file in that volume

// The case that prints; Say puts its name first.
extern CONST CHAR8 *mProbeCase;
VOID Say(CONST CHAR8 *Format, ...);
// EFI_SUCCESS, EFI_NOT_FOUND, ... or the value in hex.
CONST CHAR8 *StatusName(EFI_STATUS Status);

// Handle names: the newest name given to a handle wins (the firmware may hand out a freed handle again).
VOID NameHandle(EFI_HANDLE Handle, CONST CHAR8 *Name);
VOID ForgetHandle(EFI_HANDLE Handle);
// "none" for NULL, "other" for a handle the probe did not name.
CONST CHAR8 *HandleName(EFI_HANDLE Handle);

// A device path as text made of the probe's own names: VenHw(bus-ctrl1)/VenHw(child,1)/File(\x.efi)/Fv(...)
VOID PathText(CONST EFI_DEVICE_PATH_PROTOCOL *Path, CHAR8 *Text, UINTN Size);
// A hardware vendor node with the probe's GUID and one byte of data, then the end, in pool.
EFI_DEVICE_PATH_PROTOCOL *VendorPath(CONST EFI_GUID *Guid, UINT8 Data);
// A handle of the probe's own with a device path and one protocol (Interface may be NULL), named.
EFI_HANDLE MakeController(CONST CHAR8 *Name, UINT8 PathData, EFI_GUID *Protocol, VOID *Interface);
VOID DestroyController(EFI_HANDLE Handle);
// An agent handle (for opens of the probe's own), named.
EFI_HANDLE MakeAgent(CONST CHAR8 *Name);
VOID DestroyAgent(EFI_HANDLE Handle);
// One line per entry of OpenProtocolInformation: "opens LABEL: agent ctrl ATTRIBUTES count".
VOID SayOpens(EFI_HANDLE Handle, EFI_GUID *Protocol, CONST CHAR8 *Label);

// Cases.
VOID DriverModelCases(VOID);
VOID EventCases(VOID);
VOID ImageCases(VOID);
VOID VolumeCases(VOID);
VOID MemoryCases(VOID);
VOID ImageLoadErrorCases(VOID);

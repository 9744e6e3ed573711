// A test application for the DXE core's services as drivers and applications meet them: the driver model
// (its own drivers, controllers and device paths), events, images, firmware volumes, the memory map and the
// memory space. It prints one line per observation, in words and names of its own, never an address, so
// that the phone's firmware and the simulated phone can be compared line by line.
#include "CoreProbe.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <stdarg.h>

#include "ProbeLib.h"

// Runs the probe's case groups in a fixed order and gives them their shared helpers. Output goes
// through one function that puts the current case's name in front, and handles, statuses and
// device paths are turned into text first. Handles are looked up in a small name table that the
// make and destroy helpers keep up to date, so lines from different systems can be compared
// although the addresses differ. The name table and the current case are plain globals without
// locking.
EFI_GUID gProbeBusProtocolGuid = {0xFD33A43E, 0x5DFC, 0x40B5, {0x80, 0x9F, 0x6A, 0x5A, 0xD6, 0x10, 0x87, 0x1A}};
EFI_GUID gProbeChildProtocolGuid = {0xAB005825, 0xEA07, 0x4B58, {0xA1, 0x3A, 0x58, 0x98, 0xC7, 0x99, 0x8E, 0x07}};
EFI_GUID gProbeDeviceProtocolGuid = {0xB1893FAF, 0xE6E3, 0x4F8C, {0xAA, 0xC1, 0x77, 0x83, 0xD8, 0x59, 0x9C, 0x09}};
EFI_GUID gProbeAgentProtocolGuid = {0x5342063E, 0xCA53, 0x4A49, {0x82, 0x91, 0x9F, 0xE5, 0x83, 0x67, 0x75, 0x8E}};
EFI_GUID gProbeNotifyProtocolGuid = {0x509C117C, 0xEDCB, 0x45E2, {0x83, 0x87, 0xF6, 0x14, 0x35, 0x11, 0xA2, 0xCA}};
EFI_GUID gProbeEventGroupGuid = {0x6570286D, 0xBB06, 0x4C55, {0xA1, 0x41, 0x75, 0x97, 0x4F, 0x1B, 0xA0, 0xD8}};
EFI_GUID gProbeFileSystemGuid = {0x777C5F43, 0x6ADD, 0x495D, {0x82, 0x75, 0x6A, 0x81, 0xB3, 0x34, 0x88, 0x6E}};
EFI_GUID gProbeChildNodeGuid = {0x3D4642F5, 0x4CAF, 0x498C, {0x9D, 0xC9, 0x60, 0x68, 0x14, 0xC8, 0xA6, 0x5E}};
EFI_GUID gProbeVolumeNameGuid = {0xB369C9EA, 0x65CC, 0x4B0C, {0xBA, 0x2F, 0x40, 0xFC, 0x99, 0x52, 0xE6, 0xF0}};
EFI_GUID gProbeVolumeFileGuid = {0xA82206F5, 0xE58D, 0x4152, {0xBA, 0x73, 0x0E, 0xEA, 0xB9, 0x1F, 0x1D, 0xDE}};

// Read at every Say, so a case must set it before its first line, to a string that stays valid.
CONST CHAR8 *mProbeCase = "start";

VOID Say(CONST CHAR8 *Format, ...) {
  CHAR8 Text[160];
  va_list Marker;
  va_start(Marker, Format);
  AsciiVSPrint(Text, sizeof(Text), Format, Marker);
  va_end(Marker);
  // The finished text is passed as an argument, not as the format, so a percent sign in it is not
  // interpreted again.
  ProbePrint("%a: %a", mProbeCase, Text);
}

namespace {

// Indexed by the error code minus one, so the order must follow the UEFI numbering. The two NULL
// entries hold the places of codes 29 and 30, which then print in hex.
CONST CHAR8 *CONST mErrorNames[] = {
    "EFI_LOAD_ERROR", "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED", "EFI_BAD_BUFFER_SIZE", "EFI_BUFFER_TOO_SMALL",
    "EFI_NOT_READY", "EFI_DEVICE_ERROR", "EFI_WRITE_PROTECTED", "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED",
    "EFI_VOLUME_FULL", "EFI_NO_MEDIA", "EFI_MEDIA_CHANGED", "EFI_NOT_FOUND", "EFI_ACCESS_DENIED",
    "EFI_NO_RESPONSE", "EFI_NO_MAPPING", "EFI_TIMEOUT", "EFI_NOT_STARTED", "EFI_ALREADY_STARTED",
    "EFI_ABORTED", "EFI_ICMP_ERROR", "EFI_TFTP_ERROR", "EFI_PROTOCOL_ERROR", "EFI_INCOMPATIBLE_VERSION",
    "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR", "EFI_END_OF_MEDIA", NULL, NULL, "EFI_END_OF_FILE",
    "EFI_INVALID_LANGUAGE", "EFI_COMPROMISED_DATA", "EFI_IP_ADDRESS_CONFLICT", "EFI_HTTP_ERROR",
};
// Indexed by the status itself, with success at 0.
CONST CHAR8 *CONST mWarningNames[] = {
    "EFI_SUCCESS",          "EFI_WARN_UNKNOWN_GLYPH", "EFI_WARN_DELETE_FAILURE", "EFI_WARN_WRITE_FAILURE",
    "EFI_WARN_BUFFER_TOO_SMALL", "EFI_WARN_STALE_DATA", "EFI_WARN_FILE_SYSTEM",  "EFI_WARN_RESET_REQUIRED",
};

typedef struct {
  EFI_HANDLE Handle;
  // A name must fit in 23 characters plus the terminator.
  CHAR8 Name[24];
} HANDLE_NAME;

// The first mNameCount entries are in use, without gaps, oldest first.
HANDLE_NAME mNames[96];
UINTN mNameCount = 0;

}  // namespace

CONST CHAR8 *StatusName(EFI_STATUS Status) {
  if (EFI_ERROR(Status)) {
    // Removes the error bit: EFI_NOT_FOUND becomes 14 and is found at index 13.
    UINTN Code = Status & ~(UINTN)MAX_BIT;
    if (Code >= 1 && Code <= ARRAY_SIZE(mErrorNames) && mErrorNames[Code - 1] != NULL) {
      return mErrorNames[Code - 1];
    }
  } else if (Status < ARRAY_SIZE(mWarningNames)) {
    return mWarningNames[Status];
  }
  static CHAR8 Text[4][20];
  static UINTN Next = 0;
  // The slots are used in turn, so up to four hex results can appear in one print; a fifth call
  // overwrites the first. The longest text, 0x and 16 digits, takes 19 of the 20 bytes.
  CHAR8 *Slot = Text[Next++ % ARRAY_SIZE(Text)];
  AsciiSPrint(Slot, sizeof(Text[0]), "0x%lx", (UINT64)Status);
  return Slot;
}

VOID NameHandle(EFI_HANDLE Handle, CONST CHAR8 *Name) {
  // Dropping an earlier entry first keeps one name per handle and makes the new name the newest.
  ForgetHandle(Handle);
  if (mNameCount == ARRAY_SIZE(mNames)) {
    // The oldest names go first: they belong to handles long gone.
    CopyMem(&mNames[0], &mNames[1], sizeof(mNames[0]) * (ARRAY_SIZE(mNames) - 1));
    // Frees the last slot; without this the write below would land past the end of the array.
    mNameCount--;
  }
  mNames[mNameCount].Handle = Handle;
  AsciiStrCpyS(mNames[mNameCount].Name, sizeof(mNames[0].Name), Name);
  mNameCount++;
}

VOID ForgetHandle(EFI_HANDLE Handle) {
  for (UINTN Index = 0; Index < mNameCount; Index++) {
    if (mNames[Index].Handle == Handle) {
      // Closes the gap, which CopyMem can do on overlapping ranges: removing index 2 of 5 moves
      // two entries down.
      CopyMem(&mNames[Index], &mNames[Index + 1], sizeof(mNames[0]) * (mNameCount - Index - 1));
      mNameCount--;
      return;
    }
  }
}

CONST CHAR8 *HandleName(EFI_HANDLE Handle) {
  if (Handle == NULL) {
    return "none";
  }
  for (UINTN Index = mNameCount; Index > 0; Index--) {
    if (mNames[Index - 1].Handle == Handle) {
      return mNames[Index - 1].Name;
    }
  }
  return "other";
}

namespace {

typedef struct {
  CONST EFI_GUID *Guid;
  CONST CHAR8 *Name;
} GUID_NAME;

CONST CHAR8 *GuidName(CONST EFI_GUID *Guid) {
  // A GUID that is not listed here prints as unknown, so a new one used in a path needs an entry.
  static CONST GUID_NAME Names[] = {
      {&gProbeBusProtocolGuid, "bus"},           {&gProbeDeviceProtocolGuid, "dev"},
      {&gProbeChildNodeGuid, "child"},           {&gProbeFileSystemGuid, "fs"},
      {&gProbeVolumeNameGuid, "probe-volume"},   {&gProbeVolumeFileGuid, "probe-file"},
  };
  for (UINTN Index = 0; Index < ARRAY_SIZE(Names); Index++) {
    if (CompareGuid(Guid, Names[Index].Guid)) {
      return Names[Index].Name;
    }
  }
  return "unknown";
}

}  // namespace

// Appends node after node at Text + Length. Length counts the characters already written, without
// the terminator, and AsciiSPrint returns what it really wrote, so a full buffer cuts the text
// short and does not push Length past Size. Size must be at least 1.
VOID PathText(CONST EFI_DEVICE_PATH_PROTOCOL *Path, CHAR8 *Text, UINTN Size) {
  UINTN Length = 0;
  Text[0] = '\0';
  if (Path == NULL) {
    AsciiStrCpyS(Text, Size, "(null)");
    return;
  }
  // A path the probe walks is one it made or one the core built from it; the walk stops at a node too short.
  for (UINTN Nodes = 0; Nodes < 16 && !IsDevicePathEnd(Path); Nodes++) {
    UINTN NodeLength = DevicePathNodeLength(Path);
    // A length below the header size would let the step to the next node stand still or land
    // inside this one.
    if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      Length += AsciiSPrint(Text + Length, Size - Length, "/Bad");
      return;
    }
    UINT8 Type = DevicePathType(Path);
    UINT8 SubType = DevicePathSubType(Path);
    CONST CHAR8 *Separator = Length == 0 ? "" : "/";
    if (Type == HARDWARE_DEVICE_PATH && SubType == HW_VENDOR_DP && NodeLength >= sizeof(VENDOR_DEVICE_PATH)) {
      CONST VENDOR_DEVICE_PATH *Vendor = (CONST VENDOR_DEVICE_PATH *)Path;
      Length += AsciiSPrint(Text + Length, Size - Length, "%aVenHw(%a", Separator, GuidName(&Vendor->Guid));
      // Bytes after the fixed vendor part print in decimal: a bus node with the data byte 1
      // becomes VenHw(bus,1).
      for (UINTN Index = sizeof(VENDOR_DEVICE_PATH); Index < NodeLength; Index++) {
        Length += AsciiSPrint(Text + Length, Size - Length, ",%u", ((CONST UINT8 *)Path)[Index]);
      }
      Length += AsciiSPrint(Text + Length, Size - Length, ")");
    } else if (Type == MEDIA_DEVICE_PATH && SubType == MEDIA_FILEPATH_DP) {
      CONST CHAR16 *Name = ((CONST FILEPATH_DEVICE_PATH *)Path)->PathName;
      // The node's length bounds the name, so a name without a terminator is not read beyond its
      // node.
      UINTN Chars = (NodeLength - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(CHAR16);
      Length += AsciiSPrint(Text + Length, Size - Length, "%aFile(", Separator);
      // The margin of two leaves room for the closing parenthesis and the terminator.
      for (UINTN Index = 0; Index < Chars && Name[Index] != 0 && Length + 2 < Size; Index++) {
        Text[Length++] = (CHAR8)(Name[Index] < 0x80 ? Name[Index] : '?');
      }
      // The loop writes bare characters, so the text has to be ended here.
      Text[Length] = '\0';
      Length += AsciiSPrint(Text + Length, Size - Length, ")");
    } else if (Type == MEDIA_DEVICE_PATH && (SubType == MEDIA_PIWG_FW_FILE_DP || SubType == MEDIA_PIWG_FW_VOL_DP) &&
               NodeLength >= sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
      // Volume and file nodes share one layout, a header followed by a GUID, so one type reads
      // both.
      CONST EFI_GUID *Guid = &((CONST MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *)Path)->FvFileName;
      Length += AsciiSPrint(Text + Length, Size - Length, "%a%a(%a)", Separator,
                            SubType == MEDIA_PIWG_FW_FILE_DP ? "FvFile" : "Fv", GuidName(Guid));
    } else if (Type == HARDWARE_DEVICE_PATH && SubType == HW_MEMMAP_DP) {
      // The addresses are the platform's.
      Length += AsciiSPrint(Text + Length, Size - Length, "%aMemoryMapped(%u)", Separator,
                            ((CONST MEMMAP_DEVICE_PATH *)Path)->MemoryType);
    } else {
      Length += AsciiSPrint(Text + Length, Size - Length, "%aNode(%u,%u,%u)", Separator, Type, SubType,
                            (UINT32)NodeLength);
    }
    Path = NextDevicePathNode(Path);
  }
  // Nothing was written because the path began with its end node.
  if (Length == 0) {
    AsciiStrCpyS(Text, Size, "End");
  }
}

EFI_DEVICE_PATH_PROTOCOL *VendorPath(CONST EFI_GUID *Guid, UINT8 Data) {
  // 20 bytes of vendor node, 1 of data and 4 of end node make 25. The caller owns the pool.
  UINT8 *Path = (UINT8 *)AllocateZeroPool(sizeof(VENDOR_DEVICE_PATH) + 1 + sizeof(EFI_DEVICE_PATH_PROTOCOL));
  if (Path == NULL) {
    return NULL;
  }
  VENDOR_DEVICE_PATH *Vendor = (VENDOR_DEVICE_PATH *)Path;
  Vendor->Header.Type = HARDWARE_DEVICE_PATH;
  Vendor->Header.SubType = HW_VENDOR_DP;
  // The length must include the data byte, or a walk would take that byte for the start of the end
  // node.
  SetDevicePathNodeLength(&Vendor->Header, sizeof(VENDOR_DEVICE_PATH) + 1);
  CopyMem(&Vendor->Guid, Guid, sizeof(EFI_GUID));
  Path[sizeof(VENDOR_DEVICE_PATH)] = Data;
  SetDevicePathEndNode(Path + sizeof(VENDOR_DEVICE_PATH) + 1);
  return (EFI_DEVICE_PATH_PROTOCOL *)Path;
}

// The protocol's GUID also serves as the vendor node's GUID, so the path text tells the kind of
// controller. On success the path stays in use by the new handle until DestroyController frees it;
// on failure it is freed here and NULL is returned.
EFI_HANDLE MakeController(CONST CHAR8 *Name, UINT8 PathData, EFI_GUID *Protocol, VOID *Interface) {
  // A NULL handle makes the install create a new one.
  EFI_HANDLE Handle = NULL;
  EFI_DEVICE_PATH_PROTOCOL *Path = VendorPath(Protocol, PathData);
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, Path, Protocol,
                                                             Interface, NULL);
  if (EFI_ERROR(Status)) {
    Say("controller %a not made: %a", Name, StatusName(Status));
    FreePool(Path);
    return NULL;
  }
  NameHandle(Handle, Name);
  return Handle;
}

// Takes off whatever protocols the handle still carries, not just those MakeController installed.
// NULL is accepted, so the result of a failed MakeController can be passed on.
VOID DestroyController(EFI_HANDLE Handle) {
  if (Handle == NULL) {
    return;
  }
  EFI_GUID **Protocols = NULL;
  UINTN Count = 0;
  if (!EFI_ERROR(gBS->ProtocolsPerHandle(Handle, &Protocols, &Count))) {
    for (UINTN Index = 0; Index < Count; Index++) {
      VOID *Interface = NULL;
      EFI_GUID *Protocol = Protocols[Index];
      // The uninstall below must name the exact interface that is installed, so it is fetched
      // first.
      gBS->HandleProtocol(Handle, Protocol, &Interface);
      EFI_STATUS Status = gBS->UninstallProtocolInterface(Handle, Protocol, Interface);
      // A refused uninstall, as when a driver still holds the protocol open, is reported and the
      // loop goes on. The path is then not freed, since the handle still publishes it.
      if (EFI_ERROR(Status)) {
        Say("cleanup of %a: uninstall %a", HandleName(Handle), StatusName(Status));
      } else if (CompareGuid(Protocol, &gEfiDevicePathProtocolGuid)) {
        // Only the path came from the probe's pool; other interfaces stay with whoever supplied
        // them.
        FreePool(Interface);
      }
    }
    FreePool(Protocols);
  }
  // Comes last so that the messages above can still print the name. The handle may be gone by now
  // and serves only as a key.
  ForgetHandle(Handle);
}

EFI_HANDLE MakeAgent(CONST CHAR8 *Name) {
  EFI_HANDLE Handle = NULL;
  // The protocol has no interface; it is there because a handle exists only while it carries a
  // protocol.
  gBS->InstallProtocolInterface(&Handle, &gProbeAgentProtocolGuid, EFI_NATIVE_INTERFACE, NULL);
  NameHandle(Handle, Name);
  return Handle;
}

VOID DestroyAgent(EFI_HANDLE Handle) {
  // NULL must match the interface given at installation.
  gBS->UninstallProtocolInterface(Handle, &gProbeAgentProtocolGuid, NULL);
  ForgetHandle(Handle);
}

VOID SayOpens(EFI_HANDLE Handle, EFI_GUID *Protocol, CONST CHAR8 *Label) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = NULL;
  UINTN Count = 0;
  EFI_STATUS Status = gBS->OpenProtocolInformation(Handle, Protocol, &Entries, &Count);
  if (EFI_ERROR(Status)) {
    Say("opens %a: %a", Label, StatusName(Status));
    return;
  }
  if (Count == 0) {
    Say("opens %a: none", Label);
  }
  static CONST struct {
    UINT32 Bit;
    CONST CHAR8 *Name;
  } Bits[] = {
      {EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, "BY_HANDLE_PROTOCOL"},
      {EFI_OPEN_PROTOCOL_GET_PROTOCOL, "GET_PROTOCOL"},
      {EFI_OPEN_PROTOCOL_TEST_PROTOCOL, "TEST_PROTOCOL"},
      {EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, "BY_CHILD_CONTROLLER"},
      {EFI_OPEN_PROTOCOL_BY_DRIVER, "BY_DRIVER"},
      {EFI_OPEN_PROTOCOL_EXCLUSIVE, "EXCLUSIVE"},
  };
  for (UINTN Index = 0; Index < Count; Index++) {
    CHAR8 Attributes[80] = "";
    UINTN Length = 0;
    for (UINTN Bit = 0; Bit < ARRAY_SIZE(Bits); Bit++) {
      // Names are joined in table order: a driver's exclusive open prints BY_DRIVER|EXCLUSIVE.
      // Attributes without a listed bit print as 0.
      if ((Entries[Index].Attributes & Bits[Bit].Bit) != 0) {
        Length += AsciiSPrint(Attributes + Length, sizeof(Attributes) - Length, "%a%a", Length == 0 ? "" : "|",
                              Bits[Bit].Name);
      }
    }
    Say("opens %a: %a %a %a count %u", Label, HandleName(Entries[Index].AgentHandle),
        HandleName(Entries[Index].ControllerHandle), Length == 0 ? "0" : Attributes, Entries[Index].OpenCount);
  }
  // The entry list is allocated by the boot service and belongs to the caller.
  FreePool(Entries);
}

EFI_STATUS CoreProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)SystemTable;
  // Named before the cases run, so that lines about the probe's own image show a name.
  NameHandle(ImageHandle, "probe");
  DriverModelCases();
  EventCases();
  ImageCases();
  VolumeCases();
  MemoryCases();
  ImageLoadErrorCases();
  // Set apart from the cases, so the last line tells a complete run from one that stopped early.
  mProbeCase = "end";
  Say("done");
  return EFI_SUCCESS;
}

// Load-file 2 protocol: a device that produces a file that is not a boot option (BootPolicy is always FALSE).
#pragma once
#include <Protocol/LoadFile.h>

#define EFI_LOAD_FILE2_PROTOCOL_GUID \
  {0x4006C0C1, 0xFCB3, 0x403E, {0x99, 0x6D, 0x4A, 0x6C, 0x87, 0x24, 0xE0, 0x6D}}

typedef EFI_LOAD_FILE_PROTOCOL EFI_LOAD_FILE2_PROTOCOL;

inline constinit EFI_GUID gEfiLoadFile2ProtocolGuid = EFI_LOAD_FILE2_PROTOCOL_GUID;

// Load-file protocol: a device that produces a boot file on request (network boot, for instance).
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Protocol/DevicePath.h>

#define EFI_LOAD_FILE_PROTOCOL_GUID \
  {0x56EC3091, 0x954C, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}

struct EFI_LOAD_FILE_PROTOCOL;

// With Buffer null (or too small) the call returns EFI_BUFFER_TOO_SMALL and the needed size in *BufferSize.
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE)(struct EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                          BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);

typedef struct EFI_LOAD_FILE_PROTOCOL {
  EFI_LOAD_FILE LoadFile;
} EFI_LOAD_FILE_PROTOCOL;

static_assert(sizeof(EFI_LOAD_FILE_PROTOCOL) == 8, "load file table layout");

inline constinit EFI_GUID gEfiLoadFileProtocolGuid = EFI_LOAD_FILE_PROTOCOL_GUID;

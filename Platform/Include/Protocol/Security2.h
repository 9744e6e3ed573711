// Security 2 architectural protocol: the platform's policy on every file the DXE core is asked to load.
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Protocol/DevicePath.h>

#define EFI_SECURITY2_ARCH_PROTOCOL_GUID \
  {0x94AB2F58, 0x1438, 0x4EF1, {0x91, 0x52, 0x18, 0x94, 0x1A, 0x3A, 0x0E, 0x68}}

struct EFI_SECURITY2_ARCH_PROTOCOL;

// File is the path the image was loaded from (NULL for a buffer without a path); FileBuffer and FileSize the
// image read from it. EFI_SUCCESS lets it load, EFI_ACCESS_DENIED refuses it, EFI_SECURITY_VIOLATION lets it
// load but not start.
typedef EFI_STATUS(EFIAPI *EFI_SECURITY2_FILE_AUTHENTICATION)(CONST struct EFI_SECURITY2_ARCH_PROTOCOL *This,
                                                              CONST EFI_DEVICE_PATH_PROTOCOL *File,
                                                              VOID *FileBuffer, UINTN FileSize,
                                                              BOOLEAN BootPolicy);

typedef struct EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;
} EFI_SECURITY2_ARCH_PROTOCOL;

static_assert(sizeof(EFI_SECURITY2_ARCH_PROTOCOL) == 8, "security 2 table layout");

inline constinit EFI_GUID gEfiSecurity2ArchProtocolGuid = EFI_SECURITY2_ARCH_PROTOCOL_GUID;

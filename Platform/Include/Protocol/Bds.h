// BDS architectural protocol: the DXE core hands control to the boot manager through it.
#pragma once
#include <Uefi.h>

#define EFI_BDS_ARCH_PROTOCOL_GUID {0x665E3FF6, 0x46CC, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}}

struct EFI_BDS_ARCH_PROTOCOL;
typedef VOID(EFIAPI *EFI_BDS_ENTRY)(struct EFI_BDS_ARCH_PROTOCOL *This);

typedef struct EFI_BDS_ARCH_PROTOCOL {
  EFI_BDS_ENTRY Entry;
} EFI_BDS_ARCH_PROTOCOL;

inline EFI_GUID gEfiBdsArchProtocolGuid = EFI_BDS_ARCH_PROTOCOL_GUID;

// The platform partition driver's partition-entry protocol on every GPT partition handle: the interface is the
// partition's 128-byte GPT entry.
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiGpt.h>

#define PARTITION_ENTRY_PROTOCOL_GUID \
  {0xFE2555BE, 0xD716, 0x4686, {0xB9, 0xD0, 0x79, 0xDB, 0x59, 0x21, 0xB7, 0x0D}}

typedef EFI_PARTITION_ENTRY PARTITION_ENTRY_PROTOCOL;

inline constinit EFI_GUID gPartitionEntryProtocolGuid = PARTITION_ENTRY_PROTOCOL_GUID;

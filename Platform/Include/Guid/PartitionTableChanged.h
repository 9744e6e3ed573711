// The event group signalled after a commit that changed at least one unit's partition table; the platform's
// partition driver makes the unit's children again when it hears it.
#pragma once
#include <Uefi/UefiBaseType.h>

#define PARTITION_TABLE_CHANGED_EVENT_GROUP_GUID \
  {0xB1EB3D10, 0x9D67, 0x40CA, {0x95, 0x59, 0xF1, 0x48, 0x8B, 0x1B, 0x2D, 0xDB}}

// Constant-initialised, so no image runs a constructor for it; each image has its own copy.
inline constinit EFI_GUID gPartitionTableChangedEventGroupGuid = PARTITION_TABLE_CHANGED_EVENT_GROUP_GUID;

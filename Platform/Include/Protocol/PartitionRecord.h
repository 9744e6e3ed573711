// The platform partition driver's partition-record protocol on every partition handle. Its interface begins
// with the partition's type GUID; nothing else of it is given to its users.
#pragma once
#include <Uefi/UefiBaseType.h>

#define PARTITION_RECORD_PROTOCOL_GUID \
  {0x6848DE61, 0xEB61, 0x4DEF, {0x9A, 0x8E, 0x38, 0x17, 0xCB, 0xEB, 0x8F, 0x1C}}

typedef struct {
  EFI_GUID PartitionType;
} PARTITION_RECORD_PROTOCOL;

static_assert(sizeof(PARTITION_RECORD_PROTOCOL) == 16, "partition record layout");

inline constinit EFI_GUID gPartitionRecordProtocolGuid = PARTITION_RECORD_PROTOCOL_GUID;

// DapProtocol: descriptor checks, the slot's group and a text dump of the dynamic-partition table inside
// "super", installed by Partwright's dynamic-partition back end. No operation takes the interface pointer.
#pragma once
#include <Uefi.h>
#include <Protocol/KorPartition.h>

#define DAP_PROTOCOL_GUID \
  {0x1739E333, 0x7606, 0x4B44, {0x90, 0x86, 0xCB, 0xF2, 0x98, 0x12, 0x92, 0xB7}}
#define DAP_PROTOCOL_REVISION 0x10001

typedef struct {
  UINT64 Revision;
  BOOLEAN (*IsGoodDapPd)(PartitionDescriptor Pd);     // 1
  VOID *(*PTableGetGroupList)(CHAR8 *Suffix);         // 2: the group entry (48 bytes) of the current table
  VOID (*PTableDumpWithBuffer)(CHAR8 *Buffer, UINT32 Size);  // 3
} DapProtocol;

static_assert(offsetof(DapProtocol, IsGoodDapPd) == 8, "slot 1");
static_assert(offsetof(DapProtocol, PTableDumpWithBuffer) == 24, "slot 3");

inline EFI_GUID gDapProtocolGuid = DAP_PROTOCOL_GUID;

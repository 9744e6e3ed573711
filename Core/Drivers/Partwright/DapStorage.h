// DapStorage: the dynamic-partition back end of the partition service (logical partitions inside "super").
#pragma once
#include <Uefi.h>
#include <Protocol/KorPartition.h>

#define DAP_BACK_END_ID 0x10020

extern KorPartitionProtocol gDapBackEnd;
// Appends one formatted line (at most 255 characters) to the NUL-terminated text in Buffer.
VOID DumpLogToBuf(CHAR8 *Buffer, UINT32 Size, CONST CHAR8 *Format, ...);
// Writes the open table's version, block devices, groups, partitions and extents (with gaps and overlaps) as
// lines into Buffer, or to the debug log when Buffer is NULL.
VOID DapDumpTable(INT32 Table, CHAR8 *Buffer, UINT32 Size);

// BaseMemoryLib: memory copy, fill, compare and GUID helpers.
#pragma once
#include <Uefi/UefiBaseType.h>

// Declares block and GUID helpers. Length counts bytes, even where the fill value is wider:
// filling four UINT32 values with SetMem32 takes 16.
VOID *CopyMem(VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length);  // overlapping ranges allowed
VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
VOID *SetMem16(VOID *Buffer, UINTN Length, UINT16 Value);
VOID *SetMem32(VOID *Buffer, UINTN Length, UINT32 Value);
VOID *SetMem64(VOID *Buffer, UINTN Length, UINT64 Value);
VOID *ZeroMem(VOID *Buffer, UINTN Length);
// Zero means equal.
INTN CompareMem(CONST VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length);
// Returns a pointer to the first match, or NULL.
VOID *ScanMem8(CONST VOID *Buffer, UINTN Length, UINT8 Value);
GUID *CopyGuid(GUID *DestinationGuid, CONST GUID *SourceGuid);
BOOLEAN CompareGuid(CONST GUID *Guid1, CONST GUID *Guid2);
BOOLEAN IsZeroGuid(CONST GUID *Guid);

// Memory copy, fill, compare and scan, and the GUID helpers built on them.
#include <Library/BaseMemoryLib.h>

// The regions may overlap, since memmove copies as if through a separate buffer. With a Length of
// 0 neither pointer is used.
VOID *CopyMem(VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length) {
  if (Length == 0 || DestinationBuffer == SourceBuffer) {
    return DestinationBuffer;
  }
  return __builtin_memmove(DestinationBuffer, SourceBuffer, Length);
}

// Length comes before Value, the reverse of the order in memset.
VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  if (Length == 0) {
    return Buffer;
  }
  return __builtin_memset(Buffer, Value, Length);
}

VOID *ZeroMem(VOID *Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

namespace {

// Fills Length bytes with copies of a wider pattern; Length is a whole number of patterns.
template <typename PatternT>
VOID *FillPattern(VOID *Buffer, UINTN Length, PatternT Value) {
  UINT8 *Bytes = (UINT8 *)Buffer;
  // Length counts bytes, not patterns. A remainder shorter than one pattern stays unwritten: with
  // 10 bytes and a 4-byte pattern, bytes 8 and 9 keep their contents.
  for (UINTN Offset = 0; Offset + sizeof(PatternT) <= Length; Offset += sizeof(PatternT)) {
    // Copying bytes instead of storing through a PatternT pointer lets Buffer have any alignment.
    __builtin_memcpy(Bytes + Offset, &Value, sizeof(PatternT));
  }
  return Buffer;
}

}  // namespace

VOID *SetMem16(VOID *Buffer, UINTN Length, UINT16 Value) { return FillPattern(Buffer, Length, Value); }

VOID *SetMem32(VOID *Buffer, UINTN Length, UINT32 Value) { return FillPattern(Buffer, Length, Value); }

VOID *SetMem64(VOID *Buffer, UINTN Length, UINT64 Value) { return FillPattern(Buffer, Length, Value); }

// The difference of the first pair of bytes that differ, or 0.
INTN CompareMem(CONST VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length) {
  CONST UINT8 *A = (CONST UINT8 *)DestinationBuffer;
  CONST UINT8 *B = (CONST UINT8 *)SourceBuffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      // Widened to signed before subtracting, so 0x01 against 0xFF gives -254.
      return (INTN)A[Index] - (INTN)B[Index];
    }
  }
  return 0;
}

// Returns the address of the first match, without const, or NULL; a Length of 0 finds nothing.
VOID *ScanMem8(CONST VOID *Buffer, UINTN Length, UINT8 Value) {
  CONST UINT8 *Bytes = (CONST UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Bytes[Index] == Value) {
      return (VOID *)(Bytes + Index);
    }
  }
  return NULL;
}

GUID *CopyGuid(GUID *DestinationGuid, CONST GUID *SourceGuid) {
  return (GUID *)CopyMem(DestinationGuid, SourceGuid, sizeof(GUID));
}

// Compares the raw bytes of the whole GUID, so it tells only equal from different and gives no
// order.
BOOLEAN CompareGuid(CONST GUID *Guid1, CONST GUID *Guid2) {
  return __builtin_memcmp(Guid1, Guid2, sizeof(GUID)) == 0 ? TRUE : FALSE;
}

BOOLEAN IsZeroGuid(CONST GUID *Guid) {
  static constexpr GUID Zero = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  return CompareGuid(Guid, &Zero);
}

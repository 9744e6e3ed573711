// Byte swapping, unaligned access and 64-bit arithmetic helpers.
#include <Library/BaseLib.h>

UINT16 SwapBytes16(UINT16 Value) { return (UINT16)((Value << 8) | (Value >> 8)); }

UINT32 SwapBytes32(UINT32 Value) {
  return ((Value & 0x000000FFu) << 24) | ((Value & 0x0000FF00u) << 8) | ((Value & 0x00FF0000u) >> 8) |
         ((Value & 0xFF000000u) >> 24);
}

UINT64 SwapBytes64(UINT64 Value) {
  return ((UINT64)SwapBytes32((UINT32)Value) << 32) | SwapBytes32((UINT32)(Value >> 32));
}

// The compiler turns these fixed-size copies into single loads and stores where the CPU allows it.
UINT16 ReadUnaligned16(CONST UINT16 *Buffer) {
  UINT16 Value;
  __builtin_memcpy(&Value, Buffer, sizeof(Value));
  return Value;
}

UINT32 ReadUnaligned32(CONST UINT32 *Buffer) {
  UINT32 Value;
  __builtin_memcpy(&Value, Buffer, sizeof(Value));
  return Value;
}

UINT64 ReadUnaligned64(CONST UINT64 *Buffer) {
  UINT64 Value;
  __builtin_memcpy(&Value, Buffer, sizeof(Value));
  return Value;
}

UINT16 WriteUnaligned16(UINT16 *Buffer, UINT16 Value) {
  __builtin_memcpy(Buffer, &Value, sizeof(Value));
  return Value;
}

UINT32 WriteUnaligned32(UINT32 *Buffer, UINT32 Value) {
  __builtin_memcpy(Buffer, &Value, sizeof(Value));
  return Value;
}

UINT64 WriteUnaligned64(UINT64 *Buffer, UINT64 Value) {
  __builtin_memcpy(Buffer, &Value, sizeof(Value));
  return Value;
}

// Shifts by 64 or more leave nothing of the operand.
UINT64 LShiftU64(UINT64 Operand, UINTN Count) { return Count >= 64 ? 0 : Operand << Count; }

UINT64 RShiftU64(UINT64 Operand, UINTN Count) { return Count >= 64 ? 0 : Operand >> Count; }

// Division by zero gives a quotient of 0 and leaves the dividend as the remainder, which is what the
// AArch64 divide instruction produces; the host build behaves the same instead of trapping.
UINT64 DivU64x32(UINT64 Dividend, UINT32 Divisor) { return Divisor == 0 ? 0 : Dividend / Divisor; }

UINT64 DivU64x32Remainder(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder) {
  if (Divisor == 0) {
    if (Remainder != NULL) {
      *Remainder = (UINT32)Dividend;
    }
    return 0;
  }
  if (Remainder != NULL) {
    *Remainder = (UINT32)(Dividend % Divisor);
  }
  return Dividend / Divisor;
}

UINT64 MultU64x32(UINT64 Multiplicand, UINT32 Multiplier) { return Multiplicand * Multiplier; }

INTN HighBitSet64(UINT64 Operand) { return Operand == 0 ? -1 : 63 - __builtin_clzll(Operand); }

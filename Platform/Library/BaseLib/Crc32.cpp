// CRC-32 as the UEFI table headers and GPT use it: reflected polynomial 0xEDB88320, initial value and final
// XOR 0xFFFFFFFF.
#include <Library/BaseLib.h>

namespace {

struct CRC32_TABLE {
  UINT32 Entry[256];
};

constexpr CRC32_TABLE BuildCrc32Table() {
  CRC32_TABLE Table{};
  for (UINT32 Index = 0; Index < 256; Index++) {
    UINT32 Value = Index;
    for (int Bit = 0; Bit < 8; Bit++) {
      Value = (Value & 1) ? (Value >> 1) ^ 0xEDB88320u : Value >> 1;
    }
    Table.Entry[Index] = Value;
  }
  return Table;
}

// Built by the compiler; lies in read-only data.
constexpr CRC32_TABLE mCrc32Table = BuildCrc32Table();
static_assert(mCrc32Table.Entry[1] == 0x77073096u, "CRC-32 table");

}  // namespace

UINT32 CalculateCrc32(CONST VOID *Buffer, UINTN Length) {
  CONST UINT8 *Bytes = (CONST UINT8 *)Buffer;
  UINT32 Crc = 0xFFFFFFFFu;
  for (UINTN Index = 0; Index < Length; Index++) {
    Crc = mCrc32Table.Entry[(Crc ^ Bytes[Index]) & 0xFF] ^ (Crc >> 8);
  }
  return Crc ^ 0xFFFFFFFFu;
}

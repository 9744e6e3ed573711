// Memory-mapped register access, host back end: every access goes to the simulated phone's device models.
#include <Library/HostCpuHooks.h>
#include <Library/IoLib.h>

// The second argument is the access width in bytes, and the cast narrows the hook's result to that
// width.
UINT8 MmioRead8(UINTN Address) { return (UINT8)HostCpuMmioRead(Address, 1); }
UINT16 MmioRead16(UINTN Address) { return (UINT16)HostCpuMmioRead(Address, 2); }
UINT32 MmioRead32(UINTN Address) { return (UINT32)HostCpuMmioRead(Address, 4); }
UINT64 MmioRead64(UINTN Address) { return HostCpuMmioRead(Address, 8); }

// The result is the caller's value; the register is not read back.
UINT8 MmioWrite8(UINTN Address, UINT8 Value) {
  HostCpuMmioWrite(Address, 1, Value);
  return Value;
}
UINT16 MmioWrite16(UINTN Address, UINT16 Value) {
  HostCpuMmioWrite(Address, 2, Value);
  return Value;
}
UINT32 MmioWrite32(UINTN Address, UINT32 Value) {
  HostCpuMmioWrite(Address, 4, Value);
  return Value;
}
UINT64 MmioWrite64(UINTN Address, UINT64 Value) {
  HostCpuMmioWrite(Address, 8, Value);
  return Value;
}

// The device model sees a 4-byte read and then a 4-byte write, even if no bit changes.
UINT32 MmioOr32(UINTN Address, UINT32 OrData) { return MmioWrite32(Address, MmioRead32(Address) | OrData); }
UINT32 MmioAnd32(UINTN Address, UINT32 AndData) { return MmioWrite32(Address, MmioRead32(Address) & AndData); }
// The mask is applied before the OR: 0x1234 with AndData 0xFF00 and OrData 0x56 writes 0x1256.
UINT32 MmioAndThenOr32(UINTN Address, UINT32 AndData, UINT32 OrData) {
  return MmioWrite32(Address, (MmioRead32(Address) & AndData) | OrData);
}

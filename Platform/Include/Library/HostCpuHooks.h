// The host back end of the CPU-level operations: calls into the simulated phone that loads the image.
// These are the only symbols an image module may take from its host besides the memory functions and the
// named dependencies.
#pragma once
#include <Uefi/UefiBaseType.h>

extern "C" {
UINT64 HostCpuMmioRead(UINT64 Address, UINT32 Width);
VOID HostCpuMmioWrite(UINT64 Address, UINT32 Width, UINT64 Value);
UINT64 HostCpuReadCounter(VOID);
UINT64 HostCpuCounterProperties(UINT64 *StartValue, UINT64 *EndValue);
VOID HostCpuWaitTicks(UINT64 Ticks);
VOID HostCpuSetInterrupts(BOOLEAN Enabled);
VOID HostCpuWaitForInterrupt(VOID);
[[noreturn]] VOID HostCpuDeadLoop(VOID);
VOID HostCpuSmc(UINTN Args[8]);
VOID *HostCpuPhysToPtr(UINT64 Address);
}

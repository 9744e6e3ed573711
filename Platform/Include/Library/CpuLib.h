// CPU-level operations: dead loop, interrupts, barriers, cache maintenance, secure-monitor calls, physical addresses.
#pragma once
#include <Uefi/UefiBaseType.h>

[[noreturn]] VOID CpuDeadLoop(VOID);
VOID CpuPause(VOID);
// The processor's interrupt mask (IRQs): enabling lets a pending interrupt in at once.
VOID EnableInterrupts(VOID);
VOID DisableInterrupts(VOID);
// Waits for an interrupt (wfi). It may return early; a pending interrupt is taken first when interrupts are
// enabled, and wakes it without being taken when they are not.
VOID CpuSleep(VOID);
VOID MemoryFence(VOID);
VOID ArmDataSynchronizationBarrier(VOID);
VOID ArmInstructionSynchronizationBarrier(VOID);
VOID WriteBackInvalidateDataCacheRange(VOID *Address, UINTN Length);
VOID InvalidateDataCacheRange(VOID *Address, UINTN Length);

// SMC calling convention: Arg0 carries the function id in and the status out.
typedef struct {
  UINTN Arg0;
  UINTN Arg1;
  UINTN Arg2;
  UINTN Arg3;
  UINTN Arg4;
  UINTN Arg5;
  UINTN Arg6;
  UINTN Arg7;
} ARM_SMC_ARGS;
VOID ArmCallSmc(ARM_SMC_ARGS *Args);

// Arm TRNG firmware interface: 64 random bits in Arg3 (Arg1 = 64 on the call).
#define ARM_SMC_ID_TRNG_RND64 0xC4000053

// Turns a physical address into a pointer the image may use (the identity on the phone).
VOID *PhysicalAddressToPointer(EFI_PHYSICAL_ADDRESS Address);

// CPU-level operations, AArch64 back end.
#include <Library/CpuLib.h>

// Issues each CPU operation as inline assembly, mostly with a memory clobber so that the compiler
// keeps memory accesses on their side of it. The two range functions step through whole cache
// lines, sized from ctr_el0, and finish with a barrier that waits for the maintenance to complete.
VOID CpuDeadLoop(VOID) {
  for (;;) {
    __asm__ volatile("wfi" ::: "memory");
  }
}

VOID CpuPause(VOID) { __asm__ volatile("yield"); }

VOID EnableInterrupts(VOID) { __asm__ volatile("msr daifclr, #2\n isb" ::: "memory"); }

VOID DisableInterrupts(VOID) { __asm__ volatile("msr daifset, #2\n isb" ::: "memory"); }

// The dsb completes earlier memory accesses before the core starts to wait.
VOID CpuSleep(VOID) { __asm__ volatile("dsb sy\n wfi" ::: "memory"); }

VOID MemoryFence(VOID) { __asm__ volatile("dmb sy" ::: "memory"); }

VOID ArmDataSynchronizationBarrier(VOID) { __asm__ volatile("dsb sy" ::: "memory"); }

VOID ArmInstructionSynchronizationBarrier(VOID) { __asm__ volatile("isb" ::: "memory"); }

static UINTN DataCacheLineSize(VOID) {
  UINT64 Ctr;
  __asm__ volatile("mrs %0, ctr_el0" : "=r"(Ctr));
  // Bits 16 to 19 hold the log2 of the smallest data line in 4-byte words: a field of 4 gives 4 <<
  // 4 = 64 bytes.
  return (UINTN)4 << ((Ctr >> 16) & 0xF);
}

VOID WriteBackInvalidateDataCacheRange(VOID *Address, UINTN Length) {
  UINTN Line = DataCacheLineSize();
  // Rounding down relies on a power-of-two line size. With 64-byte lines, address 0x1030 and
  // length 0x20 clean the lines at 0x1000 and 0x1040.
  for (UINTN At = (UINTN)Address & ~(Line - 1); At < (UINTN)Address + Length; At += Line) {
    __asm__ volatile("dc civac, %0" ::"r"(At) : "memory");
  }
  ArmDataSynchronizationBarrier();
}

VOID InvalidateDataCacheRange(VOID *Address, UINTN Length) {
  UINTN Line = DataCacheLineSize();
  for (UINTN At = (UINTN)Address & ~(Line - 1); At < (UINTN)Address + Length; At += Line) {
    __asm__ volatile("dc ivac, %0" ::"r"(At) : "memory");
  }
  ArmDataSynchronizationBarrier();
}

VOID ArmCallSmc(ARM_SMC_ARGS *Args) {
  // The SMC convention fixes which register holds which argument; the read-write operands bring
  // the results back in the same ones.
  register UINTN X0 __asm__("x0") = Args->Arg0;
  register UINTN X1 __asm__("x1") = Args->Arg1;
  register UINTN X2 __asm__("x2") = Args->Arg2;
  register UINTN X3 __asm__("x3") = Args->Arg3;
  register UINTN X4 __asm__("x4") = Args->Arg4;
  register UINTN X5 __asm__("x5") = Args->Arg5;
  register UINTN X6 __asm__("x6") = Args->Arg6;
  register UINTN X7 __asm__("x7") = Args->Arg7;
  __asm__ volatile("smc #0"
                   : "+r"(X0), "+r"(X1), "+r"(X2), "+r"(X3), "+r"(X4), "+r"(X5), "+r"(X6), "+r"(X7)
                   :
                   : "memory");
  Args->Arg0 = X0;
  Args->Arg1 = X1;
  Args->Arg2 = X2;
  Args->Arg3 = X3;
  Args->Arg4 = X4;
  Args->Arg5 = X5;
  Args->Arg6 = X6;
  Args->Arg7 = X7;
}

VOID *PhysicalAddressToPointer(EFI_PHYSICAL_ADDRESS Address) { return (VOID *)(UINTN)Address; }

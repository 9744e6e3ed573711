// CPU-level operations, host back end: the simulated phone plays the processor.
#include <Library/CpuLib.h>
#include <Library/HostCpuHooks.h>

// Hands the operations with an effect outside the program, such as masking interrupts, waiting and
// secure calls, to host hooks, and turns barriers and cache maintenance into sequentially
// consistent fences. The pause does nothing.
VOID CpuDeadLoop(VOID) { HostCpuDeadLoop(); }

VOID CpuPause(VOID) {}

VOID EnableInterrupts(VOID) { HostCpuSetInterrupts(TRUE); }

VOID DisableInterrupts(VOID) { HostCpuSetInterrupts(FALSE); }

VOID CpuSleep(VOID) { HostCpuWaitForInterrupt(); }

VOID MemoryFence(VOID) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

VOID ArmDataSynchronizationBarrier(VOID) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

VOID ArmInstructionSynchronizationBarrier(VOID) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// Host memory is coherent: cache maintenance has nothing to do beyond ordering.
VOID WriteBackInvalidateDataCacheRange(VOID *, UINTN) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

VOID InvalidateDataCacheRange(VOID *, UINTN) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

VOID ArmCallSmc(ARM_SMC_ARGS *Args) {
  UINTN Words[8] = {Args->Arg0, Args->Arg1, Args->Arg2, Args->Arg3, Args->Arg4, Args->Arg5, Args->Arg6, Args->Arg7};
  // Words carries the arguments in and the results out, so Args is updated only after the hook
  // returns.
  HostCpuSmc(Words);
  Args->Arg0 = Words[0];
  Args->Arg1 = Words[1];
  Args->Arg2 = Words[2];
  Args->Arg3 = Words[3];
  Args->Arg4 = Words[4];
  Args->Arg5 = Words[5];
  Args->Arg6 = Words[6];
  Args->Arg7 = Words[7];
}

// A simulated physical address need not be a host pointer, so the hook translates it instead of a
// plain cast.
VOID *PhysicalAddressToPointer(EFI_PHYSICAL_ADDRESS Address) { return HostCpuPhysToPtr(Address); }

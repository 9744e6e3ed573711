// Thin wrappers over the bound kernel-interface table's operations, and named locks: the kernel's lock
// operations where the table offers them, else a local lock built on the kernel's mutexes.
#pragma once
#include <Uefi.h>

#include <Protocol/KernelIface.h>

// What the INT32 wrappers answer without a bound table, and KernelInterruptConfigure on an old one.
#define LOCK_LIB_NO_KERNEL (-3)
#define LOCK_LIB_NOT_SUPPORTED (-7)

// Each wrapper reads the bound table on every call. Without one the creators answer NULL, the INT32
// operations LOCK_LIB_NO_KERNEL, KernelMutexIsOwned FALSE, and the others do nothing.
VOID KernelInterruptRegister(UINT32 Irq, KernelIrqHandler Handler, VOID *Context);
INT32 KernelInterruptMask(UINT32 Irq);
INT32 KernelInterruptDone(UINT32 Irq);
// LOCK_LIB_NOT_SUPPORTED, without a call, when the table's version is 0x10000 or lower.
INT32 KernelInterruptConfigure(UINT32 Irq, UINT32 Trigger, UINT32 Polarity);
VOID *KernelThreadCreate(CHAR8 *Name, KernelThreadEntry Entry, VOID *Arg, UINT32 Priority, UINT32 StackSize);
INT32 KernelThreadStart(VOID *Thread);
// Thread slot 7: pins the thread to a processor.
VOID KernelThreadOp7(VOID *Thread, UINT32 Cpu);
// Thread slot 11: detaches the thread.
INT32 KernelThreadOp11(VOID *Thread);
VOID *KernelEventCreate(UINT32 Reserved, BOOLEAN Signalled, UINT32 Flags);
// Event slot 1: destroys the event.
VOID KernelEventOp1(VOID *Event);
INT32 KernelEventWait(VOID *Event);
INT32 KernelEventSignal(VOID *Event, BOOLEAN Reschedule);
VOID *KernelMutexCreate(UINT64 PackedName);
VOID KernelMutexDestroy(VOID *Mutex);
INT32 KernelMutexLock(VOID *Mutex);
INT32 KernelMutexUnlock(VOID *Mutex);
BOOLEAN KernelMutexIsOwned(VOID *Mutex);

// The local lock: pool-allocated and zeroed, owned by the caller until it is destroyed.
#define LOCAL_LOCK_SIGNATURE 0x6B636F4C  // "Lock"
#define LOCAL_LOCK_RECURSIVE 0x1
#define LOCAL_LOCK_NAMED 0x2

typedef struct {
  UINT32 Signature;
  UINT32 Flags;
  VOID *Mutex;
  UINT64 Depth;      // current recursion depth (recursive locks)
  UINT32 MaxDepth;   // the deepest recursion seen
  UINT32 NestCount;  // nested acquisitions
} LocalLock;
static_assert(offsetof(LocalLock, Signature) == 0 && offsetof(LocalLock, Flags) == 4 &&
                  offsetof(LocalLock, Mutex) == 8 && offsetof(LocalLock, Depth) == 16 &&
                  offsetof(LocalLock, MaxDepth) == 24 && offsetof(LocalLock, NestCount) == 28 &&
                  sizeof(LocalLock) == 32,
              "local lock layout");

// Named locks. The kernel's lock operations are used when the table's version is KERNEL_IFACE_LOCK_OPS_VERSION
// or higher and it carries them; otherwise the local lock. Destroy, acquire and release make the same choice
// on every call, so a lock is always handled by the implementation that made it.
EFI_STATUS LockInit(CHAR8 *Name, LOCK **Lock);
EFI_STATUS RecursiveLockInit(CHAR8 *Name, LOCK **Lock);
VOID LockDestroy(LOCK *Lock);
VOID LockAcquire(LOCK *Lock);
VOID LockRelease(LOCK *Lock);

// The local fallback. Names are packed into the kernel mutex's name: at most 8 characters, up to the first NUL.
LocalLock *LocalLockCreate(CHAR8 *Name);
LocalLock *LocalRecursiveLockCreate(CHAR8 *Name);
VOID LocalLockDestroy(LocalLock *Lock);
VOID LocalLockAcquire(LocalLock *Lock);
// Releasing a recursive lock that the calling thread does not hold, or whose depth is 0, is an assertion.
VOID LocalLockRelease(LocalLock *Lock);

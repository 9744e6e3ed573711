// Kernel-interface wrappers and named locks over the table that VxIfaceTable bound.
#include <Library/DebugLib.h>
#include <Library/LockLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/VxIfaceTable.h>

// ---- Wrappers: every call reads the bound table afresh ----

static KERNEL_INTERRUPT_OPS *InterruptOps(VOID) { return gVxIfaceTable == NULL ? NULL : gVxIfaceTable->Interrupt; }
static KERNEL_THREAD_OPS *ThreadOps(VOID) { return gVxIfaceTable == NULL ? NULL : gVxIfaceTable->Thread; }
static KERNEL_EVENT_OPS *EventOps(VOID) { return gVxIfaceTable == NULL ? NULL : gVxIfaceTable->Event; }
static KERNEL_MUTEX_OPS *MutexOps(VOID) { return gVxIfaceTable == NULL ? NULL : gVxIfaceTable->Mutex; }

// Has no result, so the caller gets no sign when an unbound table drops the registration.
VOID KernelInterruptRegister(UINT32 Irq, KernelIrqHandler Handler, VOID *Context) {
  KERNEL_INTERRUPT_OPS *Ops = InterruptOps();
  if (Ops != NULL) {
    Ops->Register(Irq, Handler, Context);
  }
}

INT32 KernelInterruptMask(UINT32 Irq) {
  KERNEL_INTERRUPT_OPS *Ops = InterruptOps();
  return Ops == NULL ? LOCK_LIB_NO_KERNEL : Ops->Mask(Irq);
}

INT32 KernelInterruptDone(UINT32 Irq) {
  KERNEL_INTERRUPT_OPS *Ops = InterruptOps();
  return Ops == NULL ? LOCK_LIB_NO_KERNEL : Ops->Done(Irq);
}

INT32 KernelInterruptConfigure(UINT32 Irq, UINT32 Trigger, UINT32 Polarity) {
  KERNEL_INTERRUPT_OPS *Ops = InterruptOps();
  if (Ops == NULL) {
    return LOCK_LIB_NO_KERNEL;
  }
  // Ops is non-NULL only when the table is bound, so Version can be read without another check.
  // The limit itself is excluded: a table exactly at KERNEL_IFACE_CONFIGURE_AFTER_VERSION still
  // gets LOCK_LIB_NOT_SUPPORTED.
  if (gVxIfaceTable->Version <= KERNEL_IFACE_CONFIGURE_AFTER_VERSION) {
    return LOCK_LIB_NOT_SUPPORTED;
  }
  return Ops->Configure(Irq, Trigger, Polarity);
}

VOID *KernelThreadCreate(CHAR8 *Name, KernelThreadEntry Entry, VOID *Arg, UINT32 Priority, UINT32 StackSize) {
  KERNEL_THREAD_OPS *Ops = ThreadOps();
  return Ops == NULL ? NULL : Ops->Create(Name, Entry, Arg, Priority, StackSize);
}

INT32 KernelThreadStart(VOID *Thread) {
  KERNEL_THREAD_OPS *Ops = ThreadOps();
  return Ops == NULL ? LOCK_LIB_NO_KERNEL : Ops->Start(Thread);
}

// Pins Thread to Cpu.
VOID KernelThreadOp7(VOID *Thread, UINT32 Cpu) {
  KERNEL_THREAD_OPS *Ops = ThreadOps();
  if (Ops != NULL) {
    Ops->PinToCpu(Thread, Cpu);
  }
}

// Detaches Thread.
INT32 KernelThreadOp11(VOID *Thread) {
  KERNEL_THREAD_OPS *Ops = ThreadOps();
  return Ops == NULL ? LOCK_LIB_NO_KERNEL : Ops->Detach(Thread);
}

VOID *KernelEventCreate(UINT32 Reserved, BOOLEAN Signalled, UINT32 Flags) {
  KERNEL_EVENT_OPS *Ops = EventOps();
  return Ops == NULL ? NULL : Ops->Create(Reserved, Signalled, Flags);
}

// Destroys Event; does nothing when no table is bound.
VOID KernelEventOp1(VOID *Event) {
  KERNEL_EVENT_OPS *Ops = EventOps();
  if (Ops != NULL) {
    Ops->Destroy(Event);
  }
}

INT32 KernelEventWait(VOID *Event) {
  KERNEL_EVENT_OPS *Ops = EventOps();
  return Ops == NULL ? LOCK_LIB_NO_KERNEL : Ops->Wait(Event);
}

INT32 KernelEventSignal(VOID *Event, BOOLEAN Reschedule) {
  KERNEL_EVENT_OPS *Ops = EventOps();
  return Ops == NULL ? LOCK_LIB_NO_KERNEL : Ops->Signal(Event, Reschedule);
}

VOID *KernelMutexCreate(UINT64 PackedName) {
  KERNEL_MUTEX_OPS *Ops = MutexOps();
  return Ops == NULL ? NULL : Ops->Create(PackedName);
}

VOID KernelMutexDestroy(VOID *Mutex) {
  KERNEL_MUTEX_OPS *Ops = MutexOps();
  if (Ops != NULL) {
    Ops->Destroy(Mutex);
  }
}

INT32 KernelMutexLock(VOID *Mutex) {
  KERNEL_MUTEX_OPS *Ops = MutexOps();
  return Ops == NULL ? LOCK_LIB_NO_KERNEL : Ops->Lock(Mutex);
}

INT32 KernelMutexUnlock(VOID *Mutex) {
  KERNEL_MUTEX_OPS *Ops = MutexOps();
  return Ops == NULL ? LOCK_LIB_NO_KERNEL : Ops->Unlock(Mutex);
}

BOOLEAN KernelMutexIsOwned(VOID *Mutex) {
  KERNEL_MUTEX_OPS *Ops = MutexOps();
  // Only bit 0 of the kernel's answer counts: 2 gives FALSE, 3 gives TRUE.
  return Ops == NULL ? FALSE : (BOOLEAN)(Ops->IsOwned(Mutex) & 1);
}

// ---- Named locks ----

// The kernel's lock operations, when the bound table is new enough to carry them and does. Word 11 is read
// only on such a table: an older one may end before it.
static KERNEL_LOCK_OPS *KernelLockOps(VOID) {
  KernelIfaceTable *Table = gVxIfaceTable;
  if (Table == NULL || Table->Version < KERNEL_IFACE_LOCK_OPS_VERSION) {
    return NULL;
  }
  return Table->Lock;
}

// Character i of the name in bits 8i..8i+7, up to the first NUL, at most 8 characters; NULL packs to 0.
static UINT64 PackLockName(CONST CHAR8 *Name) {
  UINT64 Packed = 0;
  if (Name == NULL) {
    return 0;
  }
  for (UINTN Index = 0; Index < 8 && Name[Index] != '\0'; Index++) {
    // Where CHAR8 is signed, the UINT8 cast keeps a character of 0x80 or above from sign-extending
    // over the higher bytes. "ipcc" packs to 0x63637069, with 'i' (0x69) lowest.
    Packed |= (UINT64)(UINT8)Name[Index] << (8 * Index);
  }
  return Packed;
}

// Takes the mutex first and the record second, so an unbound table ends here with NULL before
// memory is allocated.
static LocalLock *CreateLocalLock(CHAR8 *Name, UINT32 Flags) {
  UINT64 Packed = PackLockName(Name);
  VOID *Mutex = KernelMutexCreate(Packed);
  if (Mutex == NULL) {
    return NULL;
  }
  LocalLock *Lock = (LocalLock *)AllocateZeroPool(sizeof(LocalLock));
  if (Lock == NULL) {
    // Only a mutex with packed name 0 belongs to this lock alone. A named one may already serve
    // another lock, so it stays even though this creation failed.
    if (Packed == 0) {
      KernelMutexDestroy(Mutex);
    }
    return NULL;
  }
  Lock->Mutex = Mutex;
  Lock->Signature = LOCAL_LOCK_SIGNATURE;
  // The packed value decides, not the pointer: an empty name counts as unnamed just as NULL does.
  // The depth counters keep the zeros from AllocateZeroPool.
  Lock->Flags = Flags | (Packed != 0 ? LOCAL_LOCK_NAMED : 0);
  return Lock;
}

LocalLock *LocalLockCreate(CHAR8 *Name) { return CreateLocalLock(Name, 0); }

LocalLock *LocalRecursiveLockCreate(CHAR8 *Name) { return CreateLocalLock(Name, LOCAL_LOCK_RECURSIVE); }

VOID LocalLockDestroy(LocalLock *Lock) {
  if (Lock == NULL) {
    return;
  }
  // A named lock's mutex is left to the kernel: other locks of the same name may share it.
  if ((Lock->Flags & LOCAL_LOCK_NAMED) == 0 && Lock->Mutex != NULL) {
    // A caller may destroy an unnamed lock it still holds; the mutex is unlocked once, whatever
    // Depth says, before it is destroyed.
    if (KernelMutexIsOwned(Lock->Mutex)) {
      KernelMutexUnlock(Lock->Mutex);
    }
    KernelMutexDestroy(Lock->Mutex);
  }
  FreePool(Lock);
}

// A plain lock goes straight to the mutex. A recursive one asks the mutex who owns it and keeps
// the nesting in Depth, so the mutex is locked only at the outermost level.
VOID LocalLockAcquire(LocalLock *Lock) {
  if (Lock == NULL) {
    return;
  }
  if ((Lock->Flags & LOCAL_LOCK_RECURSIVE) == 0) {
    KernelMutexLock(Lock->Mutex);
    return;
  }
  if (KernelMutexIsOwned(Lock->Mutex)) {
    // Re-entry by the owner: counted, the mutex is not locked again.
    if (Lock->Depth == 0) {
      // The caller owns the mutex but did not take it through this lock, for example by locking
      // the handle directly. That hold counts as level 1, so the increment below gives 2.
      Lock->Depth = 1;
    }
    Lock->Depth++;
    if (Lock->Depth > Lock->MaxDepth) {
      Lock->MaxDepth = (UINT32)Lock->Depth;
    }
    // Counts re-entries only: two acquires in a row leave Depth 2, MaxDepth 2 and NestCount 1.
    Lock->NestCount++;
    return;
  }
  KernelMutexLock(Lock->Mutex);
  // Written only once the mutex is held, so Depth changes under the mutex. MaxDepth is not raised
  // here and stays 0 for a lock that is never nested.
  Lock->Depth = 1;
}

VOID LocalLockRelease(LocalLock *Lock) {
  if (Lock == NULL) {
    return;
  }
  if ((Lock->Flags & LOCAL_LOCK_RECURSIVE) == 0) {
    KernelMutexUnlock(Lock->Mutex);
    return;
  }
  // A caller error the lock cannot recover from.
  BOOLEAN HeldByCaller = KernelMutexIsOwned(Lock->Mutex);
  // Ownership comes first because Depth describes the owner's nesting: another thread could read 1
  // there and pass the second check.
  ASSERT(HeldByCaller);
  ASSERT(Lock->Depth > 0);
  // Lowered while the mutex is still held; after the unlock the next owner may already be setting
  // Depth.
  Lock->Depth--;
  if (Lock->Depth == 0) {
    KernelMutexUnlock(Lock->Mutex);
  }
}

// LockInit and RecursiveLockInit.
static EFI_STATUS InitNamedLock(CHAR8 *Name, LOCK **Lock, BOOLEAN Recursive) {
  if (Lock == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *Lock = NULL;
  // Has to be told apart here, because KernelLockOps answers NULL both for an unbound table and
  // for an older one, and a local lock needs a kernel mutex too.
  if (gVxIfaceTable == NULL) {
    return EFI_UNSUPPORTED;
  }
  KERNEL_LOCK_OPS *Ops = KernelLockOps();
  if (Ops != NULL) {
    // The kernel's status is final: a failure is returned as it is, with no attempt at a local
    // lock.
    EFI_STATUS Status = Recursive ? Ops->RecursiveInit(Name, Lock) : Ops->Init(Name, Lock);
    if (EFI_ERROR(Status)) {
      DEBUG((DEBUG_ERROR, "Lockinit failed %r\r\n", Status));
    }
    return Status;
  }
  // Stops only the recursive request; a plain lock on such a table goes on to the local
  // implementation.
  if (Recursive && gVxIfaceTable->Version >= KERNEL_IFACE_LOCK_OPS_VERSION) {
    // A table new enough for lock operations that does not carry them has no recursive lock to give.
    return EFI_UNSUPPORTED;
  }
  DEBUG((DEBUG_ERROR, "Running on older version, using local lib for Locks\r\n"));
  *Lock = (LOCK *)(Recursive ? LocalRecursiveLockCreate(Name) : LocalLockCreate(Name));
  // A failed mutex creation and a failed allocation both end as EFI_UNSUPPORTED.
  return *Lock == NULL ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

EFI_STATUS LockInit(CHAR8 *Name, LOCK **Lock) { return InitNamedLock(Name, Lock, FALSE); }

EFI_STATUS RecursiveLockInit(CHAR8 *Name, LOCK **Lock) { return InitNamedLock(Name, Lock, TRUE); }

// The table is asked again here, and in LockAcquire and LockRelease, since the LOCK pointer does
// not say who made it. A lock must therefore be used under the table it was created with, and one
// from LocalLockCreate belongs to the LocalLock functions.
VOID LockDestroy(LOCK *Lock) {
  KERNEL_LOCK_OPS *Ops = KernelLockOps();
  if (Ops != NULL) {
    Ops->Destroy(Lock);
  } else {
    LocalLockDestroy((LocalLock *)Lock);
  }
}

VOID LockAcquire(LOCK *Lock) {
  KERNEL_LOCK_OPS *Ops = KernelLockOps();
  if (Ops != NULL) {
    Ops->Acquire(Lock);
  } else {
    LocalLockAcquire((LocalLock *)Lock);
  }
}

VOID LockRelease(LOCK *Lock) {
  KERNEL_LOCK_OPS *Ops = KernelLockOps();
  if (Ops != NULL) {
    Ops->Release(Lock);
  } else {
    LocalLockRelease((LocalLock *)Lock);
  }
}

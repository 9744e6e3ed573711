// KernelIfaceTable: the platform's versioned table of interrupt, thread, event, mutex and lock operations.
// It reaches an image as the interface of gKernelIfaceProtocolGuid or, failing that, as the first 64-bit word
// of the data of the GUID HOB gKernelIfaceHobGuid.
//
// The table is a row of 64-bit words; the words this system reads are below, the others are not used. Each
// operations word points to a table of function pointers, slot k at byte 8k. A table of a version below
// KERNEL_IFACE_LOCK_OPS_VERSION may end before word 11: read word 11 only on a newer table.
//
// Concrete types of the operations' arguments:
//   interrupt numbers      UINT32
//   threads, events,
//   mutexes                opaque handles (VOID *), NULL when none was made
//   interrupt handlers     KernelIrqHandler: called with the registered context in interrupt context (it must
//                          not block); a non-zero answer asks the kernel to reschedule once it returns
//   thread entries         KernelThreadEntry: the argument given at creation; the answer is the exit status
//   INT32 results          0 success, negative an error of the kernel
#pragma once
#include <Uefi.h>

#define KERNEL_IFACE_PROTOCOL_GUID \
  {0xB5062BE7, 0x170B, 0x4A32, {0xBE, 0x21, 0x68, 0x92, 0x62, 0xFF, 0x43, 0x99}}
#define KERNEL_IFACE_HOB_GUID \
  {0x8EC2BD8D, 0x56D7, 0x49EF, {0x87, 0x96, 0x63, 0x17, 0x78, 0xF8, 0xEB, 0xF8}}

inline EFI_GUID gKernelIfaceProtocolGuid = KERNEL_IFACE_PROTOCOL_GUID;
inline EFI_GUID gKernelIfaceHobGuid = KERNEL_IFACE_HOB_GUID;

// Version: major in bits 16-31, minor in bits 0-15.
#define KERNEL_IFACE_VERSION(Major, Minor) ((UINT64)(((Major) << 16) | (Minor)))
// Interrupts are configured through the table only when its version is above this one.
#define KERNEL_IFACE_CONFIGURE_AFTER_VERSION KERNEL_IFACE_VERSION(1, 0)
// The lowest version whose lock-operations word (word 11) may be read and used.
#define KERNEL_IFACE_LOCK_OPS_VERSION KERNEL_IFACE_VERSION(1, 5)
// Words a table carries below KERNEL_IFACE_LOCK_OPS_VERSION (words 0-10).
#define KERNEL_IFACE_WORDS_BEFORE_LOCK_OPS 11

// A named lock: the kernel's lock object or the lock library's local lock. Callers do not look inside.
typedef struct _LOCK LOCK;

typedef INT32 (*KernelIrqHandler)(VOID *Context);
typedef INT32 (*KernelThreadEntry)(VOID *Arg);

// KernelEventCreate's Flags: a wait that returns takes the signal with it, and a signal wakes one waiter.
// Without it the event stays signalled until it is destroyed and every signal wakes every waiter.
#define KERNEL_EVENT_AUTO_RESET 0x1

typedef struct {
  // Slot 0: Handler(Context) runs when Irq fires while unmasked. A registered interrupt starts masked.
  VOID (*Register)(UINT32 Irq, KernelIrqHandler Handler, VOID *Context);
  // Slot 1: masks Irq; it stays pending when it fires.
  INT32 (*Mask)(UINT32 Irq);
  // Slot 2: the end of an interrupt's handling: unmasks Irq (a pending one is delivered at once).
  INT32 (*Done)(UINT32 Irq);
  // Slot 3 (versions above 0x10000): Trigger 0 level, 1 edge; Polarity 0 active high.
  INT32 (*Configure)(UINT32 Irq, UINT32 Trigger, UINT32 Polarity);
} KERNEL_INTERRUPT_OPS;
static_assert(offsetof(KERNEL_INTERRUPT_OPS, Mask) == 8 * 1 && offsetof(KERNEL_INTERRUPT_OPS, Done) == 8 * 2 &&
                  offsetof(KERNEL_INTERRUPT_OPS, Configure) == 8 * 3,
              "interrupt slots 0-3");

typedef struct {
  // Slot 0: a thread that runs Entry(Arg) once started; Priority and StackSize are the kernel's.
  VOID *(*Create)(CHAR8 *Name, KernelThreadEntry Entry, VOID *Arg, UINT32 Priority, UINT32 StackSize);
  // Slot 1: makes a created thread runnable.
  INT32 (*Start)(VOID *Thread);
  VOID *Slot2To6[5];
  // Slot 7 (KernelThreadOp7): pins the thread to processor Cpu.
  VOID (*PinToCpu)(VOID *Thread, UINT32 Cpu);
  VOID *Slot8To10[3];
  // Slot 11 (KernelThreadOp11): detaches the thread: nobody waits for its exit status.
  INT32 (*Detach)(VOID *Thread);
} KERNEL_THREAD_OPS;
static_assert(offsetof(KERNEL_THREAD_OPS, Start) == 8 * 1 && offsetof(KERNEL_THREAD_OPS, PinToCpu) == 8 * 7 &&
                  offsetof(KERNEL_THREAD_OPS, Detach) == 8 * 11,
              "thread slots 0, 1, 7, 11");

typedef struct {
  // Slot 0: an event, signalled at once when Signalled is TRUE; Flags: KERNEL_EVENT_AUTO_RESET. Reserved is 0.
  VOID *(*Create)(UINT32 Reserved, BOOLEAN Signalled, UINT32 Flags);
  // Slot 1 (KernelEventOp1): destroys the event.
  VOID (*Destroy)(VOID *Event);
  VOID *Slot2;
  // Slot 3: blocks until the event is signalled.
  INT32 (*Wait)(VOID *Event);
  VOID *Slot4;
  // Slot 5: signals the event; Reschedule TRUE lets the woken threads run before the caller goes on.
  INT32 (*Signal)(VOID *Event, BOOLEAN Reschedule);
} KERNEL_EVENT_OPS;
static_assert(offsetof(KERNEL_EVENT_OPS, Destroy) == 8 * 1 && offsetof(KERNEL_EVENT_OPS, Wait) == 8 * 3 &&
                  offsetof(KERNEL_EVENT_OPS, Signal) == 8 * 5,
              "event slots 0, 1, 3, 5");

typedef struct {
  // Slot 0: a mutex named by up to 8 packed characters (0: unnamed).
  VOID *(*Create)(UINT64 PackedName);
  // Slot 1.
  VOID (*Destroy)(VOID *Mutex);
  // Slot 2: blocks until the calling thread owns the mutex.
  INT32 (*Lock)(VOID *Mutex);
  VOID *Slot3;
  // Slot 4: only the owner may unlock.
  INT32 (*Unlock)(VOID *Mutex);
  // Slot 5: bit 0 of the answer tells whether the calling thread owns the mutex; the other bits are undefined.
  UINT32 (*IsOwned)(VOID *Mutex);
} KERNEL_MUTEX_OPS;
static_assert(offsetof(KERNEL_MUTEX_OPS, Destroy) == 8 * 1 && offsetof(KERNEL_MUTEX_OPS, Lock) == 8 * 2 &&
                  offsetof(KERNEL_MUTEX_OPS, Unlock) == 8 * 4 && offsetof(KERNEL_MUTEX_OPS, IsOwned) == 8 * 5,
              "mutex slots 0, 1, 2, 4, 5");

typedef struct {
  EFI_STATUS (*Init)(CHAR8 *Name, LOCK **Lock);           // slot 0
  EFI_STATUS (*RecursiveInit)(CHAR8 *Name, LOCK **Lock);  // slot 1
  VOID (*Destroy)(LOCK *Lock);                            // slot 2
  VOID (*Acquire)(LOCK *Lock);                            // slot 3
  VOID (*Release)(LOCK *Lock);                            // slot 4
} KERNEL_LOCK_OPS;
static_assert(offsetof(KERNEL_LOCK_OPS, Release) == 8 * 4, "lock slots 0-4");

typedef struct {
  UINT64 Version;                    // word 0
  KERNEL_INTERRUPT_OPS *Interrupt;   // word 1
  UINT64 Word2;
  KERNEL_THREAD_OPS *Thread;         // word 3
  KERNEL_EVENT_OPS *Event;           // word 4
  KERNEL_MUTEX_OPS *Mutex;           // word 5
  UINT64 Words6To10[5];
  KERNEL_LOCK_OPS *Lock;             // word 11, may be NULL; only on versions from KERNEL_IFACE_LOCK_OPS_VERSION
} KernelIfaceTable;
static_assert(offsetof(KernelIfaceTable, Interrupt) == 8 * 1 && offsetof(KernelIfaceTable, Thread) == 8 * 3 &&
                  offsetof(KernelIfaceTable, Event) == 8 * 4 && offsetof(KernelIfaceTable, Mutex) == 8 * 5 &&
                  offsetof(KernelIfaceTable, Lock) == 8 * 11,
              "kernel-interface words 0, 1, 3, 4, 5, 11");
static_assert(offsetof(KernelIfaceTable, Lock) == 8 * KERNEL_IFACE_WORDS_BEFORE_LOCK_OPS,
              "older tables end before the lock-operations word");

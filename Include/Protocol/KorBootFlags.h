// KorBootFlagsProtocol: 21 numbered boot flags evaluated on demand from registered sponsors.
#pragma once
#include <Uefi.h>

#define KOR_BOOT_FLAGS_PROTOCOL_GUID \
  {0x97EE6BE1, 0xB96A, 0x45E3, {0xB1, 0x6F, 0xE3, 0x01, 0xEB, 0x92, 0x71, 0xBF}}
#define KOR_BOOT_FLAGS_PROTOCOL_REVISION 0x10000

// Flags are numbered from 0, so 21 of them end at 20; numbers 11 and 13 to 20 get no name below.
#define BOOT_FLAG_COUNT 21
#define BOOT_FLAG_EXTRAS_SIZE 128

// Flag numbers whose meaning the system's sponsors and queries fix.
#define BOOT_FLAG_KEY_PRESSED 0
#define BOOT_FLAG_HARDWARE_RESET 1
#define BOOT_FLAG_WATCHDOG_RESET 2
#define BOOT_FLAG_SYSTEM_REBOOT 3
#define BOOT_FLAG_RTC_ALARM 4
#define BOOT_FLAG_CABLE_POWER_ON 5
#define BOOT_FLAG_POWER_KEY 6
#define BOOT_FLAG_POWER_CUT 7
#define BOOT_FLAG_POWER_UP_REASON 8
#define BOOT_FLAG_BOOT_MODE 9
#define BOOT_FLAG_SOL_WARNING 10
#define BOOT_FLAG_ALARM_REQUEST 12

// Sponsor registration modes.
#define BOOT_FLAG_SPONSOR_ADD 0
#define BOOT_FLAG_SPONSOR_EXCLUSIVE 1
#define BOOT_FLAG_SPONSOR_REMOVE 2

typedef BOOLEAN (*BootFlagSponsorFn)(UINT32 Index, VOID *Context);
// The watcher gets only the flag's number, so it must call GetFlag if it needs the value, and its
// void return cannot veto anything.
typedef VOID (*BootFlagWatcherFn)(UINT32 Index, VOID *Context);
typedef INT32 (*BootFlagVisitFn)(UINT32 Index, VOID *Context);

// Member order is a binary contract between images: Revision fills the first 8 bytes, so operation
// k sits at byte 8k (GetFlag at 8, RefreshFlag at 64). Reordering members would make separately
// built callers reach the wrong function.
typedef struct {
  UINT64 Revision;
  BOOLEAN (*GetFlag)(UINT32 Index, CHAR8 *Filter, BOOLEAN Default);
  EFI_STATUS (*SetFlagSponsor)(UINT32 Index, BootFlagSponsorFn Callback, VOID *Context, UINT32 Mode, CHAR8 *Name);
  EFI_STATUS (*AddFlagWatcher)(UINT32 Index, BootFlagWatcherFn Callback, VOID *Context, CHAR8 *Name);
  // No Context is passed, so a caller cannot single out one of two registrations that differ only
  // in context.
  EFI_STATUS (*RemoveFlagWatcher)(UINT32 Index, BootFlagWatcherFn Callback, CHAR8 *Name);
  EFI_STATUS (*ForEachFlag)(BootFlagVisitFn Callback, VOID *Context);
  CHAR8 *(*GetFlagExtras)(UINT32 Index, CHAR8 *Key, CHAR8 *Buffer, UINTN Size);
  CHAR8 *(*AddFlagExtras)(UINT32 Index, CHAR8 *Csv);
  EFI_STATUS (*RefreshFlag)(UINT32 Index);
} KOR_BOOT_FLAGS_PROTOCOL;

static_assert(offsetof(KOR_BOOT_FLAGS_PROTOCOL, GetFlag) == 8 * 1, "slot 1");
// An operation added or dropped before this one shifts it off byte 64 and stops the build.
static_assert(offsetof(KOR_BOOT_FLAGS_PROTOCOL, RefreshFlag) == 8 * 8, "slot 8");

inline EFI_GUID gKorBootFlagsProtocolGuid = KOR_BOOT_FLAGS_PROTOCOL_GUID;

// BootFlagsLib: binds to KorBootFlagsProtocol lazily, once per image, and forwards to four of its operations.
#include <stdarg.h>

#include <Library/BootFlagsLib.h>
#include <Library/DebugLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

// The wrappers call straight through the pointer BootFlagsGetProtocol returns, so they depend on
// its assertion to stop the image before a NULL interface is used.
static KOR_BOOT_FLAGS_PROTOCOL *mProtocol = NULL;

KOR_BOOT_FLAGS_PROTOCOL *BootFlagsGetProtocol(VOID) {
  if (mProtocol != NULL) {
    return mProtocol;
  }
  EFI_GUID Guid = gKorBootFlagsProtocolGuid;
  EFI_STATUS Status = gBS->LocateProtocol(&Guid, NULL, (VOID **)&mProtocol);
  // A lookup can succeed and still yield a NULL interface, so the status alone is not enough.
  if (!(Status == 0 && mProtocol != NULL)) {
    DebugAssert("BootFlagsLib", __LINE__, "Status == 0 && mProtocol != ((void *) 0)");
  }
  return mProtocol;
}

BOOLEAN BootFlagsGetFlag(UINT32 Index, CHAR8 *Filter, BOOLEAN Default) {
  // Only the lowest bit of Default is forwarded: 2 arrives as FALSE, 3 as TRUE.
  return BootFlagsGetProtocol()->GetFlag(Index, Filter, (BOOLEAN)(Default & 1));
}

CHAR8 *BootFlagsGetFlagExtras(UINT32 Index, CHAR8 *Key, CHAR8 *Buffer, UINTN Size) {
  return BootFlagsGetProtocol()->GetFlagExtras(Index, Key, Buffer, Size);
}

CHAR8 *BootFlagsAddFlagExtras(UINT32 Index, CHAR8 *Format, ...) {
  KOR_BOOT_FLAGS_PROTOCOL *Protocol = BootFlagsGetProtocol();
  CHAR8 Buffer[BOOT_FLAG_EXTRAS_SIZE];
  // With a NULL Format this empty string is what the service receives.
  Buffer[0] = '\0';
  if (Format != NULL) {
    va_list Marker;
    va_start(Marker, Format);
    AsciiVSPrint(Buffer, sizeof(Buffer), Format, Marker);
    va_end(Marker);
  }
  Buffer[sizeof(Buffer) - 1] = '\0';
  return Protocol->AddFlagExtras(Index, Buffer);
}

INT32 BootFlagsSetSponsor(UINT32 Index, BootFlagSponsorFn Callback, VOID *Context, UINT32 Mode, CHAR8 *Name) {
  EFI_STATUS Status = BootFlagsGetProtocol()->SetFlagSponsor(Index, Callback, Context, Mode, Name);
  // Callers cannot tell one error from another, since each becomes -1.
  return EFI_ERROR(Status) ? -1 : 0;
}

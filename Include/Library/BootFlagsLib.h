// Client of KorBootFlagsProtocol: binds to the boot-flags service at the first use and stops the image
// (assertion) when the service is missing.
#pragma once
#include <Uefi.h>
#include <Protocol/KorBootFlags.h>

// The bound interface; located at the first call and kept.
KOR_BOOT_FLAGS_PROTOCOL *BootFlagsGetProtocol(VOID);
// The flag's value when every token of Filter is among its extras, otherwise bit 0 of Default.
BOOLEAN BootFlagsGetFlag(UINT32 Index, CHAR8 *Filter, BOOLEAN Default);
// The flag's extras (or the value of Key in them) in Buffer; NULL when the service has none.
CHAR8 *BootFlagsGetFlagExtras(UINT32 Index, CHAR8 *Key, CHAR8 *Buffer, UINTN Size);
// Formats ("%a" an 8-bit string, "%x" hexadecimal ...) into at most 127 characters and adds the result to the
// flag's extras; the service's answer, NULL on failure. A NULL Format adds the empty text.
CHAR8 *BootFlagsAddFlagExtras(UINT32 Index, CHAR8 *Format, ...);
// Registers, or removes, a sponsor of the flag; 0 on success, -1 on any error.
INT32 BootFlagsSetSponsor(UINT32 Index, BootFlagSponsorFn Callback, VOID *Context, UINT32 Mode, CHAR8 *Name);

// PrintLib: formatted output into ASCII and UCS-2 buffers.
//
// Format syntax: %[flags][width][.precision][L|l|ll]type
//   flags: '-' left-justify, '+' sign, ' ' blank before positive numbers, '0' zero padding, ',' thousands commas
//   width and precision may be '*' (taken from the argument list as UINTN)
//   types: %a ASCII string, %s UCS-2 string (%S the same), %c UCS-2 character, %d %i signed decimal,
//   %u unsigned decimal, %x %X hexadecimal (digits 0-9 A-F; %X implies zero padding to the width),
//   %p pointer, %r EFI_STATUS text, %g pointer to GUID, %% a percent sign.
//   Integers are 32 bits unless 'l', 'L' or 'll' is given (64 bits).
// BufferSize is in bytes and includes the terminator; output that does not fit is cut and always terminated.
// The result is the number of characters written, without the terminator.
#pragma once
#include <Uefi/UefiBaseType.h>

UINTN AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, ...);
UINTN AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, va_list Marker);
UINTN UnicodeSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, CONST CHAR16 *FormatString, ...);
UINTN UnicodeVSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, CONST CHAR16 *FormatString, va_list Marker);
UINTN UnicodeSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, ...);
UINTN UnicodeVSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString,
                                va_list Marker);
UINTN AsciiSPrintUnicodeFormat(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR16 *FormatString, ...);
UINTN AsciiVSPrintUnicodeFormat(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR16 *FormatString,
                                va_list Marker);

// The text that %r prints for a status ("Success", "Not Found" ...); NULL for a status without a name.
CONST CHAR8 *StatusToText(EFI_STATUS Status);

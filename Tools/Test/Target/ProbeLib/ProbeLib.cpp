// Probe output on the console or the debug serial port.
#include "ProbeLib.h"

#include <Library/DebugLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SimpleTextOut.h>

#include <stdarg.h>

// Formats a message behind the calling module's base name and writes it to the console, or to the
// debug output when the system table has no console.
extern const CHAR8 gEfiCallerBaseName[];

VOID ProbePrint(CONST CHAR8 *Format, ...) {
  CHAR8 Line[200];
  va_list Marker;
  va_start(Marker, Format);
  UINTN Length = AsciiSPrint(Line, sizeof(Line), "%a: ", gEfiCallerBaseName);
  Length += AsciiVSPrint(Line + Length, sizeof(Line) - Length, Format, Marker);
  va_end(Marker);
  if (gST->ConOut == NULL) {
    DEBUG((DEBUG_ERROR, "%a\n", Line));
    return;
  }
  // Length is at most 199, so the two extra elements leave room for CR, LF and the final zero.
  CHAR16 Wide[sizeof(Line) + 2];
  UINTN Index = 0;
  for (; Index < Length; Index++) {
    Wide[Index] = (CHAR16)(UINT8)Line[Index];
  }
  Wide[Index++] = u'\r';
  Wide[Index++] = u'\n';
  Wide[Index] = 0;
  gST->ConOut->OutputString(gST->ConOut, Wide);
}

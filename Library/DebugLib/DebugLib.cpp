// The debug library of every image: messages on the serial port, filtered by the build and output masks, and
// the assertion path that switches the phone off.
#include <KorPcd.h>
#include <Library/CpuLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PrintLib.h>
#include <Library/ReportStatusCodeLib.h>
#include <Library/SerialPortLib.h>

BOOLEAN DebugPrintLevelEnabled(UINTN ErrorLevel) { return (ErrorLevel & PcdFixedDebugPrintErrorLevel) != 0; }

VOID DebugPrint(UINTN ErrorLevel, CONST CHAR8 *Format, ...) {
  if (!DebugPrintLevelEnabled(ErrorLevel)) {
    return;
  }
  CHAR8 Buffer[PcdDebugMessageBufferSize];
  va_list Marker;
  va_start(Marker, Format);
  UINTN Length = AsciiVSPrint(Buffer, sizeof(Buffer), Format, Marker);
  va_end(Marker);
  if ((ErrorLevel & PcdDebugPrintErrorLevel) != 0) {
    SerialPortWrite((UINT8 *)Buffer, Length);
  }
}

VOID DebugAssert(CONST CHAR8 *FileName, UINTN LineNumber, CONST CHAR8 *Description) {
  ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED,
                   EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE);
  SerialPortFlush();
  SerialPortSetControl3();
  CHAR8 Buffer[PcdDebugMessageBufferSize];
  UINTN Length = AsciiSPrint(Buffer, sizeof(Buffer), "ASSERT %a +%d: %a\n", FileName, (INT32)LineNumber, Description);
  SerialPortWrite((UINT8 *)Buffer, Length);
  MmioWrite32((UINTN)PcdPowerHoldRegisterAddress, 0);
  CpuDeadLoop();
}

// Console output through the platform's "SerialPort Lib".
#pragma once
#include <Uefi.h>

// Entries are reached by position, so the placeholder words must stay: without Slot3, Drain would
// move from byte 32 to byte 24.
typedef struct {
  UINT64 Slot0;
  UINT64 Slot1;
  UINTN (*Write)(UINT8 *Buffer, UINTN Count);
  UINT64 Slot3;
  UINTN (*Drain)(VOID);
  UINTN (*Flush)(VOID);
  UINTN (*Control)(UINTN Code, UINTN Value);
} SERIAL_PORT_LIB_INTERFACE;
// Flush is pinned without being named: with eight-byte pointers, Drain at 32 and Control at 48
// leave it only byte 40.
static_assert(offsetof(SERIAL_PORT_LIB_INTERFACE, Write) == 16 && offsetof(SERIAL_PORT_LIB_INTERFACE, Drain) == 32 &&
                  offsetof(SERIAL_PORT_LIB_INTERFACE, Control) == 48,
              "serial slots 2, 4, 5 and 6");

#define SERIAL_PORT_LIB_NAME "SerialPort Lib"

EFI_STATUS LoadSerialPortLib(VOID);
UINTN SerialPortWrite(UINT8 *Buffer, UINTN Count);
UINTN SerialPortDrain(VOID);
UINTN SerialPortFlush(VOID);
UINTN SerialPortControl(UINTN Code, UINTN Value);
UINTN SerialPortSetControl3(VOID);
UINTN SerialPortSetControl2(VOID);
UINTN SerialPortClearControl3(VOID);

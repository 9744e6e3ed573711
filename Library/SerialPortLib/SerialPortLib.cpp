// Serial output, bound lazily to the "SerialPort Lib" interface; while unbound, output is dropped.
#include <Library/LibReg.h>
#include <Library/SerialPortLib.h>

// NULL means unbound; LoadSerialPortLib passes its address to the registry to be filled.
static SERIAL_PORT_LIB_INTERFACE *mSerialLib = NULL;

EFI_STATUS LoadSerialPortLib(VOID) {
  return LibRegBind(SERIAL_PORT_LIB_NAME, 0, (VOID **)&mSerialLib, EFI_DEVICE_ERROR);
}

// The load status is ignored because the pointer alone decides. While it stays NULL, every call
// tries the registry again; once set, it is used directly.
static SERIAL_PORT_LIB_INTERFACE *BoundSerialLib(VOID) {
  if (mSerialLib == NULL) {
    LoadSerialPortLib();
  }
  return mSerialLib;
}

// Returns 0 when the output is dropped, otherwise whatever the bound library's Write returns.
UINTN SerialPortWrite(UINT8 *Buffer, UINTN Count) {
  SERIAL_PORT_LIB_INTERFACE *Lib = BoundSerialLib();
  return Lib == NULL ? 0 : Lib->Write(Buffer, Count);
}

UINTN SerialPortDrain(VOID) {
  SERIAL_PORT_LIB_INTERFACE *Lib = BoundSerialLib();
  return Lib == NULL ? 0 : Lib->Drain();
}

UINTN SerialPortFlush(VOID) {
  SERIAL_PORT_LIB_INTERFACE *Lib = BoundSerialLib();
  return Lib == NULL ? 0 : Lib->Flush();
}

UINTN SerialPortControl(UINTN Code, UINTN Value) {
  SERIAL_PORT_LIB_INTERFACE *Lib = BoundSerialLib();
  return Lib == NULL ? 0 : Lib->Control(Code, Value);
}

// These shorthands inherit the lazy binding and the 0 result from SerialPortControl.
UINTN SerialPortSetControl3(VOID) { return SerialPortControl(3, 1); }
UINTN SerialPortSetControl2(VOID) { return SerialPortControl(2, 1); }
UINTN SerialPortClearControl3(VOID) { return SerialPortControl(3, 0); }

/*
 * Reads two configuration values and runs the selected actions in a fixed order: protocol, timer,
 * unload hook, exit. What the actions leave with the core points to globals and functions of this
 * image, so those pointers hold only while the image stays mapped.
 */
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiCfgLib.h>
#include <Protocol/LoadedImage.h>

#include "ImageProbe.h"

EFI_STATUS ImageProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

static IMAGE_PROBE_PROTOCOL mProbe = {0x10000, (VOID *)ImageProbeEntry};
static EFI_HANDLE mProbeHandle = NULL;
static UINT32 mTicks = 0;

static VOID EFIAPI Tick(EFI_EVENT, VOID *Context) { (*(UINT32 *)Context)++; }

// mProbeHandle is still NULL when the protocol was not installed, and the unload then succeeds
// with nothing to undo. Otherwise an error from the uninstall becomes the answer.
static EFI_STATUS EFIAPI ProbeUnload(EFI_HANDLE) {
  if (mProbeHandle == NULL) {
    return EFI_SUCCESS;
  }
  return gBS->UninstallProtocolInterface(mProbeHandle, &gImageProbeProtocolGuid, &mProbe);
}

// Any error from the read gives Default, so with neither value readable the entry does nothing and
// returns EFI_SUCCESS.
static UINT64 Config(const CHAR8 *Key, UINT64 Default) {
  UINT64 Value = 0;
  return EFI_ERROR(GetConfigValue64((CHAR8 *)Key, &Value)) ? Default : Value;
}

EFI_STATUS ImageProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  UINT64 Actions = Config("ImageProbeActions", 0);
  EFI_STATUS Status = (EFI_STATUS)Config("ImageProbeStatus", EFI_SUCCESS);
  if ((Actions & IMAGE_PROBE_INSTALL) != 0) {
    gBS->InstallProtocolInterface(&mProbeHandle, &gImageProbeProtocolGuid, EFI_NATIVE_INTERFACE, &mProbe);
  }
  if ((Actions & IMAGE_PROBE_TIMER) != 0) {
    EFI_EVENT Timer = NULL;
    gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Tick, &mTicks, &Timer);
    gBS->SetTimer(Timer, TimerPeriodic, 10000);
  }
  if ((Actions & IMAGE_PROBE_UNLOADABLE) != 0) {
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
    gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
    Loaded->Unload = ProbeUnload;
  }
  if ((Actions & IMAGE_PROBE_EXIT) != 0) {
    static const CHAR16 Text[] = u"probe exit";
    static const UINT8 Tail[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    // sizeof(Text) counts the closing zero: 11 characters of 2 bytes and 4 tail bytes make 26.
    UINTN Size = sizeof(Text) + sizeof(Tail);
    CHAR16 *Data = NULL;
    gBS->AllocatePool(EfiBootServicesData, Size, (VOID **)&Data);
    CopyMem(Data, Text, sizeof(Text));
    CopyMem((UINT8 *)Data + sizeof(Text), Tail, sizeof(Tail));
    gBS->Exit(ImageHandle, Status, Size, Data);
  }
  return Status;
}

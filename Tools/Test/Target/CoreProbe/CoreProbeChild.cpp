// The core probe's child images: an application and a driver that do what their load options say, so that
// the probe can watch StartImage, Exit and the unloading of what they leave behind.
#include "CoreProbeChild.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/LoadedImage.h>

namespace {

// The timer's context points here, into the image, as a careless application's would.
UINT32 mTimerContext = 0;
UINT32 mStayInterface = 0;

// The options the probe gave this run, counted as a run; NULL without them.
CORE_PROBE_CHILD_OPTIONS *StartRun(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)) ||
      Loaded->LoadOptionsSize != sizeof(CORE_PROBE_CHILD_OPTIONS) || Loaded->LoadOptions == NULL) {
    return NULL;
  }
  CORE_PROBE_CHILD_OPTIONS *Options = (CORE_PROBE_CHILD_OPTIONS *)Loaded->LoadOptions;
  if (Options->Signature != CORE_PROBE_CHILD_SIGNATURE) {
    return NULL;
  }
  Options->Runs++;
  return Options;
}

}  // namespace

EFI_STATUS CoreProbeChildAppEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)SystemTable;
  CORE_PROBE_CHILD_OPTIONS *Options = StartRun(ImageHandle);
  if (Options == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  switch (Options->Mode) {
    case CoreProbeChildExit: {
      static CONST CHAR16 Text[] = CORE_PROBE_CHILD_EXIT_TEXT;
      static CONST UINT8 Bytes[] = CORE_PROBE_CHILD_EXIT_BYTES;
      UINTN Size = sizeof(Text) + sizeof(Bytes);
      UINT8 *Data = (UINT8 *)AllocatePool(Size);
      if (Data == NULL) {
        return EFI_OUT_OF_RESOURCES;
      }
      CopyMem(Data, Text, sizeof(Text));
      CopyMem(Data + sizeof(Text), Bytes, sizeof(Bytes));
      return gBS->Exit(ImageHandle, Options->Status, Size, (CHAR16 *)Data);
    }
    case CoreProbeChildArmTimer: {
      EFI_STATUS Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Options->Notify,
                                           &mTimerContext, &Options->Event);
      if (!EFI_ERROR(Status)) {
        Status = gBS->SetTimer(Options->Event, TimerPeriodic, 10000);
      }
      return Status;
    }
    default:
      return Options->Status;
  }
}

EFI_STATUS CoreProbeChildDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)SystemTable;
  CORE_PROBE_CHILD_OPTIONS *Options = StartRun(ImageHandle);
  if (Options == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (Options->Mode == CoreProbeChildStay) {
    return gBS->InstallProtocolInterface(&ImageHandle, &gProbeStayProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &mStayInterface);
  }
  return Options->Status;
}

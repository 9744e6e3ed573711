/*
 * Counts its boots in a non-volatile variable, then publishes a static protocol table through
 * which a test can read the stack guard and the constructor count, or break the guard. The
 * constructor shares only the run counter with that table.
 */
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/StackCheckLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiCfgLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "EntryProbe.h"

static UINT32 mConstructorRuns = 0;

// Fails with the status that configuration key "EntryProbeConstructorStatus" names, when it is set.
EFI_STATUS EntryProbeConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  // Counted before the key is read, so a run that ends in an error still shows.
  mConstructorRuns++;
  UINT64 Status = 0;
  if (!EFI_ERROR(GetConfigValue64((CHAR8 *)"EntryProbeConstructorStatus", &Status))) {
    return (EFI_STATUS)Status;
  }
  return EFI_SUCCESS;
}

static UINTN ProbeStackGuard(VOID) { return __stack_chk_guard; }

static UINT32 ProbeConstructorRuns(VOID) { return mConstructorRuns; }

__attribute__((noinline)) static VOID ProbeSmashStackGuard(VOID) {
  volatile CHAR8 Frame[32];
  for (UINTN Index = 0; Index < sizeof(Frame); Index++) {
    Frame[Index] = (CHAR8)Index;
  }
  // Flipping one bit after the frame saved its copy makes the two differ when the function
  // returns. The noinline attribute keeps this frame separate from the caller's.
  __stack_chk_guard ^= 1;
}

static ENTRY_PROBE_PROTOCOL mProbe = {0x10000, ProbeStackGuard, ProbeSmashStackGuard, ProbeConstructorRuns};

// Counts the boots this image has seen in a non-volatile variable, so boots that follow one another show.
static VOID CountBoot(VOID) {
  UINT32 Boots = 0;
  UINTN Size = sizeof(Boots);
  if (EFI_ERROR(gRT->GetVariable((CHAR16 *)u"EntryProbeBoots", &gEntryProbeProtocolGuid, NULL, &Size, &Boots))) {
    Boots = 0;
  }
  Boots++;
  gRT->SetVariable((CHAR16 *)u"EntryProbeBoots", &gEntryProbeProtocolGuid,
                   EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Boots), &Boots);
}

EFI_STATUS EntryProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  EFI_HANDLE Handle = NULL;
  (VOID)ImageHandle;
  CountBoot();
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &gEntryProbeProtocolGuid, &mProbe, NULL);
}

// The entry of every image: seed the stack protector, run the library constructors, call the image's entry.
#include <Uefi.h>
#include <Guid/StackCookieSeed.h>
#include <Library/CpuLib.h>
#include <Library/StackCheckLib.h>
#include <Library/TimerLib.h>

// Generated per image.
VOID ProcessLibraryConstructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS ProcessModuleEntryPointList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// 64 bits from the secure monitor's random-number service; should it refuse, the counter keeps the value
// from being a constant every image shares with every other boot.
static UINT64 SecureMonitorRandom64(VOID) {
  ARM_SMC_ARGS Args = {};
  Args.Arg0 = ARM_SMC_ID_TRNG_RND64;
  Args.Arg1 = 64;
  ArmCallSmc(&Args);
  if (Args.Arg0 == 0) {
    return Args.Arg3;
  }
  return GetPerformanceCounter() ^ 0x9E3779B97F4A7C15ULL;
}

// Entries are compared on the first 8 bytes of their GUID.
static BOOLEAN IsSeedTableGuid(CONST EFI_GUID *Guid) {
  CONST UINT8 *A = (CONST UINT8 *)Guid;
  CONST UINT8 *B = (CONST UINT8 *)&gStackCookieSeedTableGuid;
  for (UINTN Index = 0; Index < 8; Index++) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

__attribute__((no_stack_protector)) static VOID SeedStackCookie(EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == NULL || SystemTable->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) {
    __stack_chk_guard = SecureMonitorRandom64();
    return;
  }
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    if (IsSeedTableGuid(&SystemTable->ConfigurationTable[Index].VendorGuid)) {
      __stack_chk_guard = (UINTN)SystemTable->ConfigurationTable[Index].VendorTable;
      return;
    }
  }
  UINT64 Seed = SecureMonitorRandom64();
  __stack_chk_guard = Seed;
  SystemTable->BootServices->InstallConfigurationTable(&gStackCookieSeedTableGuid, (VOID *)(UINTN)Seed);
}

// The frame that changes the guard must not itself be checked against it.
extern "C" __attribute__((visibility("default"), no_stack_protector)) EFI_STATUS
_ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SeedStackCookie(SystemTable);
  ProcessLibraryConstructorList(ImageHandle, SystemTable);
  return ProcessModuleEntryPointList(ImageHandle, SystemTable);
}

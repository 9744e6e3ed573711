// A test image that does at every boot what the boot manager will do with utags: it reads the boot-cycle
// counter and the device's identity through the utags client, counts the boot, records it in both spaces,
// commits space "hw" itself and ends boot services, whose notify commits space "config".
#include <Uefi.h>

#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UtagsLib.h>
#include <Library/PrintLib.h>

EFI_STATUS UtagProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)SystemTable;
  UINT64 Count = 0;
  UINTN Read = UtagsGetRaw(UTAG_SPACE_CONFIG, (CHAR8 *)"BootCycleCount", &Count, sizeof(Count));
  CHAR8 Serial[32];
  CHAR8 Imei[32];
  CHAR8 *SerialText = UtagsGetString(UTAG_SPACE_CONFIG, (CHAR8 *)"serialno", Serial, sizeof(Serial));
  CHAR8 *ImeiText = UtagsGetString(UTAG_SPACE_CONFIG, (CHAR8 *)"imei", Imei, sizeof(Imei));
  DEBUG((DEBUG_ERROR, "UtagProbe: boot cycle %lu (%u bytes), serialno %a, imei %a\n", Count, (UINT32)Read,
         SerialText != NULL ? SerialText : "-", ImeiText != NULL ? ImeiText : "-"));

  Count++;
  UINTN Stored = UtagsSetRaw(UTAG_SPACE_CONFIG, (CHAR8 *)"BootCycleCount:ulong", &Count, sizeof(Count));
  CHAR8 Text[24];
  AsciiSPrint(Text, sizeof(Text), "%lu", Count);
  UINTN StoredText = UtagsSetString(UTAG_SPACE_CONFIG, (CHAR8 *)"BootCycleSuccess", Text);
  UINTN StoredHw = UtagsSetString(UTAG_SPACE_HW, (CHAR8 *)"probe_boots", Text);
  INT32 Flashed = UtagsFlash(UTAG_SPACE_HW);
  DEBUG((DEBUG_ERROR, "UtagProbe: stored %u %u %u, hw committed %d\n", (UINT32)Stored, (UINT32)StoredText,
         (UINT32)StoredHw, Flashed));

  UINTN MapSize = 0;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  VOID *Map = NULL;
  gBS->GetMemoryMap(&MapSize, NULL, &MapKey, &DescriptorSize, &Version);
  MapSize += 4 * DescriptorSize;
  gBS->AllocatePool(EfiBootServicesData, MapSize, &Map);
  gBS->GetMemoryMap(&MapSize, (EFI_MEMORY_DESCRIPTOR *)Map, &MapKey, &DescriptorSize, &Version);
  EFI_STATUS Status = gBS->ExitBootServices(ImageHandle, MapKey);
  DEBUG((DEBUG_ERROR, "UtagProbe: exit boot services: %r\n", Status));
  return EFI_SUCCESS;
}

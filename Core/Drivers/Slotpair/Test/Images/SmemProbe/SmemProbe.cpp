/*
 * Publishes this image's own linked SMEM and named-item store functions as one protocol, installed
 * when the image starts.
 */
#include <Library/UefiBootServicesTableLib.h>

#include "SmemProbe.h"

// Filled by position: entries must keep the field order of SMEM_PROBE_PROTOCOL.
static SMEM_PROBE_PROTOCOL mProbe = {0x10000,           smem_init,          smem_alloc,      smem_get_addr,
                                     smem_version_set,  smem_ext_alloc,     smem_ext_get_addr, KorvSmemGetItem,
                                     KorvSmemSetItem,   KorvSmemGetItemSize};

EFI_STATUS SmemProbeEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  // A NULL handle makes the install create a new one.
  EFI_HANDLE Handle = NULL;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &gSmemProbeProtocolGuid, &mProbe, NULL);
}

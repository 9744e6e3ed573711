// The platform's memory-card information protocol on the block-I/O handle of a storage root device (UFS logical
// unit 0): the card-information record, and the boot logical unit the boot ROM starts from, read and set. The
// boot-unit operations exist from revision 0x10003 on. No operation takes the interface pointer.
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Protocol/CardInfo.h>

#define MEM_CARD_INFO_PROTOCOL_GUID \
  {0x85C1F7D2, 0xBCE6, 0x4F31, {0x8F, 0x4D, 0xD3, 0x7E, 0x03, 0xD0, 0x5E, 0xAA}}
#define MEM_CARD_INFO_PROTOCOL_REVISION 0x00010003
// The first revision that offers GetBootLu and SetBootLu.
#define MEM_CARD_INFO_BOOT_LU_REVISION 0x00010003

typedef struct {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *GetCardInfo)(CARD_INFO_RECORD *Info);  // 1: the same record as CardInfoProtocol's
  EFI_STATUS(EFIAPI *GetBootLu)(UINT32 *BootLu);            // 2
  EFI_STATUS(EFIAPI *SetBootLu)(UINT32 BootLu);             // 3
} MemCardInfoProtocol;

static_assert(offsetof(MemCardInfoProtocol, GetCardInfo) == 0x08, "slot 1");
static_assert(offsetof(MemCardInfoProtocol, GetBootLu) == 0x10, "slot 2");
static_assert(offsetof(MemCardInfoProtocol, SetBootLu) == 0x18, "slot 3");

inline constinit EFI_GUID gMemCardInfoProtocolGuid = MEM_CARD_INFO_PROTOCOL_GUID;

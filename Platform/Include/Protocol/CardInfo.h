// The platform's memory-card information protocol on a storage unit's root handle: one operation that fills a
// 368-byte record describing the card (storage type text, identifiers, product texts, versions, sizes).
#pragma once
#include <Uefi/UefiBaseType.h>

// Lets a caller read a card's identity in one call: it finds the interface by GUID, passes a
// record it owns to GetCardInfo, and reads the fields back. Both sides must agree on the record
// byte for byte, so the compile-time checks pin its offsets and total size.
#define CARD_INFO_PROTOCOL_GUID \
  {0x4AE6BB2F, 0x71BF, 0x49F3, {0xA9, 0x62, 0xF3, 0x44, 0x84, 0x7E, 0xEC, 0xD1}}
#define CARD_INFO_PROTOCOL_REVISION 0x00010000

#pragma pack(push, 1)
// The offsets add up without gaps: 4 + 4 + 64 + 2 puts ProductName at 74, and four 64-byte texts
// later ManufactureDate starts at 330. Packing moves no field here; it lowers the record's
// alignment to 1.
typedef struct {
  CHAR8 StorageType[4];       // "UFS" or "MMC", NUL-terminated
  UINT32 ManufacturerId;
  CHAR8 SerialNumber[64];
  UINT16 OemId;
  CHAR8 ProductName[64];
  CHAR8 ProductRevision[64];
  CHAR8 VendorName[64];
  CHAR8 ModelName[64];
  CHAR8 ManufactureDate[29];
  UINT8 DeviceVersion;
  UINT8 FirmwareVersion;
  // Fills bytes 361 to 363 so that the 32-bit field after it starts at 364, a multiple of four.
  UINT8 Reserved[3];
  UINT32 RpmbSizeInBlocks;
} CARD_INFO_RECORD;
#pragma pack(pop)

static_assert(offsetof(CARD_INFO_RECORD, ManufacturerId) == 4, "card information layout");
static_assert(offsetof(CARD_INFO_RECORD, SerialNumber) == 8, "card information layout");
static_assert(offsetof(CARD_INFO_RECORD, OemId) == 72, "card information layout");
static_assert(offsetof(CARD_INFO_RECORD, ProductName) == 74, "card information layout");
static_assert(offsetof(CARD_INFO_RECORD, ProductRevision) == 138, "card information layout");
static_assert(offsetof(CARD_INFO_RECORD, VendorName) == 202, "card information layout");
static_assert(offsetof(CARD_INFO_RECORD, ModelName) == 266, "card information layout");
static_assert(offsetof(CARD_INFO_RECORD, ManufactureDate) == 330, "card information layout");
static_assert(offsetof(CARD_INFO_RECORD, DeviceVersion) == 359, "card information layout");
static_assert(offsetof(CARD_INFO_RECORD, FirmwareVersion) == 360, "card information layout");
static_assert(offsetof(CARD_INFO_RECORD, RpmbSizeInBlocks) == 364, "card information layout");
static_assert(sizeof(CARD_INFO_RECORD) == 368, "card information layout");

struct CardInfoProtocol;

typedef EFI_STATUS(EFIAPI *CARD_INFO_GET)(struct CardInfoProtocol *This, CARD_INFO_RECORD *Info);

typedef struct CardInfoProtocol {
  UINT64 Revision;
  CARD_INFO_GET GetCardInfo;
} CardInfoProtocol;

// The 64-bit revision occupies bytes 0 to 7, so the function pointer must follow at 8.
static_assert(offsetof(CardInfoProtocol, GetCardInfo) == 8, "card information table layout");

inline constinit EFI_GUID gCardInfoProtocolGuid = CARD_INFO_PROTOCOL_GUID;

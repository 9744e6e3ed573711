// Device path protocol: the generic node header and the node types this system builds or reads.
#pragma once
#include <Uefi/UefiBaseType.h>

// Describes a device location as a run of variable-length nodes laid end to end in memory. A
// reader looks at the common header, uses Type and SubType to choose the matching structure, and
// adds Length to reach the next node, until it meets the end-entire node. Packing is essential
// because nodes follow one another without alignment padding.
#define EFI_DEVICE_PATH_PROTOCOL_GUID \
  {0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}

#pragma pack(push, 1)
typedef struct {
  UINT8 Type;
  UINT8 SubType;
  // Little-endian size of the whole node, header included: a 20-byte vendor node stores 0x14,
  // 0x00. Being two bytes, it can be read at odd addresses.
  UINT8 Length[2];
} EFI_DEVICE_PATH_PROTOCOL;

#define HARDWARE_DEVICE_PATH 0x01
#define HW_VENDOR_DP 0x04
#define HW_MEMMAP_DP 0x03
#define MESSAGING_DEVICE_PATH 0x03
#define MSG_VENDOR_DP 0x0A
#define MSG_USB_DP 0x05
#define MEDIA_DEVICE_PATH 0x04
#define MEDIA_HARDDRIVE_DP 0x01
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_FILEPATH_DP 0x04
#define MEDIA_PIWG_FW_FILE_DP 0x06
#define MEDIA_PIWG_FW_VOL_DP 0x07
#define END_DEVICE_PATH_TYPE 0x7F
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF
// Separates instances within one path; a walk over the whole path continues past it.
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
} VENDOR_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress;
} MEMMAP_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
} HARDDRIVE_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Placeholder for a longer string; the real extent comes from the header's Length, not from
  // sizeof.
  CHAR16 PathName[1];
} FILEPATH_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
} MEDIA_FW_VOL_FILEPATH_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
} MEDIA_FW_VOL_DEVICE_PATH;
#pragma pack(pop)

static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "device path node header");
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20, "vendor node");
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42, "hard drive node");
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24, "memory-mapped node");
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20, "firmware volume node");

inline constinit EFI_GUID gEfiDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

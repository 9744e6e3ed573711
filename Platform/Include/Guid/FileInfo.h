// File and file-system information records, read and written through EFI_FILE_PROTOCOL.GetInfo/SetInfo.
#pragma once
#include <Uefi/UefiBaseType.h>

// Defines the records that GetInfo and SetInfo exchange, each selected by its GUID. Every record
// ends in a CHAR16 string declared with one element, so its real size varies. A reader usually
// calls GetInfo once with a short buffer to learn the size, allocates that much and calls again.
#define EFI_FILE_INFO_ID \
  {0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}
#define EFI_FILE_SYSTEM_INFO_ID \
  {0x09576E93, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}
#define EFI_FILE_SYSTEM_VOLUME_LABEL_ID \
  {0xDB47D7D3, 0xFE81, 0x11D3, {0x9A, 0x35, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}}

// Size is the size of the whole record, including the null-terminated FileName that follows the fixed part.
typedef struct {
  // Counts bytes: the name "a.txt" takes 6 characters with its terminator, so Size is 80 + 12 =
  // 92. sizeof would give 88, because it counts one character and tail padding.
  UINT64 Size;
  // Passing a different value to SetInfo changes the length of the file.
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
} EFI_FILE_INFO;

// Size of the fixed part, without the name.
#define SIZE_OF_EFI_FILE_INFO OFFSET_OF(EFI_FILE_INFO, FileName)

// The three times take 16 bytes each, which is what puts them at 24, 40 and 56 and Attribute at
// 72.
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME layout");
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8, "file info layout");
static_assert(offsetof(EFI_FILE_INFO, PhysicalSize) == 16, "file info layout");
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24, "file info layout");
static_assert(offsetof(EFI_FILE_INFO, LastAccessTime) == 40, "file info layout");
static_assert(offsetof(EFI_FILE_INFO, ModificationTime) == 56, "file info layout");
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72, "file info layout");
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80, "file info layout");

// Size is the size of the whole record, including the null-terminated VolumeLabel.
typedef struct {
  UINT64 Size;
  // One byte wide; seven bytes of padding follow so that VolumeSize is aligned at 16.
  BOOLEAN ReadOnly;
  UINT64 VolumeSize;
  UINT64 FreeSpace;
  UINT32 BlockSize;
  CHAR16 VolumeLabel[1];
} EFI_FILE_SYSTEM_INFO;

#define SIZE_OF_EFI_FILE_SYSTEM_INFO OFFSET_OF(EFI_FILE_SYSTEM_INFO, VolumeLabel)

static_assert(offsetof(EFI_FILE_SYSTEM_INFO, ReadOnly) == 8, "file system info layout");
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, VolumeSize) == 16, "file system info layout");
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, FreeSpace) == 24, "file system info layout");
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, BlockSize) == 32, "file system info layout");
// The label starts right after BlockSize, while sizeof is rounded up to 40, so label arithmetic
// must start from 36.
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel) == 36, "file system info layout");

// There is no Size field here, so the length comes from the terminator or the returned buffer
// size.
typedef struct {
  CHAR16 VolumeLabel[1];
} EFI_FILE_SYSTEM_VOLUME_LABEL;

// This is 0, so the buffer needs just the bytes of the label and its terminator.
#define SIZE_OF_EFI_FILE_SYSTEM_VOLUME_LABEL OFFSET_OF(EFI_FILE_SYSTEM_VOLUME_LABEL, VolumeLabel)

inline constinit EFI_GUID gEfiFileInfoGuid = EFI_FILE_INFO_ID;
inline constinit EFI_GUID gEfiFileSystemInfoGuid = EFI_FILE_SYSTEM_INFO_ID;
inline constinit EFI_GUID gEfiFileSystemVolumeLabelInfoIdGuid = EFI_FILE_SYSTEM_VOLUME_LABEL_ID;

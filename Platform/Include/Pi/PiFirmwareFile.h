// PI firmware file system (FFS 2 and 3): file headers, file types and states, section headers and types.
// Every record here lies packed in a volume, so the whole file is byte-packed.
#pragma once
#include <Uefi/UefiBaseType.h>

// Values of EFI_FIRMWARE_VOLUME_HEADER.FileSystemGuid. FFS 3 adds files of 16 MiB and more.
#define EFI_FIRMWARE_FILE_SYSTEM2_GUID \
  {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}}
#define EFI_FIRMWARE_FILE_SYSTEM3_GUID \
  {0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}}

typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_FFS_FILE_ATTRIBUTES;
typedef UINT8 EFI_FFS_FILE_STATE;
typedef UINT8 EFI_SECTION_TYPE;

// File types.
#define EFI_FV_FILETYPE_ALL 0x00
#define EFI_FV_FILETYPE_RAW 0x01
#define EFI_FV_FILETYPE_FREEFORM 0x02
#define EFI_FV_FILETYPE_SECURITY_CORE 0x03
#define EFI_FV_FILETYPE_PEI_CORE 0x04
#define EFI_FV_FILETYPE_DXE_CORE 0x05
#define EFI_FV_FILETYPE_PEIM 0x06
#define EFI_FV_FILETYPE_DRIVER 0x07
#define EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER 0x08
#define EFI_FV_FILETYPE_APPLICATION 0x09
#define EFI_FV_FILETYPE_MM 0x0A
#define EFI_FV_FILETYPE_SMM EFI_FV_FILETYPE_MM
#define EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE 0x0B
#define EFI_FV_FILETYPE_COMBINED_MM_DXE 0x0C
#define EFI_FV_FILETYPE_COMBINED_SMM_DXE EFI_FV_FILETYPE_COMBINED_MM_DXE
#define EFI_FV_FILETYPE_MM_CORE 0x0D
#define EFI_FV_FILETYPE_SMM_CORE EFI_FV_FILETYPE_MM_CORE
#define EFI_FV_FILETYPE_MM_STANDALONE 0x0E
#define EFI_FV_FILETYPE_MM_CORE_STANDALONE 0x0F
#define EFI_FV_FILETYPE_OEM_MIN 0xC0
#define EFI_FV_FILETYPE_OEM_MAX 0xDF
#define EFI_FV_FILETYPE_DEBUG_MIN 0xE0
#define EFI_FV_FILETYPE_DEBUG_MAX 0xEF
#define EFI_FV_FILETYPE_FFS_MIN 0xF0
#define EFI_FV_FILETYPE_FFS_MAX 0xFF
#define EFI_FV_FILETYPE_FFS_PAD 0xF0

// File attributes. LARGE_FILE: the header is EFI_FFS_FILE_HEADER2. DATA_ALIGNMENT (bits 3..5), together with
// DATA_ALIGNMENT_2, gives the alignment of the file's data.
#define FFS_ATTRIB_LARGE_FILE 0x01
#define FFS_ATTRIB_DATA_ALIGNMENT_2 0x02
#define FFS_ATTRIB_FIXED 0x04
#define FFS_ATTRIB_DATA_ALIGNMENT 0x38
#define FFS_ATTRIB_CHECKSUM 0x40

// File state bits. They are set in this order as a file is written (in the sense of the volume's erase
// polarity: with polarity 1 a set bit reads as 0).
#define EFI_FILE_HEADER_CONSTRUCTION 0x01
#define EFI_FILE_HEADER_VALID 0x02
#define EFI_FILE_DATA_VALID 0x04
#define EFI_FILE_MARKED_FOR_UPDATE 0x08
#define EFI_FILE_DELETED 0x10
#define EFI_FILE_HEADER_INVALID 0x20
#define EFI_FILE_ALL_STATE_BITS (EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID | \
                                 EFI_FILE_MARKED_FOR_UPDATE | EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID)

// The file checksum stands at this value when FFS_ATTRIB_CHECKSUM is clear.
#define FFS_FIXED_CHECKSUM 0xAA

// Largest size that fits the 24-bit size fields; bigger files and sections use the extended headers.
#define MAX_FFS_SIZE 0x1000000
#define MAX_SECTION_SIZE 0x1000000

#pragma pack(push, 1)

typedef union {
  struct {
    // Makes the 8-bit sum of the header (State and File taken as zero) zero.
    UINT8 Header;
    // Checksum of the file's data, or FFS_FIXED_CHECKSUM.
    UINT8 File;
  } Checksum;
  UINT16 Checksum16;
} EFI_FFS_INTEGRITY_CHECK;

typedef struct {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  // Size of the whole file, header included, little-endian 24 bits.
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
} EFI_FFS_FILE_HEADER;

// Header of a file with FFS_ATTRIB_LARGE_FILE: Size is zero and ExtendedSize holds the file's size.
typedef struct {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
  UINT64 ExtendedSize;
} EFI_FFS_FILE_HEADER2;

// Section types.
#define EFI_SECTION_ALL 0x00
// Encapsulation sections
#define EFI_SECTION_COMPRESSION 0x01
#define EFI_SECTION_GUID_DEFINED 0x02
#define EFI_SECTION_DISPOSABLE 0x03
// Leaf sections
#define EFI_SECTION_PE32 0x10
#define EFI_SECTION_PIC 0x11
#define EFI_SECTION_TE 0x12
#define EFI_SECTION_DXE_DEPEX 0x13
#define EFI_SECTION_VERSION 0x14
#define EFI_SECTION_USER_INTERFACE 0x15
#define EFI_SECTION_COMPATIBILITY16 0x16
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE 0x17
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID 0x18
#define EFI_SECTION_RAW 0x19
#define EFI_SECTION_PEI_DEPEX 0x1B
#define EFI_SECTION_MM_DEPEX 0x1C
#define EFI_SECTION_SMM_DEPEX EFI_SECTION_MM_DEPEX

// Every section starts with this header; sections are 4-byte aligned within their file.
typedef struct {
  // Size of the whole section, header included, little-endian 24 bits; 0xFFFFFF when the header is
  // EFI_COMMON_SECTION_HEADER2.
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
} EFI_COMMON_SECTION_HEADER;

typedef struct {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
  UINT32 ExtendedSize;
} EFI_COMMON_SECTION_HEADER2;

// Leaf sections without fields of their own: the data follows the common header.
typedef struct {
  EFI_COMMON_SECTION_HEADER CommonHeader;
} EFI_PE32_SECTION, EFI_PIC_SECTION, EFI_TE_SECTION, EFI_DXE_DEPEX_SECTION, EFI_PEI_DEPEX_SECTION,
    EFI_MM_DEPEX_SECTION, EFI_RAW_SECTION, EFI_FIRMWARE_VOLUME_IMAGE_SECTION, EFI_COMPATIBILITY16_SECTION,
    EFI_DISPOSABLE_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
} EFI_PE32_SECTION2, EFI_PIC_SECTION2, EFI_TE_SECTION2, EFI_DXE_DEPEX_SECTION2, EFI_PEI_DEPEX_SECTION2,
    EFI_MM_DEPEX_SECTION2, EFI_RAW_SECTION2, EFI_FIRMWARE_VOLUME_IMAGE_SECTION2, EFI_COMPATIBILITY16_SECTION2,
    EFI_DISPOSABLE_SECTION2;

#define EFI_NOT_COMPRESSED 0x00
#define EFI_STANDARD_COMPRESSION 0x01

// The compressed data follows the header directly.
typedef struct {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT32 UncompressedLength;
  UINT8 CompressionType;
} EFI_COMPRESSION_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  UINT32 UncompressedLength;
  UINT8 CompressionType;
} EFI_COMPRESSION_SECTION2;

#define EFI_GUIDED_SECTION_PROCESSING_REQUIRED 0x01
#define EFI_GUIDED_SECTION_AUTH_STATUS_VALID 0x02

// The section's data starts DataOffset bytes from the start of the section.
typedef struct {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;
  UINT16 Attributes;
} EFI_GUID_DEFINED_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;
  UINT16 Attributes;
} EFI_GUID_DEFINED_SECTION2;

typedef struct {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SubTypeGuid;
} EFI_FREEFORM_SUBTYPE_GUID_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  EFI_GUID SubTypeGuid;
} EFI_FREEFORM_SUBTYPE_GUID_SECTION2;

// The file's name, null-terminated.
typedef struct {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  CHAR16 FileNameString[1];
} EFI_USER_INTERFACE_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  CHAR16 FileNameString[1];
} EFI_USER_INTERFACE_SECTION2;

typedef struct {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT16 BuildNumber;
  CHAR16 VersionString[1];
} EFI_VERSION_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  UINT16 BuildNumber;
  CHAR16 VersionString[1];
} EFI_VERSION_SECTION2;

#pragma pack(pop)

static_assert(sizeof(EFI_FFS_INTEGRITY_CHECK) == 2, "FFS integrity check layout");
static_assert(offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) == 16, "FFS file header layout");
static_assert(offsetof(EFI_FFS_FILE_HEADER, Type) == 18, "FFS file header layout");
static_assert(offsetof(EFI_FFS_FILE_HEADER, Attributes) == 19, "FFS file header layout");
static_assert(offsetof(EFI_FFS_FILE_HEADER, Size) == 20, "FFS file header layout");
static_assert(offsetof(EFI_FFS_FILE_HEADER, State) == 23, "FFS file header layout");
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24, "FFS file header layout");
static_assert(offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize) == 24, "FFS file header 2 layout");
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 32, "FFS file header 2 layout");
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4, "section header layout");
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8, "section header 2 layout");
static_assert(sizeof(EFI_COMPRESSION_SECTION) == 9, "compression section layout");
static_assert(sizeof(EFI_COMPRESSION_SECTION2) == 13, "compression section 2 layout");
static_assert(offsetof(EFI_GUID_DEFINED_SECTION, DataOffset) == 20, "GUID-defined section layout");
static_assert(sizeof(EFI_GUID_DEFINED_SECTION) == 24, "GUID-defined section layout");
static_assert(sizeof(EFI_GUID_DEFINED_SECTION2) == 28, "GUID-defined section 2 layout");
static_assert(sizeof(EFI_FREEFORM_SUBTYPE_GUID_SECTION) == 20, "freeform subtype section layout");
static_assert(offsetof(EFI_USER_INTERFACE_SECTION, FileNameString) == 4, "user interface section layout");
static_assert(offsetof(EFI_VERSION_SECTION, VersionString) == 6, "version section layout");

// Sizes out of the 24-bit fields and the extended headers. Each takes a pointer to the header.
#define IS_FFS_FILE2(FfsFileHeaderPtr) \
  ((((CONST EFI_FFS_FILE_HEADER *)(FfsFileHeaderPtr))->Attributes & FFS_ATTRIB_LARGE_FILE) == FFS_ATTRIB_LARGE_FILE)
#define FFS_FILE_SIZE(FfsFileHeaderPtr)                                 \
  ((UINT32)(((CONST EFI_FFS_FILE_HEADER *)(FfsFileHeaderPtr))->Size[0]) | \
   ((UINT32)(((CONST EFI_FFS_FILE_HEADER *)(FfsFileHeaderPtr))->Size[1]) << 8) | \
   ((UINT32)(((CONST EFI_FFS_FILE_HEADER *)(FfsFileHeaderPtr))->Size[2]) << 16))
#define FFS_FILE2_SIZE(FfsFileHeaderPtr) (((CONST EFI_FFS_FILE_HEADER2 *)(FfsFileHeaderPtr))->ExtendedSize)

#define SECTION_SIZE(SectionHeaderPtr)                                        \
  ((UINT32)(((CONST EFI_COMMON_SECTION_HEADER *)(SectionHeaderPtr))->Size[0]) | \
   ((UINT32)(((CONST EFI_COMMON_SECTION_HEADER *)(SectionHeaderPtr))->Size[1]) << 8) | \
   ((UINT32)(((CONST EFI_COMMON_SECTION_HEADER *)(SectionHeaderPtr))->Size[2]) << 16))
#define IS_SECTION2(SectionHeaderPtr) (SECTION_SIZE(SectionHeaderPtr) == 0x00FFFFFF)
#define SECTION2_SIZE(SectionHeaderPtr) (((CONST EFI_COMMON_SECTION_HEADER2 *)(SectionHeaderPtr))->ExtendedSize)

inline constinit EFI_GUID gEfiFirmwareFileSystem2Guid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
inline constinit EFI_GUID gEfiFirmwareFileSystem3Guid = EFI_FIRMWARE_FILE_SYSTEM3_GUID;

// Hand-off blocks (PI specification, volume 3).
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiMultiPhase.h>

// Defines the records that the early boot phase leaves for DXE and the macros that walk them. The
// records lie one after another in memory, each starting with a generic header whose type selects
// the structure and whose length leads to the next record. A reader starts at the first record,
// tests for the end marker, handles the types it knows and steps on by length, so unknown types
// are simply passed over.
#define EFI_HOB_TYPE_HANDOFF 0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION 0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR 0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_FV 0x0005
#define EFI_HOB_TYPE_CPU 0x0006
#define EFI_HOB_TYPE_MEMORY_POOL 0x0007
#define EFI_HOB_TYPE_FV2 0x0009
#define EFI_HOB_TYPE_UNUSED 0xFFFE
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

typedef struct {
  UINT16 HobType;
  // Counts the whole HOB in bytes, this 8-byte header and any trailing data included.
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;

typedef struct {
  EFI_GUID Name;
  EFI_PHYSICAL_ADDRESS MemoryBaseAddress;
  UINT64 MemoryLength;
  EFI_MEMORY_TYPE MemoryType;
  // Fills the header up to 40 bytes, so that the complete allocation HOB takes 48 and the next one
  // starts 8-byte aligned.
  UINT8 Reserved[4];
} EFI_HOB_MEMORY_ALLOCATION_HEADER;

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
} EFI_HOB_MEMORY_ALLOCATION;

typedef UINT32 EFI_RESOURCE_TYPE;
typedef UINT32 EFI_RESOURCE_ATTRIBUTE_TYPE;
#define EFI_RESOURCE_SYSTEM_MEMORY 0x00000000
#define EFI_RESOURCE_MEMORY_MAPPED_IO 0x00000001
#define EFI_RESOURCE_MEMORY_RESERVED 0x00000005

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Owner;
  EFI_RESOURCE_TYPE ResourceType;
  EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 ResourceLength;
} EFI_HOB_RESOURCE_DESCRIPTOR;

// Name tells whose data follows, so compare it before casting the data to a type.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // GUID-specific data follows.
} EFI_HOB_GUID_TYPE;

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
} EFI_HOB_FIRMWARE_VOLUME;

// Begins with the same fields as EFI_HOB_FIRMWARE_VOLUME; only HobType tells whether the two GUIDs
// are there.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GUID FvName;
  EFI_GUID FileName;
} EFI_HOB_FIRMWARE_VOLUME2;

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  // An address width in bits, not a size in bytes: 36 stands for 64 GiB.
  UINT8 SizeOfMemorySpace;
  UINT8 SizeOfIoSpace;
  UINT8 Reserved[6];
} EFI_HOB_CPU;

// One pointer seen as each HOB type. Check Header->HobType before using a specific member, since
// nothing else tells which view is valid.
typedef union {
  EFI_HOB_GENERIC_HEADER *Header;
  EFI_HOB_HANDOFF_INFO_TABLE *HandoffInformationTable;
  EFI_HOB_MEMORY_ALLOCATION *MemoryAllocation;
  EFI_HOB_RESOURCE_DESCRIPTOR *ResourceDescriptor;
  EFI_HOB_GUID_TYPE *Guid;
  EFI_HOB_FIRMWARE_VOLUME *FirmwareVolume;
  EFI_HOB_FIRMWARE_VOLUME2 *FirmwareVolume2;
  EFI_HOB_CPU *Cpu;
  UINT8 *Raw;
} EFI_PEI_HOB_POINTERS;

// The HOB macros take a HOB as any pointer or as EFI_PEI_HOB_POINTERS; the helper reads it without type
// punning, so the macros are safe under strict aliasing.
inline EFI_HOB_GENERIC_HEADER *HobHeaderOf(CONST VOID *HobStart) { return (EFI_HOB_GENERIC_HEADER *)HobStart; }
inline EFI_HOB_GENERIC_HEADER *HobHeaderOf(EFI_PEI_HOB_POINTERS HobStart) { return HobStart.Header; }

#define GET_HOB_TYPE(HobStart) (HobHeaderOf(HobStart)->HobType)
#define GET_HOB_LENGTH(HobStart) (HobHeaderOf(HobStart)->HobLength)
// Evaluates HobStart twice, so pass an expression without side effects. Test END_OF_HOB_LIST
// first, as stepping from the end marker leaves the list.
#define GET_NEXT_HOB(HobStart) (VOID *)((UINT8 *)HobHeaderOf(HobStart) + GET_HOB_LENGTH(HobStart))
#define END_OF_HOB_LIST(HobStart) (GET_HOB_TYPE(HobStart) == (UINT16)EFI_HOB_TYPE_END_OF_HOB_LIST)
#define GET_GUID_HOB_DATA(HobStart) (VOID *)((UINT8 *)HobHeaderOf(HobStart) + sizeof(EFI_HOB_GUID_TYPE))
// Valid for GUID HOBs only: a HobLength of 40 less the 24 bytes of header and name gives 16. The
// result can include padding that rounds the HOB up to 8 bytes.
#define GET_GUID_HOB_DATA_SIZE(HobStart) (UINT16)(GET_HOB_LENGTH(HobStart) - sizeof(EFI_HOB_GUID_TYPE))

// The HOB list reaches DXE images as this configuration table.
#define EFI_HOB_LIST_GUID {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}}

inline constinit EFI_GUID gEfiHobListGuid = EFI_HOB_LIST_GUID;

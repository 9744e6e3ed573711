// DXE services table (PI specification, volume 2): global coherency domain and dispatcher services.
#pragma once
#include <Uefi/UefiServices.h>

// Lays out the table through which DXE images manage the memory map and the driver dispatcher. A
// caller finds the table by its GUID and works through its function pointers: a range is added
// with a type and capabilities, then allocated to an image, and freed before it is removed.
// Descriptors report the state of a range. The member order is a binary interface shared with the
// firmware.
typedef enum {
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeUnaccepted,
  EfiGcdMemoryTypeMaximum
} EFI_GCD_MEMORY_TYPE;

// Decides how AllocateMemorySpace reads *BaseAddress on entry: the exact address wanted, an upper
// limit for the two MaxAddress searches, or nothing for the Any searches.
typedef enum {
  EfiGcdAllocateAnySearchBottomUp,
  EfiGcdAllocateMaxAddressSearchBottomUp,
  EfiGcdAllocateAddress,
  EfiGcdAllocateAnySearchTopDown,
  EfiGcdAllocateMaxAddressSearchTopDown,
  EfiGcdMaxAllocateType
} EFI_GCD_ALLOCATE_TYPE;

typedef struct {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  // Capabilities are the attributes the range can support, Attributes those now in force, so a new
  // attribute has to be among the capabilities first.
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
} EFI_GCD_MEMORY_SPACE_DESCRIPTOR;

typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI *AddMemorySpace)(EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                     UINT64 Length, UINT64 Capabilities);
  // Alignment is a power-of-two exponent, not a byte count: 12 asks for a 4 KiB boundary.
  // BaseAddress also returns the address that was allocated.
  EFI_STATUS(EFIAPI *AllocateMemorySpace)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                          UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS *BaseAddress,
                                          EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
  EFI_STATUS(EFIAPI *FreeMemorySpace)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
  EFI_STATUS(EFIAPI *RemoveMemorySpace)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
  EFI_STATUS(EFIAPI *GetMemorySpaceDescriptor)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                               EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);
  EFI_STATUS(EFIAPI *SetMemorySpaceAttributes)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes);
  EFI_STATUS(EFIAPI *GetMemorySpaceMap)(UINTN *NumberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap);
  // The six I/O space services are untyped slots that cannot be called as declared. They hold
  // their place so that Dispatch stays at offset 24 + 8 * 13 = 128.
  VOID *AddIoSpace;
  VOID *AllocateIoSpace;
  VOID *FreeIoSpace;
  VOID *RemoveIoSpace;
  VOID *GetIoSpaceDescriptor;
  VOID *GetIoSpaceMap;
  EFI_STATUS(EFIAPI *Dispatch)(VOID);
  EFI_STATUS(EFIAPI *Schedule)(EFI_HANDLE FirmwareVolumeHandle, CONST EFI_GUID *FileName);
  EFI_STATUS(EFIAPI *Trust)(EFI_HANDLE FirmwareVolumeHandle, CONST EFI_GUID *FileName);
  EFI_STATUS(EFIAPI *ProcessFirmwareVolume)(CONST VOID *FirmwareVolumeHeader, UINTN Size,
                                            EFI_HANDLE *FirmwareVolumeHandle);
  EFI_STATUS(EFIAPI *SetMemorySpaceCapabilities)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                 UINT64 Capabilities);
} EFI_DXE_SERVICES;

#define DXE_SERVICES_SIGNATURE 0x565245535f455844ULL
#define DXE_SERVICES_TABLE_GUID {0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}}

// SetMemorySpaceCapabilities is the last member, with 17 pointers between it and the 24-byte
// header, so its offset of 160 catches a slot lost or added before it.
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceCapabilities) == 24 + 8 * 17, "DXE services layout");

inline constinit EFI_GUID gEfiDxeServicesTableGuid = DXE_SERVICES_TABLE_GUID;

// Firmware volume block protocol: block-level access to the storage under one firmware volume.
// The block protocol and its revision 2 share one GUID and one table.
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Pi/PiFirmwareVolume.h>

// Reads, writes and erases the storage of a firmware volume by block number and byte offset.
// Callers learn the block geometry from GetBlockSize, then address data as an Lba plus an Offset
// inside that block. Block numbers are relative to the start of the volume, and flash generally
// has to be erased before it is rewritten.
#define EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID \
  {0x8F644FA9, 0xE850, 0x4DB1, {0x9C, 0xE2, 0x0B, 0x44, 0x69, 0x8E, 0x8D, 0xA4}}
#define EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID

// Ends the variable list of (starting LBA, block count) pairs that EraseBlocks takes.
#define EFI_LBA_LIST_TERMINATOR 0xFFFFFFFFFFFFFFFFULL

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_FVB_GET_ATTRIBUTES)(CONST struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                                   EFI_FVB_ATTRIBUTES_2 *Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FVB_SET_ATTRIBUTES)(CONST struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                                   EFI_FVB_ATTRIBUTES_2 *Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FVB_GET_PHYSICAL_ADDRESS)(CONST struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                                         EFI_PHYSICAL_ADDRESS *Address);
// NumberOfBlocks counts the consecutive blocks from Lba on that share BlockSize, so a volume with
// mixed sizes is mapped by adding that count to Lba and asking again.
typedef EFI_STATUS(EFIAPI *EFI_FVB_GET_BLOCK_SIZE)(CONST struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                                   EFI_LBA Lba, UINTN *BlockSize, UINTN *NumberOfBlocks);
// NumBytes holds the requested length on entry and the length transferred on return. A request may
// not cross a block's end: with 4096-byte blocks, Offset 4000 leaves at most 96 bytes, and the
// caller must continue in the next block.
typedef EFI_STATUS(EFIAPI *EFI_FVB_READ)(CONST struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba,
                                         UINTN Offset, UINTN *NumBytes, UINT8 *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FVB_WRITE)(CONST struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba,
                                          UINTN Offset, UINTN *NumBytes, UINT8 *Buffer);
// Takes (EFI_LBA StartingLba, UINTN NumberOfLbas) pairs ended by EFI_LBA_LIST_TERMINATOR.
typedef EFI_STATUS(EFIAPI *EFI_FVB_ERASE_BLOCKS)(CONST struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, ...);

typedef struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL {
  EFI_FVB_GET_ATTRIBUTES GetAttributes;
  EFI_FVB_SET_ATTRIBUTES SetAttributes;
  EFI_FVB_GET_PHYSICAL_ADDRESS GetPhysicalAddress;
  EFI_FVB_GET_BLOCK_SIZE GetBlockSize;
  EFI_FVB_READ Read;
  EFI_FVB_WRITE Write;
  // Variadic arguments are not converted to the expected types, so cast literals: (EFI_LBA)2,
  // (UINTN)3, then the terminator erases blocks 2, 3 and 4.
  EFI_FVB_ERASE_BLOCKS EraseBlocks;
  EFI_HANDLE ParentHandle;
} EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL;

typedef EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL;

static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, EraseBlocks) == 48, "FVB table layout");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, ParentHandle) == 56, "FVB table layout");
static_assert(sizeof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL) == 64, "FVB table layout");

inline constinit EFI_GUID gEfiFirmwareVolumeBlock2ProtocolGuid = EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID;
// Equal in value to the GUID above but a separate object, so compare contents, not addresses.
inline constinit EFI_GUID gEfiFirmwareVolumeBlockProtocolGuid = EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID;

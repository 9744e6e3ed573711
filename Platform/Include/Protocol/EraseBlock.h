// Erase-block protocol: erases whole ranges of blocks of a Block I/O device, blocking or with a token.
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Protocol/BlockIo.h>

#define EFI_ERASE_BLOCK_PROTOCOL_GUID \
  {0x95A9A93E, 0xA86E, 0x4926, {0xAA, 0xEF, 0x99, 0x18, 0xE7, 0x72, 0xD9, 0x87}}

#define EFI_ERASE_BLOCK_PROTOCOL_REVISION ((2 << 16) | (60))

// A non-blocking erase signals Event when it has finished; TransactionStatus holds its outcome.
// A null token, or a token whose Event is null, makes the call blocking.
typedef struct {
  EFI_EVENT Event;
  EFI_STATUS TransactionStatus;
} EFI_ERASE_BLOCK_TOKEN;

static_assert(sizeof(EFI_ERASE_BLOCK_TOKEN) == 16, "erase token layout");

// As published, the erase operation takes the device's Block I/O interface as This.
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_ERASE)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA LBA,
                                            EFI_ERASE_BLOCK_TOKEN *Token, UINTN Size);

typedef struct EFI_ERASE_BLOCK_PROTOCOL {
  UINT64 Revision;
  // Erases go in multiples of this many blocks, aligned to it.
  UINT32 EraseLengthGranularity;
  EFI_BLOCK_ERASE EraseBlocks;
} EFI_ERASE_BLOCK_PROTOCOL;

static_assert(offsetof(EFI_ERASE_BLOCK_PROTOCOL, EraseLengthGranularity) == 8, "erase block table layout");
static_assert(offsetof(EFI_ERASE_BLOCK_PROTOCOL, EraseBlocks) == 16, "erase block table layout");
static_assert(sizeof(EFI_ERASE_BLOCK_PROTOCOL) == 24, "erase block table layout");

inline constinit EFI_GUID gEfiEraseBlockProtocolGuid = EFI_ERASE_BLOCK_PROTOCOL_GUID;

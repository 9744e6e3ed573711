// Block I/O protocol: block-granular access to a whole device or to one partition of it.
#pragma once
#include <Uefi/UefiBaseType.h>

// Defines the interface through which a caller reads and writes a disk or partition in whole
// blocks. The caller takes the block size, alignment and current media ID from the media record,
// then passes that ID with a starting block and a byte count to the read and write functions.
// Revision tells how much of the media record is present. The asserts pin both layouts, which
// separately built images share.
#define EFI_BLOCK_IO_PROTOCOL_GUID \
  {0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}

// Revision 2 adds LowestAlignedLba and LogicalBlocksPerPhysicalBlock to the media record,
// revision 3 adds OptimalTransferLengthGranularity.
#define EFI_BLOCK_IO_PROTOCOL_REVISION 0x00010000
#define EFI_BLOCK_IO_PROTOCOL_REVISION2 0x00020001
// Evaluates to 0x0002001F, above revision 2's 0x00020001, so a >= comparison on Revision orders
// all three values correctly.
#define EFI_BLOCK_IO_PROTOCOL_REVISION3 ((2 << 16) | (31))

typedef struct {
  // Changes when the medium is replaced, which lets a driver refuse a request made with an old ID.
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  // Required buffer alignment in bytes, a power of two; 0 and 1 both mean that a buffer may lie
  // anywhere.
  UINT32 IoAlign;
  // Address of the last block, not the number of blocks: with LastBlock 1023 and BlockSize 4096
  // the capacity is 1024 * 4096 bytes, or 4 MiB.
  EFI_LBA LastBlock;
  // Revision 2
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  // Revision 3
  UINT32 OptimalTransferLengthGranularity;
} EFI_BLOCK_IO_MEDIA;

static_assert(offsetof(EFI_BLOCK_IO_MEDIA, RemovableMedia) == 4, "block I/O media layout");
// The five BOOLEANs fill bytes 4 to 8, and three bytes of padding then bring BlockSize to offset
// 12.
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, WriteCaching) == 8, "block I/O media layout");
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12, "block I/O media layout");
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, IoAlign) == 16, "block I/O media layout");
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24, "block I/O media layout");
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LowestAlignedLba) == 32, "block I/O media layout");
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LogicalBlocksPerPhysicalBlock) == 40, "block I/O media layout");
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, OptimalTransferLengthGranularity) == 44, "block I/O media layout");
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48, "block I/O media layout");

struct EFI_BLOCK_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_BLOCK_RESET)(struct EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
// Lba counts blocks of Media->BlockSize, while BufferSize is in bytes and must be a multiple of
// that size.
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_READ)(struct EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                           UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_WRITE)(struct EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                            UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_FLUSH)(struct EFI_BLOCK_IO_PROTOCOL *This);

typedef struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  // Points to the driver's own record, so read it afresh after a media change rather than keeping
  // a copy.
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_BLOCK_RESET Reset;
  EFI_BLOCK_READ ReadBlocks;
  EFI_BLOCK_WRITE WriteBlocks;
  EFI_BLOCK_FLUSH FlushBlocks;
} EFI_BLOCK_IO_PROTOCOL;

static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Media) == 8, "block I/O table layout");
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, FlushBlocks) == 40, "block I/O table layout");
// Six 8-byte members make 48, which holds only for a build with 64-bit pointers.
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48, "block I/O table layout");

inline constinit EFI_GUID gEfiBlockIoProtocolGuid = EFI_BLOCK_IO_PROTOCOL_GUID;

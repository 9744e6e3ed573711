// Disk I/O protocol: byte-granular access layered on a Block I/O instance of the same handle.
#pragma once
#include <Uefi/UefiBaseType.h>

// Gives callers reads and writes at any byte offset, so they need not align requests to the
// device's blocks.
#define EFI_DISK_IO_PROTOCOL_GUID \
  {0xCE345171, 0xBA0B, 0x11D2, {0x8E, 0x4F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}

#define EFI_DISK_IO_PROTOCOL_REVISION 0x00010000

struct EFI_DISK_IO_PROTOCOL;

// Offset and BufferSize count bytes, not blocks: offset 512 is block 1 on a 512-byte-block device.
// MediaId ties the request to the medium the caller last saw, so a changed medium is detected.
typedef EFI_STATUS(EFIAPI *EFI_DISK_READ)(struct EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset,
                                          UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_DISK_WRITE)(struct EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset,
                                           UINTN BufferSize, VOID *Buffer);

typedef struct EFI_DISK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_DISK_READ ReadDisk;
  EFI_DISK_WRITE WriteDisk;
} EFI_DISK_IO_PROTOCOL;

static_assert(offsetof(EFI_DISK_IO_PROTOCOL, WriteDisk) == 16, "disk I/O table layout");
static_assert(sizeof(EFI_DISK_IO_PROTOCOL) == 24, "disk I/O table layout");

inline constinit EFI_GUID gEfiDiskIoProtocolGuid = EFI_DISK_IO_PROTOCOL_GUID;

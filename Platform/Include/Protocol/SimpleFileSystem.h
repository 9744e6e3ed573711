// Simple file system protocol and the file protocol it opens (revision 2, with the token-based Ex calls).
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Guid/FileInfo.h>

// This GUID finds the volume interface on a handle. The file protocol has none of its own, because
// its instances come from OpenVolume and Open.
#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID \
  {0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}

#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION 0x00010000

// The major number is in the upper 16 bits, so revisions compare as plain integers.
#define EFI_FILE_PROTOCOL_REVISION 0x00010000
#define EFI_FILE_PROTOCOL_REVISION2 0x00020000
#define EFI_FILE_PROTOCOL_LATEST_REVISION EFI_FILE_PROTOCOL_REVISION2

// Open modes: READ, READ|WRITE or READ|WRITE|CREATE.
#define EFI_FILE_MODE_READ 0x0000000000000001ULL
#define EFI_FILE_MODE_WRITE 0x0000000000000002ULL
// Bit 63 needs the 64-bit suffix. Creating a file takes all three bits, 0x8000000000000003.
#define EFI_FILE_MODE_CREATE 0x8000000000000000ULL

// File attributes (Open with CREATE, and EFI_FILE_INFO.Attribute).
#define EFI_FILE_READ_ONLY 0x0000000000000001ULL
#define EFI_FILE_HIDDEN 0x0000000000000002ULL
#define EFI_FILE_SYSTEM 0x0000000000000004ULL
#define EFI_FILE_RESERVED 0x0000000000000008ULL
#define EFI_FILE_DIRECTORY 0x0000000000000010ULL
#define EFI_FILE_ARCHIVE 0x0000000000000020ULL
// The OR of the attributes above except the reserved 0x08: 0x01 + 0x02 + 0x04 + 0x10 + 0x20 =
// 0x37.
#define EFI_FILE_VALID_ATTR 0x0000000000000037ULL

// Token of the asynchronous calls: Event is signalled once Status (and, for reads and writes,
// BufferSize) hold the outcome. A null Event makes the call synchronous.
typedef struct {
  // The token and Buffer must stay allocated until Event is signalled, since the driver writes to
  // them after the call has returned.
  EFI_EVENT Event;
  EFI_STATUS Status;
  UINTN BufferSize;
  VOID *Buffer;
} EFI_FILE_IO_TOKEN;

static_assert(offsetof(EFI_FILE_IO_TOKEN, BufferSize) == 16, "file I/O token layout");
static_assert(sizeof(EFI_FILE_IO_TOKEN) == 32, "file I/O token layout");

struct EFI_FILE_PROTOCOL;

// FileName is resolved relative to This, which may be a directory or a file in it. Attributes
// count only when the open creates the file.
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(struct EFI_FILE_PROTOCOL *This, struct EFI_FILE_PROTOCOL **NewHandle,
                                          CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(struct EFI_FILE_PROTOCOL *This);
// Closes the handle as well, even when the deletion fails, so This must not be used or closed
// afterwards.
typedef EFI_STATUS(EFIAPI *EFI_FILE_DELETE)(struct EFI_FILE_PROTOCOL *This);
// BufferSize returns the bytes read, and 0 marks the end of the file. On a directory each call
// yields one EFI_FILE_INFO entry, with 0 after the last.
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(struct EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE)(struct EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_POSITION)(struct EFI_FILE_PROTOCOL *This, UINT64 *Position);
// All ones as Position moves to the end of the file; a directory accepts just 0, which restarts
// its listing.
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_POSITION)(struct EFI_FILE_PROTOCOL *This, UINT64 Position);
// The GUID selects the record type. The size is a pointer here so that a too small buffer can be
// answered with the size needed; SetInfo takes it by value.
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_INFO)(struct EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType,
                                              UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_INFO)(struct EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType,
                                              UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH)(struct EFI_FILE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN_EX)(struct EFI_FILE_PROTOCOL *This, struct EFI_FILE_PROTOCOL **NewHandle,
                                             CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes,
                                             EFI_FILE_IO_TOKEN *Token);
// Size and buffer travel in the token, which is why the argument list is shorter than Read's.
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ_EX)(struct EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE_EX)(struct EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH_EX)(struct EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);

// Check Revision against EFI_FILE_PROTOCOL_REVISION2 before calling anything past Flush: a
// revision 1 table ends after slot 10, at 88 bytes, and reading further would fetch a stray
// pointer.
typedef struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_FILE_DELETE Delete;
  EFI_FILE_READ Read;
  EFI_FILE_WRITE Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  EFI_FILE_GET_INFO GetInfo;
  EFI_FILE_SET_INFO SetInfo;
  EFI_FILE_FLUSH Flush;
  // Revision 2
  EFI_FILE_OPEN_EX OpenEx;
  EFI_FILE_READ_EX ReadEx;
  EFI_FILE_WRITE_EX WriteEx;
  EFI_FILE_FLUSH_EX FlushEx;
} EFI_FILE_PROTOCOL;

typedef EFI_FILE_PROTOCOL *EFI_FILE_HANDLE;

static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8 * 1, "file table layout");
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 8 * 10, "file table layout");
static_assert(offsetof(EFI_FILE_PROTOCOL, OpenEx) == 8 * 11, "file table layout");
static_assert(offsetof(EFI_FILE_PROTOCOL, FlushEx) == 8 * 14, "file table layout");
static_assert(sizeof(EFI_FILE_PROTOCOL) == 8 * 15, "file table layout");

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;

// Root is a new file handle for the volume's top directory. Other files are opened from it, and
// the caller closes it like any other.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(
    struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);

typedef struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
} EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;

static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16, "simple file system table layout");

inline constinit EFI_GUID gEfiSimpleFileSystemProtocolGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;

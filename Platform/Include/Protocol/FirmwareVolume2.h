// Firmware volume 2 protocol: file-level access to one firmware volume (files, sections, volume attributes).
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Pi/PiFirmwareFile.h>
#include <Pi/PiFirmwareVolume.h>

// Presents a firmware volume as a set of files named by GUID, hiding the blocks beneath. A caller
// either reads a known file or section directly, or walks the volume with GetNextFile and passes
// each returned name to ReadFile. Volume attributes govern access and alignment, while separate
// per-file attributes accompany reads and writes. The table also carries the key size needed by
// the walk and a link to the parent handle, and layout checks fix its binary form.
#define EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID \
  {0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}}

// Volume attributes as this protocol reports and sets them.
typedef UINT64 EFI_FV_ATTRIBUTES;

// The volume bits come in two kinds: a CAP bit says that a setting can be changed, and a STATUS
// bit gives its current state. A set WRITE_ENABLE_CAP therefore does not mean that writes are on
// now; WRITE_STATUS tells that.
#define EFI_FV2_READ_DISABLE_CAP 0x0000000000000001ULL
#define EFI_FV2_READ_ENABLE_CAP 0x0000000000000002ULL
#define EFI_FV2_READ_STATUS 0x0000000000000004ULL
#define EFI_FV2_WRITE_DISABLE_CAP 0x0000000000000008ULL
#define EFI_FV2_WRITE_ENABLE_CAP 0x0000000000000010ULL
#define EFI_FV2_WRITE_STATUS 0x0000000000000020ULL
#define EFI_FV2_LOCK_CAP 0x0000000000000040ULL
#define EFI_FV2_LOCK_STATUS 0x0000000000000080ULL
#define EFI_FV2_WRITE_POLICY_RELIABLE 0x0000000000000100ULL
#define EFI_FV2_READ_LOCK_CAP 0x0000000000001000ULL
#define EFI_FV2_READ_LOCK_STATUS 0x0000000000002000ULL
#define EFI_FV2_WRITE_LOCK_CAP 0x0000000000004000ULL
#define EFI_FV2_WRITE_LOCK_STATUS 0x0000000000008000ULL
// Masks the five-bit alignment field in bits 16 to 20. It holds a number, not independent flags,
// so compare the masked value as a whole instead of testing single bits.
#define EFI_FV2_ALIGNMENT 0x00000000001F0000ULL

// Each value is the base-two logarithm of the alignment, shifted left by 16. For 4K the exponent
// is 12, or 0xC, giving 0xC0000; decoding is 1 << ((attributes & EFI_FV2_ALIGNMENT) >> 16), which
// yields 4096.
#define EFI_FV2_ALIGNMENT_1 0x0000000000000000ULL
#define EFI_FV2_ALIGNMENT_2 0x0000000000010000ULL
#define EFI_FV2_ALIGNMENT_4 0x0000000000020000ULL
#define EFI_FV2_ALIGNMENT_8 0x0000000000030000ULL
#define EFI_FV2_ALIGNMENT_16 0x0000000000040000ULL
#define EFI_FV2_ALIGNMENT_32 0x0000000000050000ULL
#define EFI_FV2_ALIGNMENT_64 0x0000000000060000ULL
#define EFI_FV2_ALIGNMENT_128 0x0000000000070000ULL
#define EFI_FV2_ALIGNMENT_256 0x0000000000080000ULL
#define EFI_FV2_ALIGNMENT_512 0x0000000000090000ULL
#define EFI_FV2_ALIGNMENT_1K 0x00000000000A0000ULL
#define EFI_FV2_ALIGNMENT_2K 0x00000000000B0000ULL
#define EFI_FV2_ALIGNMENT_4K 0x00000000000C0000ULL
#define EFI_FV2_ALIGNMENT_8K 0x00000000000D0000ULL
#define EFI_FV2_ALIGNMENT_16K 0x00000000000E0000ULL
#define EFI_FV2_ALIGNMENT_32K 0x00000000000F0000ULL
#define EFI_FV2_ALIGNMENT_64K 0x0000000000100000ULL
#define EFI_FV2_ALIGNMENT_128K 0x0000000000110000ULL
#define EFI_FV2_ALIGNMENT_256K 0x0000000000120000ULL
#define EFI_FV2_ALIGNMENT_512K 0x0000000000130000ULL
#define EFI_FV2_ALIGNMENT_1M 0x0000000000140000ULL
#define EFI_FV2_ALIGNMENT_2M 0x0000000000150000ULL
#define EFI_FV2_ALIGNMENT_4M 0x0000000000160000ULL
#define EFI_FV2_ALIGNMENT_8M 0x0000000000170000ULL
#define EFI_FV2_ALIGNMENT_16M 0x0000000000180000ULL
#define EFI_FV2_ALIGNMENT_32M 0x0000000000190000ULL
#define EFI_FV2_ALIGNMENT_64M 0x00000000001A0000ULL
#define EFI_FV2_ALIGNMENT_128M 0x00000000001B0000ULL
#define EFI_FV2_ALIGNMENT_256M 0x00000000001C0000ULL
#define EFI_FV2_ALIGNMENT_512M 0x00000000001D0000ULL
#define EFI_FV2_ALIGNMENT_1G 0x00000000001E0000ULL
// Exponent 31 fills the field, so this is the largest alignment it can express. Decode it with an
// unsigned or 64-bit shift, since 2G does not fit in a signed 32-bit integer.
#define EFI_FV2_ALIGNMENT_2G 0x00000000001F0000ULL

// Attributes of one file: its data alignment as a power of two (bits 0..4), fixed placement, memory mapped.
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;

// Unlike the volume field, this exponent sits in the lowest bits and needs no shift: a value of 4
// asks for 16-byte alignment. The two encodings must not be mixed.
#define EFI_FV_FILE_ATTRIB_ALIGNMENT 0x0000001F
#define EFI_FV_FILE_ATTRIB_FIXED 0x00000100
#define EFI_FV_FILE_ATTRIB_MEMORY_MAPPED 0x00000200

typedef UINT32 EFI_FV_WRITE_POLICY;

// The policy is a plain value passed to WriteFile. A reliable write is meant to keep the volume's
// earlier contents intact if power fails midway; whether a volume offers it shows in
// EFI_FV2_WRITE_POLICY_RELIABLE.
#define EFI_FV_UNRELIABLE_WRITE 0x00000000
#define EFI_FV_RELIABLE_WRITE 0x00000001

// One entry of the array given to WriteFile. NameGuid and Buffer are pointers, so the data they
// refer to must stay valid for the duration of the call.
typedef struct {
  EFI_GUID *NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID *Buffer;
  // A zero size asks for the named file to be deleted instead of written.
  UINT32 BufferSize;
} EFI_FV_WRITE_FILE_DATA;

static_assert(offsetof(EFI_FV_WRITE_FILE_DATA, Type) == 8, "FV write file data layout");
static_assert(offsetof(EFI_FV_WRITE_FILE_DATA, FileAttributes) == 12, "FV write file data layout");
static_assert(offsetof(EFI_FV_WRITE_FILE_DATA, Buffer) == 16, "FV write file data layout");
static_assert(offsetof(EFI_FV_WRITE_FILE_DATA, BufferSize) == 24, "FV write file data layout");
// The last field ends at byte 28; the pointers' 8-byte alignment rounds the structure up to 32,
// which is also the array stride in WriteFile.
static_assert(sizeof(EFI_FV_WRITE_FILE_DATA) == 32, "FV write file data layout");

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_FV_GET_ATTRIBUTES)(CONST struct EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                  EFI_FV_ATTRIBUTES *FvAttributes);
// FvAttributes works in both directions: it carries the requested settings in and the resulting
// volume attributes out, so the caller's value may change.
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_ATTRIBUTES)(CONST struct EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                  EFI_FV_ATTRIBUTES *FvAttributes);
// ReadFile and ReadSection: with *Buffer null the call allocates the buffer from pool and the caller frees it.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_FILE)(CONST struct EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                             CONST EFI_GUID *NameGuid, VOID **Buffer, UINTN *BufferSize,
                                             EFI_FV_FILETYPE *FoundType, EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                                             UINT32 *AuthenticationStatus);
// SectionInstance counts from zero among the sections that match SectionType, so type and instance
// together select one section of the file.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_SECTION)(CONST struct EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                CONST EFI_GUID *NameGuid, EFI_SECTION_TYPE SectionType,
                                                UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize,
                                                UINT32 *AuthenticationStatus);
// FileData points to an array of NumberOfFiles entries, which allows several files to be updated
// in one request.
typedef EFI_STATUS(EFIAPI *EFI_FV_WRITE_FILE)(CONST struct EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32 NumberOfFiles,
                                              EFI_FV_WRITE_POLICY WritePolicy, EFI_FV_WRITE_FILE_DATA *FileData);
// Key is KeySize bytes of caller storage, zero-filled to start the walk.
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_NEXT_FILE)(CONST struct EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                                                 EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                                 EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size);
// BufferSize is a pointer here because it carries the buffer's capacity in and the data size out.
// SetInfo takes it by value, since it only consumes data.
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_INFO)(CONST struct EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                            CONST EFI_GUID *InformationType, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_INFO)(CONST struct EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                            CONST EFI_GUID *InformationType, UINTN BufferSize, CONST VOID *Buffer);

typedef struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
  EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
  EFI_FV_READ_FILE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_FV_WRITE_FILE WriteFile;
  // FileType is a filter on input and the found file's type on output. A loop that wants every
  // type must set it again before each call, or the next search is narrowed to the type just
  // found. Key must be kept unchanged between calls because it holds the position of the walk.
  EFI_FV_GET_NEXT_FILE GetNextFile;
  // Size in bytes of the Key storage, which differs between producers; allocate by this value
  // rather than by a fixed size.
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_FV_GET_INFO GetInfo;
  EFI_FV_SET_INFO SetInfo;
} EFI_FIRMWARE_VOLUME2_PROTOCOL;

static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetNextFile) == 40, "firmware volume 2 table layout");
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48, "firmware volume 2 table layout");
// KeySize ends at byte 52, and four bytes of padding bring this handle to 56.
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56, "firmware volume 2 table layout");
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetInfo) == 64, "firmware volume 2 table layout");
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80, "firmware volume 2 table layout");

inline constinit EFI_GUID gEfiFirmwareVolume2ProtocolGuid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;

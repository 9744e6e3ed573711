// The platform's general utility library, block-device side: finding block devices and partitions by a set
// of filters, the volume-label and wide-string comparisons that go with it, a timed wait for a key and a
// bounded copy.
#pragma once
#include <Uefi.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/PartitionEntry.h>
#include <Protocol/PartitionRecord.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/SimpleTextIn.h>

// Filter flags of FindBlockIoHandles, combined by OR. Neither REMOVABLE nor FIXED means both; neither GPT nor
// MBR means both.
#define BLOCK_FILTER_REMOVABLE 0x1     // media that is removable
#define BLOCK_FILTER_FIXED 0x2         // media that is not removable
#define BLOCK_FILTER_GPT 0x4           // GPT partitions
#define BLOCK_FILTER_MBR 0x8           // MBR partitions
#define BLOCK_FILTER_PART_TYPE 0x10    // a partition whose type GUID is the filter's PartitionType
#define BLOCK_FILTER_FILESYSTEM 0x20   // carries a simple file system
#define BLOCK_FILTER_VOLUME_LABEL 0x40  // the file system's volume label is the filter's VolumeName
#define BLOCK_FILTER_ROOT_ONLY 0x80    // a root storage device itself (on an NVMe boot also what lies below it)
#define BLOCK_FILTER_ROOT_GUID 0x100   // sits on the root storage device named by RootDeviceType
#define BLOCK_FILTER_PART_LABEL 0x200  // the GPT partition name is the filter's PartitionLabel
#define BLOCK_FILTER_IGNORE_CASE 0x400  // PART_LABEL compares without regard to ASCII letter case

// What the caller filters by; only the members its flags need must be set.
typedef struct {
  EFI_GUID *RootDeviceType;  // vendor GUID of the root storage device (ROOT_ONLY, ROOT_GUID); NULL: any
  EFI_GUID *PartitionType;   // partition type GUID (PART_TYPE)
  CHAR8 *VolumeName;         // ASCII volume label (VOLUME_LABEL)
  CHAR16 *PartitionLabel;    // GPT partition name (PART_LABEL)
} BlockIoFilter;

// One handle found.
typedef struct {
  EFI_HANDLE Handle;
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  // The hard-drive media node that ends the handle's device path, when the flags asked a device-path question
  // (GPT, MBR, PART_TYPE, ROOT_ONLY, ROOT_GUID) and the path ends in one; NULL otherwise.
  HARDDRIVE_DEVICE_PATH *PartitionNode;
} BlockIoHandleInfo;


// Where the partition name lies in a GPT entry: 36 UTF-16 units from byte 56, NUL-padded but not
// NUL-terminated when all 36 are used.
#define VEXA_GPT_ENTRY_SIZE 128
#define VEXA_GPT_ENTRY_NAME_OFFSET 56
#define VEXA_GPT_ENTRY_NAME_LENGTH 36

// The hardware vendor node that opens a root storage device's path.
#define VEXA_ROOT_DEVICE_NODE_LENGTH 20

// Enumerates the handles with a simple file system (FILESYSTEM or VOLUME_LABEL) or else with block I/O and
// writes those that pass every filter into Info, in enumeration order. *Count is the capacity of Info on entry
// and the number of records written on return. EFI_INVALID_PARAMETER when Info or Count is NULL, or when a
// candidate reaches a test whose filter member is missing (*Count is then left as it was). A handle whose
// block-I/O lookup fails with anything but EFI_UNSUPPORTED is an assertion.
EFI_STATUS FindBlockIoHandles(UINT32 Flags, BlockIoFilter *Filter, BlockIoHandleInfo *Info, UINT32 *Count);

// The A/B slot service's version of the same lookup. It differs in these points:
//   - a failed handle enumeration prints "Unable to get Filesystem Handle buffer %r\n" and returns its status
//     (no handle with the protocol is such a failure: EFI_NOT_FOUND);
//   - any failed block-I/O lookup prints "Unable to get Filesystem Handle %r\n" and returns its status;
//   - ROOT_ONLY and ROOT_GUID need RootDeviceType (EFI_INVALID_PARAMETER without it);
//   - ROOT_ONLY yields only the root devices, on an NVMe boot too;
//   - FILESYSTEM and VOLUME_LABEL only choose the file-system enumeration: no file-system or label test;
//   - PART_LABEL compares exactly; IGNORE_CASE is ignored.
EFI_STATUS FindBlockIoHandlesAb(UINT32 Flags, BlockIoFilter *Filter, BlockIoHandleInfo *Info, UINT32 *Count);

// 0 when the volume's label equals Label, both cut to 15 characters and folded to upper case; non-zero
// otherwise or when the volume or its information cannot be read.
INTN CompareVolumeLabel(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs, CHAR8 *Label);

// -1 when either is NULL; otherwise the difference of the first pair of characters that differ after folding
// 'a'-'z' to upper case, 0 when the strings are equal.
INTN StriCmp(CONST CHAR16 *A, CONST CHAR16 *B);

// Waits TimeoutMs milliseconds or, with WaitForKey, until the console has a key, which is then read and
// printed. Key (optional) receives the key read, zero when none. EFI_INVALID_PARAMETER for a zero timeout;
// otherwise the status of the timer's creation or of the wait.
EFI_STATUS WaitForTimeoutOrKey(UINT32 TimeoutMs, BOOLEAN WaitForKey, EFI_INPUT_KEY *Key);

// Copies the smaller of the two sizes from Src to Dst and returns that count.
UINTN BoundedCopy(VOID *Dst, UINTN DstSize, VOID *Src, UINTN SrcSize);

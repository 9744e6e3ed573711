// The on-flash record image of a utag space, and the load and commit that move a space between its
// partitions and its in-memory list.
//
// An image is a sequence of records from byte 0 of the partition, every number big-endian: a 44-byte header
// (name CHAR8[32], size, flags, reserved) and the payload padded with zeros to a multiple of 4. The head record
// "__UTAG_HEAD__" (size 0, flags = the space's flags) comes first, then one record per utag in list order, then
// the tail record "__UTAG_TAIL__" (size 0); zeros fill the image up to a multiple of the storage block size.
#pragma once
#include <Uefi.h>

#include "UtagStore.h"

#define UTAG_RECORD_HEADER_SIZE 44
#define UTAG_IMAGE_MIN_SIZE (2 * UTAG_RECORD_HEADER_SIZE)  // an empty head and tail
#define UTAG_IMAGE_WINDOW 0x100000                         // the reader looks at no more of a partition
// Payload size of the record that makes a copy being written read as damaged: past any window, and small
// enough that its record length does not wrap 32 bits.
#define UTAG_TORN_RECORD_SIZE 0x7FFFFFF0u

// Results of the image functions.
#define UTAG_IMAGE_IO_ERROR (-1)    // partition missing or empty, or an I/O failure
#define UTAG_IMAGE_NO_MEMORY (-5)   // no memory for a whole-image buffer
#define UTAG_IMAGE_TOO_SHORT 3      // shorter than UTAG_IMAGE_MIN_SIZE
#define UTAG_IMAGE_CONVERT 4        // out of memory while converting records
#define UTAG_IMAGE_NO_HEAD 5        // no head record (commit: the list has no head)
#define UTAG_IMAGE_BAD_TAIL 6       // tail of non-zero size (commit: no tail, or the tail is not last)
#define UTAG_IMAGE_OVERFLOW 7       // a record runs past the window (commit: the image does not fit)

typedef struct {
  CHAR8 Name[UTAG_NAME_SIZE];  // NUL-terminated when shorter than 32 characters
  UINT8 Size[4];               // big-endian
  UINT8 Flags[4];
  UINT8 Reserved[4];
} UtagRecordHeader;

static_assert(sizeof(UtagRecordHeader) == UTAG_RECORD_HEADER_SIZE, "UtagRecordHeader size");
static_assert(offsetof(UtagRecordHeader, Size) == 32 && offsetof(UtagRecordHeader, Flags) == 36 &&
                  offsetof(UtagRecordHeader, Reserved) == 40,
              "UtagRecordHeader layout");

// Bytes one record of Size payload bytes occupies (computed in 64 bits: no size wraps it).
UINT64 UtagRecordLength(UINT64 Size);

// ---- Images in memory ----
// Turns the first Length bytes of an image into a list (*Head set on success, NULL otherwise); 0 or a code.
INT32 ParseUtagImage(CONST UINT8 *Image, UINTN Length, UtagNode **Head);
// The record bytes of a list from its head through its tail: 0, UTAG_IMAGE_NO_HEAD or UTAG_IMAGE_BAD_TAIL.
INT32 MeasureUtagList(CONST UtagNode *Head, UINT64 *RecordBytes);
// Writes the records of a measured list and zero fill into Image (ImageLength >= its record bytes).
VOID SerializeUtagList(CONST UtagNode *Head, UINT8 *Image, UINTN ImageLength);
// Image length of RecordBytes of records on storage of BlockSize-byte blocks (no rounding without a size).
UINT64 UtagImageLength(UINT64 RecordBytes, UINT32 BlockSize);

// ---- Partitions ----
// Whether a list of RecordBytes of records can be committed: its image fits the space's primary partition and
// the read window. TRUE when the space has no primary partition, whose commit fails anyway.
BOOLEAN UtagImageFits(CONST UtagSpace *Space, UINT64 RecordBytes);
INT32 thaw_utags(UtagSpace *Space, CONST CHAR8 *PartitionName);
INT32 load_utag_space(INT32 SpaceId);
INT32 flash_utags(INT32 SpaceId);
// From now on commits use only the buffers reserved for them: no memory is allocated or freed.
VOID UtagsEnterExitBootServices(VOID);

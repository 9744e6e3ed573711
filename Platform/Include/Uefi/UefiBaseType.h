// Fundamental UEFI data types, status codes and helpers (UEFI 2.x, section 2.3).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

// Supplies the vocabulary the other UEFI headers build on: fixed-width integers, handles, GUIDs,
// times, network addresses, status codes and small arithmetic macros. Types that cross image
// boundaries have their sizes checked at compile time where a mismatch would corrupt data. Status
// codes use the top bit of a 64-bit word to tell errors from successes and warnings, and the
// helper macros work on plain expressions, so some evaluate their arguments more than once.
typedef uint8_t BOOLEAN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int64_t INTN;
typedef uint64_t UINTN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

static_assert(sizeof(CHAR16) == 2, "CHAR16 is UCS-2");
// UINTN is a fixed 64-bit type, so this stops a build for a 32-bit target.
static_assert(sizeof(UINTN) == sizeof(void *), "UINTN is pointer sized");

// BOOLEAN is one byte, so storing a wider flag test in it can lose the result: 0x100 becomes 0.
// Compare with zero first.
#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#ifndef NULL
#define NULL nullptr
#endif

#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define STATIC static
#define EFIAPI

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_LBA;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
typedef EFI_GUID GUID;
// 4 + 2 + 2 + 8 leaves no padding, so two GUIDs can be compared as 16 raw bytes.
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID layout");

typedef struct {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Fills byte 7 so that Nanosecond starts at offset 8; the structure is 16 bytes in all.
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Minutes from UTC, between -1440 and 1440; EFI_UNSPECIFIED_TIMEZONE is 2047, outside that
  // range.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
} EFI_TIME;

// EFI_TIME.Daylight bits, and the TimeZone of a time not tied to a zone.
#define EFI_TIME_ADJUST_DAYLIGHT 0x01
#define EFI_TIME_IN_DAYLIGHT 0x02
#define EFI_UNSPECIFIED_TIMEZONE 0x07FF

typedef struct {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
} EFI_TIME_CAPABILITIES;

// Network addresses. A MAC address is a 32-byte buffer of which the interface's address size is used;
// an IP address is a 16-byte buffer on a 4-byte boundary, holding an IPv4 address in its first 4 bytes.
typedef struct {
  UINT8 Addr[32];
} EFI_MAC_ADDRESS;

typedef struct {
  UINT8 Addr[4];
} EFI_IPv4_ADDRESS;

typedef struct {
  UINT8 Addr[16];
} EFI_IPv6_ADDRESS;

typedef union {
  // The word array gives the union its 4-byte alignment; the byte-array members alone would leave
  // it at 1.
  UINT32 Addr[4];
  EFI_IPv4_ADDRESS v4;
  EFI_IPv6_ADDRESS v6;
} EFI_IP_ADDRESS;

static_assert(sizeof(EFI_MAC_ADDRESS) == 32, "MAC address buffer");
static_assert(sizeof(EFI_IP_ADDRESS) == 16 && alignof(EFI_IP_ADDRESS) == 4, "IP address buffer");

#define MAX_BIT 0x8000000000000000ULL
#define MAX_UINTN ((UINTN)~0ULL)
#define MAX_UINT8 ((UINT8)0xFF)
#define MAX_UINT16 ((UINT16)0xFFFF)
#define MAX_UINT32 ((UINT32)0xFFFFFFFF)
#define MAX_UINT64 ((UINT64)0xFFFFFFFFFFFFFFFFULL)
#define MAX_INT32 ((INT32)0x7FFFFFFF)
#define MAX_INT64 ((INT64)0x7FFFFFFFFFFFFFFFLL)

// Sets the top bit: EFI_NOT_FOUND is 0x800000000000000E.
#define ENCODE_ERROR(StatusCode) ((EFI_STATUS)(MAX_BIT | (StatusCode)))
#define ENCODE_WARNING(StatusCode) ((EFI_STATUS)(StatusCode))
// Reads the top bit as a sign, so errors are negative. Warnings are small positive values and do
// not count as errors, though they differ from EFI_SUCCESS.
#define EFI_ERROR(StatusCode) (((INTN)(EFI_STATUS)(StatusCode)) < 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER ENCODE_ERROR(2)
#define EFI_UNSUPPORTED ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define EFI_NOT_READY ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define EFI_VOLUME_CORRUPTED ENCODE_ERROR(10)
#define EFI_VOLUME_FULL ENCODE_ERROR(11)
#define EFI_NO_MEDIA ENCODE_ERROR(12)
#define EFI_MEDIA_CHANGED ENCODE_ERROR(13)
#define EFI_NOT_FOUND ENCODE_ERROR(14)
#define EFI_ACCESS_DENIED ENCODE_ERROR(15)
#define EFI_NO_RESPONSE ENCODE_ERROR(16)
#define EFI_NO_MAPPING ENCODE_ERROR(17)
#define EFI_TIMEOUT ENCODE_ERROR(18)
#define EFI_NOT_STARTED ENCODE_ERROR(19)
#define EFI_ALREADY_STARTED ENCODE_ERROR(20)
#define EFI_ABORTED ENCODE_ERROR(21)
#define EFI_ICMP_ERROR ENCODE_ERROR(22)
#define EFI_TFTP_ERROR ENCODE_ERROR(23)
#define EFI_PROTOCOL_ERROR ENCODE_ERROR(24)
#define EFI_INCOMPATIBLE_VERSION ENCODE_ERROR(25)
#define EFI_SECURITY_VIOLATION ENCODE_ERROR(26)
#define EFI_CRC_ERROR ENCODE_ERROR(27)
#define EFI_END_OF_MEDIA ENCODE_ERROR(28)
#define EFI_END_OF_FILE ENCODE_ERROR(31)
#define EFI_INVALID_LANGUAGE ENCODE_ERROR(32)
#define EFI_COMPROMISED_DATA ENCODE_ERROR(33)
#define EFI_IP_ADDRESS_CONFLICT ENCODE_ERROR(34)
#define EFI_HTTP_ERROR ENCODE_ERROR(35)

#define EFI_WARN_UNKNOWN_GLYPH ENCODE_WARNING(1)
#define EFI_WARN_DELETE_FAILURE ENCODE_WARNING(2)
#define EFI_WARN_WRITE_FAILURE ENCODE_WARNING(3)
#define EFI_WARN_BUFFER_TOO_SMALL ENCODE_WARNING(4)
#define EFI_WARN_STALE_DATA ENCODE_WARNING(5)
#define EFI_WARN_FILE_SYSTEM ENCODE_WARNING(6)
#define EFI_WARN_RESET_REQUIRED ENCODE_WARNING(7)

#define EFI_PAGE_SIZE 0x1000
#define EFI_PAGE_MASK 0xFFF
#define EFI_PAGE_SHIFT 12
// Rounds up without adding to Size first, so a size near the maximum does not wrap: 0x1001 gives 1
// + 1 = 2 pages, 0x1000 gives 1 and 0 gives 0. Size is evaluated twice.
#define EFI_SIZE_TO_PAGES(Size) (((Size) >> EFI_PAGE_SHIFT) + (((Size) & EFI_PAGE_MASK) ? 1 : 0))
#define EFI_PAGES_TO_SIZE(Pages) ((Pages) << EFI_PAGE_SHIFT)

#define BIT0 0x00000001u
#define BIT1 0x00000002u
#define BIT2 0x00000004u
#define BIT3 0x00000008u
#define BIT4 0x00000010u
#define BIT5 0x00000020u
#define BIT6 0x00000040u
#define BIT7 0x00000080u

#define ARRAY_SIZE(Array) (sizeof(Array) / sizeof((Array)[0]))
#define OFFSET_OF(Type, Field) offsetof(Type, Field)
// Steps back from a member to the record holding it: a member at offset 24 seen at 0x1018 gives
// 0x1000. Nothing checks that Record really lies inside a Type.
#define BASE_CR(Record, Type, Field) ((Type *)((CHAR8 *)(Record) - OFFSET_OF(Type, Field)))
// The first character lands in the lowest byte, so on a little-endian machine memory shows the
// characters in order: 'A', 'B' gives 0x4241.
#define SIGNATURE_16(A, B) ((A) | ((B) << 8))
#define SIGNATURE_32(A, B, C, D) (SIGNATURE_16(A, B) | (SIGNATURE_16(C, D) << 16))
#define SIGNATURE_64(A, B, C, D, E, F, G, H) \
  (SIGNATURE_32(A, B, C, D) | ((UINT64)(SIGNATURE_32(E, F, G, H)) << 32))

// The chosen argument is evaluated twice, so pass nothing with side effects.
#define MIN(a, b) (((a) < (b)) ? (a) : (b))
#define MAX(a, b) (((a) > (b)) ? (a) : (b))
// Alignment must be a power of two. For 13 and 8, (8 - 13) & 7 is 3, giving 16; an aligned value
// gets 0 added.
#define ALIGN_VALUE(Value, Alignment) ((Value) + (((Alignment) - (Value)) & ((Alignment) - 1)))

// Doubly linked list node (BaseLib list functions operate on it).
typedef struct _LIST_ENTRY LIST_ENTRY;
// Embedded in the record it links and turned back into it with BASE_CR. Lists are circular, and an
// empty head points to itself both ways.
struct _LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};

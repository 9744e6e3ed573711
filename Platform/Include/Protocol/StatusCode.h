// Status-code runtime protocol and the status-code values this system reports (PI specification, volume 3).
#pragma once
#include <Uefi/UefiBaseType.h>

// Defines the call through which code reports progress, errors and debug events, and the numbers
// that go into it. A report pairs a type word, holding the kind of event and its severity, with a
// value word naming the reporting component and the event. Optional extended data travels behind a
// small header whose GUID tells the receiver how to read it.
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

typedef struct {
  // The payload follows this 20-byte header (2 + 2 + 16): HeaderSize is where it starts, and Size
  // counts the payload alone.
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
} EFI_STATUS_CODE_DATA;

// Severity sits in the high bits, so mask before comparing the kind: EFI_ERROR_MAJOR |
// EFI_ERROR_CODE is 0x80000002, which masks to 2.
#define EFI_STATUS_CODE_TYPE_MASK 0x000000FF
#define EFI_PROGRESS_CODE 0x00000001
#define EFI_ERROR_CODE 0x00000002
#define EFI_DEBUG_CODE 0x00000003
#define EFI_ERROR_MINOR 0x40000000
#define EFI_ERROR_MAJOR 0x80000000
#define EFI_ERROR_UNRECOVERED 0x90000000
#define EFI_ERROR_UNCONTAINED 0xA0000000

#define EFI_SOFTWARE 0x03000000
// Class, subclass and operation are ORed: with EFI_SW_EC_ILLEGAL_SOFTWARE_STATE this gives
// 0x03050007.
#define EFI_SOFTWARE_DXE_BS_DRIVER (EFI_SOFTWARE | 0x00050000)
#define EFI_SOFTWARE_EFI_APPLICATION (EFI_SOFTWARE | 0x00100000)
#define EFI_SW_EC_ILLEGAL_SOFTWARE_STATE 0x00000007

#define EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID \
  {0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}}

typedef EFI_STATUS(EFIAPI *EFI_REPORT_STATUS_CODE)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                   UINT32 Instance, CONST EFI_GUID *CallerId,
                                                   EFI_STATUS_CODE_DATA *Data);

typedef struct {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
} EFI_STATUS_CODE_PROTOCOL;

// Type of the extended data that ReportStatusCodeWithExtendedData attaches.
#define EFI_STATUS_CODE_SPECIFIC_DATA_GUID \
  {0x335984BD, 0xE805, 0x409A, {0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6}}

inline constinit EFI_GUID gEfiStatusCodeRuntimeProtocolGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
inline constinit EFI_GUID gEfiStatusCodeSpecificDataGuid = EFI_STATUS_CODE_SPECIFIC_DATA_GUID;

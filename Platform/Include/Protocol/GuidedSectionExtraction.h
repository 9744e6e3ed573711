// GUIDed section extraction protocol: opens a GUID-defined section of a firmware file. Each instance is
// installed with the section definition GUID that it handles as its protocol GUID, so the protocol has no
// GUID of its own.
#pragma once
#include <Uefi/UefiBaseType.h>

struct EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL;

// InputSection points at the GUID-defined section, header included. On success *OutputBuffer is a pool
// buffer of *OutputSize bytes (freed by the caller) holding the section stream the section encapsulates, and
// *AuthenticationStatus carries the extraction's status in the local (bits 16..19) and aggregate (bits 0..3)
// fields alike, or zero when the section's EFI_GUIDED_SECTION_AUTH_STATUS_VALID attribute is clear.
typedef EFI_STATUS(EFIAPI *EFI_EXTRACT_GUIDED_SECTION)(CONST struct EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *This,
                                                       CONST VOID *InputSection, VOID **OutputBuffer,
                                                       UINTN *OutputSize, UINT32 *AuthenticationStatus);

typedef struct EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL {
  EFI_EXTRACT_GUIDED_SECTION ExtractSection;
} EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL;

static_assert(sizeof(EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL) == 8, "GUIDed section extraction table layout");

// Bits of an authentication status: the aggregate of every encapsulation level in bits 0..3, the innermost
// level's own in bits 16..19.
#define EFI_AUTH_STATUS_PLATFORM_OVERRIDE 0x01
#define EFI_AUTH_STATUS_IMAGE_SIGNED 0x02
#define EFI_AUTH_STATUS_NOT_TESTED 0x04
#define EFI_AUTH_STATUS_TEST_FAILED 0x08
#define EFI_AUTH_STATUS_ALL 0x0F

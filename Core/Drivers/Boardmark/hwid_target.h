// What HwIdProtocol answers about this device: the override utags of space 0 ("product", "hwrev", "radio")
// first, then the record of the decoded letters, then the known latest record of the product. The texts are
// answered in the static buffers below, which the next call overwrites.
#pragma once
#include <Uefi.h>
#include <Protocol/HwId.h>

extern CHAR8 mHwIdProductName[HWID_NAME_SIZE];
extern CHAR8 mHwIdHwRevName[HWID_HWREV_SIZE];
extern CHAR8 mHwIdRadioText[HWID_RADIO_TEXT_SIZE];

// What the hwid_A to hwid_P utags must match: printable lines.
extern CHAR8 mHwIdGroupPattern[];

// The descriptor validators: each takes the value as one NUL-terminated text of exactly Size bytes (its last byte
// the NUL) and never reads beyond it.
// A hardware-revision name with a number; upper-cases the value in place, so it is stored upper-case.
BOOLEAN validate_hwrev_utag(CONST CHAR8 *Name, CONST VOID *Value, UINTN Size, VOID *Context);
// Decimal digits only, with a value of 1 to 255.
BOOLEAN validate_radio_utag(CONST CHAR8 *Name, CONST VOID *Value, UINTN Size, VOID *Context);
// A valid product name.
BOOLEAN validate_product_utag(CONST CHAR8 *Name, CONST VOID *Value, UINTN Size, VOID *Context);

// Registers "hwrev", "radio", "product", then hwid_A to hwid_P in space 0; the results are not checked (a failed
// registration leaves that override or group to the tables).
VOID hwid_register_descriptors(VOID);

CONST CHAR8 *target_product_name(VOID);
// The revision name into Buffer (7 bytes); a NULL buffer is ignored.
VOID target_hwrev_name(CHAR8 *Buffer);
CONST CHAR8 *GetHwRevName(VOID);
UINT32 GetHwRevNumber(VOID);
UINT8 target_radio(VOID);
// The text of utag "radio" of space "hw" (at most 64 characters), NULL when it cannot be read.
CONST CHAR8 *GetRadioOverride(VOID);

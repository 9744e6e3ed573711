// The configuration table through which all images of one boot share one stack-protector value:
// its table pointer is the value itself.
#pragma once
#include <Uefi/UefiBaseType.h>

#define STACK_COOKIE_SEED_TABLE_GUID \
  {0x5A1D9C3E, 0x7B42, 0x4F0A, {0x8C, 0x61, 0x2E, 0x93, 0xD4, 0x17, 0xB0, 0x5C}}

inline EFI_GUID gStackCookieSeedTableGuid = STACK_COOKIE_SEED_TABLE_GUID;

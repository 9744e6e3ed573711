// The validators of the utag dictionary: `UtagValidateFn` callbacks whose Context is the entry's argument
// (a pattern or an integer type name). Each answers TRUE (1) for a valid value.
#pragma once
#include <Uefi.h>

// One byte under a name whose type suffix is "bool".
BOOLEAN validate_bool_utag(CONST CHAR8 *Name, CONST VOID *Value, UINTN Size, VOID *Context);
// A NUL-terminated text of Size bytes (NUL included) that matches the POSIX extended pattern in Context.
BOOLEAN validate_regex_utag(CONST CHAR8 *Name, CONST VOID *Value, UINTN Size, VOID *Context);
// Eight bytes under a name whose type suffix is the integer type named by Context.
BOOLEAN validate_integer_utag(CONST CHAR8 *Name, CONST VOID *Value, UINTN Size, VOID *Context);
// A bool, or a console configuration text "tty...".
BOOLEAN validate_console_utag(CONST CHAR8 *Name, CONST VOID *Value, UINTN Size, VOID *Context);
// Fifteen decimal digits with a correct Luhn check digit and a NUL (16 bytes), or an MEID text.
BOOLEAN validate_imei_utag(CONST CHAR8 *Name, CONST VOID *Value, UINTN Size, VOID *Context);

// TRUE when the whole of Text matches the POSIX extended regular expression Pattern.
BOOLEAN regex_match(CONST CHAR8 *Pattern, CONST CHAR8 *Text);
// The Luhn check of the first 15 characters of Digits ('0' to '9').
BOOLEAN ImeiLuhnValid(CONST CHAR8 *Digits);

// Flags the patterns are compiled with.
#define UTAG_REGEX_FLAGS (REG_EXTENDED | REG_NOSUB)

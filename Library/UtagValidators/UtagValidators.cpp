// The validators of the utag dictionary, over the platform's POSIX regular-expression library.
#include <Library/UtagValidators.h>

#include <regex.h>

#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/Uptime.h>

#define IMEI_DIGITS 15
#define IMEI_SIZE (IMEI_DIGITS + 1)  // the digits and their NUL

static CONST CHAR8 mConsolePattern[] = "^tty[,[:alnum:]]{1,31}$";
static CONST CHAR8 mMeidPattern[] = "^[[:xdigit:]]{14}$|^[[:digit:]]{18}$";
static CONST CHAR8 *CONST mIntegerTypes[] = {"long", "ulong", "llong", "ullong"};

static VOID ReportInvalid(CONST CHAR8 *Name) {
  PrintUptimePrefix(DEBUG_ERROR);
  DEBUG((DEBUG_ERROR, "Validation failed for UTAG %a\n", Name));
}

// The text after the last ':' of Name, NULL when there is none.
static CONST CHAR8 *TypeSuffix(CONST CHAR8 *Name) {
  CONST CHAR8 *Suffix = NULL;
  for (CONST CHAR8 *P = Name; *P != '\0'; P++) {
    if (*P == ':') {
      Suffix = P + 1;
    }
  }
  return Suffix;
}

// Without REG_NEWLINE, "^" and "$" are the ends of the whole text and no line of a multi-line text can match
// on its own: every character of the value has to satisfy the pattern.
BOOLEAN regex_match(CONST CHAR8 *Pattern, CONST CHAR8 *Text) {
  if (Pattern == NULL || Text == NULL) {
    return FALSE;
  }
  regex_t Compiled;
  if (regcomp(&Compiled, Pattern, UTAG_REGEX_FLAGS) != 0) {
    PrintUptimePrefix(DEBUG_ERROR);
    DEBUG((DEBUG_ERROR, "ERROR: could not compile regex: %a\n", Pattern));
    return FALSE;
  }
  BOOLEAN Matched = regexec(&Compiled, Text, 0, NULL, 0) == 0;
  regfree(&Compiled);
  return Matched;
}

BOOLEAN validate_bool_utag(CONST CHAR8 *Name, CONST VOID *Value, UINTN Size, VOID *Context) {
  (VOID)Context;
  if (Name == NULL) {
    return FALSE;
  }
  CONST CHAR8 *Suffix = TypeSuffix(Name);
  if (Value == NULL || Suffix == NULL || AsciiStrCmp(Suffix, "bool") != 0 || Size != 1) {
    ReportInvalid(Name);
    return FALSE;
  }
  return TRUE;
}

BOOLEAN validate_regex_utag(CONST CHAR8 *Name, CONST VOID *Value, UINTN Size, VOID *Context) {
  (VOID)Name;
  CONST CHAR8 *Text = (CONST CHAR8 *)Value;
  if (Text == NULL || Context == NULL || Size < 1 || Text[Size - 1] != '\0') {
    return FALSE;
  }
  return regex_match((CONST CHAR8 *)Context, Text);
}

BOOLEAN validate_integer_utag(CONST CHAR8 *Name, CONST VOID *Value, UINTN Size, VOID *Context) {
  if (Name == NULL) {
    return FALSE;
  }
  CONST CHAR8 *Wanted = (CONST CHAR8 *)Context;
  CONST CHAR8 *Suffix = TypeSuffix(Name);
  BOOLEAN Valid = Value != NULL && Wanted != NULL && Suffix != NULL && AsciiStrCmp(Suffix, Wanted) == 0 && Size == 8;
  BOOLEAN Known = FALSE;
  for (UINTN i = 0; Valid && i < ARRAY_SIZE(mIntegerTypes); i++) {
    Known = Known || AsciiStrCmp(Suffix, mIntegerTypes[i]) == 0;
  }
  if (!Valid || !Known) {
    ReportInvalid(Name);
    return FALSE;
  }
  return TRUE;
}

BOOLEAN validate_console_utag(CONST CHAR8 *Name, CONST VOID *Value, UINTN Size, VOID *Context) {
  (VOID)Context;
  return validate_bool_utag(Name, Value, Size, NULL) ||
         validate_regex_utag(Name, Value, Size, (VOID *)mConsolePattern);
}

BOOLEAN ImeiLuhnValid(CONST CHAR8 *Digits) {
  UINT32 Sum = 0;
  for (UINTN i = 0; i < IMEI_DIGITS; i++) {
    if (Digits[i] < '0' || Digits[i] > '9') {
      return FALSE;
    }
    UINT32 D = (UINT32)(Digits[i] - '0');
    if ((i & 1) == 0) {
      Sum += D;
    } else {
      Sum += 2 * D % 10 + 2 * D / 10;
    }
  }
  return Sum % 10 == 0;
}

BOOLEAN validate_imei_utag(CONST CHAR8 *Name, CONST VOID *Value, UINTN Size, VOID *Context) {
  (VOID)Context;
  CONST CHAR8 *Text = (CONST CHAR8 *)Value;
  if (Text == NULL) {
    return FALSE;
  }
  if (Size == IMEI_SIZE) {
    // The sixteenth byte is the terminator: anything else there would be stored and read back with the IMEI.
    return Text[IMEI_DIGITS] == '\0' && ImeiLuhnValid(Text);
  }
  return validate_regex_utag(Name, Value, Size, (VOID *)mMeidPattern);
}

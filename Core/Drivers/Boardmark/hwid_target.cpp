// The device's identity as HwIdProtocol answers it, and the override utags that factory tools set.
#include "hwid_target.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UtagsLib.h>

#include <Library/UtagValidators.h>
#include "hwid.h"
#include "hwid_log.h"
#include "korvalin_id.h"

CHAR8 mHwIdProductName[HWID_NAME_SIZE];
CHAR8 mHwIdHwRevName[HWID_HWREV_SIZE];
CHAR8 mHwIdRadioText[HWID_RADIO_TEXT_SIZE];

// Lines of printable characters. The pattern is matched against the whole text (not line by line), so the line
// breaks between the group's records are part of the bracket.
CHAR8 mHwIdGroupPattern[] = "^[[:print:]\n]*$";

static CHAR8 mDigitsPattern[] = "^[[:digit:]]*$";

#define HWREV_UTAG "hwrev"
#define RADIO_UTAG "radio"
#define PRODUCT_UTAG "product"
#define RADIO_OVERRIDE_DIGITS 3

// ---------------------------------------------------------------------------------------------------------
// Validators.

// The value is a text whose NUL is its last byte: what the string operations store and hand over.
static CONST CHAR8 *ValueText(CONST VOID *Value, UINTN Size) {
  CONST CHAR8 *Text = (CONST CHAR8 *)Value;
  if (Text == NULL || Size == 0 || Text[Size - 1] != '\0') {
    return NULL;
  }
  return Text;
}

BOOLEAN validate_hwrev_utag(CONST CHAR8 *Name, CONST VOID *Value, UINTN Size, VOID *Context) {
  (VOID)Name;
  (VOID)Context;
  // The store hands validators its own copy of the value, which may be changed: it is kept upper-case.
  CONST CHAR8 *Text = ValueText(Value, Size);
  return Text != NULL && parse_hwrev_number((CHAR8 *)Text) != 0;
}

BOOLEAN validate_radio_utag(CONST CHAR8 *Name, CONST VOID *Value, UINTN Size, VOID *Context) {
  (VOID)Name;
  (VOID)Context;
  CONST CHAR8 *Text = ValueText(Value, Size);
  if (Text == NULL || !regex_match(mDigitsPattern, Text)) {
    return FALSE;
  }
  UINT32 Radio = 0;
  for (; *Text != '\0'; Text++) {
    Radio = Radio * 10 + (UINT32)(*Text - '0');
    if (Radio > 255) {
      return FALSE;
    }
  }
  return IsValidRadioId(Radio);
}

BOOLEAN validate_product_utag(CONST CHAR8 *Name, CONST VOID *Value, UINTN Size, VOID *Context) {
  (VOID)Name;
  (VOID)Context;
  CONST CHAR8 *Text = ValueText(Value, Size);
  return Text != NULL && IsValidProductName(Text);
}

VOID hwid_register_descriptors(VOID) {
  UtagsRegisterDescriptor(UTAG_SPACE_CONFIG, (CHAR8 *)HWREV_UTAG,
                          (CHAR8 *)"Hardware revision override\n(e.g. P1B, EVT, DVT2BD, PVT)", validate_hwrev_utag,
                          NULL, NULL);
  UtagsRegisterDescriptor(UTAG_SPACE_CONFIG, (CHAR8 *)RADIO_UTAG,
                          (CHAR8 *)"Device RF id override (1 to 255)\n(the radio ids are listed on the hardware "
                                   "team's radio id page)",
                          validate_radio_utag, NULL, NULL);
  UtagsRegisterDescriptor(UTAG_SPACE_CONFIG, (CHAR8 *)PRODUCT_UTAG,
                          (CHAR8 *)"Product name override\n(treating one product as if it is another)",
                          validate_product_utag, NULL, NULL);
  for (CHAR8 Letter = HWID_FIRST_LETTER; Letter <= HWID_LAST_LETTER; Letter++) {
    CHAR8 Name[] = HWID_GROUP_UTAG_PREFIX "?";
    Name[sizeof(Name) - 2] = Letter;
    UtagsRegisterDescriptor(UTAG_SPACE_CONFIG, Name, (CHAR8 *)"Programmable HWIDs", validate_regex_utag, NULL,
                            mHwIdGroupPattern);
  }
}

// ---------------------------------------------------------------------------------------------------------
// The identity.

// A stored letter for a message: '?' when there is none.
static CHAR8 Shown(CHAR8 Letter) { return Letter != 0 ? Letter : '?'; }

// The record of the decoded letters from both tables, else the known latest record of the product (with a
// warning naming Caller). FALSE when neither exists.
static BOOLEAN FindIdentity(HwIdRecord *Found, CONST CHAR8 *Caller) {
  CHAR8 Product = GetProductId();
  CHAR8 HwId = GetHardwareId();
  ZeroMem(Found, sizeof(*Found));
  Found->product = Product;
  Found->hwid = HwId;
  if (hwid_read(Found, HWID_FLAG_PROGRAMMABLE | HWID_FLAG_PRELOADED) == 0) {
    return TRUE;
  }
  if (hwid_read_approx(Found, HWID_FLAG_PROGRAMMABLE | HWID_FLAG_PRELOADED) != 0) {
    return FALSE;
  }
  HWID_ERROR("%a: Failed to find exactly matching HWID (%c, %c), using the known latest (%c, %c) for %a %a\n",
             Caller, Shown(Product), Shown(HwId), Found->product, Found->hwid, Found->name, Found->hwrev);
  return TRUE;
}

CONST CHAR8 *target_product_name(VOID) {
  if (UtagsHasDescriptor(UTAG_SPACE_CONFIG, (CHAR8 *)PRODUCT_UTAG) &&
      UtagsGetString(UTAG_SPACE_CONFIG, (CHAR8 *)PRODUCT_UTAG, mHwIdProductName, sizeof(mHwIdProductName)) != NULL &&
      IsValidProductName(mHwIdProductName)) {
    return mHwIdProductName;
  }
  ZeroMem(mHwIdProductName, sizeof(mHwIdProductName));
  HwIdRecord Found;
  if (FindIdentity(&Found, "target_product_name")) {
    CopyMem(mHwIdProductName, Found.name, sizeof(mHwIdProductName) - 1);
  }
  return mHwIdProductName;
}

VOID target_hwrev_name(CHAR8 *Buffer) {
  if (Buffer == NULL) {
    return;
  }
  if (UtagsHasDescriptor(UTAG_SPACE_CONFIG, (CHAR8 *)HWREV_UTAG) &&
      UtagsGetString(UTAG_SPACE_CONFIG, (CHAR8 *)HWREV_UTAG, Buffer, HWID_HWREV_SIZE) != NULL &&
      parse_hwrev_number(Buffer) != 0) {
    NormalizeHwRevName(Buffer);
    return;
  }
  ZeroMem(Buffer, HWID_HWREV_SIZE);
  HwIdRecord Found;
  if (FindIdentity(&Found, "target_hwrev_name")) {
    CopyMem(Buffer, Found.hwrev, HWID_HWREV_SIZE - 1);
  }
}

CONST CHAR8 *GetHwRevName(VOID) {
  target_hwrev_name(mHwIdHwRevName);
  return mHwIdHwRevName;
}

UINT32 GetHwRevNumber(VOID) {
  CHAR8 Name[HWID_HWREV_SIZE];
  target_hwrev_name(Name);
  return parse_hwrev_number(Name);
}

UINT8 target_radio(VOID) {
  CHAR8 Text[RADIO_OVERRIDE_DIGITS + 1];
  if (UtagsHasDescriptor(UTAG_SPACE_CONFIG, (CHAR8 *)RADIO_UTAG) &&
      UtagsGetString(UTAG_SPACE_CONFIG, (CHAR8 *)RADIO_UTAG, Text, sizeof(Text)) != NULL) {
    UINTN Radio = AsciiStrDecimalToUintn(Text);
    if (Radio != 0 && IsValidRadioId((UINT32)Radio)) {
      return (UINT8)Radio;
    }
  }
  HwIdRecord Found;
  if (FindIdentity(&Found, "target_radio")) {
    return Found.radio;
  }
  return 0;
}

CONST CHAR8 *GetRadioOverride(VOID) {
  return UtagsGetString(UTAG_SPACE_HW, (CHAR8 *)RADIO_UTAG, mHwIdRadioText, sizeof(mHwIdRadioText));
}

// ASCII and UCS-2 string functions. Both character widths share one set of templates; the exported
// functions are thin wrappers around them.
//
// The bounded (...S) functions take DestMax in characters, including the terminator, and report:
//   EFI_INVALID_PARAMETER  a NULL pointer or DestMax of 0,
//   EFI_ACCESS_DENIED      source and destination overlap,
//   EFI_BUFFER_TOO_SMALL   the result does not fit (the destination then holds an empty string),
//   EFI_BAD_BUFFER_SIZE    (concatenation) the destination is not terminated within DestMax.
#include <Library/BaseLib.h>

#include <type_traits>

namespace {

// Characters compare and convert as unsigned values, whatever the signedness of char on the build.
template <typename CharT>
using CharValue = std::conditional_t<sizeof(CharT) == 1, UINT8, UINT16>;

// Going through the unsigned type of the same width keeps a signed char from extending its sign:
// byte 0x80 gives 128, not 0xFFFFFF80.
template <typename CharT>
constexpr UINT32 ValueOf(CharT Char) {
  return (CharValue<CharT>)Char;
}

// Has no NULL check and no limit, so the caller must pass a terminated string. The result leaves
// out the terminator.
template <typename CharT>
UINTN GenericLen(CONST CharT *String) {
  UINTN Length = 0;
  while (String[Length] != 0) {
    Length++;
  }
  return Length;
}

// Returns MaxSize itself when no terminator lies within the first MaxSize characters. The bounded
// functions below rely on that: a result equal to the limit means the string is too long or not
// terminated.
template <typename CharT>
UINTN GenericLenS(CONST CharT *String, UINTN MaxSize) {
  if (String == NULL || MaxSize == 0) {
    return 0;
  }
  UINTN Length = 0;
  // The limit is tested before the character is read, so String[MaxSize] is not touched.
  while (Length < MaxSize && String[Length] != 0) {
    Length++;
  }
  return Length;
}

// Compares up to Length characters and stops early at a difference or a common end. "ab" against
// "abc" gives 0 - 99 = -99, so a prefix sorts before the longer string.
template <typename CharT>
INTN GenericCmp(CONST CharT *First, CONST CharT *Second, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    UINT32 A = ValueOf(First[Index]);
    UINT32 B = ValueOf(Second[Index]);
    // A == 0 decides only when both characters are equal, which means both strings end here; going
    // on would read past their terminators.
    if (A != B || A == 0) {
      // Both values are made signed before subtracting; in UINT32 a smaller first character would
      // wrap to a large positive result.
      return (INTN)A - (INTN)B;
    }
  }
  return 0;
}

// Folds only 'a' to 'z', for example 'm' 0x6D to 'M' 0x4D. Everything else keeps its value,
// including accented letters such as 0xE9.
template <typename CharT>
UINT32 UpperValue(CharT Char) {
  UINT32 Value = ValueOf(Char);
  return (Value >= 'a' && Value <= 'z') ? Value - ('a' - 'A') : Value;
}

// Treats both regions as half-open, so neighbours do not overlap. With 4 bytes at 0x100 and 4 at
// 0x104, the second test asks 0x104 < 0x104 and fails.
BOOLEAN RegionsOverlap(CONST VOID *First, UINTN FirstBytes, CONST VOID *Second, UINTN SecondBytes) {
  UINTN A = (UINTN)First;
  UINTN B = (UINTN)Second;
  return (A < B + SecondBytes && B < A + FirstBytes) ? TRUE : FALSE;
}

// Copies at most Length characters of Source (MAX_UINTN: all of it) and terminates the result.
template <typename CharT>
EFI_STATUS GenericCpyS(CharT *Destination, UINTN DestMax, CONST CharT *Source, UINTN Length) {
  if (Destination == NULL || Source == NULL || DestMax == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // The source is scanned no further than the smaller of the two limits. With DestMax 4 and source
  // "abcdef", a Length of 3 gives 3 and fits with its terminator, while a Length of 4 gives 4 and
  // is refused below.
  UINTN SourceLength = GenericLenS(Source, MIN(DestMax, Length));
  // The destination counts with its full capacity, not just the part that would be written. This
  // check must come before the first write, because emptying an overlapping destination could
  // damage the source.
  if (RegionsOverlap(Destination, DestMax * sizeof(CharT), Source, (SourceLength + 1) * sizeof(CharT))) {
    return EFI_ACCESS_DENIED;
  }
  if (SourceLength >= DestMax) {
    Destination[0] = 0;
    return EFI_BUFFER_TOO_SMALL;
  }
  for (UINTN Index = 0; Index < SourceLength; Index++) {
    Destination[Index] = Source[Index];
  }
  // Written separately because a source cut off at Length has no terminator at this position.
  Destination[SourceLength] = 0;
  return EFI_SUCCESS;
}

// Appends Source after the text already in Destination; the capacity covers both texts and one
// terminator.
template <typename CharT>
EFI_STATUS GenericCatS(CharT *Destination, UINTN DestMax, CONST CharT *Source) {
  if (Destination == NULL || Source == NULL || DestMax == 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN DestinationLength = GenericLenS(Destination, DestMax);
  // No terminator was found within DestMax, so there is no known end to append to. The destination
  // is left as it is.
  if (DestinationLength == DestMax) {
    return EFI_BAD_BUFFER_SIZE;
  }
  // Room includes the slot of the present terminator, so it is at least 1. For "ab" with DestMax 5
  // it is 3 and "cd" fits; with DestMax 4 it is 2 and "cd" does not.
  UINTN Room = DestMax - DestinationLength;
  UINTN SourceLength = GenericLenS(Source, Room);
  if (RegionsOverlap(Destination, DestMax * sizeof(CharT), Source, (SourceLength + 1) * sizeof(CharT))) {
    return EFI_ACCESS_DENIED;
  }
  if (SourceLength >= Room) {
    // This also discards the text that was there before the call, not only the part to be
    // appended.
    Destination[0] = 0;
    return EFI_BUFFER_TOO_SMALL;
  }
  CharT *Tail = Destination + DestinationLength;
  for (UINTN Index = 0; Index < SourceLength; Index++) {
    Tail[Index] = Source[Index];
  }
  Tail[SourceLength] = 0;
  return EFI_SUCCESS;
}

// Tries each start position in turn and returns a pointer into String, without const, or NULL when
// there is no match.
template <typename CharT>
CharT *GenericStr(CONST CharT *String, CONST CharT *SearchString) {
  if (String == NULL || SearchString == NULL) {
    return NULL;
  }
  // Handled first so that an empty search text also matches an empty String, for which the loop
  // below would not run.
  if (*SearchString == 0) {
    return (CharT *)String;
  }
  for (; *String != 0; String++) {
    UINTN Index = 0;
    // Cannot run past the end of String: its terminator differs from the non-zero search character
    // it is compared with.
    while (SearchString[Index] != 0 && String[Index] == SearchString[Index]) {
      Index++;
    }
    if (SearchString[Index] == 0) {
      return (CharT *)String;
    }
  }
  return NULL;
}

template <typename CharT>
BOOLEAN IsBlank(CharT Char) {
  return (Char == ' ' || Char == '\t') ? TRUE : FALSE;
}

// Leading blanks and zeros are skipped; conversion stops at the first non-digit; a value that does not
// fit gives Max.
template <typename CharT, typename ValueT>
ValueT GenericDecimalTo(CONST CharT *String, ValueT Max) {
  if (String == NULL) {
    return 0;
  }
  while (IsBlank(*String)) {
    String++;
  }
  while (*String == '0') {
    String++;
  }
  ValueT Result = 0;
  for (; ValueOf(*String) >= '0' && ValueOf(*String) <= '9'; String++) {
    ValueT Digit = (ValueT)(ValueOf(*String) - '0');
    // The test Result * 10 + Digit > Max, rearranged so that it cannot overflow. For 64 bits and
    // Result 1844674407370955161, digit 5 still passes and gives the maximum itself, while digit 6
    // returns Max. A caller cannot tell these two apart.
    if (Result > (Max - Digit) / 10) {
      return Max;
    }
    Result = Result * 10 + Digit;
  }
  return Result;
}

// Returns 0 to 15, or -1 for anything else. The terminator also gives -1, which ends the loop in
// GenericHexTo.
template <typename CharT>
INTN HexDigitValue(CharT Char) {
  UINT32 Value = UpperValue(Char);
  if (Value >= '0' && Value <= '9') {
    return (INTN)(Value - '0');
  }
  if (Value >= 'A' && Value <= 'F') {
    return (INTN)(Value - 'A' + 10);
  }
  return -1;
}

// As the decimal form; a "0x" or "0X" prefix is accepted, but an 'x' without a zero before it ends the
// number at once.
template <typename CharT, typename ValueT>
ValueT GenericHexTo(CONST CharT *String, ValueT Max) {
  if (String == NULL) {
    return 0;
  }
  while (IsBlank(*String)) {
    String++;
  }
  BOOLEAN SawZero = FALSE;
  while (*String == '0') {
    SawZero = TRUE;
    String++;
  }
  // The leading zeros were consumed above, so "000x1F" is accepted as well as "0x1F".
  if (UpperValue(*String) == 'X') {
    if (!SawZero) {
      return 0;
    }
    String++;
  }
  ValueT Result = 0;
  for (INTN Digit = HexDigitValue(*String); Digit >= 0; Digit = HexDigitValue(*++String)) {
    // A Result above Max >> 4 would lose its top bits in the shift. This relies on Max having all
    // bits set, as the callers below pass it.
    if (Result > (Max >> 4)) {
      return Max;
    }
    Result = (ValueT)((Result << 4) | (ValueT)Digit);
  }
  return Result;
}

// Converts between the widths; UCS-2 characters above 0xFF have no ASCII form and become '?'.
template <typename FromT, typename ToT>
EFI_STATUS GenericConvertS(CONST FromT *Source, ToT *Destination, UINTN DestMax) {
  if (Destination == NULL || Source == NULL || DestMax == 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN SourceLength = GenericLenS(Source, DestMax);
  // Each side is measured with its own character size, since the same count of characters takes
  // twice as many bytes in UCS-2.
  if (RegionsOverlap(Destination, DestMax * sizeof(ToT), Source, (SourceLength + 1) * sizeof(FromT))) {
    return EFI_ACCESS_DENIED;
  }
  if (SourceLength >= DestMax) {
    Destination[0] = 0;
    return EFI_BUFFER_TOO_SMALL;
  }
  for (UINTN Index = 0; Index < SourceLength; Index++) {
    UINT32 Value = ValueOf(Source[Index]);
    // Only narrowing can meet such a value. Each source character gives exactly one destination
    // character, so SourceLength holds for both sides.
    if (sizeof(ToT) == 1 && Value > 0xFF) {
      Value = '?';
    }
    Destination[Index] = (ToT)Value;
  }
  Destination[SourceLength] = 0;
  return EFI_SUCCESS;
}

}  // namespace

// UCS-2 strings.

UINTN StrLen(CONST CHAR16 *String) { return GenericLen(String); }

// Size in bytes with the terminator: u"abc" gives (3 + 1) * 2 = 8.
UINTN StrSize(CONST CHAR16 *String) { return (GenericLen(String) + 1) * sizeof(CHAR16); }

UINTN StrnLenS(CONST CHAR16 *String, UINTN MaxSize) { return GenericLenS(String, MaxSize); }

INTN StrCmp(CONST CHAR16 *FirstString, CONST CHAR16 *SecondString) {
  // With this limit only a difference or the terminators end the comparison.
  return GenericCmp(FirstString, SecondString, MAX_UINTN);
}

INTN StrnCmp(CONST CHAR16 *FirstString, CONST CHAR16 *SecondString, UINTN Length) {
  return GenericCmp(FirstString, SecondString, Length);
}

EFI_STATUS StrCpyS(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source) {
  return GenericCpyS(Destination, DestMax, Source, MAX_UINTN);
}

EFI_STATUS StrnCpyS(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source, UINTN Length) {
  return GenericCpyS(Destination, DestMax, Source, Length);
}

EFI_STATUS StrCatS(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source) {
  return GenericCatS(Destination, DestMax, Source);
}

CHAR16 *StrStr(CONST CHAR16 *String, CONST CHAR16 *SearchString) { return GenericStr(String, SearchString); }

UINTN StrDecimalToUintn(CONST CHAR16 *String) { return GenericDecimalTo<CHAR16, UINTN>(String, MAX_UINTN); }

UINTN StrHexToUintn(CONST CHAR16 *String) { return GenericHexTo<CHAR16, UINTN>(String, MAX_UINTN); }

// Source comes first here, unlike in the copy functions, where the destination does.
EFI_STATUS UnicodeStrToAsciiStrS(CONST CHAR16 *Source, CHAR8 *Destination, UINTN DestMax) {
  return GenericConvertS(Source, Destination, DestMax);
}

CHAR16 CharToUpper(CHAR16 Char) { return (CHAR16)UpperValue(Char); }

// ASCII strings.

UINTN AsciiStrLen(CONST CHAR8 *String) { return GenericLen(String); }

UINTN AsciiStrSize(CONST CHAR8 *String) { return GenericLen(String) + 1; }

UINTN AsciiStrnLenS(CONST CHAR8 *String, UINTN MaxSize) { return GenericLenS(String, MaxSize); }

INTN AsciiStrCmp(CONST CHAR8 *FirstString, CONST CHAR8 *SecondString) {
  return GenericCmp(FirstString, SecondString, MAX_UINTN);
}

INTN AsciiStrnCmp(CONST CHAR8 *FirstString, CONST CHAR8 *SecondString, UINTN Length) {
  return GenericCmp(FirstString, SecondString, Length);
}

// Needs its own loop because GenericCmp compares unfolded values. Letters are ordered by their
// upper-case values, so '_' (0x5F) sorts after 'a' here but before it in AsciiStrCmp.
INTN AsciiStriCmp(CONST CHAR8 *FirstString, CONST CHAR8 *SecondString) {
  for (;; FirstString++, SecondString++) {
    UINT32 A = UpperValue(*FirstString);
    UINT32 B = UpperValue(*SecondString);
    if (A != B || A == 0) {
      return (INTN)A - (INTN)B;
    }
  }
}

EFI_STATUS AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, CONST CHAR8 *Source) {
  return GenericCpyS(Destination, DestMax, Source, MAX_UINTN);
}

EFI_STATUS AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, CONST CHAR8 *Source, UINTN Length) {
  return GenericCpyS(Destination, DestMax, Source, Length);
}

EFI_STATUS AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, CONST CHAR8 *Source) {
  return GenericCatS(Destination, DestMax, Source);
}

CHAR8 *AsciiStrStr(CONST CHAR8 *String, CONST CHAR8 *SearchString) { return GenericStr(String, SearchString); }

UINTN AsciiStrDecimalToUintn(CONST CHAR8 *String) { return GenericDecimalTo<CHAR8, UINTN>(String, MAX_UINTN); }

UINT64 AsciiStrDecimalToUint64(CONST CHAR8 *String) {
  return GenericDecimalTo<CHAR8, UINT64>(String, MAX_UINT64);
}

UINTN AsciiStrHexToUintn(CONST CHAR8 *String) { return GenericHexTo<CHAR8, UINTN>(String, MAX_UINTN); }

UINT64 AsciiStrHexToUint64(CONST CHAR8 *String) { return GenericHexTo<CHAR8, UINT64>(String, MAX_UINT64); }

EFI_STATUS AsciiStrToUnicodeStrS(CONST CHAR8 *Source, CHAR16 *Destination, UINTN DestMax) {
  return GenericConvertS(Source, Destination, DestMax);
}

CHAR8 AsciiCharToUpper(CHAR8 Chr) { return (CHAR8)UpperValue(Chr); }

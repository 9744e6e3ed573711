// Formatted printing into ASCII and UCS-2 buffers.
//
// Every entry point ends up in FormatInto(), which reads a format string of either character width and
// writes characters of either width, so the ASCII and UCS-2 variants cannot drift apart.
#include <Library/PrintLib.h>

namespace {

CONST CHAR8 mHexDigits[] = "0123456789ABCDEF";
CONST CHAR8 mNullString[] = "<null string>";
CONST CHAR8 mNullGuid[] = "<null guid>";

// Text of either width: the format string and the %a / %s arguments.
struct TEXT_REF {
  CONST VOID *Text;
  BOOLEAN Wide;
};

CHAR16 CharAt(TEXT_REF Ref, UINTN Index) {
  return Ref.Wide ? ((CONST CHAR16 *)Ref.Text)[Index] : (CHAR16)(UINT8)((CONST CHAR8 *)Ref.Text)[Index];
}

UINTN LengthOf(TEXT_REF Ref, UINTN Limit) {
  UINTN Length = 0;
  while (Length < Limit && CharAt(Ref, Length) != 0) {
    Length++;
  }
  return Length;
}

// The destination: room for Limit characters before the terminator.
struct PRINT_OUTPUT {
  VOID *Buffer;
  BOOLEAN Wide;
  UINTN Limit;
  UINTN Count;
};

BOOLEAN IsFull(CONST PRINT_OUTPUT *Out) { return Out->Count >= Out->Limit ? TRUE : FALSE; }

// An ASCII destination keeps the low byte of a UCS-2 character.
VOID PutChar(PRINT_OUTPUT *Out, CHAR16 Char) {
  if (IsFull(Out)) {
    return;
  }
  if (Out->Wide) {
    ((CHAR16 *)Out->Buffer)[Out->Count] = Char;
  } else {
    ((CHAR8 *)Out->Buffer)[Out->Count] = (CHAR8)Char;
  }
  Out->Count++;
}

// Stops as soon as the buffer is full, so a huge width costs nothing.
VOID PutRepeated(PRINT_OUTPUT *Out, CHAR16 Char, UINTN Count) {
  for (UINTN Index = 0; Index < Count && !IsFull(Out); Index++) {
    PutChar(Out, Char);
  }
}

struct FIELD_SPEC {
  BOOLEAN LeftJustify;
  BOOLEAN PlusSign;
  BOOLEAN BlankSign;
  BOOLEAN ZeroPad;
  BOOLEAN Comma;
  BOOLEAN Long;
  BOOLEAN HasPrecision;
  UINTN Width;
  UINTN Precision;
};

// Length characters of Text, padded with blanks to the field width.
VOID EmitText(PRINT_OUTPUT *Out, CONST FIELD_SPEC *Spec, TEXT_REF Text, UINTN Length) {
  UINTN Pad = Spec->Width > Length ? Spec->Width - Length : 0;
  if (!Spec->LeftJustify) {
    PutRepeated(Out, ' ', Pad);
  }
  for (UINTN Index = 0; Index < Length && !IsFull(Out); Index++) {
    PutChar(Out, CharAt(Text, Index));
  }
  if (Spec->LeftJustify) {
    PutRepeated(Out, ' ', Pad);
  }
}

VOID EmitAsciiText(PRINT_OUTPUT *Out, CONST FIELD_SPEC *Spec, CONST CHAR8 *Text) {
  TEXT_REF Ref = {Text, FALSE};
  EmitText(Out, Spec, Ref, LengthOf(Ref, MAX_UINTN));
}

// A %a or %s argument: the precision limits how many characters are taken.
VOID EmitStringArgument(PRINT_OUTPUT *Out, CONST FIELD_SPEC *Spec, CONST VOID *String, BOOLEAN Wide) {
  TEXT_REF Ref = {String, Wide};
  if (String == NULL) {
    Ref = {mNullString, FALSE};
  }
  EmitText(Out, Spec, Ref, LengthOf(Ref, Spec->HasPrecision ? Spec->Precision : MAX_UINTN));
}

// A number: [blanks] [sign] [zeros] digits (with commas) [blanks].
// Zero padding to the width applies only without precision, left justification or commas; a precision
// gives the least number of digits.
VOID EmitNumber(PRINT_OUTPUT *Out, CONST FIELD_SPEC *Spec, UINT64 Magnitude, BOOLEAN Negative, UINT32 Radix,
                BOOLEAN Signed) {
  CHAR8 Digits[24];  // least significant first
  UINTN DigitCount = 0;
  if (!(Spec->HasPrecision && Spec->Precision == 0 && Magnitude == 0)) {
    do {
      Digits[DigitCount++] = mHexDigits[Magnitude % Radix];
      Magnitude /= Radix;
    } while (Magnitude != 0);
  }

  BOOLEAN Comma = (Spec->Comma && Radix == 10) ? TRUE : FALSE;
  UINTN CommaCount = (Comma && DigitCount > 0) ? (DigitCount - 1) / 3 : 0;

  CHAR16 SignChar = 0;
  if (Negative) {
    SignChar = '-';
  } else if (Signed && Spec->PlusSign) {
    SignChar = '+';
  } else if (Signed && Spec->BlankSign) {
    SignChar = ' ';
  }
  UINTN SignLength = SignChar != 0 ? 1 : 0;

  UINTN Zeros = 0;
  if (Spec->HasPrecision) {
    Zeros = Spec->Precision > DigitCount ? Spec->Precision - DigitCount : 0;
  } else if (Spec->ZeroPad && !Spec->LeftJustify && !Comma) {
    UINTN Used = SignLength + DigitCount;
    Zeros = Spec->Width > Used ? Spec->Width - Used : 0;
  }

  UINTN Total = SignLength + Zeros + DigitCount + CommaCount;
  UINTN Pad = Spec->Width > Total ? Spec->Width - Total : 0;
  if (!Spec->LeftJustify) {
    PutRepeated(Out, ' ', Pad);
  }
  if (SignChar != 0) {
    PutChar(Out, SignChar);
  }
  PutRepeated(Out, '0', Zeros);
  for (UINTN Index = DigitCount; Index > 0 && !IsFull(Out); Index--) {
    PutChar(Out, (CHAR16)Digits[Index - 1]);
    if (Comma && Index > 1 && (Index - 1) % 3 == 0) {
      PutChar(Out, ',');
    }
  }
  if (Spec->LeftJustify) {
    PutRepeated(Out, ' ', Pad);
  }
}

// Exactly DigitCount upper-case hex digits of Value, not terminated.
CHAR8 *HexInto(CHAR8 *Buffer, UINT64 Value, UINTN DigitCount) {
  for (UINTN Index = DigitCount; Index > 0; Index--) {
    Buffer[Index - 1] = mHexDigits[Value & 0xF];
    Value >>= 4;
  }
  return Buffer + DigitCount;
}

// 8-4-4-4-12 form. The GUID is copied out byte-wise, so one inside a packed record is fine.
VOID EmitGuid(PRINT_OUTPUT *Out, CONST FIELD_SPEC *Spec, CONST VOID *GuidPointer) {
  if (GuidPointer == NULL) {
    EmitAsciiText(Out, Spec, mNullGuid);
    return;
  }
  EFI_GUID Guid;
  __builtin_memcpy(&Guid, GuidPointer, sizeof(Guid));
  CHAR8 Text[37];
  CHAR8 *Cursor = HexInto(Text, Guid.Data1, 8);
  *Cursor++ = '-';
  Cursor = HexInto(Cursor, Guid.Data2, 4);
  *Cursor++ = '-';
  Cursor = HexInto(Cursor, Guid.Data3, 4);
  *Cursor++ = '-';
  for (UINTN Index = 0; Index < 8; Index++) {
    if (Index == 2) {
      *Cursor++ = '-';
    }
    Cursor = HexInto(Cursor, Guid.Data4[Index], 2);
  }
  *Cursor = '\0';
  EmitAsciiText(Out, Spec, Text);
}

// A named status prints its name, any other one 16 hex digits.
VOID EmitStatus(PRINT_OUTPUT *Out, CONST FIELD_SPEC *Spec, EFI_STATUS Status) {
  CONST CHAR8 *Name = StatusToText(Status);
  if (Name != NULL) {
    EmitAsciiText(Out, Spec, Name);
    return;
  }
  CHAR8 Text[17];
  *HexInto(Text, Status, 16) = '\0';
  EmitAsciiText(Out, Spec, Text);
}

VOID EmitPointer(PRINT_OUTPUT *Out, CONST FIELD_SPEC *Spec, CONST VOID *Pointer) {
  CHAR8 Text[17];
  *HexInto(Text, (UINT64)(UINTN)Pointer, 16) = '\0';
  EmitAsciiText(Out, Spec, Text);
}

UINTN SaturatingDecimalStep(UINTN Value, CHAR16 Digit) {
  UINTN DigitValue = (UINTN)(Digit - '0');
  if (Value > (MAX_UINTN - DigitValue) / 10) {
    return MAX_UINTN;
  }
  return Value * 10 + DigitValue;
}

// The engine. Stops at the end of the format or as soon as the output is full.
VOID FormatInto(PRINT_OUTPUT *Out, TEXT_REF Format, va_list Marker) {
  UINTN Index = 0;
  while (!IsFull(Out)) {
    CHAR16 Char = CharAt(Format, Index++);
    if (Char == 0) {
      return;
    }
    if (Char != '%') {
      PutChar(Out, Char);
      continue;
    }

    // Flags, width, precision and length modifiers may come in any order before the type.
    FIELD_SPEC Spec = {};
    BOOLEAN InPrecision = FALSE;
    CHAR16 Type;
    for (;;) {
      Type = CharAt(Format, Index++);
      if (Type == '-') {
        Spec.LeftJustify = TRUE;
      } else if (Type == '+') {
        Spec.PlusSign = TRUE;
      } else if (Type == ' ') {
        Spec.BlankSign = TRUE;
      } else if (Type == ',') {
        Spec.Comma = TRUE;
      } else if (Type == 'l' || Type == 'L') {
        Spec.Long = TRUE;
      } else if (Type == '.') {
        InPrecision = TRUE;
        Spec.HasPrecision = TRUE;
        Spec.Precision = 0;
      } else if (Type == '*') {
        UINTN Value = va_arg(Marker, UINTN);
        if (InPrecision) {
          Spec.Precision = Value;
        } else {
          Spec.Width = Value;
        }
      } else if (Type == '0' && !InPrecision && Spec.Width == 0) {
        Spec.ZeroPad = TRUE;
      } else if (Type >= '0' && Type <= '9') {
        UINTN Value = 0;
        for (; Type >= '0' && Type <= '9'; Type = CharAt(Format, Index++)) {
          Value = SaturatingDecimalStep(Value, Type);
        }
        Index--;
        if (InPrecision) {
          Spec.Precision = Value;
        } else {
          Spec.Width = Value;
        }
      } else {
        break;
      }
    }

    switch (Type) {
      case 0:  // the format ends inside a conversion
        return;
      case '%':
        PutChar(Out, '%');
        break;
      case 'a':
        EmitStringArgument(Out, &Spec, va_arg(Marker, CONST CHAR8 *), FALSE);
        break;
      case 's':
      case 'S':
        EmitStringArgument(Out, &Spec, va_arg(Marker, CONST CHAR16 *), TRUE);
        break;
      case 'c': {
        CHAR16 Character = (CHAR16)va_arg(Marker, int);
        EmitText(Out, &Spec, TEXT_REF{&Character, TRUE}, 1);
        break;
      }
      case 'd':
      case 'i': {
        INT64 Value = Spec.Long ? va_arg(Marker, INT64) : (INT64)va_arg(Marker, int);
        BOOLEAN Negative = Value < 0 ? TRUE : FALSE;
        UINT64 Magnitude = Negative ? 0 - (UINT64)Value : (UINT64)Value;
        EmitNumber(Out, &Spec, Magnitude, Negative, 10, TRUE);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        UINT64 Value = Spec.Long ? va_arg(Marker, UINT64) : (UINT64)va_arg(Marker, unsigned int);
        if (Type == 'X') {
          Spec.ZeroPad = TRUE;
        }
        EmitNumber(Out, &Spec, Value, FALSE, Type == 'u' ? 10 : 16, FALSE);
        break;
      }
      case 'p':
        EmitPointer(Out, &Spec, va_arg(Marker, CONST VOID *));
        break;
      case 'r':
        EmitStatus(Out, &Spec, va_arg(Marker, EFI_STATUS));
        break;
      case 'g':
        EmitGuid(Out, &Spec, va_arg(Marker, CONST VOID *));
        break;
      default:  // not a conversion: the character stands for itself
        PutChar(Out, Type);
        break;
    }
  }
}

// BufferSize is in bytes and includes the terminator.
UINTN PrintInto(VOID *Buffer, UINTN BufferSize, BOOLEAN WideOutput, CONST VOID *Format, BOOLEAN WideFormat,
                va_list Marker) {
  if (Buffer == NULL) {
    return 0;
  }
  UINTN Capacity = WideOutput ? BufferSize / sizeof(CHAR16) : BufferSize;
  if (Capacity == 0) {
    return 0;
  }
  PRINT_OUTPUT Out = {Buffer, WideOutput, Capacity - 1, 0};
  if (Format != NULL) {
    FormatInto(&Out, TEXT_REF{Format, WideFormat}, Marker);
  }
  if (WideOutput) {
    ((CHAR16 *)Buffer)[Out.Count] = 0;
  } else {
    ((CHAR8 *)Buffer)[Out.Count] = 0;
  }
  return Out.Count;
}

}  // namespace

UINTN AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, va_list Marker) {
  return PrintInto(StartOfBuffer, BufferSize, FALSE, FormatString, FALSE, Marker);
}

UINTN AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, ...) {
  va_list Marker;
  va_start(Marker, FormatString);
  UINTN Count = PrintInto(StartOfBuffer, BufferSize, FALSE, FormatString, FALSE, Marker);
  va_end(Marker);
  return Count;
}

UINTN UnicodeVSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, CONST CHAR16 *FormatString, va_list Marker) {
  return PrintInto(StartOfBuffer, BufferSize, TRUE, FormatString, TRUE, Marker);
}

UINTN UnicodeSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, CONST CHAR16 *FormatString, ...) {
  va_list Marker;
  va_start(Marker, FormatString);
  UINTN Count = PrintInto(StartOfBuffer, BufferSize, TRUE, FormatString, TRUE, Marker);
  va_end(Marker);
  return Count;
}

UINTN UnicodeVSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString,
                                va_list Marker) {
  return PrintInto(StartOfBuffer, BufferSize, TRUE, FormatString, FALSE, Marker);
}

UINTN UnicodeSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, ...) {
  va_list Marker;
  va_start(Marker, FormatString);
  UINTN Count = PrintInto(StartOfBuffer, BufferSize, TRUE, FormatString, FALSE, Marker);
  va_end(Marker);
  return Count;
}

UINTN AsciiSPrintUnicodeFormat(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR16 *FormatString, ...) {
  va_list Marker;
  va_start(Marker, FormatString);
  UINTN Count = PrintInto(StartOfBuffer, BufferSize, FALSE, FormatString, TRUE, Marker);
  va_end(Marker);
  return Count;
}

UINTN AsciiVSPrintUnicodeFormat(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR16 *FormatString,
                                va_list Marker) {
  return PrintInto(StartOfBuffer, BufferSize, FALSE, FormatString, TRUE, Marker);
}

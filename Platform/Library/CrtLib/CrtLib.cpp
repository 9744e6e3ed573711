// The C-library functions an image needs on the phone, where no C library is underneath: the memory functions
// the compiler emits calls to, allocation over the boot-services pool, and the string and character functions
// of the dependencies (C locale only).
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Uefi.h>

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <langinfo.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

extern "C" {

// Byte loops: these are what the compiler's own copies turn into, so they may not call back into it.
void *memcpy(void *Destination, const void *Source, size_t Length) {
  UINT8 *To = (UINT8 *)Destination;
  const UINT8 *From = (const UINT8 *)Source;
  while (Length-- > 0) {
    *To++ = *From++;
  }
  return Destination;
}

void *memmove(void *Destination, const void *Source, size_t Length) {
  UINT8 *To = (UINT8 *)Destination;
  const UINT8 *From = (const UINT8 *)Source;
  if (To < From || To >= From + Length) {
    return memcpy(Destination, Source, Length);
  }
  while (Length-- > 0) {
    To[Length] = From[Length];
  }
  return Destination;
}

void *memset(void *Buffer, int Value, size_t Length) {
  UINT8 *To = (UINT8 *)Buffer;
  while (Length-- > 0) {
    *To++ = (UINT8)Value;
  }
  return Buffer;
}

// CompareMem and ScanMem8 are plain loops, so these may call them.
int memcmp(const void *A, const void *B, size_t Length) { return (int)CompareMem(A, B, Length); }

void *memchr(const void *Buffer, int Value, size_t Length) { return ScanMem8(Buffer, Length, (UINT8)Value); }

size_t strlen(const char *String) {
  size_t Length = 0;
  while (String[Length] != '\0') {
    Length++;
  }
  return Length;
}

size_t strnlen(const char *String, size_t Limit) {
  size_t Length = 0;
  while (Length < Limit && String[Length] != '\0') {
    Length++;
  }
  return Length;
}

int strcmp(const char *A, const char *B) {
  while (*A != '\0' && *A == *B) {
    A++;
    B++;
  }
  return (int)(unsigned char)*A - (int)(unsigned char)*B;
}

int strncmp(const char *A, const char *B, size_t Length) {
  for (; Length > 0; Length--, A++, B++) {
    if (*A != *B || *A == '\0') {
      return (int)(unsigned char)*A - (int)(unsigned char)*B;
    }
  }
  return 0;
}

char *strchr(const char *String, int Character) {
  for (;; String++) {
    if (*String == (char)Character) {
      return (char *)String;
    }
    if (*String == '\0') {
      return NULL;
    }
  }
}

char *strrchr(const char *String, int Character) {
  const char *Last = NULL;
  for (;; String++) {
    if (*String == (char)Character) {
      Last = String;
    }
    if (*String == '\0') {
      return (char *)Last;
    }
  }
}

// Pool blocks carry their size in front, which realloc needs and the pool does not tell. The header keeps
// the block 16-byte aligned, as malloc's callers may expect.
typedef struct {
  UINT64 Size;
  UINT64 Reserved;
} CRT_BLOCK_HEADER;

void *malloc(size_t Size) {
  if (Size > MAX_UINTN - sizeof(CRT_BLOCK_HEADER)) {
    return NULL;
  }
  CRT_BLOCK_HEADER *Header = (CRT_BLOCK_HEADER *)AllocatePool(sizeof(CRT_BLOCK_HEADER) + Size);
  if (Header == NULL) {
    return NULL;
  }
  Header->Size = Size;
  return Header + 1;
}

void free(void *Buffer) {
  if (Buffer != NULL) {
    FreePool((CRT_BLOCK_HEADER *)Buffer - 1);
  }
}

void *calloc(size_t Count, size_t Size) {
  if (Size != 0 && Count > MAX_UINTN / Size) {
    return NULL;
  }
  void *Buffer = malloc(Count * Size);
  if (Buffer != NULL) {
    memset(Buffer, 0, Count * Size);
  }
  return Buffer;
}

void *realloc(void *Buffer, size_t Size) {
  if (Buffer == NULL) {
    return malloc(Size);
  }
  void *Grown = malloc(Size);
  if (Grown == NULL) {
    return NULL;
  }
  size_t Old = (size_t)((CRT_BLOCK_HEADER *)Buffer - 1)->Size;
  memcpy(Grown, Buffer, Old < Size ? Old : Size);
  free(Buffer);
  return Grown;
}

void abort(void) {
  ASSERT(FALSE);
  for (;;) {
  }
}

// Character classes and case of the C locale.
int isalpha(int C) { return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z'); }
int isdigit(int C) { return C >= '0' && C <= '9'; }
int isalnum(int C) { return isalpha(C) || isdigit(C); }
int isupper(int C) { return C >= 'A' && C <= 'Z'; }
int islower(int C) { return C >= 'a' && C <= 'z'; }
int isspace(int C) { return C == ' ' || (C >= '\t' && C <= '\r'); }
int isblank(int C) { return C == ' ' || C == '\t'; }
int iscntrl(int C) { return (C >= 0 && C < 0x20) || C == 0x7F; }
int isprint(int C) { return C >= 0x20 && C < 0x7F; }
int isgraph(int C) { return C > 0x20 && C < 0x7F; }
int ispunct(int C) { return isgraph(C) && !isalnum(C); }
int isxdigit(int C) { return isdigit(C) || (C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F'); }
int toupper(int C) { return islower(C) ? C - 'a' + 'A' : C; }
int tolower(int C) { return isupper(C) ? C - 'A' + 'a' : C; }

int errno = 0;

static int CrtDigitValue(int C) {
  if (isdigit(C)) {
    return C - '0';
  }
  if (isalpha(C)) {
    return tolower(C) - 'a' + 10;
  }
  return 36;
}

// The C locale's strtoul: leading white space, a sign, a 0x prefix for base 16 or 0, octal for a leading 0
// in base 0; an overflow gives ULONG_MAX with ERANGE, no digits give 0 with End at the start.
unsigned long strtoul(const char *String, char **End, int Base) {
  const char *At = String;
  while (isspace((unsigned char)*At)) {
    At++;
  }
  bool Negative = *At == '-';
  if (*At == '+' || *At == '-') {
    At++;
  }
  if ((Base == 0 || Base == 16) && At[0] == '0' && tolower((unsigned char)At[1]) == 'x' &&
      isxdigit((unsigned char)At[2])) {
    At += 2;
    Base = 16;
  } else if (Base == 0) {
    Base = At[0] == '0' ? 8 : 10;
  }
  unsigned long Value = 0;
  bool Overflow = false;
  const char *Digits = At;
  if (Base >= 2 && Base <= 36) {
    for (; CrtDigitValue((unsigned char)*At) < Base; At++) {
      unsigned long Digit = (unsigned long)CrtDigitValue((unsigned char)*At);
      if (Value > (ULONG_MAX - Digit) / (unsigned long)Base) {
        Overflow = true;
      }
      Value = Value * (unsigned long)Base + Digit;
    }
  }
  if (End != NULL) {
    *End = (char *)(At == Digits ? String : At);
  }
  if (Overflow) {
    errno = ERANGE;
    return ULONG_MAX;
  }
  return Negative ? -Value : Value;
}

// The C locale's character set is ASCII: a byte of 0x80 or more is no character, as in the host's C locale,
// so that the regular-expression library behaves alike on both.
char *nl_langinfo(nl_item Item) { return (char *)(Item == CODESET ? "ANSI_X3.4-1968" : ""); }

wint_t btowc(int C) { return C >= 0 && C < 0x80 ? (wint_t)C : WEOF; }

int wctob(wint_t C) { return C < 0x80 ? (int)C : -1; }

int mbsinit(const mbstate_t *State) { return State == NULL || State->Count == 0; }

size_t mbrtowc(wchar_t *Wide, const char *Bytes, size_t Length, mbstate_t *State) {
  (void)State;
  if (Bytes == NULL) {
    return 0;
  }
  if (Length == 0) {
    return (size_t)-2;
  }
  UINT8 Byte = (UINT8)*Bytes;
  if (Byte >= 0x80) {
    errno = EILSEQ;
    return (size_t)-1;
  }
  if (Wide != NULL) {
    *Wide = (wchar_t)Byte;
  }
  return Byte == 0 ? 0 : 1;
}

size_t wcrtomb(char *Bytes, wchar_t Wide, mbstate_t *State) {
  (void)State;
  if (Bytes == NULL) {
    return 1;
  }
  if ((wint_t)Wide >= 0x80) {
    errno = EILSEQ;
    return (size_t)-1;
  }
  *Bytes = (char)Wide;
  return 1;
}

// The wide classes are the byte classes of ASCII; wctype names them by index.
typedef int (*CRT_CLASS_FN)(int C);
static const struct {
  const char *Name;
  CRT_CLASS_FN Test;
} mCrtClasses[] = {
    {"alnum", isalnum}, {"alpha", isalpha}, {"blank", isblank}, {"cntrl", iscntrl},
    {"digit", isdigit}, {"graph", isgraph}, {"lower", islower}, {"print", isprint},
    {"punct", ispunct}, {"space", isspace}, {"upper", isupper}, {"xdigit", isxdigit},
};

wctype_t wctype(const char *Name) {
  for (size_t Index = 0; Index < sizeof(mCrtClasses) / sizeof(mCrtClasses[0]); Index++) {
    if (strcmp(Name, mCrtClasses[Index].Name) == 0) {
      return Index + 1;
    }
  }
  return 0;
}

int iswctype(wint_t C, wctype_t Class) {
  if (Class == 0 || Class > sizeof(mCrtClasses) / sizeof(mCrtClasses[0]) || C >= 0x80) {
    return 0;
  }
  return mCrtClasses[Class - 1].Test((int)C);
}

int iswalnum(wint_t C) { return C < 0x80 && isalnum((int)C); }
int iswlower(wint_t C) { return C < 0x80 && islower((int)C); }
int iswupper(wint_t C) { return C < 0x80 && isupper((int)C); }
int iswspace(wint_t C) { return C < 0x80 && isspace((int)C); }
wint_t towlower(wint_t C) { return C < 0x80 ? (wint_t)tolower((int)C) : C; }
wint_t towupper(wint_t C) { return C < 0x80 ? (wint_t)toupper((int)C) : C; }

// The compiler's 128-bit division helpers (the host takes them from its compiler runtime): bit by bit,
// 128 steps at most.
static unsigned __int128 CrtDivide128(unsigned __int128 Dividend, unsigned __int128 Divisor,
                                      unsigned __int128 *Remainder) {
  ASSERT(Divisor != 0);
  unsigned __int128 Quotient = 0;
  unsigned __int128 Rest = 0;
  for (int Bit = 127; Bit >= 0; Bit--) {
    Rest = (Rest << 1) | ((Dividend >> Bit) & 1);
    if (Rest >= Divisor) {
      Rest -= Divisor;
      Quotient |= (unsigned __int128)1 << Bit;
    }
  }
  *Remainder = Rest;
  return Quotient;
}

unsigned __int128 __udivti3(unsigned __int128 A, unsigned __int128 B) {
  unsigned __int128 Rest;
  return CrtDivide128(A, B, &Rest);
}

unsigned __int128 __umodti3(unsigned __int128 A, unsigned __int128 B) {
  unsigned __int128 Rest;
  CrtDivide128(A, B, &Rest);
  return Rest;
}

__int128 __divti3(__int128 A, __int128 B) {
  unsigned __int128 Rest;
  unsigned __int128 Magnitude = CrtDivide128(A < 0 ? -(unsigned __int128)A : (unsigned __int128)A,
                                             B < 0 ? -(unsigned __int128)B : (unsigned __int128)B, &Rest);
  return (A < 0) != (B < 0) ? -(__int128)Magnitude : (__int128)Magnitude;
}

__int128 __modti3(__int128 A, __int128 B) {
  unsigned __int128 Rest;
  CrtDivide128(A < 0 ? -(unsigned __int128)A : (unsigned __int128)A,
               B < 0 ? -(unsigned __int128)B : (unsigned __int128)B, &Rest);
  return A < 0 ? -(__int128)Rest : (__int128)Rest;
}
}

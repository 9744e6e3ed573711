// The debug library that every image links: leveled messages on the serial port, and the assertion path,
// which reports an unrecovered error, prints "ASSERT <file> +<line>: <expression>" and switches the phone off.
#pragma once
#include <Uefi/UefiBaseType.h>

#define DEBUG_INIT 0x00000001
#define DEBUG_WARN 0x00000002
#define DEBUG_LOAD 0x00000004
#define DEBUG_FS 0x00000008
#define DEBUG_POOL 0x00000010
#define DEBUG_PAGE 0x00000020
#define DEBUG_INFO 0x00000040
#define DEBUG_DISPATCH 0x00000080
#define DEBUG_VARIABLE 0x00000100
#define DEBUG_BM 0x00000400
#define DEBUG_BLKIO 0x00001000
#define DEBUG_NET 0x00004000
#define DEBUG_UNDI 0x00010000
#define DEBUG_LOADFILE 0x00020000
#define DEBUG_EVENT 0x00080000
#define DEBUG_GCD 0x00100000
#define DEBUG_CACHE 0x00200000
#define DEBUG_VERBOSE 0x00400000
#define DEBUG_ERROR 0x80000000
#define DEBUG_ALL 0xFFFFFFFF

#define EFI_D_ERROR DEBUG_ERROR
#define EFI_D_WARN DEBUG_WARN
#define EFI_D_INFO DEBUG_INFO
#define EFI_D_VERBOSE DEBUG_VERBOSE

// TRUE when a message of this level is formatted at all (build mask).
BOOLEAN DebugPrintLevelEnabled(UINTN ErrorLevel);
// Formats and, when the output mask allows, writes one message with a single serial write.
VOID DebugPrint(UINTN ErrorLevel, CONST CHAR8 *Format, ...);
// The assertion path; never returns.
[[noreturn]] VOID DebugAssert(CONST CHAR8 *FileName, UINTN LineNumber, CONST CHAR8 *Description);

#define DEBUG(Expression) DebugPrintWrapper Expression
#define DebugPrintWrapper(Level, ...)            \
  do {                                           \
    if (DebugPrintLevelEnabled(Level)) {         \
      DebugPrint((Level), __VA_ARGS__);          \
    }                                            \
  } while (FALSE)

#define ASSERT(Expression)                              \
  do {                                                  \
    if (!(Expression)) {                                \
      DebugAssert(__FILE__, __LINE__, #Expression);     \
    }                                                   \
  } while (FALSE)

#define ASSERT_EFI_ERROR(StatusParameter)                                          \
  do {                                                                             \
    if (EFI_ERROR(StatusParameter)) {                                              \
      DEBUG((DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", (StatusParameter))); \
      DebugAssert(__FILE__, __LINE__, "!EFI_ERROR (" #StatusParameter ")");        \
    }                                                                              \
  } while (FALSE)

// An assertion that names its source and line itself, for messages whose origin is fixed.
#define ASSERT_AT(FileName, LineNumber, Expression)       \
  do {                                                    \
    if (!(Expression)) {                                  \
      DebugAssert((FileName), (LineNumber), #Expression); \
    }                                                     \
  } while (FALSE)

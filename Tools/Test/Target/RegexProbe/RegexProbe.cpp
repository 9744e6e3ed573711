// A test application that runs the utag validators' regular-expression match over a table of patterns of
// the dictionary's kinds and texts around their edges (bounds, alternatives, classes, anchors against line
// ends, bytes outside ASCII, a pattern that does not compile). It prints each answer, so that the phone's
// build (its own copy of the library) and the host's (the C library's) can be compared line by line.
#include <Uefi.h>

#include <Library/UtagValidators.h>

#include "ProbeLib.h"

typedef struct {
  CONST CHAR8 *Pattern;
  CONST CHAR8 *Text;
} RegexCase;

static CONST RegexCase mCases[] = {
    {"^[[:print:]]{1,255}$", "hello world"},
    {"^[[:print:]]{1,255}$", ""},
    {"^[[:print:]]{1,255}$", "tab\there"},
    {"^[[:print:]]{1,255}$", "caf\xE9"},
    {"^[[:alnum:]]{1,31}$", "ZY32LNRW4K"},
    {"^[[:alnum:]]{1,31}$", "0123456789abcdefghijklmnopqrstuv"},
    {"^[-[:alnum:]]{1,15}$", "XT-2041"},
    {"^[[:xdigit:]]{14}$|^[[:digit:]]{18}$", "A0000012345678"},
    {"^[[:xdigit:]]{14}$|^[[:digit:]]{18}$", "123456789012345678"},
    {"^[[:xdigit:]]{14}$|^[[:digit:]]{18}$", "12345"},
    {"^(100|[1-9]?[0-9])$", "100"},
    {"^(100|[1-9]?[0-9])$", "101"},
    {"^(100|[1-9]?[0-9])$", "07"},
    {"^(100|[1-9]?[0-9])$", "7"},
    {"^fastboot$|^factory$|^$", ""},
    {"^fastboot$|^factory$|^$", "factory"},
    {"^fastboot$|^factory$|^$", "factory\n"},
    {"^fastboot$|^factory$|^$", "x\nfactory"},
    {"^[=/[:alnum:]]{1,127}$", "/soc/a=1"},
    {"^[DIECX]$", "E"},
    {"^[DIECX]$", "e"},
    {"^[a-c]+$", "abcB"},
    {"^(a)\\1$", "aa"},
    {"^a{2,3}b*$", "aaab"},
    {"x*", ""},
    {"^[[:alpha:]{1,3}$", "abc"},
    {"^[\xE9]$", "\xE9"},
};

EFI_STATUS RegexProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  for (UINTN Index = 0; Index < sizeof(mCases) / sizeof(mCases[0]); Index++) {
    BOOLEAN Matched = regex_match(mCases[Index].Pattern, mCases[Index].Text);
    ProbePrint("case %u: %u", (UINT32)Index, Matched);
  }
  ProbePrint("done");
  return EFI_SUCCESS;
}

// csv_helper: comma-separated token sets for the boot-flags service.
//
// A text is a set of tokens separated by commas. Blanks (the space character only) around a token
// are not part of it, blanks inside it are; empty tokens do not exist. The normal form of a text is
// its tokens joined by "," with no blanks. A "key=value" token has the key before its first "="
// (trailing blanks removed) and the value after it (leading and trailing blanks removed).
#pragma once
#include <Uefi/UefiBaseType.h>

// One token: its own NUL-terminated copy and its length (never 0).
typedef struct {
  UINTN Length;
  CHAR8 *Text;
} CsvToken;

// A list of tokens, one pool allocation: the header, then Count entries of CsvToken. Tokens points
// at the first entry, right after the header.
typedef struct {
  INT32 Count;
  CsvToken *Tokens;
} CsvTokenList;

// The scanner. A non-NULL Text starts a new scan of it; NULL continues the previous one. Returns the
// first character of the next token inside the scanned text (not NUL-terminated) and writes its
// length without trailing blanks to Length (when not NULL); NULL at the end of the text or when no
// scan was started. One scan at a time: the position is module state.
CHAR8 *csv_next_token(CHAR8 *Text, UINTN *Length);

// Splits Text into a newly allocated list that the caller frees with csv_free. NULL Text gives an
// empty list. Out of memory (the list or any token copy): "Out of memory!\n" and NULL, nothing left
// allocated.
CsvTokenList *csv_split(CHAR8 *Text);

// Frees every token copy and the list; NULL is ignored.
VOID csv_free(CsvTokenList *List);

// TRUE when one of the list's tokens equals cstr exactly. Both arguments are required.
BOOLEAN csv_contains(CONST CsvTokenList *strs, CONST CHAR8 *cstr);

// A newly allocated union of two texts that the caller frees with FreePool, or NULL when out of
// memory. When one of them is empty (NULL or "") the answer is a copy of the other as written;
// otherwise the normal form of TextA's tokens (duplicates kept) followed by each token of TextB not
// yet among them.
CHAR8 *csv_union(CHAR8 *TextA, CHAR8 *TextB);

// TRUE when both texts are empty, or both have the same number of tokens and every token of P is
// among those of Q.
BOOLEAN csv_equal(CHAR8 *P, CHAR8 *Q);

// The value of the first token of Text whose key is Key, copied NUL-terminated into Buffer; returns
// Buffer, or NULL when an argument is missing or empty, no token has that key, or the value does not
// fit ("value buffer too small!\n").
CHAR8 *csv_get_value(CHAR8 *Text, CHAR8 *Key, CHAR8 *Buffer, UINTN Size);

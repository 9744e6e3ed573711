// csv_helper: splitting, merging, comparing and key lookup over comma-separated token sets.
#include "csv_helper.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>

// Where the scanner rests: on the comma or NUL that ended the last token, or NULL before any scan.
static CHAR8 *mScanPosition;

// The scan only moves mScanPosition and never writes to the text. With " a , ,b" the first call
// returns "a" with Length 1 and rests on the comma after it; the next call skips that comma, the
// blank and the second comma, and returns "b". Starting another scan, as csv_split does, before a
// loop has ended makes that loop continue in the other text.
CHAR8 *csv_next_token(CHAR8 *Text, UINTN *Length) {
  if (Text != NULL) {
    mScanPosition = Text;
  }
  CHAR8 *p = mScanPosition;
  if (p == NULL) {
    return NULL;
  }
  while (*p == ' ' || *p == ',') {
    p++;
  }
  if (*p == '\0') {
    // Resting on the NUL makes further calls with NULL return NULL again instead of reading past
    // the end.
    mScanPosition = p;
    return NULL;
  }
  CHAR8 *start = p;
  while (*p != ',' && *p != '\0') {
    p++;
  }
  mScanPosition = p;
  CHAR8 *end = p;
  while (end[-1] == ' ') {  // the token's first character is not a blank, so this stops at start
    end--;
  }
  if (Length != NULL) {
    *Length = (UINTN)(end - start);
  }
  return start;
}

// A list with room for Count entries; its tokens are filled in by the caller.
static CsvTokenList *AllocateTokenList(INT32 Count) {
  CsvTokenList *List =
      static_cast<CsvTokenList *>(AllocatePool(sizeof(CsvTokenList) + (UINTN)Count * sizeof(CsvToken)));
  if (List == NULL) {
    return NULL;
  }
  // Count is the number of filled entries, not the room allocated, so csv_free never touches an
  // entry that was not written.
  List->Count = 0;
  List->Tokens = reinterpret_cast<CsvToken *>(List + 1);
  return List;
}

static_assert(sizeof(CsvTokenList) % alignof(CsvToken) == 0, "entries follow the header aligned");

CsvTokenList *csv_split(CHAR8 *Text) {
  // The text is scanned twice: once to size the single block, once to copy. The text does not
  // change in between, so the second scan finds no more tokens than there is room for.
  INT32 Count = 0;
  if (Text != NULL) {
    for (CHAR8 *t = csv_next_token(Text, NULL); t != NULL; t = csv_next_token(NULL, NULL)) {
      Count++;
    }
  }
  CsvTokenList *List = AllocateTokenList(Count);
  if (List == NULL) {
    DEBUG((DEBUG_ERROR, "Out of memory!\n"));
    return NULL;
  }
  // This return also keeps a NULL Text out of the loop below, where csv_next_token would take it
  // as a request to continue an earlier scan.
  if (Count == 0) {
    return List;
  }
  UINTN Length = 0;
  for (CHAR8 *t = csv_next_token(Text, &Length); t != NULL; t = csv_next_token(NULL, &Length)) {
    CHAR8 *Copy = static_cast<CHAR8 *>(AllocatePool(Length + 1));
    if (Copy == NULL) {
      // A partial list would answer for a text it does not hold: give nothing back.
      DEBUG((DEBUG_ERROR, "Out of memory!\n"));
      csv_free(List);
      return NULL;
    }
    CopyMem(Copy, t, Length);
    Copy[Length] = '\0';
    List->Tokens[List->Count].Length = Length;
    List->Tokens[List->Count].Text = Copy;
    // Raised only once the entry is complete, so the csv_free above releases just the copies made
    // so far.
    List->Count++;
  }
  return List;
}

VOID csv_free(CsvTokenList *List) {
  if (List == NULL) {
    return;
  }
  for (INT32 i = 0; i < List->Count; i++) {
    FreePool(List->Tokens[i].Text);
  }
  FreePool(List);
}

BOOLEAN csv_contains(CONST CsvTokenList *strs, CONST CHAR8 *cstr) {
  ASSERT(strs && cstr);
  for (INT32 i = 0; i < strs->Count; i++) {
    if (AsciiStrCmp(strs->Tokens[i].Text, cstr) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

static BOOLEAN IsEmptyText(CONST CHAR8 *Text) { return Text == NULL || Text[0] == '\0'; }

static CHAR8 *CopyText(CONST CHAR8 *Text) {
  // AsciiStrSize counts the NUL, so an empty string still gives a one-byte copy that the caller
  // can free.
  CHAR8 *Copy = static_cast<CHAR8 *>(AllocateCopyPool(AsciiStrSize(Text), Text));
  if (Copy == NULL) {
    DEBUG((DEBUG_ERROR, "Out of memory!\n"));
  }
  return Copy;
}

CHAR8 *csv_union(CHAR8 *TextA, CHAR8 *TextB) {
  if (IsEmptyText(TextA)) {
    return CopyText(IsEmptyText(TextB) ? "" : TextB);
  }
  if (IsEmptyText(TextB)) {
    return CopyText(TextA);
  }

  CsvTokenList *A = csv_split(TextA);
  CsvTokenList *B = csv_split(TextB);
  ASSERT(A && B);

  // The result list borrows the token texts of A and B; only its own block is freed.
  CHAR8 *result = NULL;
  // Room for the worst case, in which the two texts share no token.
  CsvTokenList *Union = AllocateTokenList(A->Count + B->Count);
  if (Union == NULL) {
    DEBUG((DEBUG_ERROR, "Out of memory!\n"));
  } else {
    for (INT32 i = 0; i < A->Count; i++) {
      Union->Tokens[Union->Count++] = A->Tokens[i];
    }
    for (INT32 i = 0; i < B->Count; i++) {
      // Looking in Union rather than in A also drops repeats within TextB: "a" and "b,b" give
      // "a,b".
      if (!csv_contains(Union, B->Tokens[i].Text)) {
        Union->Tokens[Union->Count++] = B->Tokens[i];
      }
    }

    INTN result_len = 0;
    for (INT32 i = 0; i < Union->Count; i++) {
      // The extra character per token is the comma after it, or the NUL for the last one: "a" and
      // "bc" need 2 + 3 = 5 bytes for "a,bc" and its NUL.
      result_len += (INTN)Union->Tokens[i].Length + 1;
    }
    // A text such as "," passes the IsEmptyText checks yet holds no token; the result still needs
    // a byte for its NUL.
    if (result_len == 0) {
      result_len = 1;
    }
    result = static_cast<CHAR8 *>(AllocatePool((UINTN)result_len));
    if (result == NULL) {
      DEBUG((DEBUG_ERROR, "Out of memory!\n"));
    } else {
      CHAR8 *p = result;
      for (INT32 i = 0; i < Union->Count; i++) {
        if (i > 0) {
          *p++ = ',';
        }
        CopyMem(p, Union->Tokens[i].Text, Union->Tokens[i].Length);
        p += Union->Tokens[i].Length;
      }
      *p = '\0';
      ASSERT((p - result + 1) == result_len);
    }
    FreePool(Union);
  }
  csv_free(A);
  csv_free(B);
  return result;
}

BOOLEAN csv_equal(CHAR8 *P, CHAR8 *Q) {
  BOOLEAN EmptyP = IsEmptyText(P);
  BOOLEAN EmptyQ = IsEmptyText(Q);
  if (EmptyP || EmptyQ) {
    return EmptyP && EmptyQ;
  }
  CsvTokenList *A = csv_split(P);
  CsvTokenList *B = csv_split(Q);
  ASSERT(A && B);
  // Order does not matter, so "a,b" matches "b,a". Unequal counts end the loop before its first
  // look-up.
  BOOLEAN Equal = A->Count == B->Count;
  for (INT32 i = 0; Equal && i < A->Count; i++) {
    Equal = csv_contains(B, A->Tokens[i].Text);
  }
  csv_free(A);
  csv_free(B);
  return Equal;
}

CHAR8 *csv_get_value(CHAR8 *Text, CHAR8 *Key, CHAR8 *Buffer, UINTN Size) {
  if (Text == NULL || Key == NULL || Buffer == NULL || Text[0] == '\0' || Key[0] == '\0' || Size == 0) {
    return NULL;
  }
  UINTN KeyLength = AsciiStrLen(Key);
  UINTN Length = 0;
  for (CHAR8 *t = csv_next_token(Text, &Length); t != NULL; t = csv_next_token(NULL, &Length)) {
    // The search is bounded by Length because the token is not terminated in the scanned text. The
    // first "=" splits it, so a value may itself contain "=".
    CHAR8 *Equals = static_cast<CHAR8 *>(ScanMem8(t, Length, '='));
    if (Equals == NULL || Equals == t) {
      continue;
    }
    CHAR8 *KeyEnd = Equals;
    while (KeyEnd > t && KeyEnd[-1] == ' ') {
      KeyEnd--;
    }
    // Comparing lengths first keeps key "ab" from matching a token "abc=1" and keeps CompareMem
    // inside the token.
    if ((UINTN)(KeyEnd - t) != KeyLength || CompareMem(t, Key, KeyLength) != 0) {
      continue;
    }
    CHAR8 *Value = Equals + 1;
    CHAR8 *ValueEnd = t + Length;
    // Only leading blanks are left to skip, as Length already excludes trailing ones. A token
    // "key=" yields an empty string, not NULL.
    while (Value < ValueEnd && *Value == ' ') {
      Value++;
    }
    UINTN ValueLength = (UINTN)(ValueEnd - Value);
    // Size must cover the NUL too: a value of 4 characters needs 5 bytes. Buffer is left untouched
    // when the value does not fit.
    if (ValueLength + 1 > Size) {
      DEBUG((DEBUG_ERROR, "value buffer too small!\n"));
      return NULL;
    }
    CopyMem(Buffer, Value, ValueLength);
    Buffer[ValueLength] = '\0';
    return Buffer;
  }
  return NULL;
}

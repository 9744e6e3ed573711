// Fuzz target: the CSV token library, on two texts from arbitrary bytes (split at the first NUL; the second
// text's first token serves as the key of a value look-up, its length byte as the value buffer's size). Each
// text is in a buffer of exactly its size. Checks what the header promises: tokens are never empty, have no
// blanks around them and no comma; a text equals itself; a union holds every token of both texts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "csv_helper.h"

#include <Library/MemoryAllocationLib.h>

namespace {

using korsim::fuzz::Require;

// A NUL-terminated copy that ends where its heap buffer ends.
std::vector<char> Text(const uint8_t *data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  return text;
}

void CheckTokens(const CsvTokenList *list) {
  for (INT32 i = 0; i < list->Count; i++) {
    const CsvToken &t = list->Tokens[i];
    Require(t.Length != 0 && std::strlen(t.Text) == t.Length, "a token's length is wrong");
    Require(t.Text[0] != ' ' && t.Text[t.Length - 1] != ' ', "a token has blanks around it");
    Require(std::memchr(t.Text, ',', t.Length) == nullptr, "a token holds a comma");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  korsim::fuzz::FuzzPhone &fuzz = korsim::fuzz::FuzzPhone::Start();
  const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
  size_t lengthA = nul == nullptr ? size : static_cast<size_t>(nul - data);
  std::vector<char> a = Text(data, lengthA);
  std::vector<char> b = nul == nullptr ? Text(data, 0) : Text(nul + 1, size - lengthA - 1);
  fuzz.BeginInput();

  CsvTokenList *listA = csv_split(a.data());
  CsvTokenList *listB = csv_split(b.data());
  Require(listA != nullptr && listB != nullptr, "a split failed");
  CheckTokens(listA);
  CheckTokens(listB);
  for (INT32 i = 0; i < listA->Count; i++) {
    Require(csv_contains(listA, listA->Tokens[i].Text), "a list does not contain its own token");
  }
  Require(csv_equal(a.data(), a.data()), "a text differs from itself");

  CHAR8 *joined = csv_union(a.data(), b.data());
  Require(joined != nullptr, "a union failed");
  CsvTokenList *listU = csv_split(joined);
  Require(listU != nullptr, "a split failed");
  for (const CsvTokenList *list : {listA, listB}) {
    for (INT32 i = 0; i < list->Count; i++) {
      Require(csv_contains(listU, list->Tokens[i].Text), "a union lacks a token");
    }
  }
  csv_free(listU);
  FreePool(joined);

  if (listB->Count > 0) {
    size_t bufferSize = static_cast<uint8_t>(listB->Tokens[0].Length) % 64;
    std::vector<char> buffer(bufferSize);
    std::vector<char> key(listB->Tokens[0].Text, listB->Tokens[0].Text + listB->Tokens[0].Length + 1);
    csv_get_value(a.data(), key.data(), buffer.empty() ? nullptr : buffer.data(), buffer.size());
  }

  UINTN length = 0;
  for (CHAR8 *t = csv_next_token(a.data(), &length); t != nullptr; t = csv_next_token(nullptr, &length)) {
    Require(t >= a.data() && t + length <= a.data() + lengthA, "a scanned token lies outside its text");
  }
  csv_free(listA);
  csv_free(listB);
  fuzz.EndInput();
  return 0;
}

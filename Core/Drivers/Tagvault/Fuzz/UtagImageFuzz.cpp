// Fuzz target: the utag record image of a space, from arbitrary bytes in a buffer of exactly their size. An image
// that parses must measure, serialise and parse again into the same utags.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "UtagImage.h"

namespace {

using korsim::fuzz::Require;

void FreeList(UtagNode *head) {
  while (head != nullptr) {
    UtagNode *next = head->Next;
    FreeUtagNode(head);
    head = next;
  }
}

bool Same(const UtagNode *a, const UtagNode *b) {
  for (; a != nullptr && b != nullptr; a = a->Next, b = b->Next) {
    if (std::strncmp(a->Name, b->Name, UTAG_NAME_SIZE) != 0 || a->Size != b->Size || a->Flags != b->Flags ||
        (a->Size != 0 && std::memcmp(a->Payload, b->Payload, a->Size) != 0)) {
      return false;
    }
  }
  return a == nullptr && b == nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  korsim::fuzz::FuzzPhone &fuzz = korsim::fuzz::FuzzPhone::Start();
  fuzz.BeginInput();
  std::vector<uint8_t> image(data, data + size);
  UtagNode *head = nullptr;
  INT32 result = ParseUtagImage(image.data(), image.size(), &head);
  Require((result == 0) == (head != nullptr), "the result and the list disagree");
  if (head != nullptr) {
    UINT64 records = 0;
    Require(MeasureUtagList(head, &records) == 0, "a parsed list does not measure");
    Require(records <= size, "a parsed list measures more than its image");
    std::vector<uint8_t> written(records);
    SerializeUtagList(head, written.data(), written.size());
    UtagNode *again = nullptr;
    Require(ParseUtagImage(written.data(), written.size(), &again) == 0, "a serialised list does not parse");
    Require(Same(head, again), "a serialised list parses into other utags");
    FreeList(again);
    FreeList(head);
  }
  fuzz.EndInput();
  return 0;
}

// Fuzz target: the "KORVSMEM" named-item store in SMEM item 136, from arbitrary bytes.
//
// The SMEM item stands alone in a heap buffer that ends with it, 0 to 7 bytes after an 8-byte boundary as the
// first input byte says, so that a read or write past the item is caught by the sanitizer. The bytes after the
// first are the item's (zero-padded) up to the marker "\xFFOPS"; after it comes a script of operations, each a
// byte of kind and a NUL-terminated name: get (with a size or asking for it), create, set, size. The store must
// hand out only data inside the item.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "KorvSmem.h"
#include "smem.h"

namespace {

uint8_t *gItem = nullptr;

void Inside(const void *address, UINT32 size) {
  if (address == nullptr) return;
  const uint8_t *p = static_cast<const uint8_t *>(address);
  if (p < gItem || p > gItem + KORV_SMEM_ITEM_SIZE || size > static_cast<size_t>(gItem + KORV_SMEM_ITEM_SIZE - p)) {
    std::fprintf(stderr, "fuzz: data at item offset %td (%u bytes) is outside the item\n", p - gItem, size);
    std::abort();
  }
  std::memset(const_cast<uint8_t *>(p), 0xA5, size);
}

}  // namespace

// The SMEM library's answer for the store's item; the store asks for nothing else.
VOID *smem_alloc(UINT32 Type, UINT32 Size) {
  return Type == KORV_SMEM_ITEM_TYPE && Size == KORV_SMEM_ITEM_SIZE ? gItem : nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  korsim::fuzz::FuzzPhone::Start();
  if (size < 1) return 0;
  const size_t skew = data[0] % 8;
  data++;
  size--;
  size_t storeBytes = size < KORV_SMEM_ITEM_SIZE ? size : KORV_SMEM_ITEM_SIZE;
  size_t scriptAt = storeBytes;
  for (size_t i = 0; i + 4 <= storeBytes; i++) {
    if (std::memcmp(data + i, "\xFFOPS", 4) == 0) {
      storeBytes = i;
      scriptAt = i + 4;
      break;
    }
  }
  // The item ends where its heap buffer ends (the buffer starts 16-byte aligned), so the sanitizer sees its end.
  std::vector<uint8_t> item(KORV_SMEM_ITEM_SIZE + skew);
  gItem = item.data() + skew;
  std::memcpy(gItem, data, storeBytes);

  std::vector<uint8_t> script(data + scriptAt, data + size);
  size_t at = 0;
  for (int n = 0; n < 16 && at < script.size(); n++) {
    uint8_t kind = script[at++];
    char name[KORV_SMEM_NAME_SIZE + 8] = {};
    size_t len = 0;
    while (at < script.size() && script[at] != 0 && len < sizeof name - 1) name[len++] = static_cast<char>(script[at++]);
    if (at < script.size()) at++;
    UINT32 sizeArg = kind >> 3;  // 0 to 31
    switch (kind % 5) {
      case 0: {
        UINT32 s = sizeArg;
        void *p = KorvSmemGetItem(name, &s, 0, 0);
        Inside(p, s);
        break;
      }
      case 1: {
        UINT32 s = sizeArg == 0 ? 1 : sizeArg * 8 + (kind & 7);
        Inside(KorvSmemGetItem(name, &s, KORV_SMEM_CREATE, (kind & 4) ? 64 : 0), s);
        break;
      }
      case 2: {
        uint8_t bytes[256];
        std::memset(bytes, kind, sizeof bytes);
        KorvSmemSetItem(name, bytes, sizeArg * 8);
        break;
      }
      case 3:
        KorvSmemGetItemSize(name);
        break;
      case 4:
        KorvSmemGetItem(nullptr, nullptr, KORV_SMEM_CREATE, 0);
        break;
    }
  }
  return 0;
}

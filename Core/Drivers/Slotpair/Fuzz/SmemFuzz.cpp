// Fuzz target: the SMEM region an earlier stage leaves (header, version array, legacy heap and allocation table,
// table of contents, partitions and their items), through the SMEM library.
//
// Input: a 34-byte script, then the region's bytes (zero-padded to whole pages, at least three). The script is the
// target record's maximum item count (UINT16, little endian) and four operations of 8 bytes {kind, host, type
// (UINT16), size (UINT32)}, run after smem_init: alloc, get address, version set, extended alloc and get address.
// An inconsistency of the region is fatal by design (the assertion powers the phone off): that ends the input as
// an accepted outcome. Every item handed out must lie inside the region, and is read (and an allocated one
// written) whole; the region lies between inaccessible guard pages, so a read outside it faults.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "FuzzSupport.h"
#include "Smem.h"
#include "smem_internal.h"

namespace {

constexpr size_t kScript = 34;
constexpr size_t kMinRegion = 3 * korsim::kSmemPageSize;

struct Op {
  uint8_t kind, host;
  uint16_t type;
  uint32_t size;
};

korsim::SmemRegion *gRegion = nullptr;

// An item the library handed out: inside the region, and every byte of it readable (writable when allocated).
void Touch(void *address, uint32_t size, bool write) {
  if (address == nullptr) return;
  uint8_t *begin = static_cast<uint8_t *>(address);
  uint8_t *base = gRegion->Base();
  if (begin < base || begin > base + gRegion->Size() || size > static_cast<size_t>(base + gRegion->Size() - begin)) {
    std::fprintf(stderr, "fuzz: item at region offset %td (%u bytes) is outside the region of %u bytes\n",
                 begin - base, size, gRegion->Size());
    std::abort();
  }
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < size; i++) sum = sum + begin[i];
  if (write) std::memset(begin, 0x5A, size);
}

UINT32 Host(uint8_t host) { return host >= SMEM_PARTITION_RECORDS ? SMEM_HOST_ANY : host; }

void Run(const Op &op) {
  switch (op.kind % 5) {
    case 0:
      Touch(smem_alloc(op.type, op.size), op.size, true);
      break;
    case 1: {
      UINT32 size = 0;
      void *address = smem_get_addr(op.type, &size);
      Touch(address, size, false);
      break;
    }
    case 2:
      smem_version_set(op.type, op.size, op.host & 1 ? 0xFFFFFFFFu : SMEM_VERSION_MASK);
      break;
    case 3:
    case 4: {
      SmemExtRequest request = {Host(op.host), op.type, op.size, nullptr, op.host & 0x80 ? SMEM_FLAG_CACHED : 0};
      bool alloc = op.kind % 5 == 3;
      INT32 status = alloc ? smem_ext_alloc(&request) : smem_ext_get_addr(&request);
      if (status == SMEM_STATUS_SUCCESS) Touch(request.Address, request.Size, alloc);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  korsim::fuzz::FuzzPhone &fuzz = korsim::fuzz::FuzzPhone::Start([](korsim::Profile &p) { SmemOf(p).layout = "none"; });
  if (size < kScript) return 0;
  uint16_t maxItems;
  std::memcpy(&maxItems, data, 2);
  Op ops[4];
  std::memcpy(ops, data + 2, sizeof ops);
  data += kScript;
  size -= kScript;

  korsim::SmemLayout layout;
  layout.size = static_cast<uint32_t>(std::max(kMinRegion, (size + korsim::kSmemPageSize - 1) /
                                                               korsim::kSmemPageSize * korsim::kSmemPageSize));
  layout.maxItems = maxItems;
  layout.toc = false;
  gRegion = &korsim::SetPhoneSmem(fuzz.phone(), layout);
  std::memset(gRegion->Base(), 0, gRegion->Size());
  std::memcpy(gRegion->Base(), data, size);

  fuzz.BeginInput();
  gSmemState = SmemState{};
  fuzz.ExpectPowerOff([&] {
    smem_init();
    for (const Op &op : ops) Run(op);
  });
  fuzz.EndInput();
  return 0;
}

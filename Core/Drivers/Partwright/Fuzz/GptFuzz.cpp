// Fuzz target: a unit's GUID partition table (protective MBR, primary and backup headers and entry arrays) from
// arbitrary bytes, at 512- and 4096-byte blocks, read from a unit of bytes or parsed as a partition-table image.
//
// Input: one byte of choices, then the bytes. Bit 0 of the choices: 4096-byte blocks (else 512); bit 1: the bytes
// are an image handed to GptOpen, on a unit of as many blocks as the next 4 bytes say (little endian), else
// they are the whole unit (zero-padded to whole blocks). Bits 2-3 choose an edit of a table that opens (none,
// a ramdump entry of as many blocks as bits 4-7 say in the free tail, resizing the last entry to that many
// blocks, deleting the last entry), after it is walked, looked up, cloned and handed to a validator. A table read
// from a unit is then saved and must read back with the same entries.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "../Test/GptStorageShim.h"
#include "Gptable.h"

namespace {

using korsim::fuzz::Require;

using gptable_test::gFake;

struct Entry {
  char name[PARTITION_NAME_SIZE];
  uint64_t offset, size;
};

std::vector<Entry> Entries(INT32 h) {
  std::vector<Entry> out;
  for (UINT32 i = 0; i < GptGetEntryCount(h); i++) {
    GptEntryRecord *r = GptGetEntryAt(h, static_cast<INT32>(i));
    Entry e;
    std::memcpy(e.name, r->Name, sizeof e.name);
    e.offset = r->Offset;
    e.size = r->Size;
    out.push_back(e);
  }
  return out;
}

// Reads every byte the table hands out, so that the sanitizer sees a buffer shorter than it says.
BOOLEAN ReadAll(VOID *Buffer, UINT32 Size) {
  volatile uint8_t sum = 0;
  for (UINT32 i = 0; i < Size; i++) sum = sum + static_cast<uint8_t *>(Buffer)[i];
  return TRUE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  korsim::fuzz::FuzzPhone &fuzz = korsim::fuzz::FuzzPhone::Start();
  if (size < 1) return 0;
  const uint8_t choices = data[0];
  const uint32_t bs = (data[0] & 1) ? 4096 : 512;
  const bool image = (data[0] & 2) != 0;
  data++;
  size--;
  fuzz.BeginInput();
  gptable_test::ResetFake(bs);
  INT32 h;
  if (image) {
    if (size < 4) return 0;
    uint32_t blocks;
    std::memcpy(&blocks, data, 4);
    std::vector<uint8_t> bytes(data + 4, data + size);
    gptable_test::SetUnit(0, std::vector<uint8_t>(bs, 0));
    gFake.state.Public.LuBlocks[0] = blocks;
    h = GptOpen(0, bytes.empty() ? nullptr : bytes.data(), bytes.size());
  } else {
    std::vector<uint8_t> unit(data, data + size);
    unit.resize((unit.size() + bs - 1) / bs * bs);
    gptable_test::SetUnit(0, std::move(unit));
    h = GptOpen(0, nullptr, 0);
  }
  if (h >= 0) {
    std::vector<Entry> before = Entries(h);
    Require(!before.empty(), "a table opened with no entries");  // the edits below need one
    Require(GptFindEntry(h, before.back().name) != nullptr || before.back().name[0] == '\0',
          "the last entry's name is not found");
    INT32 copy = GptClone(h);
    Require(copy >= 0 && GptGetEntryCount(copy) == before.size(), "a clone differs");
    GptClose(copy);
    GptValidate(ReadAll, h);
    const uint64_t blocks = (choices >> 4) + 1;
    switch ((choices >> 2) & 3) {
      case 1:
        GptAddEntry(h, "", before.back().offset + before.back().size, blocks * bs, "type=vexalind_ramdump");
        break;
      case 2:
        GptResizeEntryAt(h, static_cast<INT32>(before.size() - 1), blocks * bs);
        break;
      case 3:
        GptDeleteEntryAt(h, static_cast<INT32>(before.size() - 1));
        break;
    }
    before = Entries(h);
    if (!image) {
      Require(GptSaveToDisk(h) == 0, "a table read from the unit cannot be saved");
      INT32 again = GptOpen(0, nullptr, 0);
      Require(again >= 0, "a saved table does not read back");
      std::vector<Entry> after = Entries(again);
      Require(after.size() == before.size(), "a saved table reads back with another entry count");
      for (size_t i = 0; i < after.size(); i++) {
        if (std::memcmp(after[i].name, before[i].name, sizeof after[i].name) != 0 ||
            after[i].offset != before[i].offset || after[i].size != before[i].size) {
          std::fprintf(stderr, "fuzz: entry %zu saved as \"%.36s\" @%llu +%llu reads back as \"%.36s\" @%llu +%llu\n", i,
                       before[i].name, static_cast<unsigned long long>(before[i].offset),
                       static_cast<unsigned long long>(before[i].size), after[i].name,
                       static_cast<unsigned long long>(after[i].offset), static_cast<unsigned long long>(after[i].size));
          Require(false, "a saved table reads back with other entries");
        }
      }
      GptClose(again);
    }
    GptClose(h);
  }
  fuzz.EndInput();
  return 0;
}

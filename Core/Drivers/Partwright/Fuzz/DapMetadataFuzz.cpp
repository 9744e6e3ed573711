// Fuzz target: the dynamic-partition metadata of "super" (reserved area, both geometries, every slot's primary
// and backup header and tables) from arbitrary bytes.
//
// Input: one byte of choices, then the bytes of "super" (zero-padded to whole sectors). Bits 0-1 of the choices
// give the slot to open; with bit 2 the harness first puts right digests into both geometries and every copy
// whose header and tables lie inside the bytes, so that mutations reach the checks behind the digests. A table that opens is walked (partitions with their sizes and runs, groups with their
// sizes, block devices, the virtual A/B sizes), dumped into a buffer, and saved into a copy of "super"; when the
// save succeeds the copy must open again with the same partitions, extents and groups.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "DapMetadata.h"
#include "DapStorage.h"
#include "FuzzSupport.h"

namespace {

using korsim::fuzz::Require;

struct MemSuper {
  std::vector<uint8_t> bytes;
  DapSuperIo io{};
  explicit MemSuper(std::vector<uint8_t> b) : bytes(std::move(b)) {
    io.Context = this;
    io.Size = bytes.size();
    io.Read = [](VOID *c, UINT64 off, VOID *buf, UINT64 n) -> EFI_STATUS {
      auto *s = static_cast<MemSuper *>(c);
      if (off > s->bytes.size() || n > s->bytes.size() - off) return EFI_INVALID_PARAMETER;
      std::memcpy(buf, s->bytes.data() + off, n);
      return EFI_SUCCESS;
    };
    io.Write = [](VOID *c, UINT64 off, CONST VOID *buf, UINT64 n) -> EFI_STATUS {
      auto *s = static_cast<MemSuper *>(c);
      if (off > s->bytes.size() || n > s->bytes.size() - off) return EFI_INVALID_PARAMETER;
      std::memcpy(s->bytes.data() + off, buf, n);
      return EFI_SUCCESS;
    };
  }
};

// What a table holds, in the order its queries give it.
struct Seen {
  std::vector<std::string> partitions;  // name, attributes, group, size and every run
  std::vector<std::string> groups;      // name, flags, maximum and used size
  bool operator==(const Seen &) const = default;
};

std::string Hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

Seen Walk(INT32 t) {
  Seen s;
  const UINT32 count = PTableGetPartitionCount(t);
  for (UINT32 i = 0; i < count; i++) {
    DapPartitionEntry *e = PTableGetPartitionAt(t, static_cast<INT32>(i));
    Require(e != nullptr, "a partition below the count is missing");
    std::string line(e->name, strnlen(e->name, DAP_NAME_SIZE));
    line += " a=" + Hex(e->attributes) + " g=" + Hex(PTableGetGroupIdxByPartitionId(t, i));
    const UINT64 size = PTableGetPartitionSize(t, i);
    line += " sz=" + Hex(size);
    // Every run from the start to the end; the runs cover the partition exactly.
    UINT64 offset = 0;
    while (offset < size) {
      UINT64 at = 0, run = 0;
      Require(PTableGetPartitionOffsetAt(t, i, offset, &at, &run), "a byte inside a partition has no place");
      Require(run > 0 && run <= size - offset, "a run is empty or passes the partition's end");
      line += " " + Hex(at) + "+" + Hex(run);
      offset += run;
    }
    UINT64 at = 0, run = 0;
    Require(!PTableGetPartitionOffsetAt(t, i, size, &at, &run), "the partition's end has a place");
    s.partitions.push_back(line);
  }
  DapPartitionTable *table = PTableGetGeometry(t);
  DapMetadataHeader *h = PTableGetHeader(t);
  for (UINT32 g = 0; g < h->groups.num_entries; g++) {
    const DapGroupEntry &e = table->group_list[g];
    std::string name(e.name, strnlen(e.name, DAP_NAME_SIZE));
    PTableGetGroupIdxByName(t, name.c_str());
    PTableGetGroupFreeSize(t, g);
    s.groups.push_back(name + " f=" + Hex(e.flags) + " max=" + Hex(PTableGetGroupMaxSize(t, g)) +
                       " used=" + Hex(PTableGetGroupSize(t, g)));
  }
  for (UINT32 b = 0; b < h->block_devices.num_entries; b++) {
    Require(PTableGetBlkdevAt(t, b) != nullptr, "a block device below the count is missing");
  }
  if (PTableIsVirtualABEnabled(t)) {
    PTableGetVABMaxSize(t);
    PTableGetVABSize(t);
    PTableGetVABFreeSize(t);
  }
  return s;
}

uint32_t U32(const std::vector<uint8_t> &b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Rewrites the digests of the geometries and of every slot copy that fits, as a writer of the format would.
void Seal(std::vector<uint8_t> &b) {
  for (size_t at : {size_t{DAP_PRIMARY_GEOMETRY_OFFSET}, size_t{DAP_BACKUP_GEOMETRY_OFFSET}}) {
    if (b.size() < at + DAP_GEOMETRY_SIZE) return;
    std::memset(b.data() + at + 8, 0, 32);
    SHA256(b.data() + at, DAP_GEOMETRY_SIZE, b.data() + at + 8);
  }
  const uint64_t m = U32(b, DAP_PRIMARY_GEOMETRY_OFFSET + 40), n = U32(b, DAP_PRIMARY_GEOMETRY_OFFSET + 44);
  if (m < DAP_HEADER_V12_SIZE || n > 3) return;
  for (uint64_t c = 0; c < 2 * n; c++) {
    const uint64_t at = DAP_METADATA_OFFSET + c * m;
    if (at + DAP_HEADER_V12_SIZE > b.size()) return;
    const uint64_t h = U32(b, at + 8) == DAP_HEADER_V12_SIZE ? DAP_HEADER_V12_SIZE : DAP_HEADER_V10_SIZE;
    const uint64_t t = U32(b, at + 44);
    if (t > m || at + h + t > b.size()) continue;
    SHA256(b.data() + at + h, t, b.data() + at + 48);
    std::memset(b.data() + at + 12, 0, 32);
    uint8_t d[32];
    SHA256(b.data() + at, h, d);
    std::memcpy(b.data() + at + 12, d, 32);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  korsim::fuzz::FuzzPhone &fuzz = korsim::fuzz::FuzzPhone::Start();
  if (size < 1) return 0;
  const INT32 slot = data[0] & 3;
  std::vector<uint8_t> bytes(data + 1, data + size);
  bytes.resize((bytes.size() + DAP_SECTOR_SIZE - 1) / DAP_SECTOR_SIZE * DAP_SECTOR_SIZE);
  if ((data[0] & 4) != 0) Seal(bytes);
  fuzz.BeginInput();
  {
    MemSuper super(std::move(bytes));
    const INT32 t = PartitionTableOpen(&super.io, slot);
    if (t >= 0) {
      const Seen before = Walk(t);
      static CHAR8 dump[16384];
      dump[0] = 0;
      DapDumpTable(t, dump, sizeof dump);
      Require(strnlen(dump, sizeof dump) < sizeof dump, "the dump is not terminated inside its buffer");
      MemSuper scratch(super.bytes);
      if (PartitionTableSave(t, &scratch.io) == 0) {
        const Seen saved = Walk(t);
        Require(saved == before, "saving changes the open table");
        const INT32 again = PartitionTableOpen(&scratch.io, slot);
        Require(again >= 0, "a saved table does not open again");
        const Seen after = Walk(again);
        if (!(after == before)) {
          for (const std::string &l : before.partitions) std::fprintf(stderr, "before: %s\n", l.c_str());
          for (const std::string &l : after.partitions) std::fprintf(stderr, "after:  %s\n", l.c_str());
          Require(false, "a saved table opens again with other contents");
        }
        PartitionTableClose(again);
      }
      PartitionTableClose(t);
    }
  }
  fuzz.EndInput();
  return 0;
}

// Dynamic-partition metadata in "super", as the OS's tools lay it out: a builder for the built-in phone and for
// tests, and a reader that checks what the firmware wrote. Written from the published format, independently of
// the firmware's own code, so the two check each other.
//
// Layout of "super" (offsets from its start; M the metadata size and N the slot count of the geometry):
//   0                  4096 zero bytes
//   4096, 8192         the geometry (52 bytes: magic 0x616C4467, struct size 52, SHA-256 of the 52 bytes with the
//                      digest zeroed, M, N, the logical block size), each in a zero-padded 4096-byte block
//   0x3000 + s*M       slot s's primary metadata: the header (128 bytes for 10.0 and 10.1, 256 for 10.2; magic
//                      0x414C5030, versions, header size, header digest, tables size, tables digest, the four
//                      table descriptors {offset from the header's end, count, entry size}, 10.2: flags and
//                      124 reserved bytes), then the tables: partitions (52 bytes each), extents (24), groups
//                      (48), block devices (64)
//   0x3000 + (N+s)*M   slot s's backup copy
// All numbers are little-endian; extents count 512-byte sectors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korsim {

struct DynGroup {
  std::string name;
  uint64_t maximumSize = 0;  // bytes; 0: no limit
  uint32_t flags = 0;
  bool operator==(const DynGroup &) const = default;
};

struct DynExtent {
  uint64_t sectors = 0;
  uint64_t start = 0;  // first 512-byte sector, from the start of "super"
  uint32_t type = 0;   // 0 linear
  uint32_t source = 0; // block-device index
  bool operator==(const DynExtent &) const = default;
};

struct DynPartition {
  std::string name;
  uint32_t attributes = 1;
  uint32_t group = 0;              // group index
  std::vector<DynExtent> extents;  // in table order
  bool operator==(const DynPartition &) const = default;
};

struct DynBlockDevice {
  std::string name = "super";
  uint64_t firstLogicalSector = 2048;
  uint32_t alignment = 0;
  uint32_t alignmentOffset = 0;
  uint64_t size = 0;  // bytes
  uint32_t flags = 0;
  bool operator==(const DynBlockDevice &) const = default;
};

struct DynLayout {
  uint16_t major = 10;
  uint16_t minor = 0;
  uint32_t headerFlags = 0;  // 10.2: bit 0 virtual A/B
  uint32_t metadataSize = 65536;
  uint32_t slots = 2;
  uint32_t blockSize = 4096;
  std::vector<DynGroup> groups;
  std::vector<DynPartition> partitions;
  std::vector<DynBlockDevice> devices;
  // Where each table lies in the tables area, as a permutation of 0 partitions, 1 extents, 2 groups,
  // 3 block devices (the format allows any order).
  std::vector<int> tableOrder = {0, 1, 2, 3};
  bool operator==(const DynLayout &) const = default;
};

// The built-in phone's "super" of `size` bytes: 10.0, 2 slots, 64 KiB metadata, block 4096, first logical
// sector 2048; groups default (no limit), main_a and main_b (16 MiB each); system 8 MiB, vendor 4 MiB and
// product 2 MiB in each slot's group, attributes 1; product's two extents lie on disk in the reverse of their
// table order.
DynLayout DefaultSuperLayout(uint64_t size);

// What the factory leaves in a phone's "super": the built-in layout in one of the format's versions, with a
// slot count, and copies damaged on purpose ("primary<s>", "backup<s>": one byte of that copy's header flipped;
// "geometry": the primary geometry's digest).
struct DynSuperChoice {
  bool present = true;
  uint16_t minor = 0;      // 10.0, 10.1 or 10.2
  bool virtualAB = false;  // 10.2 only
  uint32_t slots = 2;
  std::vector<std::string> damaged;
  bool operator==(const DynSuperChoice &) const = default;
};
// Writes the choice into the GPT partition "super" of a unit laid out by `layout` (Gptimage.h), its logical
// blocks filled; nothing when the layout has no "super" or the choice is not present.
struct GptLayout;
bool WriteDefaultSuper(std::span<uint8_t> unit, uint32_t blockSize, const GptLayout &layout,
                       const DynSuperChoice &choice, std::string *error);

// The metadata of one slot copy (header and tables) with both digests.
std::vector<uint8_t> BuildDynMetadata(const DynLayout &layout);
// The 52-byte geometry with its digest.
std::vector<uint8_t> BuildDynGeometry(const DynLayout &layout);
// An image of the metadata laid out as "super" is from offset 4096: the geometry in a zero-padded 4096-byte
// block, then one copy's metadata (what the firmware takes to replace the whole metadata).
std::vector<uint8_t> BuildDynTableImage(const DynLayout &layout);
// Writes the reserved area, both geometries and every slot's two copies into `super`; with `fillBlocks` also
// each logical block's content ("<partition> block <n>\n", zero-padded to the logical block size). False with
// a reason when it does not fit.
bool WriteDynSuper(std::span<uint8_t> super, const DynLayout &layout, bool fillBlocks, std::string *error);
// The content of logical block `n` of a partition.
std::vector<uint8_t> DynBlockContent(const std::string &partition, uint64_t n, uint32_t blockSize);

// What the reader found in "super".
struct DynRead {
  DynLayout layout;                   // of the first good copy of slot 0
  std::vector<std::vector<uint8_t>> copies;  // every copy's bytes (header and tables), primaries then backups
  bool copiesEqual = false;           // all 2N copies hold the same bytes
};
// Reads and checks everything: the reserved area zero, both geometries equal with a right digest, every copy's
// header and tables digests, table bounds and entry sizes. Nothing, with a reason, when any check fails.
std::optional<DynRead> ReadDynSuper(std::span<const uint8_t> super, std::string *error);
// What a boot of slot `slot` reads: its primary copy, or its backup when the primary fails a check (the geometry
// and reserved area checked as above). Nothing, with a reason, when neither copy is good.
std::optional<DynLayout> ReadDynSlot(std::span<const uint8_t> super, uint32_t slot, std::string *error);
// The bytes of a logical partition, its extents in table order.
std::vector<uint8_t> DynExtract(std::span<const uint8_t> super, const DynPartition &partition);

}  // namespace korsim

/*
 * Turns a DynLayout into the bytes of "super" and reads such bytes back, sharing no state between
 * calls. BuildDynMetadata makes one copy of header and tables, and WriteDynSuper stamps that same
 * copy into every slot's primary and backup place beside two geometries. WriteDefaultSuper finds
 * the partition, writes the built-in layout there and only then applies the chosen damage. Reading
 * starts with ReadDynGeometry, because the copies cannot be located without its metadata size and
 * slot count, and ParseCopy then checks one copy. ReadDynSuper demands that all copies pass, while
 * ReadDynSlot is content with a slot's primary or backup.
 */
#include "DynPartImage.h"

#include <openssl/sha.h>

#include "GptImage.h"

#include <algorithm>
#include <cstring>

namespace korsim {
namespace {

constexpr uint32_t kGeometryMagic = 0x616C4467;
constexpr uint32_t kHeaderMagic = 0x414C5030;
constexpr uint64_t kMetadataStart = 0x3000;
constexpr uint64_t kSector = 512;
// Indexed by table number, the same numbering tableOrder uses: 0 partitions, 1 extents, 2 groups,
// 3 block devices. The literal field offsets in BuildDynMetadata and ParseCopy must change
// together with these.
constexpr size_t kEntrySize[4] = {52, 24, 48, 64};

void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  for (int i = 0; i < 2; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t> &b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// A name longer than 36 bytes is cut, and one of exactly 36 has no terminator. Shorter names get
// their zero padding from the buffer, so it must be zeroed beforehand.
void PutName(std::vector<uint8_t> &b, size_t at, const std::string &name) {
  std::memcpy(&b[at], name.data(), std::min<size_t>(name.size(), 36));
}
// Little-endian, starting from the highest byte. There is no bounds check here; callers compare
// sizes before reading.
uint64_t Get(std::span<const uint8_t> b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = v << 8 | b[at + i];
  return v;
}
// When all 36 bytes are in use, find gives npos and substr keeps the whole field.
std::string GetName(std::span<const uint8_t> b, size_t at) {
  std::string s(reinterpret_cast<const char *>(&b[at]), 36);
  return s.substr(0, s.find('\0'));
}
void Sha(const uint8_t *data, size_t n, uint8_t *out) { SHA256(data, n, out); }

// Builder and parser both take the size from here, so major and minor must be set before the call.
uint32_t HeaderSize(const DynLayout &l) { return (l.major == 10 && l.minor >= 2) ? 256 : 128; }

}  // namespace

// The size goes only into the block-device entry; the partitions do not scale with it. Slot b ends
// at 15 + 14 = 29 MiB, so WriteDynSuper refuses to fill the blocks of a smaller "super".
DynLayout DefaultSuperLayout(uint64_t size) {
  constexpr uint64_t kMiB = 1024 * 1024;
  constexpr uint64_t s = kMiB / kSector;  // sectors per MiB
  DynLayout l;
  l.groups = {{"default", 0}, {"main_a", 16 * kMiB}, {"main_b", 16 * kMiB}};
  // On disk: system, product's second extent, vendor, product's first extent; slot a from 1 MiB, b from 15 MiB.
  for (int slot = 0; slot < 2; slot++) {
    std::string suffix = slot == 0 ? "_a" : "_b";
    // In sectors: 1 * 2048 = 2048 for slot a and 15 * 2048 = 30720 for slot b. Each slot takes 14
    // MiB, so b begins exactly where a ends.
    uint64_t base = (slot == 0 ? 1 : 15) * s;
    uint32_t group = slot == 0 ? 1 : 2;
    l.partitions.push_back({"system" + suffix, 1, group, {{8 * s, base}}});
    l.partitions.push_back({"vendor" + suffix, 1, group, {{4 * s, base + 9 * s}}});
    // For slot a the first extent lies at 14 MiB and the second at 9 MiB, between system and
    // vendor. A reader that sorts extents by disk position gets the wrong content.
    l.partitions.push_back({"product" + suffix, 1, group, {{1 * s, base + 13 * s}, {1 * s, base + 8 * s}}});
  }
  l.devices = {{"super", 2048, 0, 0, size, 0}};
  return l;
}

std::vector<uint8_t> BuildDynGeometry(const DynLayout &l) {
  std::vector<uint8_t> g(52, 0);
  Put32(g, 0, kGeometryMagic);
  Put32(g, 4, 52);
  Put32(g, 40, l.metadataSize);
  Put32(g, 44, l.slots);
  Put32(g, 48, l.blockSize);
  // Bytes 8 to 39 are still zero here, as the digest requires, so this has to follow the other
  // fields.
  Sha(g.data(), g.size(), &g[8]);
  return g;
}

std::vector<uint8_t> BuildDynMetadata(const DynLayout &l) {
  std::vector<std::vector<uint8_t>> tables(4);
  // Runs on across partitions, since a partition names its extents by first index and count in one
  // shared table. In the default layout system_a has extent 0, vendor_a 1, product_a 2 and 3,
  // system_b 4.
  uint32_t extentIndex = 0;
  for (const DynPartition &p : l.partitions) {
    std::vector<uint8_t> e(52, 0);
    PutName(e, 0, p.name);
    Put32(e, 36, p.attributes);
    // A partition without extents stores 0 rather than the index the next partition will use.
    Put32(e, 40, p.extents.empty() ? 0 : extentIndex);
    Put32(e, 44, static_cast<uint32_t>(p.extents.size()));
    Put32(e, 48, p.group);
    tables[0].insert(tables[0].end(), e.begin(), e.end());
    for (const DynExtent &x : p.extents) {
      std::vector<uint8_t> r(24, 0);
      Put64(r, 0, x.sectors);
      Put32(r, 8, x.type);
      Put64(r, 12, x.start);
      Put32(r, 20, x.source);
      tables[1].insert(tables[1].end(), r.begin(), r.end());
      extentIndex++;
    }
  }
  for (const DynGroup &g : l.groups) {
    std::vector<uint8_t> e(48, 0);
    PutName(e, 0, g.name);
    Put32(e, 36, g.flags);
    Put64(e, 40, g.maximumSize);
    tables[2].insert(tables[2].end(), e.begin(), e.end());
  }
  for (const DynBlockDevice &d : l.devices) {
    std::vector<uint8_t> e(64, 0);
    Put64(e, 0, d.firstLogicalSector);
    Put32(e, 8, d.alignment);
    Put32(e, 12, d.alignmentOffset);
    Put64(e, 16, d.size);
    PutName(e, 24, d.name);
    Put32(e, 60, d.flags);
    tables[3].insert(tables[3].end(), e.begin(), e.end());
  }
  uint32_t h = HeaderSize(l);
  std::vector<uint8_t> area;
  uint32_t offsets[4] = {};
  // tableOrder must name each of 0 to 3 once. With {2, 0, 1, 3} and the default layout, groups
  // start at 0, partitions at 3 * 48 = 144, extents at 144 + 6 * 52 = 456 and devices at 456 + 8 *
  // 24 = 648.
  for (int t : l.tableOrder) {
    offsets[t] = static_cast<uint32_t>(area.size());
    area.insert(area.end(), tables[t].begin(), tables[t].end());
  }
  std::vector<uint8_t> out(h + area.size(), 0);
  Put32(out, 0, kHeaderMagic);
  Put16(out, 4, l.major);
  Put16(out, 6, l.minor);
  Put32(out, 8, h);
  Put32(out, 44, static_cast<uint32_t>(area.size()));
  for (int t = 0; t < 4; t++) {
    // Descriptors stay in table-number order whatever tableOrder says; only the offsets reflect
    // it. Four of 12 bytes from 80 end at 128, which exactly fills the short header.
    Put32(out, 80 + 12 * t, offsets[t]);
    Put32(out, 84 + 12 * t, static_cast<uint32_t>(tables[t].size() / kEntrySize[t]));
    Put32(out, 88 + 12 * t, static_cast<uint32_t>(kEntrySize[t]));
  }
  // In a 128-byte header this offset is already the first byte of the tables, so the flags are
  // dropped for 10.0 and 10.1.
  if (h == 256) Put32(out, 128, l.headerFlags);
  std::copy(area.begin(), area.end(), out.begin() + h);
  // The tables digest comes first because it lies inside the header that the next digest covers.
  // The header digest's own field, bytes 12 to 43, must still be zero then, and a later change to
  // any header byte makes it wrong.
  Sha(area.data(), area.size(), &out[48]);
  Sha(out.data(), h, &out[12]);
  return out;
}

std::vector<uint8_t> BuildDynTableImage(const DynLayout &l) {
  std::vector<uint8_t> image(4096, 0);
  std::vector<uint8_t> g = BuildDynGeometry(l);
  std::copy(g.begin(), g.end(), image.begin());
  std::vector<uint8_t> meta = BuildDynMetadata(l);
  // The metadata keeps its true length here, without the zero fill up to metadataSize that
  // WriteDynSuper gives it.
  image.insert(image.end(), meta.begin(), meta.end());
  return image;
}

std::vector<uint8_t> DynBlockContent(const std::string &partition, uint64_t n, uint32_t blockSize) {
  std::vector<uint8_t> block(blockSize, 0);
  std::string text = partition + " block " + std::to_string(n) + "\n";
  // Text longer than the block is cut, so very small blocks may no longer tell their numbers
  // apart.
  std::memcpy(block.data(), text.data(), std::min<size_t>(text.size(), blockSize));
  return block;
}

// The size checks on the metadata come before the first write. An extent past the end is found
// only while filling, so on that failure the metadata and earlier blocks are already in place.
bool WriteDynSuper(std::span<uint8_t> super, const DynLayout &l, bool fillBlocks, std::string *error) {
  auto fail = [error](const std::string &why) {
    if (error != nullptr) *error = why;
    return false;
  };
  std::vector<uint8_t> meta = BuildDynMetadata(l);
  uint64_t m = l.metadataSize;
  if (meta.size() > m) return fail("metadata larger than the slot size");
  // With the defaults this needs 12288 + 4 * 65536 = 274432 bytes.
  if (kMetadataStart + 2 * l.slots * m > super.size()) return fail("super too small for the metadata");
  std::fill(super.begin(), super.begin() + kMetadataStart, 0);
  std::vector<uint8_t> geometry = BuildDynGeometry(l);
  std::copy(geometry.begin(), geometry.end(), super.begin() + 4096);
  std::copy(geometry.begin(), geometry.end(), super.begin() + 8192);
  for (uint64_t copy = 0; copy < 2 * l.slots; copy++) {
    uint8_t *at = super.data() + kMetadataStart + copy * m;
    // Clears what an earlier, longer metadata may have left behind the new one.
    std::memset(at, 0, m);
    std::memcpy(at, meta.data(), meta.size());
  }
  if (!fillBlocks) return true;
  for (const DynPartition &p : l.partitions) {
    // Bytes of the partition covered by earlier extents, so block numbers follow the table order
    // and not the disk. The first extent of product_a holds blocks 0 to 255 and its second 256 to
    // 511, although the second lies lower on disk.
    uint64_t logical = 0;
    for (const DynExtent &x : p.extents) {
      if ((x.start + x.sectors) * kSector > super.size()) return fail("extent of " + p.name + " past super");
      for (uint64_t b = 0; b < x.sectors * kSector; b += l.blockSize) {
        std::vector<uint8_t> block = DynBlockContent(p.name, (logical + b) / l.blockSize, l.blockSize);
        // An extent need not be a multiple of the block size: 9 sectors are 4608 bytes, so with
        // 4096-byte blocks the second copy takes only 512.
        size_t n = std::min<uint64_t>(l.blockSize, x.sectors * kSector - b);
        std::memcpy(super.data() + x.start * kSector + b, block.data(), n);
      }
      logical += x.sectors * kSector;
    }
  }
  return true;
}

bool WriteDefaultSuper(std::span<uint8_t> unit, uint32_t blockSize, const GptLayout &layout,
                       const DynSuperChoice &choice, std::string *error) {
  if (!choice.present) return true;
  const auto &parts = layout.partitions;
  for (size_t i = 0; i < parts.size(); i++) {
    if (parts[i].name != "super") continue;
    uint64_t first = parts[i].firstLba * blockSize;
    // A growing last partition reaches through the last usable block, hence the + 1, and its own
    // block count is ignored.
    uint64_t end = layout.lastGrows && i + 1 == parts.size()
                       ? (GptLastUsableLba(blockSize, unit.size() / blockSize) + 1) * blockSize
                       : (parts[i].firstLba + parts[i].blocks) * blockSize;
    if (end > unit.size() || end <= first) {
      if (error != nullptr) *error = "partition super lies outside the unit";
      return false;
    }
    std::span<uint8_t> super = unit.subspan(first, end - first);
    DynLayout l = DefaultSuperLayout(super.size());
    l.minor = choice.minor;
    l.headerFlags = choice.virtualAB ? 1 : 0;
    l.slots = choice.slots;
    // Must precede the damage, which would otherwise be overwritten.
    if (!WriteDynSuper(super, l, true, error)) return false;
    // Flipping with 0xFF is sure to change the byte, but naming the same target twice restores it.
    for (const std::string &what : choice.damaged) {
      if (what == "geometry") {
        // The first digest byte of the primary geometry. The two geometries then differ, so
        // ReadDynGeometry reports that before it gets to the digest.
        super[4096 + 8] ^= 0xFF;
        continue;
      }
      bool primary = what.rfind("primary", 0) == 0;
      bool backup = what.rfind("backup", 0) == 0;
      std::string digits = what.substr(primary ? 7 : 6);
      if ((!primary && !backup) || digits.size() != 1 || digits[0] < '0' || static_cast<uint32_t>(digits[0] - '0') >= l.slots) {
        if (error != nullptr) *error = "unknown damage '" + what + "'";
        return false;
      }
      // Primaries come before backups: with 2 slots "backup1" is copy 1 + 2 = 3, whose flipped
      // byte lies at 12288 + 3 * 65536 + 20 = 208916.
      uint64_t copy = static_cast<uint64_t>(digits[0] - '0') + (backup ? l.slots : 0);
      super[kMetadataStart + copy * l.metadataSize + 20] ^= 0xFF;  // a byte of the header digest
    }
    return true;
  }
  return true;
}

namespace {

// Parses one copy (checked) into a layout; empty reason on success.
std::string ParseCopy(std::span<const uint8_t> b, uint64_t m, DynLayout *l, std::vector<uint8_t> *bytes) {
  // The shortest header; this covers the fixed reads below, the last of which ends at 128.
  if (b.size() < 128) return "copy too short";
  if (Get(b, 0, 4) != kHeaderMagic) return "header magic";
  l->major = static_cast<uint16_t>(Get(b, 4, 2));
  l->minor = static_cast<uint16_t>(Get(b, 6, 2));
  // HeaderSize depends on the version, so the version is settled before the size is compared.
  if (l->major != 10 || l->minor > 2) return "version";
  uint32_t h = static_cast<uint32_t>(Get(b, 8, 4));
  if (h != HeaderSize(*l)) return "header size";
  uint64_t t = Get(b, 44, 4);
  // Must come before the copy and the hashes below, which read h + t bytes on the strength of it.
  if (h + t > m || h + t > b.size()) return "tables size";
  std::vector<uint8_t> header(b.begin(), b.begin() + h);
  std::memset(&header[12], 0, 32);
  uint8_t digest[32];
  Sha(header.data(), h, digest);
  if (std::memcmp(digest, &b[12], 32) != 0) return "header digest";
  Sha(&b[h], t, digest);
  if (std::memcmp(digest, &b[48], 32) != 0) return "tables digest";
  l->headerFlags = h == 256 ? static_cast<uint32_t>(Get(b, 128, 4)) : 0;
  uint64_t offset[4], count[4];
  for (int i = 0; i < 4; i++) {
    offset[i] = Get(b, 80 + 12 * i, 4);
    count[i] = Get(b, 84 + 12 * i, 4);
    if (Get(b, 88 + 12 * i, 4) != kEntrySize[i]) return "entry size";
    // Offset and count are 32-bit values held in 64 bits, so the product and sum cannot wrap. The
    // later table reads rely on this bound.
    if (offset[i] + count[i] * kEntrySize[i] > t) return "table past the tables area";
  }
  std::span<const uint8_t> area = b.subspan(h, t);
  std::vector<DynExtent> extents;
  // Extents are parsed first because partitions take slices of this list. On disk the type
  // precedes the start, while DynExtent has them the other way round.
  for (uint64_t i = 0; i < count[1]; i++) {
    size_t at = offset[1] + i * 24;
    extents.push_back({Get(area, at, 8), Get(area, at + 12, 8), static_cast<uint32_t>(Get(area, at + 8, 4)),
                       static_cast<uint32_t>(Get(area, at + 20, 4))});
  }
  l->partitions.clear();
  for (uint64_t i = 0; i < count[0]; i++) {
    size_t at = offset[0] + i * 52;
    DynPartition p{GetName(area, at), static_cast<uint32_t>(Get(area, at + 36, 4)),
                   static_cast<uint32_t>(Get(area, at + 48, 4)), {}};
    uint64_t first = Get(area, at + 40, 4), n = Get(area, at + 44, 4);
    // A partition without extents has 0 and 0, which passes and gives an empty list.
    if (first + n > extents.size()) return "partition " + p.name + " names extents past the table";
    p.extents.assign(extents.begin() + first, extents.begin() + first + n);
    l->partitions.push_back(p);
  }
  l->groups.clear();
  for (uint64_t i = 0; i < count[2]; i++) {
    size_t at = offset[2] + i * 48;
    l->groups.push_back({GetName(area, at), Get(area, at + 40, 8), static_cast<uint32_t>(Get(area, at + 36, 4))});
  }
  l->devices.clear();
  for (uint64_t i = 0; i < count[3]; i++) {
    size_t at = offset[3] + i * 64;
    l->devices.push_back({GetName(area, at + 24), Get(area, at, 8), static_cast<uint32_t>(Get(area, at + 8, 4)),
                          static_cast<uint32_t>(Get(area, at + 12, 4)), Get(area, at + 16, 8),
                          static_cast<uint32_t>(Get(area, at + 60, 4))});
  }
  std::vector<int> order = {0, 1, 2, 3};
  // The order is recovered from the offsets. An empty table shares its offset with the one after
  // it, and ties fall back to table number: {1, 0, 2, 3} built without extents reads back as {0,
  // 1, 2, 3}.
  std::stable_sort(order.begin(), order.end(), [&](int a, int c) { return offset[a] < offset[c]; });
  l->tableOrder = order;
  // Leaves out the padding after the tables, so comparing copies ignores it.
  bytes->assign(b.begin(), b.begin() + h + t);
  return "";
}


// The reserved area and the geometry: the layout with the geometry's values, or a reason.
std::string ReadDynGeometry(std::span<const uint8_t> super, DynLayout *layout) {
  // Both geometry blocks end at 0x3000, so the fixed reads below stay in range.
  if (super.size() < kMetadataStart) return "super too small";
  for (size_t i = 0; i < 4096; i++) {
    if (super[i] != 0) return "reserved area not zero";
  }
  // Only the 52 bytes are compared; the padding of the two blocks is not looked at.
  if (std::memcmp(&super[4096], &super[8192], 52) != 0) return "geometries differ";
  std::vector<uint8_t> g(super.begin() + 4096, super.begin() + 4096 + 52);
  if (Get(g, 0, 4) != kGeometryMagic || Get(g, 4, 4) != 52) return "geometry magic or size";
  std::vector<uint8_t> zeroed = g;
  std::memset(&zeroed[8], 0, 32);
  uint8_t digest[32];
  Sha(zeroed.data(), 52, digest);
  if (std::memcmp(digest, &g[8], 32) != 0) return "geometry digest";
  layout->metadataSize = static_cast<uint32_t>(Get(g, 40, 4));
  layout->slots = static_cast<uint32_t>(Get(g, 44, 4));
  layout->blockSize = static_cast<uint32_t>(Get(g, 48, 4));
  uint64_t m = layout->metadataSize;
  if (m == 0 || m % 512 != 0 || layout->slots < 1 || layout->slots > 3) return "geometry values";
  // Lets the callers cut out any of the 2N copies without a further check.
  if (kMetadataStart + 2 * layout->slots * m > super.size()) return "geometry larger than super";
  return "";
}

}  // namespace

std::optional<DynLayout> ReadDynSlot(std::span<const uint8_t> super, uint32_t slot, std::string *error) {
  DynLayout layout;
  std::string why = ReadDynGeometry(super, &layout);
  // Tested only after a good geometry, since until then layout.slots is just the default.
  if (why.empty() && slot >= layout.slots) why = "no slot " + std::to_string(slot);
  if (!why.empty()) {
    if (error != nullptr) *error = why;
    return std::nullopt;
  }
  uint64_t m = layout.metadataSize;
  std::string reasons;
  // For slot 1 of 2 this tries copy 1, then copy 3.
  for (uint64_t copy : {uint64_t{slot}, uint64_t{slot} + layout.slots}) {
    DynLayout l = layout;
    std::vector<uint8_t> bytes;
    why = ParseCopy(super.subspan(kMetadataStart + copy * m, m), m, &l, &bytes);
    // A good backup hides the primary's failure: error is left untouched.
    if (why.empty()) return l;
    reasons += (reasons.empty() ? "primary: " : ", backup: ") + why;
  }
  if (error != nullptr) *error = reasons;
  return std::nullopt;
}

// One bad copy fails the whole read, even if its twin is good.
std::optional<DynRead> ReadDynSuper(std::span<const uint8_t> super, std::string *error) {
  auto fail = [error](const std::string &why) -> std::optional<DynRead> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  DynRead read;
  if (std::string why = ReadDynGeometry(super, &read.layout); !why.empty()) return fail(why);
  uint64_t m = read.layout.metadataSize;
  for (uint64_t copy = 0; copy < 2 * read.layout.slots; copy++) {
    DynLayout l = read.layout;
    std::vector<uint8_t> bytes;
    std::string why = ParseCopy(super.subspan(kMetadataStart + copy * m, m), m, &l, &bytes);
    if (!why.empty()) return fail("copy " + std::to_string(copy) + ": " + why);
    // Later copies may validly hold another layout; that shows only in copies and copiesEqual.
    if (copy == 0) read.layout = l;
    read.copies.push_back(bytes);
  }
  read.copiesEqual = std::all_of(read.copies.begin(), read.copies.end(),
                                 [&](const std::vector<uint8_t> &c) { return c == read.copies[0]; });
  return read;
}

// An extent past the end gives an empty result, the same as a partition without extents. Type and
// source are not consulted.
std::vector<uint8_t> DynExtract(std::span<const uint8_t> super, const DynPartition &partition) {
  std::vector<uint8_t> out;
  for (const DynExtent &x : partition.extents) {
    uint64_t at = x.start * kSector, n = x.sectors * kSector;
    if (at + n > super.size()) return {};
    out.insert(out.end(), super.begin() + at, super.begin() + at + n);
  }
  return out;
}

}  // namespace korsim

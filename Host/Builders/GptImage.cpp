/*
 * Lays a primary and a backup GUID partition table into the bytes of a storage unit, and reads a
 * primary table back with its checks. The writer validates the whole layout first and only then
 * touches the unit, so a refusal leaves the bytes as they were. The usable range, the headers and
 * the backup's place follow from one array size. The header checksum covers the array checksum, so
 * the entries must be final before the header is sealed.
 */
#include "GptImage.h"

#include <cstdio>
#include <cstring>

#include "DxeCore.h"

namespace korsim {

namespace {

constexpr uint64_t kEntryArrayBytes = 16384;  // 128 entries of 128 bytes
constexpr uint32_t kMaxEntries = 128;

bool Fail(std::string *error, const std::string &message) {
  if (error != nullptr) *error = message;
  return false;
}

bool ZeroGuid(const EFI_GUID &guid) {
  static const EFI_GUID kZero{};
  return std::memcmp(&guid, &kZero, sizeof guid) == 0;
}

void Put(std::span<uint8_t> unit, uint64_t offset, const void *data, size_t size) {
  std::memcpy(unit.data() + offset, data, size);
}

}  // namespace

// Block 0 is the MBR and block 1 the header, so the array starts at 2; rounding up keeps a partly
// filled last array block out of the usable range. 16384 bytes take 32 blocks of 512, giving 34,
// or 4 blocks of 4096, giving 6.
uint64_t GptFirstUsableLba(uint32_t blockSize) { return 2 + (kEntryArrayBytes + blockSize - 1) / blockSize; }

// The last block holds the backup header and the array sits just before it: 16384 blocks of 512
// give 16384 - 2 - 32 = 16350. The subtraction is unsigned, so WriteGpt checks the block count
// before it calls this.
uint64_t GptLastUsableLba(uint32_t blockSize, uint64_t blockCount) {
  return blockCount - 2 - kEntryArrayBytes / blockSize;
}

// Needs a block of at least 512 bytes, since the signature goes to bytes 510 and 511.
std::vector<uint8_t> GptProtectiveMbr(uint32_t blockSize) {
  std::vector<uint8_t> mbr(blockSize, 0);
  static const uint8_t kRecord[16] = {0x00, 0x00, 0x01, 0x00, 0xEE, 0xFF, 0xFF, 0xFF,
                                      0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  std::memcpy(&mbr[446], kRecord, sizeof kRecord);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  return mbr;
}

bool WriteGpt(std::span<uint8_t> unit, uint32_t blockSize, const GptLayout &layout, std::string *error) {
  if (blockSize != 512 && blockSize != 4096) return Fail(error, "block size must be 512 or 4096");
  if (unit.size() % blockSize != 0) return Fail(error, "the unit is not a whole number of blocks");
  uint64_t blockCount = unit.size() / blockSize;
  uint64_t arrayBlocks = kEntryArrayBytes / blockSize;
  // The smallest unit that passes has one usable block: 34 + 32 + 2 = 68 blocks of 512, where
  // first and last usable are both 34.
  if (blockCount < GptFirstUsableLba(blockSize) + arrayBlocks + 2) return Fail(error, "the unit is too small");
  const auto &parts = layout.partitions;
  if (parts.empty() || parts.size() > kMaxEntries) return Fail(error, "a table holds 1 to 128 partitions");
  uint64_t first = GptFirstUsableLba(blockSize), last = GptLastUsableLba(blockSize, blockCount);

  std::vector<EFI_PARTITION_ENTRY> entries(parts.size());
  std::memset(entries.data(), 0, entries.size() * sizeof(EFI_PARTITION_ENTRY));
  for (size_t i = 0; i < parts.size(); i++) {
    const GptPartition &p = parts[i];
    EFI_PARTITION_ENTRY &e = entries[i];
    if (p.name.size() > 36) return Fail(error, "partition name '" + p.name + "' is longer than 36 characters");
    bool grows = layout.lastGrows && i + 1 == parts.size();
    // EndingLBA is inclusive, hence the - 1. A sum that wraps past 64 bits comes out below
    // firstLba and is refused by the next test; a growing entry ignores blocks and counts as one
    // block.
    uint64_t end = grows ? p.firstLba : p.firstLba + p.blocks - 1;
    if (p.firstLba < first || (!grows && (p.blocks == 0 || end < p.firstLba)) || end > last) {
      return Fail(error, "partition '" + p.name + "' lies outside the usable blocks");
    }
    e.PartitionTypeGUID = p.type;
    e.UniquePartitionGUID = p.unique;
    e.StartingLBA = p.firstLba;
    e.EndingLBA = end;
    e.Attributes = p.attributes;
    // The cast stops a char above 0x7F from being sign-extended into the 16-bit unit. The entry
    // was zeroed, so a shorter name ends in NUL, while one of 36 characters fills the field
    // without one.
    for (size_t c = 0; c < p.name.size(); c++) e.PartitionName[c] = static_cast<unsigned char>(p.name[c]);
  }

  std::vector<uint8_t> array(kEntryArrayBytes, 0);
  std::memcpy(array.data(), entries.data(), entries.size() * sizeof(EFI_PARTITION_ENTRY));

  EFI_PARTITION_TABLE_HEADER h{};
  h.Signature = EFI_PTAB_HEADER_ID;
  h.Revision = EFI_GPT_HEADER_REVISION;
  h.HeaderSize = sizeof h;
  h.MyLBA = 1;
  h.AlternateLBA = blockCount - 1;
  h.FirstUsableLBA = first;
  h.LastUsableLBA = last;
  h.DiskGUID = layout.diskGuid;
  h.PartitionEntryLBA = 2;
  h.NumberOfPartitionEntries = static_cast<uint32_t>(parts.size());
  h.SizeOfPartitionEntry = sizeof(EFI_PARTITION_ENTRY);
  // Covers only the entries counted in the header, 4 partitions being 512 bytes, and not the zero
  // padding up to 16384; ReadGpt takes the same length from the header.
  h.PartitionEntryArrayCRC32 = DxeCore::Crc32(array.data(), parts.size() * sizeof(EFI_PARTITION_ENTRY));
  // HeaderCRC32 is still zero from the initialisation, as the checksum is defined over the header
  // with that field zero.
  h.HeaderCRC32 = DxeCore::Crc32(&h, sizeof h);

  EFI_PARTITION_TABLE_HEADER backup = h;
  backup.MyLBA = blockCount - 1;
  backup.AlternateLBA = 1;
  backup.PartitionEntryLBA = blockCount - 1 - arrayBlocks;
  // The copy carries the primary's checksum, which has to go before the new one is computed.
  backup.HeaderCRC32 = 0;
  backup.HeaderCRC32 = DxeCore::Crc32(&backup, sizeof backup);

  std::vector<uint8_t> mbr = GptProtectiveMbr(blockSize);
  std::vector<uint8_t> headerBlock(blockSize, 0);
  Put(unit, 0, mbr.data(), blockSize);
  std::memcpy(headerBlock.data(), &h, sizeof h);
  Put(unit, blockSize, headerBlock.data(), blockSize);
  Put(unit, 2ull * blockSize, array.data(), array.size());
  Put(unit, backup.PartitionEntryLBA * blockSize, array.data(), array.size());
  std::memcpy(headerBlock.data(), &backup, sizeof backup);
  Put(unit, (blockCount - 1) * blockSize, headerBlock.data(), blockSize);
  return true;
}

std::vector<uint8_t> BuildGptImage(uint32_t blockSize, uint64_t blockCount, const GptLayout &layout,
                                   std::string *error) {
  std::vector<uint8_t> unit(blockCount * blockSize, 0);
  if (!WriteGpt(unit, blockSize, layout, error)) return {};
  return unit;
}

std::optional<GptRead> ReadGpt(std::span<const uint8_t> unit, uint32_t blockSize, std::string *error) {
  auto fail = [&](const char *message) -> std::optional<GptRead> {
    if (error != nullptr) *error = message;
    return std::nullopt;
  };
  if (blockSize < 512 || unit.size() < 3ull * blockSize) return fail("the unit is too small for a table");
  uint64_t blockCount = unit.size() / blockSize;
  const uint8_t *mbr = unit.data();
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return fail("no MBR signature");
  bool protective = false;
  for (int i = 0; i < 4; i++) protective |= mbr[446 + 16 * i + 4] == PMBR_GPT_PARTITION;
  if (!protective) return fail("no protective MBR record");

  GptRead read;
  std::memcpy(&read.header, unit.data() + blockSize, sizeof read.header);
  EFI_PARTITION_TABLE_HEADER &h = read.header;
  if (h.Signature != EFI_PTAB_HEADER_ID) return fail("bad header signature");
  if (h.MyLBA != 1) return fail("header MyLBA is not 1");
  // Keeps the copy below inside block 1; a header longer than 92 bytes is accepted, and its
  // checksum then covers the extra bytes too.
  if (h.HeaderSize < sizeof h || h.HeaderSize > blockSize) return fail("bad header size");
  std::vector<uint8_t> headerBytes(unit.data() + blockSize, unit.data() + blockSize + h.HeaderSize);
  // Bytes 16 to 19 are HeaderCRC32, after the 8-byte signature, the revision and the size.
  std::memset(&headerBytes[16], 0, 4);
  if (DxeCore::Crc32(headerBytes.data(), headerBytes.size()) != h.HeaderCRC32) return fail("bad header CRC");
  if (h.SizeOfPartitionEntry != sizeof(EFI_PARTITION_ENTRY)) return fail("bad entry size");
  if (h.NumberOfPartitionEntries > kMaxEntries) return fail("too many entries");
  if (h.FirstUsableLBA > h.LastUsableLBA || h.LastUsableLBA >= blockCount) return fail("bad usable range");
  uint64_t arrayBytes = uint64_t{h.NumberOfPartitionEntries} * h.SizeOfPartitionEntry;
  // The LBA is compared with blockCount first, so the subtraction that follows cannot wrap.
  if (h.PartitionEntryLBA < 2 || h.PartitionEntryLBA >= blockCount ||
      arrayBytes > (blockCount - h.PartitionEntryLBA) * blockSize) {
    return fail("the entry array lies outside the unit");
  }
  const uint8_t *array = unit.data() + h.PartitionEntryLBA * blockSize;
  if (DxeCore::Crc32(array, arrayBytes) != h.PartitionEntryArrayCRC32) return fail("bad entry array CRC");
  for (uint32_t i = 0; i < h.NumberOfPartitionEntries; i++) {
    EFI_PARTITION_ENTRY e;
    std::memcpy(&e, array + uint64_t{i} * sizeof e, sizeof e);
    // A zero type marks an unused slot; skipping it is why indexes can differ from positions in
    // entries.
    if (ZeroGuid(e.PartitionTypeGUID)) continue;
    if (e.StartingLBA > e.EndingLBA || e.StartingLBA < h.FirstUsableLBA || e.EndingLBA > h.LastUsableLBA) {
      return fail("an entry lies outside the usable blocks");
    }
    read.entries.push_back(e);
    read.indexes.push_back(i);
  }
  return read;
}

std::string GptEntryName(const EFI_PARTITION_ENTRY &entry) {
  std::string name;
  for (CHAR16 c : entry.PartitionName) {
    if (c == 0) break;
    name.push_back(static_cast<char>(c & 0xFF));
  }
  return name;
}


// Length 36 with four fixed hyphens leaves exactly 32 digits, so nibbles cannot overflow. Data1 to
// Data3 are read as whole numbers and Data4 as eight digit pairs, the hyphen inside it having been
// dropped already.
std::optional<EFI_GUID> ParseGuid(const std::string &text) {
  if (text.size() != 36) return std::nullopt;
  uint8_t nibbles[32];
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (c >= '0' && c <= '9') {
      nibbles[n++] = static_cast<uint8_t>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      nibbles[n++] = static_cast<uint8_t>((c | 0x20) - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  auto value = [&](size_t from, size_t count) {
    uint64_t v = 0;
    for (size_t i = 0; i < count; i++) v = v << 4 | nibbles[from + i];
    return v;
  };
  EFI_GUID g;
  g.Data1 = static_cast<UINT32>(value(0, 8));
  g.Data2 = static_cast<UINT16>(value(8, 4));
  g.Data3 = static_cast<UINT16>(value(12, 4));
  for (size_t i = 0; i < 8; i++) g.Data4[i] = static_cast<UINT8>(value(16 + 2 * i, 2));
  return g;
}

}  // namespace korsim

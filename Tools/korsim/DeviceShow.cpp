// `korsim device show DIR` (see DeviceShow.h and the command's help text for the output).
#include "DeviceShow.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>

#include "DxeCore.h"
#include "GptImage.h"
#include "GuidText.h"
#include "Outcome.h"
#include "Profile.h"
#include "Variables.h"
#include "Storage.h"

namespace korsim {

namespace {

constexpr uint32_t kEntrySize = sizeof(EFI_PARTITION_ENTRY);
constexpr uint32_t kHeaderMinSize = 92;
constexpr size_t kUtagHeaderSize = 44;
constexpr size_t kUtagNameKept = 31;  // characters of a record name the store keeps
constexpr uint64_t kUtagImageMin = 2 * kUtagHeaderSize;
const char kUtagHead[] = "__UTAG_HEAD__";
const char kUtagTail[] = "__UTAG_TAIL__";

static_assert(sizeof(EFI_PARTITION_TABLE_HEADER) == kHeaderMinSize, "GPT header size");
static_assert(kEntrySize == 128, "GPT entry size");

// ---- Text ----

std::string Format(const char *format, unsigned long long value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Hex32(uint32_t value) { return Format("0x%08llX", value); }
std::string Hex64(uint64_t value) { return Format("0x%016llX", value); }
std::string Decimal(uint64_t value) { return std::to_string(value); }

std::string HexBytes(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

bool Printable(uint8_t c) { return c >= 0x20 && c < 0x7F; }

// A name as it can be printed: characters outside printable ASCII become '?'.
std::string PrintableName(const std::string &name) {
  std::string text = name;
  for (char &c : text) {
    if (!Printable(static_cast<uint8_t>(c))) c = '?';
  }
  return text;
}

// A value: quoted text when every byte is printable ASCII (a NUL may end it), otherwise hex; "(empty)" when
// there is no byte.
std::string ValueText(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return "(empty)";
  size_t length = bytes.size() - (bytes.back() == 0 ? 1 : 0);
  if (length != 0 && std::all_of(bytes.begin(), bytes.begin() + static_cast<long>(length), Printable)) {
    return "\"" + std::string(bytes.begin(), bytes.begin() + static_cast<long>(length)) + "\"";
  }
  return HexBytes(bytes);
}

// Rows printed in columns: each column as wide as its widest cell, two blanks between columns, the last
// column not padded.
class Table {
 public:
  explicit Table(std::vector<std::string> heading) { rows_.push_back(std::move(heading)); }
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void Print(FILE *out, const char *indent) const {
    std::vector<size_t> widths(rows_[0].size(), 0);
    for (const auto &row : rows_) {
      for (size_t i = 0; i < row.size(); i++) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto &row : rows_) {
      std::string line = indent;
      for (size_t i = 0; i < row.size(); i++) {
        line += row[i];
        if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
      }
      std::fprintf(out, "%s\n", line.c_str());
    }
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

// ---- GPT ----

uint64_t ArrayBlocks(uint32_t blockSize) { return kShowGptArrayBytes / blockSize; }

uint32_t Crc32(const void *data, size_t size) { return DxeCore::Crc32(data, size); }

GptCopyRead Damaged(const std::string &reason) { return {"damaged: " + reason, {}, {}}; }

// The header rules before its CRC, in the firmware's order; empty when the header passes them.
std::string HeaderProblem(const EFI_PARTITION_TABLE_HEADER &h, uint32_t blockSize, uint64_t blockCount, bool backup) {
  uint64_t myLba = backup ? blockCount - 1 : 1;
  uint64_t minFirst = 2 + (kShowGptArrayBytes + blockSize - 1) / blockSize;
  if (h.Signature != EFI_PTAB_HEADER_ID) return "no \"EFI PART\" signature";
  if (h.MyLBA != myLba) return "MyLBA is " + Decimal(h.MyLBA) + ", not " + Decimal(myLba);
  if (h.HeaderSize < kHeaderMinSize || h.HeaderSize > blockSize) {
    return "header size " + Decimal(h.HeaderSize) + " is not 92 to " + Decimal(blockSize);
  }
  if (h.LastUsableLBA != 0 && (h.FirstUsableLBA > h.LastUsableLBA || h.LastUsableLBA >= blockCount)) {
    return "usable blocks " + Decimal(h.FirstUsableLBA) + " to " + Decimal(h.LastUsableLBA) +
           " do not fit the unit";
  }
  if (h.NumberOfPartitionEntries == 0) return "no entries";
  if (h.SizeOfPartitionEntry != kEntrySize) return "entry size " + Decimal(h.SizeOfPartitionEntry) + ", not 128";
  // The primary's array lies at LBA 2; where the backup's may lie is checked once the usable range is known.
  if (!backup && h.PartitionEntryLBA != 2) return "entry array at LBA " + Decimal(h.PartitionEntryLBA) + ", not 2";
  if (h.FirstUsableLBA < minFirst) {
    return "first usable LBA " + Decimal(h.FirstUsableLBA) + " is below " + Decimal(minFirst);
  }
  if (backup && h.AlternateLBA != 1) return "AlternateLBA is " + Decimal(h.AlternateLBA) + ", not 1";
  return "";
}

// The header's CRC: over HeaderSize bytes of its block (checked to fit) with the CRC field zero.
uint32_t HeaderCrc(const EFI_PARTITION_TABLE_HEADER &h, std::span<const uint8_t> headerBlock) {
  std::vector<uint8_t> bytes(headerBlock.begin(), headerBlock.begin() + h.HeaderSize);
  std::memset(&bytes[offsetof(EFI_PARTITION_TABLE_HEADER, HeaderCRC32)], 0, sizeof h.HeaderCRC32);
  return Crc32(bytes.data(), bytes.size());
}

}  // namespace

bool IsExactProtectiveMbr(std::span<const uint8_t> block, uint32_t blockSize) {
  std::vector<uint8_t> expected = GptProtectiveMbr(blockSize);
  return block.size() == expected.size() && std::equal(block.begin(), block.end(), expected.begin());
}

GptCopyRead ReadGptCopy(const BlockReader &readBlocks, uint32_t blockSize, uint64_t blockCount, bool backup) {
  if (blockSize < 512 || (blockSize & (blockSize - 1)) != 0 || blockSize > kShowGptArrayBytes) {
    return Damaged("block size " + Decimal(blockSize) + " is not a power of two from 512 to 16384");
  }
  if (blockCount < ArrayBlocks(blockSize) + 2) return Damaged("the unit is too small for a table");
  const uint64_t headerLba = backup ? blockCount - 1 : 1;
  std::vector<uint8_t> headerBlock = readBlocks(headerLba, blockSize);
  if (headerBlock.size() != blockSize) return Damaged("the header block does not read");
  GptCopyRead read;
  EFI_PARTITION_TABLE_HEADER &h = read.header;
  std::memcpy(&h, headerBlock.data(), sizeof h);
  std::string problem = HeaderProblem(h, blockSize, blockCount, backup);
  if (!problem.empty()) return Damaged(problem);
  if (HeaderCrc(h, headerBlock) != h.HeaderCRC32) return {"header CRC fails", h, {}};

  // The usable range follows from the unit's size, whatever the header says.
  uint64_t lastUsable = blockCount - 2 - ArrayBlocks(blockSize);
  if (h.FirstUsableLBA > lastUsable) {
    return Damaged("first usable LBA " + Decimal(h.FirstUsableLBA) + " lies above the last usable LBA " +
                   Decimal(lastUsable));
  }
  uint64_t arrayBytes = uint64_t{h.NumberOfPartitionEntries} * kEntrySize;
  if (arrayBytes > kShowGptArrayBytes) {
    return Damaged(Decimal(h.NumberOfPartitionEntries) + " entries do not fit the 16 KiB array");
  }
  // The backup's array: the blocks that hold its entries, after both the stored and the computed last usable
  // LBA and wholly before the header (this firmware writes it in the 16 KiB before the header).
  uint64_t arrayBlocks = (arrayBytes + blockSize - 1) / blockSize;
  if (backup && (h.PartitionEntryLBA <= h.LastUsableLBA || h.PartitionEntryLBA <= lastUsable ||
                 h.PartitionEntryLBA >= headerLba || arrayBlocks > headerLba - h.PartitionEntryLBA)) {
    return Damaged("entry array at LBA " + Decimal(h.PartitionEntryLBA) +
                   " does not lie between the usable blocks and the header");
  }
  std::vector<uint8_t> array = readBlocks(h.PartitionEntryLBA, arrayBlocks * blockSize);
  if (array.size() != arrayBlocks * blockSize) return Damaged("the entry array does not read");
  if (Crc32(array.data(), arrayBytes) != h.PartitionEntryArrayCRC32) return {"entry array CRC fails", h, {}};

  read.entries.resize(h.NumberOfPartitionEntries);
  std::memcpy(read.entries.data(), array.data(), arrayBytes);
  for (uint32_t i = 0; i < h.NumberOfPartitionEntries; i++) {
    const EFI_PARTITION_ENTRY &e = read.entries[i];
    bool last = i + 1 == h.NumberOfPartitionEntries;
    if ((!last && e.EndingLBA < e.StartingLBA) || e.EndingLBA > lastUsable || e.StartingLBA < h.FirstUsableLBA) {
      return Damaged("entry " + Decimal(i) + " (\"" + PrintableName(GptEntryName(e)) +
                     "\") lies outside the usable blocks");
    }
  }
  EFI_PARTITION_ENTRY &last = read.entries.back();
  if (last.EndingLBA <= last.StartingLBA || last.EndingLBA - last.StartingLBA <= 1) last.EndingLBA = lastUsable;
  if (last.EndingLBA < last.StartingLBA) return Damaged("the last entry starts after the last usable LBA");
  h.LastUsableLBA = lastUsable;
  read.state = "good";
  return read;
}

std::optional<UtagSpaceImage> ReadUtagWindow(std::span<const uint8_t> window, std::string *error, bool *noHead) {
  auto refuse = [&](const std::string &why, bool head = false) -> std::optional<UtagSpaceImage> {
    if (error != nullptr) *error = why;
    if (noHead != nullptr) *noHead = head;
    return std::nullopt;
  };
  if (window.size() > kShowUtagWindow) window = window.first(kShowUtagWindow);
  if (window.size() < kUtagImageMin) {
    return refuse("only " + Decimal(window.size()) + " bytes, an image has at least 88");
  }
  auto be32 = [&](uint64_t at) {
    const uint8_t *p = window.data() + at;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
  };
  UtagSpaceImage space;
  // Every header read lies inside the window: the first by its minimum size, each later one because its
  // offset is checked before the walk steps to it.
  for (uint64_t offset = 0;;) {
    const char *field = reinterpret_cast<const char *>(window.data() + offset);
    std::string name(field, strnlen(field, kUtagNameKept));
    uint32_t size = be32(offset + 32), flags = be32(offset + 36);
    if (offset == 0) {
      if (name != kUtagHead || size != 0) return refuse("no head record", true);
      space.headFlags = flags;
    } else if (name == kUtagTail) {
      if (size != 0) return refuse("the tail record has size " + Decimal(size));
      space.tailFlags = flags;
      return space;
    }
    uint64_t next = offset + UtagRecordBytes(size);
    if (next + kUtagHeaderSize > window.size()) {
      return refuse("record \"" + PrintableName(name) + "\" at byte " + Decimal(offset) + " runs past byte " +
                    Decimal(window.size()));
    }
    if (offset != 0) {
      const uint8_t *payload = window.data() + offset + kUtagHeaderSize;
      space.utags.push_back({name, std::vector<uint8_t>(payload, payload + size), flags});
    }
    offset = next;
  }
}

namespace {

// ---- The device's files ----

// A unit's image file, read in pieces.
class UnitFile {
 public:
  bool Open(const std::filesystem::path &path, std::string *error) {
    std::error_code ec;
    size_ = std::filesystem::file_size(path, ec);
    in_.open(path, std::ios::binary);
    if (ec || !in_) {
      *error = "cannot read " + path.filename().string() + (ec ? ": " + ec.message() : "");
      return false;
    }
    return true;
  }
  uint64_t size() const { return size_; }
  // The bytes [offset, offset + length): empty when they lie, even partly, outside the file or do not read.
  std::vector<uint8_t> Read(uint64_t offset, uint64_t length) {
    if (offset > size_ || length > size_ - offset) return {};
    std::vector<uint8_t> bytes(length);
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(length));
    if (!in_) return {};
    return bytes;
  }

 private:
  std::ifstream in_;
  uint64_t size_ = 0;
};

// A unit's table as the firmware would use it.
struct UnitTable {
  uint32_t index = 0;
  std::filesystem::path file;
  std::vector<EFI_PARTITION_ENTRY> entries;  // empty: no table read
};

std::string AbByte(uint64_t attributes) {
  unsigned ab = static_cast<unsigned>(attributes >> 48) & 0xFF;
  if (ab == 0) return "-";
  return "priority=" + Decimal(ab & 3) + " active=" + Decimal((ab >> 2) & 1) + " retry=" + Decimal((ab >> 3) & 7) +
         " unbootable=" + Decimal((ab >> 7) & 1);
}

void ShowPartitions(FILE *out, const std::vector<EFI_PARTITION_ENTRY> &entries) {
  Table table({"index", "name", "first-lba", "blocks", "type", "attributes", "A/B"});
  for (size_t i = 0; i < entries.size(); i++) {
    const EFI_PARTITION_ENTRY &e = entries[i];
    table.Add({Decimal(i), PrintableName(GptEntryName(e)), Decimal(e.StartingLBA),
               Decimal(e.EndingLBA - e.StartingLBA + 1), GuidText(e.PartitionTypeGUID), Hex64(e.Attributes),
               AbByte(e.Attributes)});
  }
  table.Print(out, "    ");
}

// One unit: its protective MBR, both copies of its table and the partitions of the copy the firmware uses.
UnitTable ShowUnit(FILE *out, const Profile &profile, const StorageSettings::Unit &unit) {
  UnitTable result{unit.index, {}, {}};
  std::fprintf(out, "\nunit %u", unit.index);
  if (!unit.present) {
    std::fprintf(out, ": not present\n");
    return result;
  }
  if (unit.file.empty()) {
    std::fprintf(out, ": no image file (the unit starts zeroed at every boot)\n");
    return result;
  }
  result.file = profile.dir / unit.file;
  const uint32_t blockSize = StorageOf(profile).blockSize;
  UnitFile file;
  std::string error;
  if (!file.Open(result.file, &error)) {
    std::fprintf(out, ": %s\n", error.c_str());
    return result;
  }
  const uint64_t blockCount = file.size() / blockSize;
  std::fprintf(out, ": %s, %llu blocks of %u bytes\n", unit.file.c_str(), static_cast<unsigned long long>(blockCount),
               blockSize);

  bool mbr = IsExactProtectiveMbr(file.Read(0, blockSize), blockSize);
  BlockReader readBlocks = [&file, blockSize](uint64_t lba, uint64_t bytes) {
    return lba > UINT64_MAX / blockSize ? std::vector<uint8_t>{} : file.Read(lba * blockSize, bytes);
  };
  GptCopyRead primary = ReadGptCopy(readBlocks, blockSize, blockCount, false);
  GptCopyRead backup = ReadGptCopy(readBlocks, blockSize, blockCount, true);
  Table copies({"copy", "state"});
  copies.Add({"protective MBR", mbr ? "good" : "damaged: not the protective MBR this firmware writes"});
  copies.Add({"primary GPT", primary.state});
  copies.Add({"backup GPT", backup.state});
  copies.Print(out, "  ");

  const GptCopyRead *used = primary.Good() ? &primary : backup.Good() ? &backup : nullptr;
  if (!mbr || used == nullptr) {
    std::fprintf(out, "  partitions: none (the firmware reads no table: %s)\n",
                 !mbr ? "the protective MBR is damaged" : "both copies are damaged");
    return result;
  }
  std::fprintf(out, "  partitions (from the %s GPT):\n", used == &primary ? "primary" : "backup");
  ShowPartitions(out, used->entries);
  result.entries = used->entries;
  return result;
}

// ---- Utags ----

// The first partition of that name, in unit order, as the partition lookup finds it.
const EFI_PARTITION_ENTRY *FindPartition(const std::vector<UnitTable> &units, const std::string &name,
                                         const UnitTable **unit) {
  for (const UnitTable &u : units) {
    for (const EFI_PARTITION_ENTRY &e : u.entries) {
      if (GptEntryName(e) == name) {
        *unit = &u;
        return &e;
      }
    }
  }
  return nullptr;
}

struct UtagCopy {
  std::string state;  // "good" or why the store would not load it
  bool noHead = false;
  bool unreadable = false;  // no such partition, or its bytes do not read
  std::optional<UtagSpaceImage> space;
};

UtagCopy ReadUtagCopy(const std::vector<UnitTable> &units, uint32_t blockSize, const std::string &partition) {
  UtagCopy copy;
  const UnitTable *unit = nullptr;
  const EFI_PARTITION_ENTRY *entry = FindPartition(units, partition, &unit);
  if (entry == nullptr) {
    copy.state = "missing: no partition \"" + partition + "\"";
    copy.unreadable = true;
    return copy;
  }
  uint64_t bytes = (entry->EndingLBA - entry->StartingLBA + 1) * blockSize;
  UnitFile file;
  std::string error;
  std::vector<uint8_t> window;
  if (file.Open(unit->file, &error)) {
    window = file.Read(entry->StartingLBA * blockSize, std::min(bytes, kShowUtagWindow));
    if (window.empty()) error = "the partition lies outside " + unit->file.filename().string();
  }
  if (window.empty()) {
    copy.state = "damaged: " + error;
    copy.unreadable = true;
    return copy;
  }
  copy.space = ReadUtagWindow(window, &error, &copy.noHead);
  copy.state = copy.space ? "good" : "damaged: " + error;
  return copy;
}

std::string UtagType(const std::string &name) {
  size_t colon = name.rfind(':');
  if (colon == std::string::npos) return "raw";
  std::string suffix = name.substr(colon + 1);
  static const char *const kTypes[] = {"bool", "str", "char", "long", "ulong", "llong", "ullong"};
  for (const char *type : kTypes) {
    if (suffix == type) return suffix;
  }
  return "invalid";
}

// A utag's value as its type reads it: the 8-byte integer types and bool in decimal (little-endian, as the
// store keeps them) followed by their bytes; any other type, or a size its type does not have, as ValueText.
std::string UtagValueText(const std::string &type, std::span<const uint8_t> bytes) {
  if (type == "bool" && bytes.size() == 1) {
    return std::string(bytes[0] ? "true" : "false") + " (" + HexBytes(bytes) + ")";
  }
  const bool isSigned = type == "long" || type == "llong";
  if ((isSigned || type == "ulong" || type == "ullong") && bytes.size() == 8) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; i++) value |= uint64_t{bytes[i]} << (8 * i);
    std::string number = isSigned ? std::to_string(static_cast<int64_t>(value)) : Decimal(value);
    return number + " (" + HexBytes(bytes) + ")";
  }
  return ValueText(bytes);
}

// A space: each copy's state, the copy the store loads (the primary, else the backup) and its utags.
void ShowUtagSpace(FILE *out, const std::vector<UnitTable> &units, uint32_t blockSize, const char *space,
                   std::vector<std::string> partitions) {
  const char *roles[] = {"primary", "backup"};
  std::vector<UtagCopy> copies;
  const UtagSpaceImage *read = nullptr;
  std::string readText;
  for (size_t i = 0; i < partitions.size(); i++) {
    copies.push_back(ReadUtagCopy(units, blockSize, partitions[i]));
  }
  for (size_t i = 0; i < copies.size() && read == nullptr; i++) {
    if (copies[i].space) {
      read = &*copies[i].space;
      readText = roles[i];
    }
  }
  if (read == nullptr) {
    // No head in the last copy looked at starts the space empty, unless a copy did not even read (it may hold
    // the utags).
    const UtagCopy &last = copies.back();
    bool empty = last.noHead && std::none_of(copies.begin(), copies.end(), [](const UtagCopy &c) {
      return c.unreadable;
    });
    readText = "none: " + partitions.back() + ": " + last.state.substr(last.state.find(": ") + 2) +
               (empty ? " (the space starts empty)" : "");
  }
  std::fprintf(out, "\nutags \"%s\" (read: %s)\n", space, readText.c_str());
  Table table({"copy", "partition", "state"});
  for (size_t i = 0; i < copies.size(); i++) table.Add({roles[i], partitions[i], copies[i].state});
  table.Print(out, "  ");
  if (read == nullptr) return;
  std::fprintf(out, "  space flags %s, %zu utags\n", Hex32(read->headFlags).c_str(), read->utags.size());
  Table utags({"name", "type", "flags", "value"});
  for (const UtagRecord &u : read->utags) {
    utags.Add({PrintableName(u.name.substr(0, u.name.rfind(':'))), UtagType(u.name), Hex32(u.flags),
               UtagValueText(UtagType(u.name), u.payload)});
  }
  utags.Print(out, "    ");
}

// ---- Variables ----

void ShowVariables(FILE *out, const Profile &profile) {
  std::filesystem::path path = profile.VariableStorePath();
  std::fprintf(out, "\nvariables (%s)", profile.variableStore.c_str());
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    std::fprintf(out, ": none, the file does not exist (no boot has written it yet)\n");
    return;
  }
  Variables store;
  std::string error;
  if (!store.Load(path, &error)) {
    std::fprintf(out, ": damaged: %s\n", error.c_str());
    return;
  }
  std::fprintf(out, ": %zu stored\n", store.Count());
  if (store.Count() == 0) return;
  Table table({"name", "guid", "attributes", "size", "value"});
  std::vector<CHAR16> name(1, 0);
  EFI_GUID guid{};
  for (;;) {
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS status = store.GetNextName(&size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      name.resize(size / sizeof(CHAR16), 0);
      continue;
    }
    if (status != EFI_SUCCESS) break;
    std::u16string text(reinterpret_cast<const char16_t *>(name.data()));
    std::vector<uint8_t> value = store.Value(text, guid).value_or(std::vector<uint8_t>{});
    table.Add({VariableNameText(text), GuidText(guid), Hex32(store.Attributes(text, guid).value_or(0)),
               Decimal(value.size()), ValueText(value)});
  }
  table.Print(out, "  ");
}

}  // namespace

int ShowDevice(const std::filesystem::path &dir, FILE *out, FILE *err) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::fprintf(err, "korsim: %s: no such directory\n", dir.c_str());
    return kExitUsage;
  }
  std::string error;
  std::optional<Profile> profile = Profile::Load(dir, &error);
  if (!profile) {
    // A line of the profile is named by its file; a file that does not open, by its path.
    if (error.rfind(Profile::kFileName, 0) == 0) error = (dir / error).string();
    std::fprintf(err, "korsim: %s\n", error.c_str());
    return kExitUsage;
  }
  std::fprintf(out, "device %s: phone \"%s\", %s storage\n", dir.c_str(), profile->name.c_str(),
               StorageOf(*profile).type.c_str());
  std::vector<UnitTable> units;
  for (const StorageSettings::Unit &unit : StorageOf(*profile).units) units.push_back(ShowUnit(out, *profile, unit));
  ShowUtagSpace(out, units, StorageOf(*profile).blockSize, "config", {"utags", "utagsBackup"});
  ShowUtagSpace(out, units, StorageOf(*profile).blockSize, "hw", {"hw"});
  ShowVariables(out, *profile);
  return 0;
}

}  // namespace korsim

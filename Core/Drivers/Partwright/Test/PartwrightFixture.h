// Shared pieces of the partition driver's tests: phones with chosen storage, the driver started on them, and
// the protocols it installs.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "GptImage.h"
#include "OutsideTools.h"
#include "GuidText.h"
#include "Phone.h"
#include "Storage.h"
#include "TestProfiles.h"

#include <Protocol/GptStorage.h>
#include <Protocol/KorPartition.h>

namespace korsim::partwright {

inline CHAR8 *T(const char *text) { return const_cast<CHAR8 *>(text); }

// A type GUID of generic data and unique GUIDs that differ in their last byte.
inline constexpr EFI_GUID kDataType = {0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
inline EFI_GUID Unique(uint8_t n) { return {0x5EC7A0D1, 0x1234, 0x4ABC, {0x9D, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, n}}; }

// One partition of `mib` MiB at `atMib` MiB.
inline GptPartition Part(const std::string &name, uint64_t atMib, uint64_t mib, uint32_t blockSize,
                         uint8_t unique, uint64_t attributes = 0) {
  uint64_t perMib = (1u << 20) / blockSize;
  return {name, kDataType, Unique(unique), atMib * perMib, mib * perMib, attributes};
}

// A phone of `type` ("ufs" or "emmc") whose units are given as (index, MiB, partitions); no images dispatched.
struct UnitSpec {
  uint32_t index;
  uint64_t mib;
  std::vector<GptPartition> partitions;
  bool lastGrows = false;
  bool present = true;
};

inline Profile StoragePhone(const std::string &type, uint32_t blockSize, const std::vector<UnitSpec> &units,
                            const std::string &diskIo = "installed") {
  Profile p = testing::BarePhone();
  StorageOf(p) = {type, blockSize, diskIo};
  StorageOf(p).units.clear();
  for (const UnitSpec &spec : units) {
    StorageSettings::Unit u;
    u.index = spec.index;
    u.blocks = spec.mib * ((1u << 20) / blockSize);
    u.present = spec.present;
    u.layout.partitions = spec.partitions;
    u.layout.lastGrows = spec.lastGrows;
    u.layout.diskGuid = Unique(static_cast<uint8_t>(0xD0 + spec.index));
    StorageOf(p).units.push_back(u);
  }
  return p;
}

// The phone with the partition driver started on it.
class DriverPhone {
 public:
  explicit DriverPhone(const Profile &profile) : phone_(std::make_unique<Phone>(profile)) {
    EFI_STATUS entry = EFI_NOT_STARTED;
    EXPECT_EQ(phone_->RunImage("Partwright", &entry), EFI_SUCCESS);
    EXPECT_EQ(entry, EFI_SUCCESS);
    partitions_ = static_cast<KorPartitionProtocol *>(phone_->Locate(gKorPartitionProtocolGuid));
    storage_ = static_cast<GptStorageProtocol *>(phone_->Locate(gGptStorageProtocolGuid));
    EXPECT_NE(partitions_, nullptr);
    EXPECT_NE(storage_, nullptr);
  }
  Phone &phone() { return *phone_; }
  KorPartitionProtocol *P() { return partitions_; }
  GptStorageProtocol *S() { return storage_; }
  Storage &storage() { return PhoneStorage(*phone_); }
  StorageUnit &unit(uint32_t index) { return *storage().Unit(index); }
  // What the images printed since the last call.
  std::string TakeSerial() {
    std::string all = phone_->Serial();
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }

 private:
  std::unique_ptr<Phone> phone_;
  KorPartitionProtocol *partitions_ = nullptr;
  GptStorageProtocol *storage_ = nullptr;
  size_t seen_ = 0;
};


// ---- Shared by the reliability and outside-tool tests ----

// One partition as GetPartitionInfo reports it, with its raw entry.
struct PartitionRecord {
  uint32_t lun = 0;
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t index = 0;
  uint64_t attributes = 0;
  std::string type;  // registry form
  std::array<uint8_t, PARTITION_RAW_ENTRY_SIZE> raw{};
  bool operator==(const PartitionRecord &) const = default;
};

inline std::ostream &operator<<(std::ostream &out, const PartitionRecord &r) {
  return out << "{LU" << r.lun << " #" << r.index << " \"" << r.name << "\" at " << r.offset << " size " << r.size
             << " attributes 0x" << std::hex << r.attributes << std::dec << " type " << r.type << "}";
}

inline PartitionRecord RecordOf(const PartitionInfo &info) {
  PartitionRecord r;
  r.lun = info.Lun;
  r.name.assign(info.Name, strnlen(info.Name, sizeof info.Name));
  r.offset = info.Offset;
  r.size = info.Size;
  r.index = info.Index;
  r.attributes = info.Attributes;
  r.type = GuidText(info.TypeGuid);
  if (info.RawEntry != nullptr) std::memcpy(r.raw.data(), info.RawEntry, r.raw.size());
  return r;
}

// Every partition of `unit` (-1: of every unit) that IteratePartitions shows, as GetPartitionInfo reports it.
inline std::vector<PartitionRecord> ListPartitions(KorPartitionProtocol *p, INT32 unit) {
  struct Walk {
    KorPartitionProtocol *p;
    std::vector<PartitionRecord> records;
  } walk{p, {}};
  EFI_STATUS status = p->IteratePartitions(
      unit,
      [](PartitionDescriptor pd, VOID *context) -> INT32 {
        auto *w = static_cast<Walk *>(context);
        PartitionInfo *info = w->p->GetPartitionInfo(pd);
        EXPECT_NE(info, nullptr) << "descriptor 0x" << std::hex << pd;
        if (info != nullptr) w->records.push_back(RecordOf(*info));
        return 0;
      },
      &walk);
  EXPECT_EQ(status, EFI_SUCCESS);
  return walk.records;
}

inline std::filesystem::path RunDir() { return testing::RunTempDir("Partwright"); }

// A folder of the running test, <run folder>/<suite>.<test>/<leaf>, created when missing.
inline std::filesystem::path TestDir(const std::string &leaf = "") {
  const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  for (char &c : name) {
    if (c == '/') c = '_';
  }
  std::filesystem::path dir = RunDir() / name / leaf;
  std::filesystem::create_directories(dir);
  return dir;
}

inline void WriteFile(const std::filesystem::path &path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << path;
}

inline std::vector<uint8_t> ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string UnitFileName(uint32_t index) { return "lu" + std::to_string(index) + ".img"; }

// The profile with every unit backed by the file lu<N>.img in `dir`, which is written with `bytes[N]` when
// given, else with the unit's layout (zeros without one).
inline Profile OnFiles(Profile profile, const std::filesystem::path &dir,
                       const std::map<uint32_t, std::vector<uint8_t>> &bytes = {}) {
  for (StorageSettings::Unit &u : StorageOf(profile).units) {
    u.file = UnitFileName(u.index);
    auto given = bytes.find(u.index);
    if (given != bytes.end()) {
      WriteFile(dir / u.file, given->second);
    } else if (!u.layout.partitions.empty()) {
      std::string error;
      std::vector<uint8_t> image = BuildGptImage(StorageOf(profile).blockSize, u.blocks, u.layout, &error);
      EXPECT_FALSE(image.empty()) << error;
      WriteFile(dir / u.file, image);
    } else {
      WriteFile(dir / u.file, std::vector<uint8_t>(u.blocks * StorageOf(profile).blockSize, 0));
    }
  }
  profile.dir = dir;
  return profile;
}

// The partition-table image of a unit's bytes: the protective MBR block, the header block and the 16384-byte
// entry array, as WritePartitionTable takes it.
inline std::vector<uint8_t> TableImage(std::span<const uint8_t> unit, uint32_t blockSize) {
  return std::vector<uint8_t>(unit.begin(), unit.begin() + 2 * blockSize + 16384);
}

// ---- The table edits that the reliability and outside-tool tests commit ----

inline constexpr uint64_t kMiB = 1u << 20;
inline constexpr uint64_t kFirmwareAdded = 1ull << 61;
inline constexpr EFI_GUID kOtherType = {0x4B4F5250, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x42}};

// Two UFS units of 8 MiB. Unit 0: "boot_a", "misc", "persist" (1, 2 and 3 MiB in; 1, 1 and 2 MiB long) and,
// with `ramdump`, a firmware-added "ramdump" of 1 MiB at 6 MiB; unit 1: "modem" and "fsg".
inline Profile EditPhone(uint32_t blockSize, bool ramdump) {
  std::vector<GptPartition> lu0 = {Part("boot_a", 1, 1, blockSize, 1, (3ull << 48) | (1ull << 50)),
                                   Part("misc", 2, 1, blockSize, 2), Part("persist", 3, 2, blockSize, 3)};
  if (ramdump) lu0.push_back(Part("ramdump", 6, 1, blockSize, 4, kFirmwareAdded));
  std::vector<GptPartition> lu1 = {Part("modem", 1, 2, blockSize, 5), Part("fsg", 3, 1, blockSize, 6)};
  return StoragePhone("ufs", blockSize, {{0, 8, lu0}, {1, 8, lu1}});
}

struct TableEdit {
  const char *name;
  bool startsWithRamdump;  // the edit needs EditPhone(..., true)
  bool storageWide;        // one storage transaction that changes both units
  // Makes the change through the partition protocol; false (with failures recorded) when it is refused.
  bool (*run)(DriverPhone &phone);
};

inline void PrintTo(const TableEdit &edit, std::ostream *out) { *out << edit.name; }

inline PartitionDescriptor Find(DriverPhone &phone, INT32 unit, const char *name) {
  PartitionDescriptor pd = phone.P()->FindPartition(unit, T(name));
  EXPECT_GE(pd, 0) << name;
  return pd;
}

inline const TableEdit kTableEdits[] = {
    {"WritePartitionTable", false, false,
     [](DriverPhone &phone) {
       StorageUnit &unit = phone.unit(0);
       uint32_t bs = unit.BlockSize();
       GptLayout layout;
       layout.diskGuid = Unique(0xE0);
       layout.lastGrows = true;
       layout.partitions = {Part("boot_a", 1, 1, bs, 0x11, 1ull << 50), Part("vendor", 2, 2, bs, 0x12),
                            Part("userdata", 4, 1, bs, 0x13)};
       std::string error;
       std::vector<uint8_t> image = BuildGptImage(bs, unit.Blocks(), layout, &error);
       EXPECT_FALSE(image.empty()) << error;
       std::vector<uint8_t> table = TableImage(image, bs);
       return phone.P()->WritePartitionTable(0, table.data(), table.size()) == EFI_SUCCESS;
     }},
    {"CreatePartition", false, false,
     [](DriverPhone &phone) {
       return phone.P()->CreatePartition(0, T("ramdump"), 6 * kMiB, kMiB, T("dump=full type=vexalind_ramdump")) >= 0;
     }},
    {"ResizePartition", false, false,
     [](DriverPhone &phone) { return phone.P()->ResizePartition(Find(phone, 0, "persist"), 3 * kMiB) == EFI_SUCCESS; }},
    {"SetPartitionFlags", false, false,
     [](DriverPhone &phone) {
       return phone.P()->SetPartitionFlags(Find(phone, 0, "misc"), (1ull << 55) | (2ull << 51) | (1ull << 48) | 0x21) ==
              EFI_SUCCESS;
     }},
    {"SetPartitionGuid", false, false,
     [](DriverPhone &phone) { return phone.P()->SetPartitionGuid(Find(phone, 0, "misc"), kOtherType) == EFI_SUCCESS; }},
    {"DeletePartition", true, false,
     [](DriverPhone &phone) { return phone.P()->DeletePartition(Find(phone, 0, "ramdump")) == EFI_SUCCESS; }},
    // One storage transaction over both units: new attributes on unit 0, the last partition of unit 1 resized.
    {"TwoUnitTransaction", false, true,
     [](DriverPhone &phone) {
       KorPartitionProtocol *p = phone.P();
       if (p->BeginStorageTransaction() != EFI_SUCCESS) return false;
       bool edited = p->SetPartitionFlags(Find(phone, 0, "misc"), 1ull << 50) == EFI_SUCCESS &&
                     p->ResizePartition(Find(phone, 1, "fsg"), 2 * kMiB) == EFI_SUCCESS;
       if (!edited) {
         p->CancelStorageTransaction();
         return false;
       }
       if (p->CommitStorageTransaction() == EFI_SUCCESS) return true;
       p->CancelStorageTransaction();  // a failed commit leaves the transaction open for the caller
       return false;
     }},
};

inline std::string EditTestName(const ::testing::TestParamInfo<std::tuple<TableEdit, uint32_t>> &info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param));
}

}  // namespace korsim::partwright

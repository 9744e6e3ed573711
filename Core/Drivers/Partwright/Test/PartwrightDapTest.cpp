// The partition driver's dynamic-partition back end on the built-in phone (with the A/B service): logical
// partitions found, read across their extents and changed through KorPartitionProtocol, each change checked in
// "super" by the host's own reader of the format.
#include <gtest/gtest.h>

#include <Protocol/AbSlot.h>
#include <Protocol/Dap.h>
#include <Protocol/KorPartition.h>

#include <openssl/sha.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "DynPartImage.h"
#include "Hash2.h"
#include "Outcome.h"
#include "OutsideTools.h"
#include "GptImage.h"
#include "Phone.h"
#include "Storage.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
CHAR8 *T(const char *text) { return const_cast<CHAR8 *>(text); }

// The built-in phone on units of `blockSize`-byte blocks (its layouts scaled from 4096-byte blocks).
Profile BuiltinPhone(uint32_t blockSize = 4096) {
  Profile p = testing::BarePhone();
  StorageSettings &st = StorageOf(p);
  const uint64_t scale = 4096 / blockSize;
  st.blockSize = blockSize;
  for (StorageSettings::Unit &u : st.units) {
    u.blocks *= scale;
    for (GptPartition &part : u.layout.partitions) {
      part.firstLba *= scale;
      part.blocks *= scale;
    }
  }
  return p;
}

class DapPhone {
 public:
  explicit DapPhone(Profile profile = testing::BarePhone()) : phone(std::make_unique<Phone>(profile)) {
    for (const char *image : {"Partwright", "Slotpair"}) {
      EFI_STATUS entry = EFI_NOT_STARTED;
      EXPECT_EQ(phone->RunImage(image, &entry), EFI_SUCCESS);
      EXPECT_EQ(entry, EFI_SUCCESS) << image;
    }
    parts = static_cast<KorPartitionProtocol *>(phone->Locate(gKorPartitionProtocolGuid));
    ab = static_cast<AbSlotProtocol *>(phone->Locate(gAbSlotProtocolGuid));
  }
  // The bytes of "super" on unit 0.
  std::span<uint8_t> Super() {
    StorageUnit *unit0 = PhoneStorage(*phone).Unit(0);
    std::span<uint8_t> unit = unit0->Bytes();
    const uint64_t bs = unit0->BlockSize();
    auto gpt = ReadGpt(unit, static_cast<uint32_t>(bs));
    EXPECT_TRUE(gpt.has_value());
    // "super" is the last entry, written to grow to the end of the unit.
    const EFI_PARTITION_ENTRY &e = gpt->entries.back();
    uint64_t last = GptLastUsableLba(static_cast<uint32_t>(bs), unit.size() / bs);
    return unit.subspan(e.StartingLBA * bs, (last - e.StartingLBA + 1) * bs);
  }
  // Where "super" starts in unit 0.
  uint64_t SuperStart() { return static_cast<uint64_t>(Super().data() - PhoneStorage(*phone).Unit(0)->Bytes().data()); }
  // What each slot's boot reads, by the host reader.
  std::vector<std::optional<DynLayout>> Slots() {
    std::vector<std::optional<DynLayout>> out;
    for (uint32_t slot = 0; slot < 2; slot++) out.push_back(ReadDynSlot(Super(), slot, nullptr));
    return out;
  }
  // The logical partitions the driver serves, with their sizes.
  std::vector<std::pair<std::string, uint64_t>> Logical() {
    struct Walk {
      KorPartitionProtocol *parts;
      std::vector<std::pair<std::string, uint64_t>> found;
    } walk{parts, {}};
    parts->IteratePartitions(
        -1,
        [](PartitionDescriptor pd, VOID *context) -> INT32 {
          auto *w = static_cast<Walk *>(context);
          PartitionInfo *info = w->parts->GetPartitionInfo(pd);
          if (info != nullptr && (info->Lun & 0x08) != 0) w->found.push_back({info->Name, info->Size});
          return 0;
        },
        &walk);
    return walk.found;
  }
  // The host reader finds every copy equal and right, and each of its partitions as the driver serves it.
  DynLayout ExpectSuperAgrees() {
    std::string error;
    auto read = ReadDynSuper(Super(), &error);
    EXPECT_TRUE(read.has_value()) << error;
    if (!read.has_value()) return {};
    EXPECT_TRUE(read->copiesEqual);
    for (const DynPartition &p : read->layout.partitions) {
      SCOPED_TRACE(p.name);
      PartitionDescriptor pd = parts->FindPartition(-1, T(p.name.c_str()));
      EXPECT_GE(pd, 0);
      if (pd < 0) continue;
      PartitionInfo *info = parts->GetPartitionInfo(pd);
      std::vector<uint8_t> expected = DynExtract(Super(), p);
      EXPECT_EQ(info->Size, expected.size());
      std::vector<uint8_t> got(expected.size());
      if (!got.empty()) {
        EXPECT_EQ(parts->ReadPartition(pd, got.data(), 0, got.size()), EFI_SUCCESS);
      }
      EXPECT_TRUE(got == expected);
    }
    return read->layout;
  }
  std::unique_ptr<Phone> phone;
  KorPartitionProtocol *parts = nullptr;
  AbSlotProtocol *ab = nullptr;
};

TEST(PartwrightDap, LogicalPartitionsAreFoundAndReadAcrossTheirExtentsInTableOrder) {
  DapPhone d;
  ASSERT_NE(d.parts, nullptr);
  PartitionDescriptor pd = d.parts->FindPartition(-1, T("product_a"));
  ASSERT_GE(pd, 0);
  EXPECT_EQ((pd >> 8) & 0xFF, 0x08);  // unit 0 with the logical bit
  EXPECT_EQ((pd >> 16) & 0xFF, 0);
  PartitionInfo *info = d.parts->GetPartitionInfo(pd);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Size, 2 * kMiB);
  EXPECT_EQ(info->Attributes, 0x48u);
  EXPECT_STREQ(info->Name, "product_a");
  // A read over the end of the first extent (table order) and into the second, which lies before it on disk.
  std::vector<uint8_t> bytes(8192);
  ASSERT_EQ(d.parts->ReadPartition(pd, bytes.data(), kMiB - 4096, bytes.size()), EFI_SUCCESS);
  std::vector<uint8_t> b255 = DynBlockContent("product_a", 255, 4096);
  std::vector<uint8_t> b256 = DynBlockContent("product_a", 256, 4096);
  EXPECT_TRUE(std::equal(b255.begin(), b255.end(), bytes.begin()));
  EXPECT_TRUE(std::equal(b256.begin(), b256.end(), bytes.begin() + 4096));
  EXPECT_EQ(d.parts->ReadPartition(pd, bytes.data(), 2 * kMiB - 4096, 8192), EFI_ACCESS_DENIED);
  // The dump of the first open, at the warning level.
  const std::string &serial = d.phone->Serial();
  EXPECT_NE(serial.find("DAP version: 10,0\n"), std::string::npos) << serial;
  EXPECT_NE(serial.find(" [2] product_a, a=0x1, i=2, n=2, g=1, sz 0x200000\n"), std::string::npos);
  EXPECT_NE(serial.find("  free sz: 0x200000\n"), std::string::npos);
  EXPECT_NE(serial.find("  usable space: "), std::string::npos);
  d.ExpectSuperAgrees();
  // Through the A/B service, by base name.
  PartitionDescriptor system = d.ab->FindSlotPartition(static_cast<UINT32>(-1), T("system"));
  ASSERT_GE(system, 0);
  EXPECT_STREQ(d.parts->GetPartitionInfo(system)->Name, "system_a");
}

TEST(PartwrightDap, CreateDeleteResizeAndReplaceLeaveEveryCopyRight) {
  DapPhone d;
  ASSERT_NE(d.parts, nullptr);
  PartitionDescriptor pd = d.parts->CreatePartition(-1, T("scratch"), 0, 3 * kMiB, T("default"));
  ASSERT_GE(pd, 0);
  DynLayout l = d.ExpectSuperAgrees();
  ASSERT_EQ(l.partitions.size(), 7u);
  EXPECT_EQ(l.partitions[6].name, "scratch");
  // A group without limit takes what super holds; main_a has 2 MiB left.
  EXPECT_LT(d.parts->CreatePartition(-1, T("big_a"), 0, 2 * kMiB + 4096, T("main_a")), 0);
  PartitionDescriptor vendor = d.parts->FindPartition(-1, T("vendor_a"));
  ASSERT_EQ(d.parts->ResizePartition(vendor, 6 * kMiB), EFI_SUCCESS);
  l = d.ExpectSuperAgrees();
  EXPECT_EQ(d.parts->GetPartitionInfo(d.parts->FindPartition(-1, T("vendor_a")))->Size, 6 * kMiB);
  ASSERT_EQ(d.parts->DeletePartition(d.parts->FindPartition(-1, T("system_b"))), EFI_SUCCESS);
  l = d.ExpectSuperAgrees();
  EXPECT_EQ(l.partitions.size(), 6u);
  EXPECT_LT(d.parts->FindPartition(-1, T("system_b")), 0);
  // Replace with the factory table.
  DynLayout factory = DefaultSuperLayout(d.Super().size());
  std::vector<uint8_t> image = BuildDynTableImage(factory);
  ASSERT_EQ(d.parts->WritePartitionTable(0x08, image.data(), image.size()), EFI_SUCCESS);
  l = d.ExpectSuperAgrees();
  EXPECT_EQ(l.partitions, factory.partitions);
  // A cut image is refused and a later whole one still replaces.
  EXPECT_EQ(d.parts->WritePartitionTable(0x08, image.data(), 4096 + 256), EFI_NOT_FOUND);
  ASSERT_EQ(d.parts->WritePartitionTable(0x08, image.data(), image.size()), EFI_SUCCESS);
}

TEST(PartwrightDap, AFailedReplaceKeepsTheOldTableAndLaterReplacesWork) {
  DapPhone d;
  ASSERT_NE(d.parts, nullptr);
  DynLayout factory = DefaultSuperLayout(d.Super().size());
  factory.partitions.pop_back();
  std::vector<uint8_t> image = BuildDynTableImage(factory);
  ASSERT_GE(d.parts->FindPartition(-1, T("product_b")), 0);
  for (int attempt = 0; attempt < 3; attempt++) {
    PhoneStorage(*d.phone).FailAt(StorageOp::Write, PhoneStorage(*d.phone).Count(StorageOp::Write) + 1);
    EXPECT_EQ(d.parts->WritePartitionTable(0x08, image.data(), image.size()), EFI_ABORTED);
  }
  PhoneStorage(*d.phone).ClearFaults();
  ASSERT_EQ(d.parts->WritePartitionTable(0x08, image.data(), image.size()), EFI_SUCCESS);
  EXPECT_LT(d.parts->FindPartition(-1, T("product_b")), 0);
  d.ExpectSuperAgrees();
}

TEST(PartwrightDap, WithTheOtherSlotActiveTheBSetIsFound) {
  DapPhone d;
  ASSERT_NE(d.ab, nullptr);
  CHAR16 b[] = u"_b";
  d.ab->SetActiveSlotSuffix(b);
  // The back end reads the slot at its first use; this phone has not used it yet.
  PartitionDescriptor pd = d.ab->FindSlotPartition(static_cast<UINT32>(-1), T("vendor"));
  ASSERT_GE(pd, 0);
  EXPECT_STREQ(d.parts->GetPartitionInfo(pd)->Name, "vendor_b");
}


// ---- Damaged metadata ----

enum class Where {
  Geometry,         // both geometry copies, digest computed again
  GeometryAsIs,     // both geometry copies, digest left
  PrimaryGeometry,  // the primary geometry only, digest computed again
  Header,           // every metadata copy's header, header digest computed again
  HeaderAsIs,       // every header, digest left
  Tables,           // every copy's tables area, both digests computed again
};

struct FieldCase {
  const char *what;
  Where where;
  uint32_t at;    // offset in the geometry, the header or the tables area
  uint32_t size;  // 2, 4 or 8 bytes
  uint64_t value;
  const char *message;
};

void Sha256(const uint8_t *data, size_t n, uint8_t *out) {
  std::vector<uint8_t> copy(data, data + n);
  SHA256(copy.data(), copy.size(), out);
}

void Put(uint8_t *at, uint32_t size, uint64_t value) {
  for (uint32_t i = 0; i < size; i++) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The factory's 10.0 header is 128 bytes; the tables start with the six partitions, then the eight extents.
constexpr uint32_t kH = 128;
constexpr uint32_t kExtents = 6 * 52;
const char kNoCopy[] = "ValidateMetadataAndLoad: Failed in validating slot 0 backup metadata!\n";

const FieldCase kFieldCases[] = {
    {"geometry magic", Where::Geometry, 0, 4, 0x12345678, "validate_geometry: magic 0x12345678!\n"},
    {"geometry struct size", Where::Geometry, 4, 4, 0xFFFFFFFF, "validate_geometry: geo_struct_size 0xFFFFFFFF!\n"},
    {"geometry digest", Where::GeometryAsIs, 8, 1, 0x5A, "validate_geometry: SHA256 digest does not match!\n"},
    {"metadata size 0", Where::Geometry, 40, 4, 0, "validate_geometry: geo_meta_size 0x0!\n"},
    {"metadata size not of 512", Where::Geometry, 40, 4, 0xFFFFFFFF, "validate_geometry: geo_meta_size 0xFFFFFFFF!\n"},
    {"metadata size near 2^32", Where::Geometry, 40, 4, 0xFFFFFE00, "PartitionTableOpen: geometry needs 0x"},
    {"slot count 0", Where::Geometry, 44, 4, 0, "validate_geometry: geo_meta_slot_count 0!\n"},
    {"slot count near 2^32", Where::Geometry, 44, 4, 0xFFFFFFFF, "validate_geometry: geo_meta_slot_count -1!\n"},
    {"block size 0", Where::Geometry, 48, 4, 0, "validate_geometry: geo_block_size 0x0!\n"},
    {"block size near 2^32", Where::Geometry, 48, 4, 0xFFFFFFFF, "validate_geometry: geo_block_size 0xFFFFFFFF!\n"},
    {"primary geometry alone", Where::PrimaryGeometry, 48, 4, 512,
     "PartitionTableOpen: primary geometry mismatch with backup geometry!\n"},
    {"header magic", Where::Header, 0, 4, 0x414C5031, kNoCopy},
    {"major version", Where::Header, 4, 2, 11, "Incoming version: (11, 0)\n"},
    {"minor version", Where::Header, 6, 2, 0xFFFF, "Incoming version: (10, 65535)\n"},
    {"header size 256", Where::Header, 8, 4, 256, kNoCopy},
    {"header size near 2^32", Where::Header, 8, 4, 0xFFFFFFFF, kNoCopy},
    {"header digest", Where::HeaderAsIs, 12, 1, 0x5A, "validate_metadata: SHA256 digest does not match!\n"},
    {"tables size past the slot", Where::Header, 44, 4, 65536 - kH + 1, kNoCopy},
    {"tables size near 2^32", Where::Header, 44, 4, 0xFFFFFFF0, kNoCopy},
    {"tables digest", Where::Header, 48, 1, 0x5A, "validate_metadata: table SHA256 digest does not match!\n"},
    {"partition table offset near 2^32", Where::Header, 80, 4, 0xFFFFFFFF, kNoCopy},
    {"partition count near 2^32", Where::Header, 84, 4, 0xFFFFFFFF, kNoCopy},
    {"partition entry size", Where::Header, 88, 4, 53, kNoCopy},
    {"extent table offset near 2^32", Where::Header, 92, 4, 0xFFFFFFE8, kNoCopy},
    {"extent table over the partitions", Where::Header, 92, 4, 0, kNoCopy},
    {"extent count past the tables", Where::Header, 96, 4, 1000, kNoCopy},
    {"extent entry size near 2^32", Where::Header, 100, 4, 0xFFFFFFFF, kNoCopy},
    {"group table offset near 2^32", Where::Header, 104, 4, 0xFFFFFFD0, kNoCopy},
    {"group count near 2^32", Where::Header, 108, 4, 0xFFFFFFFF, kNoCopy},
    {"group entry size", Where::Header, 112, 4, 0, kNoCopy},
    {"block-device table offset near 2^32", Where::Header, 116, 4, 0xFFFFFFC0, kNoCopy},
    {"block-device count", Where::Header, 120, 4, 2, kNoCopy},
    {"block-device entry size near 2^32", Where::Header, 124, 4, 0xFFFFFFFF, kNoCopy},
    {"first extent near 2^32", Where::Tables, 40, 4, 0xFFFFFFFF,
     "NewLinkedExtentListFromBuf: Partition 0 names 1 extents from -1, past the table"},
    {"extent count near 2^32", Where::Tables, 44, 4, 0xFFFFFFFF, "NewLinkedExtentListFromBuf: Partition 0 names -1"},
    {"group past the groups", Where::Tables, 48, 4, 0xFFFFFFFF,
     "FolkPartitionTableElements: Partition 0 is in group -1 of 3!\n"},
    {"extent sectors near 2^64", Where::Tables, kExtents, 8, UINT64_MAX, "is out of range!\n"},
    {"extent start near 2^64", Where::Tables, kExtents + 12, 8, UINT64_MAX - 0xFF, "is out of range!\n"},
    {"extent target type", Where::Tables, kExtents + 8, 4, 1,
     "NewLinkedExtentListFromBuf: Extent 0 of target type 1 on block device 0 is not served!\n"},
    {"extent block device", Where::Tables, kExtents + 20, 4, 1,
     "NewLinkedExtentListFromBuf: Extent 0 of target type 0 on block device 1 is not served!\n"},
};

void Damage(DapPhone &d, const FieldCase &c) {
  uint8_t *super = d.Super().data();
  const bool geometry = c.where == Where::Geometry || c.where == Where::GeometryAsIs || c.where == Where::PrimaryGeometry;
  if (geometry) {
    for (uint64_t at : {uint64_t{4096}, uint64_t{8192}}) {
      if (c.where == Where::PrimaryGeometry && at == 8192) continue;
      uint8_t *g = super + at;
      if (c.where == Where::GeometryAsIs) {
        g[c.at] ^= static_cast<uint8_t>(c.value);
        continue;
      }
      Put(g + c.at, c.size, c.value);
      std::memset(g + 8, 0, 32);
      Sha256(g, 52, g + 8);
    }
    return;
  }
  for (uint64_t copy = 0; copy < 4; copy++) {
    uint8_t *h = super + 0x3000 + copy * 65536;
    uint32_t tables = static_cast<uint32_t>(h[44] | h[45] << 8 | h[46] << 16 | h[47] << 24);
    if (c.where == Where::HeaderAsIs || (c.where == Where::Header && c.size == 1)) {
      h[c.at] ^= static_cast<uint8_t>(c.value);
    } else {
      Put((c.where == Where::Tables ? h + kH : h) + c.at, c.size, c.value);
    }
    if (c.where == Where::Tables) Sha256(h + kH, tables, h + 48);
    if (c.where != Where::HeaderAsIs) {
      std::memset(h + 12, 0, 32);
      Sha256(h, kH, h + 12);
    }
  }
}

// Each field of the geometry, the header, its table descriptors and the entries broken in turn (near 2^32 or
// 2^64 among others, with the digests made right again where a digest would hide the field): the open prints
// why, the phone has no logical partitions, and its GPT and storage are untouched (nothing is written).
TEST(PartwrightDap, EachBrokenFieldIsRefusedWithItsMessageAndLeavesTheGptAndStorageAlone) {
  for (const FieldCase &c : kFieldCases) {
    SCOPED_TRACE(c.what);
    DapPhone d;
    Damage(d, c);
    std::vector<uint8_t> before(PhoneStorage(*d.phone).Unit(0)->Bytes().begin(),
                                PhoneStorage(*d.phone).Unit(0)->Bytes().end());
    const uint64_t writes = PhoneStorage(*d.phone).Count(StorageOp::Write);
    size_t mark = d.phone->Serial().size();
    EXPECT_LT(d.parts->FindPartition(-1, T("system_a")), 0);
    std::string serial = d.phone->Serial().substr(mark);
    EXPECT_NE(serial.find(c.message), std::string::npos) << serial;
    EXPECT_NE(serial.find("DapInitStorage: DAP partition table not found or invalid\n"), std::string::npos) << serial;
    EXPECT_TRUE(d.Logical().empty());
    EXPECT_LT(d.parts->CreatePartition(-1, T("scratch"), 0, kMiB, T("default")), 0);
    // The GPT back end serves its partitions.
    PartitionDescriptor misc = d.parts->FindPartition(-1, T("misc"));
    ASSERT_GE(misc, 0);
    EXPECT_STREQ(d.parts->GetPartitionInfo(misc)->Name, "misc");
    EXPECT_EQ(PhoneStorage(*d.phone).Count(StorageOp::Write), writes);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), PhoneStorage(*d.phone).Unit(0)->Bytes().begin()));
  }
}

// ---- Saves that fail or lose power ----

// The factory image less product_b, as DapWritePartitionTable takes it: the geometry block, then the metadata.
std::vector<uint8_t> ReplacementImage(DapPhone &d) {
  DynLayout factory = DefaultSuperLayout(d.Super().size());
  factory.partitions.pop_back();
  return BuildDynTableImage(factory);
}

// A change of the logical partitions that saves the table.
struct DapEdit {
  const char *name;
  bool (*run)(DapPhone &d);
};

const DapEdit kDapEdits[] = {
    {"create", [](DapPhone &d) { return d.parts->CreatePartition(-1, T("scratch"), 0, 3 * kMiB, T("default")) >= 0; }},
    {"delete",
     [](DapPhone &d) { return d.parts->DeletePartition(d.parts->FindPartition(-1, T("system_b"))) == EFI_SUCCESS; }},
    {"resize",
     [](DapPhone &d) {
       return d.parts->ResizePartition(d.parts->FindPartition(-1, T("vendor_a")), 6 * kMiB) == EFI_SUCCESS;
     }},
    {"replace",
     [](DapPhone &d) {
       std::vector<uint8_t> image = ReplacementImage(d);
       return d.parts->WritePartitionTable(0x08, image.data(), image.size()) == EFI_SUCCESS;
     }},
};

// A fault injected at the n-th of the next writes, pool allocations or SHA-256 calls.
struct DapFault {
  const char *name;
  uint64_t (*count)(DapPhone &d);
  void (*inject)(DapPhone &d, uint64_t n);
};

const DapFault kDapFaults[] = {
    {"write", [](DapPhone &d) { return PhoneStorage(*d.phone).Count(StorageOp::Write); },
     [](DapPhone &d, uint64_t n) {
       PhoneStorage(*d.phone).FailAt(StorageOp::Write, PhoneStorage(*d.phone).Count(StorageOp::Write) + n);
     }},
    {"allocation", [](DapPhone &d) { return d.phone->memory().PoolAllocations(); },
     [](DapPhone &d, uint64_t n) { d.phone->memory().FailPoolAllocation(static_cast<unsigned>(n)); }},
    {"hash", [](DapPhone &d) { return static_cast<uint64_t>(PhoneHash2(*d.phone)->Calls().size()); },
     [](DapPhone &d, uint64_t n) { PhoneHash2(*d.phone)->settings.failCall = PhoneHash2(*d.phone)->Calls().size() + n; }},
};

void ClearDapFaults(DapPhone &d) {
  PhoneStorage(*d.phone).ClearFaults();
  d.phone->memory().FailPoolAllocation(0);
  PhoneHash2(*d.phone)->settings.failCall = 0;
}

// A save that fails at any of its writes, allocations or SHA-256 calls answers failure, leaves the driver's
// partitions as they were and the old table in a copy of every slot (the one each slot's boot reads), and a
// later save still works.
TEST(PartwrightDap, AFailedSaveAnswersFailureAndKeepsTheOldTableInEverySlot) {
  for (const DapEdit &edit : kDapEdits) {
    for (const DapFault &fault : kDapFaults) {
      SCOPED_TRACE(std::string(edit.name) + ", " + fault.name);
      // How many of them the edit makes, from the first use of the back end on.
      uint64_t total = 0;
      {
        DapPhone probe;
        ASSERT_GE(probe.parts->FindPartition(-1, T("system_a")), 0);
        uint64_t before = fault.count(probe);
        ASSERT_TRUE(edit.run(probe));
        total = fault.count(probe) - before;
      }
      ASSERT_GT(total, 0u);
      auto d = std::make_unique<DapPhone>();
      ASSERT_GE(d->parts->FindPartition(-1, T("system_a")), 0);
      const std::vector<std::optional<DynLayout>> old = d->Slots();
      const auto logical = d->Logical();
      uint64_t failed = 0;
      for (uint64_t n = 1; n <= total; n++) {
        SCOPED_TRACE(n);
        fault.inject(*d, n);
        bool ok = edit.run(*d);
        ClearDapFaults(*d);
        if (ok) {
          // The fault fell where it could be done without (a read-back before a write, say): the edit is whole.
          d->ExpectSuperAgrees();
          d.reset();
          d = std::make_unique<DapPhone>();
          ASSERT_GE(d->parts->FindPartition(-1, T("system_a")), 0);
          continue;
        }
        failed++;
        EXPECT_EQ(d->Slots(), old);
        EXPECT_EQ(d->Logical(), logical);
      }
      EXPECT_GT(failed, 0u);
      // Without the fault the same edit goes through.
      ASSERT_TRUE(edit.run(*d)) << d->phone->Serial();
      d->ExpectSuperAgrees();
    }
  }
}

// The first bytes of "super" that hold its metadata (reserved area, geometries, every slot's two copies).
constexpr uint64_t kMetadataBytes = 0x3000 + 4 * 65536;

// Every copy holds the factory table with 80 more partitions without extents, so that it spans several blocks
// of either size; each slot's backup holds it less its last partition: a good, older table.
void MakeBackupsStale(DapPhone &d) {
  DynLayout l = DefaultSuperLayout(d.Super().size());
  for (int i = 0; i < 80; i++) l.partitions.push_back({"spare" + std::to_string(i), 1, 0, {}});
  std::string error;
  ASSERT_TRUE(WriteDynSuper(d.Super(), l, false, &error)) << error;
  ASSERT_GT(BuildDynMetadata(l).size(), 4096u);
  DynLayout older = l;
  older.partitions.pop_back();
  std::vector<uint8_t> meta = BuildDynMetadata(older);
  for (uint64_t slot = 0; slot < 2; slot++) {
    uint8_t *at = d.Super().data() + 0x3000 + (2 + slot) * 65536;
    std::memset(at, 0, 65536);
    std::memcpy(at, meta.data(), meta.size());
  }
}

class DapPowerCuts : public ::testing::TestWithParam<std::tuple<DapEdit, uint32_t>> {};

// A power cut at every write of each save (half its blocks land), on units of 512- and 4096-byte blocks, over
// a table of several blocks whose backups are stale:
// each slot's next boot reads the whole table it read before or the whole new one (the host reader and the
// driver agree on it), and the save does not rewrite geometry blocks that already hold its bytes.
TEST_P(DapPowerCuts, EachSlotKeepsItsOldOrGetsTheNewTable) {
  const auto &[edit, bs] = GetParam();
  const std::filesystem::path dir = testing::RunTempDir("DapPowerCuts") / (std::string(edit.name) + std::to_string(bs));
  std::filesystem::create_directories(dir);
  std::vector<std::optional<DynLayout>> old;
  DynLayout now;
  uint64_t writes = 0;
  {
    DapPhone d(BuiltinPhone(bs));
    MakeBackupsStale(d);
    ASSERT_GE(d.parts->FindPartition(-1, T("system_a")), 0);
    old = d.Slots();
    ASSERT_TRUE(old[0] && old[1]);
    StorageUnit &unit = *PhoneStorage(*d.phone).Unit(0);
    unit.ClearJournal();
    ASSERT_TRUE(edit.run(d)) << d.phone->Serial();
    std::string error;
    auto read = ReadDynSuper(d.Super(), &error);
    ASSERT_TRUE(read.has_value()) << error;
    ASSERT_TRUE(read->copiesEqual);
    now = read->layout;
    const uint64_t super = d.SuperStart();
    for (const StorageAccess &a : unit.Journal()) {
      if (a.op != StorageOp::Write) continue;
      writes++;
      EXPECT_TRUE(a.offset + a.length <= super + 4096 || a.offset >= super + 0x3000)
          << "a write of " << a.length << " bytes at " << a.offset - super << " in super rewrote a geometry block";
    }
  }
  ASSERT_GT(writes, 0u);
  for (uint64_t n = 1; n <= writes; n++) {
    const std::filesystem::path file = dir / ("cut-" + std::to_string(n));
    EXPECT_EXIT(
        {
          DapPhone d(BuiltinPhone(bs));
          MakeBackupsStale(d);
          d.parts->FindPartition(-1, T("system_a"));
          d.phone->OnEnd([&d, file](const Outcome &) {
            testing::WriteImage(file, d.Super().first(kMetadataBytes));
          });
          PhoneStorage(*d.phone).CutPowerAtWrite(PhoneStorage(*d.phone).Count(StorageOp::Write) + n);
          edit.run(d);
          std::fprintf(stderr, "the save ended without the power cut\n");
        },
        ::testing::ExitedWithCode(kExitPoweredOff), "power cut at write");
    std::vector<uint8_t> metadata = testing::ReadImage(file);
    ASSERT_EQ(metadata.size(), kMetadataBytes);
    // The next boot.
    DapPhone next(BuiltinPhone(bs));
    std::copy(metadata.begin(), metadata.end(), next.Super().begin());
    std::vector<std::optional<DynLayout>> found = next.Slots();
    for (size_t slot = 0; slot < 2; slot++) {
      ASSERT_TRUE(found[slot].has_value()) << "cut at write " << n << ": slot " << slot << " has no good copy";
      EXPECT_TRUE(*found[slot] == *old[slot] || *found[slot] == now)
          << "cut at write " << n << ": slot " << slot << " holds neither its old nor the new table";
    }
    std::vector<std::pair<std::string, uint64_t>> expected;
    for (const DynPartition &p : found[0]->partitions) expected.push_back({p.name, DynExtract(next.Super(), p).size()});
    EXPECT_EQ(next.Logical(), expected) << "cut at write " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Saves, DapPowerCuts, ::testing::Combine(::testing::ValuesIn(kDapEdits), ::testing::Values(512u, 4096u)),
                         [](const ::testing::TestParamInfo<std::tuple<DapEdit, uint32_t>> &info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace korsim

// The partition driver's SHA-256 and GUID helpers and its dynamic-partition metadata reader, writer and
// allocator, over a "super" of bytes held by the test. The host's own builder and reader of the format
// (Host/Builders/DynPartImage.h) make the tables and check what the writer leaves; sha256sum and Python's uuid
// check the helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DapMetadata.h"
#include "DynPartImage.h"
#include "Hash2.h"
#include "HashLib.h"
#include "ImageLibraries.h"
#include "OutsideTools.h"
#include "Phone.h"
#include "TestProfiles.h"

namespace {

using korsim::DynLayout;
using korsim::DynPartition;

// One phone for the whole program: the hash library keeps the Hash2 interface it found, as an image does.
korsim::Phone &TestPhone() {
  static std::unique_ptr<korsim::Phone> phone = korsim::testing::StartBoundPhone(korsim::testing::BarePhone());
  return *phone;
}
korsim::Hash2Model &Hash2() { return *korsim::PhoneHash2(TestPhone()); }

// A "super" in memory with a record of writes, a failing write and a power cut at a chosen write.
struct MemSuper {
  std::vector<uint8_t> bytes;
  uint64_t writes = 0;
  uint64_t failWrite = 0;  // this write (from 1) fails
  uint64_t cutWrite = 0;   // at this write only the first cutKeep bytes land, later ones fail
  uint64_t cutKeep = 0;
  uint64_t cutBlocks = UINT64_MAX;  // when set: the cut write lands its first cutBlocks blocks of blockSize
  uint64_t blockSize = 4096;
  bool cut = false;
  std::vector<std::pair<uint64_t, uint64_t>> written;
  DapSuperIo io{};

  explicit MemSuper(uint64_t size) : bytes(size, 0) {
    io.Context = this;
    io.Size = size;
    io.Read = [](VOID *c, UINT64 off, VOID *buf, UINT64 n) -> EFI_STATUS {
      auto *s = static_cast<MemSuper *>(c);
      if (s->cut) return EFI_DEVICE_ERROR;
      if (off > s->bytes.size() || n > s->bytes.size() - off) return EFI_ACCESS_DENIED;
      std::memcpy(buf, s->bytes.data() + off, n);
      return EFI_SUCCESS;
    };
    io.Write = [](VOID *c, UINT64 off, CONST VOID *buf, UINT64 n) -> EFI_STATUS {
      auto *s = static_cast<MemSuper *>(c);
      if (s->cut) return EFI_DEVICE_ERROR;
      if (off > s->bytes.size() || n > s->bytes.size() - off) return EFI_ACCESS_DENIED;
      s->writes++;
      if (s->writes == s->failWrite) return EFI_DEVICE_ERROR;
      uint64_t keep = n;
      if (s->writes == s->cutWrite) {
        keep = std::min(n, s->cutKeep);
        if (s->cutBlocks != UINT64_MAX) {
          uint64_t keepEnd = (off / s->blockSize + s->cutBlocks) * s->blockSize;
          keep = keepEnd > off ? std::min(n, keepEnd - off) : 0;
        }
        s->cut = true;
      }
      std::memcpy(s->bytes.data() + off, buf, keep);
      s->written.push_back({off, n});
      return s->cut ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    };
  }
};

constexpr uint64_t kMiB = 1024 * 1024;

std::string Serial() { return TestPhone().Serial(); }

// Closes every open table, whatever a failed test left.
void CloseAll() {
  for (INT32 t = 0; t < DAP_MAX_TABLES; t++) {
    if (PTableGetHeader(t) != nullptr) PartitionTableClose(t);
  }
}

class DapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestPhone();
    Hash2().settings.failCall = 0;
    Hash2().settings.hashSize = 32;
    CloseAll();
  }
  void TearDown() override { CloseAll(); }

  // The super of the layout, written by the host builder.
  static MemSuper Built(const DynLayout &layout, uint64_t size, bool fill = false) {
    MemSuper s(size);
    std::string error;
    EXPECT_TRUE(korsim::WriteDynSuper(s.bytes, layout, fill, &error)) << error;
    return s;
  }
  static size_t SerialMark() { return Serial().size(); }
  static std::string SerialSince(size_t mark) { return Serial().substr(mark); }
};

// What the open table says, checked against the layout the builder wrote.
void ExpectTableIs(INT32 t, const DynLayout &l) {
  DapMetadataHeader *h = PTableGetHeader(t);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->major_version, l.major);
  EXPECT_EQ(h->minor_version, l.minor);
  ASSERT_EQ(PTableGetPartitionCount(t), l.partitions.size());
  for (size_t i = 0; i < l.partitions.size(); i++) {
    const DynPartition &p = l.partitions[i];
    SCOPED_TRACE(p.name);
    DapPartitionEntry *e = PTableGetPartitionAt(t, static_cast<INT32>(i));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->name, strnlen(e->name, 36)), p.name);
    EXPECT_EQ(e->attributes, p.attributes);
    EXPECT_EQ(PTableGetGroupIdxByPartitionId(t, static_cast<UINT32>(i)), p.group);
    uint64_t size = 0, logical = 0;
    for (const korsim::DynExtent &x : p.extents) size += x.sectors * 512;
    EXPECT_EQ(PTableGetPartitionSize(t, static_cast<UINT32>(i)), size);
    // Offsets follow the extents in table order.
    for (const korsim::DynExtent &x : p.extents) {
      UINT64 at = 0, run = 0;
      ASSERT_TRUE(PTableGetPartitionOffsetAt(t, static_cast<UINT32>(i), logical, &at, &run));
      EXPECT_EQ(at, x.start * 512);
      EXPECT_EQ(run, x.sectors * 512);
      ASSERT_TRUE(PTableGetPartitionOffsetAt(t, static_cast<UINT32>(i), logical + x.sectors * 512 - 1, &at, &run));
      EXPECT_EQ(at, (x.start + x.sectors) * 512 - 1);
      EXPECT_EQ(run, 1u);
      logical += x.sectors * 512;
    }
  }
  ASSERT_EQ(h->groups.num_entries, l.groups.size());
  for (size_t g = 0; g < l.groups.size(); g++) {
    EXPECT_EQ(PTableGetGroupMaxSize(t, static_cast<UINT32>(g)), l.groups[g].maximumSize);
  }
  ASSERT_EQ(h->block_devices.num_entries, l.devices.size());
  for (size_t d = 0; d < l.devices.size(); d++) {
    DapBlockDeviceEntry *b = PTableGetBlkdevAt(t, static_cast<UINT32>(d));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->first_logical_sector, l.devices[d].firstLogicalSector);
    EXPECT_EQ(b->size, l.devices[d].size);
  }
}

// ---- Hash and GUID helpers ----

TEST_F(DapTest, Sha256OverHash2EqualsSha256sum) {
  std::vector<uint8_t> bytes(100000);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  std::filesystem::path file = korsim::testing::TempFile("dap", "hash.bin");
  korsim::testing::WriteImage(file, bytes);
  std::string out;
  ASSERT_EQ(korsim::testing::RunTool("sha256sum " + file.string(), &out), 0);
  ASSERT_TRUE(HashLibInit(HASH_LIB_SHA256));
  ASSERT_TRUE(HashLibUpdate(bytes.data(), 4096));
  ASSERT_TRUE(HashLibUpdate(bytes.data() + 4096, static_cast<UINT32>(bytes.size() - 4096)));
  uint8_t digest[32];
  ASSERT_TRUE(HashLibFinal(digest, 32));
  char hex[65];
  for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_EQ(std::string(hex), out.substr(0, 64));
}

TEST_F(DapTest, HashLibRefusalsAndSizes) {
  size_t mark = SerialMark();
  EXPECT_FALSE(HashLibInit(2));
  uint8_t digest[64];
  ASSERT_TRUE(HashLibInit(HASH_LIB_SHA256));
  EXPECT_FALSE(HashLibFinal(digest, 31));
  EXPECT_NE(SerialSince(mark).find("buffer size not enough\n"), std::string::npos);
  ASSERT_TRUE(HashLibInit(HASH_LIB_SHA256));
  EXPECT_FALSE(HashLibUpdate(nullptr, 1));
  EXPECT_TRUE(HashLibFinal(digest, 32));
  // A size beyond the protocol's output record is refused rather than copied past it.
  Hash2().settings.hashSize = 65;
  ASSERT_TRUE(HashLibInit(HASH_LIB_SHA256));
  EXPECT_FALSE(HashLibFinal(digest, 1000));
  // A wrong size makes the whole digest fail, with nothing but zeros out.
  Hash2().settings.hashSize = 20;
  uint8_t whole[32];
  std::memset(whole, 0xAA, sizeof(whole));
  EXPECT_FALSE(Sha256Digest("abc", 3, whole));
  EXPECT_EQ(std::vector<uint8_t>(whole, whole + 32), std::vector<uint8_t>(32, 0));
  Hash2().settings.hashSize = 32;
  EXPECT_TRUE(Sha256Digest("abc", 3, whole));
  EXPECT_EQ(whole[0], 0xBA);
}

TEST_F(DapTest, AFailedGetHashSizeLeavesNoDigestOpen) {
  // HashInit, then GetHashSize fails: the next digest still starts.
  Hash2().settings.failCall = Hash2().Calls().size() + 2;
  EXPECT_FALSE(HashLibInit(HASH_LIB_SHA256));
  uint8_t digest[32];
  EXPECT_TRUE(Sha256Digest("abc", 3, digest));
  EXPECT_EQ(digest[0], 0xBA);
}

TEST_F(DapTest, GuidTextEqualsPythonUuid) {
  if (!korsim::testing::HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
  const EFI_GUID guids[] = {{0x77036CD4, 0x03D5, 0x42BB, {0x8E, 0xD1, 0x37, 0xE5, 0xA8, 0x8B, 0xAA, 0x34}},
                            {0x0000000A, 0x00B0, 0x0C00, {0x01, 0x02, 0xF3, 0xE4, 0xD5, 0xC6, 0xB7, 0xA8}}};
  for (const EFI_GUID &g : guids) {
    CHAR8 text[37];
    ASSERT_EQ(GuidToText(&g, text, 37), text);
    std::string hex;
    for (size_t i = 0; i < 16; i++) {
      char two[3];
      std::snprintf(two, 3, "%02x", reinterpret_cast<const uint8_t *>(&g)[i]);
      hex += two;
    }
    std::string out;
    ASSERT_EQ(korsim::testing::RunTool("python3 -c \"import uuid; print(str(uuid.UUID(bytes_le=bytes.fromhex('" +
                                           hex + "'))).upper())\"",
                                       &out),
              0);
    EXPECT_EQ(std::string(text) + "\n", out);
    CHAR8 shortBuffer[36];
    EXPECT_EQ(GuidToText(&g, shortBuffer, 36), nullptr);
  }
  EXPECT_TRUE(IsInactiveSlotGuid(&guids[0]));
  EXPECT_FALSE(IsInactiveSlotGuid(&guids[1]));
  EXPECT_FALSE(GuidEqual(&guids[0], nullptr));
}

// ---- Reader ----

struct LayoutCase {
  const char *what;
  uint16_t minor;
  uint32_t flags;
  uint32_t slots;
  std::vector<int> order;
  bool twoDevices;
};

TEST_F(DapTest, BuilderTablesOpenUnchanged) {
  const LayoutCase cases[] = {
      {"10.0 two slots", 0, 0, 2, {0, 1, 2, 3}, false},
      {"10.1 one slot", 1, 0, 1, {0, 1, 2, 3}, false},
      {"10.2 virtual A/B three slots", 2, 1, 3, {0, 1, 2, 3}, false},
      {"10.2 without virtual A/B", 2, 0, 2, {0, 1, 2, 3}, false},
      {"reordered tables", 0, 0, 2, {3, 2, 1, 0}, false},
      {"groups first", 1, 0, 3, {2, 0, 3, 1}, false},
      {"two block devices", 0, 0, 2, {0, 1, 2, 3}, true},
  };
  for (const LayoutCase &c : cases) {
    SCOPED_TRACE(c.what);
    DynLayout l = korsim::DefaultSuperLayout(40 * kMiB);
    l.minor = c.minor;
    l.headerFlags = c.flags;
    l.slots = c.slots;
    l.tableOrder = c.order;
    if (c.twoDevices) l.devices.push_back({"super_2", 0, 0, 0, 8 * kMiB, 0});
    MemSuper s = Built(l, 40 * kMiB);
    for (INT32 slot = 0; slot < static_cast<INT32>(c.slots); slot++) {
      INT32 t = PartitionTableOpen(&s.io, slot);
      ASSERT_GE(t, 0);
      ExpectTableIs(t, l);
      EXPECT_EQ(PTableIsVirtualABEnabled(t), c.flags == 1);
      PartitionTableClose(t);
    }
    EXPECT_EQ(PartitionTableOpen(&s.io, static_cast<INT32>(c.slots)), -1);
  }
}

TEST_F(DapTest, DamagedPrimaryFallsBackToTheBackupOfItsSlot) {
  DynLayout l = korsim::DefaultSuperLayout(40 * kMiB);
  l.slots = 3;
  const uint64_t m = l.metadataSize;
  struct Case {
    const char *what;
    uint64_t at;  // offset from the copy's start
  } cases[] = {{"header byte", 2}, {"tables digest", 50}, {"a partition name", 128 + 3}, {"an extent", 128 + 6 * 52 + 5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MemSuper s = Built(l, 40 * kMiB);
    s.bytes[0x3000 + 1 * m + c.at] ^= 0x40;  // slot 1's primary
    size_t mark = SerialMark();
    INT32 t = PartitionTableOpen(&s.io, 1);
    ASSERT_GE(t, 0);
    ExpectTableIs(t, l);
    EXPECT_NE(SerialSince(mark).find("ValidateMetadataAndLoad: Failed in validating slot 1 metadata!\n"),
              std::string::npos);
    PartitionTableClose(t);
    // The backup of slot 1 is at 0x3000 + 4M; damaged too, the open fails.
    s.bytes[0x3000 + 4 * m + c.at] ^= 0x40;
    mark = SerialMark();
    EXPECT_EQ(PartitionTableOpen(&s.io, 1), -1);
    EXPECT_NE(SerialSince(mark).find("Failed in validating slot 1 backup metadata!\n"), std::string::npos);
    // Slot 0 is untouched.
    t = PartitionTableOpen(&s.io, 0);
    EXPECT_GE(t, 0);
    PartitionTableClose(t);
  }
}

TEST_F(DapTest, AFailingHashRefusesRatherThanAccepts) {
  DynLayout l = korsim::DefaultSuperLayout(40 * kMiB);
  MemSuper s = Built(l, 40 * kMiB);
  // Every call fails from the next one on: no digest can be computed.
  for (uint64_t nth = 1; nth <= 12; nth++) {
    SCOPED_TRACE(nth);
    Hash2().settings.failCall = Hash2().Calls().size() + nth;
    INT32 t = PartitionTableOpen(&s.io, 0);
    if (t >= 0) {
      // The failure fell on a copy that the backup then replaced, or after every digest.
      ExpectTableIs(t, l);
      PartitionTableClose(t);
    }
  }
  Hash2().settings.failCall = 0;
  Hash2().settings.hashSize = 20;
  EXPECT_EQ(PartitionTableOpen(&s.io, 0), -1);
}

TEST_F(DapTest, DamagedGeometryAndHeaderFieldsAreRefusedWithTheirMessage) {
  DynLayout l = korsim::DefaultSuperLayout(40 * kMiB);
  struct Case {
    const char *what;
    uint64_t at;      // offset in super
    uint32_t value;   // a little-endian word written there (both geometries when at < 0x3000)
    const char *message;
  } cases[] = {
      {"geometry magic", 4096, 0x12345678, "validate_geometry: magic 0x12345678!\n"},
      {"geometry struct size", 4096 + 4, 56, "validate_geometry: geo_struct_size 0x38!\n"},
      {"metadata size 0", 4096 + 40, 0, "validate_geometry: geo_meta_size 0x0!\n"},
      {"metadata size odd", 4096 + 40, 1000, "validate_geometry: geo_meta_size 0x3E8!\n"},
      {"slot count 4", 4096 + 44, 4, "validate_geometry: geo_meta_slot_count 4!\n"},
      {"block size 0", 4096 + 48, 0, "validate_geometry: geo_block_size 0x0!\n"},
      {"geometry digest", 4096 + 8, 0, "validate_geometry: SHA256 digest does not match!\n"},
      {"reserved byte", 100, 1, "PartitionTableOpen: reserved area not empty!\n"},
      {"version 10.3", 0x3000 + 6, 3 | 10u << 16, "Incoming version: (10, 3)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MemSuper s = Built(l, 40 * kMiB);
    for (uint64_t at : {c.at, c.at >= 4096 && c.at < 8192 ? c.at + 4096 : UINT64_MAX}) {
      if (at == UINT64_MAX) continue;
      if (c.at == 0x3000 + 6) {
        // The version sits at byte 4: major, then minor.
        for (uint64_t copy = 0; copy < 4; copy++) {
          uint8_t *h = s.bytes.data() + 0x3000 + copy * l.metadataSize;
          h[4] = 10;
          h[5] = 0;
          h[6] = 3;
          h[7] = 0;
        }
        continue;
      }
      std::memcpy(s.bytes.data() + at, &c.value, 4);
    }
    size_t mark = SerialMark();
    EXPECT_EQ(PartitionTableOpen(&s.io, 0), -1);
    EXPECT_NE(SerialSince(mark).find(c.message), std::string::npos) << SerialSince(mark);
  }
}

TEST_F(DapTest, AGeometryLargerThanSuperAndTablesPastTheirAreaAreRefused) {
  DynLayout l = korsim::DefaultSuperLayout(40 * kMiB);
  // 3 slots of 0x5554000 bytes: 0x3000 + 6M wraps in 32 bits to a small value.
  l.metadataSize = 0x2AAAB000;
  l.slots = 3;
  std::vector<uint8_t> geometry = korsim::BuildDynGeometry(l);
  MemSuper s = Built(korsim::DefaultSuperLayout(40 * kMiB), 40 * kMiB);
  std::memcpy(s.bytes.data() + 4096, geometry.data(), 52);
  std::memcpy(s.bytes.data() + 8192, geometry.data(), 52);
  size_t mark = SerialMark();
  EXPECT_EQ(PartitionTableOpen(&s.io, 0), -1);
  EXPECT_NE(SerialSince(mark).find("geometry needs"), std::string::npos) << SerialSince(mark);

  // A group table that reaches past the tables area (only the partition table's bound was checked before):
  // the header is re-signed so that only the bound refuses it.
  MemSuper t = Built(korsim::DefaultSuperLayout(40 * kMiB), 40 * kMiB);
  for (uint64_t copy = 0; copy < 4; copy++) {
    uint8_t *h = t.bytes.data() + 0x3000 + copy * 65536;
    uint32_t groups = 1000;
    std::memcpy(h + 80 + 24 + 4, &groups, 4);
    std::memset(h + 12, 0, 32);
    ASSERT_TRUE(Sha256Digest(h, 128, h + 12));
  }
  EXPECT_EQ(PartitionTableOpen(&t.io, 0), -1);
}

// Extents whose sectors do not fit 64-bit byte counts, alone or together, are refused: sizes and offsets
// computed from them would wrap (a partition of 2^64 - 512 bytes read as smaller than its first run).
TEST_F(DapTest, ExtentsWhoseBytesWrapAreRefused) {
  constexpr uint64_t kMax = UINT64_MAX / 512;
  struct Case {
    const char *what;
    std::vector<korsim::DynExtent> extents;
  };
  const Case cases[] = {
      {"sectors past 64-bit bytes", {{UINT64_MAX, 2048}}},
      {"an end past 64-bit bytes", {{16, kMax - 8}}},
      {"two extents past 64-bit bytes together", {{kMax / 2 + 1, 0}, {kMax / 2 + 1, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DynLayout l = korsim::DefaultSuperLayout(40 * kMiB);
    l.partitions[0].extents = c.extents;
    MemSuper s = Built(l, 40 * kMiB);
    size_t mark = SerialMark();
    EXPECT_EQ(PartitionTableOpen(&s.io, 0), -1);
    EXPECT_NE(SerialSince(mark).find("out of range"), std::string::npos) << SerialSince(mark);
  }
}

// A partition naming extents it does not own (a range past the extent table, or one an earlier partition
// already holds) is refused: some of its bytes would have no place in "super". Every copy is re-signed so that
// only the ranges refuse it.
TEST_F(DapTest, PartitionsNamingExtentsTheyDoNotOwnAreRefused) {
  struct Case {
    const char *what;
    uint32_t partition, first, count;  // the entry's new first_extent_index and num_extents
  };
  const DynLayout l = korsim::DefaultSuperLayout(40 * kMiB);
  const uint32_t extents = [&] {
    uint32_t n = 0;
    for (const DynPartition &p : l.partitions) n += static_cast<uint32_t>(p.extents.size());
    return n;
  }();
  const uint32_t last = static_cast<uint32_t>(l.partitions.size() - 1);
  const Case cases[] = {
      {"a range past the extent table", last, extents - static_cast<uint32_t>(l.partitions[last].extents.size()),
       static_cast<uint32_t>(l.partitions[last].extents.size()) + 1},
      {"a range an earlier partition holds", 1, 0, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MemSuper s = Built(l, 40 * kMiB);
    for (uint64_t copy = 0; copy < 2 * l.slots; copy++) {
      uint8_t *h = s.bytes.data() + 0x3000 + copy * l.metadataSize;
      uint8_t *entry = h + DAP_HEADER_V10_SIZE + c.partition * sizeof(DapPartitionEntry);
      std::memcpy(entry + 40, &c.first, 4);
      std::memcpy(entry + 44, &c.count, 4);
      uint32_t tables;
      std::memcpy(&tables, h + 44, 4);
      ASSERT_TRUE(Sha256Digest(h + DAP_HEADER_V10_SIZE, tables, h + 48));
      std::memset(h + 12, 0, 32);
      ASSERT_TRUE(Sha256Digest(h, DAP_HEADER_V10_SIZE, h + 12));
    }
    size_t mark = SerialMark();
    EXPECT_EQ(PartitionTableOpen(&s.io, 0), -1);
    EXPECT_NE(SerialSince(mark).find("extents from"), std::string::npos) << SerialSince(mark);
  }
}

TEST_F(DapTest, GroupFreeSizeTreatsAMaximumOfZeroAsNoLimit) {
  DynLayout l = korsim::DefaultSuperLayout(40 * kMiB);
  MemSuper s = Built(l, 40 * kMiB);
  INT32 t = PartitionTableOpen(&s.io, 0);
  ASSERT_GE(t, 0);
  EXPECT_EQ(PTableGetGroupFreeSize(t, 0), MAX_UINT64);
  EXPECT_EQ(PTableGetGroupSize(t, 1), 14 * kMiB);
  EXPECT_EQ(PTableGetGroupFreeSize(t, 1), 2 * kMiB);
  EXPECT_EQ(PTableGetGroupIdxByName(t, "main_b"), 2u);
  EXPECT_EQ(PTableGetGroupIdxByName(t, "main"), MAX_UINT32);
}

// ---- Allocator and writer ----

// A table of one block device [F = 0x100, End) with the given extents (sectors, start) owned by partition 0 of
// group 0 (no limit), and an empty partition 1 to place.
INT32 OpenGapTable(MemSuper &s, std::vector<std::pair<uint64_t, uint64_t>> extents, uint64_t endSector) {
  DynLayout l;
  l.metadataSize = 8192;
  l.slots = 1;
  l.blockSize = 512;
  l.groups = {{"default", 0}};
  l.devices = {{"super", 0x100, 0, 0, endSector * 512, 0}};
  DynPartition p{"full", 1, 0, {}};
  for (auto [n, start] : extents) p.extents.push_back({n, start});
  l.partitions = {p, {"new", 1, 0, {}}};
  std::string error;
  EXPECT_TRUE(korsim::WriteDynSuper(s.bytes, l, false, &error)) << error;
  return PartitionTableOpen(&s.io, 0);
}

std::vector<std::pair<uint64_t, uint64_t>> ExtentsOf(INT32 t, UINT32 owner) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (DapExtentNode *n = PTableGetGeometry(t)->extent_list; n != nullptr; n = n->next) {
    // Copied out by value: the on-storage record is packed.
    uint64_t sectors = n->extent.num_sectors, start = n->extent.target_data;
    if (n->owner == owner) out.push_back({sectors, start});
  }
  return out;
}

TEST_F(DapTest, AllocatorTakesTheBestGapOrSplitsFrontToBack) {
  // Head gap 10 at 0x100, extents, interior gaps of 4 and 4, a tail of 6 up to the end sector.
  const std::vector<std::pair<uint64_t, uint64_t>> used = {{2, 0x10A}, {3, 0x110}, {5, 0x117}};
  const uint64_t end = 0x11C + 6;
  struct Case {
    uint64_t sectors;
    std::vector<std::pair<uint64_t, uint64_t>> placed;
  } cases[] = {
      {4, {{4, 0x10C}}},
      {5, {{5, 0x11C}}},
      {10, {{10, 0x100}}},
      {20, {{10, 0x100}, {4, 0x10C}, {4, 0x113}, {2, 0x11C}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sectors);
    CloseAll();
    MemSuper s(1 * kMiB);
    INT32 t = OpenGapTable(s, used, end);
    ASSERT_GE(t, 0);
    ASSERT_TRUE(PTableAllocPartitionExtent(t, 1, 0, c.sectors * 512));
    EXPECT_EQ(ExtentsOf(t, 1), c.placed);
    EXPECT_EQ(PTableGetHeader(t)->extents.num_entries, used.size() + c.placed.size());
    EXPECT_EQ(PTableGetPartitionSize(t, 1), c.sectors * 512);
  }
  // More than all the free space of the device (24 sectors) is refused rather than placed past its end.
  CloseAll();
  MemSuper s(1 * kMiB);
  INT32 t = OpenGapTable(s, used, end);
  EXPECT_FALSE(PTableAllocPartitionExtent(t, 1, 0, 25 * 512));
  EXPECT_TRUE(ExtentsOf(t, 1).empty());
  EXPECT_TRUE(PTableAllocPartitionExtent(t, 1, 0, 24 * 512));
  // A partition that owns extents already is refused with their count.
  size_t mark = SerialMark();
  EXPECT_FALSE(PTableAllocPartitionExtent(t, 0, 0, 512));
  EXPECT_NE(SerialSince(mark).find("partition is not empty, has 3 extents!\n"), std::string::npos);
}

TEST_F(DapTest, AFailedAllocationLeavesTheExtentCountAsItWas) {
  const std::vector<std::pair<uint64_t, uint64_t>> used = {{2, 0x10A}, {3, 0x110}, {5, 0x117}};
  for (unsigned nth = 1; nth <= 4; nth++) {
    SCOPED_TRACE(nth);
    CloseAll();
    MemSuper s(1 * kMiB);
    INT32 t = OpenGapTable(s, used, 0x11C + 6);
    ASSERT_GE(t, 0);
    TestPhone().memory().FailPoolAllocation(nth);
    bool ok = PTableAllocPartitionExtent(t, 1, 0, 20 * 512);
    TestPhone().memory().FailPoolAllocation(0);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(ExtentsOf(t, 1).empty());
    EXPECT_EQ(PTableGetHeader(t)->extents.num_entries, used.size());
    // And the table still saves.
    EXPECT_EQ(PartitionTableSave(t, &s.io), 0);
  }
}

TEST_F(DapTest, SizeAndGroupChecksOfTheAllocator) {
  DynLayout l = korsim::DefaultSuperLayout(40 * kMiB);
  l.partitions.push_back({"extra", 1, 0, {}});
  l.partitions.push_back({"extra_a", 1, 1, {}});
  MemSuper s = Built(l, 40 * kMiB);
  INT32 t = PartitionTableOpen(&s.io, 0);
  ASSERT_GE(t, 0);
  // Not a multiple of the logical block size.
  EXPECT_FALSE(PTableAllocPartitionExtent(t, 6, 0, 512));
  // Group main_a has 2 MiB left.
  EXPECT_FALSE(PTableAllocPartitionExtent(t, 7, 1, 2 * kMiB + 4096));
  EXPECT_TRUE(PTableAllocPartitionExtent(t, 7, 1, 2 * kMiB));
  // The default group (maximum 0) takes what the device holds.
  EXPECT_TRUE(PTableAllocPartitionExtent(t, 6, 0, 8 * kMiB));
  EXPECT_EQ(PTableGetPartitionSize(t, 6), 8 * kMiB);
}

// The host reader's view of super after a save: all copies equal and right, and what the table holds.
void ExpectSavedAs(const MemSuper &s, INT32 t) {
  std::string error;
  auto read = korsim::ReadDynSuper(s.bytes, &error);
  ASSERT_TRUE(read.has_value()) << error;
  EXPECT_TRUE(read->copiesEqual);
  ExpectTableIs(t, read->layout);
}

TEST_F(DapTest, SaveWritesEveryCopyInTableOrderAndTheHostReaderAgrees) {
  DynLayout l = korsim::DefaultSuperLayout(40 * kMiB);
  MemSuper s = Built(l, 40 * kMiB, true);
  // The reserved area reads as erased flash: the save zeroes it.
  std::fill(s.bytes.begin(), s.bytes.begin() + 4096, 0xFF);
  // A replace image: the geometry block, then slot 0's metadata.
  std::vector<uint8_t> image(s.bytes.begin() + 4096, s.bytes.begin() + 8192);
  image.insert(image.end(), s.bytes.begin() + 0x3000, s.bytes.begin() + 0x3000 + 65536);
  size_t mark = SerialMark();
  INT32 t = EmptyPartitionTableOpen(image.data(), image.size());
  ASSERT_GE(t, 0) << SerialSince(mark);
  std::string error;
  ASSERT_EQ(PartitionTableSave(t, &s.io), 0);
  ExpectSavedAs(s, t);
  // product_a keeps its two extents in table order: the second still lies before the first.
  auto read = korsim::ReadDynSuper(s.bytes, &error);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->layout.partitions[2].extents, l.partitions[2].extents);
  // The geometry blocks, already right, were not rewritten.
  for (auto [off, n] : s.written) {
    EXPECT_FALSE(off == 4096 || off == 8192) << off;
  }
  EXPECT_EQ(s.written.front(), (std::pair<uint64_t, uint64_t>{0, 4096}));
  // Create, delete and resize in memory, each saved and read back by the host reader.
  UINT32 group = PTableGetGroupIdxByName(t, "default");
  INT32 n = PTableAddPartition(t, "scratch", group);
  ASSERT_EQ(n, 6);
  ASSERT_TRUE(PTableAllocPartitionExtent(t, 6, group, 3 * kMiB));
  ASSERT_EQ(PartitionTableSave(t, &s.io), 0);
  ExpectSavedAs(s, t);
  ASSERT_TRUE(PTableFreePartitionExtent(t, 1));
  ASSERT_TRUE(PTableDeletePartition(t, 1));
  ASSERT_EQ(PartitionTableSave(t, &s.io), 0);
  ExpectSavedAs(s, t);
  ASSERT_TRUE(PTableFreePartitionExtent(t, 4));
  ASSERT_TRUE(PTableAllocPartitionExtent(t, 4, group, 6 * kMiB));
  ASSERT_EQ(PartitionTableSave(t, &s.io), 0);
  ExpectSavedAs(s, t);
}

TEST_F(DapTest, ASaveThatCannotHashOrFitWritesNothing) {
  DynLayout l = korsim::DefaultSuperLayout(40 * kMiB);
  MemSuper s = Built(l, 40 * kMiB);
  INT32 t = PartitionTableOpen(&s.io, 0);
  ASSERT_GE(t, 0);
  std::vector<uint8_t> before = s.bytes;
  // Two digests of four calls each.
  for (uint64_t nth = 1; nth <= 8; nth++) {
    Hash2().settings.failCall = Hash2().Calls().size() + nth;
    EXPECT_EQ(PartitionTableSave(t, &s.io), -1) << nth;
    Hash2().settings.failCall = 0;
  }
  EXPECT_TRUE(s.written.empty());
  // The size check covers the backups: 0x3000 + 4M bytes are needed.
  MemSuper small(0x3000 + 3 * 65536);
  std::memcpy(small.bytes.data(), s.bytes.data(), small.bytes.size());
  size_t mark = SerialMark();
  EXPECT_EQ(PartitionTableSave(t, &small.io), -1);
  EXPECT_NE(SerialSince(mark).find("Partition super (size: 0x33000) not big enough.\n"), std::string::npos);
  EXPECT_TRUE(small.written.empty());
  // Metadata that would not fit in its slot.
  for (int i = 0; i < 1300; i++) {
    ASSERT_GE(PTableAddPartition(t, "many", 0), 0);
  }
  mark = SerialMark();
  EXPECT_EQ(PartitionTableSave(t, &s.io), -1);
  EXPECT_NE(SerialSince(mark).find("exceeds the slot size"), std::string::npos);
  EXPECT_TRUE(s.written.empty());
  EXPECT_EQ(s.bytes, before);
}

TEST_F(DapTest, APowerCutAtEveryWriteOfASaveLeavesOldOrNewInEverySlot) {
  DynLayout l = korsim::DefaultSuperLayout(40 * kMiB);
  MemSuper probe = Built(l, 40 * kMiB);
  INT32 t = PartitionTableOpen(&probe.io, 0);
  ASSERT_GE(t, 0);
  ASSERT_GE(PTableAddPartition(t, "scratch", 0), 0);
  ASSERT_TRUE(PTableAllocPartitionExtent(t, 6, 0, 1 * kMiB));
  ASSERT_EQ(PartitionTableSave(t, &probe.io), 0);
  const uint64_t writes = probe.writes;
  PartitionTableClose(t);
  for (uint64_t cut = 1; cut <= writes; cut++) {
    for (uint64_t keep : {uint64_t{0}, uint64_t{512}, uint64_t{4096}}) {
      SCOPED_TRACE(std::to_string(cut) + "/" + std::to_string(keep));
      MemSuper s = Built(l, 40 * kMiB);
      INT32 table = PartitionTableOpen(&s.io, 0);
      ASSERT_GE(table, 0);
      ASSERT_GE(PTableAddPartition(table, "scratch", 0), 0);
      ASSERT_TRUE(PTableAllocPartitionExtent(table, 6, 0, 1 * kMiB));
      s.cutWrite = cut;
      s.cutKeep = keep;
      EXPECT_EQ(PartitionTableSave(table, &s.io), -1);
      PartitionTableClose(table);
      s.cut = false;  // the next boot
      for (INT32 slot = 0; slot < 2; slot++) {
        INT32 again = PartitionTableOpen(&s.io, slot);
        ASSERT_GE(again, 0) << slot;
        UINT32 count = PTableGetPartitionCount(again);
        EXPECT_TRUE(count == 6 || count == 7) << count;
        PartitionTableClose(again);
      }
    }
  }
}

// ---- Power cuts inside a save ----

// A "super" of 2 MiB whose metadata spans several blocks of either size: 150 partitions of one 4 KiB extent
// each from sector 2048, in the default group, and the groups of slot a and b.
DynLayout ManyPartitions() {
  DynLayout l;
  l.groups = {{"default", 0}, {"main_a", 1 * kMiB}, {"main_b", 1 * kMiB}};
  l.devices = {{"super", 2048, 0, 0, 2 * kMiB, 0}};
  for (uint32_t i = 0; i < 150; i++) l.partitions.push_back({"p" + std::to_string(i), 1, 0, {{8, 2048 + 8 * i}}});
  return l;
}

// A save and the table it saves, made ready from slot 0's table of `s` (or from an image).
struct SaveCase {
  const char *name;
  INT32 (*prepare)(MemSuper &s);
};

const SaveCase kSaves[] = {
    {"create",
     [](MemSuper &s) {
       INT32 t = PartitionTableOpen(&s.io, 0);
       INT32 n = t < 0 ? -1 : PTableAddPartition(t, "scratch", 0);
       EXPECT_TRUE(n >= 0 && PTableAllocPartitionExtent(t, static_cast<UINT32>(n), 0, 64 * 1024));
       return t;
     }},
    {"delete",
     [](MemSuper &s) {
       INT32 t = PartitionTableOpen(&s.io, 0);
       EXPECT_TRUE(t >= 0 && PTableFreePartitionExtent(t, 5) && PTableDeletePartition(t, 5));
       return t;
     }},
    {"resize",
     [](MemSuper &s) {
       INT32 t = PartitionTableOpen(&s.io, 0);
       EXPECT_TRUE(t >= 0 && PTableFreePartitionExtent(t, 10) && PTableAllocPartitionExtent(t, 10, 0, 16 * 512));
       return t;
     }},
    {"replace",
     [](MemSuper &) {
       DynLayout l = ManyPartitions();
       l.partitions.erase(l.partitions.begin());
       l.partitions.push_back({"replaced", 1, 1, {{16, 2048}}});
       std::vector<uint8_t> image = korsim::BuildDynTableImage(l);
       return EmptyPartitionTableOpen(image.data(), image.size());
     }},
};

// What each slot's copies hold when the save starts.
enum class Copies {
  Same,         // every copy the same table
  BackupStale,  // each backup a good but older table (a cut between the copies' writes leaves them so)
  PrimaryTorn,  // each primary a newer header over the old tables (a cut inside its write leaves it so)
};

MemSuper StartSuper(Copies copies, uint64_t blockSize) {
  const DynLayout l = ManyPartitions();
  MemSuper s(2 * kMiB);
  s.blockSize = blockSize;
  std::string error;
  EXPECT_TRUE(korsim::WriteDynSuper(s.bytes, l, false, &error)) << error;
  DynLayout other = l;
  if (copies == Copies::BackupStale) other.partitions.pop_back();
  if (copies == Copies::PrimaryTorn) other.partitions.push_back({"newer", 1, 0, {}});
  std::vector<uint8_t> meta = korsim::BuildDynMetadata(other);
  for (uint64_t slot = 0; copies != Copies::Same && slot < l.slots; slot++) {
    uint64_t copy = copies == Copies::BackupStale ? l.slots + slot : slot;
    uint8_t *at = s.bytes.data() + 0x3000 + copy * l.metadataSize;
    // A torn write lands its first block only.
    size_t n = copies == Copies::PrimaryTorn ? blockSize : meta.size();
    if (copies == Copies::BackupStale) std::memset(at, 0, l.metadataSize);
    std::memcpy(at, meta.data(), n);
  }
  return s;
}

// Each slot as the host reader sees it: the layout its boot reads, or nothing.
std::vector<std::optional<DynLayout>> Slots(const MemSuper &s, uint32_t slots) {
  std::vector<std::optional<DynLayout>> out;
  for (uint32_t slot = 0; slot < slots; slot++) out.push_back(korsim::ReadDynSlot(s.bytes, slot, nullptr));
  return out;
}

// A power cut at every write of each save (and at a few blocks inside each write), on units of 512- and
// 4096-byte blocks, from copies that agree, from stale backups and from torn primaries: each slot's next boot
// reads, from its primary or else its backup, the whole table it read before the save or the whole new one,
// and the driver opens exactly what the host reader reads.
TEST_F(DapTest, APowerCutInsideAnySaveLeavesEachSlotItsOldOrItsNewTable) {
  for (const SaveCase &save : kSaves) {
    for (uint64_t bs : {uint64_t{512}, uint64_t{4096}}) {
      for (Copies copies : {Copies::Same, Copies::BackupStale, Copies::PrimaryTorn}) {
        const std::string what = std::string(save.name) + "/" + std::to_string(bs) + "/" +
                                 std::to_string(static_cast<int>(copies));
        SCOPED_TRACE(what);
        // The save without a cut: the writes it makes and what every slot then holds.
        MemSuper probe = StartSuper(copies, bs);
        const std::vector<std::optional<DynLayout>> old = Slots(probe, 2);
        ASSERT_TRUE(old[0].has_value() && old[1].has_value());
        INT32 t = save.prepare(probe);
        ASSERT_GE(t, 0);
        ASSERT_EQ(PartitionTableSave(t, &probe.io), 0);
        PartitionTableClose(t);
        std::string error;
        auto saved = korsim::ReadDynSuper(probe.bytes, &error);
        ASSERT_TRUE(saved.has_value()) << error;
        ASSERT_TRUE(saved->copiesEqual);
        const DynLayout now = saved->layout;
        ASSERT_NE(now, *old[0]);
        const auto writes = probe.written;
        for (uint64_t w = 0; w < writes.size(); w++) {
          auto [off, n] = writes[w];
          uint64_t touched = (off + n + bs - 1) / bs - off / bs;
          for (uint64_t keep : std::set<uint64_t>{0, 1, touched / 2, touched - 1}) {
            if (keep >= touched) continue;
            SCOPED_TRACE("cut at write " + std::to_string(w + 1) + " after " + std::to_string(keep) + " blocks");
            MemSuper s = StartSuper(copies, bs);
            INT32 table = save.prepare(s);
            ASSERT_GE(table, 0);
            s.cutWrite = w + 1;
            s.cutBlocks = keep;
            EXPECT_EQ(PartitionTableSave(table, &s.io), -1);
            PartitionTableClose(table);
            s.cut = false;  // the next boot
            std::vector<std::optional<DynLayout>> found = Slots(s, 2);
            for (INT32 slot = 0; slot < 2; slot++) {
              ASSERT_TRUE(found[slot].has_value()) << "slot " << slot << " has no good copy";
              EXPECT_TRUE(*found[slot] == *old[slot] || *found[slot] == now)
                  << "slot " << slot << " holds neither its old nor the new table";
              INT32 again = PartitionTableOpen(&s.io, slot);
              ASSERT_GE(again, 0) << slot;
              ExpectTableIs(again, *found[slot]);
              PartitionTableClose(again);
            }
          }
        }
      }
    }
  }
}

TEST_F(DapTest, ReplaceImagesThatEndEarlyOrCarryWrongTablesAreRefused) {
  DynLayout l = korsim::DefaultSuperLayout(40 * kMiB);
  std::vector<uint8_t> image = korsim::BuildDynTableImage(l);
  INT32 t = EmptyPartitionTableOpen(image.data(), image.size());
  ASSERT_GE(t, 0);
  PartitionTableClose(t);
  // Only the header (the length of a header exactly) or a cut image: its tables would be read past the end.
  for (size_t length : {size_t{4096}, size_t{4096 + 128}, size_t{4096 + 256}, image.size() - 1}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> cut(image.begin(), image.begin() + length);
    EXPECT_EQ(EmptyPartitionTableOpen(cut.data(), cut.size()), -1);
  }
  // A wrong tables digest.
  image[4096 + 128 + 3] ^= 1;
  EXPECT_EQ(EmptyPartitionTableOpen(image.data(), image.size()), -1);
}

}  // namespace

// The GPT table objects over a unit of bytes (GptStorageShim.h): tables made by the host's builder and by
// outside tools read into the right records; the edits and their refusals; damaged input refused with the
// exact messages and without reaching outside the buffers (these tests also run in the sanitizer build);
// what a save writes, that outside tools accept it, and that the backup copy serves when the primary is
// damaged, also after a power cut at any block of any write of a save.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "DxeCore.h"
#include "GptImage.h"
#include "OutsideTools.h"
#include "ImageLibraries.h"
#include "Outcome.h"
#include "Phone.h"
#include "TestProfiles.h"

#include "GptStorageShim.h"
#include "Gptable.h"

namespace {

using gptable_test::gFake;
using gptable_test::FakeWrite;
using korsim::GptLayout;
using korsim::GptPartition;
using korsim::GuidText;
using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kDataType = {0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
constexpr EFI_GUID kBootType = {0x20117F86, 0xE985, 0x4357, {0xB9, 0xEE, 0x37, 0x4B, 0xC1, 0xD8, 0x48, 0x7D}};
// The type GUID that an entry added with kRamdumpAttr must carry. The tests compare the raw entry
// byte for byte, so this value and kRamdumpUnique have to change together with the template in the
// code under test.
constexpr EFI_GUID kRamdumpType = {0x66C9B323, 0xF7FC, 0x48B6, {0xBF, 0x96, 0x6F, 0x32, 0xE3, 0x35, 0xA4, 0x28}};
constexpr EFI_GUID kRamdumpUnique = {0xCA3CFDDE, 0x412C, 0x4F3A, {0x8E, 0x0A, 0xA2, 0xE0, 0x6E, 0x1E, 0xFD, 0xAD}};
// The attribute text that GptAddEntry accepts. It may stand among other comma-separated words, but
// the comparison is case-sensitive, and without it an add is refused with "Permission denied".
constexpr const char *kRamdumpAttr = "type=vexalind_ramdump";
constexpr uint64_t KiB = 1024;
// 1 MiB gives 2048 blocks of 512 bytes or 256 blocks of 4096 bytes, small enough to copy and
// compare whole for each case and each simulated power cut.
constexpr uint64_t kUnitBytes = 1024 * KiB;

// The GUIDs differ only in their last byte, so different values of n give different GUIDs and a
// record mixed up with another one shows in a comparison.
EFI_GUID Unique(uint8_t n) { return {0x5EC7A0D1, 0x1234, 0x4ABC, {0x9D, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, n}}; }

// A 1 MiB unit: four partitions between 64 KiB and 576 KiB (A/B bits, the protected bit, a plain bit and the
// unbootable bit among their attributes) and a free tail up to the last usable block.
GptLayout Layout(uint32_t bs, bool grows = false) {
  // Turns KiB into a block number. The values used here are multiples of 4 KiB, so the division is
  // exact at both block sizes: at(64) is LBA 128 with 512-byte blocks and LBA 16 with 4096-byte
  // blocks.
  auto at = [bs](uint64_t kib) { return kib * KiB / bs; };
  GptLayout layout;
  layout.diskGuid = Unique(0xD0);
  // With this flag the builder stores the last entry in the short form that a read grows to the
  // last usable block. Expected then ignores the block count given for super below.
  layout.lastGrows = grows;
  layout.partitions = {
      {"boot_a", kBootType, Unique(1), at(64), at(64), (3ull << 48) | (1ull << 50) | (7ull << 51)},
      {"boot_b", kBootType, Unique(2), at(128), at(64), 7ull << 51},
      {"persist", kDataType, Unique(3), at(192), at(128), GPT_ATTR_PROTECTED},
      {"super", kDataType, Unique(4), at(320), at(256), 1ull | GPT_ATTR_AB_UNBOOTABLE},
  };
  return layout;
}

// The last block holds the backup header and the 16 KiB before it the backup array; the block
// before those is the last usable one. For 1 MiB that is 2048 - 2 - 32 = 2014 with 512-byte blocks
// and 256 - 2 - 4 = 250 with 4096-byte blocks.
uint64_t LastUsable(uint32_t bs, uint64_t bytes = kUnitBytes) { return bytes / bs - 2 - 16384 / bs; }
// The protective MBR and the header take one block each, then come 16 KiB of entries: 2 + 32 = 34
// with 512-byte blocks, 2 + 4 = 6 with 4096-byte blocks.
uint64_t FirstUsable(uint32_t bs) { return 2 + 16384 / bs; }

// A record as the tests compare it, with what the raw entry says beside it.
struct Rec {
  std::string name;
  uint64_t offset = 0, size = 0;
  uint32_t index = 0, lun = 0;
  uint64_t attributes = 0;
  std::string type, unique;
  // Comparing all the fields at once lets a test check a whole table with one EXPECT_EQ on two
  // vectors, so a new field takes part in those comparisons without further changes.
  bool operator==(const Rec &) const = default;
};
// googletest prints failed comparisons through this operator. The std::dec after the attributes
// matters: the hex setting stays in the stream, and the next record of a printed vector would
// otherwise show its offsets in hex.
std::ostream &operator<<(std::ostream &out, const Rec &r) {
  return out << "{" << r.name << " @" << r.offset << " +" << r.size << " #" << r.index << " lu" << r.lun << " attr 0x"
             << std::hex << r.attributes << std::dec << " " << r.type << " " << r.unique << "}";
}

// The records that a layout should read into.
std::vector<Rec> Expected(const GptLayout &layout, uint32_t bs, uint32_t lun = 0, uint64_t bytes = kUnitBytes) {
  std::vector<Rec> out;
  for (size_t i = 0; i < layout.partitions.size(); i++) {
    const GptPartition &p = layout.partitions[i];
    bool grows = layout.lastGrows && i + 1 == layout.partitions.size();
    // Both ends are inclusive, hence the + 1. A growing super at LBA 640 with 512-byte blocks gets
    // 2014 - 640 + 1 = 1375 blocks.
    uint64_t blocks = grows ? LastUsable(bs, bytes) - p.firstLba + 1 : p.blocks;
    out.push_back({p.name, p.firstLba * bs, blocks * bs, static_cast<uint32_t>(i), lun, p.attributes, GuidText(p.type),
                   GuidText(p.unique)});
  }
  return out;
}

template <typename T>
T Get(const Bytes &bytes, uint64_t offset) {
  // Copying with memcpy avoids reading a struct through a pointer that may not be aligned for it.
  // The offset is not checked, so the caller must keep offset + sizeof(T) inside the vector.
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}
template <typename T>
void Put(Bytes &bytes, uint64_t offset, const T &value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Computes the CRC directly in the simulated core, without going through GptCrc32, so that
// expected values do not come from the function under test.
uint32_t Crc(const void *data, size_t size) { return korsim::DxeCore::Crc32(data, size); }

// One copy (primary or backup) of the table in a unit's bytes, with its header loaded for changes.
struct TableCopy {
  // Points at the vector itself, not at its bytes, so it stays usable when SetUnit gives the unit
  // new contents. The header h below is then still the one loaded earlier, and a test has to load
  // a new copy to see the new one.
  Bytes *unit;
  uint32_t bs;
  uint64_t headerLba;
  uint64_t arrayLba;
  // A private copy of the header. Changes to it reach the unit only through Store, so a test can
  // alter several fields and then decide whether the CRC is to be made right again.
  EFI_PARTITION_TABLE_HEADER h;

  // The places are fixed here instead of being taken from the header's PartitionEntryLBA, so that
  // a damaged header can still be loaded and changed.
  static TableCopy Primary(Bytes &u, uint32_t bs) { return Load(u, bs, 1, 2); }
  static TableCopy Backup(Bytes &u, uint32_t bs) {
    uint64_t last = u.size() / bs - 1;
    // With 512-byte blocks the header is at LBA 2047 and its array at 2047 - 32 = 2015, right
    // after the last usable block 2014. A backup array that a tool placed elsewhere is not found
    // by this.
    return Load(u, bs, last, last - 16384 / bs);
  }
  static TableCopy Load(Bytes &u, uint32_t bs, uint64_t headerLba, uint64_t arrayLba) {
    return {&u, bs, headerLba, arrayLba, Get<EFI_PARTITION_TABLE_HEADER>(u, headerLba * bs)};
  }
  uint64_t Blocks() const { return unit->size() / bs; }
  // Entries are 128 bytes each. Entry 3 of the primary with 512-byte blocks lies at 2 * 512 + 3 *
  // 128 = 1408. The entry size in the header is not used, because some tests damage that field.
  uint64_t EntryOffset(uint32_t i) const { return arrayLba * bs + uint64_t{i} * 128; }
  EFI_PARTITION_ENTRY Entry(uint32_t i) const { return Get<EFI_PARTITION_ENTRY>(*unit, EntryOffset(i)); }
  // Changes entry i and the array CRC in the header (used entries only).
  void Change(uint32_t i, const std::function<void(EFI_PARTITION_ENTRY &)> &change) {
    EFI_PARTITION_ENTRY e = Entry(i);
    change(e);
    // The entry goes straight to the unit while the new array CRC goes only into h. A Store must
    // follow, or the unit keeps a header whose array CRC no longer matches.
    Put(*unit, EntryOffset(i), e);
    // The length comes from the entry count in h, which is 4 * 128 = 512 bytes for Layout. The
    // count must still be a sensible one at this point, since a huge value would make the CRC run
    // past the unit's bytes.
    h.PartitionEntryArrayCRC32 = Crc(unit->data() + arrayLba * bs, uint64_t{h.NumberOfPartitionEntries} * 128);
  }
  // Writes the header back, with its CRC recomputed over HeaderSize bytes of the block when asked.
  void Store(bool fixCrc = true) {
    // The header is written first so that the block copied below already holds the changes. The
    // CRC is then taken from that copy and the header written a second time with it.
    Put(*unit, headerLba * bs, h);
    // A HeaderSize above the block would make the CRC read past the copied block. Such a header
    // keeps its old CRC, which does not matter for those cases, as the expected messages show the
    // size being refused before the CRC is looked at.
    if (fixCrc && h.HeaderSize <= bs) {
      Bytes block(unit->begin() + headerLba * bs, unit->begin() + (headerLba + 1) * bs);
      // The four bytes at offset 16 are the CRC field itself, which counts as zero in its own
      // calculation. They are cleared in the copy only, and the copy holds the whole block because
      // HeaderSize may reach beyond the fields of the struct.
      std::memset(&block[16], 0, 4);
      h.HeaderCRC32 = Crc(block.data(), h.HeaderSize);
      Put(*unit, headerLba * bs, h);
    }
  }
};

// ---- Outside tools ----

using korsim::testing::DumpedPartition;
using korsim::testing::ParseDump;
using korsim::testing::RunTool;
using korsim::testing::SfdiskAttributes;
using korsim::testing::ToolDevice;

std::filesystem::path TempFile(const std::string &name) { return korsim::testing::TempFile("GptableTest", name); }
void WriteFile(const std::filesystem::path &path, const Bytes &bytes) { korsim::testing::WriteImage(path, bytes); }
Bytes ReadFile(const std::filesystem::path &path) { return korsim::testing::ReadImage(path); }

// ---- The fixture ----

// What the last validator call was given.
Bytes gSeen;
// What Capture returns. Snapshot sets it back to TRUE, so a test that wants another answer must
// set it right before its own GptValidate call.
BOOLEAN gValidatorAnswer = TRUE;
BOOLEAN Capture(VOID *buffer, UINT32 size) {
  // Takes a copy, because the buffer belongs to the table object and the tests go on using the
  // captured bytes after edits and after GptClose.
  gSeen.assign(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size);
  return gValidatorAnswer;
}

// The messages name unit 0, so these constants fit only tests that open unit 0. Other units need
// their own text.
const std::string kHeader = "GptOpen: Bad GPT Header (Lun = 0)!\n";
const std::string kArray = "Invalid GPT partition array on LU#0\n";
// A range error prints its own line and then the general array line. kArray must be defined above
// this line, because strings like these are initialised in the order in which they stand in the
// file.
const std::string kRange = "ValidateArray: Bad entry range!\n" + kArray;
// Follows the messages about the primary when the backup could be used. If the backup fails as
// well, kBackupDamaged takes its place, so a test never expects both for one open.
const std::string kUsingBackup = "GptOpen: primary GPT of LU0 is damaged, using the backup\n";
const std::string kBackupDamaged = "GptOpen: backup GPT of LU0 is damaged too\n";

// Gives each test a running phone, fresh fake storage with the built table on unit 0, and a check
// at the end that no pool memory is left. Block size is a constructor argument because the derived
// classes get it in different ways: as a test parameter or as a constant.
class GptableFixture : public ::testing::Test {
 protected:
  explicit GptableFixture(uint32_t bs) : bs_(bs) {}

  void SetUp() override {
    phone_ = korsim::testing::StartBoundPhone(korsim::testing::BarePhone());
    // Must come before the first SetUnit: it clears all units and sets the block size, from which
    // SetUnit works out how many blocks a unit has.
    gptable_test::ResetFake(bs_);
    original_ = Build(Layout(bs_));
    gptable_test::SetUnit(0, original_);
    // Taken after the phone has started, so memory that the phone itself holds is not counted as a
    // leak. The serial mark on the next line leaves out the start-up output for the same reason.
    baseline_ = phone_->memory().Live().size();
    mark_ = phone_->Serial().size();
  }

  void TearDown() override {
    for (INT32 h = 0; h < GPT_MAX_TABLES; h++) {
      // GptGetEntryCount answers 0 for a handle that is not open and prints nothing, so it serves
      // as the test for an open table. This works because a table without entries cannot be opened
      // and entry 0 cannot be deleted. Thanks to this loop a test may stop at a failed ASSERT
      // without closing its tables.
      if (GptGetEntryCount(h) != 0) GptClose(h);
    }
    // Compared only after the loop has closed the remaining tables. What is still live then was
    // lost by an open, an edit, a save or a close.
    EXPECT_EQ(phone_->memory().Live().size(), baseline_) << "pool memory left behind";
    EXPECT_TRUE(phone_->memory().Errors().empty()) << ::testing::PrintToString(phone_->memory().Errors());
    phone_.reset();
  }

  Bytes Build(const GptLayout &layout, uint64_t bytes = kUnitBytes) {
    std::string error;
    Bytes unit = korsim::BuildGptImage(bs_, bytes / bs_, layout, &error);
    // EXPECT and not ASSERT, because the fatal form returns without a value and so cannot be used
    // in a function that returns one.
    EXPECT_FALSE(unit.empty()) << error;
    return unit;
  }

  // A reference to the storage's own bytes: writing through it changes what the next read gives,
  // and after a save it shows the result at once.
  Bytes &Unit(int lun = 0) { return gFake.units[lun]; }
  uint64_t Blocks() const { return kUnitBytes / bs_; }
  uint64_t LastLba() const { return Blocks() - 1; }
  uint64_t BackupArrayLba() const { return LastLba() - 16384 / bs_; }
  size_t Live() { return phone_->memory().Live().size(); }

  // What reached the serial port since the last call.
  std::string NewSerial() {
    // Reading the output also uses it up, so a test must call this after each step whose messages
    // it checks. Some tests call it and drop the result, to keep expected messages out of the next
    // check.
    std::string fresh = phone_->Serial().substr(mark_);
    mark_ = phone_->Serial().size();
    return fresh;
  }

  // The primary table's bytes as an image: MBR block, header block and the entry array.
  Bytes Image(const Bytes &unit, size_t size = 0) {
    // The default is the smallest image that holds a table: 1024 + 16384 = 17408 bytes with
    // 512-byte blocks and 8192 + 16384 = 24576 bytes with 4096-byte blocks.
    if (size == 0) size = 2 * bs_ + 16384;
    return Bytes(unit.begin(), unit.begin() + size);
  }

  static std::vector<Rec> Records(INT32 h) {
    std::vector<Rec> out;
    for (UINT32 i = 0; i < GptGetEntryCount(h); i++) {
      GptEntryRecord *r = GptGetEntryAt(h, static_cast<INT32>(i));
      EFI_PARTITION_ENTRY *raw = GptGetRawEntryAt(h, static_cast<INT32>(i));
      // The record's own pointer and the lookup by index must lead to the same raw entry; a record
      // that still pointed into another buffer, for example after a clone or an append, would fail
      // here.
      EXPECT_EQ(r->Raw, raw);
      // Name, offset, size, index and unit come from the record; attributes and GUIDs come from
      // the raw entry. A change made through the raw entry alone therefore shows up here only for
      // attributes and GUIDs.
      out.push_back({r->Name, r->Offset, r->Size, r->Index, r->Lun, raw->Attributes, GuidText(raw->PartitionTypeGUID),
                     GuidText(raw->UniquePartitionGUID)});
    }
    return out;
  }

  // Every record says what its raw entry says (the raw entry is what the next read gives).
  void ExpectRecordsMatchRaw(INT32 h) {
    for (UINT32 i = 0; i < GptGetEntryCount(h); i++) {
      GptEntryRecord *r = GptGetEntryAt(h, static_cast<INT32>(i));
      std::string name;
      for (CHAR16 c : r->Raw->PartitionName) name.push_back(static_cast<char>(c & 0xFF));
      // Cuts the name at its first NUL. A name that fills all 36 characters has none in the entry,
      // but c_str() always ends with one, so strlen stops there and the full name is kept.
      name.resize(std::strlen(name.c_str()));
      EXPECT_EQ(r->Name, name) << i;
      EXPECT_EQ(r->Offset, r->Raw->StartingLBA * bs_) << i;
      EXPECT_EQ(r->Size, (r->Raw->EndingLBA - r->Raw->StartingLBA + 1) * bs_) << i;
    }
  }

  // The table's buffer as the validator sees it.
  Bytes Snapshot(INT32 h) {
    // Emptied first, so that a GptValidate that does not call the validator gives an empty
    // snapshot and not the bytes of an earlier one.
    gSeen.clear();
    gValidatorAnswer = TRUE;
    EXPECT_EQ(GptValidate(Capture, h), 0);
    return gSeen;
  }
  EFI_PARTITION_TABLE_HEADER SnapshotHeader(INT32 h) {
    // The buffer starts with the MBR block, so the header lies one block in, just as on the unit.
    return Get<EFI_PARTITION_TABLE_HEADER>(Snapshot(h), bs_);
  }

  // Opens unit 0 and expects exactly `serial` to be printed.
  INT32 OpenExpecting(const std::string &serial, INT32 lun = 0) {
    INT32 h = GptOpen(lun, nullptr, 0);
    EXPECT_EQ(NewSerial(), serial);
    return h;
  }

  // A refusal: -1, the messages, and nothing left allocated.
  void ExpectRefused(INT32 h, const std::string &serial) {
    EXPECT_EQ(h, -1);
    EXPECT_EQ(NewSerial(), serial);
    // Compares with the state before any table was open. A caller must therefore have closed its
    // other tables first, or this fails although the refused call left nothing behind.
    EXPECT_EQ(Live(), baseline_);
  }

  // A new boot after a power cut or injected faults.
  static void Reboot() {
    // Only the storage faults are cleared. The call counters and the list of writes go on, so a
    // test that counts calls from here has to set them to 0 itself, and tables that are still open
    // stay open.
    gFake.powerLost = false;
    gFake.tearWrite = 0;
    gFake.failRead = 0;
    gFake.failWrite = 0;
  }

  // A new boot of the unit as built, with the CRC of its primary header wrong: only the backup can serve.
  void RebootWithDamagedPrimary() {
    Reboot();
    gptable_test::SetUnit(0, original_);
    TableCopy p = TableCopy::Primary(Unit(), bs_);
    p.h.HeaderCRC32 ^= 1;
    // The header is stored without recomputing the CRC; the default Store would put the right CRC
    // back and undo the damage.
    p.Store(false);
  }

  // The records of the table that a new boot reads from unit 0; none when it reads no table.
  static std::vector<Rec> RecordsAfterReboot() {
    Reboot();
    INT32 h = GptOpen(0, nullptr, 0);
    // An empty result stands for "no table could be read". As no good table is empty, the
    // power-cut tests can compare this with the old and new records without a separate check.
    if (h < 0) return {};
    std::vector<Rec> out = Records(h);
    GptClose(h);
    return out;
  }

  uint32_t bs_;
  std::unique_ptr<korsim::Phone> phone_;
  // The unit as built. Tests put it back between cases and compare the unit with it after a save;
  // a few change it first, and then it stands for the changed unit for the rest of that test.
  Bytes original_;
  size_t baseline_ = 0;
  // How much of the phone's serial output has already been handed out by NewSerial.
  size_t mark_ = 0;
};

// Runs each test once with 512-byte and once with 4096-byte blocks. The larger size catches
// offsets that are right only when a block is 512 bytes.
class GptableTest : public GptableFixture, public ::testing::WithParamInterface<uint32_t> {
 protected:
  GptableTest() : GptableFixture(GetParam()) {}
};

// For tests whose subject does not depend on the block size, or whose numbers are written for
// 512-byte blocks.
class Gptable512 : public GptableFixture {
 protected:
  Gptable512() : GptableFixture(512) {}
};

// googletest runs suites whose name ends in DeathTest before the others. The stopping call runs in
// a child process, so the parent keeps its phone and tables and still goes through TearDown.
class GptableDeathTest : public Gptable512 {};

INSTANTIATE_TEST_SUITE_P(BlockSizes, GptableTest, ::testing::Values(512u, 4096u),
                         [](const ::testing::TestParamInfo<uint32_t> &info) { return std::to_string(info.param); });

// ---- Reading ----

TEST_P(GptableTest, OpensTheBuildersTableIntoItsRecords) {
  INT32 h = OpenExpecting("");
  ASSERT_GE(h, 0);
  EXPECT_EQ(GptGetEntryCount(h), 4u);
  // One comparison covers order, names, byte offsets, sizes, attributes and GUIDs, since Expected
  // works them out from the layout and not from the unit's bytes.
  EXPECT_EQ(Records(h), Expected(Layout(bs_), bs_));
  ExpectRecordsMatchRaw(h);
  // The buffer mirrors the unit's first bytes; Raw points at the entries inside it.
  Bytes snap = Snapshot(h);
  // The buffer is 2 blocks + 0x601F bytes, rounded down to 4 KiB. With 512-byte blocks that is
  // 1024 + 24607 = 25631, so 24576; with 4096-byte blocks 8192 + 24607 = 32799, so 32768. It thus
  // reaches past the entry array at both sizes.
  ASSERT_EQ(snap.size(), bs_ == 512 ? 24576u : 32768u);
  EXPECT_TRUE(std::equal(snap.begin(), snap.end(), original_.begin()));
  EFI_PARTITION_ENTRY *raw = GptGetRawEntryAt(h, 2);
  EXPECT_EQ(std::memcmp(raw, original_.data() + 2 * bs_ + 2 * 128, 128), 0);
  EXPECT_EQ(GptClose(h), 0);

  // Another unit: the records carry its number.
  gptable_test::SetUnit(3, original_);
  h = GptOpen(3, nullptr, 0);
  ASSERT_GE(h, 0);
  EXPECT_EQ(Records(h), Expected(Layout(bs_), bs_, 3));
  EXPECT_EQ(NewSerial(), "");
}

TEST_P(GptableTest, AShortLastEntryGrowsToTheLastUsableBlockAndIsSavedGrown) {
  gptable_test::SetUnit(0, Build(Layout(bs_, /*grows=*/true)));
  INT32 h = OpenExpecting("");
  ASSERT_GE(h, 0);
  EXPECT_EQ(Records(h), Expected(Layout(bs_, true), bs_));
  EXPECT_EQ(GptGetRawEntryAt(h, 3)->EndingLBA, LastUsable(bs_));
  ASSERT_EQ(GptSaveToDisk(h), 0);
  // Growing is not just a view for the reader: the save writes the grown end into both copies, so
  // after it the entry is an ordinary one with a fixed size.
  EXPECT_EQ(TableCopy::Primary(Unit(), bs_).Entry(3).EndingLBA, LastUsable(bs_));
  EXPECT_EQ(TableCopy::Backup(Unit(), bs_).Entry(3).EndingLBA, LastUsable(bs_));
  // An EndingLBA of StartingLBA + 1 grows too, StartingLBA + 2 does not.
  for (uint64_t extra : {1u, 2u}) {
    SCOPED_TRACE(extra);
    gptable_test::SetUnit(0, original_);
    TableCopy p = TableCopy::Primary(Unit(), bs_);
    // With 512-byte blocks super starts at LBA 640. An end of 641 (two blocks) grows to 2014, an
    // end of 642 (three blocks) stays. This is the limit behind the rule that edits must leave at
    // least 3 blocks in the last entry.
    p.Change(3, [&](EFI_PARTITION_ENTRY &e) { e.EndingLBA = e.StartingLBA + extra; });
    p.Store();
    INT32 g = OpenExpecting("");
    ASSERT_GE(g, 0);
    EXPECT_EQ(GptGetRawEntryAt(g, 3)->EndingLBA, extra == 1 ? LastUsable(bs_) : p.Entry(3).StartingLBA + 2);
    GptClose(g);
  }
}

TEST_P(GptableTest, TheLastUsableBlockComesFromTheUnitsSizeNotTheHeader) {
  // Zero, a value too small and a value one too large all pass the header check. The small one,
  // 1914 or 150 depending on the block size, still lies behind the end of super, so no entry is
  // out of range under it.
  for (uint64_t stored : {uint64_t{0}, LastUsable(bs_) - 100, LastUsable(bs_) + 1}) {
    SCOPED_TRACE(stored);
    gptable_test::SetUnit(0, original_);
    TableCopy p = TableCopy::Primary(Unit(), bs_);
    p.h.LastUsableLBA = stored;
    p.Store();
    INT32 h = OpenExpecting("");
    ASSERT_GE(h, 0);
    // The table in memory carries the value worked out from the unit, whatever was stored, and
    // later edits are measured against that value.
    EXPECT_EQ(SnapshotHeader(h).LastUsableLBA, LastUsable(bs_));
    EXPECT_EQ(Records(h), Expected(Layout(bs_), bs_));
    GptClose(h);
  }
}

TEST_P(GptableTest, AnImageOfTheWholeTableIsParsedAndItsSizeLimitsHold) {
  struct Case {
    size_t size;
    bool opens;
  };
  const size_t least = 2 * bs_ + 16384;
  const size_t most = bs_ == 512 ? 24576 : 32768;  // the window of 2 x LbaSize + 0x601F, rounded down to 4 KiB
  // Each limit is tried from both sides: the smallest image and one byte less, the largest and one
  // byte more. At 4096-byte blocks the last two sizes are the same.
  const Case cases[] = {{least, true}, {least - 1, false}, {most, true}, {most + 1, false}, {32769, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    Bytes image = Image(original_, c.size);
    INT32 h = GptOpen(0, image.data(), image.size());
    EXPECT_EQ(NewSerial(), "");
    if (!c.opens) {
      ExpectRefused(h, "");
      continue;
    }
    ASSERT_GE(h, 0);
    EXPECT_EQ(Records(h), Expected(Layout(bs_), bs_));
    // Parsing an image takes nothing from the unit's bytes. The unit still counts for its number
    // of blocks, from which the last usable block is found.
    EXPECT_EQ(gFake.reads, 0u);
    GptClose(h);
  }
  // An image whose first block differs from the protective MBR anywhere is refused without a message.
  for (size_t at : {size_t{0}, size_t{448}, size_t{511}, size_t{bs_ - 1}}) {
    Bytes image = Image(original_);
    // Flipping one bit always makes the byte differ. With 512-byte blocks the last two positions
    // are the same byte; with 4096-byte blocks the last one lies in the zeros behind the MBR's
    // first 512 bytes.
    image[at] ^= 0x01;
    ExpectRefused(GptOpen(0, image.data(), image.size()), "");
  }
}

// Changes of one copy of the table, applied to the primary (and, in the fallback tests, to the backup).
struct Damage {
  const char *what;
  std::function<void(TableCopy &)> apply;
  std::string primaryMessages;  // what reading the primary prints; empty: the copy is still good
  // False only where the header CRC is the damage itself. In all other cases the CRC is made right
  // again, so that the refusal comes from the rule being tested and not from the checksum.
  bool fixCrc = true;
};

std::vector<Damage> Damages(uint32_t bs) {
  // The lambdas below capture these by value, because they are called after this function has
  // returned.
  const uint64_t blocks = kUnitBytes / bs, lu = LastUsable(bs), fu = FirstUsable(bs);
  return {
      {"signature", [](TableCopy &c) { c.h.Signature ^= 1; }, kHeader},
      {"MyLBA", [](TableCopy &c) { c.h.MyLBA += 1; }, kHeader},
      {"HeaderSize 91", [](TableCopy &c) { c.h.HeaderSize = 91; }, kHeader},
      {"HeaderSize one above the block", [bs](TableCopy &c) { c.h.HeaderSize = bs + 1; }, kHeader},
      {"HeaderSize 0xFFFFFFFF", [](TableCopy &c) { c.h.HeaderSize = 0xFFFFFFFF; }, kHeader},
      {"FirstUsableLBA above LastUsableLBA", [](TableCopy &c) { c.h.FirstUsableLBA = c.h.LastUsableLBA + 1; },
       kHeader},
      {"LastUsableLBA at the block count", [blocks](TableCopy &c) { c.h.LastUsableLBA = blocks; }, kHeader},
      {"FirstUsableLBA beyond the unit with LastUsableLBA 0",
       [blocks](TableCopy &c) {
         // A stored LastUsableLBA of 0 leaves nothing in the header to compare FirstUsableLBA
         // with. The case shows that it is then still held against the unit.
         c.h.LastUsableLBA = 0;
         c.h.FirstUsableLBA = blocks;
       },
       kHeader},
      {"FirstUsableLBA past the last usable block with LastUsableLBA 0",
       [lu](TableCopy &c) {
         c.h.LastUsableLBA = 0;
         c.h.FirstUsableLBA = lu + 1;
       },
       kHeader},
      {"no entries", [](TableCopy &c) { c.h.NumberOfPartitionEntries = 0; }, kHeader},
      {"entry size 256", [](TableCopy &c) { c.h.SizeOfPartitionEntry = 256; }, kHeader},
      {"entry size 0", [](TableCopy &c) { c.h.SizeOfPartitionEntry = 0; }, kHeader},
      {"PartitionEntryLBA", [](TableCopy &c) { c.h.PartitionEntryLBA += 1; }, kHeader},
      {"FirstUsableLBA inside the entry array", [fu](TableCopy &c) { c.h.FirstUsableLBA = fu - 1; }, kHeader},
      {"header CRC", [](TableCopy &c) { c.h.HeaderCRC32 ^= 1; }, "Invalid GPT Header CRC32!\n" + kHeader, false},
      {"129 entries", [](TableCopy &c) { c.h.NumberOfPartitionEntries = 129; }, kArray},
      {"an entry count whose 32-bit array size wraps to 128",
       [](TableCopy &c) { c.h.NumberOfPartitionEntries = 0x2000001; }, kArray},
      {"an entry count whose 32-bit array size wraps to 0",
       [](TableCopy &c) { c.h.NumberOfPartitionEntries = 0x80000000; }, kArray},
      {"entry count 0xFFFFFFFF", [](TableCopy &c) { c.h.NumberOfPartitionEntries = 0xFFFFFFFF; }, kArray},
      {"array CRC",
       [](TableCopy &c) {
         // The entry is written with Put and not with Change, so the header keeps the array CRC of
         // the unchanged entry. Store still makes the header CRC right, which leaves the array CRC
         // as the only mismatch.
         EFI_PARTITION_ENTRY e = c.Entry(2);
         e.PartitionName[0] ^= 1;
         Put(*c.unit, c.EntryOffset(2), e);
       },
       "Invalid GPT array CRC32!\n" + kArray},
      {"an entry that ends before it starts",
       [](TableCopy &c) { c.Change(1, [](EFI_PARTITION_ENTRY &e) { e.EndingLBA = e.StartingLBA - 1; }); }, kRange},
      {"an entry that starts before the first usable block",
       [fu](TableCopy &c) { c.Change(0, [fu](EFI_PARTITION_ENTRY &e) { e.StartingLBA = fu - 1; }); }, kRange},
      {"an entry at LBA 0",
       [](TableCopy &c) {
         c.Change(0, [](EFI_PARTITION_ENTRY &e) {
           e.StartingLBA = 0;
           e.EndingLBA = 0;
         });
       },
       kRange},
      {"the last entry beyond the last usable block",
       [lu](TableCopy &c) { c.Change(3, [lu](EFI_PARTITION_ENTRY &e) { e.EndingLBA = lu + 1; }); }, kRange},
      {"an entry inside a stored LastUsableLBA that is larger than the unit allows",
       [blocks](TableCopy &c) {
         // With 512-byte blocks the stored value 2046 is below the block count 2048, so the header
         // passes. The entry ends there too, but the limit that counts is 2014, worked out from
         // the unit.
         c.h.LastUsableLBA = blocks - 2;
         c.Change(3, [blocks](EFI_PARTITION_ENTRY &e) { e.EndingLBA = blocks - 2; });
       },
       kRange},
      {"a short last entry that starts after the last usable block",
       [lu](TableCopy &c) {
         c.Change(3, [lu](EFI_PARTITION_ENTRY &e) {
           // The entry starts at 2015 and has the short form, so it would be grown to end at 2014,
           // before its own start. This is found while the last entry is handled, hence the
           // different message without the array line.
           e.StartingLBA = lu + 1;
           e.EndingLBA = lu;
         });
       },
       "GptOpen: Last entry out of range!\n"},
      {"a last entry at the largest LBA",
       [](TableCopy &c) {
         c.Change(3, [](EFI_PARTITION_ENTRY &e) {
           // StartingLBA + 1 wraps around to 0 here, so by that sum an end of 100 would not look
           // short. The case must still end with the last-entry message.
           e.StartingLBA = ~0ull;
           e.EndingLBA = 100;
         });
       },
       "GptOpen: Last entry out of range!\n"},
      // Still good:
      {"revision", [](TableCopy &c) { c.h.Revision = 0x20000; }, ""},
      {"reserved word", [](TableCopy &c) { c.h.Reserved = 7; }, ""},
      {"HeaderSize of the whole block", [bs](TableCopy &c) { c.h.HeaderSize = bs; }, ""},
      {"LastUsableLBA 0", [](TableCopy &c) { c.h.LastUsableLBA = 0; }, ""},
  };
}

TEST_P(GptableTest, EveryDamageOfTheHeaderOrTheArrayIsRefusedWithItsMessages) {
  for (const Damage &d : Damages(bs_)) {
    SCOPED_TRACE(d.what);
    // Works on a copy, so each damage starts from a good table and only one thing is wrong at a
    // time.
    Bytes unit = original_;
    TableCopy p = TableCopy::Primary(unit, bs_);
    d.apply(p);
    p.Store(d.fixCrc);

    // From an image: the same checks and messages, never a fallback.
    Bytes image = Image(unit);
    INT32 h = GptOpen(0, image.data(), image.size());
    if (d.primaryMessages.empty()) {
      EXPECT_GE(h, 0);
      EXPECT_EQ(NewSerial(), "");
      EXPECT_EQ(Records(h), Expected(Layout(bs_), bs_));
      GptClose(h);
    } else {
      ExpectRefused(h, d.primaryMessages);
    }

    // From the unit, its backup destroyed.
    std::fill(unit.begin() + BackupArrayLba() * bs_, unit.end(), 0);
    gptable_test::SetUnit(0, unit);
    h = GptOpen(0, nullptr, 0);
    if (d.primaryMessages.empty()) {
      EXPECT_GE(h, 0);
      EXPECT_EQ(NewSerial(), "");
      // Closing is needed here: the next refused case compares live memory with the baseline, and
      // an open table would count as a leak.
      GptClose(h);
    } else {
      ExpectRefused(h, d.primaryMessages + kBackupDamaged);
    }
  }
}

TEST_P(GptableTest, AnyDifferenceFromTheProtectiveMbrRefusesTheUnitEvenWithAGoodBackup) {
  std::vector<std::pair<size_t, uint8_t>> changes = {
      {0, 0xEB},      // boot code
      {446, 0x80},    // boot indicator
      {448, 0x02},    // starting CHS 00 02 00
      {450, 0xEF},    // OS type
      {453, 0xFE},    // ending CHS
      {454, 0x02},    // starting LBA
      {458, 0xFE},    // size
      {462 + 4, 0x83},  // a second record
      {510, 0x00},    // signature
      {511, 0x55},
  };
  // With larger blocks the bytes after the first 512 belong to the comparison as well, so the
  // first and the last of them are tried.
  if (bs_ > 512) changes.push_back({512, 0x01}), changes.push_back({bs_ - 1, 0x01});
  for (auto [at, value] : changes) {
    SCOPED_TRACE(at);
    Bytes unit = original_;
    unit[at] = value;
    gptable_test::SetUnit(0, unit);
    // The backup is untouched in all of these cases, yet there is no message about it: the MBR
    // check comes before both copies and has no fallback.
    ExpectRefused(GptOpen(0, nullptr, 0), "GptOpen: Bad MBR (Lun = 0)!\n");
  }
}

TEST_P(GptableTest, AUnitTooSmallForATableIsRefused) {
  // The header passes (a LastUsableLBA of 0 is not checked against the unit), the unit's size does not.
  Bytes unit = original_;
  TableCopy p = TableCopy::Primary(unit, bs_);
  p.h.LastUsableLBA = 0;
  p.Store();
  // One block too few for the last usable block to be 0 or more: with 512-byte blocks there are
  // 33, and 33 - 2 - 32 is -1. With 4096-byte blocks there are 5, and 5 - 2 - 4 is -1.
  uint64_t tooFew = 16384 / bs_ + 1;
  Bytes small(unit.begin(), unit.begin() + tooFew * bs_);
  gptable_test::SetUnit(1, small);
  ExpectRefused(GptOpen(1, nullptr, 0), "GptOpen: Aliens attacked!\n");
  Bytes image = Image(unit);
  ExpectRefused(GptOpen(1, image.data(), image.size()), "GptOpen: Aliens attacked!\n");
  // A unit number the storage does not have has no blocks at all.
  ExpectRefused(GptOpen(9, image.data(), image.size()), "GptOpen: Aliens attacked!\n");
  // Here the very first read, that of the MBR, fails. A failed MBR read is refused without a
  // message, while the image above needs no read and gets as far as the size check.
  ExpectRefused(GptOpen(9, nullptr, 0), "");
}

TEST_P(GptableTest, ABlockSizeTheBufferCannotHoldIsRefused) {
  // Zero, a size that is not a power of two, and two sizes above 4096. They must be refused before
  // the buffer is laid out, since the offsets of header and entries follow from the block size.
  for (uint32_t size : {0u, 1000u, 8192u, 65536u}) {
    SCOPED_TRACE(size);
    gFake.state.Public.BlockSize = size;
    ExpectRefused(GptOpen(0, nullptr, 0), "GptOpen: Invalid LBA Size!\n");
  }
  // Without a storage state there is no block size to read, and the result must be the same
  // message as for a bad size.
  gFake.hasState = false;
  ExpectRefused(GptOpen(0, nullptr, 0), "GptOpen: Invalid LBA Size!\n");
}

TEST_F(GptableDeathTest, ABlockBelow512BytesStopsAtTheMbrTemplate) {
  // 256 gets past the block-size check that refuses the sizes in the test above, and then meets
  // the assertion that the MBR template needs at least 512 bytes.
  gFake.state.Public.BlockSize = 256;
  EXPECT_EXIT(GptOpen(0, nullptr, 0), ::testing::ExitedWithCode(korsim::kExitPoweredOff),
              "korsim: powered off: ASSERT Gptable \\+753: Length >= 512");
}

TEST_P(GptableTest, EveryAllocationFailureOfAnOpenIsReportedAndFreesEverything) {
  // The table object, its buffer, the MBR template, the records; then, on a damaged primary, the backup's
  // header block.
  int failures = 0;
  // Fails one allocation further on in each round. The loop ends by itself when nth is above the
  // number of allocations an open makes, because the open then succeeds.
  for (unsigned nth = 1;; nth++) {
    SCOPED_TRACE(nth);
    phone_->memory().FailPoolAllocation(nth);
    INT32 h = GptOpen(0, nullptr, 0);
    // Switched off before the checks, so that a failure still waiting for its turn cannot hit an
    // allocation made later by the test.
    phone_->memory().FailPoolAllocation(0);
    if (h >= 0) {
      EXPECT_EQ(NewSerial(), "");
      GptClose(h);
      break;
    }
    failures++;
    ExpectRefused(h, "GptOpen: Out of memory!\n");
  }
  EXPECT_EQ(failures, 4);
  TableCopy p = TableCopy::Primary(Unit(), bs_);
  p.h.HeaderCRC32 ^= 1;
  p.Store(false);
  // A damaged primary is refused before its records are allocated, so the fourth allocation is now
  // the header block for the backup. Running out of memory there ends the open with its own
  // message and does not report the backup as damaged.
  phone_->memory().FailPoolAllocation(4);
  ExpectRefused(GptOpen(0, nullptr, 0), "Invalid GPT Header CRC32!\n" + kHeader + "GptOpen: Out of memory!\n");
  phone_->memory().FailPoolAllocation(0);
}

// ---- Handles and lookups ----

TEST_F(Gptable512, HandlesAreCheckedByEveryOperation) {
  // One below the range, the first number above it, and one inside it that is not open.
  for (INT32 bad : {-1, 32, 5}) {
    SCOPED_TRACE(bad);
    // Clone and entry count answer without a message, unlike the other operations. TearDown
    // depends on that for the count.
    EXPECT_EQ(GptClone(bad), -1);
    EXPECT_EQ(NewSerial(), "");
    EXPECT_EQ(GptGetEntryCount(bad), 0u);
    EXPECT_EQ(GptClose(bad), -1);
    EXPECT_EQ(NewSerial(), "GptClose: GPT not found!\n");
    EXPECT_EQ(GptGetEntryAt(bad, 0), nullptr);
    EXPECT_EQ(NewSerial(), "GptGetEntryAt: Invalid GPT!\n");
    EXPECT_EQ(GptGetRawEntryAt(bad, 0), nullptr);
    EXPECT_EQ(NewSerial(), "GptGetRawEntryAt: Invalid GPT!\n");
    EXPECT_EQ(GptFindEntry(bad, "boot_a"), nullptr);
    EXPECT_EQ(NewSerial(), "GptFindEntry: Invalid GPT!\n");
    EXPECT_EQ(GptReset(bad), -1);
    EXPECT_EQ(NewSerial(), "GptReset: GPT not found!\n");
    EXPECT_EQ(GptValidate(Capture, bad), -1);
    EXPECT_EQ(NewSerial(), "GptValidate: GPT not found!\n");
    EXPECT_EQ(GptAddEntry(bad, "ramdump", 576 * KiB, 64 * KiB, kRamdumpAttr), nullptr);
    EXPECT_EQ(NewSerial(), "GptAddEntry: Invalid GPT!\n");
    EXPECT_EQ(GptDeleteEntryAt(bad, 3), -1);
    EXPECT_EQ(NewSerial(), "GptDeleteEntryAt: Invalid GPT!\n");
    EXPECT_EQ(GptDeleteEntry(bad, "super"), -1);
    EXPECT_EQ(NewSerial(), "GptDeleteEntry: Invalid GPT!\n");
    EXPECT_EQ(GptResizeEntryAt(bad, 3, 64 * KiB), -1);
    EXPECT_EQ(NewSerial(), "GptResizeEntryAt: Invalid GPT!\n");
    EXPECT_EQ(GptResizeEntry(bad, "super", 64 * KiB), -1);
    EXPECT_EQ(NewSerial(), "GptResizeEntry: Invalid GPT!\n");
    EXPECT_EQ(GptSaveToDisk(bad), -1);
    EXPECT_EQ(NewSerial(), "GptSaveToDisk: Invalid GPT!\n");
  }
  // A closed handle is bad too.
  INT32 h = GptOpen(0, nullptr, 0);
  // Handles are given out from the lowest free number, so the first open gets 0. A table opened
  // after the close below would get the same number again.
  ASSERT_EQ(h, 0);
  EXPECT_EQ(GptClose(h), 0);
  EXPECT_EQ(GptClose(h), -1);
  EXPECT_EQ(NewSerial(), "GptClose: GPT not found!\n");
}

TEST_F(Gptable512, EntriesAreFoundByIndexAndByExactName) {
  INT32 h = GptOpen(0, nullptr, 0);
  ASSERT_GE(h, 0);
  for (INT32 index : {-1, 4, 1000}) {
    EXPECT_EQ(GptGetEntryAt(h, index), nullptr);
    EXPECT_EQ(NewSerial(), "GptGetEntryAt: Index Out of range!\n");
    EXPECT_EQ(GptGetRawEntryAt(h, index), nullptr);
    EXPECT_EQ(NewSerial(), "GptGetRawEntryAt: Index Out of range!\n");
  }
  // A lookup by name gives the record in the table itself, not a copy, so both ways must lead to
  // the same address.
  EXPECT_EQ(GptFindEntry(h, "boot_b"), GptGetEntryAt(h, 1));
  EXPECT_EQ(GptFindEntry(h, "super"), GptGetEntryAt(h, 3));
  // The cast is needed because the list's element type cannot be worked out from a bare nullptr.
  // The names cover a prefix, a longer name, other case and a trailing space: only a full match
  // counts, and a miss prints nothing, unlike a bad index.
  for (const char *miss : {static_cast<const char *>(nullptr), "", "boot", "boot_b2", "BOOT_B", "super "}) {
    EXPECT_EQ(GptFindEntry(h, miss), nullptr) << (miss ? miss : "NULL");
  }
  EXPECT_EQ(NewSerial(), "");
}

TEST_P(GptableTest, ACloneIsADeepCopy) {
  INT32 h = GptOpen(0, nullptr, 0);
  ASSERT_GE(h, 0);
  INT32 c = GptClone(h);
  ASSERT_GE(c, 0);
  ASSERT_NE(c, h);
  EXPECT_EQ(Records(c), Records(h));
  EXPECT_EQ(Snapshot(c), Snapshot(h));
  Bytes before = Snapshot(h);
  for (INT32 i = 0; i < 4; i++) {
    // Different addresses with equal bytes: the clone has its own buffer, and its records must
    // point into that one and not into the original's.
    EXPECT_NE(GptGetRawEntryAt(c, i), GptGetRawEntryAt(h, i));
    EXPECT_EQ(std::memcmp(GptGetRawEntryAt(c, i), GptGetRawEntryAt(h, i), 128), 0);
  }
  // Edits of the clone stay in the clone.
  ASSERT_NE(GptAddEntry(c, "ramdump", 576 * KiB, 64 * KiB, kRamdumpAttr), nullptr);
  ASSERT_EQ(GptResizeEntry(c, "ramdump", 128 * KiB), 0);
  // Written directly into the clone's buffer, past the edit functions. If the two tables shared a
  // buffer, the snapshot comparison below would see it.
  GptGetRawEntryAt(c, 0)->Attributes = 0;
  EXPECT_EQ(GptGetEntryCount(h), 4u);
  EXPECT_EQ(Snapshot(h), before);
  EXPECT_EQ(Records(h), Expected(Layout(bs_), bs_));
  ExpectRecordsMatchRaw(c);
  // A clone of a clone, after an edit and a delete, keeps the larger record array.
  ASSERT_EQ(GptDeleteEntry(c, "ramdump"), 0);
  INT32 cc = GptClone(c);
  ASSERT_GE(cc, 0);
  EXPECT_EQ(Records(cc), Records(c));
  ASSERT_NE(GptAddEntry(cc, "ramdump", 576 * KiB, 64 * KiB, kRamdumpAttr), nullptr);
  // The add to the second clone must not be seen in the first, although both come from a table
  // whose record array had grown and then lost an entry.
  EXPECT_EQ(GptGetEntryCount(c), 4u);
  EXPECT_EQ(NewSerial(), "");
}

TEST_F(Gptable512, ACloneThatCannotBeMadeLeavesNothingBehind) {
  INT32 h = GptOpen(0, nullptr, 0);
  ASSERT_GE(h, 0);
  size_t live = Live();
  // A clone makes three allocations, and each of them fails once here. Memory is compared with the
  // value taken after the open, not with the baseline, because h stays open.
  for (unsigned nth = 1; nth <= 3; nth++) {
    SCOPED_TRACE(nth);
    phone_->memory().FailPoolAllocation(nth);
    EXPECT_EQ(GptClone(h), -1);
    phone_->memory().FailPoolAllocation(0);
    EXPECT_EQ(NewSerial(), "GptClone: Out of memory!\n");
    EXPECT_EQ(Live(), live);
  }
  // 32 tables at once; the 33rd opens or clones to nothing, silently.
  std::vector<INT32> handles = {h};
  // Clones and opens alternate to show that both take their handles from the same set. The check
  // on the next line relies on each of them taking the lowest free number.
  for (int i = 1; i < GPT_MAX_TABLES; i++) handles.push_back(i % 2 ? GptClone(h) : GptOpen(0, nullptr, 0));
  for (int i = 0; i < GPT_MAX_TABLES; i++) EXPECT_EQ(handles[i], i);
  live = Live();
  EXPECT_EQ(GptClone(h), -1);
  EXPECT_EQ(GptOpen(0, nullptr, 0), -1);
  EXPECT_EQ(NewSerial(), "");
  EXPECT_EQ(Live(), live);
  // A freed handle is taken again first.
  GptClose(7);
  EXPECT_EQ(GptClone(h), 7);
}

TEST_F(Gptable512, TheCrcIsTheBootServicesCrc) {
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(GptCrc32(data.data(), 1000), Crc(data.data(), 1000));
  EXPECT_EQ(NewSerial(), "");
  EFI_BOOT_SERVICES *bs = phone_->core().BootServices();
  // The service pointer is swapped for one that always fails and put back right after the single
  // call, before the checks, because the rest of the phone uses the same table of services.
  auto real = bs->CalculateCrc32;
  bs->CalculateCrc32 = [](VOID *, UINTN, UINT32 *) -> EFI_STATUS { return EFI_INVALID_PARAMETER; };
  UINT32 crc = GptCrc32(data.data(), 1000);
  bs->CalculateCrc32 = real;
  // A failed calculation gives 0 and a message; the caller gets no other sign of it.
  EXPECT_EQ(crc, 0u);
  EXPECT_EQ(NewSerial(), "Error calculating CRC32!\n");
}

// ---- Edits ----

TEST_P(GptableTest, ARamdumpEntryIsAppendedWithTheFirmwareBit) {
  INT32 h = GptOpen(0, nullptr, 0);
  ASSERT_GE(h, 0);
  // A null name takes the template's name, "ramdump". The entry starts exactly where super ends,
  // at 576 KiB, so the first free byte is allowed.
  GptEntryRecord *r = GptAddEntry(h, nullptr, 576 * KiB, 128 * KiB, kRamdumpAttr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(NewSerial(), "");
  EXPECT_EQ(GptGetEntryCount(h), 5u);
  EXPECT_EQ(r, GptGetEntryAt(h, 4));
  EXPECT_EQ(r, GptFindEntry(h, "ramdump"));
  EXPECT_STREQ(r->Name, "ramdump");
  EXPECT_EQ(r->Index, 4u);
  EXPECT_EQ(r->Lun, 0u);
  EXPECT_EQ(r->Offset, 576 * KiB);
  EXPECT_EQ(r->Size, 128 * KiB);
  // Starts as all zeros, so the comparison of 128 bytes also shows that the unused part of the
  // name and the other attribute bits are zero.
  EFI_PARTITION_ENTRY expected{};
  expected.PartitionTypeGUID = kRamdumpType;
  expected.UniquePartitionGUID = kRamdumpUnique;
  expected.StartingLBA = 576 * KiB / bs_;
  // EndingLBA is inclusive: with 512-byte blocks the entry runs from LBA 1152 to 1408 - 1 = 1407.
  expected.EndingLBA = 704 * KiB / bs_ - 1;
  expected.Attributes = GPT_ATTR_FIRMWARE_ADDED;
  for (int i = 0; i < 7; i++) expected.PartitionName[i] = static_cast<CHAR16>("ramdump"[i]);
  EXPECT_EQ(std::memcmp(r->Raw, &expected, 128), 0);
  EXPECT_EQ(r->Raw, GptGetRawEntryAt(h, 4));
  ExpectRecordsMatchRaw(h);

  // Saved and read again, the entry is the same.
  std::vector<Rec> records = Records(h);
  ASSERT_EQ(GptSaveToDisk(h), 0);
  // Opened while h is still open. Two tables may stand for the same unit, and the second one shows
  // what the save really wrote.
  INT32 again = GptOpen(0, nullptr, 0);
  ASSERT_GE(again, 0);
  EXPECT_EQ(Records(again), records);
  EXPECT_EQ(NewSerial(), "");
}

TEST_F(Gptable512, AddingIsRefusedUnlessItIsARamdumpEntryInTheFreeTail) {
  // One byte past the last usable block: (2014 + 1) * 512 = 1031680. A partition may end exactly
  // here, and the cases below try this size and one block more.
  const uint64_t end = (LastUsable(512) + 1) * 512;  // the end of the free tail
  struct Case {
    const char *what;
    const char *name;
    uint64_t offset, size;
    const char *attributes;
    std::string serial;  // empty: added
    // The name an accepted add must store. Null and empty names both end up as this default, and
    // only cases with a name of their own give another one.
    const char *storedName = "ramdump";
  };
  // Two cases are about wrapping sums: the offset 2^64 - 4096 plus 8192 gives 4096, a small number
  // that a plain comparison with the end of the tail would accept. The other has a size of 2^64 -
  // 512. Both are whole blocks, so the block rule does not catch them first.
  const Case cases[] = {
      {"no attribute text", "ramdump", 576 * KiB, 64 * KiB, nullptr, "GptAddEntry: Permission denied!\n"},
      {"another type", "ramdump", 576 * KiB, 64 * KiB, "type=vexalind_misc", "GptAddEntry: Permission denied!\n"},
      {"the type in capitals", "ramdump", 576 * KiB, 64 * KiB, "TYPE=VEXALIND_RAMDUMP",
       "GptAddEntry: Permission denied!\n"},
      {"the type among other words", "ramdump", 576 * KiB, 64 * KiB, "a=1,type=vexalind_ramdump,b", ""},
      {"an empty name", "", 576 * KiB, 64 * KiB, kRamdumpAttr, ""},
      {"another name", "ramdump_padding_0", 576 * KiB, 64 * KiB, kRamdumpAttr, "", "ramdump_padding_0"},
      {"a name of 36 characters", "r23456789012345678901234567890123456", 576 * KiB, 64 * KiB, kRamdumpAttr, "",
       "r23456789012345678901234567890123456"},
      {"a name of 37 characters", "r234567890123456789012345678901234567", 576 * KiB, 64 * KiB, kRamdumpAttr,
       "GptAddEntry: partition name r234567890123456789012345678901234567 is too long!\n"},
      {"a name already there", "persist", 576 * KiB, 64 * KiB, kRamdumpAttr,
       "GptAddEntry: partition persist already exists!\n"},
      {"the template's offset 0", nullptr, 0, 64 * KiB, kRamdumpAttr, "GptAddEntry: not enough space!\n"},
      {"inside the last entry", nullptr, 576 * KiB - 512, 64 * KiB, kRamdumpAttr, "GptAddEntry: not enough space!\n"},
      {"up to the end of the tail", nullptr, 576 * KiB, end - 576 * KiB, kRamdumpAttr, ""},
      {"one block past the tail", nullptr, 576 * KiB, end - 576 * KiB + 512, kRamdumpAttr,
       "GptAddEntry: not enough space!\n"},
      {"the template's 66 GiB", nullptr, 576 * KiB, 0, kRamdumpAttr, "GptAddEntry: not enough space!\n"},
      {"an end that wraps around", nullptr, ~0ull - 4095, 8192, kRamdumpAttr, "GptAddEntry: not enough space!\n"},
      {"a size that wraps around", nullptr, 576 * KiB, ~0ull - 511, kRamdumpAttr, "GptAddEntry: not enough space!\n"},
      {"an offset inside a block", nullptr, 576 * KiB + 100, 64 * KiB, kRamdumpAttr,
       "GptAddEntry: offset and size must be whole blocks!\n"},
      {"a size of part of a block", nullptr, 576 * KiB, 64 * KiB + 1, kRamdumpAttr,
       "GptAddEntry: offset and size must be whole blocks!\n"},
      // The new entry is the last: one of 1 or 2 blocks would read back grown to the end of the unit.
      {"one block", nullptr, 576 * KiB, 512, kRamdumpAttr, "GptAddEntry: the last partition must be at least 3 blocks!\n"},
      {"two blocks", nullptr, 576 * KiB, 1024, kRamdumpAttr,
       "GptAddEntry: the last partition must be at least 3 blocks!\n"},
      {"three blocks", nullptr, 576 * KiB, 1536, kRamdumpAttr, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    INT32 h = GptOpen(0, nullptr, 0);
    ASSERT_GE(h, 0);
    // Taken before the add, so that a refusal can be shown to leave header and entries as they
    // were, with no half-made entry in the buffer.
    Bytes before = Snapshot(h);
    GptEntryRecord *r = GptAddEntry(h, c.name, c.offset, c.size, c.attributes);
    EXPECT_EQ(NewSerial(), c.serial);
    if (c.serial.empty()) {
      ASSERT_NE(r, nullptr);
      EXPECT_STREQ(r->Name, c.storedName);
      EXPECT_EQ(r->Size, c.size);
      EXPECT_EQ(GptGetEntryCount(h), 5u);
      ExpectRecordsMatchRaw(h);
    } else {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(GptGetEntryCount(h), 4u);
      EXPECT_EQ(Snapshot(h), before);
    }
    GptClose(h);
  }
}

TEST_F(Gptable512, AFullTableTakesNoEntryAndAFailedRecordArrayChangesNothing) {
  GptLayout full;
  for (int i = 0; i < 128; i++) {
    // 128 partitions of 8 blocks from LBA 128. The last one ends at LBA 1151, that is at 576 KiB,
    // so the add at 640 KiB has room enough and can fail only because the entry array is full.
    full.partitions.push_back({"p" + std::to_string(i), kDataType, Unique(static_cast<uint8_t>(i)),
                               128 + static_cast<uint64_t>(i) * 8, 8, 0});
  }
  gptable_test::SetUnit(0, Build(full));
  INT32 h = GptOpen(0, nullptr, 0);
  ASSERT_GE(h, 0);
  EXPECT_EQ(GptGetEntryCount(h), 128u);
  EXPECT_EQ(GptAddEntry(h, "ramdump", 640 * KiB, 64 * KiB, kRamdumpAttr), nullptr);
  EXPECT_EQ(NewSerial(), "AppendEntry: Gpt is full!\n");
  GptClose(h);

  gptable_test::SetUnit(0, original_);
  h = GptOpen(0, nullptr, 0);
  ASSERT_GE(h, 0);
  Bytes before = Snapshot(h);
  // The first allocation of an add is the larger record array. It must be made before the raw
  // entry or the count changes, which the unchanged snapshot below shows.
  phone_->memory().FailPoolAllocation(1);
  EXPECT_EQ(GptAddEntry(h, "ramdump", 576 * KiB, 64 * KiB, kRamdumpAttr), nullptr);
  phone_->memory().FailPoolAllocation(0);
  EXPECT_EQ(NewSerial(), "AppendEntry: Out of memory!\n");
  EXPECT_EQ(GptGetEntryCount(h), 4u);
  EXPECT_EQ(Snapshot(h), before);
  // The same add now works on the same handle, so the failed one left nothing in the way, not even
  // the name.
  EXPECT_NE(GptAddEntry(h, "ramdump", 576 * KiB, 64 * KiB, kRamdumpAttr), nullptr);
}

TEST_F(Gptable512, OnlyTheLastFirmwareAddedEntryCanBeDeleted) {
  INT32 h = GptOpen(0, nullptr, 0);
  ASSERT_GE(h, 0);
  ASSERT_NE(GptAddEntry(h, "ramdump", 576 * KiB, 64 * KiB, kRamdumpAttr), nullptr);
  // Entry 3 is firmware-added too, but not the last.
  GptGetRawEntryAt(h, 3)->Attributes |= GPT_ATTR_FIRMWARE_ADDED;
  struct Case {
    INT32 index;
    std::string serial;
  };
  // 5 is one past the last entry. 3 carries the bit but is not the last, and 0 is neither; both
  // conditions must hold for a delete.
  for (const Case &c : std::vector<Case>{{-1, "GptDeleteEntryAt: No found!\n"},
                                         {5, "GptDeleteEntryAt: No found!\n"},
                                         {3, "GptDeleteEntryAt: Permission denied!\n"},
                                         {0, "GptDeleteEntryAt: Permission denied!\n"}}) {
    EXPECT_EQ(GptDeleteEntryAt(h, c.index), -1) << c.index;
    EXPECT_EQ(NewSerial(), c.serial) << c.index;
  }
  EXPECT_EQ(GptDeleteEntry(h, "nope"), -1);
  EXPECT_EQ(NewSerial(), "GptDeleteEntry: partition nope not found!\n");
  EXPECT_EQ(GptGetEntryCount(h), 5u);

  // The last entry goes: its raw bytes are zero and the count drops.
  EFI_PARTITION_ENTRY *slot = GptGetRawEntryAt(h, 4);
  EXPECT_EQ(GptDeleteEntry(h, "ramdump"), 0);
  EXPECT_EQ(GptGetEntryCount(h), 4u);
  // The slot must be cleared and not only left out of the count, since a save writes the array at
  // its full 16 KiB and would otherwise put the old entry on the unit.
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(slot), reinterpret_cast<uint8_t *>(slot) + 128), Bytes(128, 0));
  EXPECT_EQ(GptFindEntry(h, "ramdump"), nullptr);
  // Now entry 3 is the last firmware-added one.
  EXPECT_EQ(GptDeleteEntryAt(h, 3), 0);
  EXPECT_EQ(GptGetEntryCount(h), 3u);
  // A last entry without the bit stays.
  EXPECT_EQ(GptDeleteEntryAt(h, 2), -1);
  EXPECT_EQ(NewSerial(), "GptDeleteEntryAt: Permission denied!\n");
  // The slot is taken again by the next entry.
  GptEntryRecord *r = GptAddEntry(h, "ramdump", 576 * KiB, 64 * KiB, kRamdumpAttr);
  ASSERT_NE(r, nullptr);
  // Index 3 because two entries are gone. The free space between persist, which ends at 320 KiB,
  // and the new entry at 576 KiB does no harm: entries need not touch.
  EXPECT_EQ(r->Index, 3u);
  EXPECT_EQ(r->Raw->Attributes, GPT_ATTR_FIRMWARE_ADDED);
  ExpectRecordsMatchRaw(h);
  GptClose(h);

  // Entry 0 never goes, even as the only, firmware-added entry.
  GptLayout one;
  one.partitions = {{"ramdump", kRamdumpType, Unique(9), 128, 128, GPT_ATTR_FIRMWARE_ADDED}};
  gptable_test::SetUnit(0, Build(one));
  h = GptOpen(0, nullptr, 0);
  ASSERT_GE(h, 0);
  EXPECT_EQ(GptDeleteEntryAt(h, 0), -1);
  EXPECT_EQ(GptDeleteEntry(h, "ramdump"), -1);
  // Deleting by index and by name ends in the same check, so the same message appears twice.
  EXPECT_EQ(NewSerial(), "GptDeleteEntryAt: Permission denied!\nGptDeleteEntryAt: Permission denied!\n");
  EXPECT_EQ(GptGetEntryCount(h), 1u);
}

TEST_P(GptableTest, OnlyTheLastEntryIsResizedAndOnlyInsideTheUnit) {
  const uint64_t start = 320 * KiB, end = (LastUsable(bs_) + 1) * bs_;
  struct Case {
    const char *what;
    INT32 index;
    uint64_t size;
    std::string serial;  // empty: resized
  };
  // The wrapping size ~0 - bs + 1 equals 2^64 minus one block. It is a whole number of blocks, and
  // start + size comes out one block below start, inside the unit, so the range check has to
  // notice the overflow itself.
  const Case cases[] = {
      {"a smaller last entry", 3, 64 * KiB, ""},
      {"up to the last usable block", 3, end - start, ""},
      {"one block more", 3, end - start + bs_, "GptResizeEntryAt: Out of range!\n"},
      {"an end that wraps around", 3, ~0ull - bs_ + 1, "GptResizeEntryAt: Out of range!\n"},
      // A last entry of 0, 1 or 2 blocks would read back grown to the end of the unit.
      {"an empty entry", 3, 0, "GptResizeEntryAt: the last partition must be at least 3 blocks!\n"},
      {"one block", 3, bs_, "GptResizeEntryAt: the last partition must be at least 3 blocks!\n"},
      {"two blocks", 3, 2 * bs_, "GptResizeEntryAt: the last partition must be at least 3 blocks!\n"},
      {"three blocks", 3, 3 * bs_, ""},
      {"part of a block", 3, 64 * KiB + 1, "GptResizeEntryAt: size must be whole blocks!\n"},
      {"not the last entry", 2, 64 * KiB, "GptResizeEntryAt: not allowed!\n"},
      {"no entry", 4, 64 * KiB, "GptResizeEntryAt: No found!\n"},
      {"a negative index", -1, 64 * KiB, "GptResizeEntryAt: No found!\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    INT32 h = GptOpen(0, nullptr, 0);
    ASSERT_GE(h, 0);
    Bytes before = Snapshot(h);
    INT32 result = GptResizeEntryAt(h, c.index, c.size);
    EXPECT_EQ(NewSerial(), c.serial);
    if (c.serial.empty()) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(GptGetEntryAt(h, 3)->Size, c.size);
      // The end follows from the start and the new size: 64 KiB with 512-byte blocks gives 640 +
      // 128 - 1 = 767.
      EXPECT_EQ(GptGetRawEntryAt(h, 3)->EndingLBA, start / bs_ + c.size / bs_ - 1);
      ExpectRecordsMatchRaw(h);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(Snapshot(h), before);
    }
    GptClose(h);
  }
  INT32 h = GptOpen(0, nullptr, 0);
  EXPECT_EQ(GptResizeEntry(h, "nope", 64 * KiB), -1);
  EXPECT_EQ(NewSerial(), "GptResizeEntry: partition nope not found!\n");
  // Found by name, but persist is entry 2 of 4. The message comes from the resize by index, to
  // which the name lookup leads.
  EXPECT_EQ(GptResizeEntry(h, "persist", 64 * KiB), -1);
  EXPECT_EQ(NewSerial(), "GptResizeEntryAt: not allowed!\n");
  EXPECT_EQ(GptResizeEntry(h, "super", 128 * KiB), 0);
  EXPECT_EQ(GptGetEntryAt(h, 3)->Size, 128 * KiB);
}

// A last entry that ends at most one block after it starts is read as "grow to the end of the unit" (the form
// tables of the earlier stage use), so no edit may leave a last entry of 0, 1 or 2 blocks: the next read
// would report another size than the edit did. Every edit that is allowed reads back with its size.
TEST_P(GptableTest, NoEditLeavesALastEntryThatTheNextReadWouldGrow) {
  auto at = [this](uint64_t kib) { return kib * KiB / bs_; };
  const std::string tooSmall = "the last partition must be at least 3 blocks!\n";
  struct Case {
    const char *what;
    uint64_t tinyBlocks;  // of "tiny", the entry before the firmware-added "ramdump" at the end
    // Returns 0 or -1 for all kinds of edits. An add returns a record pointer, so those cases turn
    // it into the same two values.
    std::function<INT32(INT32, uint32_t)> edit;
    std::string serial;         // empty: allowed
    const char *last = nullptr;  // allowed: the last entry then, with its size in blocks
    uint64_t lastBlocks = 0;
  };
  const Case cases[] = {
      {"resize to 0 blocks", 8, [](INT32 h, uint32_t) { return GptResizeEntry(h, "ramdump", 0); },
       "GptResizeEntryAt: " + tooSmall},
      {"resize to 1 block", 8, [](INT32 h, uint32_t bs) { return GptResizeEntry(h, "ramdump", bs); },
       "GptResizeEntryAt: " + tooSmall},
      {"resize to 2 blocks", 8, [](INT32 h, uint32_t bs) { return GptResizeEntry(h, "ramdump", 2 * bs); },
       "GptResizeEntryAt: " + tooSmall},
      {"resize to 3 blocks", 8, [](INT32 h, uint32_t bs) { return GptResizeEntry(h, "ramdump", 3 * bs); }, "",
       "ramdump", 3},
      {"add 1 block", 8,
       [](INT32 h, uint32_t bs) { return GptAddEntry(h, "extra", 832 * KiB, bs, kRamdumpAttr) ? 0 : -1; },
       "GptAddEntry: " + tooSmall},
      {"add 2 blocks", 8,
       [](INT32 h, uint32_t bs) { return GptAddEntry(h, "extra", 832 * KiB, 2 * bs, kRamdumpAttr) ? 0 : -1; },
       "GptAddEntry: " + tooSmall},
      {"add 3 blocks", 8,
       [](INT32 h, uint32_t bs) { return GptAddEntry(h, "extra", 832 * KiB, 3 * bs, kRamdumpAttr) ? 0 : -1; }, "",
       "extra", 3},
      {"delete after 1 block", 1, [](INT32 h, uint32_t) { return GptDeleteEntry(h, "ramdump"); },
       "GptDeleteEntryAt: partition tiny would be the last and is below 3 blocks!\n"},
      {"delete after 2 blocks", 2, [](INT32 h, uint32_t) { return GptDeleteEntry(h, "ramdump"); },
       "GptDeleteEntryAt: partition tiny would be the last and is below 3 blocks!\n"},
      {"delete after 3 blocks", 3, [](INT32 h, uint32_t) { return GptDeleteEntry(h, "ramdump"); }, "", "tiny", 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    GptLayout layout = Layout(bs_);
    // As long as ramdump follows it, tiny is read with its real size even at 1 or 2 blocks,
    // because only the last entry grows. Deleting ramdump would make it the last, which is why the
    // delete looks at the size of the entry before it.
    layout.partitions.push_back({"tiny", kDataType, Unique(5), at(640), c.tinyBlocks, 0});
    // Ends at 768 KiB, so the cases that add "extra" at 832 KiB have free space there and can fail
    // only because of the size.
    layout.partitions.push_back({"ramdump", kRamdumpType, Unique(6), at(704), at(64), GPT_ATTR_FIRMWARE_ADDED});
    gptable_test::SetUnit(0, Build(layout));
    INT32 h = OpenExpecting("");
    ASSERT_GE(h, 0);
    Bytes before = Snapshot(h);
    INT32 result = c.edit(h, bs_);
    EXPECT_EQ(NewSerial(), c.serial);
    if (!c.serial.empty()) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(Snapshot(h), before);
      GptClose(h);
      continue;
    }
    ASSERT_EQ(result, 0);
    GptEntryRecord *last = GptGetEntryAt(h, static_cast<INT32>(GptGetEntryCount(h)) - 1);
    EXPECT_STREQ(last->Name, c.last);
    EXPECT_EQ(last->Size, c.lastBlocks * bs_);
    ASSERT_EQ(GptSaveToDisk(h), 0);
    // Collected before the close, then compared with what a new read of the unit gives. If the
    // last entry had been left too short, its size would differ here.
    std::vector<Rec> saved = Records(h);
    GptClose(h);
    EXPECT_EQ(RecordsAfterReboot(), saved);
  }
}

TEST_P(GptableTest, AResetTableIsSizeNeutralWithBothCrcsRight) {
  INT32 h = GptOpen(0, nullptr, 0);
  ASSERT_GE(h, 0);
  EXPECT_EQ(GptReset(h), 0);
  Bytes snap = Snapshot(h);
  auto hdr = Get<EFI_PARTITION_TABLE_HEADER>(snap, bs_);
  // With these two fields at 0 the table no longer depends on the size of the unit. A reader works
  // out the last usable block from the unit itself.
  EXPECT_EQ(hdr.AlternateLBA, 0u);
  EXPECT_EQ(hdr.LastUsableLBA, 0u);
  auto last = Get<EFI_PARTITION_ENTRY>(snap, 2 * bs_ + 3 * 128);
  // An end one below the start is the short form: the next open grows this entry to the last
  // usable block of the unit it is then on.
  EXPECT_EQ(last.EndingLBA, last.StartingLBA - 1);
  EXPECT_EQ(hdr.PartitionEntryArrayCRC32, Crc(snap.data() + 2 * bs_, 4 * 128));
  auto zeroed = hdr;
  // The CRC field counts as zero in its own calculation, so it is cleared in a copy before the 92
  // bytes of the header are summed.
  zeroed.HeaderCRC32 = 0;
  EXPECT_EQ(hdr.HeaderCRC32, Crc(&zeroed, 92));
  // Nothing fits a reset table.
  EXPECT_EQ(GptResizeEntryAt(h, 3, 64 * KiB), -1);
  EXPECT_EQ(GptAddEntry(h, "ramdump", 576 * KiB, 64 * KiB, kRamdumpAttr), nullptr);
  EXPECT_EQ(NewSerial(), "GptResizeEntryAt: Out of range!\nGptAddEntry: not enough space!\n");
}

TEST_P(GptableTest, TheValidatorJudgesTheWholeBuffer) {
  INT32 h = GptOpen(0, nullptr, 0);
  ASSERT_GE(h, 0);
  // Bit 0 of the validator's answer decides.
  for (auto [answer, result] : {std::pair{BOOLEAN(1), 0}, {BOOLEAN(0), -1}, {BOOLEAN(2), -1}, {BOOLEAN(3), 0}}) {
    gValidatorAnswer = answer;
    // 2 is non-zero and still means refused, 3 has the low bit set and means accepted. A plain
    // test for non-zero would get 2 wrong.
    EXPECT_EQ(GptValidate(Capture, h), result) << int(answer);
  }
  EXPECT_EQ(gSeen.size(), bs_ == 512 ? 24576u : 32768u);
  // A missing validator counts as a refusal, with no message.
  EXPECT_EQ(GptValidate(nullptr, h), -1);
  EXPECT_EQ(NewSerial(), "");
}

// ---- Saving ----

TEST_P(GptableTest, ASaveWritesThePrimaryUpToTheFirstUsableBlockThenTheBackup) {
  INT32 h = GptOpen(0, nullptr, 0);
  ASSERT_GE(h, 0);
  ASSERT_EQ(GptSaveToDisk(h), 0);
  // With 512-byte blocks: 34 blocks from LBA 0, the 16 KiB array at LBA 2015, then the header at
  // LBA 2047. The backup header comes last and in a write of its own, and the power-cut tests
  // below count the writes in this order.
  std::vector<FakeWrite> expected = {
      {0, 0, FirstUsable(bs_) * bs_}, {0, BackupArrayLba() * bs_, 16384}, {0, LastLba() * bs_, bs_}};
  EXPECT_EQ(gFake.written, expected);
  // The table did not change: the unit holds the same bytes as before.
  EXPECT_TRUE(Unit() == original_);
  EXPECT_EQ(NewSerial(), "");
}

TEST_P(GptableTest, ASaveLeavesTheBytesOfAPartitionThatStartsAtTheFirstUsableBlock) {
  GptLayout layout = Layout(bs_);
  // boot_a moves to the first usable block and keeps its 64 KiB, which still ends before boot_b at
  // 128 KiB.
  layout.partitions[0].firstLba = FirstUsable(bs_);
  gptable_test::SetUnit(0, Build(layout));
  INT32 h = GptOpen(0, nullptr, 0);
  ASSERT_GE(h, 0);
  // The partition is written after the table was read.
  for (uint64_t at = FirstUsable(bs_) * bs_; at < 64 * KiB; at++) Unit()[at] = static_cast<uint8_t>(at * 13 + 1);
  Bytes written = Unit();
  ASSERT_NE(GptAddEntry(h, "ramdump", 576 * KiB, 64 * KiB, kRamdumpAttr), nullptr);
  ASSERT_EQ(GptSaveToDisk(h), 0);
  EXPECT_TRUE(std::equal(written.begin() + FirstUsable(bs_) * bs_, written.begin() + 64 * KiB,
                         Unit().begin() + FirstUsable(bs_) * bs_));
}

TEST_P(GptableTest, APrimaryWriteNeverGoesPastTheBytesTheBufferHolds) {
  // A first usable block inside the buffer's window ends the write there; one beyond it, at the window.
  const uint64_t window = bs_ == 512 ? 24576 : 32768;
  // With 512-byte blocks these are first usable blocks 35, 48, 49 and 128, and write lengths of
  // 17920, then three times 24576. The last two would ask for more bytes than the buffer has.
  // boot_a starts at 64 KiB, so even the largest value leaves all entries in range.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {FirstUsable(bs_) + 1, (FirstUsable(bs_) + 1) * bs_}, {window / bs_, window}, {window / bs_ + 1, window},
      {64 * KiB / bs_, window}};
  for (auto [first, length] : cases) {
    SCOPED_TRACE(first);
    gptable_test::SetUnit(0, original_);
    TableCopy p = TableCopy::Primary(Unit(), bs_);
    p.h.FirstUsableLBA = first;
    p.Store();
    // Both copies get the same first usable block, so they still describe the same table and the
    // save starts with the primary, which the check on the first write relies on.
    TableCopy b = TableCopy::Backup(Unit(), bs_);
    b.h.FirstUsableLBA = first;
    b.Store();
    gFake.written.clear();
    INT32 h = GptOpen(0, nullptr, 0);
    ASSERT_GE(h, 0);
    ASSERT_EQ(GptSaveToDisk(h), 0);
    ASSERT_EQ(gFake.written.size(), 3u);
    EXPECT_EQ(gFake.written[0], (FakeWrite{0, 0, length}));
    GptClose(h);
  }
}

TEST_P(GptableTest, ATableFromAnImageIsSavedWithItsProtectiveMbr) {
  // The unit held no table at all; the image's table is written to it and read from it again.
  Bytes image = Image(original_);
  gptable_test::SetUnit(0, Bytes(kUnitBytes, 0));
  INT32 h = GptOpen(0, image.data(), image.size());
  ASSERT_GE(h, 0);
  ASSERT_EQ(GptSaveToDisk(h), 0);
  // The image's first block goes to the unit with the rest. Without it the next open would stop at
  // the MBR check.
  EXPECT_EQ(Bytes(Unit().begin(), Unit().begin() + bs_), korsim::GptProtectiveMbr(bs_));
  INT32 again = GptOpen(0, nullptr, 0);
  ASSERT_GE(again, 0);
  EXPECT_EQ(NewSerial(), "");
  EXPECT_EQ(Records(again), Records(h));
  // Equal over the whole unit: the backup was made from the image's primary alone, and nothing was
  // written between the two copies.
  EXPECT_TRUE(Unit() == original_);
}

TEST_P(GptableTest, SavedEditsReadBackTheSameAndPassTheHostReader) {
  INT32 h = GptOpen(0, nullptr, 0);
  ASSERT_GE(h, 0);
  ASSERT_EQ(GptResizeEntry(h, "super", 128 * KiB), 0);
  ASSERT_NE(GptAddEntry(h, "ramdump", 448 * KiB, 128 * KiB, kRamdumpAttr), nullptr);
  ASSERT_NE(GptAddEntry(h, "ramdump_padding_0", 576 * KiB, 64 * KiB, kRamdumpAttr), nullptr);
  // Adding an entry and deleting it again must leave no trace: the host reader below has to find 5
  // entries and not 6.
  ASSERT_EQ(GptDeleteEntry(h, "ramdump_padding_0"), 0);
  std::vector<Rec> records = Records(h);
  ASSERT_EQ(GptSaveToDisk(h), 0);
  INT32 again = GptOpen(0, nullptr, 0);
  ASSERT_GE(again, 0);
  EXPECT_EQ(Records(again), records);
  // After a save the open table matches what a fresh read gives, CRCs included, so the same handle
  // can go on being used.
  EXPECT_EQ(Snapshot(again), Snapshot(h));
  std::string error;
  // The host's reader is separate from the code under test, so an error that writing and reading
  // have in common would show here.
  std::optional<korsim::GptRead> read = korsim::ReadGpt(Unit(), bs_, &error);
  ASSERT_TRUE(read) << error;
  ASSERT_EQ(read->entries.size(), 5u);
  EXPECT_EQ(korsim::GptEntryName(read->entries[4]), "ramdump");
  // The backup header: MyLBA and AlternateLBA exchanged, its array before the last LBA, both CRCs right.
  TableCopy b = TableCopy::Backup(Unit(), bs_);
  EXPECT_EQ(b.h.MyLBA, LastLba());
  EXPECT_EQ(b.h.AlternateLBA, 1u);
  EXPECT_EQ(b.h.PartitionEntryLBA, BackupArrayLba());
  EXPECT_EQ(b.h.PartitionEntryArrayCRC32, Crc(Unit().data() + BackupArrayLba() * bs_, 5 * 128));
  auto zeroed = b.h;
  zeroed.HeaderCRC32 = 0;
  EXPECT_EQ(b.h.HeaderCRC32, Crc(&zeroed, 92));
  // Compares the full 16 KiB and not only the used entries, so leftovers behind entry 4 would be
  // seen too.
  EXPECT_TRUE(std::equal(Unit().begin() + 2 * bs_, Unit().begin() + 2 * bs_ + 16384,
                         Unit().begin() + BackupArrayLba() * bs_));
  EXPECT_EQ(NewSerial(), "");
}

TEST_P(GptableTest, AFailedSaveSaysWhichCopyFailed) {
  struct Case {
    uint64_t failWrite;
    std::string serial;
    size_t written;
  };
  // The first write is the primary; the second and third are the backup's array and its header. A
  // failed write is not recorded, so 0, 1 and 2 writes reached the unit.
  for (const Case &c : {Case{1, "Error writing primary GPT!\n", 0}, Case{2, "Error writing backup GPT!\n", 1},
                        Case{3, "Error writing backup GPT!\n", 2}}) {
    SCOPED_TRACE(c.failWrite);
    Reboot();
    // failWrite is compared with the number of calls so far, so the count has to start from 0 in
    // each case.
    gFake.writes = 0;
    gFake.written.clear();
    gFake.failWrite = c.failWrite;
    INT32 h = GptOpen(0, nullptr, 0);
    ASSERT_GE(h, 0);
    EXPECT_EQ(GptSaveToDisk(h), -1);
    EXPECT_EQ(NewSerial(), c.serial);
    EXPECT_EQ(gFake.written.size(), c.written);
    GptClose(h);
  }
  // Out of memory for the backup header or for the look at both copies on the unit: nothing is written.
  Reboot();
  gFake.written.clear();
  INT32 h = GptOpen(0, nullptr, 0);
  ASSERT_GE(h, 0);
  // A save makes all of its six allocations before its first write. Running out of memory can
  // therefore not leave the unit with one new and one old copy.
  for (unsigned nth = 1; nth <= 6; nth++) {
    SCOPED_TRACE(nth);
    phone_->memory().FailPoolAllocation(nth);
    EXPECT_EQ(GptSaveToDisk(h), -1);
    phone_->memory().FailPoolAllocation(0);
    EXPECT_EQ(NewSerial(), "GptSaveToDisk: Out of memory!\n");
  }
  EXPECT_TRUE(gFake.written.empty());
  EXPECT_EQ(GptSaveToDisk(h), 0);
}

TEST_P(GptableTest, WhileTheBackupIsDamagedItIsWrittenBeforeThePrimary) {
  // Only the backup header is cleared; its array stays as it was. A backup without a good header
  // already counts as damaged.
  std::fill(Unit().begin() + LastLba() * bs_, Unit().end(), 0);
  INT32 h = GptOpen(0, nullptr, 0);
  ASSERT_GE(h, 0);
  ASSERT_EQ(GptSaveToDisk(h), 0);
  // The primary is the only good copy here. If it were written first and the power failed in the
  // middle, no readable table would be left, so the backup is made good before the primary is
  // touched.
  std::vector<FakeWrite> expected = {
      {0, BackupArrayLba() * bs_, 16384}, {0, LastLba() * bs_, bs_}, {0, 0, FirstUsable(bs_) * bs_}};
  EXPECT_EQ(gFake.written, expected);
  EXPECT_TRUE(Unit() == original_);
}

TEST_F(GptableDeathTest, ASaveOnAUnitThatShrankBelowTheTableStops) {
  INT32 h = GptOpen(0, nullptr, 0);
  ASSERT_GE(h, 0);
  // 2015 blocks make LBA 2014 the last one, which is exactly the last usable block of the open
  // table. The backup header would fall on partition space, and the save stops with an assertion
  // before that.
  gFake.state.Public.LuBlocks[0] = LastUsable(512) + 1;
  EXPECT_EXIT(GptSaveToDisk(h), ::testing::ExitedWithCode(korsim::kExitPoweredOff),
              "korsim: powered off: ASSERT Gptable \\+676: Hdr->BackupLba > Hdr->LastUsableLba");
}

// ---- The backup copy ----

TEST_P(GptableTest, ADamagedPrimaryIsReadFromTheBackupAndTheNextSaveRestoresIt) {
  // Bytes between the entry array and the first partition, which the buffer mirrors on small blocks.
  for (uint64_t at = 2 * bs_ + 16384; at < 64 * KiB; at++) original_[at] = static_cast<uint8_t>(at ^ 0x5A);
  gptable_test::SetUnit(0, original_);
  INT32 intact = GptOpen(0, nullptr, 0);
  ASSERT_GE(intact, 0);
  // The buffer of a table read from a good primary. A table rebuilt from the backup must be equal
  // to it in every byte, header fields and mirrored partition bytes included.
  const Bytes snapshot = Snapshot(intact);
  GptClose(intact);

  for (const Damage &d : Damages(bs_)) {
    if (d.primaryMessages.empty()) continue;
    SCOPED_TRACE(d.what);
    Reboot();
    gptable_test::SetUnit(0, original_);
    TableCopy p = TableCopy::Primary(Unit(), bs_);
    d.apply(p);
    p.Store(d.fixCrc);
    INT32 h = GptOpen(0, nullptr, 0);
    ASSERT_GE(h, 0);
    EXPECT_EQ(NewSerial(), d.primaryMessages + kUsingBackup);
    EXPECT_EQ(Records(h), Expected(Layout(bs_), bs_));
    EXPECT_EQ(Snapshot(h), snapshot);
    // The list of writes is kept over all cases, so it is cleared to make the first element the
    // first write of this save.
    gFake.written.clear();
    ASSERT_EQ(GptSaveToDisk(h), 0);
    EXPECT_EQ(gFake.written[0].offset, 0u);  // the backup is good: the primary goes first
    EXPECT_TRUE(Unit() == original_);
    GptClose(h);
  }
}

TEST_P(GptableTest, ReadErrorsOfThePrimaryAreServedByTheBackup) {
  struct Case {
    const char *what;
    uint64_t failRead;
    bool damagedPrimary;
    std::string serial;  // empty: refused silently
    bool tailZero = false;
  };
  // The reads of an open come in a fixed order: MBR, primary header, primary array. When the
  // primary header is bad its array is not read, so the third and fourth reads are the backup's
  // header and array and the fifth fetches the bytes behind the array. A failed read of the
  // primary prints no message of its own.
  const Case cases[] = {
      {"the MBR", 1, false, ""},
      {"the primary header", 2, false, kUsingBackup},
      {"the primary array", 3, false, kUsingBackup},
      {"the backup header", 3, true, "Invalid GPT Header CRC32!\n" + kHeader + kBackupDamaged},
      {"the backup array", 4, true, "Invalid GPT Header CRC32!\n" + kHeader + kBackupDamaged},
      {"the bytes after the array", 5, true, "Invalid GPT Header CRC32!\n" + kHeader + kUsingBackup, true},
  };
  // These bytes are set to 0xA5 to tell the two outcomes apart: read from the unit they keep this
  // value, and after a failed fifth read they must be 0. That failure does not refuse the table,
  // because the bytes are not part of it.
  for (uint64_t at = 2 * bs_ + 16384; at < 64 * KiB; at++) original_[at] = 0xA5;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Reboot();
    gptable_test::SetUnit(0, original_);
    if (c.damagedPrimary) {
      TableCopy p = TableCopy::Primary(Unit(), bs_);
      p.h.HeaderCRC32 ^= 1;
      p.Store(false);
    }
    gFake.reads = 0;
    gFake.failRead = c.failRead;
    INT32 h = GptOpen(0, nullptr, 0);
    gFake.failRead = 0;
    if (c.serial == kUsingBackup || c.tailZero) {
      ASSERT_GE(h, 0);
      EXPECT_EQ(NewSerial(), c.serial);
      EXPECT_EQ(Records(h), Expected(Layout(bs_), bs_));
      Bytes snap = Snapshot(h);
      uint8_t tail = c.tailZero ? 0x00 : 0xA5;
      EXPECT_TRUE(std::all_of(snap.begin() + 2 * bs_ + 16384, snap.end(), [tail](uint8_t b) { return b == tail; }));
      GptClose(h);
    } else {
      ExpectRefused(h, c.serial);
    }
  }
}

TEST_P(GptableTest, TheBackupIsHeldToTheSameRules) {
  std::vector<Damage> damages = Damages(bs_);
  // This text is never compared. It only has to be non-empty, which marks the case as refused. An
  // AlternateLBA of 2 would be accepted in a check of the header alone, but the backup has to
  // point back to LBA 1.
  damages.push_back({"AlternateLBA not 1", [](TableCopy &c) { c.h.AlternateLBA = 2; }, "backup only"});
  damages.push_back({"the primary's place", [](TableCopy &c) {
                       c.h.MyLBA = 1;
                       c.h.PartitionEntryLBA = 2;
                     },
                     "backup only"});
  for (const Damage &d : damages) {
    SCOPED_TRACE(d.what);
    RebootWithDamagedPrimary();
    TableCopy b = TableCopy::Backup(Unit(), bs_);
    d.apply(b);
    b.Store(d.fixCrc);
    INT32 h = GptOpen(0, nullptr, 0);
    std::string primary = "Invalid GPT Header CRC32!\n" + kHeader;
    if (d.primaryMessages.empty()) {
      ASSERT_GE(h, 0);
      EXPECT_EQ(NewSerial(), primary + kUsingBackup);
      EXPECT_EQ(Records(h), Expected(Layout(bs_), bs_));
      EFI_PARTITION_TABLE_HEADER hdr = SnapshotHeader(h);
      // The backup header is turned into a primary one in memory: its own place, the other copy's
      // place and the array's place are all rewritten, so the table can be edited and saved like
      // any other.
      EXPECT_EQ(hdr.MyLBA, 1u);
      EXPECT_EQ(hdr.AlternateLBA, LastLba());
      EXPECT_EQ(hdr.PartitionEntryLBA, 2u);
      EXPECT_EQ(hdr.LastUsableLBA, LastUsable(bs_));
      GptClose(h);
    } else {
      // For the backup there is a single message whatever the reason, while the primary's messages
      // name the check that failed.
      ExpectRefused(h, primary + kBackupDamaged);
    }
  }
}

// The backup header says where its array lies; other tools keep an array of just the used entries right
// before the header. It must lie after the last usable block (the stored one and this system's, so that no
// partition overlaps it) and wholly before the header, inside the unit.
TEST_P(GptableTest, TheBackupArrayIsReadWhereItsHeaderPlacesIt) {
  const uint64_t last = LastLba(), lastUsable = LastUsable(bs_);
  // Rounded up to whole blocks. The four entries are 512 bytes, which is one block at both block
  // sizes.
  const uint64_t arrayBlocks = (4 * 128 + bs_ - 1) / bs_;  // the layout's four entries
  struct Case {
    const char *what;
    uint64_t arrayLba;
    uint64_t storedLastUsable;  // the backup header's own
    bool read;
  };
  // In the wrapping case the LBA is 2^64 divided by the block size, so multiplied out it gives
  // byte offset 0, the start of the unit. The bounds must be checked in blocks, before the
  // multiplication.
  const Case cases[] = {
      {"just before the header", last - arrayBlocks, lastUsable, true},
      {"right after the last usable block", lastUsable + 1, lastUsable, true},
      {"after a smaller stored last usable block", lastUsable + 1, lastUsable - 7, true},
      {"right after a larger stored last usable block", last - arrayBlocks, last - arrayBlocks - 1, true},
      {"at the last usable block", lastUsable, lastUsable - 7, false},
      {"at the stored last usable block", last - arrayBlocks, last - arrayBlocks, false},
      {"inside the partitions", 100, lastUsable, false},
      {"at the primary's place", 2, lastUsable, false},
      {"running into the header", last - arrayBlocks + 1, lastUsable, false},
      {"at the header", last, lastUsable, false},
      {"past the unit", last + 5, lastUsable, false},
      {"whose byte offset wraps around", ~0ull / bs_ + 1, lastUsable, false},
      {"at the largest block number", ~0ull, lastUsable, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RebootWithDamagedPrimary();
    // Move the backup array: the old place is cleared, the new one holds the used entries.
    TableCopy b = TableCopy::Backup(Unit(), bs_);
    // Saved first, because the next line clears the old place up to the backup header, and some of
    // the new places lie inside that range.
    Bytes entries(Unit().begin() + b.arrayLba * bs_, Unit().begin() + b.arrayLba * bs_ + 4 * 128);
    std::fill(Unit().begin() + b.arrayLba * bs_, Unit().begin() + last * bs_, 0);
    // The entries are really put at the forbidden places too, so the array's CRC is right there
    // and only the position can be the reason for the refusal. From the header on nothing is
    // copied, as that would overwrite the header or run past the unit.
    if (c.arrayLba < last) std::copy(entries.begin(), entries.end(), Unit().begin() + c.arrayLba * bs_);
    b.h.PartitionEntryLBA = c.arrayLba;
    b.h.LastUsableLBA = c.storedLastUsable;
    b.Store();
    INT32 h = GptOpen(0, nullptr, 0);
    std::string primary = "Invalid GPT Header CRC32!\n" + kHeader;
    if (c.read) {
      ASSERT_GE(h, 0);
      EXPECT_EQ(NewSerial(), primary + kUsingBackup);
      EXPECT_EQ(Records(h), Expected(Layout(bs_), bs_));
      EFI_PARTITION_TABLE_HEADER hdr = SnapshotHeader(h);
      EXPECT_EQ(hdr.PartitionEntryLBA, 2u);
      EXPECT_EQ(hdr.LastUsableLBA, lastUsable);
      // The next save puts both copies in this system's places.
      ASSERT_EQ(GptSaveToDisk(h), 0);
      GptClose(h);
      // Load found this header in the last block, and it now gives the usual array place again,
      // wherever the tool had put the array.
      EXPECT_EQ(TableCopy::Backup(Unit(), bs_).h.PartitionEntryLBA, BackupArrayLba());
      EXPECT_EQ(RecordsAfterReboot(), Expected(Layout(bs_), bs_));
    } else {
      ExpectRefused(h, primary + kBackupDamaged);
    }
  }
}

TEST_P(GptableTest, OnlyTheUnitReaderFallsBack) {
  Bytes unit = original_;
  TableCopy p = TableCopy::Primary(unit, bs_);
  p.h.HeaderCRC32 ^= 1;
  p.Store(false);
  Bytes image = Image(unit);
  ExpectRefused(GptOpen(0, image.data(), image.size()), "Invalid GPT Header CRC32!\n" + kHeader);
  // Unit 0 still holds a good backup in this test. With no read made, the refusal of the image
  // cannot have used it.
  EXPECT_EQ(gFake.reads, 0u);
}

// The edits that the power-cut tests make between two saves, with the table each of them needs to
// start from.
struct Edit {
  const char *what;
  bool firmwareTail;  // the table starts with a firmware-added "ramdump" at its end
  std::function<bool(INT32)> apply;
};

std::vector<Edit> Edits() {
  return {
      {"append", false,
       [](INT32 h) { return GptAddEntry(h, "ramdump", 576 * KiB, 128 * KiB, kRamdumpAttr) != nullptr; }},
      {"resize", false, [](INT32 h) { return GptResizeEntry(h, "super", 192 * KiB) == 0; }},
      {"delete", true, [](INT32 h) { return GptDeleteEntry(h, "ramdump") == 0; }},
  };
}

GptLayout EditLayout(uint32_t bs, const Edit &edit) {
  GptLayout layout = Layout(bs);
  if (edit.firmwareTail) {
    // The bit is what allows the delete. The entry is at the same place as the one the append edit
    // makes, so append and delete pass through the same two tables in opposite directions.
    layout.partitions.push_back(
        {"ramdump", kRamdumpType, kRamdumpUnique, 576 * KiB / bs, 128 * KiB / bs, GPT_ATTR_FIRMWARE_ADDED});
  }
  return layout;
}

TEST_P(GptableTest, APowerCutAtAnyBlockOfASaveLeavesTheOldOrTheNewTable) {
  for (const Edit &edit : Edits()) {
    SCOPED_TRACE(edit.what);
    const Bytes before = Build(EditLayout(bs_, edit));
    gptable_test::SetUnit(0, before);
    INT32 h = GptOpen(0, nullptr, 0);
    ASSERT_GE(h, 0);
    // The only results allowed after a cut are these records and those taken after the edit. Both
    // come from the open table before anything is written.
    const std::vector<Rec> oldTable = Records(h);
    ASSERT_TRUE(edit.apply(h));
    const std::vector<Rec> newTable = Records(h);
    GptClose(h);
    // With 512-byte blocks 34, 32 and 1. This has to match the order and lengths of a save with a
    // good backup, or some cut positions would not be tried.
    const uint64_t blocks[] = {FirstUsable(bs_), 16384 / bs_, 1};  // the blocks of each write of a save
    for (uint64_t write = 1; write <= 3; write++) {
      // Runs from no block to all blocks. In the last round all the data has arrived but the write
      // still reports an error, as when the power fails right after it.
      for (uint64_t keep = 0; keep <= blocks[write - 1]; keep++) {
        SCOPED_TRACE("write " + std::to_string(write) + " keeps " + std::to_string(keep) + " blocks");
        Reboot();
        gptable_test::SetUnit(0, before);
        h = GptOpen(0, nullptr, 0);
        ASSERT_GE(h, 0);
        ASSERT_TRUE(edit.apply(h));
        // Opening and editing write nothing, but earlier rounds did, so the count is set to 0 to
        // make tearWrite mean the save's own first, second or third write.
        gFake.writes = 0;
        gFake.tearWrite = write;
        gFake.tearKeep = keep;
        EXPECT_EQ(GptSaveToDisk(h), -1);
        GptClose(h);
        NewSerial();
        std::vector<Rec> after = RecordsAfterReboot();
        // For the append with 512-byte blocks, a cut after 2 or 3 blocks leaves a new header whose
        // fifth entry, in LBA 3, is still missing. The array CRC fails and the old backup serves.
        // From 4 blocks on the new primary is good. Once the first write is complete, only the new
        // table may be read.
        if (write == 1) {
          EXPECT_TRUE(after == oldTable || after == newTable) << ::testing::PrintToString(after);
        } else {
          EXPECT_EQ(after, newTable);
        }
        // A complete save from there leaves two good copies again.
        h = GptOpen(0, nullptr, 0);
        ASSERT_GE(h, 0);
        ASSERT_EQ(GptSaveToDisk(h), 0);
        GptClose(h);
        ASSERT_TRUE(korsim::ReadGpt(Unit(), bs_));
        TableCopy p = TableCopy::Primary(Unit(), bs_);
        p.h.HeaderCRC32 ^= 1;
        p.Store(false);
        // With the primary spoiled the backup has to give the same records, which shows that the
        // save after the cut brought both copies up to date and not only the one that had been
        // read.
        EXPECT_EQ(RecordsAfterReboot(), after);
        NewSerial();
      }
    }
  }
}

TEST_P(GptableTest, ASecondPowerCutAfterATornBackupStillLeavesATable) {
  // Save A is cut inside its backup writes; save B, from the table A that is read next, is cut at any block
  // of any of its writes.
  const Edit append = Edits()[0];
  // In these three cuts the backup header is still the old one, and the append does not change the
  // four entries it covers, so the backup can still read as the table before save A. Falling back
  // to it later would give neither A nor B, so save B has to renew the backup first.
  const std::vector<std::pair<uint64_t, uint64_t>> firstCuts = {{2, 0}, {2, 8192 / bs_}, {3, 0}};
  for (auto [firstWrite, firstKeep] : firstCuts) {
    for (uint64_t write = 1; write <= 3; write++) {
      // The order is turned round compared with the test above: write 1 is the backup array, write
      // 2 the backup header and write 3 the primary.
      uint64_t blocks = write == 3 ? FirstUsable(bs_) : write == 1 ? 16384 / bs_ : 1;
      for (uint64_t keep = 0; keep <= blocks; keep++) {
        SCOPED_TRACE("first cut " + std::to_string(firstWrite) + "/" + std::to_string(firstKeep) + ", second " +
                     std::to_string(write) + "/" + std::to_string(keep));
        Reboot();
        gptable_test::SetUnit(0, original_);
        INT32 h = GptOpen(0, nullptr, 0);
        ASSERT_GE(h, 0);
        ASSERT_TRUE(append.apply(h));
        const std::vector<Rec> tableA = Records(h);
        gFake.writes = 0;
        gFake.tearWrite = firstWrite;
        gFake.tearKeep = firstKeep;
        GptSaveToDisk(h);
        GptClose(h);
        // Save A completed its primary before the cut in its backup writes, so its table must be
        // the one read now.
        ASSERT_EQ(RecordsAfterReboot(), tableA);

        h = GptOpen(0, nullptr, 0);
        ASSERT_GE(h, 0);
        // A second, different edit, so that table B can be told from A by the size of its last
        // entry.
        ASSERT_EQ(GptResizeEntry(h, "ramdump", 64 * KiB), 0);
        const std::vector<Rec> tableB = Records(h);
        gFake.writes = 0;
        gFake.written.clear();
        gFake.tearWrite = write;
        gFake.tearKeep = keep;
        GptSaveToDisk(h);
        GptClose(h);
        // The damaged backup went first.
        ASSERT_FALSE(gFake.written.empty());
        EXPECT_EQ(gFake.written[0].offset, BackupArrayLba() * bs_);
        std::vector<Rec> after = RecordsAfterReboot();
        // While the backup is being written the complete primary still gives A. While the primary
        // is being written the finished backup gives B.
        EXPECT_TRUE(after == tableA || after == tableB) << ::testing::PrintToString(after);
        NewSerial();
      }
    }
  }
}

// ---- Outside tools ----

// The unit checked by sgdisk and sfdisk, and sfdisk's listing of it compared with the table's records.
void ExpectToolsAgree(const Bytes &unit, uint32_t bs, const std::vector<Rec> &records, const std::string &name) {
  // The block size is part of the name, so the 512 and 4096 runs of the same test do not share a
  // file.
  std::filesystem::path image = TempFile(name + std::to_string(bs) + ".img");
  WriteFile(image, unit);
  ToolDevice device(image, bs);
  if (device.Path().empty()) {
    // This leaves only the helper and marks the test as skipped. The calling test goes on after
    // it, so nothing there may rely on the tools having run.
    GTEST_SKIP() << "no loop device for 4096-byte blocks: " << device.Error();
  }
  std::string out;
  EXPECT_EQ(RunTool("sgdisk -v " + device.Path(), &out), 0) << out;
  // Both the exit status and the sentence are checked, so a report with findings fails the test
  // even if the tool ended normally.
  EXPECT_NE(out.find("No problems found."), std::string::npos) << out;
  EXPECT_EQ(RunTool("sfdisk --verify " + device.Path(), &out), 0) << out;
  EXPECT_NE(out.find("No errors detected."), std::string::npos) << out;
  std::string dump;
  ASSERT_EQ(RunTool("sfdisk --dump " + device.Path(), &dump), 0) << dump;
  EXPECT_NE(dump.find("first-lba: " + std::to_string(FirstUsable(bs)) + "\n"), std::string::npos) << dump;
  // Worked out from the size of the given unit and not from the 1 MiB default, so the helper also
  // fits units of other sizes.
  EXPECT_NE(dump.find("last-lba: " + std::to_string(LastUsable(bs, unit.size())) + "\n"), std::string::npos) << dump;
  std::vector<DumpedPartition> parts = ParseDump(dump);
  ASSERT_EQ(parts.size(), records.size()) << dump;
  for (size_t i = 0; i < parts.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parts[i].start * bs, records[i].offset);
    EXPECT_EQ(parts[i].size * bs, records[i].size);
    EXPECT_EQ(parts[i].type, records[i].type);
    EXPECT_EQ(parts[i].uuid, records[i].unique);
    EXPECT_EQ(parts[i].name, records[i].name);
    // The dump gives attributes as text, so the record's bits are turned into the same text before
    // they are compared.
    EXPECT_EQ(parts[i].attrs, SfdiskAttributes(records[i].attributes));
  }
}

TEST_P(GptableTest, SavedTablesPassSgdiskAndSfdiskAndListTheRecords) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  gptable_test::SetUnit(0, Build(Layout(bs_, /*grows=*/true)));
  INT32 h = GptOpen(0, nullptr, 0);
  ASSERT_GE(h, 0);
  // The short last entry has been grown to the end of the unit when the table was opened. It must
  // be made smaller first, or there would be no free tail for the ramdump entry.
  ASSERT_EQ(GptResizeEntry(h, "super", 128 * KiB), 0);
  ASSERT_NE(GptAddEntry(h, "ramdump", 448 * KiB, 256 * KiB, kRamdumpAttr), nullptr);
  // Changed directly in the raw entry, with no edit function involved. The save has to compute the
  // array CRC from the buffer at that moment, or the tools would report a mismatch.
  GptGetRawEntryAt(h, 1)->Attributes |= 1ull << 2;
  ASSERT_EQ(GptSaveToDisk(h), 0);
  ExpectToolsAgree(Unit(), bs_, Records(h), "saved");
}

TEST_P(GptableTest, ATableRestoredFromTheBackupPassesTheTools) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  // Destroys the primary header and array but starts at the second block, because a damaged MBR
  // would refuse the unit before the backup is tried. The signature is already wrong, so no CRC
  // message is expected.
  std::fill(Unit().begin() + bs_, Unit().begin() + 2 * bs_ + 16384, 0xEE);
  INT32 h = GptOpen(0, nullptr, 0);
  ASSERT_GE(h, 0);
  EXPECT_EQ(NewSerial(), kHeader + kUsingBackup);
  ASSERT_EQ(GptSaveToDisk(h), 0);
  ExpectToolsAgree(Unit(), bs_, Records(h), "restored");
}

// LBA 0 as this system writes it; the tools write a protective MBR of their own form.
void PatchProtectiveMbr(Bytes &unit, uint32_t bs) {
  Bytes mbr = korsim::GptProtectiveMbr(bs);
  std::copy(mbr.begin(), mbr.end(), unit.begin());
}

// A unit made by an outside tool, with LBA 0 made this system's protective MBR, and `sfdisk --dump` of it. No
// bytes when the tool cannot be run at this block size; `skip` says why.
struct ToolUnit {
  Bytes bytes;
  std::string dump;
  std::string skip;
};

// sfdisk's table of three partitions (boot_a, persist, userdata) in an entry array of exactly those three
// entries: sfdisk keeps the backup array just before the backup header, in one block.
ToolUnit SfdiskUnit(uint32_t bs) {
  ToolUnit made;
  // A reason with empty bytes is the sign for the caller to skip. It has to be passed back,
  // because a skip inside this function would leave only the function.
  if (!korsim::testing::HaveTool("sfdisk")) return {{}, {}, "sfdisk is not installed"};
  std::filesystem::path image = TempFile("sfdisk" + std::to_string(bs) + ".img");
  WriteFile(image, Bytes(kUnitBytes, 0));
  auto lba = [bs](uint64_t kib) { return kib * KiB / bs; };
  std::ostringstream script;
  // The first usable block is given in the script because sfdisk would otherwise choose its own,
  // while the check of the saved table expects the value of FirstUsable.
  script << "label: gpt\nlabel-id: " << GuidText(Unique(0xD1)) << "\ntable-length: 3\nfirst-lba: " << FirstUsable(bs)
         << "\n"
         << "start=" << lba(64) << ", size=" << lba(64) << ", type=" << GuidText(kBootType)
         << ", uuid=" << GuidText(Unique(7)) << ", name=\"boot_a\", attrs=\"GUID:48,50,55\"\n"
         << "start=" << lba(256) << ", size=" << lba(128) << ", type=" << GuidText(kDataType)
         << ", uuid=" << GuidText(Unique(8)) << ", name=\"persist\", attrs=\"RequiredPartition\"\n"
         << "start=" << lba(512) << ", size=" << lba(256) << ", type=" << GuidText(kDataType)
         << ", uuid=" << GuidText(Unique(9)) << ", name=\"userdata\"\n";
  std::filesystem::path scriptFile = TempFile("sfdisk-script" + std::to_string(bs) + ".txt");
  std::ofstream(scriptFile) << script.str();
  {
    // The device lives only in this block, so it is released before the image file is read back
    // below.
    ToolDevice device(image, bs);
    if (device.Path().empty()) return {{}, {}, "no loop device for 4096-byte blocks: " + device.Error()};
    std::string out;
    // The two options keep sfdisk from checking whether the device is in use and from telling the
    // kernel about the new partitions; only the bytes in the image matter here.
    EXPECT_EQ(RunTool("sfdisk --no-reread --no-tell-kernel " + device.Path() + " < " + scriptFile.string(), &out), 0)
        << out;
    EXPECT_EQ(RunTool("sfdisk --dump " + device.Path(), &made.dump), 0) << made.dump;
  }
  made.bytes = ReadFile(image);
  // Needed because an open refuses any first block that differs from this system's protective MBR.
  // Only LBA 0 is replaced; both copies of the tool's table stay as the tool wrote them.
  PatchProtectiveMbr(made.bytes, bs);
  return made;
}

// sgdisk's table of 128 partitions p1 to p128 of 4 KiB (one block on 4096-byte blocks) from 64 KiB, the last one
// 8 blocks (so that it does not grow to the end of the unit when read), with attributes on p1 and p2 and
// sgdisk's type code 8301 on p3. sgdisk keeps an array of 128 entries, so every entry is used.
ToolUnit SgdiskFullUnit(uint32_t bs) {
  ToolUnit made;
  if (!korsim::testing::HaveTool("sgdisk") || !korsim::testing::HaveTool("sfdisk")) {
    return {{}, {}, "sgdisk or sfdisk is not installed"};
  }
  std::filesystem::path image = TempFile("sgdisk" + std::to_string(bs) + ".img");
  WriteFile(image, Bytes(kUnitBytes, 0));
  // 8 blocks of 512 bytes or 1 block of 4096 bytes. The lower limit of 1 keeps partitions from
  // becoming empty if a block were larger than 4 KiB.
  const uint64_t size = std::max<uint64_t>(4 * KiB / bs, 1);
  {
    ToolDevice device(image, bs);
    if (device.Path().empty()) return {{}, {}, "no loop device for 4096-byte blocks: " + device.Error()};
    std::ostringstream command;
    // An alignment of 1 makes sgdisk take the given start blocks as they are. With its usual
    // larger alignment it could move them, and the offsets the test works out would be wrong.
    command << "sgdisk -a 1";
    for (int i = 1; i <= 128; i++) {
      uint64_t start = 64 * KiB / bs + (i - 1) * size;
      // The end is inclusive. With 4096-byte blocks p128 runs from LBA 143 to 150; with the size
      // of the others it would be one block long and be grown when read.
      command << " -n " << i << ":" << start << ":" << start + (i == 128 ? 8 : size) - 1 << " -c " << i << ":p" << i;
    }
    command << " -A 1:set:60 -A 2:set:2 -t 3:8301 " << device.Path();
    std::string out;
    EXPECT_EQ(RunTool(command.str(), &out), 0) << out;
    EXPECT_EQ(RunTool("sfdisk --dump " + device.Path(), &made.dump), 0) << made.dump;
  }
  made.bytes = ReadFile(image);
  PatchProtectiveMbr(made.bytes, bs);
  return made;
}

// The records of a table read from a tool's unit against the tool's own listing.
void ExpectRecordsAsDumped(const std::vector<Rec> &records, const std::string &dump, uint32_t bs) {
  std::vector<DumpedPartition> parts = ParseDump(dump);
  ASSERT_EQ(records.size(), parts.size()) << dump;
  for (size_t i = 0; i < parts.size(); i++) {
    SCOPED_TRACE(i);
    // The index is the position in the array. The tools' partitions are numbered without gaps, so
    // it has to follow the order of the dump.
    EXPECT_EQ(records[i].index, i);
    EXPECT_EQ(records[i].offset, parts[i].start * bs);
    EXPECT_EQ(records[i].size, parts[i].size * bs);
    EXPECT_EQ(records[i].name, parts[i].name);
    EXPECT_EQ(records[i].type, parts[i].type);
    EXPECT_EQ(records[i].unique, parts[i].uuid);
    EXPECT_EQ(SfdiskAttributes(records[i].attributes), parts[i].attrs);
  }
}

TEST_P(GptableTest, ATableMadeBySfdiskReadsIntoTheSameRecords) {
  ToolUnit made = SfdiskUnit(bs_);
  if (made.bytes.empty()) GTEST_SKIP() << made.skip;
  gptable_test::SetUnit(0, made.bytes);
  // Opens without a message although this tool's array length and backup place differ from the
  // ones the save uses: the primary alone is enough for the open.
  INT32 h = OpenExpecting("");
  ASSERT_GE(h, 0);
  // Written out by hand as a second check beside the dump: the script's attribute bits 48, 50 and
  // 55 on boot_a, and bit 0 on persist, which is what sfdisk calls RequiredPartition.
  std::vector<Rec> expected = {
      {"boot_a", 64 * KiB, 64 * KiB, 0, 0, (1ull << 48) | (1ull << 50) | (1ull << 55), GuidText(kBootType),
       GuidText(Unique(7))},
      {"persist", 256 * KiB, 128 * KiB, 1, 0, 1, GuidText(kDataType), GuidText(Unique(8))},
      {"userdata", 512 * KiB, 256 * KiB, 2, 0, 0, GuidText(kDataType), GuidText(Unique(9))},
  };
  EXPECT_EQ(Records(h), expected);
  ExpectRecordsAsDumped(Records(h), made.dump, bs_);
  // Saved by this system, the tools still agree.
  ASSERT_NE(GptAddEntry(h, "ramdump", 768 * KiB, 64 * KiB, kRamdumpAttr), nullptr);
  ASSERT_EQ(GptSaveToDisk(h), 0);
  ExpectToolsAgree(Unit(), bs_, Records(h), "sfdisk-saved");
}

TEST_P(GptableTest, AFullTableMadeBySgdiskReadsIntoTheSameRecords) {
  ToolUnit made = SgdiskFullUnit(bs_);
  if (made.bytes.empty()) GTEST_SKIP() << made.skip;
  gptable_test::SetUnit(0, made.bytes);
  INT32 h = OpenExpecting("");
  ASSERT_GE(h, 0);
  const uint64_t size = std::max<uint64_t>(4 * KiB / bs_, 1);
  std::vector<Rec> records = Records(h);
  ASSERT_EQ(records.size(), 128u);
  for (size_t i = 0; i < 128; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].name, "p" + std::to_string(i + 1));
    EXPECT_EQ(records[i].offset, 64 * KiB + i * size * bs_);
    // p128 keeps its 8 blocks. With 512-byte blocks it has the same size as the others; with
    // 4096-byte blocks it is the only longer one.
    EXPECT_EQ(records[i].size, (i == 127 ? 8 : size) * bs_);
  }
  ExpectRecordsAsDumped(records, made.dump, bs_);
  EXPECT_EQ(records[0].attributes, 1ull << 60);
  EXPECT_EQ(records[1].attributes, 1ull << 2);
  EXPECT_EQ(records[2].type, "8DA63339-0007-60C0-C436-083AC8230908");  // sgdisk's code 8301
  // The last partition ends well below 768 KiB at both block sizes, so there is room on the unit
  // and the refusal comes from the full array alone.
  EXPECT_EQ(GptAddEntry(h, "ramdump", 768 * KiB, 64 * KiB, kRamdumpAttr), nullptr);
  EXPECT_EQ(NewSerial(), "AppendEntry: Gpt is full!\n");
}

// A damaged primary of a tool's table is read from the tool's backup, wherever the backup header places its
// array, into what the tool lists; the next save writes a pair that both tools accept.
TEST_P(GptableTest, AToolsBackupServesADamagedPrimary) {
  struct Maker {
    const char *name;
    ToolUnit (*make)(uint32_t);
  } const makers[] = {{"sfdisk", SfdiskUnit}, {"sgdisk", SgdiskFullUnit}};
  // Offset 90 of the header lies in the stored array CRC, so signature and sizes stay right and
  // the header CRC is what fails. Offset 56 of the first entry is the start of its name, which
  // leaves its range valid and makes only the array CRC fail.
  struct Harm {
    const char *what;
    uint64_t offset;  // the byte flipped: in the primary header or in the primary array
    std::string serial;
  } const harms[] = {
      {"primary header", bs_ + 90, "Invalid GPT Header CRC32!\n" + kHeader + kUsingBackup},
      {"primary array", 2 * bs_ + 56, "Invalid GPT array CRC32!\n" + kArray + kUsingBackup},
  };
  for (const Maker &maker : makers) {
    ToolUnit made = maker.make(bs_);
    // This ends the whole test, so if the first tool cannot be run the second one is not tried
    // either.
    if (made.bytes.empty()) GTEST_SKIP() << made.skip;
    for (const Harm &harm : harms) {
      SCOPED_TRACE(std::string(maker.name) + ", " + harm.what);
      Bytes unit = made.bytes;
      unit[harm.offset] ^= 0x40;
      gptable_test::SetUnit(0, unit);
      INT32 h = OpenExpecting(harm.serial);
      ASSERT_GE(h, 0);
      // The dump was taken before the damage, so this compares the records read from the tool's
      // backup with the tool's own view of the undamaged table.
      ExpectRecordsAsDumped(Records(h), made.dump, bs_);
      ASSERT_EQ(GptSaveToDisk(h), 0);
      ExpectToolsAgree(Unit(), bs_, Records(h), std::string(maker.name) + "-recovered");
      GptClose(h);
      EXPECT_EQ(RecordsAfterReboot().size(), ParseDump(made.dump).size());
      // No message at all: the save has repaired the primary, and the open after it did not need
      // the backup.
      EXPECT_EQ(NewSerial(), "");
    }
  }
}

}  // namespace

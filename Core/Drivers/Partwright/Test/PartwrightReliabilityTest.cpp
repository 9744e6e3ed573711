// Reliability of the partition driver's tables: a power cut or a failed write at every write of a table commit
// leaves each unit with its whole old or its whole new table for the next boot; a commit writes nothing but the
// table blocks; and units whose tables are damaged are told apart, read from their good copy or kept usable
// for raw access, without harm to the other units.

#include <random>
#include <set>

#include "DxeCore.h"
#include "Outcome.h"
#include "PartwrightFixture.h"
#include "Storage.h"

namespace korsim::partwright {
namespace {

// The partitions of every unit of the phone, by unit.
using Tables = std::map<uint32_t, std::vector<PartitionRecord>>;

Tables AllTables(DriverPhone &phone) {
  Tables tables;
  for (StorageUnit *unit : phone.storage().Units()) {
    if (unit != nullptr && unit->Present()) tables[unit->Index()] = ListPartitions(phone.P(), (INT32)unit->Index());
  }
  return tables;
}

// Checks that every unit shows its whole old or its whole new table; the units that show the new one.
std::set<uint32_t> ExpectOldOrNew(const Tables &found, const Tables &old, const Tables &now, const std::string &what) {
  std::set<uint32_t> changed;
  EXPECT_EQ(found.size(), old.size()) << what;
  for (const auto &[unit, records] : found) {
    if (records == now.at(unit) && records != old.at(unit)) changed.insert(unit);
    EXPECT_TRUE(records == old.at(unit) || records == now.at(unit))
        << what << ": LU" << unit << " has neither its old nor its new table\nfound: "
        << ::testing::PrintToString(records) << "\nold:   " << ::testing::PrintToString(old.at(unit))
        << "\nnew:   " << ::testing::PrintToString(now.at(unit));
  }
  return changed;
}

std::map<uint32_t, std::vector<uint8_t>> UnitBytes(DriverPhone &phone) {
  std::map<uint32_t, std::vector<uint8_t>> bytes;
  for (StorageUnit *unit : phone.storage().Units()) {
    if (unit != nullptr) bytes[unit->Index()].assign(unit->Bytes().begin(), unit->Bytes().end());
  }
  return bytes;
}

// ---- Damage to one copy of a table ----

// One copy of a unit's table inside the unit's bytes.
struct TableCopy {
  EFI_PARTITION_TABLE_HEADER *header;
  EFI_PARTITION_ENTRY *entries;
  bool backup;
};

enum class Refresh { None, HeaderCrc, BothCrcs };

struct Damage {
  const char *what;
  Refresh refresh;  // which CRCs are computed again after the change, so that only the change is wrong
  void (*apply)(TableCopy &copy, uint32_t blockSize, uint64_t blocks);
};

const Damage kDamages[] = {
    {"signature", Refresh::HeaderCrc, [](TableCopy &c, uint32_t, uint64_t) { c.header->Signature ^= 1; }},
    {"MyLBA", Refresh::HeaderCrc, [](TableCopy &c, uint32_t, uint64_t) { c.header->MyLBA += 1; }},
    {"header size below 92", Refresh::HeaderCrc, [](TableCopy &c, uint32_t, uint64_t) { c.header->HeaderSize = 91; }},
    {"header size above the block", Refresh::HeaderCrc,
     [](TableCopy &c, uint32_t bs, uint64_t) { c.header->HeaderSize = bs + 4; }},
    {"first usable LBA inside the entry array", Refresh::HeaderCrc,
     [](TableCopy &c, uint32_t bs, uint64_t) { c.header->FirstUsableLBA = GptFirstUsableLba(bs) - 1; }},
    {"last usable LBA past the unit", Refresh::HeaderCrc,
     [](TableCopy &c, uint32_t, uint64_t blocks) { c.header->LastUsableLBA = blocks; }},
    {"first usable LBA after the last", Refresh::HeaderCrc,
     [](TableCopy &c, uint32_t, uint64_t) { c.header->FirstUsableLBA = c.header->LastUsableLBA + 1; }},
    {"no entries", Refresh::HeaderCrc,
     [](TableCopy &c, uint32_t, uint64_t) { c.header->NumberOfPartitionEntries = 0; }},
    {"129 entries", Refresh::HeaderCrc,
     [](TableCopy &c, uint32_t, uint64_t) { c.header->NumberOfPartitionEntries = 129; }},
    {"entries of 256 bytes", Refresh::HeaderCrc,
     [](TableCopy &c, uint32_t, uint64_t) { c.header->SizeOfPartitionEntry = 256; }},
    {"entry array LBA", Refresh::HeaderCrc, [](TableCopy &c, uint32_t, uint64_t) { c.header->PartitionEntryLBA += 1; }},
    {"header CRC", Refresh::None, [](TableCopy &c, uint32_t, uint64_t) { c.header->HeaderCRC32 ^= 1; }},
    {"entry array CRC", Refresh::None, [](TableCopy &c, uint32_t, uint64_t) { c.entries[1].StartingLBA ^= 1; }},
    {"an entry that ends before it starts", Refresh::BothCrcs,
     [](TableCopy &c, uint32_t, uint64_t) { c.entries[0].EndingLBA = c.entries[0].StartingLBA - 1; }},
    {"an entry past the last usable LBA", Refresh::BothCrcs,
     [](TableCopy &c, uint32_t bs, uint64_t blocks) { c.entries[1].EndingLBA = GptLastUsableLba(bs, blocks) + 1; }},
};

uint32_t HeaderCrc(EFI_PARTITION_TABLE_HEADER *header, uint32_t blockSize) {
  uint32_t size = header->HeaderSize >= 92 && header->HeaderSize <= blockSize ? header->HeaderSize : 92;
  uint32_t stored = header->HeaderCRC32;
  header->HeaderCRC32 = 0;
  uint32_t crc = DxeCore::Crc32(header, size);
  header->HeaderCRC32 = stored;
  return crc;
}

void DamageCopy(std::vector<uint8_t> &unit, uint32_t bs, bool backup, const Damage &damage) {
  uint64_t blocks = unit.size() / bs;
  auto *header = reinterpret_cast<EFI_PARTITION_TABLE_HEADER *>(unit.data() + (backup ? (blocks - 1) * bs : bs));
  auto *entries = reinterpret_cast<EFI_PARTITION_ENTRY *>(unit.data() + header->PartitionEntryLBA * bs);
  uint32_t count = header->NumberOfPartitionEntries;
  TableCopy copy = {header, entries, backup};
  damage.apply(copy, bs, blocks);
  if (damage.refresh == Refresh::BothCrcs) header->PartitionEntryArrayCRC32 = DxeCore::Crc32(entries, count * 128);
  if (damage.refresh != Refresh::None) header->HeaderCRC32 = HeaderCrc(header, bs);
}

// ---- Faults at every write of a commit ----

// What unit 0's table copies hold when a commit starts.
enum class StartCopies {
  Same,            // both copies hold the table
  PrimaryDamaged,  // the primary header's CRC is wrong
  BackupDamaged,   // the backup header's CRC is wrong
  BackupStale,     // the backup holds a good table other than the primary's (a cut between the two copies' writes
                   // leaves the copies so)
};

// A table commit and the tables it starts from.
struct CommitScenario {
  std::string name;
  TableEdit edit;
  uint32_t blockSize;
  bool manyPartitions;  // unit 0 holds kManyPartitions partitions (see ManyPartitionsPhone)
  StartCopies copies;
};

void PrintTo(const CommitScenario &s, std::ostream *out) { *out << s.name; }

// Enough entries that the first half of the primary table's blocks (what a cut write leaves) never holds the
// whole entry array, at either block size; the edit changes the last entry, so a cut primary write leaves a
// primary whose array does not match its header.
constexpr uint32_t kManyPartitions = 100;

// Unit 0 of 8 MiB with partitions "p0" to "p99" of 64 KiB from 1 MiB on; unit 1 as in EditPhone.
Profile ManyPartitionsPhone(uint32_t bs) {
  Profile p = EditPhone(bs, false);
  std::vector<GptPartition> &parts = StorageOf(p).units[0].layout.partitions;
  parts.clear();
  for (uint32_t i = 0; i < kManyPartitions; i++) {
    parts.push_back({"p" + std::to_string(i), kDataType, Unique(static_cast<uint8_t>(i)), (kMiB + i * 65536) / bs,
                     65536 / bs, 0});
  }
  return p;
}

const TableEdit kFlagsOfOneOfMany = {"SetPartitionFlags", false, false, [](DriverPhone &phone) {
                                       return phone.P()->SetPartitionFlags(Find(phone, 0, "p99"), 1ull << 50) ==
                                              EFI_SUCCESS;
                                     }};

const Damage &HeaderCrcDamage() {
  for (const Damage &d : kDamages) {
    if (std::string(d.what) == "header CRC") return d;
  }
  std::abort();
}

// Unit 0's bytes for the start: its layout in both copies, then changed as `copies` says.
std::vector<uint8_t> StartUnit(const Profile &profile, StartCopies copies) {
  const uint32_t bs = StorageOf(profile).blockSize;
  const StorageSettings::Unit &unit = StorageOf(profile).units[0];
  std::vector<uint8_t> bytes = BuildGptImage(bs, unit.blocks, unit.layout);
  if (copies == StartCopies::PrimaryDamaged || copies == StartCopies::BackupDamaged) {
    DamageCopy(bytes, bs, copies == StartCopies::BackupDamaged, HeaderCrcDamage());
  } else if (copies == StartCopies::BackupStale) {
    GptLayout older = unit.layout;
    older.partitions.front().attributes = 1ull << 55;
    std::vector<uint8_t> previous = BuildGptImage(bs, unit.blocks, older);
    const size_t backup = bytes.size() - bs - 16384;  // the backup array and header
    std::copy(previous.begin() + static_cast<std::ptrdiff_t>(backup), previous.end(),
              bytes.begin() + static_cast<std::ptrdiff_t>(backup));
  }
  return bytes;
}

// Every edit at both block sizes from copies that agree; and a commit on a unit with many partitions from each
// state of the copies (which decides the order in which a save writes them).
std::vector<CommitScenario> CommitScenarios() {
  std::vector<CommitScenario> scenarios;
  for (uint32_t bs : {512u, 4096u}) {
    for (const TableEdit &edit : kTableEdits) {
      scenarios.push_back({std::string(edit.name) + "_" + std::to_string(bs), edit, bs, false, StartCopies::Same});
    }
    const std::string many = "ManyPartitions_" + std::to_string(bs);
    scenarios.push_back({many, kFlagsOfOneOfMany, bs, true, StartCopies::Same});
    scenarios.push_back({many + "_PrimaryDamaged", kFlagsOfOneOfMany, bs, true, StartCopies::PrimaryDamaged});
    scenarios.push_back({many + "_BackupDamaged", kFlagsOfOneOfMany, bs, true, StartCopies::BackupDamaged});
    scenarios.push_back({many + "_BackupStale", kFlagsOfOneOfMany, bs, true, StartCopies::BackupStale});
  }
  return scenarios;
}

class TableCommitFaults : public ::testing::TestWithParam<CommitScenario> {
 protected:
  void SetUp() override {
    const CommitScenario &s = GetParam();
    Profile start = s.manyPartitions ? ManyPartitionsPhone(s.blockSize) : EditPhone(s.blockSize, s.edit.startsWithRamdump);
    profile_ = OnFiles(start, TestDir("start"), {{0, StartUnit(start, s.copies)}});
    // The commit once without a fault: the tables before and after it, and how many writes it makes.
    std::map<uint32_t, std::vector<uint8_t>> committed;
    {
      DriverPhone phone(profile_);
      old_ = AllTables(phone);
      writesBefore_ = phone.storage().Count(StorageOp::Write);
      ASSERT_TRUE(s.edit.run(phone)) << phone.TakeSerial();
      writes_ = phone.storage().Count(StorageOp::Write) - writesBefore_;
      now_ = AllTables(phone);
      committed = UnitBytes(phone);
    }
    ASSERT_GT(writes_, 0u);
    ASSERT_NE(old_, now_);
    if (s.manyPartitions) {
      ASSERT_EQ(old_.at(0).size(), kManyPartitions);
    }
    // The commit is durable: the next boot reads the new tables.
    std::filesystem::path dir = TestDir("committed");
    {
      DriverPhone next(OnFiles(profile_, dir, committed));
      ASSERT_EQ(AllTables(next), now_);
    }
    std::filesystem::remove_all(dir);
  }

  Profile profile_;
  Tables old_, now_;
  uint64_t writesBefore_ = 0;
  uint64_t writes_ = 0;
};

// Where the death test's child leaves the units after the cut at write `n` (the child runs in the test's run
// folder too, see RunDir).
std::filesystem::path CutDir(uint64_t n) { return TestDir("cut-" + std::to_string(n)); }

TEST_P(TableCommitFaults, APowerCutAtAnyWriteLeavesEveryUnitWithItsOldOrItsNewTable) {
  const TableEdit &edit = GetParam().edit;
  for (uint64_t n = 1; n <= writes_; n++) {
    EXPECT_EXIT(
        {
          std::filesystem::path dir = CutDir(n);
          DriverPhone phone(profile_);
          phone.phone().OnEnd([&phone, dir](const Outcome &) {
            std::string error;
            if (!SaveStorage(phone.phone(), dir, &error)) std::fprintf(stderr, "cannot save: %s\n", error.c_str());
          });
          phone.storage().CutPowerAtWrite(phone.storage().Count(StorageOp::Write) + n);
          edit.run(phone);
          std::fprintf(stderr, "the commit ended without the power cut\n");
        },
        ::testing::ExitedWithCode(kExitPoweredOff),
        "korsim: powered off: power cut at write " + std::to_string(writesBefore_ + n) + "\n");
  }
  // Once a cut leaves a unit with its new table, every later cut does too: the commit has one point at which
  // each unit's new table takes over.
  std::set<uint32_t> committed;
  for (uint64_t n = 1; n <= writes_; n++) {
    const std::string what = "power cut at write " + std::to_string(n);
    std::filesystem::path dir = CutDir(n);
    Profile after = profile_;
    after.dir = dir;
    {
      DriverPhone fresh(after);
      std::set<uint32_t> changed = ExpectOldOrNew(AllTables(fresh), old_, now_, what);
      EXPECT_TRUE(std::includes(changed.begin(), changed.end(), committed.begin(), committed.end()))
          << what << ": a unit went back to its old table";
      committed.insert(changed.begin(), changed.end());
    }
    std::filesystem::remove_all(dir);
  }
}

TEST_P(TableCommitFaults, AFailedWriteFailsTheEditAndLeavesEveryUnitWithItsOldOrItsNewTable) {
  const TableEdit &edit = GetParam().edit;
  for (uint64_t n = 1; n <= writes_; n++) {
    const std::string what = "failed write " + std::to_string(n);
    std::map<uint32_t, std::vector<uint8_t>> bytes;
    {
      DriverPhone phone(profile_);
      phone.storage().FailAt(StorageOp::Write, phone.storage().Count(StorageOp::Write) + n);
      EXPECT_FALSE(edit.run(phone)) << what;
      // The driver's own view: an edit of one unit is undone as a whole; of a storage-wide commit, the units
      // written before the failure keep their new tables.
      Tables live = AllTables(phone);
      if (edit.storageWide) {
        ExpectOldOrNew(live, old_, now_, what + ", the driver's view");
      } else {
        EXPECT_EQ(live, old_) << what;
      }
      bytes = UnitBytes(phone);
      // Nothing is left open or half done: the same edit goes through once the unit writes again.
      phone.storage().ClearFaults();
      EXPECT_TRUE(edit.run(phone)) << what << "\n" << phone.TakeSerial();
      EXPECT_EQ(AllTables(phone), now_) << what;
    }
    std::filesystem::path dir = TestDir("failed-" + std::to_string(n));
    {
      DriverPhone fresh(OnFiles(profile_, dir, bytes));
      ExpectOldOrNew(AllTables(fresh), old_, now_, what + ", the next boot");
    }
    std::filesystem::remove_all(dir);
  }
}

INSTANTIATE_TEST_SUITE_P(Commits, TableCommitFaults, ::testing::ValuesIn(CommitScenarios()),
                         [](const ::testing::TestParamInfo<CommitScenario> &info) { return info.param.name; });

// ---- What a commit writes ----

class TableCommitWrites : public ::testing::TestWithParam<uint32_t> {};

// The first partition starts at the first usable block, right after the primary entry array; a commit must
// write the table blocks only (the primary MBR, header and array, the backup array and header), so the
// partition's bytes are the ones written into it, before and after the commit.
TEST_P(TableCommitWrites, ACommitWritesOnlyTheTableBlocks) {
  const uint32_t bs = GetParam();
  const uint64_t first = GptFirstUsableLba(bs);
  std::vector<GptPartition> parts = {{"boot_a", kDataType, Unique(1), first, kMiB / bs, 0},
                                     Part("misc", 2, 1, bs, 2)};
  DriverPhone phone(StoragePhone("ufs", bs, {{0, 4, parts}}));
  StorageUnit &unit = phone.unit(0);
  PartitionDescriptor boot = Find(phone, 0, "boot_a");
  std::vector<uint8_t> data(kMiB);
  std::mt19937 random(bs);
  for (uint8_t &b : data) b = static_cast<uint8_t>(random());
  ASSERT_EQ(phone.P()->WritePartition(boot, data.data(), 0, data.size()), EFI_SUCCESS);
  std::vector<uint8_t> before(unit.Bytes().begin(), unit.Bytes().end());

  unit.ClearJournal();
  ASSERT_EQ(phone.P()->SetPartitionFlags(Find(phone, 0, "misc"), 1ull << 50), EFI_SUCCESS) << phone.TakeSerial();
  const uint64_t tableEnd = first * bs;
  const uint64_t backupStart = (unit.Blocks() - 1) * bs - 16384;
  ASSERT_FALSE(unit.Journal().empty());
  for (const StorageAccess &access : unit.Journal()) {
    EXPECT_TRUE(access.offset + access.length <= tableEnd || access.offset >= backupStart)
        << "a write of " << access.length << " bytes at " << access.offset << " reaches past the table blocks";
  }
  std::vector<uint8_t> back(kMiB);
  ASSERT_EQ(phone.P()->ReadPartition(Find(phone, 0, "boot_a"), back.data(), 0, back.size()), EFI_SUCCESS);
  EXPECT_TRUE(back == data) << "the commit changed the first partition";
  std::span<const uint8_t> after = unit.Bytes();
  EXPECT_TRUE(std::equal(after.begin() + tableEnd, after.begin() + backupStart, before.begin() + tableEnd))
      << "bytes between the primary and the backup table changed";
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, TableCommitWrites, ::testing::Values(512u, 4096u));

// ---- Damaged tables ----

class DamagedTables : public ::testing::TestWithParam<uint32_t> {
 protected:
  // Three units of 4 MiB; the middle one is the one damaged.
  Profile Phone3() const {
    const uint32_t bs = GetParam();
    return StoragePhone("ufs", bs,
                        {{0, 4, {Part("boot_a", 1, 1, bs, 1)}},
                         {1, 4, {Part("modem", 1, 1, bs, 2), Part("fsg", 2, 1, bs, 3, 1ull << 50)}},
                         {2, 4, {Part("hw", 1, 2, bs, 4)}}});
  }
  std::vector<uint8_t> CleanUnit1() const {
    Profile p = Phone3();
    return BuildGptImage(GetParam(), StorageOf(p).units[1].blocks, StorageOf(p).units[1].layout);
  }
  // The tables as the driver shows them on the undamaged phone.
  Tables CleanTables() const {
    DriverPhone phone(Phone3());
    return AllTables(phone);
  }
};

// Both copies damaged alike (or the protective MBR, which the copies share): the unit is reported, has no
// partitions, keeps working for raw access, and can be given a new table; the other units are untouched.
TEST_P(DamagedTables, AUnitWithBothCopiesDamagedIsReportedAndStaysUsableForRawAccess) {
  const uint32_t bs = GetParam();
  const Tables clean = CleanTables();
  std::vector<Damage> damages(std::begin(kDamages), std::end(kDamages));
  damages.push_back({"protective MBR", Refresh::None, nullptr});
  for (const Damage &damage : damages) {
    std::vector<uint8_t> unit = CleanUnit1();
    if (damage.apply == nullptr) {
      unit[448] = 2;  // starting CHS 00 02 00
    } else {
      DamageCopy(unit, bs, false, damage);
      DamageCopy(unit, bs, true, damage);
    }
    DriverPhone phone(OnFiles(Phone3(), TestDir("both"), {{1, unit}}));
    Tables found = AllTables(phone);
    std::string serial = phone.TakeSerial();
    EXPECT_NE(serial.find("InitStorage: GPT not found or invalid for LU1\n"), std::string::npos)
        << damage.what << "\n" << serial;
    EXPECT_EQ(serial.find("invalid for LU0"), std::string::npos) << damage.what << "\n" << serial;
    EXPECT_EQ(serial.find("invalid for LU2"), std::string::npos) << damage.what << "\n" << serial;
    EXPECT_TRUE(found[1].empty()) << damage.what;
    EXPECT_EQ(phone.P()->FindPartition(-1, T("modem")), -1) << damage.what;
    EXPECT_EQ(found[0], clean.at(0)) << damage.what;
    EXPECT_EQ(found[2], clean.at(2)) << damage.what;
    EXPECT_GE(phone.P()->FindPartition(-1, T("hw")), 0) << damage.what;

    StorageContext *context = phone.S()->GetStorageInfo();
    ASSERT_NE(context, nullptr) << damage.what;
    EXPECT_EQ(context->LuBlocks[1], unit.size() / bs) << damage.what;
    std::vector<uint8_t> read(2 * bs);
    ASSERT_EQ(phone.S()->ReadStorage(1, read.data(), 0, read.size()), EFI_SUCCESS) << damage.what;
    EXPECT_TRUE(std::equal(read.begin(), read.end(), unit.begin())) << damage.what;
    const char text[] = "raw";
    ASSERT_EQ(phone.S()->WriteStorage(1, const_cast<char *>(text), 3 * kMiB + 5, sizeof text), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(phone.unit(1).Bytes().data() + 3 * kMiB + 5, text, sizeof text), 0) << damage.what;

    // A new table mends the unit.
    std::vector<uint8_t> table = TableImage(CleanUnit1(), bs);
    ASSERT_EQ(phone.P()->WritePartitionTable(1, table.data(), table.size()), EFI_SUCCESS)
        << damage.what << "\n" << phone.TakeSerial();
    EXPECT_EQ(AllTables(phone), clean) << damage.what;
  }
}

// One copy damaged: the driver reads the other one, says nothing of a missing table, and the next commit
// leaves both copies good again (each one alone gives the same table on a later boot).
TEST_P(DamagedTables, AUnitWithOneCopyDamagedIsReadFromTheOtherAndMendedByTheNextCommit) {
  const uint32_t bs = GetParam();
  const Tables clean = CleanTables();
  for (bool backup : {false, true}) {
    for (const Damage &damage : kDamages) {
      const std::string what = std::string(backup ? "backup: " : "primary: ") + damage.what;
      std::vector<uint8_t> unit = CleanUnit1();
      DamageCopy(unit, bs, backup, damage);
      std::map<uint32_t, std::vector<uint8_t>> bytes;
      Tables changed;
      {
        DriverPhone phone(OnFiles(Phone3(), TestDir("one"), {{1, unit}}));
        EXPECT_EQ(AllTables(phone), clean) << what;
        std::string serial = phone.TakeSerial();
        EXPECT_EQ(serial.find("GPT not found or invalid"), std::string::npos) << what << "\n" << serial;
        ASSERT_EQ(phone.P()->SetPartitionFlags(Find(phone, 1, "fsg"), 1ull << 55), EFI_SUCCESS)
            << what << "\n" << phone.TakeSerial();
        changed = AllTables(phone);
        bytes = UnitBytes(phone);
      }
      for (bool wipeBackup : {false, true}) {
        // Wipe the header of one copy: the other alone must hold the committed table.
        std::vector<uint8_t> copy = bytes[1];
        uint64_t header = wipeBackup ? (copy.size() / bs - 1) * bs : bs;
        std::fill(copy.begin() + static_cast<std::ptrdiff_t>(header),
                  copy.begin() + static_cast<std::ptrdiff_t>(header + bs), 0);
        DriverPhone fresh(OnFiles(Phone3(), TestDir("one"), {{1, copy}}));
        EXPECT_EQ(AllTables(fresh), changed) << what << (wipeBackup ? ", backup header wiped" : ", primary header wiped");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, DamagedTables, ::testing::Values(512u, 4096u));

}  // namespace
}  // namespace korsim::partwright

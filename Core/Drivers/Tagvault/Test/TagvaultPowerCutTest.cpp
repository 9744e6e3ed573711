// Power cuts during utag commits: the power goes after each block of each write of a commit in turn (in a
// child process, since the cut ends the boot). The next boot must read the utags from before the commit or
// those it was writing, never a mix, never fewer and never an empty space. Space "hw" has no copy: a cut
// inside a commit of several blocks may leave it unreadable instead, which that boot says, and then it is
// neither loaded nor written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "TagvaultFixture.h"
#include "Storage.h"

namespace korsim {
namespace {

using testing::Text;
using testing::UtagPhone;

constexpr EFI_STATUS kOk = UTAGS_STATUS_SUCCESS;
constexpr EFI_STATUS kNo = UTAGS_STATUS_FAILURE;

BOOLEAN AcceptAll(CONST CHAR8 *, CONST VOID *, UINTN, VOID *) { return TRUE; }

void SetValue(UtagsProtocol *u, INT32 space, const char *name, const std::vector<uint8_t> &value) {
  if (space == UTAG_SPACE_CONFIG) {
    ASSERT_EQ(u->RegisterUtagDescriptor(0, Text(name), Text(""), AcceptAll, nullptr, nullptr), kOk);
  }
  UINT64 stored = 0;
  ASSERT_EQ(u->SetUtag(&stored, space, Text(name), value.data(), value.size()), kOk);
  ASSERT_EQ(stored, value.size());
}

std::vector<uint8_t> Filled(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; i++) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// A phone whose LU0 holds the utag partitions only: every boot of these tests is quick.
Profile UtagsOnlyPhone() {
  Profile p = testing::BarePhone();
  std::vector<StorageSettings::Unit> units;
  for (StorageSettings::Unit &unit : StorageOf(p).units) {
    if (unit.index != 0) continue;
    std::vector<GptPartition> kept;
    uint64_t lba = unit.layout.partitions.front().firstLba;
    for (GptPartition part : unit.layout.partitions) {
      if (part.name != "utags" && part.name != "utagsBackup" && part.name != "hw") continue;
      part.firstLba = lba;
      lba += part.blocks;
      kept.push_back(part);
    }
    unit.layout.partitions = kept;
    unit.layout.lastGrows = false;
    unit.blocks = lba + 64;  // room for the backup table
    units.push_back(unit);
  }
  StorageOf(p).units = units;
  return p;
}

// One change of a utag: its value becomes `size` bytes made from `seed`; size 0 deletes it.
struct Edit {
  const char *name;
  size_t size;
  uint8_t seed;
};

enum class Commit { Flash, ExitBootServices };

struct Scenario {
  const char *name;
  INT32 space;
  std::vector<Edit> before;  // committed to make the state on flash that the cut commit starts from
  bool damagePrimary;        // and then the primary's head damaged: the load repairs it from the copy
  std::vector<Edit> change;  // what the boot with the cut changes before its commit
  Commit commit;
  bool mayBeUnreadable;  // a commit of several blocks of a space without a copy
};

void Apply(UtagPhone &p, INT32 space, const std::vector<Edit> &edits) {
  for (const Edit &e : edits) {
    if (e.size == 0) {
      ASSERT_EQ(p.utags()->DeleteUtag(space, Text(e.name)), kOk);
    } else {
      SetValue(p.utags(), space, e.name, Filled(e.size, e.seed));
    }
  }
}

void Before(UtagPhone &p, const Scenario &s) {
  if (s.before.empty()) return;
  Apply(p, s.space, s.before);
  ASSERT_EQ(p.utags()->flash_utags(s.space), kOk);
  if (s.damagePrimary) p.PartitionBytes("utags")[100] ^= 0xFF;  // inside the first record's name: no head
}

void Change(UtagPhone &p, const Scenario &s) {
  Apply(p, s.space, s.change);
  if (s.commit == Commit::ExitBootServices) {
    p.ExitBootServices();
  } else {
    p.utags()->flash_utags(s.space);
  }
}

void PrintTo(const Scenario &scenario, std::ostream *out) { *out << scenario.name; }

// What a boot reads of the space: its utags, or nothing when the space cannot be loaded.
using Read = std::optional<std::vector<UtagRecord>>;

class TagvaultPowerCutTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    {
      UtagPhone phone(profile_);
      Before(phone, GetParam());
      base_ = phone.Lu0Copy();
    }
    before_ = BootAndRead(base_);
    ASSERT_TRUE(before_.has_value());
    // The commit once without a cut: what it leaves, and the blocks of each of its writes.
    std::vector<uint8_t> committed;
    {
      UtagPhone phone(profile_, &base_);
      Change(phone, GetParam());
      for (const StorageAccess &a : phone.Unit0().Journal()) {
        if (a.op != StorageOp::Write) continue;
        uint64_t bs = phone.BlockSize();
        writeBlocks_.push_back((a.offset + a.length + bs - 1) / bs - a.offset / bs);
      }
      committed = phone.Lu0Copy();
    }
    after_ = BootAndRead(committed);
    ASSERT_TRUE(after_.has_value());
    ASSERT_NE(before_, after_);
    ASSERT_GE(writeBlocks_.size(), 1u);
  }

  // Named after the test's own process, which the death tests' children know as their parent: runs of the
  // same test in other processes at the same time keep to their own files.
  static std::string File(pid_t test, size_t write, uint64_t blocks) {
    return ::testing::TempDir() + "/TagvaultPowerCut-" + std::to_string(test) + "-" + GetParam().name + "-" +
           std::to_string(write) + "-" + std::to_string(blocks) + ".bin";
  }
  Read BootAndRead(const std::vector<uint8_t> &lu0) {
    UtagPhone phone(profile_, &lu0);
    std::vector<UtagRecord> out;
    if (phone.utags()->ForEachUtag(GetParam().space, testing::CollectUtag, &out) != kOk) return std::nullopt;
    return out;
  }

  const Profile profile_ = UtagsOnlyPhone();
  std::vector<uint8_t> base_;
  Read before_, after_;
  std::vector<uint64_t> writeBlocks_;
};

TEST_P(TagvaultPowerCutTest, EveryCutLeavesTheOldOrTheNewUtags) {
  const Scenario &s = GetParam();
  for (size_t n = 1; n <= writeBlocks_.size(); n++) {
    for (uint64_t k = 0; k <= writeBlocks_[n - 1]; k++) {
      EXPECT_EXIT(
          {
            UtagPhone phone(profile_, &base_);
            std::string file = File(getppid(), n, k);
            phone.phone().OnEnd([&phone, file](const Outcome &) {
              std::span<uint8_t> bytes = phone.Unit0().Bytes();
              std::ofstream out(file, std::ios::binary | std::ios::trunc);
              out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            });
            Storage &storage = PhoneStorage(phone.phone());
            storage.CutPowerAfterBlocks(storage.Unit(0)->Count(StorageOp::Write) + n, k, 0);
            Change(phone, s);
            std::fprintf(stderr, "the commit ended without a cut\n");
            std::_Exit(0);
          },
          ::testing::ExitedWithCode(kExitPoweredOff), "power cut at write");
    }
  }

  // Once a cut leaves the new utags, every later cut does too.
  bool committed = false;
  for (size_t n = 1; n <= writeBlocks_.size(); n++) {
    for (uint64_t k = 0; k <= writeBlocks_[n - 1]; k++) {
      SCOPED_TRACE("cut after " + std::to_string(k) + " blocks of write " + std::to_string(n) + " of " +
                   std::to_string(writeBlocks_.size()));
      std::ifstream in(File(getpid(), n, k), std::ios::binary);
      std::vector<uint8_t> lu0((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_EQ(lu0.size(), base_.size());
      std::remove(File(getpid(), n, k).c_str());
      // The boot after the cut, which repairs what it finds and commits again.
      std::vector<uint8_t> next;
      Read read;
      {
        UtagPhone phone(profile_, &lu0);
        std::vector<UtagRecord> utags;
        if (phone.utags()->ForEachUtag(s.space, testing::CollectUtag, &utags) == kOk) {
          read = utags;
          EXPECT_TRUE(read == before_ || read == after_) << ::testing::PrintToString(utags.size()) << " utags";
          EXPECT_FALSE(committed && read == before_) << "the old utags came back";
          committed = committed || read == after_;
          ASSERT_EQ(phone.utags()->flash_utags(s.space), kOk);
        } else {
          EXPECT_TRUE(s.mayBeUnreadable) << "a space with a copy is always readable";
          EXPECT_FALSE(committed) << "the new utags went";
          EXPECT_EQ(phone.NewMessages(), "ERROR: cannot load utag space [" + std::to_string(s.space) + "] (error = 7)\n");
          // The host's reader, written as the earlier stages read, refuses the image too.
          std::string why;
          EXPECT_FALSE(phone.ReadPartitionImage("hw", phone.PartitionBytes("hw").size(), &why).has_value());
          EXPECT_NE(why.find("runs past the end"), std::string::npos) << why;
          phone.Unit0().ClearJournal();
          EXPECT_EQ(phone.utags()->flash_utags(s.space), kNo);
          EXPECT_EQ(phone.Writes(), 0u) << "a space that was not loaded is not written";
        }
        next = phone.Lu0Copy();
      }
      EXPECT_EQ(BootAndRead(next), read) << "and the boot after it reads the same";
    }
  }
  EXPECT_TRUE(committed);
}

constexpr INT32 kConfig = UTAG_SPACE_CONFIG;
constexpr INT32 kHw = UTAG_SPACE_HW;

// Images of one block and of several, growing and shrinking, of both spaces. A change of the same size in the
// first and the last block of an image would still parse as a mix of both, were a torn copy read.
INSTANTIATE_TEST_SUITE_P(
    Commits, TagvaultPowerCutTest,
    ::testing::Values(
        Scenario{"ConfigOneBlock", kConfig, {}, false, {{"BootCycleCount:ulong", 8, 1}}, Commit::Flash, false},
        Scenario{"ConfigThreeBlocks", kConfig, {{"cmdl", 9000, 1}, {"first", 16, 2}}, false,
                 {{"cmdl", 9000, 3}, {"first", 16, 4}}, Commit::Flash, false},
        Scenario{"ConfigGrowing", kConfig, {}, false, {{"cmdl", 9000, 5}}, Commit::Flash, false},
        Scenario{"ConfigShrinking", kConfig, {{"cmdl", 9000, 5}}, false, {{"cmdl", 0, 0}}, Commit::Flash, false},
        Scenario{"ConfigAtExitBootServices", kConfig, {{"cmdl", 5000, 6}}, false, {{"cmdl", 5000, 7}},
                 Commit::ExitBootServices, false},
        // The repair of the primary at the load is cut too.
        Scenario{"ConfigRepairAndCommit", kConfig, {{"cmdl", 6000, 8}}, true, {{"cmdl", 6000, 9}}, Commit::Flash,
                 false},
        // Space "hw" has no copy: an image of one block is written at once, a longer one may be left damaged.
        Scenario{"HwOneBlock", kHw, {}, false, {{"radio:str", 3, 1}}, Commit::Flash, false},
        Scenario{"HwTwoBlocks", kHw, {{"calibration", 5000, 10}}, false,
                 {{"calibration", 5000, 11}, {"radio:str", 3, 2}}, Commit::Flash, true},
        Scenario{"HwGrowing", kHw, {}, false, {{"calibration", 5000, 12}}, Commit::Flash, true},
        Scenario{"HwShrinking", kHw, {{"calibration", 5000, 13}}, false, {{"calibration", 0, 0}}, Commit::Flash,
                 false}),
    [](const ::testing::TestParamInfo<Scenario> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korsim

// The utag spaces on flash, through UtagsProtocol and the real partition service: commits and what they
// leave in "utags", "utagsBackup" and "hw", loads of hand-made images with the fall-back to the copy, read
// errors, the size limits, and the commit at exit of boot services.
#include <gtest/gtest.h>

#include <Protocol/KorPartition.h>

#include "TagvaultFixture.h"

namespace korsim {
namespace {

using testing::Text;
using testing::UtagPhone;

constexpr EFI_STATUS kOk = UTAGS_STATUS_SUCCESS;
constexpr EFI_STATUS kNo = UTAGS_STATUS_FAILURE;

BOOLEAN AcceptAll(CONST CHAR8 *, CONST VOID *, UINTN, VOID *) { return TRUE; }

class TagvaultFlashTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(testing::BarePhone()); }
  void TearDown() override { Stop(); }
  void Start(Profile profile, const std::vector<uint8_t> *lu0 = nullptr) {
    profile_ = profile;
    phone_ = std::make_unique<UtagPhone>(std::move(profile), lu0);
    phone_->NewSerial();
  }
  void Stop() {
    if (phone_ == nullptr) return;
    EXPECT_TRUE(phone_->phone().memory().Errors().empty())
        << ::testing::PrintToString(phone_->phone().memory().Errors());
    EXPECT_TRUE(phone_->phone().core().Errors().empty()) << ::testing::PrintToString(phone_->phone().core().Errors());
    phone_.reset();
  }
  // The next boot of the same phone: a new phone over the bytes LU0 holds now.
  void Reboot() {
    std::vector<uint8_t> lu0 = phone_->Lu0Copy();
    Stop();
    Start(profile_, &lu0);
  }
  UtagsProtocol *U() { return phone_->utags(); }
  void Describe(const char *name) {
    ASSERT_EQ(U()->RegisterUtagDescriptor(0, Text(name), Text(""), AcceptAll, nullptr, nullptr), kOk);
  }
  UINT64 Set(INT32 space, const char *name, const std::vector<uint8_t> &value) {
    UINT64 stored = 0;
    EXPECT_EQ(U()->SetUtag(&stored, space, Text(name), value.data(), value.size()), kOk);
    return stored;
  }
  size_t ImageLength(const std::vector<UtagRecord> &utags) {
    UtagSpaceImage space;
    space.utags = utags;
    return BuildUtagImage(space, phone_->BlockSize()).size();
  }
  // What a partition holds, read by the host.
  UtagSpaceImage OnFlash(const char *partition, size_t length) {
    std::string why;
    std::optional<UtagSpaceImage> image = phone_->ReadPartitionImage(partition, length, &why);
    EXPECT_TRUE(image.has_value()) << partition << ": " << why;
    return image.value_or(UtagSpaceImage{});
  }
  Profile profile_;
  std::unique_ptr<UtagPhone> phone_;
};

TEST_F(TagvaultFlashTest, ACommitWritesBothCopiesAsImagesThatReadBackAsTheSameUtags) {
  for (const char *name : {"bootmode", "BootCycleCount", "cmdl", "skip_orange"}) Describe(name);
  std::vector<uint8_t> big(5000);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 13);
  EXPECT_EQ(Set(0, "BootCycleCount:ulong", {42, 0, 0, 0, 0, 0, 0, 0}), 8u);
  EXPECT_EQ(Set(0, "cmdl", big), 5000u);
  EXPECT_EQ(Set(0, "bootmode:str", {'v', 'e', 'x', 'a', 0}), 5u);
  EXPECT_EQ(Set(0, "skip_orange:bool", {1}), 1u);
  EXPECT_EQ(U()->ProtectUtag(0, Text("skip_orange")), kOk);
  EXPECT_EQ(U()->ProtectUtagSpace(0), kOk);
  EXPECT_EQ(U()->DeleteUtag(0, Text("fti")), kOk);
  std::vector<UtagRecord> utags = phone_->Utags(0);
  ASSERT_EQ(U()->flash_utags(0), kOk);
  EXPECT_EQ(phone_->NewMessages(), "");

  size_t length = ImageLength(utags);
  EXPECT_EQ(length % phone_->BlockSize(), 0u);
  EXPECT_EQ(length, 2u * phone_->BlockSize());
  for (const char *partition : {"utags", "utagsBackup"}) {
    SCOPED_TRACE(partition);
    UtagSpaceImage image = OnFlash(partition, length);
    EXPECT_EQ(image.headFlags, UTAG_FLAG_PROTECTED);
    EXPECT_EQ(image.tailFlags, 0u);
    EXPECT_EQ(image.utags, utags);
  }
  // The image starts with the new utags, newest first, then those loaded, in their order (a changed one in
  // its place).
  ASSERT_EQ(utags.size(), DefaultConfigUtags().utags.size() + 2);
  EXPECT_EQ(utags[0].name, "skip_orange:bool");
  EXPECT_EQ(utags[0].flags, UTAG_FLAG_PROTECTED);
  EXPECT_EQ(utags[1].name, "bootmode:str");
  EXPECT_EQ(utags[2].name, "cmdl");
  EXPECT_EQ(utags[3].name, "barcode:str");
  EXPECT_EQ(utags[7].name, "BootCycleCount:ulong");
  EXPECT_EQ(utags[7].payload[0], 42);

  Reboot();
  EXPECT_EQ(phone_->Utags(0), utags);
  EXPECT_EQ(U()->IsUtagSpaceProtected(0), kOk);
  EXPECT_EQ(U()->IsUtagProtected(0, Text("skip_orange")), kOk);
  EXPECT_EQ(phone_->Writes(), 0u);
}

TEST_F(TagvaultFlashTest, SpaceHwHasNoCopyAndFlagBitsTravelWithTheImage) {
  UtagSpaceImage space;
  space.headFlags = 0x80000000u;  // a bit without meaning to the store is kept
  space.tailFlags = 0x10u;
  space.utags = {{"odd", {1}, 0x40000002u}};
  phone_->WritePartition("hw", BuildUtagImage(space, phone_->BlockSize()));
  ASSERT_EQ(U()->ReloadUtags(1), kOk);
  EXPECT_EQ(U()->IsUtagSpaceProtected(1), kNo);
  EXPECT_EQ(Set(1, "radio", {'E', 'U', 0}), 3u);
  std::vector<uint8_t> backup(phone_->PartitionBytes("utagsBackup").begin(), phone_->PartitionBytes("utagsBackup").end());
  ASSERT_EQ(U()->flash_utags(1), kOk);
  UtagSpaceImage onFlash = OnFlash("hw", phone_->BlockSize());
  EXPECT_EQ(onFlash.headFlags, 0x80000000u);
  EXPECT_EQ(onFlash.tailFlags, 0x10u);
  EXPECT_EQ(onFlash.utags, (std::vector<UtagRecord>{{"radio", {'E', 'U', 0}, 0}, {"odd", {1}, 0x40000002u}}));
  EXPECT_TRUE(std::equal(backup.begin(), backup.end(), phone_->PartitionBytes("utagsBackup").begin()));
}

TEST_F(TagvaultFlashTest, AShorterImageLeavesTheOldBytesBehindItsEndAndStillLoads) {
  Describe("cmdl");
  EXPECT_EQ(Set(0, "cmdl", std::vector<uint8_t>(9000, 'c')), 9000u);
  ASSERT_EQ(U()->flash_utags(0), kOk);
  EXPECT_EQ(U()->DeleteUtag(0, Text("cmdl")), kOk);
  ASSERT_EQ(U()->flash_utags(0), kOk);
  EXPECT_EQ(phone_->PartitionBytes("utags")[2 * phone_->BlockSize()], 'c');
  Reboot();
  EXPECT_EQ(phone_->Utags(0), DefaultConfigUtags().utags);
}

// Hand-made contents of the utag partitions, and what the next boot makes of them.
enum class Outcome { Primary, Backup, Empty, Fails };

struct Damage {
  const char *label;
  std::vector<uint8_t> primary;
  std::vector<uint8_t> backup;
  Outcome outcome;
  int loadError = 0;  // of a space that cannot be loaded
};

std::vector<uint8_t> Header(const std::string &name, uint32_t size) {
  std::vector<uint8_t> h(44, 0);
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 32));
  for (int i = 0; i < 4; i++) h[32 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  return h;
}
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(TagvaultFlashTest, DamagedPrimariesFallBackToTheCopyAndAreRepairedAtOnce) {
  UtagSpaceImage other;
  other.utags = {StringUtag("serialno:str", "FROMBACKUP1")};
  const std::vector<uint8_t> good = BuildUtagImage(DefaultConfigUtags(), 4096);
  const std::vector<uint8_t> otherGood = BuildUtagImage(other, 4096);
  const std::vector<uint8_t> erased;
  const std::vector<uint8_t> badHead = Concat({Header("__UTAG_HEAD_", 0), Header("__UTAG_TAIL__", 0)});
  const std::vector<uint8_t> headWithSize = Concat({Header("__UTAG_HEAD__", 4), {0, 0, 0, 0}, Header("__UTAG_TAIL__", 0)});
  const std::vector<uint8_t> badTail = Concat({Header("__UTAG_HEAD__", 0), Header("__UTAG_TAIL__", 4)});
  const std::vector<uint8_t> overflow = Concat({Header("__UTAG_HEAD__", 0), Header("x", 0x7FFFFFF0)});
  const std::vector<uint8_t> wraps = Concat({Header("__UTAG_HEAD__", 0), Header("x", 0xFFFFFFFC)});
  const Damage cases[] = {
      {"both good", good, otherGood, Outcome::Primary},
      {"damaged head, good copy", badHead, otherGood, Outcome::Backup},
      {"head of size 4, good copy", headWithSize, otherGood, Outcome::Backup},
      {"bad tail, good copy", badTail, otherGood, Outcome::Backup},
      {"overflowing record, good copy", overflow, otherGood, Outcome::Backup},
      {"record size that wraps 32 bits, good copy", wraps, otherGood, Outcome::Backup},
      {"erased, good copy", erased, otherGood, Outcome::Backup},
      {"both erased", erased, erased, Outcome::Empty},
      {"damaged head, erased copy", badHead, erased, Outcome::Empty},
      {"bad tail, erased copy", badTail, erased, Outcome::Empty},
      {"erased, bad tail in the copy", erased, badTail, Outcome::Fails, 6},
      {"both overflowing", overflow, overflow, Outcome::Fails, 7},
  };
  for (const Damage &c : cases) {
    SCOPED_TRACE(c.label);
    phone_->WritePartition("utags", c.primary);
    phone_->WritePartition("utagsBackup", c.backup);
    Reboot();
    EFI_STATUS exists = U()->UtagExists(0, Text("serialno"));
    switch (c.outcome) {
      case Outcome::Primary:
        EXPECT_EQ(phone_->Utags(0), DefaultConfigUtags().utags);
        EXPECT_EQ(phone_->Writes(), 0u);
        break;
      case Outcome::Backup: {
        EXPECT_EQ(phone_->Utags(0), other.utags);
        // Both partitions hold the copy's image now.
        EXPECT_EQ(OnFlash("utags", 4096).utags, other.utags);
        EXPECT_EQ(OnFlash("utagsBackup", 4096).utags, other.utags);
        EXPECT_GE(phone_->Writes(), 2u);
        break;
      }
      case Outcome::Empty:
        EXPECT_EQ(exists, kNo);
        EXPECT_TRUE(phone_->Utags(0).empty());
        EXPECT_EQ(phone_->Writes(), 0u) << "nothing is written until a commit";
        EXPECT_EQ(U()->IsUtagSpaceProtected(0), kNo);
        break;
      case Outcome::Fails:
        EXPECT_EQ(exists, kNo);
        EXPECT_EQ(U()->IsUtagSpaceProtected(0), kOk) << "a space that cannot be loaded counts as protected";
        EXPECT_EQ(U()->ForEachUtag(0, testing::CollectUtag, nullptr), kNo);
        EXPECT_EQ(U()->flash_utags(0), kNo);
        {
          // Each of the three operations tried to load the space.
          std::string failed = "ERROR: cannot load utag space [0] (error = " + std::to_string(c.loadError) + ")\n";
          EXPECT_EQ(phone_->NewMessages(), failed + failed + failed + "flash_utags: failed to freeze utags: 5\n");
        }
        EXPECT_EQ(phone_->Writes(), 0u);
        // The next operation tries again: with the primary mended, the space loads.
        phone_->WritePartition("utags", good);
        EXPECT_EQ(U()->UtagExists(0, Text("serialno")), kOk);
        break;
    }
  }
}

TEST_F(TagvaultFlashTest, DamagedHwFailsAndAnErasedOneStartsEmpty) {
  phone_->WritePartition("hw", Concat({Header("__UTAG_HEAD__", 0), Header("__UTAG_TAIL__", 8)}));
  EXPECT_EQ(U()->ReloadUtags(1), kNo);
  EXPECT_EQ(U()->UtagExists(1, Text("radio")), kNo);
  phone_->WritePartition("hw", {});
  EXPECT_EQ(U()->UtagExists(1, Text("radio")), kNo);
  EXPECT_EQ(Set(1, "radio", {'U', 'S', 0}), 3u);
  EXPECT_EQ(phone_->Writes(), 0u);
}

TEST_F(TagvaultFlashTest, AReadErrorOnThePrimaryNeverLetsAnEmptySpaceOverwriteIt) {
  // The primary holds the factory utags, the copy is erased; the primary's first read fails.
  phone_->WritePartition("utagsBackup", {});
  UINT64 stored = 0;
  EXPECT_EQ(U()->SetUtag(&stored, 1, Text("first"), "x", 1), kOk);
  EXPECT_EQ(stored, 1u) << "space 1 is loaded before the fault";
  auto *partitions = static_cast<KorPartitionProtocol *>(phone_->phone().Locate(gKorPartitionProtocolGuid));
  ASSERT_NE(partitions, nullptr);
  ASSERT_GE(partitions->FindPartition(-1, Text("utags")), 0);  // the tables are read: the next read is the utags'
  Storage &storage = PhoneStorage(phone_->phone());
  storage.FailAt(StorageOp::Read, phone_->Unit0().Count(StorageOp::Read) + 1, 0);
  const std::vector<uint8_t> primary(phone_->PartitionBytes("utags").begin(), phone_->PartitionBytes("utags").end());

  EXPECT_EQ(U()->UtagExists(0, Text("serialno")), kNo);
  EXPECT_EQ(phone_->NewMessages(), "ERROR: Cannot read device info\nERROR: cannot load utag space [0] (error = -1)\n");
  storage.FailAt(StorageOp::Read, phone_->Unit0().Count(StorageOp::Read) + 1, 0);  // the retry fails too
  EXPECT_EQ(U()->flash_utags(0), kNo);
  EXPECT_EQ(phone_->NewMessages(), "flash_utags: failed to freeze utags: 5\n");
  EXPECT_EQ(phone_->ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(phone_->NewMessages(), "flash_utags: failed to freeze utags: 5\n");
  EXPECT_EQ(phone_->Writes(), 0u);
  EXPECT_TRUE(std::equal(primary.begin(), primary.end(), phone_->PartitionBytes("utags").begin()));
}

TEST_F(TagvaultFlashTest, AReadErrorOnThePrimaryWithAGoodCopyLoadsTheCopy) {
  auto *partitions = static_cast<KorPartitionProtocol *>(phone_->phone().Locate(gKorPartitionProtocolGuid));
  ASSERT_GE(partitions->FindPartition(-1, Text("utags")), 0);
  PhoneStorage(phone_->phone()).FailAt(StorageOp::Read, phone_->Unit0().Count(StorageOp::Read) + 1, 0);
  EXPECT_EQ(phone_->Utags(0), DefaultConfigUtags().utags);
  EXPECT_EQ(OnFlash("utags", 4096).utags, DefaultConfigUtags().utags);
}

TEST_F(TagvaultFlashTest, ImagesLongerThanTheReadWindowAreNeitherReadNorWritten) {
  // "hw" of 2 MiB: the reader looks at its first 1 MiB only.
  Stop();
  Start(testing::WithPartitionBlocks(testing::BarePhone(), "hw", 512));
  ASSERT_EQ(phone_->PartitionBytes("hw").size(), 2u << 20);
  // A hand-made image whose tail lies beyond the first MiB.
  UtagSpaceImage huge;
  huge.utags = {{"a", std::vector<uint8_t>(700000, 1), 0}, {"b", std::vector<uint8_t>(400000, 2), 0}};
  phone_->WritePartition("hw", BuildUtagImage(huge, 4096));
  EXPECT_EQ(U()->ReloadUtags(1), kNo);
  EXPECT_EQ(U()->UtagExists(1, Text("a")), kNo);

  // Written by this firmware, the same utags would make a space that never loads again: the second value is
  // refused, and the space stays committable.
  phone_->WritePartition("hw", BuildUtagImage(DefaultHwUtags(), 4096));
  ASSERT_EQ(U()->ReloadUtags(1), kOk);
  EXPECT_EQ(Set(1, "a", std::vector<uint8_t>(700000, 1)), 700000u);
  phone_->NewSerial();
  ASSERT_EQ(U()->flash_utags(1), kOk);
  EXPECT_EQ(Set(1, "b", std::vector<uint8_t>(400000, 2)), 0u);
  EXPECT_EQ(phone_->NewMessages(), "Error: utag b of 400000 bytes does not fit space hw\n");
  EXPECT_EQ(U()->UtagExists(1, Text("b")), kNo);
  EXPECT_EQ(Set(1, "radio", {'E', 'U', 0}), 3u);
  EXPECT_EQ(U()->flash_utags(1), kOk);
  Reboot();
  EXPECT_EQ(U()->UtagExists(1, Text("a")), kOk);
  EXPECT_EQ(U()->UtagExists(1, Text("radio")), kOk);
  // A value that could never be read back is refused at once.
  EXPECT_EQ(Set(1, "c", std::vector<uint8_t>(0x100001, 3)), 0u);
  EXPECT_EQ(phone_->NewMessages(), "Error: utag c of 1048577 bytes does not fit space hw\n");
}

TEST_F(TagvaultFlashTest, AnImageLongerThanItsPartitionIsRefusedAndASmallCopyIsSkipped) {
  Stop();
  Start(testing::WithPartitionBlocks(testing::BarePhone(), "utagsBackup", 1));
  Describe("cmdl");
  EXPECT_EQ(Set(0, "cmdl", std::vector<uint8_t>(6000, 'c')), 6000u);
  const std::vector<uint8_t> copy(phone_->PartitionBytes("utagsBackup").begin(), phone_->PartitionBytes("utagsBackup").end());
  ASSERT_EQ(U()->flash_utags(0), kOk);
  EXPECT_EQ(phone_->NewMessages(), "") << "the copy is skipped without a word";
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), phone_->PartitionBytes("utagsBackup").begin()));
  EXPECT_EQ(OnFlash("utags", 3 * 4096).utags.size(), DefaultConfigUtags().utags.size() + 1);
  // "utags" is 512 KiB: a value that makes the image longer is refused when it is set.
  EXPECT_EQ(Set(0, "cmdl", std::vector<uint8_t>(524000, 'c')), 0u);
  EXPECT_EQ(phone_->NewMessages(), "Error: utag cmdl of 524000 bytes does not fit space config\n");
  EXPECT_EQ(U()->flash_utags(0), kOk);

  // A list can still outgrow the primary when it comes from a larger copy: then the commit refuses.
  Stop();
  Start(testing::WithPartitionBlocks(testing::BarePhone(), "utags", 1));
  UtagSpaceImage big = DefaultConfigUtags();
  big.utags.push_back({"cmdl", std::vector<uint8_t>(6000, 'c'), 0});
  phone_->WritePartition("utags", {});
  phone_->WritePartition("utagsBackup", BuildUtagImage(big, 4096));
  const std::vector<uint8_t> primary(phone_->PartitionBytes("utags").begin(), phone_->PartitionBytes("utags").end());
  EXPECT_EQ(phone_->Utags(0), big.utags);
  EXPECT_EQ(phone_->NewMessages(), "flash_utags: failed to freeze utags: 7\n");
  EXPECT_EQ(phone_->Writes(), 0u);
  EXPECT_TRUE(std::equal(primary.begin(), primary.end(), phone_->PartitionBytes("utags").begin()));
}

// One accepted value must never make every later commit of its space fail: the boot counter that the commit
// at exit of boot services writes would be lost with it.
TEST_F(TagvaultFlashTest, AValueTheImageHasNoRoomForIsRefusedAndTheSpaceStaysCommittable) {
  for (const char *name : {"cmdl", "BootCycleCount", "bootmode"}) Describe(name);
  const size_t limit = phone_->PartitionBytes("utags").size();  // 512 KiB, inside the read window
  size_t records = 2 * UtagRecordBytes(0);
  for (const UtagRecord &r : DefaultConfigUtags().utags) records += UtagRecordBytes(r.payload.size());
  const size_t room = limit - records - UtagRecordBytes(0);  // the largest new value
  ASSERT_LT(room + 1, size_t{0x100000});

  UINT64 stored = 1;
  std::vector<uint8_t> tooLarge(room + 1, 'c');
  EXPECT_EQ(U()->SetUtag(&stored, 0, Text("cmdl"), tooLarge.data(), tooLarge.size()), kOk);
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(phone_->NewMessages(),
            "Error: utag cmdl of " + std::to_string(room + 1) + " bytes does not fit space config\n");
  EXPECT_EQ(U()->UtagExists(0, Text("cmdl")), kNo);
  EXPECT_EQ(Set(0, "cmdl", std::vector<uint8_t>(room, 'c')), room);
  // A new value of the same size takes the old one's place: it fits, a larger one does not.
  EXPECT_EQ(Set(0, "cmdl", std::vector<uint8_t>(room, 'd')), room);
  EXPECT_EQ(Set(0, "cmdl", tooLarge), 0u);
  EXPECT_EQ(Set(0, "bootmode:str", {'v', 0}), 0u);
  EXPECT_EQ(U()->SetUtagString(&stored, 0, Text("bootmode"), "v"), kOk);
  EXPECT_EQ(stored, 0u);
  UINT64 size = 0;
  EXPECT_EQ(U()->GetUtagSize(&size, 0, Text("cmdl")), kOk);
  EXPECT_EQ(size, room);
  phone_->NewSerial();

  EXPECT_EQ(Set(0, "BootCycleCount:ulong", {42, 0, 0, 0, 0, 0, 0, 0}), 8u);
  const std::vector<UtagRecord> utags = phone_->Utags(0);
  ASSERT_EQ(phone_->ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(phone_->NewMessages(), "");
  EXPECT_EQ(OnFlash("utags", limit).utags, utags);
  std::vector<uint8_t> lu0 = phone_->Lu0Copy();
  phone_.reset();  // boot services are gone: nothing more is checked of this phone
  Start(profile_, &lu0);
  EXPECT_EQ(phone_->Utags(0), utags);
}

TEST_F(TagvaultFlashTest, ACommitOfASpaceNotLoadedInThisBootWritesNothing) {
  EXPECT_EQ(U()->flash_utags(1), kNo);
  EXPECT_EQ(U()->flash_utags(0), kNo);
  EXPECT_EQ(U()->flash_utags(2), kNo);
  EXPECT_EQ(phone_->NewMessages(),
            "flash_utags: failed to freeze utags: 5\nflash_utags: failed to freeze utags: 5\n"
            "get_utags: failed uspace = [2]\n");
  EXPECT_EQ(phone_->Writes(), 0u);
}

TEST_F(TagvaultFlashTest, WriteFailuresAreReportedAndKeepTheListInMemory) {
  Describe("carrier");
  EXPECT_EQ(Set(0, "carrier:str", {'t', 'm', 'o', 0}), 4u);
  Storage &storage = PhoneStorage(phone_->phone());
  // The copy is written first (the list came from the primary): its failure is reported, the commit goes on.
  storage.FailAt(StorageOp::Write, phone_->Unit0().Count(StorageOp::Write) + 1, 0);
  EXPECT_EQ(U()->flash_utags(0), kOk);
  EXPECT_EQ(phone_->NewMessages(), "ERROR: Device write fail\n");
  EXPECT_EQ(OnFlash("utags", 4096).utags, phone_->Utags(0));
  // Then the primary's write fails.
  EXPECT_EQ(Set(0, "carrier:str", {'v', 'z', 'w', 0}), 4u);
  storage.FailAt(StorageOp::Write, phone_->Unit0().Count(StorageOp::Write) + 2, 0);
  EXPECT_EQ(U()->flash_utags(0), kNo);
  EXPECT_EQ(phone_->NewMessages(), "ERROR: Cannot write device info\n");
  CHAR8 text[8] = {};
  UINT64 copied = 0;
  EXPECT_EQ(U()->GetUtag(&copied, 0, Text("carrier"), text, sizeof(text)), kOk);
  EXPECT_STREQ(text, "vzw");
  // The read-back fails.
  storage.FailAt(StorageOp::Read, phone_->Unit0().Count(StorageOp::Read) + 1, 0);
  EXPECT_EQ(U()->flash_utags(0), kNo);
  EXPECT_EQ(phone_->NewMessages(), "ERROR: Cannot read device info\n");
  EXPECT_EQ(U()->flash_utags(0), kOk);
  Reboot();
  EXPECT_EQ(U()->GetUtag(&copied, 0, Text("carrier"), text, sizeof(text)), kOk);
  EXPECT_STREQ(text, "vzw");
}

TEST_F(TagvaultFlashTest, ExitBootServicesCommitsSpaceConfigWithoutAllocatingMemory) {
  Describe("BootCycleCount");
  EXPECT_EQ(Set(0, "BootCycleCount:ulong", {42, 0, 0, 0, 0, 0, 0, 0}), 8u);
  EXPECT_EQ(Set(1, "radio:str", {'J', 'P', 0}), 3u);
  std::vector<UtagRecord> utags = phone_->Utags(0);
  uint64_t allocations = phone_->phone().memory().PoolAllocations() + phone_->phone().memory().PageAllocations();
  ASSERT_EQ(phone_->ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(phone_->phone().memory().PoolAllocations() + phone_->phone().memory().PageAllocations(), allocations);
  EXPECT_TRUE(phone_->phone().core().Errors().empty()) << ::testing::PrintToString(phone_->phone().core().Errors());
  EXPECT_EQ(phone_->NewMessages(), "");
  EXPECT_EQ(OnFlash("utags", 4096).utags, utags);
  EXPECT_EQ(OnFlash("utagsBackup", 4096).utags, utags);
  EXPECT_EQ(OnFlash("hw", 4096).utags, DefaultHwUtags().utags) << "space hw is committed only when asked";
  phone_.reset();  // boot services are gone: nothing more is checked of this phone
}

TEST_F(TagvaultFlashTest, ExitBootServicesCommitsAnEmptySpaceToo) {
  // Erased copies: the space starts empty; the exit commit writes its empty image.
  phone_->WritePartition("utags", {});
  phone_->WritePartition("utagsBackup", {});
  EXPECT_EQ(U()->UtagExists(0, Text("serialno")), kNo);
  ASSERT_EQ(phone_->ExitBootServices(), EFI_SUCCESS);
  EXPECT_TRUE(OnFlash("utags", 4096).utags.empty());
  EXPECT_TRUE(phone_->phone().core().Errors().empty()) << ::testing::PrintToString(phone_->phone().core().Errors());
  phone_.reset();
}

}  // namespace
}  // namespace korsim

// Power cuts during commits of space "config": the power goes at each write of the commit in turn (in a
// child process, since the cut ends the boot), and the next boot must read either the utags from before the
// commit or those it was writing, never a mix and never fewer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>

#include "TagvaultFixture.h"

namespace korsim {
namespace {

using testing::Text;
using testing::UtagPhone;

constexpr EFI_STATUS kOk = UTAGS_STATUS_SUCCESS;
const char *const kPartitions[] = {"utags", "utagsBackup"};

BOOLEAN AcceptAll(CONST CHAR8 *, CONST VOID *, UINTN, VOID *) { return TRUE; }

void SetValue(UtagsProtocol *u, const char *name, const std::vector<uint8_t> &value) {
  ASSERT_EQ(u->RegisterUtagDescriptor(0, Text(name), Text(""), AcceptAll, nullptr, nullptr), kOk);
  UINT64 stored = 0;
  ASSERT_EQ(u->SetUtag(&stored, 0, Text(name), value.data(), value.size()), kOk);
  ASSERT_EQ(stored, value.size());
}

std::vector<uint8_t> Filled(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; i++) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

struct Scenario {
  const char *name;
  std::function<void(UtagPhone &)> before;  // makes the state on flash that the commit starts from
  std::function<void(UtagPhone &)> change;  // what the boot with the cut does, the commit included
};

void PrintTo(const Scenario &scenario, std::ostream *out) { *out << scenario.name; }

class TagvaultPowerCutTest : public ::testing::TestWithParam<Scenario> {
 protected:
  // Named after the test's own process, which the death tests' children know as their parent: runs of the
  // same test in other processes at the same time keep to their own files.
  static std::string File(pid_t test, int n) {
    return ::testing::TempDir() + "/TagvaultPowerCut-" + std::to_string(test) + "-" + GetParam().name + "-" +
           std::to_string(n) + ".bin";
  }
  // LU0 with the state the commit starts from.
  static std::vector<uint8_t> Base() {
    UtagPhone phone;
    GetParam().before(phone);
    return phone.Lu0Copy();
  }
  static std::vector<UtagRecord> BootAndRead(const std::vector<uint8_t> &lu0) {
    UtagPhone phone(testing::BarePhone(), &lu0);
    return phone.Utags(UTAG_SPACE_CONFIG);
  }
};

TEST_P(TagvaultPowerCutTest, EveryCutLeavesTheOldOrTheNewUtags) {
  const std::vector<uint8_t> base = Base();
  const std::vector<UtagRecord> before = BootAndRead(base);
  std::vector<uint8_t> committed;
  size_t writes = 0;
  {
    UtagPhone phone(testing::BarePhone(), &base);
    phone.Utags(UTAG_SPACE_CONFIG);
    phone.Unit0().ClearJournal();
    GetParam().change(phone);
    writes = phone.Writes();
    committed = phone.Lu0Copy();
  }
  const std::vector<UtagRecord> after = BootAndRead(committed);
  ASSERT_NE(before, after);
  ASSERT_GE(writes, 2u);

  for (size_t n = 1; n <= writes; n++) {
    EXPECT_EXIT(
        {
          UtagPhone phone(testing::BarePhone(), &base);
          phone.Utags(UTAG_SPACE_CONFIG);
          std::string file = File(getppid(), static_cast<int>(n));
          phone.phone().OnEnd([&phone, file](const Outcome &) {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            for (const char *name : kPartitions) {
              std::span<uint8_t> bytes = phone.PartitionBytes(name);
              out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            }
          });
          PhoneStorage(phone.phone()).CutPowerAtWrite(PhoneStorage(phone.phone()).Unit(0)->Count(StorageOp::Write) + n, 0);
          GetParam().change(phone);
          std::fprintf(stderr, "the commit ended without a cut\n");
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(kExitPoweredOff), "power cut at write " + std::to_string(n));
  }

  for (size_t n = 1; n <= writes; n++) {
    SCOPED_TRACE("cut at write " + std::to_string(n) + " of " + std::to_string(writes));
    std::ifstream in(File(getpid(), static_cast<int>(n)), std::ios::binary);
    std::vector<uint8_t> saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> lu0 = base;
    {
      UtagPhone layout;
      size_t at = 0;
      for (const char *name : kPartitions) {
        const GptPartition &p = layout.Partition(name);
        size_t size = p.blocks * layout.BlockSize();
        ASSERT_LE(at + size, saved.size());
        std::memcpy(lu0.data() + p.firstLba * layout.BlockSize(), saved.data() + at, size);
        at += size;
      }
    }
    std::vector<UtagRecord> read;
    {
      // The boot after the cut, which repairs what it finds and commits again at its end.
      UtagPhone phone(testing::BarePhone(), &lu0);
      read = phone.Utags(UTAG_SPACE_CONFIG);
      EXPECT_TRUE(read == before || read == after) << ::testing::PrintToString(read.size());
      ASSERT_EQ(phone.utags()->flash_utags(UTAG_SPACE_CONFIG), kOk);
      lu0 = phone.Lu0Copy();
    }
    EXPECT_EQ(BootAndRead(lu0), read) << "and the boot after it reads the same";
    std::remove(File(getpid(), static_cast<int>(n)).c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commits, TagvaultPowerCutTest,
    ::testing::Values(
        // Images of one block.
        Scenario{"OneBlock", [](UtagPhone &) {},
                 [](UtagPhone &p) {
                   SetValue(p.utags(), "BootCycleCount:ulong", {42, 0, 0, 0, 0, 0, 0, 0});
                   p.utags()->flash_utags(0);
                 }},
        // Images of three blocks, changed in their first and their last block; the size stays the same, so a
        // torn copy would still parse as a mix of both.
        Scenario{"ThreeBlocks",
                 [](UtagPhone &p) {
                   SetValue(p.utags(), "cmdl", Filled(9000, 1));
                   SetValue(p.utags(), "first", Filled(16, 2));
                   p.utags()->flash_utags(0);
                 },
                 [](UtagPhone &p) {
                   SetValue(p.utags(), "cmdl", Filled(9000, 3));
                   SetValue(p.utags(), "first", Filled(16, 4));
                   p.utags()->flash_utags(0);
                 }},
        // A growing image: from one block to three.
        Scenario{"Growing", [](UtagPhone &) {},
                 [](UtagPhone &p) {
                   SetValue(p.utags(), "cmdl", Filled(9000, 5));
                   p.utags()->flash_utags(0);
                 }},
        // The commit at exit of boot services.
        Scenario{"AtExitBootServices",
                 [](UtagPhone &p) {
                   SetValue(p.utags(), "cmdl", Filled(5000, 6));
                   p.utags()->flash_utags(0);
                 },
                 [](UtagPhone &p) {
                   SetValue(p.utags(), "cmdl", Filled(5000, 7));
                   p.ExitBootServices();
                 }},
        // The repair of a damaged primary from the copy, at the load; then a commit of a change.
        Scenario{"RepairAndCommit",
                 [](UtagPhone &p) {
                   SetValue(p.utags(), "cmdl", Filled(6000, 8));
                   p.utags()->flash_utags(0);
                   p.PartitionBytes("utags")[100] ^= 0xFF;  // inside the first record's name: no head
                 },
                 [](UtagPhone &p) {
                   p.utags()->ReloadUtags(0);
                   SetValue(p.utags(), "cmdl", Filled(6000, 9));
                   p.utags()->flash_utags(0);
                 }}),
    [](const ::testing::TestParamInfo<Scenario> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korsim

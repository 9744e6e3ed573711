// The monotonic counter: its high part moves on at every boot of a device and with GetNextHighMonotonicCount,
// and the device directory keeps it; a damaged file is refused.
#include <gtest/gtest.h>

#include <fstream>

#include "Monotonic.h"
#include "OutsideTools.h"
#include "Phone.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

Profile DevicePhone(const std::filesystem::path &dir) {
  Profile profile = testing::BarePhone();
  profile.dir = dir;
  return profile;
}

TEST(MonotonicTest, TheHighPartGoesUpAtEveryBootAndEveryHighCount) {
  std::filesystem::path dir = testing::RunTempDir("monotonic-boots");
  std::filesystem::remove(dir / MonotonicCounter::kFileName);
  uint64_t count = 0;
  UINT32 high = 0;
  {
    Phone phone(DevicePhone(dir));
    EFI_SYSTEM_TABLE *st = phone.SystemTable();
    ASSERT_EQ(st->BootServices->GetNextMonotonicCount(&count), EFI_SUCCESS);
    EXPECT_EQ(count, uint64_t{1} << 32) << "a device's first boot";
    ASSERT_EQ(st->BootServices->GetNextMonotonicCount(&count), EFI_SUCCESS);
    EXPECT_EQ(count, (uint64_t{1} << 32) + 1);
    ASSERT_EQ(st->RuntimeServices->GetNextHighMonotonicCount(&high), EFI_SUCCESS);
    EXPECT_EQ(high, 2u);
    ASSERT_EQ(st->BootServices->GetNextMonotonicCount(&count), EFI_SUCCESS);
    EXPECT_EQ(count >> 32, 2u);
    EXPECT_EQ(st->RuntimeServices->GetNextHighMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
    std::string error;
    ASSERT_TRUE(phone.FindModel<MonotonicCounter>("monotonic")->Save(dir, &error)) << error;
  }
  {
    Phone phone(DevicePhone(dir));
    ASSERT_EQ(phone.SystemTable()->BootServices->GetNextMonotonicCount(&count), EFI_SUCCESS);
    EXPECT_EQ(count, uint64_t{3} << 32) << "the next boot starts above what the last one left";
  }
  // A boot that never reads the counter leaves the stored high part alone; the next one that reads it still
  // gets a value above every value handed out before.
  {
    Phone phone(DevicePhone(dir));
    std::string error;
    ASSERT_TRUE(phone.FindModel<MonotonicCounter>("monotonic")->Save(dir, &error)) << error;
  }
  {
    Phone phone(DevicePhone(dir));
    ASSERT_EQ(phone.SystemTable()->BootServices->GetNextMonotonicCount(&count), EFI_SUCCESS);
    EXPECT_EQ(count, uint64_t{3} << 32);
  }
  // A phone without a device directory starts at 1 every time and keeps nothing.
  Phone phone(testing::BarePhone());
  ASSERT_EQ(phone.SystemTable()->RuntimeServices->GetNextHighMonotonicCount(&high), EFI_SUCCESS);
  EXPECT_EQ(high, 2u);
}

TEST(MonotonicTest, ADamagedCounterFileIsRefusedWithItsLine) {
  std::filesystem::path dir = testing::RunTempDir("monotonic-damaged");
  const std::pair<const char *, const char *> cases[] = {
      {"high = 41\n", ""},
      {"# kept\nhigh = 0x10\n", ""},
      {"high = 4294967296\n", "monotonic.txt:1: bad 32-bit number '4294967296'"},
      {"low = 3\n", "monotonic.txt:1: expected one line high = N"},
      {"high = 1\nhigh = 2\n", "monotonic.txt:2: expected one line high = N"},
      {"42\n", "monotonic.txt:1: expected key = value"},
      {"", "monotonic.txt:0: expected high = N"},
  };
  for (const auto &[text, error] : cases) {
    std::ofstream(dir / MonotonicCounter::kFileName, std::ios::trunc) << text;
    std::string why;
    std::optional<uint32_t> high = MonotonicCounter::Load(dir, &why);
    EXPECT_EQ(high.has_value(), *error == '\0') << text;
    if (!high) {
      EXPECT_EQ(why, error);
    }
  }
}

}  // namespace
}  // namespace korsim

// The key model: a press for a time releases the key then, and every reader of keys sees the same key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Keys.h"
#include "Phone.h"
#include "TimelineProfiles.h"
#include "Timeline.h"

namespace korsim {
namespace {

uint64_t NowUs(Phone &phone) { return phone.clock().TicksToMicroseconds(phone.clock().Now() - phone.clock().Base()); }

TEST(KeysTest, APressForATimeReleasesTheKeyThenAndOtherReadersSeeTheSameKey) {
  Phone phone(testing::WithTimeline({"at 2 s press power for 3 s"}));
  Keys *keys = phone.FindModel<Keys>("keys");
  ASSERT_NE(keys, nullptr);
  std::vector<std::string> heard;
  keys->Listen([&](const KeyInfo &key, const EFI_KEY_DATA &, bool down) {
    heard.push_back(key.name + (down ? " down @" : " up @") + std::to_string(NowUs(phone)));
  });
  phone.clock().AdvanceMicroseconds(1999999);
  EXPECT_FALSE(keys->IsDown("power"));
  phone.clock().AdvanceMicroseconds(1);
  EXPECT_TRUE(keys->IsDown("power"));
  phone.clock().AdvanceMicroseconds(3000000);
  EXPECT_FALSE(keys->IsDown("power"));
  EXPECT_EQ(heard, (std::vector<std::string>{"power down @2000000", "power up @5000000"}));
  // ConIn got one keystroke (a key going down), Simple Text Input sees it too.
  EFI_INPUT_KEY key{};
  EXPECT_EQ(phone.SystemTable()->ConIn->ReadKeyStroke(phone.SystemTable()->ConIn, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, SCAN_SUSPEND);
  EXPECT_EQ(phone.SystemTable()->ConIn->ReadKeyStroke(phone.SystemTable()->ConIn, &key), EFI_NOT_READY);
  EXPECT_EQ(phone.FindModel<Timeline>("timeline")->Log(),
            (std::vector<std::string>{"2000000 us: press power for 3 s", "5000000 us: release power"}));
}

}  // namespace
}  // namespace korsim

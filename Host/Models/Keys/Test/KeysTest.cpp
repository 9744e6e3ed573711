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

// Measured from the clock's base, which makes it comparable with the times written in the
// timeline.
uint64_t NowUs(Phone &phone) { return phone.clock().TicksToMicroseconds(phone.clock().Now() - phone.clock().Base()); }

TEST(KeysTest, APressForATimeReleasesTheKeyThenAndOtherReadersSeeTheSameKey) {
  Phone phone(testing::WithTimeline({"at 2 s press power for 3 s"}));
  Keys *keys = phone.FindModel<Keys>("keys");
  ASSERT_NE(keys, nullptr);
  std::vector<std::string> heard;
  keys->Listen([&](const KeyInfo &key, const EFI_KEY_DATA &, bool down) {
    heard.push_back(key.name + (down ? " down @" : " up @") + std::to_string(NowUs(phone)));
  });
  // Stops one microsecond short of 2 s, so that this step and the next pin the press to its exact
  // time rather than to a range.
  phone.clock().AdvanceMicroseconds(1999999);
  EXPECT_FALSE(keys->IsDown("power"));
  phone.clock().AdvanceMicroseconds(1);
  EXPECT_TRUE(keys->IsDown("power"));
  phone.clock().AdvanceMicroseconds(3000000);
  EXPECT_FALSE(keys->IsDown("power"));
  // The listener hears both changes, each stamped with the simulated time at which it happened.
  // The release comes at 2000000 + 3000000 us.
  EXPECT_EQ(heard, (std::vector<std::string>{"power down @2000000", "power up @5000000"}));
  // ConIn got one keystroke (a key going down), Simple Text Input sees it too.
  EFI_INPUT_KEY key{};
  EXPECT_EQ(phone.SystemTable()->ConIn->ReadKeyStroke(phone.SystemTable()->ConIn, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, SCAN_SUSPEND);
  // The release has happened by now too, yet it made no second keystroke for the console.
  EXPECT_EQ(phone.SystemTable()->ConIn->ReadKeyStroke(phone.SystemTable()->ConIn, &key), EFI_NOT_READY);
  // The second entry was not in the profile: the key model added it when it played the press.
  EXPECT_EQ(phone.FindModel<Timeline>("timeline")->Log(),
            (std::vector<std::string>{"2000000 us: press power for 3 s", "5000000 us: release power"}));
}

// korsim's --press adds presses to the profile's timeline, which the key model then plays as its own lines.
TEST(KeysTest, ThePressOptionAddsTimelinePressesAndRefusesBadArguments) {
  const ModelOption *press = FindModelOption("--press");
  ASSERT_NE(press, nullptr);
  Profile profile = testing::WithTimeline({});
  std::string error;
  // The presses must be applied before the phone is built, because the phone is constructed from
  // this profile.
  ASSERT_TRUE(press->apply(profile, "volup@500ms", &error)) << error;
  ASSERT_TRUE(press->apply(profile, "power@2s+3s", &error)) << error;
  Phone phone(profile);
  Keys *keys = phone.FindModel<Keys>("keys");
  phone.clock().AdvanceMicroseconds(500000);
  EXPECT_TRUE(keys->IsDown("volup"));
  // Takes the clock to 5500000 us, past the release of power at 5000000 us. volup was given no
  // hold time, so the log shows no release for it.
  phone.clock().AdvanceMicroseconds(5000000);
  EXPECT_EQ(phone.FindModel<Timeline>("timeline")->Log(),
            (std::vector<std::string>{"500000 us: press volup", "2000000 us: press power for 3 s",
                                      "5000000 us: release power"}));
  struct Case {
    // The expected error is only a prefix. For the two bad times it stops after the argument,
    // leaving the parser's own wording free to change.
    const char *argument, *error;
  } cases[] = {
      {"power", "--press takes KEY@TIME"},
      {"nokey@2s", "--press nokey@2s: unknown key 'nokey'"},
      {"power@soon", "--press power@soon: "},
      {"power@2s+", "--press power@2s+: "},
  };
  for (const Case &c : cases) {
    Profile p = testing::WithTimeline({});
    // Cleared so that a message left by the previous case cannot satisfy this one.
    error.clear();
    EXPECT_FALSE(press->apply(p, c.argument, &error)) << c.argument;
    // rfind with position 0 matches only at the very start of the message, so this is a prefix
    // test.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.argument << ": " << error;
    // A refused argument must add no event, not even the part before a faulty hold time as in
    // "power@2s+".
    EXPECT_TRUE(p.Settings<TimelineSettings>("timeline").events.empty()) << c.argument;
  }
}

}  // namespace
}  // namespace korsim

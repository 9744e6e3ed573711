// Timeline lines: how they read and write back, what a bad one says, the [timeline] section of a profile,
// and events added for a time already past.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "Keys.h"
#include "OutsideTools.h"
#include "Phone.h"
#include "TimelineProfiles.h"
#include "Timeline.h"

namespace korsim {
namespace {

// The clock stands at 5000 us when an event for 1 ms (1000 us) is added, so its due time is
// already behind. Add arms the timer for the current time instead, and the short advance further
// down is enough to reach it.
TEST(TimelineLinesTest, AnEventAddedForATimeAlreadyPastRunsAtOnce) {
  Phone phone(testing::BarePhone());
  phone.clock().AdvanceMicroseconds(5000);
  std::string error;
  Timeline *timeline = phone.FindModel<Timeline>("timeline");
  ASSERT_TRUE(timeline->Add("at 1 ms press home", &error)) << error;
  // The reason comes from the check of the model that owns the verb, and the usage in brackets is
  // appended by ParseTimelineLine. A refused line arms no timer.
  EXPECT_FALSE(timeline->Add("at 1 ms press nothing", &error));
  EXPECT_EQ(error, "unknown key 'nothing' (press KEY [for TIME])");
  phone.clock().Advance(1);
  EXPECT_TRUE(phone.FindModel<Keys>("keys")->IsDown("home"));
}

// One row of the table below. When `error` is not empty the line must be refused with exactly that
// text, and `written` is not looked at.
struct LineCase {
  const char *line;
  const char *error;  // empty: the line reads and writes back as `written`
  const char *written;
};

// The leading time is normalised to the largest unit that divides it: 1.5 s is 1500000 us, no
// whole number of seconds, so it is written as 1500 ms. Times after the verb are kept as words and
// merely split from their unit, which is why 3000ms becomes "3000 ms" and not "3 s". The 'jump'
// row lists the known verbs in registration order, so a new verb in a model changes that text.
const LineCase kLineCases[] = {
    {"at 2 s press power for 3 s", "", "at 2 s press power for 3 s"},
    {"at 2s press power for 3000ms", "", "at 2 s press power for 3000 ms"},
    {"at 1.5 s release volup", "", "at 1500 ms release volup"},
    {"at 0.000001 s signal ready-to-boot", "", "at 1 us signal ready-to-boot"},
    {"at 1 min run bootflags", "", "at 1 min run bootflags"},
    {"at 2 s remove 4", "", "at 2 s remove 4"},
    {"at 2500ms insert 0", "", "at 2500 ms insert 0"},
    {"at 2 s remove", "expected one unit number 0-7 (remove UNIT)", ""},
    {"at 2 s insert 8", "expected one unit number 0-7 (insert UNIT)", ""},
    {"at 2 s insert 1 2", "expected one unit number 0-7 (insert UNIT)", ""},
    {"press power", "expected a timeline event: at TIME VERB ...", ""},
    {"at press power", "unknown time unit 'power' (us, ms, s or min)", ""},
    {"at 2 hours press power", "unknown time unit 'hours' (us, ms, s or min)", ""},
    {"at 1.2.3 s press power", "bad time '1.2.3'", ""},
    {"at 0.0000001 s press power", "time '0.0000001 s' is finer than a microsecond", ""},
    {"at 99999999999999999999 s press power", "bad time '99999999999999999999'", ""},
    {"at 2 s", "expected a verb after the time", ""},
    {"at 2 s jump power", "unknown timeline verb 'jump' (known: press, release, insert, remove, signal, run)", ""},
    {"at 2 s press", "expected a key name (press KEY [for TIME])", ""},
    {"at 2 s press power during 3 s", "expected nothing or 'for TIME' after the key (press KEY [for TIME])", ""},
    {"at 2 s press power for 3", "expected a time: a number and us, ms, s or min (press KEY [for TIME])", ""},
    {"at 2 s press power for 3 s now", "expected nothing or 'for TIME' after the key (press KEY [for TIME])", ""},
    {"at 2 s release power twice", "release takes one key (release KEY)", ""},
    {"at 2 s signal 1234", "signal takes one event group: a GUID, ready-to-boot, exit-boot-services, end-of-dxe, "
                           "memory-map-change or virtual-address-change (signal GROUP)", ""},
    {"at 2 s run nobody", "no actor named 'nobody' (run ACTOR)", ""},
};

TEST(TimelineLinesTest, LinesReadBackAsWrittenAndBadOnesSayWhy) {
  for (const LineCase &c : kLineCases) {
    TimelineEvent event;
    std::string error;
    bool ok = ParseTimelineLine(c.line, &event, &error);
    if (*c.error == '\0') {
      // ASSERT ends the test here, because after a failed parse the event holds nothing worth
      // comparing.
      ASSERT_TRUE(ok) << c.line << ": " << error;
      EXPECT_EQ(TimelineLineText(event), c.written) << c.line;
    } else {
      EXPECT_FALSE(ok) << c.line;
      EXPECT_EQ(error, c.error) << c.line;
    }
  }
}

// Saves a profile, loads it back and compares the two, then damages the saved file to see the line
// number in the error.
TEST(TimelineLinesTest, TheProfileKeepsItsTimelineAndRefusesABadLineWithItsNumber) {
  std::filesystem::path dir = testing::RunTempDir("timeline-profile");
  Profile profile = testing::BarePhone();
  // Takes just the timeline settings out of the helper's profile; the rest stays that of the bare
  // phone.
  profile.Settings<TimelineSettings>("timeline") = testing::WithTimeline({"at 2 s press power for 3 s", "at 4 s run bootflags"})
                                                       .Settings<TimelineSettings>("timeline");
  std::string error;
  ASSERT_TRUE(profile.Save(dir, &error)) << error;
  std::optional<Profile> loaded = Profile::Load(dir, &error);
  ASSERT_TRUE(loaded) << error;
  EXPECT_TRUE(*loaded == profile);

  std::ifstream in(dir / Profile::kFileName);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The number of newlines is the number of lines already in the file, so the line appended next
  // has number lines + 1. This needs the saved file to end with a newline and [timeline] to be its
  // last section.
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  // The temporary stream is closed at the end of this statement, so the added text is in the file
  // before Load reads it.
  std::ofstream(dir / Profile::kFileName, std::ios::app) << "at 5 s press powr\n";
  EXPECT_FALSE(Profile::Load(dir, &error));
  EXPECT_EQ(error, "profile.ini:" + std::to_string(lines + 1) + ": unknown key 'powr' (press KEY [for TIME])");
}

}  // namespace
}  // namespace korsim

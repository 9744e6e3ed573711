// The timeline on a phone: keys pressed at virtual times read back through Simple Text Input Ex with their
// key state (a table of cases beside the scheduler's), the timeline's own verbs, and its lines in a profile.
#include <gtest/gtest.h>

#include <Guid/EventGroup.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "Console.h"
#include "Keys.h"
#include "OutsideTools.h"
#include "Phone.h"
#include "TestProfiles.h"
#include "Timeline.h"

namespace korsim {
namespace {

Profile WithTimeline(const std::vector<std::string> &lines) {
  Profile profile = testing::BarePhone();
  auto &timeline = profile.Settings<TimelineSettings>("timeline");
  for (const std::string &line : lines) {
    TimelineEvent event;
    std::string error;
    if (ParseTimelineLine(line, &event, &error)) {
      timeline.events.push_back(event);
    } else {
      ADD_FAILURE() << line << ": " << error;
    }
  }
  return profile;
}

uint64_t NowUs(Phone &phone) { return phone.clock().TicksToMicroseconds(phone.clock().Now() - phone.clock().Base()); }

struct KeyCase {
  const char *name;
  std::vector<std::string> timeline;
  uint64_t readyAtUs;  // when WaitForKeyEx returns
  EFI_KEY_DATA key;    // what ReadKeyStrokeEx then gives
};

const KeyCase kKeyCases[] = {
    {"the power key alone",
     {"at 2 s press power for 3 s"},
     2000000,
     {{SCAN_SUSPEND, 0}, {EFI_SHIFT_STATE_VALID, EFI_TOGGLE_STATE_VALID}}},
    {"a letter with the left shift held",
     {"at 1 s press lshift", "at 1500 ms press a", "at 2 s release lshift"},
     1500000,
     {{SCAN_NULL, u'A'}, {EFI_SHIFT_STATE_VALID | EFI_LEFT_SHIFT_PRESSED, EFI_TOGGLE_STATE_VALID}}},
    {"caps lock switched on by a short press, then a letter",
     {"at 1 s press capslock for 10 ms", "at 1.25 s press b for 100ms"},
     1250000,
     {{SCAN_NULL, u'B'}, {EFI_SHIFT_STATE_VALID, EFI_TOGGLE_STATE_VALID | EFI_CAPS_LOCK_ACTIVE}}},
    {"caps lock and shift cancel out; control held shows in the state",
     {"at 0 s press capslock", "at 0 s release capslock", "at 10 us press rshift", "at 20 us press rctrl",
      "at 30 us press q"},
     30,
     {{SCAN_NULL, u'q'},
      {EFI_SHIFT_STATE_VALID | EFI_RIGHT_SHIFT_PRESSED | EFI_RIGHT_CONTROL_PRESSED,
       EFI_TOGGLE_STATE_VALID | EFI_CAPS_LOCK_ACTIVE}}},
    {"a key held from before a volume key",
     {"at 3 s press voldown for 1 min", "at 3 s press enter"},
     3000000,
     {{SCAN_VOLUME_DOWN, 0}, {EFI_SHIFT_STATE_VALID, EFI_TOGGLE_STATE_VALID}}},
};

TEST(TimelineTest, KeysOnTheTimelineReadThroughSimpleTextInputEx) {
  for (const KeyCase &c : kKeyCases) {
    SCOPED_TRACE(c.name);
    Phone phone(WithTimeline(c.timeline));
    EFI_SYSTEM_TABLE *st = phone.SystemTable();
    EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *ex = nullptr;
    ASSERT_EQ(st->BootServices->HandleProtocol(st->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid,
                                               reinterpret_cast<VOID **>(&ex)),
              EFI_SUCCESS);
    EFI_KEY_DATA data{};
    EXPECT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_NOT_READY) << "nothing is pressed at power-on";
    UINTN index = 9;
    ASSERT_EQ(st->BootServices->WaitForEvent(1, &ex->WaitForKeyEx, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(NowUs(phone), c.readyAtUs) << "the wait ends when the key goes down";
    ASSERT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_SUCCESS);
    EXPECT_EQ(data.Key.ScanCode, c.key.Key.ScanCode);
    EXPECT_EQ(data.Key.UnicodeChar, c.key.Key.UnicodeChar);
    EXPECT_EQ(data.KeyState.KeyShiftState, c.key.KeyState.KeyShiftState);
    EXPECT_EQ(data.KeyState.KeyToggleState, c.key.KeyState.KeyToggleState);
  }
}

TEST(TimelineTest, APressForATimeReleasesTheKeyThenAndOtherReadersSeeTheSameKey) {
  Phone phone(WithTimeline({"at 2 s press power for 3 s"}));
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

int gDxeNotifies = 0;
VOID EFIAPI CountNotify(EFI_EVENT, VOID *) { gDxeNotifies++; }

TEST(TimelineTest, SignalsEventGroupsAndLogsThemWithOrWithoutListeners) {
  Phone phone(WithTimeline({"at 1 ms signal end-of-dxe", "at 2 ms signal 8BE4DF61-93CA-11D2-AA0D-00E098032B8C"}));
  EFI_EVENT event = nullptr;
  gDxeNotifies = 0;
  ASSERT_EQ(phone.core().BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr,
                                                       &gEfiEndOfDxeEventGroupGuid, &event),
            EFI_SUCCESS);
  size_t before = phone.core().GroupSignals().size();
  phone.clock().AdvanceMicroseconds(3000);
  EXPECT_EQ(gDxeNotifies, 1);
  std::vector<DxeCore::GroupSignal> signals(phone.core().GroupSignals().begin() + static_cast<std::ptrdiff_t>(before),
                                            phone.core().GroupSignals().end());
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_TRUE(GuidEqual(signals[0].group, gEfiEndOfDxeEventGroupGuid));
  EXPECT_EQ(signals[0].listeners, 1u);
  EXPECT_EQ(signals[1].listeners, 0u) << "nobody listens on the global-variable GUID";
  EXPECT_EQ(signals[1].at - phone.clock().Base(), phone.clock().MicrosecondsToTicks(2000));
}

TEST(TimelineTest, AnEventAddedForATimeAlreadyPastRunsAtOnce) {
  Phone phone(testing::BarePhone());
  phone.clock().AdvanceMicroseconds(5000);
  std::string error;
  Timeline *timeline = phone.FindModel<Timeline>("timeline");
  ASSERT_TRUE(timeline->Add("at 1 ms press home", &error)) << error;
  EXPECT_FALSE(timeline->Add("at 1 ms press nothing", &error));
  EXPECT_EQ(error, "unknown key 'nothing' (press KEY [for TIME])");
  phone.clock().Advance(1);
  EXPECT_TRUE(phone.FindModel<Keys>("keys")->IsDown("home"));
}

struct LineCase {
  const char *line;
  const char *error;  // empty: the line reads and writes back as `written`
  const char *written;
};

const LineCase kLineCases[] = {
    {"at 2 s press power for 3 s", "", "at 2 s press power for 3 s"},
    {"at 2s press power for 3000ms", "", "at 2 s press power for 3000 ms"},
    {"at 1.5 s release volup", "", "at 1500 ms release volup"},
    {"at 0.000001 s signal ready-to-boot", "", "at 1 us signal ready-to-boot"},
    {"at 1 min run bootflags", "", "at 1 min run bootflags"},
    {"press power", "expected a timeline event: at TIME VERB ...", ""},
    {"at press power", "unknown time unit 'power' (us, ms, s or min)", ""},
    {"at 2 hours press power", "unknown time unit 'hours' (us, ms, s or min)", ""},
    {"at 1.2.3 s press power", "bad time '1.2.3'", ""},
    {"at 0.0000001 s press power", "time '0.0000001 s' is finer than a microsecond", ""},
    {"at 99999999999999999999 s press power", "bad time '99999999999999999999'", ""},
    {"at 2 s", "expected a verb after the time", ""},
    {"at 2 s jump power", "unknown timeline verb 'jump' (known: press, release, signal, run)", ""},
    {"at 2 s press", "expected a key name (press KEY [for TIME])", ""},
    {"at 2 s press power during 3 s", "expected nothing or 'for TIME' after the key (press KEY [for TIME])", ""},
    {"at 2 s press power for 3", "expected a time: a number and us, ms, s or min (press KEY [for TIME])", ""},
    {"at 2 s press power for 3 s now", "expected nothing or 'for TIME' after the key (press KEY [for TIME])", ""},
    {"at 2 s release power twice", "release takes one key (release KEY)", ""},
    {"at 2 s signal 1234", "signal takes one event group: a GUID, ready-to-boot, exit-boot-services, end-of-dxe, "
                           "memory-map-change or virtual-address-change (signal GROUP)", ""},
    {"at 2 s run nobody", "no actor named 'nobody' (run ACTOR)", ""},
};

TEST(TimelineTest, LinesReadBackAsWrittenAndBadOnesSayWhy) {
  for (const LineCase &c : kLineCases) {
    TimelineEvent event;
    std::string error;
    bool ok = ParseTimelineLine(c.line, &event, &error);
    if (*c.error == '\0') {
      ASSERT_TRUE(ok) << c.line << ": " << error;
      EXPECT_EQ(TimelineLineText(event), c.written) << c.line;
    } else {
      EXPECT_FALSE(ok) << c.line;
      EXPECT_EQ(error, c.error) << c.line;
    }
  }
}

TEST(TimelineTest, TheProfileKeepsItsTimelineAndRefusesABadLineWithItsNumber) {
  std::filesystem::path dir = testing::RunTempDir("timeline-profile");
  Profile profile = testing::BarePhone();
  profile.Settings<TimelineSettings>("timeline") = WithTimeline({"at 2 s press power for 3 s", "at 4 s run bootflags"})
                                                       .Settings<TimelineSettings>("timeline");
  std::string error;
  ASSERT_TRUE(profile.Save(dir, &error)) << error;
  std::optional<Profile> loaded = Profile::Load(dir, &error);
  ASSERT_TRUE(loaded) << error;
  EXPECT_TRUE(*loaded == profile);

  std::ifstream in(dir / Profile::kFileName);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  std::ofstream(dir / Profile::kFileName, std::ios::app) << "at 5 s press powr\n";
  EXPECT_FALSE(Profile::Load(dir, &error));
  EXPECT_EQ(error, "profile.ini:" + std::to_string(lines + 1) + ": unknown key 'powr' (press KEY [for TIME])");
}

}  // namespace
}  // namespace korsim

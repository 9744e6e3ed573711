// The real-time clock behind GetTime, SetTime, GetWakeupTime and SetWakeupTime: it moves with virtual time,
// refuses bad fields, and its wakeup alarm fires as a scheduled event.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "OutsideTools.h"
#include "Phone.h"
#include "Rtc.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

EFI_TIME Time(UINT16 year, UINT8 month, UINT8 day, UINT8 hour, UINT8 minute, UINT8 second) {
  EFI_TIME t{};
  t.Year = year;
  t.Month = month;
  t.Day = day;
  t.Hour = hour;
  t.Minute = minute;
  t.Second = second;
  t.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return t;
}

std::string Text(const EFI_TIME &t) { return DateTimeText(t); }

// A phone whose boot may run for years of virtual time.
Profile LongPhone() {
  Profile profile = testing::BarePhone();
  // 400 days come to 34,560,000,000 ms, which does not fit in 32 bits, so the product is computed
  // in 64.
  profile.timeLimitMs = uint64_t{400} * 86400 * 1000;
  return profile;
}

// Starts one second before a leap day so that a short stall crosses second, minute, hour and day
// at once: 2028-02-28 23:59:59 plus 2,000,000 microseconds is 2028-02-29 00:00:01.
TEST(RtcTest, GetTimeAfterAStallOfTwoSecondsShowsTwoSecondsMore) {
  Profile profile = LongPhone();
  profile.Settings<RtcSettings>("rtc").start = Time(2028, 2, 28, 23, 59, 59);  // a leap year
  Phone phone(profile);
  EFI_RUNTIME_SERVICES *rt = phone.SystemTable()->RuntimeServices;
  EFI_TIME t{};
  EFI_TIME_CAPABILITIES caps{};
  ASSERT_EQ(rt->GetTime(&t, &caps), EFI_SUCCESS);
  EXPECT_EQ(Text(t), "2028-02-28 23:59:59");
  EXPECT_EQ(t.TimeZone, EFI_UNSPECIFIED_TIMEZONE);
  EXPECT_EQ(caps.Resolution, 1u);
  ASSERT_EQ(phone.SystemTable()->BootServices->Stall(2000000), EFI_SUCCESS);
  // Null capabilities are allowed; a null time, tried below, is not.
  ASSERT_EQ(rt->GetTime(&t, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Text(t), "2028-02-29 00:00:01");
  EXPECT_EQ(rt->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
  // A day, a year later: the calendar carries over months and years.
  phone.clock().AdvanceMicroseconds(uint64_t{366} * 86400 * 1000000);
  // From 2028-02-29, 365 days lead to 2029-02-28, so 366 reach 2029-03-01.
  ASSERT_EQ(rt->GetTime(&t, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Text(t), "2029-03-01 00:00:01");
}

// Tries one broken field or date at a time against both setters, then checks that no refusal
// changed the clock, and last that an accepted time runs on and keeps its zone and daylight bits.
TEST(RtcTest, SetTimeRefusesInvalidFieldsAndKeepsAValidTimeMoving) {
  Phone phone(testing::BarePhone());
  EFI_RUNTIME_SERVICES *rt = phone.SystemTable()->RuntimeServices;
  struct Bad {
    const char *what;
    void (*spoil)(EFI_TIME &);
  };
  const Bad bad[] = {
      {"year 1899", [](EFI_TIME &t) { t.Year = 1899; }},
      {"year 10000", [](EFI_TIME &t) { t.Year = 10000; }},
      {"month 0", [](EFI_TIME &t) { t.Month = 0; }},
      {"month 13", [](EFI_TIME &t) { t.Month = 13; }},
      {"day 0", [](EFI_TIME &t) { t.Day = 0; }},
      {"April 31", [](EFI_TIME &t) { t.Month = 4, t.Day = 31; }},
      {"February 29 of 2100", [](EFI_TIME &t) { t.Year = 2100, t.Month = 2, t.Day = 29; }},
      {"hour 24", [](EFI_TIME &t) { t.Hour = 24; }},
      {"minute 60", [](EFI_TIME &t) { t.Minute = 60; }},
      {"second 60", [](EFI_TIME &t) { t.Second = 60; }},
      {"a nanosecond too many", [](EFI_TIME &t) { t.Nanosecond = 1000000000; }},
      {"time zone -1441", [](EFI_TIME &t) { t.TimeZone = -1441; }},
      {"time zone 1441", [](EFI_TIME &t) { t.TimeZone = 1441; }},
      {"daylight bit 2", [](EFI_TIME &t) { t.Daylight = 4; }},
  };
  for (const Bad &b : bad) {
    // Built afresh on each pass, so that the row's own defect is the sole reason for a refusal.
    EFI_TIME t = Time(2030, 6, 15, 12, 0, 0);
    b.spoil(t);
    EXPECT_EQ(rt->SetTime(&t), EFI_INVALID_PARAMETER) << b.what;
    EXPECT_EQ(rt->SetWakeupTime(TRUE, &t), EFI_INVALID_PARAMETER) << b.what;
  }
  EXPECT_EQ(rt->SetTime(nullptr), EFI_INVALID_PARAMETER);
  EFI_TIME now{};
  ASSERT_EQ(rt->GetTime(&now, nullptr), EFI_SUCCESS);
  // This is the default start. The text shows no fraction of a second, so less than a second of
  // elapsed virtual time would not matter.
  EXPECT_EQ(Text(now), "2026-01-01 00:00:00") << "nothing refused changed the clock";

  EFI_TIME set = Time(2024, 2, 29, 8, 30, 0);
  set.TimeZone = -300;
  set.Daylight = EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT;
  ASSERT_EQ(rt->SetTime(&set), EFI_SUCCESS);
  // 90 seconds carry 08:30:00 to 08:31:30.
  phone.clock().AdvanceMicroseconds(90 * 1000000);
  ASSERT_EQ(rt->GetTime(&now, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Text(now), "2024-02-29 08:31:30");
  EXPECT_EQ(now.TimeZone, -300);
  EXPECT_EQ(now.Daylight, EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT);
}

// Follows one alarm through its states: enabled, put off by a clock change, fired and pending,
// disabled, and finally set in the past.
TEST(RtcTest, TheWakeupAlarmFiresWhenTheClockReachesIt) {
  Phone phone(LongPhone());
  EFI_RUNTIME_SERVICES *rt = phone.SystemTable()->RuntimeServices;
  Rtc *rtc = phone.FindModel<Rtc>("rtc");
  ASSERT_NE(rtc, nullptr);
  int fired = 0;
  rtc->OnAlarm([&] { fired++; });
  EFI_TIME alarm = Time(2026, 1, 1, 0, 1, 0);
  ASSERT_EQ(rt->SetWakeupTime(TRUE, &alarm), EFI_SUCCESS);
  // Both flags start as the opposite of what is expected, so the checks prove that the call wrote
  // them.
  BOOLEAN enabled = FALSE, pending = TRUE;
  EFI_TIME got{};
  ASSERT_EQ(rt->GetWakeupTime(&enabled, &pending, &got), EFI_SUCCESS);
  EXPECT_TRUE(enabled);
  EXPECT_FALSE(pending);
  EXPECT_EQ(Text(got), "2026-01-01 00:01:00");
  EXPECT_EQ(rt->GetWakeupTime(nullptr, &pending, &got), EFI_INVALID_PARAMETER);

  // Stops one second short of the alarm at 00:01:00.
  phone.clock().AdvanceMicroseconds(59 * 1000000);
  EXPECT_EQ(fired, 0);
  // Setting the clock back a minute moves the alarm a minute later in virtual time.
  EFI_TIME back = Time(2025, 12, 31, 23, 59, 59);
  // From 23:59:59 to 00:01:00 is 61 seconds, so the 60 seconds below must not fire the alarm and
  // one more must.
  ASSERT_EQ(rt->SetTime(&back), EFI_SUCCESS);
  phone.clock().AdvanceMicroseconds(60 * 1000000);
  EXPECT_EQ(fired, 0);
  phone.clock().AdvanceMicroseconds(1000000);
  EXPECT_EQ(fired, 1);
  ASSERT_EQ(rt->GetWakeupTime(&enabled, &pending, &got), EFI_SUCCESS);
  EXPECT_TRUE(pending);

  // Disabling clears the pending alarm; an alarm in the past never fires.
  ASSERT_EQ(rt->SetWakeupTime(FALSE, nullptr), EFI_SUCCESS);
  ASSERT_EQ(rt->GetWakeupTime(&enabled, &pending, &got), EFI_SUCCESS);
  EXPECT_FALSE(enabled);
  EXPECT_FALSE(pending);
  // The clock has reached 00:01:00, so the time in back lies behind it and an hour of waiting
  // leaves the count at 1.
  ASSERT_EQ(rt->SetWakeupTime(TRUE, &back), EFI_SUCCESS);
  phone.clock().AdvanceMicroseconds(3600ull * 1000000);
  EXPECT_EQ(fired, 1);
}

TEST(RtcTest, TheProfileSetsTheStartAndRefusesBadValues) {
  struct Case {
    const char *section;
    const char *error;  // empty: reads
  };
  // 2031-02-30 has the right shape but is no real day, while 2031-7-4 leaves the text two
  // characters short of the fixed shape.
  const Case cases[] = {
      {"[rtc]\nstart = 2031-07-04 10:20:30\ntimeZone = -480\ndaylight = 1\n", ""},
      {"[rtc]\nstart = 2031-02-30 10:20:30\n", "profile.ini:2: start must be a valid date and time YYYY-MM-DD "
                                              "HH:MM:SS (years 1900 to 9999), not '2031-02-30 10:20:30'"},
      {"[rtc]\nstart = 2031-7-4 10:20:30\n", "profile.ini:2: start must be a valid date and time YYYY-MM-DD "
                                            "HH:MM:SS (years 1900 to 9999), not '2031-7-4 10:20:30'"},
      {"[rtc]\ntimeZone = 1500\n",
       "profile.ini:2: timeZone must be minutes from UTC (-1440 to 1440) or unspecified, not '1500'"},
      {"[rtc]\ndaylight = 4\n",
       "profile.ini:2: daylight must be 0 to 3 (1: adjust for daylight saving, 2: in daylight saving time)"},
      {"[rtc]\nzone = 1\n", "profile.ini:2: unknown key 'zone' in [rtc]"},
      {"[rtc]\ndaylight = 1\ndaylight = 1\n", "profile.ini:3: duplicate key 'daylight'"},
      {"[rtc]\n[rtc]\n", "profile.ini:2: duplicate section [rtc]"},
      {"[rtc now]\n", "profile.ini:1: section [rtc] takes no name"},
      {"[reset]\nreturns = maybe\n", "profile.ini:2: expected true or false for returns"},
      {"[clocks]\n", "profile.ini:1: unknown section [clocks]"},
  };
  std::filesystem::path dir = testing::RunTempDir("rtc-profile");
  for (const Case &c : cases) {
    // The temporary stream closes at the end of the statement, so the text is written out before
    // Load reads it; trunc drops the previous case's text.
    std::ofstream(dir / Profile::kFileName, std::ios::trunc) << c.section;
    std::string error;
    std::optional<Profile> profile = Profile::Load(dir, &error);
    if (*c.error == '\0') {
      ASSERT_TRUE(profile) << error;
      const EFI_TIME &start = profile->Settings<RtcSettings>("rtc").start;
      EXPECT_EQ(Text(start), "2031-07-04 10:20:30");
      EXPECT_EQ(start.TimeZone, -480);
      EXPECT_EQ(start.Daylight, 1);
    } else {
      EXPECT_FALSE(profile) << c.section;
      EXPECT_EQ(error, c.error);
    }
  }
}

}  // namespace
}  // namespace korsim

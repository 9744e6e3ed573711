// The real-time clock: the GetTime, SetTime, GetWakeupTime and SetWakeupTime runtime services over one
// calendar clock that advances with virtual time. [rtc] in the profile sets what it shows at power-on:
//
//   [rtc]
//   start = 2026-01-01 00:00:00     the date and time at power-on
//   timeZone = unspecified          minutes from UTC (-1440 to 1440) or unspecified
//   daylight = 0                    EFI_TIME_ADJUST_DAYLIGHT (1) | EFI_TIME_IN_DAYLIGHT (2)
//
// Times handed in are checked field by field (EFI_INVALID_PARAMETER on a bad one, the day against the month
// and leap years). The wakeup alarm is a scheduler timer: when the clock reaches it the alarm is pending
// (GetWakeupTime says so until the alarm is set again) and the alarm's listeners run.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Model.h"
#include "Scheduler.h"

namespace korsim {

class Phone;

struct RtcSettings {
  EFI_TIME start{2026, 1, 1, 0, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
  bool operator==(const RtcSettings &o) const;
};

// EFI_SUCCESS when every field of `time` is valid, EFI_INVALID_PARAMETER otherwise.
EFI_STATUS CheckTime(const EFI_TIME &time);
// "2026-01-01 00:00:00"; ParseDateTime reads that form into the date and time fields.
std::string DateTimeText(const EFI_TIME &time);
bool ParseDateTime(const std::string &text, EFI_TIME *time);

class Rtc : public Model {
 public:
  Rtc(Phone &phone, const RtcSettings &settings);
  ~Rtc() override;

  EFI_STATUS GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities);
  EFI_STATUS SetTime(const EFI_TIME *time);
  EFI_STATUS GetWakeupTime(BOOLEAN *enabled, BOOLEAN *pending, EFI_TIME *time);
  EFI_STATUS SetWakeupTime(BOOLEAN enable, const EFI_TIME *time);

  // The time now, as GetTime shows it.
  EFI_TIME Now() const;
  // Called when the wakeup alarm fires (a PMIC model that powers the phone on).
  void OnAlarm(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

 private:
  int64_t NowNs() const;  // nanoseconds since 1900-01-01 00:00:00 of the clock's own time
  void ArmAlarm();
  void Fire();

  Phone &phone_;
  int64_t offsetNs_;  // NowNs() minus the virtual time since power-on
  INT16 timeZone_;
  UINT8 daylight_;
  bool alarmEnabled_ = false;
  bool alarmPending_ = false;
  EFI_TIME alarm_{};
  Scheduler::TimerId timer_;
  std::vector<std::function<void()>> listeners_;
};

}  // namespace korsim

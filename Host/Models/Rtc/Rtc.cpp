/*
 * Serves the UEFI time runtime services from one nanosecond count: an offset from 1900-01-01 plus
 * the virtual time since power-on. Plain functions in the runtime table forward to the current Rtc
 * through a global pointer, because the table's entries carry no context. Setting the time moves
 * the offset and then rearms the scheduler timer behind the wakeup alarm, whose deadline depends
 * on it. The parse and write functions carry the start time between the profile text and
 * RtcSettings, from which the model builds an Rtc.
 */
#include "Rtc.h"

#include <cstdio>
#include <cstring>

#include "Ini.h"
#include "Phone.h"

namespace korsim {

namespace {

Rtc *gRtc = nullptr;

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

EFI_STATUS EFIAPI RtGetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
  return gRtc != nullptr ? gRtc->GetTime(time, capabilities) : EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI RtSetTime(EFI_TIME *time) { return gRtc != nullptr ? gRtc->SetTime(time) : EFI_DEVICE_ERROR; }
EFI_STATUS EFIAPI RtGetWakeupTime(BOOLEAN *enabled, BOOLEAN *pending, EFI_TIME *time) {
  return gRtc != nullptr ? gRtc->GetWakeupTime(enabled, pending, time) : EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI RtSetWakeupTime(BOOLEAN enable, EFI_TIME *time) {
  return gRtc != nullptr ? gRtc->SetWakeupTime(enable, time) : EFI_DEVICE_ERROR;
}

bool LeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(unsigned year, unsigned month) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1900-01-01 to the date (the proleptic Gregorian calendar).
int64_t DaysFrom1900(unsigned year, unsigned month, unsigned day) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the very end, where it shifts no other month. For 1900-01-01, y is 1899, era 4,
  // yoe 299, doy 306 and doe 109513, and 4 * 146097 + 109513 - 693901 gives 0.
  int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
  int64_t era = y / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 693901;  // 693901: days from 0000-03-01 to 1900-01-01
}

int64_t TimeToNs(const EFI_TIME &t) {
  int64_t seconds = DaysFrom1900(t.Year, t.Month, t.Day) * kSecondsPerDay + t.Hour * 3600 + t.Minute * 60 + t.Second;
  return seconds * kNsPerSecond + t.Nanosecond;
}

// Undoes TimeToNs with the same March-based year. ns must not be negative, because / and %
// truncate toward zero and the time of day would come out negative. TimeZone and Daylight are left
// to the caller.
void NsToTime(int64_t ns, EFI_TIME *t) {
  int64_t seconds = ns / kNsPerSecond;
  int64_t days = seconds / kSecondsPerDay + 693901;
  int64_t rest = seconds % kSecondsPerDay;
  int64_t era = days / 146097;
  int64_t doe = days - era * 146097;
  // The corrections take the leap days out before the division by 365, so the last day of a leap
  // year does not spill into the next. For ns 0, doe is 109513 and (109513 - 75 + 2 - 0) / 365
  // gives 299.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  t->Year = static_cast<UINT16>(year);
  t->Month = static_cast<UINT8>(month);
  t->Day = static_cast<UINT8>(day);
  t->Hour = static_cast<UINT8>(rest / 3600);
  t->Minute = static_cast<UINT8>(rest / 60 % 60);
  t->Second = static_cast<UINT8>(rest % 60);
  t->Nanosecond = static_cast<UINT32>(ns % kNsPerSecond);
}

// ParseDateTime leaves the zone and daylight bits alone, so the three keys may come in any order.
bool SetStart(RtcSettings &rtc, const IniEntry &entry, ParseContext &ctx) {
  if (!ParseDateTime(entry.value, &rtc.start)) {
    return ctx.Fail(entry.line, "start must be a valid date and time YYYY-MM-DD HH:MM:SS (years 1900 to 9999), not '" +
                                    entry.value + "'");
  }
  return true;
}

// A lone minus sign leaves no digits and is refused, as is a plus sign. The limit of 1440 keeps a
// number from reading as EFI_UNSPECIFIED_TIMEZONE, which is 2047.
bool SetTimeZone(RtcSettings &rtc, const IniEntry &entry, ParseContext &ctx) {
  const std::string &value = entry.value;
  bool negative = !value.empty() && value[0] == '-';
  std::string digits = negative ? value.substr(1) : value;
  uint64_t minutes = 0;
  if (value == "unspecified") {
    rtc.start.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  } else if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
             ini::ParseNumber(digits, &minutes) && minutes <= 1440) {
    rtc.start.TimeZone = static_cast<INT16>(negative ? -static_cast<int64_t>(minutes) : static_cast<int64_t>(minutes));
  } else {
    return ctx.Fail(entry.line, "timeZone must be minutes from UTC (-1440 to 1440) or unspecified, not '" + value + "'");
  }
  return true;
}

bool SetDaylight(RtcSettings &rtc, const IniEntry &entry, ParseContext &ctx) {
  uint64_t bits = 0;
  if (!ini::ParseNumber(entry.value, &bits) || bits > (EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT)) {
    return ctx.Fail(entry.line, "daylight must be 0 to 3 (1: adjust for daylight saving, 2: in daylight saving time)");
  }
  rtc.start.Daylight = static_cast<UINT8>(bits);
  return true;
}

constexpr ini::Key<RtcSettings> kRtcKeys[] = {{"start", SetStart}, {"timeZone", SetTimeZone}, {"daylight", SetDaylight}};

bool ParseRtc(const IniSection &section, ModelSettings &settings, ParseContext &ctx) {
  return ini::ApplyKeys(section, static_cast<TypedSettings<RtcSettings> &>(settings).value, kRtcKeys, ctx);
}

bool WriteRtc(const ModelSettings &settings, IniWriter &out, std::string *error) {
  const auto &rtc = static_cast<const TypedSettings<RtcSettings> &>(settings).value;
  // Refuses what ParseDateTime could not read back: an invalid field, or a fraction of a second,
  // for which the text has no place.
  if (CheckTime(rtc.start) != EFI_SUCCESS || rtc.start.Nanosecond != 0) {
    *error = "the real-time clock's start time cannot be written";
    return false;
  }
  out.Section("rtc", "The real-time clock at power-on: start date and time, timeZone (minutes or unspecified),\n"
                     "daylight (1: adjust, 2: in daylight saving time).");
  out.Key("start", DateTimeText(rtc.start));
  out.Key("timeZone", rtc.start.TimeZone == EFI_UNSPECIFIED_TIMEZONE ? std::string("unspecified")
                                                                      : std::to_string(rtc.start.TimeZone));
  out.Key("daylight", rtc.start.Daylight);
  return true;
}

const ModelType kRtcModel = {
    .name = "rtc",
    .order = 30,
    .sections = {{"rtc", SectionKind::Keys}},
    .settings = SettingsFactory<RtcSettings>(),
    .parse = ParseRtc,
    .write = WriteRtc,
    .install = [](Phone &phone, const ModelSettings &settings) -> std::unique_ptr<Model> {
      return std::make_unique<Rtc>(phone, static_cast<const TypedSettings<RtcSettings> &>(settings).value);
    },
};
KORSIM_REGISTER_MODEL(kRtcModel);

}  // namespace

bool RtcSettings::operator==(const RtcSettings &o) const { return std::memcmp(&start, &o.start, sizeof start) == 0; }

EFI_STATUS CheckTime(const EFI_TIME &t) {
  // The order matters: DaysInMonth indexes a table by month, so the month range has to be tested
  // first. The day limit follows the year, so 2100-02-29 fails while 2024-02-29 passes.
  bool valid = t.Year >= 1900 && t.Year <= 9999 && t.Month >= 1 && t.Month <= 12 && t.Day >= 1 &&
               t.Day <= DaysInMonth(t.Year, t.Month) && t.Hour <= 23 && t.Minute <= 59 && t.Second <= 59 &&
               t.Nanosecond <= 999999999 &&
               (t.TimeZone == EFI_UNSPECIFIED_TIMEZONE || (t.TimeZone >= -1440 && t.TimeZone <= 1440)) &&
               (t.Daylight & ~(EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT)) == 0;
  return valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

std::string DateTimeText(const EFI_TIME &t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                t.Second);
  return text;
}

bool ParseDateTime(const std::string &text, EFI_TIME *time) {
  // Exactly "YYYY-MM-DD HH:MM:SS".
  static const char kShape[] = "dddd-dd-dd dd:dd:dd";
  // sizeof counts the terminator, so the text must have exactly 19 characters, and field() below
  // can index it without bounds checks.
  if (text.size() != sizeof kShape - 1) return false;
  for (size_t i = 0; i < text.size(); i++) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  auto field = [&](size_t at, size_t n) {
    unsigned v = 0;
    for (size_t i = at; i < at + n; i++) v = v * 10 + static_cast<unsigned>(text[i] - '0');
    return v;
  };
  // Works on a copy, so a refused text leaves *time as it was. The copy keeps the caller's
  // TimeZone and Daylight, which must already be valid, since CheckTime tests them too.
  EFI_TIME t = *time;
  t.Year = static_cast<UINT16>(field(0, 4));
  t.Month = static_cast<UINT8>(field(5, 2));
  t.Day = static_cast<UINT8>(field(8, 2));
  t.Hour = static_cast<UINT8>(field(11, 2));
  t.Minute = static_cast<UINT8>(field(14, 2));
  t.Second = static_cast<UINT8>(field(17, 2));
  t.Nanosecond = 0;
  if (CheckTime(t) != EFI_SUCCESS) return false;
  *time = t;
  return true;
}

Rtc::Rtc(Phone &phone, const RtcSettings &settings)
    : phone_(phone), offsetNs_(TimeToNs(settings.start)), timeZone_(settings.start.TimeZone),
      daylight_(settings.start.Daylight) {
  gRtc = this;
  timer_ = phone_.clock().scheduler().Add("rtc", [this](uint64_t) { Fire(); });
  EFI_RUNTIME_SERVICES *rt = phone_.SystemTable()->RuntimeServices;
  rt->GetTime = RtGetTime;
  rt->SetTime = RtSetTime;
  rt->GetWakeupTime = RtGetWakeupTime;
  rt->SetWakeupTime = RtSetWakeupTime;
  // The header's CRC32 covers the table's contents, so it is recomputed once all four pointers are
  // in place.
  DxeCore::UpdateHeaderCrc(&rt->Hdr);
}

Rtc::~Rtc() {
  // A later Rtc may already have replaced this one, and then its pointer must stay.
  if (gRtc == this) gRtc = nullptr;
}

int64_t Rtc::NowNs() const {
  Clock &clock = phone_.clock();
  return offsetNs_ + static_cast<int64_t>(clock.TicksToNanoseconds(clock.Now() - clock.Base()));
}

EFI_TIME Rtc::Now() const {
  EFI_TIME t{};
  NsToTime(NowNs(), &t);
  t.TimeZone = timeZone_;
  t.Daylight = daylight_;
  return t;
}

EFI_STATUS Rtc::GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
  // The clock moves with time: a loop that polls it watches time, as one that reads the counter does.
  phone_.clock().Charge(Scheduler::Poll::Counter, "GetTime");
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  *time = Now();
  if (capabilities != nullptr) {
    capabilities->Resolution = 1;        // counts in seconds
    capabilities->Accuracy = 50000000;   // 50 ppm
    capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Rtc::SetTime(const EFI_TIME *time) {
  phone_.clock().Charge(Scheduler::Poll::ProtocolCall, "SetTime");
  if (time == nullptr || CheckTime(*time) != EFI_SUCCESS) return EFI_INVALID_PARAMETER;
  // Shifts the offset by the gap between the wanted and the shown time: going from 00:00:59 back
  // to 23:59:59 of the day before lowers it by 60 seconds.
  offsetNs_ += TimeToNs(*time) - NowNs();
  timeZone_ = time->TimeZone;
  daylight_ = time->Daylight;
  phone_.clock().scheduler().Progress(phone_.clock().Now());
  // The alarm's wait was worked out with the old offset. An alarm stays enabled after it fires, so
  // moving the clock back to before it arms it again.
  ArmAlarm();
  return EFI_SUCCESS;
}

EFI_STATUS Rtc::GetWakeupTime(BOOLEAN *enabled, BOOLEAN *pending, EFI_TIME *time) {
  phone_.clock().Charge(Scheduler::Poll::ProtocolCall, "GetWakeupTime");
  if (enabled == nullptr || pending == nullptr || time == nullptr) return EFI_INVALID_PARAMETER;
  *enabled = alarmEnabled_;
  *pending = alarmPending_;
  *time = alarm_;
  return EFI_SUCCESS;
}

EFI_STATUS Rtc::SetWakeupTime(BOOLEAN enable, const EFI_TIME *time) {
  phone_.clock().Charge(Scheduler::Poll::ProtocolCall, "SetWakeupTime");
  // The time matters only when enabling, so null may be passed to disable. A refused call returns
  // before any alarm state changes, which leaves the earlier alarm running.
  if (enable && (time == nullptr || CheckTime(*time) != EFI_SUCCESS)) return EFI_INVALID_PARAMETER;
  alarmEnabled_ = enable;
  alarmPending_ = false;
  if (enable) alarm_ = *time;
  phone_.clock().scheduler().Progress(phone_.clock().Now());
  ArmAlarm();
  return EFI_SUCCESS;
}

void Rtc::ArmAlarm() {
  Scheduler &scheduler = phone_.clock().scheduler();
  // Starts from an unarmed timer, so the early returns below leave no old deadline behind.
  scheduler.Disarm(timer_);
  if (!alarmEnabled_) return;
  // The alarm compares the clock's own date and time (its zone is the clock's); one set in the past never fires.
  int64_t wait = TimeToNs(alarm_) - NowNs();
  if (wait < 0) return;
  Clock &clock = phone_.clock();
  scheduler.Arm(timer_, clock.Now() + clock.NanosecondsToTicks(static_cast<uint64_t>(wait)));
}

void Rtc::Fire() {
  alarmPending_ = true;
  phone_.HostLog("korsim: rtc: wakeup alarm at %s\n", DateTimeText(Now()).c_str());
  // Runs over a copy, since a listener that calls OnAlarm grows listeners_ and could invalidate
  // the loop's iterators. The pending flag is set first so that listeners can already see it
  // through GetWakeupTime.
  auto listeners = listeners_;
  for (auto &listener : listeners) listener();
}

}  // namespace korsim

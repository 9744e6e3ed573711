// The timeline on a phone, beside the scheduler's table of cases: keys pressed at virtual times read back
// through Simple Text Input Ex with their key state, and event groups signalled at their times.
#include <gtest/gtest.h>

#include <Guid/EventGroup.h>

#include <string>
#include <vector>

#include "Keys.h"
#include "Phone.h"
#include "TimelineProfiles.h"
#include "Timeline.h"

namespace korsim {
namespace {

// Measured from the clock's base, so the expected times of the cases do not depend on where the
// counter starts.
uint64_t NowUs(Phone &phone) { return phone.clock().TicksToMicroseconds(phone.clock().Now() - phone.clock().Base()); }

struct KeyCase {
  const char *name;
  std::vector<std::string> timeline;
  // The time of the first key that yields a stroke. Modifiers alone do not end the wait: in the
  // case with caps lock, rshift and rctrl go down at 10 and 20 us, but the wait lasts until q at
  // 30 us.
  uint64_t readyAtUs;  // when WaitForKeyEx returns
  EFI_KEY_DATA key;    // what ReadKeyStrokeEx then gives
};

// Each key is written as {{scan code, character}, {shift state, toggle state}}. Where caps lock
// and shift are both on, the letter stays a small q while both still show in the state. In the
// last case two keys go down at the same time, and the one listed first is read first.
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
    // A new phone for each case, so that held keys, caps lock and the clock start afresh.
    Phone phone(testing::WithTimeline(c.timeline));
    EFI_SYSTEM_TABLE *st = phone.SystemTable();
    EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *ex = nullptr;
    ASSERT_EQ(st->BootServices->HandleProtocol(st->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid,
                                               reinterpret_cast<VOID **>(&ex)),
              EFI_SUCCESS);
    EFI_KEY_DATA data{};
    EXPECT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_NOT_READY) << "nothing is pressed at power-on";
    // Starts at a value the call cannot return for one event, so the check for 0 proves that
    // WaitForEvent wrote it.
    UINTN index = 9;
    // Nothing here advances the clock by hand; the wait itself moves virtual time on to the key
    // press.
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

// A global because the notify is a plain function that captures nothing. It outlives a test, so
// the test resets it before creating its event.
int gDxeNotifies = 0;
VOID EFIAPI CountNotify(EFI_EVENT, VOID *) { gDxeNotifies++; }

TEST(TimelineTest, SignalsEventGroupsAndLogsThemWithOrWithoutListeners) {
  Phone phone(testing::WithTimeline({"at 1 ms signal end-of-dxe", "at 2 ms signal 8BE4DF61-93CA-11D2-AA0D-00E098032B8C"}));
  EFI_EVENT event = nullptr;
  gDxeNotifies = 0;
  ASSERT_EQ(phone.core().BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr,
                                                       &gEfiEndOfDxeEventGroupGuid, &event),
            EFI_SUCCESS);
  // The phone may have signalled groups while it was set up. Only entries past this count belong
  // to the timeline.
  size_t before = phone.core().GroupSignals().size();
  // Passes both entries, at 1 ms and 2 ms, in a single step.
  phone.clock().AdvanceMicroseconds(3000);
  EXPECT_EQ(gDxeNotifies, 1);
  std::vector<DxeCore::GroupSignal> signals(phone.core().GroupSignals().begin() + static_cast<std::ptrdiff_t>(before),
                                            phone.core().GroupSignals().end());
  // Must hold before the entries are indexed below. The group without a listener has to be logged
  // as well to make two.
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_TRUE(GuidEqual(signals[0].group, gEfiEndOfDxeEventGroupGuid));
  EXPECT_EQ(signals[0].listeners, 1u);
  EXPECT_EQ(signals[1].listeners, 0u) << "nobody listens on the global-variable GUID";
  EXPECT_EQ(signals[1].at - phone.clock().Base(), phone.clock().MicrosecondsToTicks(2000));
}

}  // namespace
}  // namespace korsim

// The DXE core, driven through its C tables as an image drives it: TPL and notify order, events and groups,
// timers on the virtual clock, the protocol database, configuration tables, exit boot services, image
// services, the GCD memory-space map.
#include <Guid/EventGroup.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DxeCore.h"

namespace korsim {
namespace {

// The four test GUIDs share everything after the first word, so a comparison that skipped that
// word would mix them up. They double as protocol names, event groups and configuration table
// names, depending on the test.
constexpr EFI_GUID kGuidA = {0xA0000001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGuidB = {0xB0000002, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGuidC = {0xC0000003, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGroup = {0xD0000004, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kExitGroup = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
constexpr EFI_GUID kDevicePath = EFI_DEVICE_PATH_PROTOCOL_GUID;
constexpr EFI_GUID kDxeServicesGuid = DXE_SERVICES_TABLE_GUID;

constexpr uint64_t kTicksPerMs = 19200;  // the default 19.2 MHz counter
// SetTimer counts in units of 100 ns, so 1 ms is 10000 there. Stall counts in microseconds, where
// the same millisecond is 1000, and the clock counts 19200 ticks for it.
constexpr UINT64 k100nsPerMs = 10000;

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Matches on a fragment, so a test pins the telling part of a report and ignores its order among
// other reports. An empty list gives false.
bool AnyErrorContains(const std::vector<std::string> &errors, const std::string &part) {
  for (const std::string &e : errors) {
    if (Contains(e, part)) return true;
  }
  return false;
}

// What one notify function saw each time it ran.
struct Probe {
  // Aggregate whose field order matters: NewProbe fills it positionally.
  std::string name;
  // Shared by the probes of a test, so it shows how their notifies interleave. The TPLs and times
  // below are kept per probe instead.
  std::vector<std::string> *log;
  DxeCore *core;
  std::vector<EFI_TPL> tpls;
  std::vector<uint64_t> times;
  // Optional extra work for the notify. It receives the event, so a notify can signal or close
  // itself.
  std::function<void(EFI_EVENT)> action;
  int calls = 0;
};

// The context must be a Probe, because it is used without a null check. Event passes no function
// at all when it has no probe, which keeps a null context from getting here.
VOID EFIAPI ProbeNotify(EFI_EVENT event, VOID *context) {
  auto *p = static_cast<Probe *>(context);
  ++p->calls;
  // Recorded before the action runs, so a notify that preempts this one from inside its action is
  // logged after it.
  p->log->push_back(p->name);
  p->tpls.push_back(p->core->CurrentTpl());
  // Reads the virtual clock at the moment the notify runs. For a notify held back by the TPL this
  // is later than the timer's deadline.
  p->times.push_back(p->core->clock().Now());
  // Runs last, and an empty function is skipped. The action may close the event being notified,
  // which is fine here because the Probe belongs to the fixture and not to the event.
  if (p->action) p->action(event);
}

// A device path of vendor nodes, each named by its GUID's first word, and the end node.
std::vector<uint8_t> MakePath(const std::vector<std::pair<uint8_t, uint32_t>> &nodes) {
  // Each node takes 20 bytes, a 4-byte header and a 16-byte GUID, and the end node takes 4. Two
  // nodes therefore give 2 * 20 + 4 = 44 bytes.
  std::vector<uint8_t> bytes;
  for (const auto &[type, id] : nodes) {
    // Zeroing the node clears the rest of the GUID and the high length byte. Two nodes built from
    // the same type and id are then equal byte for byte, which the prefix and duplicate tests
    // depend on.
    VENDOR_DEVICE_PATH node{};
    node.Header.Type = type;
    // The subtype that means "vendor" differs between node types. A type other than hardware or
    // messaging gets the media one, so a new type used here needs its own branch.
    node.Header.SubType = type == HARDWARE_DEVICE_PATH    ? HW_VENDOR_DP
                          : type == MESSAGING_DEVICE_PATH ? MSG_VENDOR_DP
                                                          : MEDIA_VENDOR_DP;
    // Only the low byte of the 16-bit length is set. That is enough for 20 and leaves the zeroed
    // high byte alone.
    node.Header.Length[0] = sizeof node;
    node.Guid.Data1 = id;
    const auto *raw = reinterpret_cast<const uint8_t *>(&node);
    bytes.insert(bytes.end(), raw, raw + sizeof node);
  }
  // The last two bytes are the node's own length, 4, low byte first.
  const uint8_t end[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  bytes.insert(bytes.end(), end, end + 4);
  return bytes;
}

// Points into the vector's storage. The vector must outlive the installed protocol or the query
// that uses the pointer, and must not grow in the meantime.
EFI_DEVICE_PATH_PROTOCOL *AsPath(std::vector<uint8_t> &bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
}

// Fixture that gives a test its own clock, memory and core, with helpers that check the status of
// the setup calls they make. The helpers return a value, so they use EXPECT; the ASSERT macros can
// be used only in functions returning void.
class DxeCoreTest : public ::testing::Test {
 protected:
  // The returned pointer is handed to the core as a notify context and stays good until the
  // fixture is destroyed.
  Probe *NewProbe(const std::string &name) {
    probes_.push_back(Probe{name, &log, &core, {}, {}, {}, 0});
    return &probes_.back();
  }
  // Without a probe the event has no notify function and its state has to be read through
  // CheckEvent or WaitForEvent.
  EFI_EVENT Event(UINT32 type, EFI_TPL tpl, Probe *probe) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs->CreateEvent(type, tpl, probe != nullptr ? ProbeNotify : nullptr, probe, &event), EFI_SUCCESS);
    return event;
  }
  // Creates a notify-signal member and installs ProbeNotify unconditionally, so the probe must not
  // be null. A group member without a notify is created directly by the test that needs one.
  EFI_EVENT GroupEvent(const EFI_GUID &group, EFI_TPL tpl, Probe *probe) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, tpl, ProbeNotify, probe, &group, &event), EFI_SUCCESS);
    return event;
  }
  // The handle is a by-value copy that the core writes through. A null handle asks for a new one,
  // which is why the result must be taken from the return value; a live handle gets the protocol
  // added to it.
  EFI_HANDLE Install(const EFI_GUID &guid, void *interface, EFI_HANDLE handle = nullptr) {
    EXPECT_EQ(bs->InstallProtocolInterface(&handle, const_cast<EFI_GUID *>(&guid), EFI_NATIVE_INTERFACE, interface),
              EFI_SUCCESS);
    return handle;
  }
  // Returns a handle value that used to be live. Removing its single protocol makes the core drop
  // the handle, and it also means that no interface pointer to the local marker stays behind.
  EFI_HANDLE Stale() {
    int marker = 0;
    EFI_HANDLE h = Install(kGuidC, &marker);
    EXPECT_EQ(bs->UninstallProtocolInterface(h, const_cast<EFI_GUID *>(&kGuidC), &marker), EFI_SUCCESS);
    return h;
  }
  // The C prototypes take GUID pointers without const, although the tests pass constants.
  static EFI_GUID *G(const EFI_GUID &guid) { return const_cast<EFI_GUID *>(&guid); }

  // The declaration order matters: the core is constructed from the memory and the clock, so both
  // must come first. Destruction runs in reverse, so the core goes before the things it was given.
  Clock clock;
  Memory memory;
  DxeCore core{memory, clock};
  // Tests call through this table as an image would. The core's own methods are used for
  // inspection and for host-side actions.
  EFI_BOOT_SERVICES *bs = core.BootServices();
  std::vector<std::string> log;

 private:
  // A deque keeps its existing elements in place when one is appended. With a vector, a later
  // NewProbe could move the probes and leave earlier events with dangling contexts.
  std::deque<Probe> probes_;
};

using Log = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------------------
// TPL

TEST_F(DxeCoreTest, RaiseAndRestoreTrackTheTplAndReportBackwardSteps) {
  // RaiseTPL returns the TPL that was in force before the call, which is the value a caller later
  // hands to RestoreTPL.
  EXPECT_EQ(bs->RaiseTPL(TPL_NOTIFY), static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_EQ(core.CurrentTpl(), static_cast<EFI_TPL>(TPL_NOTIFY));
  EXPECT_TRUE(core.Errors().empty());

  // Three wrong steps follow from TPL 16: a raise to 8, a restore to 31 and a raise to 32. None of
  // them changes the TPL, and each leaves one report, in call order. The refused raise still
  // returns the current TPL.
  EXPECT_EQ(bs->RaiseTPL(TPL_CALLBACK), static_cast<EFI_TPL>(TPL_NOTIFY));
  bs->RestoreTPL(TPL_HIGH_LEVEL);
  bs->RaiseTPL(TPL_HIGH_LEVEL + 1);
  EXPECT_EQ(core.CurrentTpl(), static_cast<EFI_TPL>(TPL_NOTIFY));
  std::vector<std::string> errors = core.Errors();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_TRUE(Contains(errors[0], "lowers the TPL"));
  EXPECT_TRUE(Contains(errors[1], "raises the TPL"));
  EXPECT_TRUE(Contains(errors[2], "above TPL_HIGH_LEVEL"));

  // A proper restore still works after the refused calls, so they left no hidden state behind.
  bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(core.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

TEST_F(DxeCoreTest, PendingNotifiesRunHighestTplFirstAndInSignalOrderWithinATpl) {
  EFI_EVENT a = Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NewProbe("A"));
  EFI_EVENT b = Event(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, NewProbe("B"));
  EFI_EVENT c = Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NewProbe("C"));
  EFI_EVENT d = Event(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, NewProbe("D"));
  Probe *eProbe = NewProbe("E");
  // TPL 30. It has to run before the two notifies at 16 although it is signalled after them.
  EFI_EVENT e = Event(EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL - 1, eProbe);  // the highest TPL a notify may have

  // Level 31 is above what a notify may have, so the signals below can only queue.
  EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  // Event a is signalled twice while pending and still runs once, in the place its first signal
  // gave it.
  for (EFI_EVENT event : {a, b, c, d, e, a}) EXPECT_EQ(bs->SignalEvent(event), EFI_SUCCESS);
  EXPECT_TRUE(log.empty());
  bs->RestoreTPL(old);
  // By level this is E at 30, then B and D at 16, then A and C at 8. Within a level the order is
  // that of the signals.
  EXPECT_EQ(log, (Log{"E", "B", "D", "A", "C"}));
  // The notify runs at its event's own TPL, not at that of the code which restored the TPL.
  EXPECT_EQ(eProbe->tpls, (std::vector<EFI_TPL>{TPL_HIGH_LEVEL - 1}));
  EXPECT_EQ(core.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

TEST_F(DxeCoreTest, RestoreRunsOnlyTheNotifiesAboveTheRestoredTpl) {
  Probe *callback = NewProbe("callback");
  EFI_EVENT low = Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, callback);
  EFI_EVENT high = Event(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, NewProbe("notify"));
  bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->SignalEvent(low);
  bs->SignalEvent(high);
  // A notify runs only when its TPL is above the restored one. At 8 the notify at 16 may run,
  // while the one at 8 has to wait for the drop to 4.
  bs->RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(log, (Log{"notify"}));
  bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(log, (Log{"notify", "callback"}));
  EXPECT_EQ(callback->tpls, (std::vector<EFI_TPL>{TPL_CALLBACK}));
}

TEST_F(DxeCoreTest, NotifiesSignalledFromANotifyRunByTpl) {
  Probe *outer = NewProbe("outer");
  EFI_EVENT higher = Event(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, NewProbe("higher"));
  EFI_EVENT same = Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NewProbe("same"));
  outer->action = [&](EFI_EVENT) {
    // Same level as the running notify, so it is only queued and runs after this one has returned.
    bs->SignalEvent(same);
    bs->SignalEvent(higher);  // runs at once, inside this notify
    // Marks the end of the outer notify. In the log it separates what preempted the notify from
    // what waited for it.
    log.push_back("outer done");
  };
  EFI_EVENT start = Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, outer);
  bs->SignalEvent(start);
  EXPECT_EQ(log, (Log{"outer", "higher", "outer done", "same"}));

  // Signalled while the TPL is at the notify's own level: it waits for the TPL to drop.
  log.clear();
  bs->RaiseTPL(TPL_CALLBACK);
  bs->SignalEvent(same);
  EXPECT_TRUE(log.empty());
  bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(log, (Log{"same"}));
}

TEST_F(DxeCoreTest, ANotifyThatLeavesTheTplRaisedIsReported) {
  Probe *careless = NewProbe("careless");
  // Returns at TPL 16 after being entered at 8. The core reports that and brings the TPL back
  // itself, so the signaller ends at the application level again.
  careless->action = [&](EFI_EVENT) { bs->RaiseTPL(TPL_NOTIFY); };
  bs->SignalEvent(Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, careless));
  EXPECT_EQ(core.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_TRUE(AnyErrorContains(core.Errors(), "returned at TPL 16"));
}

// ---------------------------------------------------------------------------------------------------------
// Events

struct CreateCase {
  // Serves as the test's name suffix as well as the text printed on failure, so it must consist of
  // letters and digits and be unique in the table.
  const char *name;
  UINT32 type;
  // Matters only for types with a notify bit. The cases without one pass 0, which is not a usable
  // notify level, and two of them succeed.
  EFI_TPL tpl;
  bool notify;
  EFI_STATUS expected;
};

// Found by googletest through argument-dependent lookup when it prints a parameter. Without it the
// case would be printed as raw bytes.
void PrintTo(const CreateCase &c, std::ostream *os) { *os << c.name; }

// Joins the fixture's helpers with googletest's parameter access, so one test body can serve the
// whole table of cases.
class DxeCoreCreateEvent : public DxeCoreTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(DxeCoreCreateEvent, ChecksTypeTplAndNotify) {
  const CreateCase &c = GetParam();
  Probe *probe = NewProbe("p");
  EFI_EVENT event = nullptr;
  EXPECT_EQ(bs->CreateEvent(c.type, c.tpl, c.notify ? ProbeNotify : nullptr, probe, &event), c.expected);
  // A refused creation must leave nothing registered and the output pointer null, so both are
  // checked next to the status.
  EXPECT_EQ(core.EventCount(), c.expected == EFI_SUCCESS ? 1u : 0u);
  EXPECT_EQ(event != nullptr, c.expected == EFI_SUCCESS);
}

// The accepted notify levels here are 8, 16 and 30, and the refused ones are 4, 31 and 32, which
// puts a case on both sides of the limits. The other refusals are a signal type without a
// function, wait and signal together, and bits outside the defined event types.
INSTANTIATE_TEST_SUITE_P(
    Cases, DxeCoreCreateEvent,
    ::testing::Values(
        CreateCase{"Plain", 0, 0, false, EFI_SUCCESS}, CreateCase{"TimerOnly", EVT_TIMER, 0, false, EFI_SUCCESS},
        CreateCase{"TimerSignal", EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_SUCCESS},
        CreateCase{"WaitBelowHighLevel", EVT_NOTIFY_WAIT, TPL_HIGH_LEVEL - 1, true, EFI_SUCCESS},
        // The UEFI text names no notify TPL limit below TPL_HIGH_LEVEL's own; the firmware refuses a notify
        // there, and no notify could run with interrupts off, so neither does this core.
        CreateCase{"NotifyAtHighLevel", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, EFI_INVALID_PARAMETER},
        CreateCase{"WaitAtHighLevel", EVT_NOTIFY_WAIT, TPL_HIGH_LEVEL, true, EFI_INVALID_PARAMETER},
        CreateCase{"ExitBootServices", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, true, EFI_SUCCESS},
        CreateCase{"NotifyAtApplication", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, EFI_INVALID_PARAMETER},
        CreateCase{"NotifyAboveHighLevel", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL + 1, true, EFI_INVALID_PARAMETER},
        CreateCase{"SignalWithoutFunction", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
        CreateCase{"WaitAndSignal", EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
        CreateCase{"UnknownLowBit", 0x1, 0, false, EFI_INVALID_PARAMETER},
        CreateCase{"UnknownHighBit", 0x00000400, TPL_CALLBACK, true, EFI_INVALID_PARAMETER}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DxeCoreTest, CreateEventRefusesAMissingOutputAndAGroupForTheSpecialTypes) {
  // There is nowhere to return the event, so creation is refused before anything is registered;
  // the count at the end confirms it.
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EFI_EVENT event = nullptr;
  // This type already stands for the exit-boot-services group, so naming a different group with it
  // is a contradiction.
  EXPECT_EQ(bs->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, ProbeNotify, nullptr, &kGroup, &event),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(core.EventCount(), 0u);
}

TEST_F(DxeCoreTest, SignallingOneEventOfAGroupSignalsTheWholeGroup) {
  EFI_EVENT first = GroupEvent(kGroup, TPL_CALLBACK, NewProbe("first"));
  GroupEvent(kGroup, TPL_NOTIFY, NewProbe("second"));
  // Same type and TPL as the first member but no group. Its name must stay out of the log.
  Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NewProbe("outsider"));
  EXPECT_EQ(core.EventCount(), 3u);

  EXPECT_EQ(bs->SignalEvent(first), EFI_SUCCESS);
  // Both members are queued before either runs, so the TPL decides: the one at 16 goes before the
  // one at 8, although the one at 8 was the event signalled.
  EXPECT_EQ(log, (Log{"second", "first"}));
  // The host-side way to signal a group, without holding any of its members. The effect on the
  // members is the same.
  core.SignalGroup(kGroup);
  EXPECT_EQ(log, (Log{"second", "first", "second", "first"}));
  core.SignalGroup(kGuidA);  // nobody listens
  EXPECT_EQ(log.size(), 4u);
}

// The UEFI text signals every event of a group when any one is signalled. The firmware signals only the
// group's EVT_NOTIFY_SIGNAL members, and only their signal spreads; the drivers meet that core on the phone,
// so this one does the same.
TEST_F(DxeCoreTest, AGroupSignalReachesOnlyItsNotifySignalMembersNewestFirst) {
  // A member without a notify bit. Having no function to log its signals, it is observed through
  // CheckEvent.
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(bs->CreateEventEx(0, TPL_CALLBACK, nullptr, nullptr, &kGroup, &plain), EFI_SUCCESS);
  EFI_EVENT member = GroupEvent(kGroup, TPL_CALLBACK, NewProbe("member"));
  EXPECT_EQ(bs->SignalEvent(member), EFI_SUCCESS);
  EXPECT_EQ(log, Log{"member"});
  // The member's signal did not spread to the plain event.
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);
  EXPECT_EQ(bs->SignalEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(log, Log{"member"}) << "the plain member's signal stays its own";
  // Succeeds because the event was signalled directly, and clears that state. The check after the
  // group signal therefore starts from an unsignalled event.
  EXPECT_EQ(bs->CheckEvent(plain), EFI_SUCCESS);
  core.SignalGroup(kGroup);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);
  EXPECT_EQ(log, (Log{"member", "member"}));

  // Members of one TPL run newest first, whichever of them was signalled (so the firmware runs them).
  log.clear();
  // Joins last and runs first although the older member is the one signalled. Events outside a
  // group differ in this: at equal TPL they run in the order of their signals.
  GroupEvent(kGroup, TPL_CALLBACK, NewProbe("newer"));
  EXPECT_EQ(bs->SignalEvent(member), EFI_SUCCESS);
  EXPECT_EQ(log, (Log{"newer", "member"}));
}

TEST_F(DxeCoreTest, CheckEventAsksAWaitEventsNotifyUntilItIsSignalled) {
  EFI_EVENT signal = Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NewProbe("signal"));
  // A notify-signal event reports through its function and has no state to ask for, so CheckEvent
  // refuses it.
  EXPECT_EQ(bs->CheckEvent(signal), EFI_INVALID_PARAMETER);

  Probe *poll = NewProbe("poll");
  EFI_EVENT wait = Event(EVT_NOTIFY_WAIT, TPL_CALLBACK, poll);
  // The event is not signalled, so CheckEvent runs the notify to give it a chance. This notify
  // does nothing, and the answer is "not ready" after one call.
  EXPECT_EQ(bs->CheckEvent(wait), EFI_NOT_READY);
  EXPECT_EQ(poll->calls, 1);
  EXPECT_EQ(bs->SignalEvent(wait), EFI_SUCCESS);
  EXPECT_EQ(poll->calls, 1);  // signalling a wait event queues nothing
  // Already signalled, so the notify is not asked: the call count stays at 1 here and reaches 2
  // only with the check after it.
  EXPECT_EQ(bs->CheckEvent(wait), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(wait), EFI_NOT_READY);  // the signal was consumed
  EXPECT_EQ(poll->calls, 2);

  EFI_EVENT plain = Event(0, 0, nullptr);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);
  bs->SignalEvent(plain);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);

  Probe *ready = NewProbe("ready");
  // Signals its own event from inside the poll. CheckEvent looks at the state again after the
  // notify, so a single call is enough to succeed.
  ready->action = [&](EFI_EVENT self) { bs->SignalEvent(self); };
  EXPECT_EQ(bs->CheckEvent(Event(EVT_NOTIFY_WAIT, TPL_NOTIFY, ready)), EFI_SUCCESS);
}

TEST_F(DxeCoreTest, ClosingEventsFromNotifiesAndWhilePendingIsSafe) {
  Probe *selfCloser = NewProbe("self");
  // Closes the event whose notify is running. The core still has to finish the notify's return
  // after this.
  selfCloser->action = [&](EFI_EVENT self) { EXPECT_EQ(bs->CloseEvent(self), EFI_SUCCESS); };
  EFI_EVENT self = Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, selfCloser);
  EXPECT_EQ(bs->SignalEvent(self), EFI_SUCCESS);
  EXPECT_EQ(selfCloser->calls, 1);
  // The old pointer value is refused like any other non-event, by signal as well as by a second
  // close.
  EXPECT_EQ(bs->SignalEvent(self), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CloseEvent(self), EFI_INVALID_PARAMETER);

  // One member of a group closes the other before its notify gets to run (members of one TPL run newest
  // first).
  EFI_EVENT victim = GroupEvent(kGroup, TPL_CALLBACK, NewProbe("victim"));
  // Created after the victim and therefore run before it. By then the victim is already queued, so
  // closing it has to take it off the queue.
  Probe *closer = NewProbe("closer");
  closer->action = [&](EFI_EVENT) { EXPECT_EQ(bs->CloseEvent(victim), EFI_SUCCESS); };
  EFI_EVENT first = GroupEvent(kGroup, TPL_CALLBACK, closer);
  bs->SignalEvent(first);

  // Closed while its notify is pending.
  EFI_EVENT pending = Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NewProbe("pending"));
  // Holds the notify back so that the event can be closed between its signal and its run.
  bs->RaiseTPL(TPL_NOTIFY);
  bs->SignalEvent(pending);
  bs->CloseEvent(pending);
  bs->RestoreTPL(TPL_APPLICATION);

  // Closed while its timer is armed.
  EFI_EVENT timer = Event(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NewProbe("timer"));
  bs->SetTimer(timer, TimerRelative, k100nsPerMs);
  bs->CloseEvent(timer);
  // Moves far past the 1 ms deadline of the closed timer. If closing had left the timer armed, it
  // would show up in the log.
  clock.Advance(10 * kTicksPerMs);

  // Neither the victim, the pending event nor the timer got to run.
  EXPECT_EQ(log, (Log{"self", "closer"}));
  EXPECT_EQ(core.EventCount(), 1u);  // only the group's closing member is left
}

TEST_F(DxeCoreTest, EventServicesRefuseWhatIsNotAnEvent) {
  int notAnEvent = 0;
  EFI_EVENT closed = Event(0, 0, nullptr);
  bs->CloseEvent(closed);
  // An address that was never an event, one that was closed, and null. Each event service has to
  // turn down all three.
  for (EFI_EVENT bad : {static_cast<EFI_EVENT>(&notAnEvent), closed, static_cast<EFI_EVENT>(nullptr)}) {
    EXPECT_EQ(bs->SignalEvent(bad), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->CheckEvent(bad), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->CloseEvent(bad), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->SetTimer(bad, TimerRelative, 1), EFI_INVALID_PARAMETER);
    // Starts at 99 so that the check below shows the service wrote it. WaitForEvent stores the
    // position of the event it refused, here 0.
    UINTN index = 99;
    EXPECT_EQ(bs->WaitForEvent(1, &bad, &index), EFI_INVALID_PARAMETER);
    EXPECT_EQ(index, 0u);
    void *registration = nullptr;
    EXPECT_EQ(bs->RegisterProtocolNotify(G(kGuidA), bad, &registration), EFI_INVALID_PARAMETER);
  }
  // The core was given this variable's address as an event and must not have written to it.
  EXPECT_EQ(notAnEvent, 0);
}

// ---------------------------------------------------------------------------------------------------------
// Timers

TEST_F(DxeCoreTest, RelativeTimerFiresOnceAtItsDeadline) {
  Probe *probe = NewProbe("timer");
  EFI_EVENT timer = Event(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, probe);
  ASSERT_EQ(bs->SetTimer(timer, TimerRelative, k100nsPerMs), EFI_SUCCESS);
  // One tick short of the deadline. The next single tick has to fire the timer, which pins the
  // deadline to exactly 19200.
  clock.Advance(kTicksPerMs - 1);
  EXPECT_EQ(probe->calls, 0);
  clock.Advance(1);
  EXPECT_EQ(probe->times, (std::vector<uint64_t>{kTicksPerMs}));
  EXPECT_EQ(probe->tpls, (std::vector<EFI_TPL>{TPL_CALLBACK}));
  // A relative timer disarms itself when it fires, so a hundred more milliseconds change nothing.
  clock.Advance(100 * kTicksPerMs);
  EXPECT_EQ(probe->calls, 1);
}

TEST_F(DxeCoreTest, PeriodicTimerFiresEveryPeriodUntilCancelled) {
  Probe *probe = NewProbe("tick");
  EFI_EVENT timer = Event(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, probe);
  ASSERT_EQ(bs->SetTimer(timer, TimerPeriodic, k100nsPerMs), EFI_SUCCESS);
  // A single jump of 5.5 ms crosses five deadlines. The clock stops at each one on the way, so the
  // notifies see 1, 2, 3, 4 and 5 ms and not the end of the jump.
  clock.Advance(5 * kTicksPerMs + kTicksPerMs / 2);
  EXPECT_EQ(probe->times, (std::vector<uint64_t>{1 * kTicksPerMs, 2 * kTicksPerMs, 3 * kTicksPerMs, 4 * kTicksPerMs,
                                                 5 * kTicksPerMs}));
  // Cancelled at 5.5 ms, before the sixth period would have ended at 6 ms.
  ASSERT_EQ(bs->SetTimer(timer, TimerCancel, 0), EFI_SUCCESS);
  clock.Advance(10 * kTicksPerMs);
  EXPECT_EQ(probe->calls, 5);
}

TEST_F(DxeCoreTest, ZeroTriggerFiresAtTheNextTickAndBadRequestsAreRefused) {
  Probe *probe = NewProbe("soon");
  EFI_EVENT timer = Event(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, probe);
  ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 0), EFI_SUCCESS);
  // A trigger time of zero does not fire from within SetTimer. The notify needs the clock to move,
  // and one tick is enough.
  EXPECT_EQ(probe->calls, 0);
  clock.Advance(1);
  EXPECT_EQ(probe->calls, 1);

  EFI_EVENT notTimer = Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NewProbe("plain"));
  // The event lacks EVT_TIMER, so it cannot be armed even though it has a notify.
  EXPECT_EQ(bs->SetTimer(notTimer, TimerRelative, 10), EFI_INVALID_PARAMETER);
  // The defined delays are cancel, periodic and relative, with values 0 to 2, so 3 is outside the
  // enumeration.
  EXPECT_EQ(bs->SetTimer(timer, static_cast<EFI_TIMER_DELAY>(3), 10), EFI_INVALID_PARAMETER);
}

TEST_F(DxeCoreTest, StallLetsTimersFireOnTheWay) {
  Probe *probe = NewProbe("half");
  EFI_EVENT timer = Event(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, probe);
  // 5000 units of 100 ns are 0.5 ms, or 9600 ticks. The stall of 1000 microseconds covers that and
  // ends at 19200.
  bs->SetTimer(timer, TimerRelative, k100nsPerMs / 2);
  EXPECT_EQ(bs->Stall(1000), EFI_SUCCESS);
  EXPECT_EQ(probe->times, (std::vector<uint64_t>{kTicksPerMs / 2}));
  EXPECT_EQ(clock.Now(), kTicksPerMs);

  // At a TPL that masks the notify, the timer is signalled on time and the notify waits for the TPL to drop.
  bs->SetTimer(timer, TimerRelative, k100nsPerMs / 2);
  // The timer was armed at 1 ms and comes due at 1.5 ms. Its notify at TPL 8 is masked by 16, so
  // it first runs at the restore, when the stall has brought the clock to 2 ms.
  bs->RaiseTPL(TPL_NOTIFY);
  bs->Stall(1000);
  EXPECT_EQ(probe->calls, 1);
  bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(probe->times.back(), 2 * kTicksPerMs);
}

TEST_F(DxeCoreTest, ATimerNotifyMayStallWhileOtherTimersComeDue) {
  Probe *slow = NewProbe("slow");
  // Started at 1 ms, this keeps the notify running until 3 ms. The other timer comes due at 2 ms
  // in the middle of it, but its notify has the same TPL and cannot preempt.
  slow->action = [&](EFI_EVENT) { bs->Stall(2000); };
  Probe *next = NewProbe("next");
  EFI_EVENT a = Event(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, slow);
  EFI_EVENT b = Event(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, next);
  bs->SetTimer(a, TimerRelative, k100nsPerMs);
  bs->SetTimer(b, TimerRelative, 2 * k100nsPerMs);
  clock.Advance(5 * kTicksPerMs);
  EXPECT_EQ(log, (Log{"slow", "next"}));
  EXPECT_EQ(slow->times, (std::vector<uint64_t>{kTicksPerMs}));
  EXPECT_EQ(next->times, (std::vector<uint64_t>{3 * kTicksPerMs}));  // after the slow notify returned
  // The stall moved the clock while Advance was still under way. Advance keeps its original target
  // of 5 ms and does not add the stalled time on top.
  EXPECT_EQ(clock.Now(), 5 * kTicksPerMs);
}

TEST_F(DxeCoreTest, WaitForEventAdvancesTimeToTheNextDeadline) {
  // Timers without a notify: when due they just become signalled, and WaitForEvent picks that
  // state up.
  EFI_EVENT late = Event(EVT_TIMER, 0, nullptr);
  EFI_EVENT early = Event(EVT_TIMER, 0, nullptr);
  bs->SetTimer(late, TimerRelative, 10 * k100nsPerMs);
  bs->SetTimer(early, TimerRelative, 3 * k100nsPerMs);
  EFI_EVENT both[] = {late, early};
  UINTN index = 99;
  // Nothing else moves the clock in this test, so the wait itself has to go to the nearest
  // deadline. The later timer stands first in the list, which makes the index 1 show that the
  // deadline decided and not the position.
  ASSERT_EQ(bs->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(clock.Now(), 3 * kTicksPerMs);
  // The first wait left the other timer armed, so this one goes on from 3 ms to 10 ms.
  ASSERT_EQ(bs->WaitForEvent(1, &late, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(clock.Now(), 10 * kTicksPerMs);
  EXPECT_TRUE(core.Errors().empty());
}

TEST_F(DxeCoreTest, WaitForEventEndsWhenAPolledWaitEventBecomesReady) {
  // A device that is ready after 5 ms, polled by the wait event's notify; a 1 ms tick lets time pass.
  Probe *poll = NewProbe("poll");
  poll->action = [&](EFI_EVENT self) {
    // Checks the time when polled, like a device status register. Nothing else signals the event.
    if (clock.Now() >= 5 * kTicksPerMs) bs->SignalEvent(self);
  };
  EFI_EVENT device = Event(EVT_NOTIFY_WAIT, TPL_NOTIFY, poll);
  EFI_EVENT tick = Event(EVT_TIMER, 0, nullptr);
  // Not one of the events waited for. It gives the wait deadlines to move to; without it the clock
  // would stand still and the device would never become ready.
  bs->SetTimer(tick, TimerPeriodic, k100nsPerMs);
  UINTN index = 99;
  ASSERT_EQ(bs->WaitForEvent(1, &device, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(clock.Now(), 5 * kTicksPerMs);
  // One poll at time 0 and one after each of the ticks at 1 to 5 ms, which makes 6.
  EXPECT_EQ(poll->calls, 6);
}

TEST_F(DxeCoreTest, WithoutATimerWaitForEventKeepsAskingTheWaitNotifiesUntilOneSignals) {
  // Nothing is armed: only the wait event's notify can signal it, on its third call.
  Probe *poll = NewProbe("poll");
  poll->action = [&](EFI_EVENT self) {
    // ProbeNotify counts the call before it runs the action, so the third call sees 3 here.
    if (poll->calls == 3) bs->SignalEvent(self);
  };
  // The plain event comes first and is not signalled, so a correct result has to name position 1.
  EFI_EVENT events[] = {Event(0, 0, nullptr), Event(EVT_NOTIFY_WAIT, TPL_NOTIFY, poll)};
  UINTN index = 99;
  ASSERT_EQ(bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(poll->calls, 3);
  // The streamed text is evaluated only if the check fails, when the list has a first entry. On
  // success front() is not called on the empty list.
  EXPECT_TRUE(core.Errors().empty()) << core.Errors().front();

  // A wait notify that never signals: the wait still ends, reported.
  poll->action = nullptr;
  // With the action removed, the notify only counts. No timer is armed to move the clock to a time
  // limit, so the core has to bound the rounds themselves.
  EXPECT_EQ(bs->WaitForEvent(2, events, &index), EFI_NOT_READY);
  EXPECT_TRUE(AnyErrorContains(core.Errors(), "rounds of its wait notifies"));
  // The count goes on from the 3 above. It shows that the core polled many rounds before it gave
  // up.
  EXPECT_GT(poll->calls, 1000);
}

TEST_F(DxeCoreTest, WaitForEventRefusesOrGivesUpInsteadOfHanging) {
  EFI_EVENT plain = Event(0, 0, nullptr);
  UINTN index = 99;
  // No events, no list and no place for the index: each is refused before any waiting.
  EXPECT_EQ(bs->WaitForEvent(0, &plain, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->WaitForEvent(1, nullptr, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->WaitForEvent(1, &plain, nullptr), EFI_INVALID_PARAMETER);

  // The plain event is acceptable and the notify-signal event is not. The index comes back as 1 to
  // say which one caused the refusal.
  EFI_EVENT pair[] = {plain, Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NewProbe("signal"))};
  EXPECT_EQ(bs->WaitForEvent(2, pair, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(index, 1u);

  // Waiting is allowed only at the application level. Here it is refused at once and also
  // reported, with the TPL at which it was called.
  bs->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(bs->WaitForEvent(1, &plain, &index), EFI_UNSUPPORTED);
  bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_TRUE(AnyErrorContains(core.Errors(), "WaitForEvent called at TPL 8"));

  // Nothing can ever signal the event.
  EXPECT_EQ(bs->WaitForEvent(1, &plain, &index), EFI_NOT_READY);
  // With no timer armed and no wait notify to ask, the core can tell that nothing will change. It
  // reports this and returns with the clock still at 0.
  EXPECT_TRUE(AnyErrorContains(core.Errors(), "would wait forever"));
  EXPECT_EQ(clock.Now(), 0u);

  // Time passes (a tick runs) but the event never comes within the limit.
  core.SetWaitLimit(10000);
  EFI_EVENT tick = Event(EVT_TIMER, 0, nullptr);
  // The running tick means there is always another deadline, so the check for a hopeless wait does
  // not apply and the limit has to end it. The limit is in microseconds: 10000 of them are the 10
  // ms, or 192000 ticks, checked below.
  bs->SetTimer(tick, TimerPeriodic, k100nsPerMs);
  EXPECT_EQ(bs->WaitForEvent(1, &plain, &index), EFI_NOT_READY);
  EXPECT_TRUE(AnyErrorContains(core.Errors(), "was signalled within"));
  EXPECT_EQ(clock.Now(), 10 * kTicksPerMs);
}

TEST_F(DxeCoreTest, WatchdogRecordsItsTimeoutAndItsExpiry) {
  bool expired = false;
  core.OnWatchdogExpired = [&] { expired = true; };
  // The timeout is in seconds, while the stalls below are in microseconds. After 4 s the watchdog
  // is still quiet, and the second stall reaches 6 s and passes the 5 s mark.
  ASSERT_EQ(bs->SetWatchdogTimer(5, 0x10000, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(core.WatchdogSeconds(), 5u);
  bs->Stall(4 * 1000000);
  EXPECT_FALSE(core.WatchdogExpired());
  bs->Stall(2 * 1000000);
  EXPECT_TRUE(core.WatchdogExpired());
  // The expiry shows in three ways: the flag, the host's callback and a report carrying the
  // timeout and the code that was passed in.
  EXPECT_TRUE(expired);
  EXPECT_TRUE(AnyErrorContains(core.Errors(), "watchdog timer expired after 5 s (code 0x10000)"));
}

TEST_F(DxeCoreTest, WatchdogWithZeroTimeoutIsDisarmed) {
  bs->SetWatchdogTimer(1, 0, 0, nullptr);
  // A timeout of zero switches the watchdog off. The 3 s stall then runs well past the first
  // setting of 1 s without an expiry.
  bs->SetWatchdogTimer(0, 0, 0, nullptr);
  EXPECT_EQ(core.WatchdogSeconds(), 0u);
  bs->Stall(3 * 1000000);
  EXPECT_FALSE(core.WatchdogExpired());
  EXPECT_TRUE(core.Errors().empty());
}

// ---------------------------------------------------------------------------------------------------------
// Handles and protocols

TEST_F(DxeCoreTest, InstallCreatesHandlesAndRefusesDuplicates) {
  int a = 1;
  int b = 2;
  EFI_HANDLE h = Install(kGuidA, &a);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(core.IsHandle(h));
  // Adding to a live handle must give the same handle back, not a new one.
  EXPECT_EQ(Install(kGuidB, &b, h), h);
  void *found = nullptr;
  EXPECT_EQ(bs->HandleProtocol(h, G(kGuidB), &found), EFI_SUCCESS);
  EXPECT_EQ(found, &b);
  // The handle is live but lacks the protocol. The output is set to null, so the previous result
  // does not linger in it.
  EXPECT_EQ(bs->HandleProtocol(h, G(kGuidC), &found), EFI_UNSUPPORTED);
  EXPECT_EQ(found, nullptr);

  // A copy, because the install services take the handle by address and may write to it.
  EFI_HANDLE same = h;
  // A handle holds a protocol at most once. The different interface pointer does not make this a
  // second instance.
  EXPECT_EQ(bs->InstallProtocolInterface(&same, G(kGuidA), EFI_NATIVE_INTERFACE, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->InstallProtocolInterface(nullptr, G(kGuidA), EFI_NATIVE_INTERFACE, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->InstallProtocolInterface(&same, nullptr, EFI_NATIVE_INTERFACE, &b), EFI_INVALID_PARAMETER);
  // The native type, 0, is the one interface type there is, so 1 is refused.
  EXPECT_EQ(bs->InstallProtocolInterface(&same, G(kGuidC), static_cast<EFI_INTERFACE_TYPE>(1), &b),
            EFI_INVALID_PARAMETER);
  // The refused installs changed nothing: the first interface is still found, and the third
  // protocol did not appear.
  EXPECT_EQ(core.Locate(kGuidA), &a);
  EXPECT_EQ(core.HandlesWith(kGuidB), (std::vector<EFI_HANDLE>{h}));
  EXPECT_EQ(core.Locate(kGuidC), nullptr);
}

TEST_F(DxeCoreTest, UninstallingTheLastProtocolRemovesTheHandle) {
  int a = 1;
  int b = 2;
  EFI_HANDLE h = Install(kGuidA, &a);
  Install(kGuidB, &b, h);
  // The protocol is present, but with a different interface. Both have to match, which protects
  // one driver's protocol from removal with another's pointer.
  EXPECT_EQ(bs->UninstallProtocolInterface(h, G(kGuidA), &b), EFI_NOT_FOUND);  // not that interface
  EXPECT_EQ(bs->UninstallProtocolInterface(h, G(kGuidC), &a), EFI_NOT_FOUND);
  EXPECT_EQ(bs->UninstallProtocolInterface(h, G(kGuidA), &a), EFI_SUCCESS);
  // The second protocol keeps the handle alive after the first is gone.
  EXPECT_TRUE(core.IsHandle(h));
  EXPECT_EQ(bs->UninstallProtocolInterface(h, G(kGuidB), &b), EFI_SUCCESS);
  EXPECT_FALSE(core.IsHandle(h));
  void *found = nullptr;
  // A dead handle gives "invalid parameter", whereas a live handle without the protocol gives
  // "unsupported".
  EXPECT_EQ(bs->HandleProtocol(h, G(kGuidB), &found), EFI_INVALID_PARAMETER);
}

TEST_F(DxeCoreTest, EveryHandleServiceRefusesWhatIsNotALiveHandle) {
  int marker = 0;
  EFI_HANDLE agent = Install(kGuidA, &marker);
  struct Call {
    const char *name;
    // Takes the handle to test. The other arguments are chosen to be acceptable, so a refusal can
    // only come from the handle.
    std::function<EFI_STATUS(EFI_HANDLE)> call;
  };
  // The lambdas receive the handle by value. A service that takes its address therefore works on a
  // copy and cannot change the value used for the next call.
  const std::vector<Call> calls = {
      {"HandleProtocol",
       [&](EFI_HANDLE h) {
         void *i;
         return bs->HandleProtocol(h, G(kGuidA), &i);
       }},
      {"OpenProtocol",
       [&](EFI_HANDLE h) {
         void *i;
         return bs->OpenProtocol(h, G(kGuidA), &i, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
       }},
      {"CloseProtocol", [&](EFI_HANDLE h) { return bs->CloseProtocol(h, G(kGuidA), agent, nullptr); }},
      {"OpenProtocolInformation",
       [&](EFI_HANDLE h) {
         EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *e;
         UINTN n;
         return bs->OpenProtocolInformation(h, G(kGuidA), &e, &n);
       }},
      {"ProtocolsPerHandle",
       [&](EFI_HANDLE h) {
         EFI_GUID **g;
         UINTN n;
         return bs->ProtocolsPerHandle(h, &g, &n);
       }},
      {"InstallProtocolInterface",
       [&](EFI_HANDLE h) { return bs->InstallProtocolInterface(&h, G(kGuidB), EFI_NATIVE_INTERFACE, &marker); }},
      {"ReinstallProtocolInterface",
       [&](EFI_HANDLE h) { return bs->ReinstallProtocolInterface(h, G(kGuidA), &marker, &marker); }},
      {"UninstallProtocolInterface",
       [&](EFI_HANDLE h) { return bs->UninstallProtocolInterface(h, G(kGuidA), &marker); }},
      {"InstallMultipleProtocolInterfaces",
       [&](EFI_HANDLE h) { return bs->InstallMultipleProtocolInterfaces(&h, G(kGuidB), &marker, nullptr); }},
      {"UninstallMultipleProtocolInterfaces",
       [&](EFI_HANDLE h) { return bs->UninstallMultipleProtocolInterfaces(h, G(kGuidA), &marker, nullptr); }},
      {"ConnectController", [&](EFI_HANDLE h) { return bs->ConnectController(h, nullptr, nullptr, FALSE); }},
      {"DisconnectController", [&](EFI_HANDLE h) { return bs->DisconnectController(h, nullptr, nullptr); }},
  };
  // 32 zeroed and aligned bytes that were never a handle. The check after the loop makes sure that
  // no service wrote to them.
  long long garbage[4] = {};
  const EFI_HANDLE stale = Stale();
  for (const Call &c : calls) {
    for (EFI_HANDLE bad : {static_cast<EFI_HANDLE>(garbage), stale}) {
      EXPECT_EQ(c.call(bad), EFI_INVALID_PARAMETER) << c.name;
    }
  }
  EXPECT_EQ(garbage[0] | garbage[1] | garbage[2] | garbage[3], 0);
  // The live handle still answers.
  EXPECT_EQ(bs->ConnectController(agent, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // With no driver attached there is nothing to disconnect, which counts as success. A bad driver
  // handle in the second argument is still refused, although the controller is live.
  EXPECT_EQ(bs->DisconnectController(agent, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->DisconnectController(agent, garbage, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(DxeCoreTest, InstallMultipleIsAllOrNothing) {
  int a = 1;
  int b = 2;
  int c = 3;
  EFI_HANDLE h = nullptr;
  // The arguments are pairs of GUID and interface, ended by a null pointer. The null handle makes
  // the call create one and return it.
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, G(kGuidA), &a, G(kGuidB), &b, nullptr), EFI_SUCCESS);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(core.HandlesWith(kGuidB), (std::vector<EFI_HANDLE>{h}));

  // kGuidA is already there: kGuidC, listed first, must not go on either.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&h, G(kGuidC), &c, G(kGuidA), &a, nullptr), EFI_INVALID_PARAMETER);
  // The third protocol came before the failing pair, so it may have been installed for a moment.
  // The failure has to leave the handle without it.
  EXPECT_TRUE(core.HandlesWith(kGuidC).empty());

  // The same protocol twice in one list: no handle is made.
  UINTN handles = 0;
  // Counting all handles catches a leftover that the null in fresh would hide: a handle made for
  // the first pair and not removed when the second failed.
  EFI_HANDLE *all = nullptr;
  EFI_HANDLE fresh = nullptr;
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&fresh, G(kGuidC), &c, G(kGuidC), &a, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(fresh, nullptr);
  ASSERT_EQ(bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &handles, &all), EFI_SUCCESS);
  // Just the handle from the first install. The returned array is a pool block that the caller has
  // to free.
  EXPECT_EQ(handles, 1u);
  bs->FreePool(all);
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(nullptr, G(kGuidC), &c, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(DxeCoreTest, InstallMultipleRefusesADevicePathThatAnotherHandleHas) {
  // 44 bytes for the two nodes and the end node. The copy has the same bytes at another address,
  // so the duplicate must be found by content and not by pointer.
  std::vector<uint8_t> path = MakePath({{HARDWARE_DEVICE_PATH, 1}, {MESSAGING_DEVICE_PATH, 2}});
  std::vector<uint8_t> copy = path;  // equal bytes elsewhere in memory
  std::vector<uint8_t> prefix = MakePath({{HARDWARE_DEVICE_PATH, 1}});
  int a = 1;
  EFI_HANDLE first = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&first, G(kDevicePath), AsPath(path), nullptr), EFI_SUCCESS);
  EFI_HANDLE second = nullptr;
  // The device path stands second, so the first protocol has to be withdrawn as well. Neither a
  // handle nor that protocol may remain.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&second, G(kGuidA), &a, G(kDevicePath), AsPath(copy), nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(core.HandlesWith(kGuidA).empty());
  // A path that is only a prefix of an existing one is a different device.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&second, G(kDevicePath), AsPath(prefix), nullptr), EFI_SUCCESS);
}

TEST_F(DxeCoreTest, UninstallMultipleIsAllOrNothing) {
  int a = 1;
  int b = 2;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, G(kGuidA), &a, G(kGuidB), &b, nullptr), EFI_SUCCESS);
  // The second pair names the right protocol with the wrong interface. The whole call fails, and
  // the first protocol has to be in place afterwards even though its own pair was correct.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, G(kGuidA), &a, G(kGuidB), &a, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(core.Locate(kGuidA), &a);
  EXPECT_EQ(core.Locate(kGuidB), &b);
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, G(kGuidA), &a, G(kGuidB), &b, nullptr), EFI_SUCCESS);
  // Removing both protocols in one call empties the handle, and the core drops it as it does after
  // single uninstalls.
  EXPECT_FALSE(core.IsHandle(h));
}

TEST_F(DxeCoreTest, LocateHandleReportsSizesAndFindsHandlesInInstallOrder) {
  int a1 = 1;
  int a2 = 2;
  int b = 3;
  // The second handle gets the searched protocol before the first one does. This separates the
  // order of installation from the order in which the handles were made.
  EFI_HANDLE older = Install(kGuidB, &b);
  EFI_HANDLE newer = Install(kGuidC, &b);
  Install(kGuidA, &a1, newer);
  Install(kGuidA, &a2, older);  // installed later, on the older handle

  UINTN size = 0;
  // Asking with size 0 is the usual way to learn the size needed, here two handles.
  EXPECT_EQ(bs->LocateHandle(ByProtocol, G(kGuidA), nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE buffer[4] = {};
  // The size is both input and output, so it has to be set back to the buffer's capacity before
  // each new call.
  size = sizeof buffer;
  ASSERT_EQ(bs->LocateHandle(ByProtocol, G(kGuidA), nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(buffer[0], newer);
  EXPECT_EQ(buffer[1], older);
  // A lookup by protocol alone returns the earliest installed instance, which sits on the newer
  // handle.
  EXPECT_EQ(core.Locate(kGuidA), &a1);

  size = sizeof buffer;
  ASSERT_EQ(bs->LocateHandle(AllHandles, nullptr, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  // Listing all handles follows their creation instead, so here the older handle comes first.
  EXPECT_EQ(buffer[0], older);

  size = sizeof buffer;
  EXPECT_EQ(bs->LocateHandle(ByProtocol, G(kGroup), nullptr, &size, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LocateHandle(ByProtocol, nullptr, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateHandle(ByProtocol, G(kGuidA), nullptr, nullptr, buffer), EFI_INVALID_PARAMETER);
  size = sizeof buffer;
  // The size claims there is room but the buffer is null, so this is an error and not a size
  // query.
  EXPECT_EQ(bs->LocateHandle(ByProtocol, G(kGuidA), nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  // A registration key is checked against the ones handed out. Any other address is refused.
  int notAKey = 0;
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, &notAKey, &size, buffer), EFI_INVALID_PARAMETER);

  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  // Pool blocks are tagged with the current owner. The check below shows that the array counts as
  // the caller's block, to be freed by the caller.
  memory.SetOwner("Locator");
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, G(kGuidA), nullptr, &count, &handles), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(handles[0], newer);
  ASSERT_TRUE(memory.Find(handles).has_value());  // the caller's pool block
  EXPECT_EQ(memory.Find(handles)->owner, "Locator");
  EXPECT_EQ(bs->FreePool(handles), EFI_SUCCESS);
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, G(kGroup), nullptr, &count, &handles), EFI_NOT_FOUND);
  EXPECT_EQ(handles, nullptr);
  // Makes the next pool allocation fail. The service has to pass that on, and the final check
  // shows that no block was left behind.
  memory.FailPoolAllocation(1);
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, G(kGuidA), nullptr, &count, &handles), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(memory.Live().empty());
}

TEST_F(DxeCoreTest, ProtocolNotifyHandsOutEachInstanceOnceInInstallOrder) {
  int before = 0;
  int first = 1;
  int second = 2;
  // Installed before the registration exists, to show that the key also covers instances that were
  // already there.
  Install(kGuidA, &before);

  void *registration = nullptr;
  std::vector<void *> seen;
  Probe *probe = NewProbe("notify");
  probe->action = [&](EFI_EVENT) {
    // Drains the registration: each successful call moves it to the next instance. The loop ends
    // with the output set to null, so a handler cannot pick up an old pointer by mistake.
    void *interface = nullptr;
    while (bs->LocateProtocol(G(kGuidA), registration, &interface) == EFI_SUCCESS) seen.push_back(interface);
    EXPECT_EQ(interface, nullptr);
  };
  EFI_EVENT event = Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, probe);
  ASSERT_EQ(bs->RegisterProtocolNotify(G(kGuidA), event, &registration), EFI_SUCCESS);
  EXPECT_EQ(probe->calls, 0);  // registering signals nothing

  Install(kGuidA, &first);
  EXPECT_EQ(probe->calls, 1);
  // The registration starts with what was there already, so one pass picks up both.
  EXPECT_EQ(seen, (std::vector<void *>{&before, &first}));
  // Another protocol does not signal the event, so the count stays at 1.
  Install(kGuidB, &second);
  EXPECT_EQ(probe->calls, 1);
  Install(kGuidA, &second);
  EXPECT_EQ(seen, (std::vector<void *>{&before, &first, &second}));

  void *interface = &first;
  // The handler has taken all three instances, so the key has nothing new to give.
  EXPECT_EQ(bs->LocateProtocol(G(kGuidA), registration, &interface), EFI_NOT_FOUND);
  // The key belongs to one protocol. Using it with another is an error and not an empty result.
  EXPECT_EQ(bs->LocateProtocol(G(kGuidB), registration, &interface), EFI_INVALID_PARAMETER);
  int notAKey = 0;
  EXPECT_EQ(bs->LocateProtocol(G(kGuidA), &notAKey, &interface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateProtocol(G(kGuidA), nullptr, nullptr), EFI_INVALID_PARAMETER);
  // Without a key the search starts from the beginning and finds the first instance, whatever the
  // registration has already handed out.
  EXPECT_EQ(bs->LocateProtocol(G(kGuidA), nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &before);
  EXPECT_EQ(bs->RegisterProtocolNotify(G(kGuidA), event, nullptr), EFI_INVALID_PARAMETER);

  // Closing the event ends the registration.
  bs->CloseEvent(event);
  // Installs one more instance after the close. A registration that was still alive would return
  // it, but the key itself is now refused.
  Install(kGuidA, &notAKey);
  EXPECT_EQ(bs->LocateProtocol(G(kGuidA), registration, &interface), EFI_INVALID_PARAMETER);
}

TEST_F(DxeCoreTest, LocateHandleByRegisterNotifyHandsOutOneHandleAtATime) {
  // An event without a notify works for a registration as well. Its state is read with CheckEvent
  // below.
  EFI_EVENT event = Event(0, 0, nullptr);
  void *registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(G(kGuidB), event, &registration), EFI_SUCCESS);
  int x = 0;
  EFI_HANDLE h1 = Install(kGuidB, &x);
  EFI_HANDLE h2 = Install(kGuidB, &x);
  // Two installs leave the event signalled once, so a caller cannot count instances by signals and
  // has to ask the key until it is empty.
  EXPECT_EQ(bs->CheckEvent(event), EFI_SUCCESS);

  UINTN size = 0;
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  EFI_HANDLE found[2] = {};
  size = sizeof found;
  // There is room for two handles and two are new, but a key gives out one per call.
  ASSERT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, found), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  EXPECT_EQ(found[0], h1);  // the too-small call did not use it up
  UINTN count = 0;
  EFI_HANDLE *buffer = nullptr;
  // Continues where LocateHandle stopped: both services move the same position of the key.
  ASSERT_EQ(bs->LocateHandleBuffer(ByRegisterNotify, nullptr, registration, &count, &buffer), EFI_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(buffer[0], h2);
  bs->FreePool(buffer);
  size = sizeof found;
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, found), EFI_NOT_FOUND);
}

TEST_F(DxeCoreTest, ReinstallSwapsTheInterfaceAndNotifiesAgain) {
  int oldOne = 1;
  int newOne = 2;
  EFI_HANDLE h = Install(kGuidA, &oldOne);
  void *registration = nullptr;
  EFI_EVENT event = Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NewProbe("reinstalled"));
  bs->RegisterProtocolNotify(G(kGuidA), event, &registration);
  void *interface = nullptr;
  // Uses up the instance already there. What the key finds later must then come from the
  // reinstall.
  ASSERT_EQ(bs->LocateProtocol(G(kGuidA), registration, &interface), EFI_SUCCESS);

  // The old interface has to be the one installed now. This call names the new one, so nothing is
  // swapped and no notify runs.
  EXPECT_EQ(bs->ReinstallProtocolInterface(h, G(kGuidA), &newOne, &newOne), EFI_NOT_FOUND);
  EXPECT_EQ(bs->ReinstallProtocolInterface(h, nullptr, &oldOne, &newOne), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs->ReinstallProtocolInterface(h, G(kGuidA), &oldOne, &newOne), EFI_SUCCESS);
  EXPECT_EQ(log, (Log{"reinstalled"}));
  EXPECT_EQ(core.Locate(kGuidA), &newOne);
  // The reinstalled interface counts as a new instance for the key, even though the handle is the
  // same and was already handed out.
  ASSERT_EQ(bs->LocateProtocol(G(kGuidA), registration, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &newOne);
}

TEST_F(DxeCoreTest, ProtocolNotifiesMayInstallMoreProtocols) {
  int a = 1;
  int b = 2;
  void *regA = nullptr;
  void *regB = nullptr;
  Probe *onA = NewProbe("A installed");
  // Installs a protocol from inside a notify, so the core's database changes while the core is
  // still notifying.
  onA->action = [&](EFI_EVENT) { Install(kGuidB, &b); };
  Probe *onB = NewProbe("B installed");
  bs->RegisterProtocolNotify(G(kGuidA), Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, onA), &regA);
  bs->RegisterProtocolNotify(G(kGuidB), Event(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, onB), &regB);
  Install(kGuidA, &a);
  // The second notify has TPL 16 and preempts the first at 8, so it runs inside the nested
  // install.
  EXPECT_EQ(log, (Log{"A installed", "B installed"}));
  EXPECT_EQ(core.Locate(kGuidB), &b);
}

TEST_F(DxeCoreTest, LocateDevicePathFindsTheLongestPrefixAmongHandlesWithTheProtocol) {
  std::vector<uint8_t> root = MakePath({{HARDWARE_DEVICE_PATH, 1}});
  std::vector<uint8_t> bus = MakePath({{HARDWARE_DEVICE_PATH, 1}, {MESSAGING_DEVICE_PATH, 2}});
  std::vector<uint8_t> deeper =
      MakePath({{HARDWARE_DEVICE_PATH, 1}, {MESSAGING_DEVICE_PATH, 2}, {MEDIA_DEVICE_PATH, 3}});
  std::vector<uint8_t> other = MakePath({{HARDWARE_DEVICE_PATH, 9}});
  int io = 0;
  EFI_HANDLE rootHandle = nullptr;
  EFI_HANDLE busHandle = nullptr;
  EFI_HANDLE deeperHandle = nullptr;
  EFI_HANDLE otherHandle = nullptr;
  // Root and bus both lead to the query below and have the protocol asked for. They match one and
  // two nodes, so the bus has to win.
  bs->InstallMultipleProtocolInterfaces(&rootHandle, G(kDevicePath), AsPath(root), G(kGuidA), &io, nullptr);
  bs->InstallMultipleProtocolInterfaces(&busHandle, G(kDevicePath), AsPath(bus), G(kGuidA), &io, nullptr);
  // The longest match, but without the protocol asked for.
  bs->InstallMultipleProtocolInterfaces(&deeperHandle, G(kDevicePath), AsPath(deeper), nullptr);
  bs->InstallMultipleProtocolInterfaces(&otherHandle, G(kDevicePath), AsPath(other), G(kGuidA), &io, nullptr);

  // One node longer than the deepest installed path, so no handle matches it completely.
  std::vector<uint8_t> query =
      MakePath({{HARDWARE_DEVICE_PATH, 1}, {MESSAGING_DEVICE_PATH, 2}, {MEDIA_DEVICE_PATH, 3}, {MEDIA_DEVICE_PATH, 4}});
  EFI_DEVICE_PATH_PROTOCOL *remaining = AsPath(query);
  EFI_HANDLE device = nullptr;
  ASSERT_EQ(bs->LocateDevicePath(G(kGuidA), &remaining, &device), EFI_SUCCESS);
  EXPECT_EQ(device, busHandle);
  // The pointer is moved past the two matched nodes, 2 * 20 = 40 bytes into the query, and shows
  // the caller the part that no handle covers.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(remaining) - query.data(), 2 * static_cast<long>(sizeof(VENDOR_DEVICE_PATH)));
  EXPECT_EQ(remaining->Type, MEDIA_DEVICE_PATH);

  // The first call moved the pointer, so it is set back. Asking for the device path protocol
  // itself lets the deeper handle take part, and it matches three nodes.
  remaining = AsPath(query);
  ASSERT_EQ(bs->LocateDevicePath(G(kDevicePath), &remaining, &device), EFI_SUCCESS);
  EXPECT_EQ(device, deeperHandle);

  // An exact match leaves the end node.
  std::vector<uint8_t> exact = other;
  // The query is a copy of the installed path at a different address. All its nodes match, and the
  // end node is what remains.
  remaining = AsPath(exact);
  ASSERT_EQ(bs->LocateDevicePath(G(kGuidA), &remaining, &device), EFI_SUCCESS);
  EXPECT_EQ(device, otherHandle);
  EXPECT_EQ(remaining->Type, END_DEVICE_PATH_TYPE);

  std::vector<uint8_t> unknown = MakePath({{HARDWARE_DEVICE_PATH, 5}});
  remaining = AsPath(unknown);
  EXPECT_EQ(bs->LocateDevicePath(G(kGuidA), &remaining, &device), EFI_NOT_FOUND);
  // On failure the caller's pointer stays where it was.
  EXPECT_EQ(remaining, AsPath(unknown));
  EXPECT_EQ(bs->LocateDevicePath(G(kGuidA), nullptr, &device), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateDevicePath(G(kGuidA), &remaining, nullptr), EFI_INVALID_PARAMETER);
  // A damaged node (length below the header) is refused, not walked.
  std::vector<uint8_t> damaged = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 2, 0, END_DEVICE_PATH_TYPE, 0xFF, 4, 0};
  // The first node gives its length as 2, less than the 4 bytes of its own header.
  remaining = AsPath(damaged);
  EXPECT_EQ(bs->LocateDevicePath(G(kGuidA), &remaining, &device), EFI_INVALID_PARAMETER);
}

TEST_F(DxeCoreTest, OpenProtocolRecordsOpensAndEnforcesDriverHolds) {
  int io = 0;
  int tag = 0;
  EFI_HANDLE controller = Install(kGuidA, &io);
  EFI_HANDLE driver1 = Install(kGuidB, &tag);
  EFI_HANDLE driver2 = Install(kGuidB, &tag);
  void *interface = nullptr;

  // Testing hands out no interface, so a null output is accepted here. The same null is refused
  // when the interface itself is asked for.
  EXPECT_EQ(bs->OpenProtocol(controller, G(kGuidA), nullptr, driver1, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(bs->OpenProtocol(controller, G(kGuidC), nullptr, driver1, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_UNSUPPORTED);
  EXPECT_EQ(bs->OpenProtocol(controller, G(kGuidA), nullptr, driver1, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  // 0x40 is the bit just above the defined open attributes.
  EXPECT_EQ(bs->OpenProtocol(controller, G(kGuidA), &interface, driver1, nullptr, 0x40), EFI_INVALID_PARAMETER);
  // A hold by a driver is recorded under its agent, so the agent handle is required.
  EXPECT_EQ(bs->OpenProtocol(controller, G(kGuidA), &interface, nullptr, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs->OpenProtocol(controller, G(kGuidA), &interface, driver1, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(interface, &io);
  // Same agent, controller and attributes as the open before it. It raises the count of that entry
  // to 2 instead of adding an entry.
  bs->OpenProtocol(controller, G(kGuidA), &interface, driver1, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);

  // Takes the driver hold that the refusals below run into.
  ASSERT_EQ(bs->OpenProtocol(controller, G(kGuidA), &interface, driver1, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  // Cleared so that the next check proves the pointer is delivered even with the "already started"
  // status.
  interface = nullptr;
  EXPECT_EQ(bs->OpenProtocol(controller, G(kGuidA), &interface, driver1, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(interface, &io);
  // Another driver gets neither a driver open nor an exclusive one while the first driver holds
  // the protocol.
  EXPECT_EQ(bs->OpenProtocol(controller, G(kGuidA), &interface, driver2, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(bs->OpenProtocol(controller, G(kGuidA), &interface, driver2, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_ACCESS_DENIED);
  // The hold also blocks removal and swapping, because either would leave the driver with a
  // pointer to an interface that is no longer there.
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, G(kGuidA), &io), EFI_ACCESS_DENIED);
  EXPECT_EQ(bs->ReinstallProtocolInterface(controller, G(kGuidA), &io, &io), EFI_ACCESS_DENIED);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->OpenProtocolInformation(controller, G(kGuidA), &entries, &count), EFI_SUCCESS);
  // Four opens were recorded or tried for driver1 with an interface, yet two entries result: one
  // for the repeated get and one for the driver hold.
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(entries[0].AgentHandle, driver1);
  EXPECT_EQ(entries[0].Attributes, static_cast<UINT32>(EFI_OPEN_PROTOCOL_GET_PROTOCOL));
  EXPECT_EQ(entries[0].OpenCount, 2u);
  EXPECT_EQ(entries[1].ControllerHandle, controller);
  EXPECT_EQ(entries[1].Attributes, static_cast<UINT32>(EFI_OPEN_PROTOCOL_BY_DRIVER));
  bs->FreePool(entries);

  // The second driver never succeeded in opening the protocol, so there is nothing to close.
  EXPECT_EQ(bs->CloseProtocol(controller, G(kGuidA), driver2, controller), EFI_NOT_FOUND);
  EXPECT_EQ(bs->CloseProtocol(controller, G(kGuidA), driver1, controller), EFI_SUCCESS);
  // With the hold gone the uninstall works, although no close was made for the plain gets. Those
  // are recorded but do not block removal.
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, G(kGuidA), &io), EFI_SUCCESS);
  EXPECT_TRUE(memory.Live().empty());
}

TEST_F(DxeCoreTest, ProtocolsPerHandleListsTheProtocolsInInstallOrder) {
  int x = 0;
  EFI_HANDLE h = Install(kGuidB, &x);
  // Adds to the same handle. The GUID that sorts first is installed second, so the list has to
  // show install order and not GUID order.
  Install(kGuidA, &x, h);
  EFI_GUID **guids = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->ProtocolsPerHandle(h, &guids, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_TRUE(GuidEqual(*guids[0], kGuidB));
  EXPECT_TRUE(GuidEqual(*guids[1], kGuidA));
  // Frees the array alone. The GUIDs it points to are not separate blocks of the caller's.
  EXPECT_EQ(bs->FreePool(guids), EFI_SUCCESS);
  EXPECT_EQ(bs->ProtocolsPerHandle(h, nullptr, &count), EFI_INVALID_PARAMETER);
}

TEST_F(DxeCoreTest, HostSideHelpersShareTheDatabase) {
  int x = 0;
  // A handle without any protocol. It is live at once, whereas a handle that loses its last
  // protocol is dropped.
  EFI_HANDLE h = core.NewHandle();
  EXPECT_TRUE(core.IsHandle(h));
  ASSERT_EQ(core.InstallProtocolInterface(&h, kGuidA, &x), EFI_SUCCESS);
  void *found = nullptr;
  // Installed from the host side and found through the boot services table, so both work on one
  // database.
  EXPECT_EQ(bs->HandleProtocol(h, G(kGuidA), &found), EFI_SUCCESS);
  EXPECT_EQ(found, &x);
  EXPECT_EQ(core.InstallMultipleProtocolInterfaces(&h, {{&kGuidB, &x}, {&kGuidC, &x}}), EFI_SUCCESS);
  EXPECT_EQ(core.UninstallProtocolInterface(h, kGuidA, &x), EFI_SUCCESS);
  EXPECT_EQ(core.HandlesWith(kGuidC), (std::vector<EFI_HANDLE>{h}));
  // Call counts are meant for the code under test, so host-side installs are left out of them.
  EXPECT_EQ(core.Calls("InstallProtocolInterface"), 0u);  // the host does not count as a caller
}

// ---------------------------------------------------------------------------------------------------------
// Tables, CRC and configuration tables

TEST_F(DxeCoreTest, CalculateCrc32IsTheStandardCrc) {
  // The usual check input for this CRC, whose known result is 0xCBF43926. The length of 9 leaves
  // out the string's terminating zero.
  char text[] = "123456789";
  UINT32 crc = 0;
  ASSERT_EQ(bs->CalculateCrc32(text, 9, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, 0xCBF43926u);
  EXPECT_EQ(bs->CalculateCrc32(text, 0, &crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CalculateCrc32(nullptr, 9, &crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CalculateCrc32(text, 9, nullptr), EFI_INVALID_PARAMETER);
}

// The CRC a table header should carry, computed through the boot service.
UINT32 ExpectedCrc(EFI_BOOT_SERVICES *bs, const EFI_TABLE_HEADER *header) {
  // Works on a copy of HeaderSize bytes, so the live table is not touched while its checksum field
  // is cleared.
  std::vector<uint8_t> copy(reinterpret_cast<const uint8_t *>(header),
                            reinterpret_cast<const uint8_t *>(header) + header->HeaderSize);
  // The checksum is defined over the table with this field as zero. Leaving the stored value in
  // would give a different result.
  reinterpret_cast<EFI_TABLE_HEADER *>(copy.data())->CRC32 = 0;
  UINT32 crc = 0;
  bs->CalculateCrc32(copy.data(), copy.size(), &crc);
  return crc;
}

TEST_F(DxeCoreTest, TableHeadersAreCompleteAndCarryTheirCrc) {
  EXPECT_EQ(bs->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(bs->Hdr.Revision, static_cast<UINT32>(EFI_SYSTEM_TABLE_REVISION));
  EXPECT_EQ(bs->Hdr.HeaderSize, sizeof(EFI_BOOT_SERVICES));
  EXPECT_EQ(bs->Hdr.CRC32, ExpectedCrc(bs, &bs->Hdr));
  EFI_DXE_SERVICES *ds = core.DxeServices();
  EXPECT_EQ(ds->Hdr.Signature, DXE_SERVICES_SIGNATURE);
  EXPECT_EQ(ds->Hdr.HeaderSize, sizeof(EFI_DXE_SERVICES));
  EXPECT_EQ(ds->Hdr.CRC32, ExpectedCrc(bs, &ds->Hdr));
  // Every slot is filled.
  const auto *slots = reinterpret_cast<void *const *>(reinterpret_cast<const uint8_t *>(bs) + sizeof(EFI_TABLE_HEADER));
  // Treats the table after its header as an array of pointers. The header is 24 bytes, or 3
  // pointers on a 64-bit build.
  for (size_t i = 0; i < (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *); ++i) {
    // Skips the reserved slot, which may be null. Its byte offset is 160, so its index is 160 / 8
    // - 3 = 17 when counted from the end of the header.
    if (i != offsetof(EFI_BOOT_SERVICES, Reserved) / sizeof(void *) - 3) {
      EXPECT_NE(slots[i], nullptr) << i;
    }
  }
}

TEST_F(DxeCoreTest, ConfigurationTablesAreKeptInTheSystemTable) {
  EFI_SYSTEM_TABLE st{};
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.Hdr.HeaderSize = sizeof st;
  st.BootServices = bs;
  // From here on the core keeps this table's entries, count and checksum up to date.
  core.AttachSystemTable(&st);
  auto find = [&](const EFI_GUID &guid) -> void * {
    // Reads the pointer and count from the system table on each call, so it sees the current list
    // after an install or a removal.
    for (UINTN i = 0; i < st.NumberOfTableEntries; ++i) {
      if (GuidEqual(st.ConfigurationTable[i].VendorGuid, guid)) return st.ConfigurationTable[i].VendorTable;
    }
    return nullptr;
  };
  // The DXE services table is already listed as soon as the system table is attached, before the
  // test installs anything.
  EXPECT_EQ(find(kDxeServicesGuid), core.DxeServices());
  EXPECT_EQ(st.Hdr.CRC32, ExpectedCrc(bs, &st.Hdr));

  Probe *watcher = NewProbe("table");
  // The event group has the same GUID as the table installed below. Installing a table signals
  // that group.
  GroupEvent(kGuidA, TPL_CALLBACK, watcher);
  int first = 1;
  int second = 2;
  UINTN entries = st.NumberOfTableEntries;
  ASSERT_EQ(bs->InstallConfigurationTable(G(kGuidA), &first), EFI_SUCCESS);
  EXPECT_EQ(st.NumberOfTableEntries, entries + 1);
  EXPECT_EQ(find(kGuidA), &first);
  EXPECT_EQ(st.Hdr.CRC32, ExpectedCrc(bs, &st.Hdr));
  EXPECT_EQ(watcher->calls, 1);

  // The GUID is already listed, so its pointer is replaced and the number of entries stays the
  // same. The checksum is checked again after this and after the removal.
  ASSERT_EQ(bs->InstallConfigurationTable(G(kGuidA), &second), EFI_SUCCESS);
  EXPECT_EQ(st.NumberOfTableEntries, entries + 1);
  EXPECT_EQ(find(kGuidA), &second);
  EXPECT_EQ(st.Hdr.CRC32, ExpectedCrc(bs, &st.Hdr));

  // A null table means removal.
  ASSERT_EQ(bs->InstallConfigurationTable(G(kGuidA), nullptr), EFI_SUCCESS);
  EXPECT_EQ(st.NumberOfTableEntries, entries);
  EXPECT_EQ(find(kGuidA), nullptr);
  EXPECT_EQ(st.Hdr.CRC32, ExpectedCrc(bs, &st.Hdr));
  // Adding, replacing and removing each signalled the group once.
  EXPECT_EQ(watcher->calls, 3);

  EXPECT_EQ(bs->InstallConfigurationTable(G(kGuidA), nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->InstallConfigurationTable(nullptr, &first), EFI_INVALID_PARAMETER);
  EXPECT_EQ(core.ConfigurationTables().size(), entries);
  // The system table is a local of this test and goes away before the fixture's core does, so the
  // core has to let go of it first.
  core.AttachSystemTable(nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// Exit boot services

TEST_F(DxeCoreTest, ExitBootServicesWithAStaleKeySignalsNothing) {
  Probe *probe = NewProbe("exit");
  Event(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, probe);
  // The key stands for one state of the memory map. Passing it on proves that the caller has seen
  // the current map.
  UINTN key = memory.MapKey();
  void *p = nullptr;
  bs->AllocatePool(EfiBootServicesData, 8, &p);  // the map changed after the key was read
  EXPECT_EQ(bs->ExitBootServices(nullptr, key), EFI_INVALID_PARAMETER);
  // The key is checked before any notify runs, so after a refusal the caller can read the map
  // again and retry. The services still work, as the free below shows.
  EXPECT_EQ(probe->calls, 0);
  EXPECT_FALSE(core.BootServicesExited());
  EXPECT_EQ(bs->FreePool(p), EFI_SUCCESS);
}

TEST_F(DxeCoreTest, ExitBootServicesSignalsTheGroupThenRefusesEveryService) {
  Probe *typed = NewProbe("typed");
  Probe *grouped = NewProbe("grouped");
  // One member joins by event type and the other by the group's GUID. Both are signalled, and the
  // TPL puts the one at 16 first.
  Event(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, typed);
  GroupEvent(kExitGroup, TPL_NOTIFY, grouped);
  bool hook = false;
  // The host's hook runs when the core already counts as exited.
  core.OnExitBootServices = [&] {
    hook = true;
    EXPECT_TRUE(core.BootServicesExited());
  };
  // Armed before the exit and due 1 ms later. It must not fire when the clock moves past that
  // point below.
  EFI_EVENT timer = Event(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NewProbe("timer"));
  bs->SetTimer(timer, TimerRelative, k100nsPerMs);

  std::vector<uint8_t> map(1024);
  UINTN size = map.size();
  UINTN key = 0;
  UINTN descSize = 0;
  UINT32 version = 0;
  // Nothing may allocate between this call and the exit, or the key would be out of date. The
  // buffer is a host vector, so it does not touch the simulated memory map.
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &descSize, &version),
            EFI_SUCCESS);
  ASSERT_EQ(bs->ExitBootServices(nullptr, key), EFI_SUCCESS);
  EXPECT_EQ(log, (Log{"grouped", "typed"}));
  EXPECT_TRUE(hook);
  EXPECT_TRUE(core.BootServicesExited());
  EXPECT_TRUE(core.Errors().empty());

  void *p = nullptr;
  // Four refused calls follow, one of them from the DXE services table, and each leaves a report.
  // That makes the 4 counted below.
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &p), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->LocateProtocol(G(kGuidA), nullptr, &p), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->ExitBootServices(nullptr, memory.MapKey()), EFI_UNSUPPORTED);
  EXPECT_EQ(core.DxeServices()->Dispatch(), EFI_UNSUPPORTED);
  clock.Advance(10 * kTicksPerMs);  // timers no longer run
  EXPECT_EQ(log.size(), 2u);
  std::vector<std::string> errors = core.Errors();
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], "AllocatePool called after ExitBootServices");
  EXPECT_TRUE(memory.Live().empty());
}

TEST_F(DxeCoreTest, ChangingTheMemoryMapFromAnExitNotifyIsReported) {
  Probe *greedy = NewProbe("greedy");
  // The key has already been accepted when this notify runs, so the exit still succeeds. The
  // caller's copy of the map would be wrong all the same, which is why both calls are reported.
  greedy->action = [&](EFI_EVENT) {
    void *p = nullptr;
    bs->AllocatePool(EfiBootServicesData, 8, &p);
    bs->FreePool(p);
  };
  Event(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, greedy);
  // The map key is read directly in the call, with nothing in between that could make it stale.
  ASSERT_EQ(bs->ExitBootServices(nullptr, memory.MapKey()), EFI_SUCCESS);
  std::vector<std::string> errors = core.Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(Contains(errors[0], "AllocatePool called from an exit-boot-services notify"));
  EXPECT_TRUE(Contains(errors[1], "FreePool called from an exit-boot-services notify"));
}

// ---------------------------------------------------------------------------------------------------------
// Image services, odds and ends

struct RecordingImageService : ImageService {
  EFI_STATUS Load(BOOLEAN, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *, VOID *buffer, UINTN size,
                  EFI_HANDLE *image) override {
    calls.push_back("Load");
    loadedParent = parent;
    loadedBuffer = buffer;
    loadedSize = size;
    *image = made;
    return EFI_SUCCESS;
  }
  EFI_STATUS Start(EFI_HANDLE image, UINTN *, CHAR16 **) override {
    calls.push_back("Start");
    // Succeeds only for the handle Load returned, so the status shows whether the core passed the
    // right one.
    return image == made ? EFI_SUCCESS : EFI_LOAD_ERROR;
  }
  EFI_STATUS Exit(EFI_HANDLE, EFI_STATUS status, UINTN, CHAR16 *) override {
    calls.push_back("Exit");
    exitStatus = status;
    return EFI_SUCCESS;
  }
  EFI_STATUS Unload(EFI_HANDLE) override {
    calls.push_back("Unload");
    return EFI_SUCCESS;
  }
  // Holds only the calls that reached this service. Requests refused by the core do not appear.
  std::vector<std::string> calls;
  // Set by the test before Load is used.
  EFI_HANDLE made = nullptr;
  EFI_HANDLE loadedParent = nullptr;
  VOID *loadedBuffer = nullptr;
  UINTN loadedSize = 0;
  EFI_STATUS exitStatus = 0;
};

TEST_F(DxeCoreTest, ImageServicesGoToTheImageServiceOrAreUnsupported) {
  int x = 0;
  EFI_HANDLE parent = Install(kGuidA, &x);
  EFI_HANDLE image = nullptr;
  // No image service is set yet, so all four requests are unsupported even though the handle is
  // live.
  EXPECT_EQ(bs->LoadImage(FALSE, parent, nullptr, &x, 4, &image), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->StartImage(parent, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->Exit(parent, EFI_SUCCESS, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->UnloadImage(parent), EFI_UNSUPPORTED);

  RecordingImageService service;
  // Has to be a live handle, because the core checks the handle before it passes on a start, exit
  // or unload.
  service.made = Install(kGuidB, &x);
  core.SetImageService(&service);
  ASSERT_EQ(bs->LoadImage(FALSE, parent, nullptr, &x, 4, &image), EFI_SUCCESS);
  EXPECT_EQ(image, service.made);
  EXPECT_EQ(service.loadedParent, parent);
  EXPECT_EQ(service.loadedBuffer, &x);
  EXPECT_EQ(service.loadedSize, 4u);
  EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->Exit(image, EFI_ABORTED, 0, nullptr), EFI_SUCCESS);
  // The status given to Exit arrives unchanged at the service.
  EXPECT_EQ(service.exitStatus, EFI_ABORTED);
  EXPECT_EQ(bs->UnloadImage(image), EFI_SUCCESS);

  const EFI_HANDLE stale = Stale();
  EXPECT_EQ(bs->LoadImage(FALSE, stale, nullptr, &x, 4, &image), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LoadImage(FALSE, parent, nullptr, &x, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->StartImage(stale, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->Exit(stale, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->UnloadImage(stale), EFI_INVALID_PARAMETER);
  // One entry for each successful request. The five bad requests above were stopped in the core
  // before the service saw them.
  EXPECT_EQ(service.calls, (std::vector<std::string>{"Load", "Start", "Exit", "Unload"}));
  // The service is a local object and dies before the fixture's core, so the core must not keep
  // the pointer.
  core.SetImageService(nullptr);
}

TEST_F(DxeCoreTest, MiscellaneousServices) {
  UINT64 first = 0;
  UINT64 second = 0;
  ASSERT_EQ(bs->GetNextMonotonicCount(&first), EFI_SUCCESS);
  ASSERT_EQ(bs->GetNextMonotonicCount(&second), EFI_SUCCESS);
  EXPECT_GT(second, first);
  EXPECT_EQ(bs->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);

  char buffer[8] = "abcdefg";
  // Moves "abcd" one place to the right within the same buffer, giving "a" + "abcd" + "fg". A
  // plain forward copy would overwrite its own source and give "aaaaafg".
  bs->CopyMem(buffer + 1, buffer, 4);  // overlapping
  EXPECT_STREQ(buffer, "aabcdfg");
  // The size comes before the value, the reverse of memset.
  bs->SetMem(buffer, 3, 'z');
  EXPECT_STREQ(buffer, "zzzcdfg");
}

TEST_F(DxeCoreTest, CallsAreCountedPerServiceName) {
  UINT64 count = 0;
  for (int i = 0; i < 3; ++i) bs->GetNextMonotonicCount(&count);
  bs->Stall(1);
  bs->GetNextMonotonicCount(nullptr);  // refused calls count too
  EXPECT_EQ(core.Calls("GetNextMonotonicCount"), 4u);
  EXPECT_EQ(core.Calls("Stall"), 1u);
  EXPECT_EQ(core.Calls("LocateProtocol"), 0u);
  // An unknown name gives 0 and not an error, so a misspelled name in a test looks like a service
  // that was not called.
  EXPECT_EQ(core.Calls("NoSuchService"), 0u);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
  // Services of the DXE table are counted in the same place as boot services.
  core.DxeServices()->GetMemorySpaceDescriptor(0, &d);
  EXPECT_EQ(core.Calls("GetMemorySpaceDescriptor"), 1u);
  core.ResetCalls();
  EXPECT_EQ(core.Calls("GetNextMonotonicCount"), 0u);
}

TEST_F(DxeCoreTest, ServicesCalledAboveTheirTplLimitAreReported) {
  bs->RaiseTPL(TPL_HIGH_LEVEL);
  void *p = nullptr;
  // The limit is TPL 16 and the call comes at 31. It is reported but still carried out, so the
  // block has to be freed at the end.
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &p), EFI_SUCCESS);  // still served
  bs->Stall(1);                                                          // allowed at any TPL
  bs->RestoreTPL(TPL_APPLICATION);
  std::vector<std::string> errors = core.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "AllocatePool called at TPL 31 (limit 16)");
  bs->FreePool(p);
}

TEST_F(DxeCoreTest, OnlyOneCoreLivesAtATime) {
  EXPECT_EQ(DxeCore::Current(), &core);
  // The constructor refuses while another core is live. The checks after it make sure that the
  // failed attempt did not disturb the first core.
  EXPECT_THROW({ DxeCore second(memory, clock); }, std::logic_error);
  EXPECT_EQ(DxeCore::Current(), &core);
  // The refused core left no timer of its own on the clock: the live core's timer is the only one.
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  // Gives the live core a deadline, so that its own scheduler timer is armed. A count of 2 would
  // mean that the refused core had left one behind.
  ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 10), EFI_SUCCESS);
  EXPECT_EQ(clock.scheduler().ArmedCount(), 1u);
  EXPECT_TRUE(clock.scheduler().Armed(core.SchedulerTimer()));
  bs->CloseEvent(timer);
}

// Builds its own objects instead of using the fixture, because the core has to be destroyed before
// the test ends.
TEST(DxeCoreLifetime, TheTablesFunctionsRefuseOnceTheCoreIsGone) {
  Clock clock;
  Memory memory;
  // Keeps a service pointer beyond the core's lifetime, as an image that saved it would.
  EFI_STATUS(EFIAPI * allocate)(EFI_MEMORY_TYPE, UINTN, VOID **) = nullptr;
  {
    DxeCore core(memory, clock);
    allocate = core.BootServices()->AllocatePool;
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(core.BootServices()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    // Left armed on purpose, so that the destructor has a scheduler entry to clean up.
    ASSERT_EQ(core.BootServices()->SetTimer(timer, TimerRelative, 10), EFI_SUCCESS);
  }
  EXPECT_EQ(DxeCore::Current(), nullptr);
  // The largest value means that no deadline is left. An entry that remained could call into the
  // destroyed core when the clock advances.
  EXPECT_EQ(clock.scheduler().NextDeadline(), UINT64_MAX) << "the gone core's timer left the scheduler";
  clock.Advance(100);
  void *p = nullptr;
  // The function can still be called, but with no current core it refuses, and no block is
  // allocated.
  EXPECT_EQ(allocate(EfiBootServicesData, 8, &p), EFI_UNSUPPORTED);
  EXPECT_TRUE(memory.Live().empty());
}

// ---------------------------------------------------------------------------------------------------------
// GCD memory space

class DxeCoreGcd : public DxeCoreTest {
 protected:
  // Initialised after the base fixture, so the core already exists.
  EFI_DXE_SERVICES *ds = core.DxeServices();
  // Returns the whole map entry that contains the address, not just the address asked for. A
  // change to part of a range shows up as a shorter entry.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Describe(uint64_t address) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    EXPECT_EQ(ds->GetMemorySpaceDescriptor(address, &d), EFI_SUCCESS);
    return d;
  }
};

TEST_F(DxeCoreGcd, AddedSpaceIsDescribedAndCannotBeAddedTwice) {
  constexpr uint64_t kRam = 0x80000000;
  constexpr uint64_t kCaps = EFI_MEMORY_WB | EFI_MEMORY_UC | EFI_MEMORY_XP;
  ASSERT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeSystemMemory, kRam, 0x100000, kCaps), EFI_SUCCESS);
  // An address in the middle of the range gives the entry for the full range.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = Describe(kRam + 0x1234);
  EXPECT_EQ(d.BaseAddress, kRam);
  EXPECT_EQ(d.Length, 0x100000u);
  // As the phone's firmware does, every range added is marked runtime-capable with a valid ISA field.
  EXPECT_EQ(d.Capabilities, kCaps | EFI_MEMORY_RUNTIME | EFI_MEMORY_ISA_VALID);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  // One byte below the range. The empty entry there ends exactly where the range starts, so there
  // is neither a gap nor an overlap.
  d = Describe(kRam - 1);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  EXPECT_EQ(d.BaseAddress + d.Length, kRam);

  // Starts one page before the end of the range and runs one page beyond it. Touching existing
  // space in part is enough to be refused, even with another type.
  EXPECT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, kRam + 0xFF000, 0x2000, 0), EFI_ACCESS_DENIED);
  // A range cannot be added as "non-existent", with the enumeration's end marker as type, or with
  // zero length.
  EXPECT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeNonExistent, 0x1000, 0x1000, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeMaximum, 0x1000, 0x1000, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeReserved, 0x1000, 0, 0), EFI_INVALID_PARAMETER);
  // The last page below 2^64. It lies outside the 48-bit address space that the map covers, so it
  // is unsupported and not invalid.
  EXPECT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeReserved, MAX_UINT64 - 0xFFF, 0x1000, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(ds->GetMemorySpaceDescriptor(kRam, nullptr), EFI_INVALID_PARAMETER);

  ASSERT_EQ(ds->SetMemorySpaceAttributes(kRam, 0x1000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(Describe(kRam).Attributes, EFI_MEMORY_UC);
  // Setting the attribute on the first page split the range: that page is now an entry of its own,
  // and the rest keeps attributes of 0.
  EXPECT_EQ(Describe(kRam).Length, 0x1000u);
  EXPECT_EQ(Describe(kRam + 0x1000).Attributes, 0u);
  EXPECT_EQ(ds->SetMemorySpaceAttributes(kRam, 0x1000, EFI_MEMORY_RO), EFI_UNSUPPORTED);  // not a capability
  // The address is not on a page boundary.
  EXPECT_EQ(ds->SetMemorySpaceAttributes(kRam + 1, 0x1000, EFI_MEMORY_UC), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ds->SetMemorySpaceAttributes(0x1000, 0x1000, 0), EFI_UNSUPPORTED);              // nothing there
  EXPECT_EQ(ds->SetMemorySpaceCapabilities(kRam, 0x1000, EFI_MEMORY_WB), EFI_UNSUPPORTED);  // UC is set
  // The second page has no attributes set, so its capabilities can be changed freely. The new set
  // replaces the old one exactly, without the two bits that adding a range brings in.
  ASSERT_EQ(ds->SetMemorySpaceCapabilities(kRam + 0x1000, 0x1000, EFI_MEMORY_WB | EFI_MEMORY_RO), EFI_SUCCESS);
  EXPECT_EQ(Describe(kRam + 0x1000).Capabilities, EFI_MEMORY_WB | EFI_MEMORY_RO);
}

TEST_F(DxeCoreGcd, AllocationSearchesHonourTypeAlignmentAndLimits) {
  int owner = 0;
  EFI_HANDLE image = Install(kGuidA, &owner);
  // One system memory range of 1 MB and one I/O range of 64 KB. The cases below are laid out
  // inside these two.
  ASSERT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeSystemMemory, 0x10000000, 0x100000, 0), EFI_SUCCESS);
  ASSERT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0x20000000, 0x10000, 0), EFI_SUCCESS);

  struct Case {
    const char *name;
    EFI_GCD_ALLOCATE_TYPE how;
    EFI_GCD_MEMORY_TYPE type;
    // The power of two to align to: 12 means 4 KB and 16 means 64 KB. At 64 the alignment no
    // longer fits in 64 bits, and the request is refused.
    UINTN alignment;
    uint64_t length;
    uint64_t base;  // in: the address or the maximum
    EFI_STATUS expected;
    uint64_t result;
  };
  // The cases run in order on one map, so each sees what the earlier ones took. The first takes
  // 0x3000 bytes at 0x10000000, and the next, aligned to 64 KB, has to move up to 0x10010000. From
  // the top, 0x10100000 - 0x2000 gives 0x100FE000. The maximum names the last usable byte: a page
  // ending at 0x10080FFF starts at 0x10080000.
  const std::vector<Case> cases = {
      {"bottom up", EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeSystemMemory, 12, 0x3000, 0, EFI_SUCCESS,
       0x10000000},
      {"next bottom up, aligned", EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeSystemMemory, 16, 0x1000, 0,
       EFI_SUCCESS, 0x10010000},
      {"top down", EfiGcdAllocateAnySearchTopDown, EfiGcdMemoryTypeSystemMemory, 12, 0x2000, 0, EFI_SUCCESS,
       0x100FE000},
      {"top down below a maximum", EfiGcdAllocateMaxAddressSearchTopDown, EfiGcdMemoryTypeSystemMemory, 12, 0x1000,
       0x10080FFF, EFI_SUCCESS, 0x10080000},
      {"maximum too low", EfiGcdAllocateMaxAddressSearchBottomUp, EfiGcdMemoryTypeSystemMemory, 12, 0x1000, 0x0FFFFFFF,
       EFI_NOT_FOUND, 0},
      {"fixed address", EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 12, 0x1000, 0x20004000, EFI_SUCCESS,
       0x20004000},
      {"fixed address taken", EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 12, 0x1000, 0x20004000,
       EFI_NOT_FOUND, 0},
      {"fixed address of another type", EfiGcdAllocateAddress, EfiGcdMemoryTypeSystemMemory, 12, 0x1000, 0x20008000,
       EFI_NOT_FOUND, 0},
      {"too long", EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x20000, 0, EFI_NOT_FOUND, 0},
      {"zero length", EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeSystemMemory, 0, 0, 0, EFI_INVALID_PARAMETER, 0},
      {"alignment of 2^64", EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeSystemMemory, 64, 0x1000, 0,
       EFI_INVALID_PARAMETER, 0},
  };
  for (const Case &c : cases) {
    // The address is both input and output, so the call works on a copy and the table stays
    // constant.
    EFI_PHYSICAL_ADDRESS base = c.base;
    EXPECT_EQ(ds->AllocateMemorySpace(c.how, c.type, c.alignment, c.length, &base, image, nullptr), c.expected)
        << c.name;
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(base, c.result) << c.name;
      // The allocated range carries the handle it was allocated for, which is how the map tells
      // allocated space from free space.
      EXPECT_EQ(Describe(base).ImageHandle, image) << c.name;
    }
  }
  EFI_PHYSICAL_ADDRESS base = 0;
  // An allocation without an owning image is refused, although the space for it is there.
  EXPECT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeSystemMemory, 0, 0x1000, &base,
                                    nullptr, nullptr),
            EFI_INVALID_PARAMETER);

  // One page at 0x20004000 is still allocated and blocks the removal of the whole range. Once it
  // is freed, the same call succeeds.
  EXPECT_EQ(ds->RemoveMemorySpace(0x20000000, 0x10000), EFI_ACCESS_DENIED);  // part of it is allocated
  EXPECT_EQ(ds->FreeMemorySpace(0x20000000, 0x1000), EFI_NOT_FOUND);         // that part is not
  ASSERT_EQ(ds->FreeMemorySpace(0x20004000, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(Describe(0x20004000).ImageHandle, nullptr);
  ASSERT_EQ(ds->RemoveMemorySpace(0x20000000, 0x10000), EFI_SUCCESS);
  EXPECT_EQ(Describe(0x20000000).GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  // The space is gone, so a second removal has nothing to remove.
  EXPECT_EQ(ds->RemoveMemorySpace(0x20000000, 0x1000), EFI_NOT_FOUND);
}

TEST_F(DxeCoreGcd, MemorySpaceMapTilesTheAddressSpaceAndComesFromThePool) {
  // The map starts with DDR as system memory between non-existent space.
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *map = nullptr;
  ASSERT_EQ(ds->GetMemorySpaceMap(&count, &map), EFI_SUCCESS);
  // The number of entries at the start depends on the core's initial map, so the test compares
  // against it instead of assuming a number.
  const UINTN initial = count;
  bs->FreePool(map);
  ASSERT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeSystemMemory, 0x40000000, 0x10000, 0), EFI_SUCCESS);
  ASSERT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeReserved, 0x40010000, 0x10000, 0), EFI_SUCCESS);
  ASSERT_EQ(ds->GetMemorySpaceMap(&count, &map), EFI_SUCCESS);
  // One empty entry turned into four: the space before, the system memory, the reserved range and
  // the space after. The two new ranges touch but differ in type, so they stay separate.
  ASSERT_EQ(count, initial + 3);
  ASSERT_TRUE(memory.Find(map).has_value());
  uint64_t next = 0;
  // Starts out as "not found". The check after the loop then fails cleanly and the test does not
  // read past the end of the array.
  UINTN added = count;
  for (UINTN i = 0; i < count; ++i) {
    // Each entry has to start where the one before it ended. Together with the start at 0 and the
    // end at 2^48, this shows that the map covers the space without holes or overlaps.
    EXPECT_EQ(map[i].BaseAddress, next) << i;
    next = map[i].BaseAddress + map[i].Length;
    if (map[i].BaseAddress == 0x40000000) added = i;
  }
  ASSERT_LT(added + 1, count);
  EXPECT_EQ(map[added].GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(map[added + 1].GcdMemoryType, EfiGcdMemoryTypeReserved);
  EXPECT_EQ(next, uint64_t{1} << 48);
  EXPECT_EQ(bs->FreePool(map), EFI_SUCCESS);

  // Removing what was added merges the space back into one entry.
  ASSERT_EQ(ds->RemoveMemorySpace(0x40000000, 0x20000), EFI_SUCCESS);
  // A single removal covered both ranges although they differ in type. Being back at the starting
  // count shows that the empty neighbours were joined again.
  ASSERT_EQ(ds->GetMemorySpaceMap(&count, &map), EFI_SUCCESS);
  EXPECT_EQ(count, initial);
  bs->FreePool(map);
  EXPECT_EQ(ds->GetMemorySpaceMap(nullptr, &map), EFI_INVALID_PARAMETER);
  // Fails the allocation of the returned array, which the service has to report to the caller.
  memory.FailPoolAllocation(1);
  EXPECT_EQ(ds->GetMemorySpaceMap(&count, &map), EFI_OUT_OF_RESOURCES);
}

TEST_F(DxeCoreGcd, DispatcherServicesHaveNothingToDo) {
  // There are no drivers waiting in this core, so dispatching finds nothing. The requests that
  // name a file or a firmware volume are unsupported.
  EXPECT_EQ(ds->Dispatch(), EFI_NOT_FOUND);
  EXPECT_EQ(ds->Schedule(nullptr, &kGuidA), EFI_UNSUPPORTED);
  EXPECT_EQ(ds->Trust(nullptr, &kGuidA), EFI_UNSUPPORTED);
  EFI_HANDLE fv = nullptr;
  EXPECT_EQ(ds->ProcessFirmwareVolume(nullptr, 0, &fv), EFI_UNSUPPORTED);
  // The cast gives the slot a signature it can be called with, taking the I/O type as a plain
  // integer. The call shows that the slot holds a function that refuses and not a null pointer.
  auto addIo = reinterpret_cast<EFI_STATUS(EFIAPI *)(UINTN, UINT64, UINT64)>(ds->AddIoSpace);
  EXPECT_EQ(addIo(0, 0, 0x1000), EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace korsim

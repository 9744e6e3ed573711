// The three secure-boot signals: each reaches the listeners of its own group and leaves no event behind; a
// failing step is reported with the operation's name and its line, and its status is returned.
#include <Guid/SecBootSignals.h>
#include <Library/SecBootSigLib.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "ImageLibraries.h"
#include "Phone.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

struct Signal {
  const char *name;
  EFI_STATUS (*raise)(VOID);
  EFI_GUID *group;
};
const Signal kSignals[] = {
    {"SetSecBootRegSignal", SetSecBootRegSignal, &gSecBootRegSignalGroupGuid},
    {"SetMeasureBootRegSignal", SetMeasureBootRegSignal, &gMeasureBootRegSignalGroupGuid},
    {"SetMeasureBootStartSignal", SetMeasureBootStartSignal, &gMeasureBootStartSignalGroupGuid},
};

VOID EFIAPI CountNotify(EFI_EVENT, VOID *context) { ++*static_cast<int *>(context); }

// Puts a replacement into one boot-services slot (the table is writable, as on the phone) and restores it.
template <typename Fn>
class SlotSwap {
 public:
  SlotSwap(Fn *slot, Fn replacement) : slot_(slot), saved_(*slot) { *slot = replacement; }
  ~SlotSwap() { *slot_ = saved_; }
  SlotSwap(const SlotSwap &) = delete;
  SlotSwap &operator=(const SlotSwap &) = delete;

 private:
  Fn *slot_;
  Fn saved_;
};

class SecBootSigLibTest : public ::testing::Test {
 protected:
  SecBootSigLibTest() : phone_(Quiet()) { testing::BindImageLibraries(phone_); }
  static Profile Quiet() {
    return testing::BarePhone();
  }
  EFI_BOOT_SERVICES *bs() { return phone_.core().BootServices(); }
  EFI_EVENT Listen(EFI_GUID *group, int *counter) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, counter, group, &event), EFI_SUCCESS);
    return event;
  }
  Phone phone_;
};

// What the library's own event was created with, seen on the way to the real service.
struct CreateRecord {
  UINT32 type;
  EFI_TPL tpl;
  bool notify;
  const void *context;
  const EFI_GUID *group;
};
CreateRecord gCreated;
EFI_STATUS(EFIAPI *gRealCreateEventEx)
(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, CONST VOID *, CONST EFI_GUID *, EFI_EVENT *) = nullptr;
EFI_STATUS EFIAPI RecordingCreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, CONST VOID *context,
                                         CONST EFI_GUID *group, EFI_EVENT *event) {
  gCreated = CreateRecord{type, tpl, notify != nullptr, context, group};
  return gRealCreateEventEx(type, tpl, notify, context, group, event);
}

TEST_F(SecBootSigLibTest, EachSignalReachesItsOwnGroupOnlyAndClosesItsEvent) {
  int heard[3] = {};
  for (int i = 0; i < 3; i++) Listen(kSignals[i].group, &heard[i]);
  const size_t events = phone_.core().EventCount();
  gRealCreateEventEx = bs()->CreateEventEx;
  SlotSwap<decltype(gRealCreateEventEx)> spy(&bs()->CreateEventEx, RecordingCreateEventEx);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(kSignals[i].name);
    gCreated = {};
    EXPECT_EQ(kSignals[i].raise(), EFI_SUCCESS);
    for (int j = 0; j < 3; j++) {
      EXPECT_EQ(heard[j], j <= i ? 1 : 0) << "listener of " << kSignals[j].name;
    }
    EXPECT_EQ(gCreated.type, static_cast<UINT32>(EVT_NOTIFY_SIGNAL));
    EXPECT_EQ(gCreated.tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
    EXPECT_TRUE(gCreated.notify);
    EXPECT_EQ(gCreated.context, nullptr);
    EXPECT_EQ(phone_.core().EventCount(), events);
  }
  EXPECT_EQ(phone_.Serial(), "");
}

TEST_F(SecBootSigLibTest, AGroupWithoutListenersSucceedsQuietly) {
  const size_t events = phone_.core().EventCount();
  for (int round = 0; round < 2; round++) {
    for (const Signal &s : kSignals) {
      EXPECT_EQ(s.raise(), EFI_SUCCESS) << s.name;
    }
  }
  EXPECT_EQ(phone_.core().EventCount(), events);
  EXPECT_EQ(phone_.core().Calls("CloseEvent"), 6u);
  EXPECT_EQ(phone_.Serial(), "");
}

// Failing steps: each fake answers its status without doing the work.
EFI_STATUS EFIAPI FailCreate(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, CONST VOID *, CONST EFI_GUID *, EFI_EVENT *) {
  return EFI_OUT_OF_RESOURCES;
}
EFI_STATUS EFIAPI FailSignal(EFI_EVENT) { return EFI_INVALID_PARAMETER; }
EFI_STATUS EFIAPI FailClose(EFI_EVENT) { return EFI_DEVICE_ERROR; }

enum class Step { Create, Signal, Close };

// Checks one report "<file>..<operation>:<line> Failed! input = <status>  \n" and gives its line.
bool SplitReport(const std::string &text, const std::string &operation, const std::string &status, std::string *line) {
  const std::string head = "Library/SecBootSigLib/SecBootSigLib.cpp.." + operation + ":";
  const std::string tail = " Failed! input = " + status + "  \n";
  if (text.size() <= head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  *line = text.substr(head.size(), text.size() - head.size() - tail.size());
  return !line->empty() && line->find_first_not_of("0123456789") == std::string::npos;
}

TEST_F(SecBootSigLibTest, TheFirstFailingStepIsReportedAndItsStatusReturned) {
  struct Case {
    Step step;
    EFI_STATUS status;
    const char *printed;  // the status as the message shows it
  } cases[] = {
      {Step::Create, EFI_OUT_OF_RESOURCES, "0x9"},
      {Step::Signal, EFI_INVALID_PARAMETER, "0x2"},
      {Step::Close, EFI_DEVICE_ERROR, "0x7"},
  };
  int heard = 0;
  for (const Signal &s : kSignals) Listen(s.group, &heard);
  std::set<std::string> lines[3];
  for (const Signal &s : kSignals) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(s.name) + " step " + std::to_string(static_cast<int>(c.step)));
      phone_.platform().ClearSerial();
      phone_.core().ResetCalls();
      heard = 0;
      EFI_STATUS status;
      if (c.step == Step::Create) {
        SlotSwap<decltype(bs()->CreateEventEx)> fail(&bs()->CreateEventEx, FailCreate);
        status = s.raise();
      } else if (c.step == Step::Signal) {
        SlotSwap<decltype(bs()->SignalEvent)> fail(&bs()->SignalEvent, FailSignal);
        status = s.raise();
      } else {
        SlotSwap<decltype(bs()->CloseEvent)> fail(&bs()->CloseEvent, FailClose);
        status = s.raise();
      }
      EXPECT_EQ(status, c.status);
      const std::string serial = phone_.Serial();
      std::string line;
      ASSERT_TRUE(SplitReport(serial, s.name, c.printed, &line)) << serial;
      lines[static_cast<int>(c.step)].insert(line);
      // The steps after the failing one are skipped: no listener hears a signal that was not sent.
      EXPECT_EQ(heard, c.step == Step::Close ? 1 : 0);
      if (c.step == Step::Create) {
        EXPECT_EQ(phone_.core().Calls("SignalEvent") + phone_.core().Calls("CloseEvent"), 0u);
      }
    }
  }
  // One line per step, the same for every operation.
  for (const auto &stepLines : lines) EXPECT_EQ(stepLines.size(), 1u);
  EXPECT_NE(*lines[0].begin(), *lines[1].begin());
  EXPECT_NE(*lines[1].begin(), *lines[2].begin());
}

TEST_F(SecBootSigLibTest, AFailedSignalStillClosesTheEventItCreated) {
  for (const Signal &s : kSignals) {
    SCOPED_TRACE(s.name);
    const size_t events = phone_.core().EventCount();
    phone_.core().ResetCalls();
    {
      SlotSwap<decltype(bs()->SignalEvent)> fail(&bs()->SignalEvent, FailSignal);
      EXPECT_EQ(s.raise(), EFI_INVALID_PARAMETER);
    }
    EXPECT_EQ(phone_.core().EventCount(), events);
    EXPECT_EQ(phone_.core().Calls("CloseEvent"), 1u);
    // And the next signal works as before.
    EXPECT_EQ(s.raise(), EFI_SUCCESS);
    EXPECT_EQ(phone_.core().EventCount(), events);
  }
}

}  // namespace
}  // namespace korsim

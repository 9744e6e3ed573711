// The simulated phone's DXE core: the boot-services table (TPL, events and timers, memory, the handle and
// protocol database, configuration tables, image services, exit boot services) and the DXE services table
// (the GCD memory-space map). Images reach it only through the two C tables; the host (the phone, its device
// models and tests) also has the C++ helpers below.
//
// Exactly one DxeCore exists at a time: the C tables' functions are static trampolines that call the current
// instance. Everything here is single-threaded; notify functions may call back into the core re-entrantly
// (install protocols, signal and close events, stall), and every walk of the core's lists is safe against it.
#pragma once

#include <Pi/PiDxeCis.h>
#include <Protocol/DriverBinding.h>
#include <Uefi.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Clock.h"
#include "Memory.h"

namespace korsim {

// Loads and starts images for LoadImage, StartImage, Exit and UnloadImage (the phone's image loader).
struct ImageService {
  virtual ~ImageService() = default;
  virtual EFI_STATUS Load(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, VOID *buffer,
                          UINTN size, EFI_HANDLE *image) = 0;
  virtual EFI_STATUS Start(EFI_HANDLE image, UINTN *exitDataSize, CHAR16 **exitData) = 0;
  virtual EFI_STATUS Exit(EFI_HANDLE image, EFI_STATUS status, UINTN exitDataSize, CHAR16 *exitData) = 0;
  virtual EFI_STATUS Unload(EFI_HANDLE image) = 0;
};

struct GuidLess {
  bool operator()(const EFI_GUID &a, const EFI_GUID &b) const;
};
bool GuidEqual(const EFI_GUID &a, const EFI_GUID &b);

class FwVol;

class DxeCore {
 public:
  // Becomes the current core and registers its timer (all its timer events and the watchdog) with the clock's
  // scheduler. A second live core is refused (std::logic_error).
  DxeCore(Memory &memory, Clock &clock);
  ~DxeCore();
  DxeCore(const DxeCore &) = delete;
  DxeCore &operator=(const DxeCore &) = delete;

  static DxeCore *Current();

  EFI_BOOT_SERVICES *BootServices() { return &bootServices_; }
  EFI_DXE_SERVICES *DxeServices() { return &dxeServices_; }
  Memory &memory() { return memory_; }
  Clock &clock() { return clock_; }

  // From now on the core keeps st->ConfigurationTable and NumberOfTableEntries up to date (taking over the
  // entries already there) and recomputes the header CRC on every change. nullptr detaches; the destructor
  // leaves the table alone.
  void AttachSystemTable(EFI_SYSTEM_TABLE *st);
  void SetImageService(ImageService *service) { imageService_ = service; }
  // The core's own image handle: the agent of the opens HandleProtocol records, as on real firmware.
  void SetCoreImageHandle(EFI_HANDLE handle) { coreImage_ = handle; }

  // ---- Host-side helpers ----
  // A live handle without protocols (an image handle before its loaded-image protocol goes on).
  EFI_HANDLE NewHandle();
  bool IsHandle(EFI_HANDLE handle) const;
  bool IsEvent(EFI_EVENT event) const;
  // As the boot services of the same names (protocol notifies run before they return).
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID &protocol, void *interface);
  EFI_STATUS InstallMultipleProtocolInterfaces(EFI_HANDLE *handle,
                                               const std::vector<std::pair<const EFI_GUID *, void *>> &pairs);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface);
  EFI_STATUS InstallConfigurationTable(const EFI_GUID &guid, void *table);
  std::vector<EFI_CONFIGURATION_TABLE> ConfigurationTables() const { return config_; }
  // The protocol's first installed instance, nullptr when there is none.
  void *Locate(const EFI_GUID &protocol);
  // Handles carrying the protocol, in install order.
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &protocol);
  EFI_TPL CurrentTpl() const { return tpl_; }
  // Runs when the TPL reaches TPL_HIGH_LEVEL (true) and when it drops below it again (false), as the CPU's
  // interrupts are disabled and enabled there.
  std::function<void(bool high)> OnHighLevel;
  // Signals every event of the group and runs the notifies above the current TPL.
  void SignalGroup(const EFI_GUID &group);
  size_t EventCount() const { return events_.size(); }

  // Runs for every protocol instance installed (by an image, the platform or a model), before the install's
  // notifies run.
  std::function<void(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface)> OnProtocolInstalled;

  bool BootServicesExited() const { return exited_; }
  // Runs once ExitBootServices has succeeded (after the group's notifies, boot services already refused).
  std::function<void()> OnExitBootServices;
  // The driver model (Driver/DriverModel.cpp): as the boot services of the same names, for the platform's own
  // code, which may call them from its notify functions (no TPL check). `drivers` is a NULL-terminated list.
  EFI_STATUS ConnectController(EFI_HANDLE controller, EFI_HANDLE *drivers, EFI_DEVICE_PATH_PROTOCOL *remaining,
                               bool recursive);
  EFI_STATUS DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);

  // The timeout of the last SetWatchdogTimer (0: disabled). An expiry is recorded in Errors().
  UINTN WatchdogSeconds() const { return watchdogSeconds_; }
  bool WatchdogExpired() const { return watchdogExpired_; }
  std::function<void()> OnWatchdogExpired;

  // The platform's monotonic counter: GetNextMonotonicCount counts the low 32 bits up (a carry moves the high
  // part), GetNextHighMonotonicCount moves the high part, which the machine keeps across boots.
  uint32_t MonotonicHigh() const { return static_cast<uint32_t>(monotonicCount_ >> 32); }
  void SetMonotonicHigh(uint32_t high) { monotonicCount_ = uint64_t{high} << 32 | (monotonicCount_ & UINT32_MAX); }
  // Whether this boot read the counter: a boot that never did may leave the stored high part as it was, since
  // nobody saw the value it started with, and every value handed out still exceeds every earlier one.
  bool MonotonicUsed() const { return monotonicUsed_; }
  uint32_t NextHighMonotonicCount() {
    monotonicUsed_ = true;
    SetMonotonicHigh(MonotonicHigh() + 1);
    return MonotonicHigh();
  }

  // Every event-group signal, with the number of the group's events with a notify function that heard it
  // (0: nobody listened), whether an image signalled an event of the group or the host signalled the group.
  struct GroupSignal {
    EFI_GUID group;
    size_t listeners;
    uint64_t at;  // Now() of the clock
  };
  const std::vector<GroupSignal> &GroupSignals() const { return groupSignals_; }
  // The memory and timer services called from inside exit-boot-services notifies, by name, in order.
  const std::vector<std::string> &ExitNotifyCalls() const { return exitNotifyCalls_; }

  // How long WaitForEvent may let virtual time run without any of its events signalled (default: an hour).
  void SetWaitLimit(uint64_t microseconds) { waitLimitUs_ = microseconds; }

  // Firmware bugs seen by the core: bad TPL transitions, calls at a TPL above the service's limit, waits that
  // can never end, use after ExitBootServices, the watchdog expiring. One message each.
  std::vector<std::string> Errors() const { return errors_; }
  void ClearErrors() { errors_.clear(); }
  // After an image is unloaded: one error for each open event whose notify function or context, and each
  // installed protocol whose interface, still lies in [base, base + size), naming the image (Image/); answers how many it found.
  size_t ReportPointersInto(uint64_t base, uint64_t size, const std::string &image);
  // Calls made through the C tables, by field name ("LocateProtocol", "AddMemorySpace").
  uint64_t Calls(const char *serviceName) const;
  void ResetCalls();

  // CRC-32 as CalculateCrc32 computes it (polynomial 0xEDB88320).
  static uint32_t Crc32(const void *data, size_t size);
  // Recomputes a table header's CRC over HeaderSize bytes with the CRC field zero.
  static void UpdateHeaderCrc(EFI_TABLE_HEADER *header);

  // The earliest armed timer event (or the watchdog); Expire signals the due timers and runs the notifies
  // above the current TPL. The core keeps one scheduler timer at NextDeadline().
  uint64_t NextDeadline();
  void Expire(uint64_t now);
  Scheduler::TimerId SchedulerTimer() const { return timer_; }

  // Firmware volumes (FwVol/): starts the driver that puts a Firmware Volume 2 protocol on every handle with a
  // Firmware Volume Block protocol, then processes the volumes of the HOB list's FV HOBs (nullptr: none),
  // whose addresses toPointer turns into pointers. Damaged volumes are reported in Errors().
  void StartFirmwareVolumes(const void *hobList, const std::function<const void *(uint64_t)> &toPointer);

 private:
  struct Services;
  friend struct Services;
  friend class FwVol;

  struct OpenRecord {
    EFI_HANDLE agent;
    EFI_HANDLE controller;
    UINT32 attributes;
    UINT32 count;
  };
  struct Interface {
    const EFI_GUID *guid;  // interned
    void *pointer;
    uint64_t seq;  // install order; a reinstall moves it to the end
    std::vector<OpenRecord> opens;
  };
  struct Handle {
    uint64_t serial;
    bool alive;
    std::vector<std::unique_ptr<Interface>> protocols;
  };
  struct Event {
    uint64_t serial;
    bool closed;
    UINT32 type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY notify;
    void *context;
    const EFI_GUID *group;  // interned, nullptr when none
    bool signaled;
    bool queued;
    bool armed;
    uint64_t deadline;
    uint64_t period;  // ticks, 0 for a one-shot
  };
  struct Registration {
    const EFI_GUID *guid;
    Event *event;
    uint64_t lastSeq;  // the instance last handed out
    bool alive;
  };

  void Error(std::string message);
  const EFI_GUID *Intern(const EFI_GUID &guid);
  const EFI_GUID *Lookup(const EFI_GUID &guid) const;

  // TPL and events.
  EFI_TPL RaiseTpl(EFI_TPL newTpl);
  void RestoreTpl(EFI_TPL oldTpl);
  void RunPending(EFI_TPL floor);
  void SetTpl(EFI_TPL tpl);
  void Queue(Event *event);
  void SignalOne(Event *event);
  void Signal(Event *event);
  void SignalGroupMembers(const EFI_GUID *group);
  Event *FindEvent(EFI_EVENT event) const;
  EFI_STATUS CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *context, const EFI_GUID *group,
                         EFI_EVENT *event);
  EFI_STATUS CloseEvent(EFI_EVENT event);
  EFI_STATUS SignalEvent(EFI_EVENT event);
  EFI_STATUS CheckEvent(EFI_EVENT event);
  EFI_STATUS WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index);
  EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime);

  // Handles and protocols.
  Handle *FindHandle(EFI_HANDLE handle) const;
  Handle *CreateHandle();
  void DestroyHandle(Handle *handle);
  static Interface *FindInterface(Handle *handle, const EFI_GUID *guid);
  Interface *NextInstance(const EFI_GUID *guid, uint64_t after, Handle **owner) const;
  void CollectNotifies(const EFI_GUID *guid, std::vector<Event *> *events);
  void SignalAndRun(const std::vector<Event *> &events);
  EFI_STATUS InstallOne(EFI_HANDLE *handle, const EFI_GUID &protocol, void *interface, std::vector<Event *> *notify);
  EFI_STATUS RemoveOne(Handle *handle, const EFI_GUID &protocol, void *interface, bool commit);
  EFI_STATUS InstallMultiple(EFI_HANDLE *handle, const std::vector<std::pair<const EFI_GUID *, void *>> &pairs);
  EFI_STATUS UninstallMultiple(EFI_HANDLE handle, const std::vector<std::pair<const EFI_GUID *, void *>> &pairs);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *oldInterface,
                                        void *newInterface);
  EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface, EFI_HANDLE agent,
                          EFI_HANDLE controller, UINT32 attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent, EFI_HANDLE controller);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *protocol,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count);
  EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key, std::vector<EFI_HANDLE> *out,
                    Registration **registration, uint64_t *seq);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key, UINTN *bufferSize,
                          EFI_HANDLE *buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key, UINTN *count,
                                EFI_HANDLE **buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface);
  EFI_STATUS LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, void **registration);
  Handle *HandleWithPath(const EFI_DEVICE_PATH_PROTOCOL *path, size_t size) const;

  // The driver model (Driver/DriverModel.cpp).
  EFI_DRIVER_BINDING_PROTOCOL *BindingOn(EFI_HANDLE handle) const;
  // The Driver Binding instances in the order ConnectController tries them: those of the caller's list, then
  // every other one by Version, highest first (install order among equals).
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> DriverOrder(EFI_HANDLE *drivers);
  // Over the opens of every protocol on the controller with one of the attribute bits (and by `agent` unless
  // nullptr): their live agents (`agents`) or controller handles, each once, in record order.
  std::vector<EFI_HANDLE> Opens(EFI_HANDLE controller, UINT32 attribute, EFI_HANDLE agent, bool agents) const;
  EFI_STATUS ConnectOne(EFI_HANDLE controller, EFI_HANDLE *drivers, EFI_DEVICE_PATH_PROTOCOL *remaining);
  // Asks every driver (but `except`) holding the interface BY_DRIVER to stop on the controller it holds it
  // for; true when nobody but `except` holds it BY_DRIVER or EXCLUSIVE any more. The controllers disconnected
  // are added to *stopped.
  bool StopHolders(EFI_HANDLE handle, const EFI_GUID *guid, EFI_HANDLE except, std::vector<EFI_HANDLE> *stopped);
  void Reconnect(const std::vector<EFI_HANDLE> &controllers);
  unsigned connectDepth_ = 0;

  // Configuration tables.
  void PublishConfiguration();

  // Boot-time odds and ends.
  EFI_STATUS ExitBootServices(EFI_HANDLE image, UINTN mapKey);
  EFI_STATUS SetWatchdogTimer(UINTN timeout, UINT64 code);

  Memory &memory_;
  Clock &clock_;
  Scheduler::TimerId timer_ = Scheduler::kNoTimer;
  void Rearm();
  EFI_BOOT_SERVICES bootServices_{};
  EFI_DXE_SERVICES dxeServices_{};
  EFI_SYSTEM_TABLE *st_ = nullptr;
  ImageService *imageService_ = nullptr;
  EFI_HANDLE coreImage_ = nullptr;

  std::map<EFI_GUID, std::unique_ptr<EFI_GUID>, GuidLess> guids_;
  const EFI_GUID *exitBootServicesGroup_;
  const EFI_GUID *virtualAddressChangeGroup_;
  const EFI_GUID *devicePathGuid_;

  EFI_TPL tpl_ = TPL_APPLICATION;
  std::deque<Event *> pending_[TPL_HIGH_LEVEL + 1];

  // Records are kept until the core goes, so a stale handle, event or registration key is recognised as such
  // (and never dereferenced) instead of being mistaken for a newer one at the same address.
  std::vector<std::unique_ptr<Handle>> handleStore_;
  std::vector<Handle *> handles_;  // live, in creation order
  std::unordered_set<const void *> liveHandles_;
  std::vector<std::unique_ptr<Event>> eventStore_;
  std::vector<Event *> events_;  // open, in creation order
  std::unordered_set<const void *> liveEvents_;
  std::vector<std::unique_ptr<Registration>> registrationStore_;
  std::unordered_set<const void *> liveRegistrations_;
  uint64_t serial_ = 0;
  uint64_t seq_ = 0;

  std::vector<EFI_CONFIGURATION_TABLE> config_;

  bool exiting_ = false;
  bool exited_ = false;
  UINTN watchdogSeconds_ = 0;
  bool watchdogArmed_ = false;
  bool watchdogExpired_ = false;
  uint64_t watchdogDeadline_ = 0;
  uint64_t watchdogCode_ = 0;
  uint64_t monotonicCount_ = 0;
  bool monotonicUsed_ = false;
  uint64_t waitLimitUs_ = 3600ull * 1000000;

  std::vector<uint64_t> calls_;
  std::vector<std::string> errors_;
  std::vector<GroupSignal> groupSignals_;
  std::vector<std::string> exitNotifyCalls_;

  std::unique_ptr<FwVol> fv_;  // last, so that it goes first
};

}  // namespace korsim

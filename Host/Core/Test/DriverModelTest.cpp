// The DXE core's driver model, driven through the boot services by small test drivers: ConnectController's
// driver order, RemainingDevicePath and recursion, DisconnectController of all children or one, drivers that
// will not stop, and the open, uninstall and reinstall rules against drivers holding an interface.
#include <gtest/gtest.h>

#include <Protocol/DriverBinding.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "DxeCore.h"

namespace korsim {
namespace {

// Runs a DxeCore on a Memory of its own and checks how it connects and disconnects drivers.
// Driver() and Controller() install protocols on fresh handles and give them names; the core then
// calls back into the static Supported, Start and Stop, which find their TestDriver through This,
// write to the shared log and open or close protocols as a real driver would. A test makes one
// boot-services call, takes the log and compares the exact order of callbacks, then checks the
// open records left on the handle. Names must be registered before such a call, since the log is
// written with them.
constexpr EFI_GUID kIo = {0x10000001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
// Children carry a different protocol from their parent, so a bus driver that consumes kIo does
// not bind to its own children, while a driver that consumes kChildIo does.
constexpr EFI_GUID kChildIo = {0x10000002, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kOther = {0x10000003, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kBinding = EFI_DRIVER_BINDING_PROTOCOL_GUID;

// The boot services take non-const GUID pointers, so the constants need the cast.
EFI_GUID *G(const EFI_GUID &guid) { return const_cast<EFI_GUID *>(&guid); }

using Log = std::vector<std::string>;
// Declared ahead because TestDriver points back to the fixture that its static callbacks work on.
class DriverModelTest;

// A test driver: it binds to what carries `consumes` (opened BY_DRIVER); a bus driver makes children 1..n
// (or the one a remaining hard-drive-less vendor node names), each with kChildIo and opening the parent
// BY_CHILD_CONTROLLER. Every call is logged as "<name>.<call>(<controller>[, ...])".
struct TestDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding;  // first: This is the driver
  std::string name;
  DriverModelTest *test;
  // Only the pointer is kept, so the GUID must outlive the driver, as the constants above do.
  const EFI_GUID *consumes;
  int children = 0;
  // Stop still logs the call, then returns EFI_DEVICE_ERROR before it closes anything.
  bool refuseStop = false;
  void *seen = nullptr;  // the interface of the last Start
};

// Owns the core together with what the callbacks share: the log, the handle names and the record
// of which child belongs to which controller.
class DriverModelTest : public ::testing::Test {
 protected:
  TestDriver *Driver(const std::string &name, UINT32 version, const EFI_GUID &consumes, int children = 0) {
    // The core is given the address of `binding` inside this element, so the element must never
    // move. A deque's push_back leaves existing elements in place, where a vector could reallocate
    // them.
    drivers_.push_back(TestDriver{{Supported, Start, Stop, version, nullptr, nullptr}, name, this, &consumes,
                                  children});
    TestDriver *d = &drivers_.back();
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(bs->InstallProtocolInterface(&h, G(kBinding), EFI_NATIVE_INTERFACE, &d->binding), EFI_SUCCESS);
    // The handle exists only after the install, so both fields are filled in afterwards. The
    // callbacks use DriverBindingHandle as their agent handle, so this must come before the first
    // connect.
    d->binding.ImageHandle = d->binding.DriverBindingHandle = h;
    names_[h] = name;
    return d;
  }
  // Controllers made here share the one interface `io_`; they differ by handle and name. The
  // default protocol is the one that most test drivers consume.
  EFI_HANDLE Controller(const std::string &name, const EFI_GUID &guid = kIo) {
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(bs->InstallProtocolInterface(&h, G(guid), EFI_NATIVE_INTERFACE, &io_), EFI_SUCCESS);
    names_[h] = name;
    return h;
  }
  void Named(EFI_HANDLE h, const std::string &name) { names_[h] = name; }
  std::string Name(EFI_HANDLE h) const {
    auto it = names_.find(h);
    return it == names_.end() ? "?" : it->second;
  }
  // The live children a bus driver made under the controller, by name.
  std::vector<std::string> Children(EFI_HANDLE controller) {
    std::vector<std::string> out;
    for (const auto &[h, parent] : parents_) {
      // `parents_` keeps entries of children that are gone, so the core is asked whether the
      // handle still exists.
      if (parent == controller && core.IsHandle(h)) out.push_back(Name(h));
    }
    // The map is ordered by handle value, which says nothing of the order of creation; sorting
    // makes the result comparable with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
  EFI_HANDLE ChildNamed(const std::string &name) {
    for (const auto &[h, parent] : parents_) {
      if (Name(h) == name && core.IsHandle(h)) return h;
    }
    return nullptr;
  }
  // The open records of the protocol on the handle as "<agent>:<attributes>" (attributes in hex).
  std::vector<std::string> Opens(EFI_HANDLE h, const EFI_GUID &guid) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
    UINTN count = 0;
    std::vector<std::string> out;
    // "none" marks a failed query, which keeps it apart from the empty list of a protocol that is
    // present but not open.
    if (bs->OpenProtocolInformation(h, G(guid), &entries, &count) != EFI_SUCCESS) return {"none"};
    for (UINTN i = 0; i < count; i++) {
      char text[16];
      // BY_DRIVER (0x10) prints as "10" and BY_CHILD_CONTROLLER (0x08) as "8", so "bus:10" is the
      // bus driver's own hold on a controller and "bus:8" its hold for one child.
      std::snprintf(text, sizeof text, "%x", entries[i].Attributes);
      out.push_back(Name(entries[i].AgentHandle) + ":" + text);
    }
    // The entries are pool memory that the caller has to free.
    bs->FreePool(entries);
    return out;
  }
  // Empties the log as it hands it over, so the next comparison sees later calls only.
  Log TakeLog() { return std::exchange(log, {}); }

  static std::string Remaining(EFI_DEVICE_PATH_PROTOCOL *rdp) {
    if (rdp == nullptr) return "";
    // Gives the suffix of a log line: nothing for a null path, ", end" for the end node and ", #2"
    // for a node that names child 2. A first node other than the end node is read as a vendor
    // node, the one kind that Rdp builds.
    if (rdp->Type == END_DEVICE_PATH_TYPE) return ", end";
    return ", #" + std::to_string(reinterpret_cast<VENDOR_DEVICE_PATH *>(rdp)->Guid.Data1);
  }
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *rdp) {
    // Valid because `binding` is the first member, so its address is also the driver's.
    auto *d = reinterpret_cast<TestDriver *>(This);
    EFI_BOOT_SERVICES *bs = d->test->bs;
    d->test->log.push_back(d->name + ".Supported(" + d->test->Name(c) + Remaining(rdp) + ")");
    void *i = nullptr;
    // The trial open does the whole check. It fails when the protocol is missing or another driver
    // holds it, and that status tells the core not to call Start.
    EFI_STATUS s = bs->OpenProtocol(c, G(*d->consumes), &i, This->DriverBindingHandle, c, EFI_OPEN_PROTOCOL_BY_DRIVER);
    // The trial must leave no record behind, or the same open in Start would be answered with
    // EFI_ALREADY_STARTED.
    if (s == EFI_SUCCESS) bs->CloseProtocol(c, G(*d->consumes), This->DriverBindingHandle, c);
    return s;
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *rdp) {
    auto *d = reinterpret_cast<TestDriver *>(This);
    DriverModelTest &t = *d->test;
    t.log.push_back(d->name + ".Start(" + t.Name(c) + Remaining(rdp) + ")");
    // This open stays until Stop closes it and is what makes the driver manage the controller.
    // `seen` lets a test tell which interface the driver was started on.
    EFI_STATUS s = t.bs->OpenProtocol(c, G(*d->consumes), &d->seen, This->DriverBindingHandle, c,
                                      EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (s != EFI_SUCCESS) return s;
    for (int n = 1; n <= d->children; n++) {
      // A null path makes all children, the end node none, and a vendor node the one whose number
      // equals Data1. A path that matches no child still lets Start succeed with none made.
      if (rdp != nullptr && (rdp->Type == END_DEVICE_PATH_TYPE ||
                             reinterpret_cast<VENDOR_DEVICE_PATH *>(rdp)->Guid.Data1 != static_cast<UINT32>(n))) {
        continue;
      }
      EFI_HANDLE child = nullptr;
      t.bs->InstallProtocolInterface(&child, G(kChildIo), EFI_NATIVE_INTERFACE, &t.io_);
      // The child is named at once, because the core may ask drivers about it later and the log
      // needs the name, such as "c.2" for the second child of "c".
      t.names_[child] = t.Name(c) + "." + std::to_string(n);
      t.parents_[child] = c;
      void *i = nullptr;
      // Opened with the child as controller handle. This record ties the child to its parent, and
      // the core finds the children to stop through it.
      t.bs->OpenProtocol(c, G(*d->consumes), &i, This->DriverBindingHandle, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE c, UINTN n, EFI_HANDLE *children) {
    auto *d = reinterpret_cast<TestDriver *>(This);
    DriverModelTest &t = *d->test;
    std::string list;
    for (UINTN i = 0; i < n; i++) list += (i == 0 ? ", [" : " ") + t.Name(children[i]);
    // Children appear as one bracketed list, as in "bus.Stop(c, [c.1 c.2])"; without children only
    // the controller is named. Logging comes before the refusal, so refused stops show up as well.
    t.log.push_back(d->name + ".Stop(" + t.Name(c) + (n == 0 ? "" : list + "]") + ")");
    if (d->refuseStop) return EFI_DEVICE_ERROR;
    for (UINTN i = 0; i < n; i++) {
      // The child's record on the parent is closed before the child goes away, and reopened below
      // if the child has to stay.
      t.bs->CloseProtocol(c, G(*d->consumes), This->DriverBindingHandle, children[i]);
      // Uninstalling makes the core stop whatever driver holds the child, so that driver's Stop is
      // logged after the bus's own. If it refuses, the loop ends here and the remaining children
      // are not touched.
      if (t.bs->UninstallProtocolInterface(children[i], G(kChildIo), &t.io_) != EFI_SUCCESS) {
        void *again = nullptr;
        t.bs->OpenProtocol(c, G(*d->consumes), &again, This->DriverBindingHandle, children[i],
                           EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
        return EFI_DEVICE_ERROR;
      }
    }
    // A call without children asks the driver to let go of the controller itself. With children in
    // the list the driver keeps its BY_DRIVER open.
    if (n == 0) t.bs->CloseProtocol(c, G(*d->consumes), This->DriverBindingHandle, c);
    return EFI_SUCCESS;
  }

  // A remaining path of one vendor node naming child `n`, or of the end node alone (n = 0).
  EFI_DEVICE_PATH_PROTOCOL *Rdp(uint32_t n) {
    // Each path gets its own buffer, held by the fixture, so the pointer returned stays good for
    // the rest of the test, also after further calls.
    paths_.emplace_back();
    std::vector<uint8_t> &bytes = paths_.back();
    if (n != 0) {
      VENDOR_DEVICE_PATH node{};
      // The length field is two bytes, low byte first. The node is 20 bytes long, so the high byte
      // is 0.
      node.Header = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof node, 0}};
      node.Guid.Data1 = n;
      const auto *raw = reinterpret_cast<const uint8_t *>(&node);
      bytes.insert(bytes.end(), raw, raw + sizeof node);
    }
    const uint8_t end[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
    bytes.insert(bytes.end(), end, end + 4);
    // The pointer is taken after the last insert, because inserting may move the vector's bytes.
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
  }

  Clock clock;
  Memory memory;
  // Built from the two members above, so the declaration order matters: they are constructed
  // before the core and destroyed after it.
  DxeCore core{memory, clock};
  EFI_BOOT_SERVICES *bs = core.BootServices();
  Log log;

 private:
  // Only its address matters, as the interface pointer of the test protocols; the value is not
  // used.
  int io_ = 0;
  std::deque<TestDriver> drivers_;
  std::map<EFI_HANDLE, std::string> names_;
  std::map<EFI_HANDLE, EFI_HANDLE> parents_;
  std::deque<std::vector<uint8_t>> paths_;
};

TEST_F(DriverModelTest, ConnectTriesTheDriverListFirstThenEveryDriverByVersion) {
  TestDriver *low = Driver("low", 1, kIo);
  // Installed between the other two in neither rising nor falling version order, so the expected
  // order can come only from sorting by version.
  TestDriver *high = Driver("high", 3, kIo);
  // Two drivers cannot hold the controller at once: the first to start wins, the others are still asked.
  TestDriver *mid = Driver("mid", 2, kIo);
  EFI_HANDLE c = Controller("c");
  struct Case {
    std::vector<TestDriver *> list;
    Log expected;
  } const cases[] = {
      {{}, {"high.Supported(c)", "high.Start(c)", "mid.Supported(c)", "low.Supported(c)"}},
      {{low}, {"low.Supported(c)", "low.Start(c)", "high.Supported(c)", "mid.Supported(c)"}},
      {{mid, low}, {"mid.Supported(c)", "mid.Start(c)", "low.Supported(c)", "high.Supported(c)"}},
      {{high}, {"high.Supported(c)", "high.Start(c)", "mid.Supported(c)", "low.Supported(c)"}},
  };
  // With the list {mid, low}, mid (version 2) starts although high has version 3, and high is
  // asked last. The controller is released at the end of each round, so every case begins
  // unconnected.
  for (const Case &k : cases) {
    std::vector<EFI_HANDLE> list;
    for (TestDriver *d : k.list) list.push_back(d->binding.DriverBindingHandle);
    // The driver list ends with a null handle, which is how ConnectController knows its length.
    list.push_back(nullptr);
    SCOPED_TRACE(k.expected[0]);
    TakeLog();
    EXPECT_EQ(bs->ConnectController(c, k.list.empty() ? nullptr : list.data(), nullptr, FALSE), EFI_SUCCESS);
    // A driver that has started is not asked a second time, so its name appears in one Supported
    // call and one Start call.
    EXPECT_EQ(TakeLog(), k.expected);
    // Connected already: every driver is asked, none starts.
    EXPECT_EQ(bs->ConnectController(c, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
    EXPECT_EQ(TakeLog(), (Log{"high.Supported(c)", "mid.Supported(c)", "low.Supported(c)"}));
    EXPECT_EQ(bs->DisconnectController(c, nullptr, nullptr), EFI_SUCCESS);
    // One entry, the Stop of the one driver that held the controller; the other two are not
    // bothered.
    EXPECT_EQ(TakeLog().size(), 1u);
    EXPECT_EQ(Opens(c, kIo), Log{});
  }
  // No driver here consumes kOther, so each Supported fails and nothing starts.
  EXPECT_EQ(bs->ConnectController(Controller("other", kOther), nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(bs->ConnectController(nullptr, nullptr, nullptr, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->DisconnectController(nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(core.Errors().empty());
}

TEST_F(DriverModelTest, ABusDriverMakesTheChildrenTheRemainingPathAsksFor) {
  // A limit of three children lets the cases tell "all of them" from "the one named".
  Driver("bus", 1, kIo, 3);
  struct Case {
    uint32_t rdp;  // UINT32_MAX: NULL, 0: the end node, n: child n
    std::string start;
    std::vector<std::string> children;
  } const cases[] = {
      {UINT32_MAX, "bus.Start(c0)", {"c0.1", "c0.2", "c0.3"}},
      {2, "bus.Start(c1, #2)", {"c1.2"}},
      {0, "bus.Start(c2, end)", {}},
  };
  int i = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.start);
    // A fresh controller for each case, so children made by an earlier one do not count.
    EFI_HANDLE c = Controller("c" + std::to_string(i++));
    TakeLog();
    EXPECT_EQ(bs->ConnectController(c, nullptr, k.rdp == UINT32_MAX ? nullptr : Rdp(k.rdp), FALSE), EFI_SUCCESS);
    // Supported is logged first with the same path, so only the last entry is the Start call.
    EXPECT_EQ(TakeLog().back(), k.start);
    EXPECT_EQ(Children(c), k.children);
  }
}

TEST_F(DriverModelTest, RecursiveConnectAndDisconnectOfAllChildrenOrOne) {
  Driver("bus", 2, kIo, 2);
  Driver("leaf", 1, kChildIo);
  EFI_HANDLE c = Controller("c");
  ASSERT_EQ(bs->ConnectController(c, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // The leaf is asked about the controller as well, since the core offers it to the drivers left
  // after the bus has started.
  EXPECT_EQ(TakeLog(), (Log{"bus.Supported(c)", "bus.Start(c)", "leaf.Supported(c)"}));
  EXPECT_EQ(Opens(ChildNamed("c.1"), kChildIo), Log{}) << "not recursive: nothing binds the children";

  // Connected already, but the children are connected now.
  EXPECT_EQ(bs->ConnectController(c, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  // After a start the remaining drivers are asked anew. That is why bus.Supported(c.1) comes
  // twice, once before leaf.Start(c.1) and once after it.
  EXPECT_EQ(TakeLog(), (Log{"bus.Supported(c)", "leaf.Supported(c)", "bus.Supported(c.1)", "leaf.Supported(c.1)",
                            "leaf.Start(c.1)", "bus.Supported(c.1)", "bus.Supported(c.2)", "leaf.Supported(c.2)",
                            "leaf.Start(c.2)", "bus.Supported(c.2)"}));
  // One record for the controller itself and one for each of the two children.
  EXPECT_EQ(Opens(c, kIo), (Log{"bus:10", "bus:8", "bus:8"}));

  // One child: the bus driver stops it (its own driver stops with it) and keeps the controller.
  EXPECT_EQ(bs->DisconnectController(c, nullptr, ChildNamed("c.2")), EFI_SUCCESS);
  EXPECT_EQ(TakeLog(), (Log{"bus.Stop(c, [c.2])", "leaf.Stop(c.2)"}));
  EXPECT_EQ(Children(c), (std::vector<std::string>{"c.1"}));
  // The closed record is the one that was opened for c.2; the hold on the controller and the one
  // for c.1 remain.
  EXPECT_EQ(Opens(c, kIo), (Log{"bus:10", "bus:8"}));
  // A handle that is no child of the controller changes nothing: no driver stopped (as the firmware answers).
  EXPECT_EQ(bs->DisconnectController(c, nullptr, c), EFI_NOT_FOUND);
  // An empty log proves that the core found out from the open records alone, without calling a
  // driver.
  EXPECT_EQ(TakeLog(), Log{});

  // All: the children first, then the controller.
  EXPECT_EQ(bs->DisconnectController(c, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(TakeLog(), (Log{"bus.Stop(c, [c.1])", "leaf.Stop(c.1)", "bus.Stop(c)"}));
  EXPECT_EQ(Children(c), std::vector<std::string>{});
  EXPECT_EQ(Opens(c, kIo), Log{});
  EXPECT_EQ(bs->DisconnectController(c, nullptr, nullptr), EFI_SUCCESS) << "nothing manages it";

  // The last child disconnected alone takes the driver off the controller too.
  ASSERT_EQ(bs->ConnectController(c, nullptr, Rdp(1), FALSE), EFI_SUCCESS);
  TakeLog();
  EXPECT_EQ(bs->DisconnectController(c, nullptr, ChildNamed("c.1")), EFI_SUCCESS);
  EXPECT_EQ(TakeLog(), (Log{"bus.Stop(c, [c.1])", "bus.Stop(c)"}));
}

TEST_F(DriverModelTest, AChildDriverThatWillNotStopKeepsTheBusAndItsChildren) {
  Driver("bus", 2, kIo, 2);
  TestDriver *leaf = Driver("leaf", 1, kChildIo);
  EFI_HANDLE c = Controller("c");
  ASSERT_EQ(bs->ConnectController(c, nullptr, nullptr, TRUE), EFI_SUCCESS);
  // Set after the connect, so that the drivers are bound when the refusal starts to count.
  leaf->refuseStop = true;
  TakeLog();
  // The UEFI text answers EFI_DEVICE_ERROR here; the firmware answers EFI_NOT_FOUND (no driver stopped), and
  // the drivers meet that core on the phone.
  EXPECT_EQ(bs->DisconnectController(c, nullptr, nullptr), EFI_NOT_FOUND);
  // The child whose uninstall was refused is connected again (its driver never let go).
  EXPECT_EQ(TakeLog(), (Log{"bus.Stop(c, [c.1 c.2])", "leaf.Stop(c.1)", "bus.Supported(c.1)", "leaf.Supported(c.1)"}));
  // c.2 is still there because the bus's Stop gave up at c.1 and never reached it.
  EXPECT_EQ(Children(c), (std::vector<std::string>{"c.1", "c.2"}));
  // Two child records remain: the bus reopened the one for c.1 after the failed uninstall, and the
  // one for c.2 was never closed.
  EXPECT_EQ(Opens(c, kIo), (Log{"bus:10", "bus:8", "bus:8"}));
  EXPECT_EQ(Opens(ChildNamed("c.1"), kChildIo), Log{"leaf:10"});
  // Going to the child directly fails for the same reason: its only driver refuses.
  EXPECT_EQ(bs->DisconnectController(ChildNamed("c.1"), nullptr, nullptr), EFI_NOT_FOUND);
  // A driver that manages nothing on the controller: nothing stopped either.
  EXPECT_EQ(bs->DisconnectController(c, leaf->binding.DriverBindingHandle, nullptr), EFI_NOT_FOUND);

  // The uninstall of the bus's interface is refused and the bus keeps its hold.
  TakeLog();
  int *io = nullptr;
  ASSERT_EQ(bs->HandleProtocol(c, G(kIo), reinterpret_cast<void **>(&io)), EFI_SUCCESS);
  // The core must first get the bus off the controller, which fails because the leaf still
  // refuses.
  EXPECT_EQ(bs->UninstallProtocolInterface(c, G(kIo), io), EFI_ACCESS_DENIED);
  EXPECT_EQ(Opens(c, kIo).front(), "bus:10");
  EXPECT_TRUE(core.IsHandle(ChildNamed("c.2")));

  // With the leaf willing again the same disconnect succeeds, which shows that the refusals left
  // the open records consistent.
  leaf->refuseStop = false;
  EXPECT_EQ(bs->DisconnectController(c, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Children(c), std::vector<std::string>{});
}

TEST_F(DriverModelTest, OpensAgainstADriverHoldingTheInterface) {
  TestDriver *holder = Driver("holder", 1, kIo);
  // Never bound to these controllers; it only lends its handle as a second agent.
  TestDriver *other = Driver("other", 1, kOther);
  const UINT32 kByDriver = EFI_OPEN_PROTOCOL_BY_DRIVER, kExclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE;
  // Plain BY_DRIVER fails against the holder, an open with EXCLUSIVE first asks the holder to
  // stop, and the two GET_PROTOCOL-style opens leave it alone, even when it would refuse.
  struct Case {
    UINT32 attributes;
    bool byHolder;
    bool refuses;
    EFI_STATUS expected;
    bool stopped;  // the holder was stopped (and can no longer bind while the open stands)
  } const cases[] = {
      {kByDriver, false, false, EFI_ACCESS_DENIED, false},
      {kByDriver, true, false, EFI_ALREADY_STARTED, false},
      {kExclusive, false, false, EFI_SUCCESS, true},
      {kByDriver | kExclusive, false, false, EFI_SUCCESS, true},
      {kExclusive, false, true, EFI_ACCESS_DENIED, false},
      {kByDriver | kExclusive, false, true, EFI_ACCESS_DENIED, false},
      {EFI_OPEN_PROTOCOL_GET_PROTOCOL, false, false, EFI_SUCCESS, false},
      {EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, false, true, EFI_SUCCESS, false},
  };
  int n = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << n);
    EFI_HANDLE c = Controller("c" + std::to_string(n++));
    ASSERT_EQ(bs->ConnectController(c, nullptr, nullptr, FALSE), EFI_SUCCESS);
    // Changed only once the holder is bound. It is reset at the end of the round, because all
    // cases share this driver.
    holder->refuseStop = k.refuses;
    TakeLog();
    EFI_HANDLE agent = (k.byHolder ? holder : other)->binding.DriverBindingHandle;
    void *interface = nullptr;
    EXPECT_EQ(bs->OpenProtocol(c, G(kIo), &interface, agent, c, k.attributes), k.expected);
    // EFI_ALREADY_STARTED still returns the interface although it is an error status;
    // EFI_ACCESS_DENIED leaves the pointer null.
    EXPECT_EQ(interface, EFI_ERROR(k.expected) && k.expected != EFI_ALREADY_STARTED ? nullptr : holder->seen);
    Log stops = TakeLog();
    bool asked = (k.attributes & kExclusive) != 0;
    EXPECT_EQ(stops, asked ? Log{"holder.Stop(" + Name(c) + ")"} : Log{});
    std::vector<std::string> opens = Opens(c, kIo);
    // The other agent may have a record of its own by now, so only the holder's are counted.
    EXPECT_EQ(std::count(opens.begin(), opens.end(), "holder:10"), k.stopped ? 0 : 1);
    if (k.stopped) {
      holder->refuseStop = false;
      // The holder's trial open in Supported is denied while the exclusive open stands, so no
      // driver starts.
      EXPECT_EQ(bs->ConnectController(c, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
      EXPECT_EQ(bs->OpenProtocol(c, G(kIo), &interface, holder->binding.DriverBindingHandle, c, kByDriver),
                EFI_ACCESS_DENIED);
      // A second EXCLUSIVE open of the same agent is refused as well.
      EXPECT_EQ(bs->OpenProtocol(c, G(kIo), &interface, agent, c, kExclusive), EFI_ACCESS_DENIED);
      // Closing the exclusive open frees the controller, and the holder can bind again.
      EXPECT_EQ(bs->CloseProtocol(c, G(kIo), agent, c), EFI_SUCCESS);
      EXPECT_EQ(bs->ConnectController(c, nullptr, nullptr, FALSE), EFI_SUCCESS);
    }
    holder->refuseStop = false;
  }
  EXPECT_TRUE(core.Errors().empty());
}

TEST_F(DriverModelTest, ReinstallAndUninstallStopTheHoldersFirstOrAreRefused) {
  TestDriver *holder = Driver("holder", 1, kIo);
  // Two interfaces at different addresses, so that a reinstall can be seen in the pointer; the
  // numbers themselves are not read.
  int first = 1, second = 2;
  struct Case {
    bool reinstall;
    bool refuses;
    EFI_STATUS expected;
    Log log;
  } const cases[] = {
      {true, false, EFI_SUCCESS, {"holder.Stop(c)", "holder.Supported(c)", "holder.Start(c)"}},
      // Refused: the handle is connected again, and finds its driver still there.
      {true, true, EFI_ACCESS_DENIED, {"holder.Stop(c)", "holder.Supported(c)"}},
      {false, false, EFI_SUCCESS, {"holder.Stop(c)"}},
      {false, true, EFI_ACCESS_DENIED, {"holder.Stop(c)", "holder.Supported(c)"}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(::testing::Message() << (k.reinstall ? "reinstall" : "uninstall") << (k.refuses ? ", refused" : ""));
    // Each case installs on a new handle, since a successful uninstall removes the only protocol
    // and the handle with it.
    EFI_HANDLE c = nullptr;
    ASSERT_EQ(bs->InstallProtocolInterface(&c, G(kIo), EFI_NATIVE_INTERFACE, &first), EFI_SUCCESS);
    Named(c, "c");
    ASSERT_EQ(bs->ConnectController(c, nullptr, nullptr, FALSE), EFI_SUCCESS);
    holder->refuseStop = k.refuses;
    TakeLog();
    EFI_STATUS status = k.reinstall ? bs->ReinstallProtocolInterface(c, G(kIo), &first, &second)
                                    : bs->UninstallProtocolInterface(c, G(kIo), &first);
    EXPECT_EQ(status, k.expected);
    EXPECT_EQ(TakeLog(), k.log);
    void *now = nullptr;
    // IsHandle comes first so that a handle that is gone is not passed on. The lookup also fills
    // `now`, which stays null when there is no interface left.
    bool gone = !core.IsHandle(c) || bs->HandleProtocol(c, G(kIo), &now) != EFI_SUCCESS;
    if (k.refuses) {
      EXPECT_EQ(now, &first) << "refused: the old interface stays";
      std::vector<std::string> opens = Opens(c, kIo);
      EXPECT_EQ(std::count(opens.begin(), opens.end(), "holder:10"), 1) << "and its holder keeps it";
    } else if (k.reinstall) {
      EXPECT_EQ(now, &second);
      // The holder was stopped before the swap and connected after it, so its Start opened the new
      // interface.
      EXPECT_EQ(holder->seen, &second) << "the holder was started again on the new interface";
    } else {
      EXPECT_TRUE(gone);
    }
    // Must come before the disconnect below, which would otherwise be refused in the cases that
    // set it.
    holder->refuseStop = false;
    if (core.IsHandle(c)) {
      EXPECT_EQ(bs->DisconnectController(c, nullptr, nullptr), EFI_SUCCESS);
      // `now` is the interface currently installed, `first` after a refusal and `second` after a
      // reinstall, so one call cleans up both.
      bs->UninstallProtocolInterface(c, G(kIo), now);
    }
  }

  // Several at once: the one whose holder refuses undoes the whole call, and the handle is connected again once.
  EFI_HANDLE c = nullptr;
  int tag = 0;
  // kOther is named before kIo, so in the refused uninstall below there is a protocol without a
  // holder to put back.
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&c, G(kOther), &tag, G(kIo), &first, nullptr), EFI_SUCCESS);
  Named(c, "c");
  ASSERT_EQ(bs->ConnectController(c, nullptr, nullptr, FALSE), EFI_SUCCESS);
  holder->refuseStop = true;
  TakeLog();
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(c, G(kOther), &tag, G(kIo), &first, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(TakeLog(), (Log{"holder.Stop(c)", "holder.Supported(c)"}));
  void *back = nullptr;
  EXPECT_EQ(bs->HandleProtocol(c, G(kOther), &back), EFI_SUCCESS);
  // The same pointer as before shows that the interface was restored and not merely some interface
  // of that type.
  EXPECT_EQ(back, &tag);
  holder->refuseStop = false;
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(c, G(kOther), &tag, G(kIo), &first, nullptr), EFI_SUCCESS);
  EXPECT_EQ(TakeLog(), Log{"holder.Stop(c)"});
  // With both protocols gone the handle no longer exists.
  EXPECT_FALSE(core.IsHandle(c));
}

}  // namespace
}  // namespace korsim

/*
 * Provides the C function tables that firmware images call, and the parts of the core that belong
 * to no single service group: call accounting, GUID interning, configuration tables and the exit
 * from boot services. A call goes from a table slot to a static function in Services, through
 * Enter, which counts and checks it against the current core, and then to a core method, the
 * memory model, the image service or the firmware volume code. Since C callers pass no object, a
 * single global pointer names the core, and only one may be alive at a time. After
 * ExitBootServices succeeds, Enter refuses every further call through the tables.
 */
#include "DxeCoreInternal.h"
#include "FwVol/FwVol.h"

#include <Guid/EventGroup.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace korsim {

namespace {

// Every service of the two tables: its field name, the highest TPL a caller may use it at, and whether it
// changes the memory map (which an exit-boot-services notify must not do).
#define KOR_SERVICES(X)                                     \
  X(RaiseTPL, TPL_HIGH_LEVEL, false)                        \
  X(RestoreTPL, TPL_HIGH_LEVEL, false)                      \
  X(AllocatePages, TPL_NOTIFY, true)                        \
  X(FreePages, TPL_NOTIFY, true)                            \
  X(GetMemoryMap, TPL_NOTIFY, false)                        \
  X(AllocatePool, TPL_NOTIFY, true)                         \
  X(FreePool, TPL_NOTIFY, true)                             \
  X(CreateEvent, TPL_NOTIFY, false)                         \
  X(SetTimer, TPL_HIGH_LEVEL, false)                        \
  X(WaitForEvent, TPL_APPLICATION, false)                   \
  X(SignalEvent, TPL_HIGH_LEVEL, false)                     \
  X(CloseEvent, TPL_NOTIFY, false)                          \
  X(CheckEvent, TPL_NOTIFY, false)                          \
  X(InstallProtocolInterface, TPL_NOTIFY, false)            \
  X(ReinstallProtocolInterface, TPL_NOTIFY, false)          \
  X(UninstallProtocolInterface, TPL_NOTIFY, false)          \
  X(HandleProtocol, TPL_NOTIFY, false)                      \
  X(RegisterProtocolNotify, TPL_NOTIFY, false)              \
  X(LocateHandle, TPL_NOTIFY, false)                        \
  X(LocateDevicePath, TPL_NOTIFY, false)                    \
  X(InstallConfigurationTable, TPL_NOTIFY, false)           \
  X(LoadImage, TPL_CALLBACK - 1, false)                     \
  X(StartImage, TPL_CALLBACK - 1, false)                    \
  X(Exit, TPL_CALLBACK - 1, false)                          \
  X(UnloadImage, TPL_CALLBACK - 1, false)                   \
  X(ExitBootServices, TPL_APPLICATION, false)               \
  X(GetNextMonotonicCount, TPL_HIGH_LEVEL, false)           \
  X(Stall, TPL_HIGH_LEVEL, false)                           \
  X(SetWatchdogTimer, TPL_CALLBACK - 1, false)              \
  X(ConnectController, TPL_CALLBACK - 1, false)             \
  X(DisconnectController, TPL_CALLBACK - 1, false)          \
  X(OpenProtocol, TPL_NOTIFY, false)                        \
  X(CloseProtocol, TPL_NOTIFY, false)                       \
  X(OpenProtocolInformation, TPL_NOTIFY, false)             \
  X(ProtocolsPerHandle, TPL_NOTIFY, false)                  \
  X(LocateHandleBuffer, TPL_NOTIFY, false)                  \
  X(LocateProtocol, TPL_NOTIFY, false)                      \
  X(InstallMultipleProtocolInterfaces, TPL_NOTIFY, false)   \
  X(UninstallMultipleProtocolInterfaces, TPL_NOTIFY, false) \
  X(CalculateCrc32, TPL_HIGH_LEVEL, false)                  \
  X(CopyMem, TPL_HIGH_LEVEL, false)                         \
  X(SetMem, TPL_HIGH_LEVEL, false)                          \
  X(CreateEventEx, TPL_NOTIFY, false)                       \
  X(AddMemorySpace, TPL_NOTIFY, false)                      \
  X(AllocateMemorySpace, TPL_NOTIFY, false)                 \
  X(FreeMemorySpace, TPL_NOTIFY, false)                     \
  X(RemoveMemorySpace, TPL_NOTIFY, false)                   \
  X(GetMemorySpaceDescriptor, TPL_NOTIFY, false)            \
  X(SetMemorySpaceAttributes, TPL_NOTIFY, false)            \
  X(GetMemorySpaceMap, TPL_NOTIFY, false)                   \
  X(AddIoSpace, TPL_NOTIFY, false)                          \
  X(AllocateIoSpace, TPL_NOTIFY, false)                     \
  X(FreeIoSpace, TPL_NOTIFY, false)                         \
  X(RemoveIoSpace, TPL_NOTIFY, false)                       \
  X(GetIoSpaceDescriptor, TPL_NOTIFY, false)                \
  X(GetIoSpaceMap, TPL_NOTIFY, false)                       \
  X(Dispatch, TPL_APPLICATION, false)                       \
  X(Schedule, TPL_NOTIFY, false)                            \
  X(Trust, TPL_NOTIFY, false)                               \
  X(ProcessFirmwareVolume, TPL_NOTIFY, false)               \
  X(SetMemorySpaceCapabilities, TPL_NOTIFY, false)

// The enum, kServices and the counters in calls_ are all indexed alike because both lists expand
// from KOR_SERVICES. Add a service there and nowhere else; kServiceCount stays last as the size.
enum Service : unsigned {
#define KOR_ENUM(name, tpl, mapChange) k##name,
  KOR_SERVICES(KOR_ENUM)
#undef KOR_ENUM
      kServiceCount
};

// One row of the rule table that Enter consults. maxTpl is inclusive: TPL_CALLBACK - 1 admits
// every level below TPL_CALLBACK.
struct ServiceInfo {
  const char *name;
  EFI_TPL maxTpl;
  bool changesMap;
};

// The name is the macro argument turned into text, so it matches the service's field name exactly;
// Calls looks services up by that spelling.
constexpr ServiceInfo kServices[] = {
#define KOR_INFO(name, tpl, mapChange) {#name, tpl, mapChange},
    KOR_SERVICES(KOR_INFO)
#undef KOR_INFO
};
static_assert(sizeof kServices / sizeof kServices[0] == kServiceCount);

constexpr EFI_GUID kExitBootServicesGroup = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
constexpr EFI_GUID kVirtualAddressChangeGroup = EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;
constexpr EFI_GUID kDxeServicesTableGuid = DXE_SERVICES_TABLE_GUID;

// The upper 16 bits hold 1 and the lower 16 hold 70, giving 0x00010046.
constexpr uint32_t kDxeServicesRevision = (1u << 16) | 70u;
// Guards against a variadic list whose terminating NULL was forgotten.
constexpr size_t kMaxVariadicPairs = 128;

// Set at the end of construction and cleared by the destructor. The static entry points have no
// other way to find the core's state.
DxeCore *gCurrent = nullptr;

// Computes one table entry, low bit first: eight right shifts, with the constant XORed in whenever
// a 1 falls out. Index 0 stays 0; index 128 shifts down to 1 in seven steps and becomes the
// constant itself in the eighth.
uint32_t Crc32Table(uint32_t index) {
  uint32_t c = index;
  for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  return c;
}

struct Crc32Lookup {
  uint32_t table[256];
  Crc32Lookup() {
    for (uint32_t i = 0; i < 256; ++i) table[i] = Crc32Table(i);
  }
};

}  // namespace

// The longest result is "0x" plus 16 digits and a NUL, 19 bytes, so the buffer cannot overflow.
// Example: 4096 gives "0x1000".
std::string HexText(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Orders GUIDs by their raw bytes. This is not their printed order on a little-endian host, but a
// map needs only a consistent order, and it agrees with GuidEqual, which compares the same bytes.
bool GuidLess::operator()(const EFI_GUID &a, const EFI_GUID &b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
bool GuidEqual(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

uint32_t DxeCore::Crc32(const void *data, size_t size) {
  // Built on the first call and then reused; initialisation of a function-local static runs once,
  // even with several threads.
  static const Crc32Lookup lookup;
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t crc = 0xFFFFFFFFu;
  // Each byte is folded into the low 8 bits of the running value, which pick the table entry.
  // Starting from all ones and inverting at the end makes empty input give 0.
  for (size_t i = 0; i < size; ++i) crc = lookup.table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void DxeCore::UpdateHeaderCrc(EFI_TABLE_HEADER *header) {
  // The checksum covers its own field, which therefore has to be zero while it is computed.
  // HeaderSize must be set beforehand and span the whole table, since it decides how many bytes
  // are read.
  header->CRC32 = 0;
  header->CRC32 = Crc32(header, header->HeaderSize);
}

// ---------------------------------------------------------------------------------------------------------
// The C tables: each entry counts the call, refuses it once boot services are gone, notes a caller above the
// service's TPL limit, and hands it to the current core.

struct DxeCore::Services {
  // The gate for every table entry. A null result means the call must not go ahead, either because
  // no core is alive or because boot services are gone; most entries turn that into
  // EFI_UNSUPPORTED.
  static DxeCore *Enter(Service service) {
    DxeCore *core = gCurrent;
    if (core == nullptr) return nullptr;
    // Counted before any check, so calls that are refused afterwards still show up in Calls.
    ++core->calls_[service];
    const ServiceInfo &info = kServices[service];
    if (core->exited_) {
      core->Error(std::string(info.name) + " called after ExitBootServices");
      return nullptr;
    }
    // A TPL violation is recorded but the call still goes through. AllocatePool at TPL_HIGH_LEVEL
    // (31) logs a limit of 16 and then allocates as usual.
    if (core->tpl_ > info.maxTpl) {
      core->Error(std::string(info.name) + " called at TPL " + std::to_string(core->tpl_) + " (limit " +
                  std::to_string(info.maxTpl) + ")");
    }
    // SetTimer is listed along with the map-changing services when an exit notify calls it, but
    // only the map-changing ones are also reported as errors below.
    if (core->exiting_ && (info.changesMap || service == kSetTimer)) core->exitNotifyCalls_.push_back(info.name);
    if (core->exiting_ && info.changesMap) {
      core->Error(std::string(info.name) + " called from an exit-boot-services notify: the memory map changes");
    }
    return core;
  }

  static EFI_TPL EFIAPI RaiseTPL(EFI_TPL newTpl) {
    DxeCore *c = Enter(kRaiseTPL);
    // This service has no status to return, so a refused call reports the TPL already in force and
    // changes nothing.
    if (c == nullptr) return gCurrent != nullptr ? gCurrent->tpl_ : TPL_APPLICATION;
    return c->RaiseTpl(newTpl);
  }
  static VOID EFIAPI RestoreTPL(EFI_TPL oldTpl) {
    if (DxeCore *c = Enter(kRestoreTPL)) c->RestoreTpl(oldTpl);
  }
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                         EFI_PHYSICAL_ADDRESS *memory) {
    DxeCore *c = Enter(kAllocatePages);
    // The page, pool and memory space services keep no state here; they pass straight on to
    // memory_, the same object whose map key ExitBootServices checks.
    return c != nullptr ? c->memory_.AllocatePages(type, memoryType, pages, memory) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    DxeCore *c = Enter(kFreePages);
    return c != nullptr ? c->memory_.FreePages(memory, pages) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descSize,
                                        UINT32 *descVersion) {
    DxeCore *c = Enter(kGetMemoryMap);
    return c != nullptr ? c->memory_.GetMemoryMap(size, map, key, descSize, descVersion) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
    DxeCore *c = Enter(kAllocatePool);
    return c != nullptr ? c->memory_.AllocatePool(type, size, buffer) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI FreePool(VOID *buffer) {
    DxeCore *c = Enter(kFreePool);
    return c != nullptr ? c->memory_.FreePool(buffer) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context,
                                       EFI_EVENT *event) {
    DxeCore *c = Enter(kCreateEvent);
    // Shares one core method with CreateEventEx; the null group is what makes this the plain form.
    return c != nullptr ? c->CreateEvent(type, tpl, notify, context, nullptr, event) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, CONST VOID *context,
                                         CONST EFI_GUID *group, EFI_EVENT *event) {
    DxeCore *c = Enter(kCreateEventEx);
    return c != nullptr ? c->CreateEvent(type, tpl, notify, context, group, event) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime) {
    DxeCore *c = Enter(kSetTimer);
    return c != nullptr ? c->SetTimer(event, type, triggerTime) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index) {
    DxeCore *c = Enter(kWaitForEvent);
    return c != nullptr ? c->WaitForEvent(count, events, index) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) {
    DxeCore *c = Enter(kSignalEvent);
    return c != nullptr ? c->SignalEvent(event) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
    DxeCore *c = Enter(kCloseEvent);
    return c != nullptr ? c->CloseEvent(event) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI CheckEvent(EFI_EVENT event) {
    DxeCore *c = Enter(kCheckEvent);
    return c != nullptr ? c->CheckEvent(event) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, EFI_GUID *protocol,
                                                    EFI_INTERFACE_TYPE interfaceType, VOID *interface) {
    DxeCore *c = Enter(kInstallProtocolInterface);
    if (c == nullptr) return EFI_UNSUPPORTED;
    // The protocol pointer is dereferenced into a reference on the way to the core, so null has to
    // be caught here. The interface may be null and is passed on as it is.
    if (handle == nullptr || protocol == nullptr || interfaceType != EFI_NATIVE_INTERFACE) {
      return EFI_INVALID_PARAMETER;
    }
    return c->InstallProtocolInterface(handle, *protocol, interface);
  }
  static EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE handle, EFI_GUID *protocol, VOID *oldInterface,
                                                      VOID *newInterface) {
    DxeCore *c = Enter(kReinstallProtocolInterface);
    return c != nullptr ? c->ReinstallProtocolInterface(handle, protocol, oldInterface, newInterface) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID *protocol, VOID *interface) {
    DxeCore *c = Enter(kUninstallProtocolInterface);
    if (c == nullptr) return EFI_UNSUPPORTED;
    if (protocol == nullptr) return EFI_INVALID_PARAMETER;
    return c->UninstallProtocolInterface(handle, *protocol, interface);
  }
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, EFI_GUID *protocol, VOID **interface) {
    DxeCore *c = Enter(kHandleProtocol);
    // An OpenProtocol in disguise: the core's own image stands in as the agent and there is no
    // controller, because this older call does not say who is asking.
    return c != nullptr
               ? c->OpenProtocol(handle, protocol, interface, c->coreImage_, nullptr,
                                 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL)
               : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID *protocol, EFI_EVENT event, VOID **registration) {
    DxeCore *c = Enter(kRegisterProtocolNotify);
    return c != nullptr ? c->RegisterProtocolNotify(protocol, event, registration) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *protocol, VOID *key, UINTN *size,
                                        EFI_HANDLE *buffer) {
    DxeCore *c = Enter(kLocateHandle);
    return c != nullptr ? c->LocateHandle(type, protocol, key, size, buffer) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI LocateDevicePath(EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
    DxeCore *c = Enter(kLocateDevicePath);
    return c != nullptr ? c->LocateDevicePath(protocol, path, device) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID *guid, VOID *table) {
    DxeCore *c = Enter(kInstallConfigurationTable);
    if (c == nullptr) return EFI_UNSUPPORTED;
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    return c->InstallConfigurationTable(*guid, table);
  }
  static EFI_STATUS EFIAPI LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path,
                                     VOID *buffer, UINTN size, EFI_HANDLE *image) {
    DxeCore *c = Enter(kLoadImage);
    if (c == nullptr || c->imageService_ == nullptr) return EFI_UNSUPPORTED;
    // The parent must be a handle the core still knows. The image service sees the call only after
    // that check, and without an image service the answer is EFI_UNSUPPORTED.
    if (image == nullptr || c->FindHandle(parent) == nullptr) return EFI_INVALID_PARAMETER;
    return c->imageService_->Load(bootPolicy, parent, path, buffer, size, image);
  }
  static EFI_STATUS EFIAPI StartImage(EFI_HANDLE image, UINTN *exitDataSize, CHAR16 **exitData) {
    DxeCore *c = Enter(kStartImage);
    if (c == nullptr || c->imageService_ == nullptr) return EFI_UNSUPPORTED;
    if (c->FindHandle(image) == nullptr) return EFI_INVALID_PARAMETER;
    return c->imageService_->Start(image, exitDataSize, exitData);
  }
  // The image service may leave this frame without returning (an image's Exit unwinds to its StartImage), so
  // nothing here owns resources.
  static EFI_STATUS EFIAPI Exit(EFI_HANDLE image, EFI_STATUS status, UINTN exitDataSize, CHAR16 *exitData) {
    DxeCore *c = Enter(kExit);
    if (c == nullptr || c->imageService_ == nullptr) return EFI_UNSUPPORTED;
    if (c->FindHandle(image) == nullptr) return EFI_INVALID_PARAMETER;
    return c->imageService_->Exit(image, status, exitDataSize, exitData);
  }
  static EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE image) {
    DxeCore *c = Enter(kUnloadImage);
    if (c == nullptr || c->imageService_ == nullptr) return EFI_UNSUPPORTED;
    if (c->FindHandle(image) == nullptr) return EFI_INVALID_PARAMETER;
    return c->imageService_->Unload(image);
  }
  static EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE image, UINTN mapKey) {
    DxeCore *c = Enter(kExitBootServices);
    return c != nullptr ? c->ExitBootServices(image, mapKey) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *count) {
    DxeCore *c = Enter(kGetNextMonotonicCount);
    if (c == nullptr) return EFI_UNSUPPORTED;
    if (count == nullptr) return EFI_INVALID_PARAMETER;
    // Notes that the counter has been used; the value handed out is the one before the increment,
    // so successive calls never return the same number until the counter wraps.
    c->monotonicUsed_ = true;
    *count = c->monotonicCount_++;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Stall(UINTN microseconds) {
    DxeCore *c = Enter(kStall);
    if (c == nullptr) return EFI_UNSUPPORTED;
    // No real time passes: the virtual clock jumps ahead, and timer deadlines inside the span can
    // expire before this returns.
    c->clock_.AdvanceMicroseconds(microseconds);
    return EFI_SUCCESS;
  }
  // The optional text describing the timeout is ignored; only the timeout and the code reach the
  // core.
  static EFI_STATUS EFIAPI SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN, CHAR16 *) {
    DxeCore *c = Enter(kSetWatchdogTimer);
    return c != nullptr ? c->SetWatchdogTimer(timeout, code) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI ConnectController(EFI_HANDLE controller, EFI_HANDLE *drivers,
                                             EFI_DEVICE_PATH_PROTOCOL *remaining, BOOLEAN recursive) {
    DxeCore *c = Enter(kConnectController);
    // BOOLEAN is an integer type, so any nonzero value counts as recursive.
    return c != nullptr ? c->ConnectController(controller, drivers, remaining, recursive != FALSE) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
    DxeCore *c = Enter(kDisconnectController);
    return c != nullptr ? c->DisconnectController(controller, driver, child) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE handle, EFI_GUID *protocol, VOID **interface, EFI_HANDLE agent,
                                        EFI_HANDLE controller, UINT32 attributes) {
    DxeCore *c = Enter(kOpenProtocol);
    return c != nullptr ? c->OpenProtocol(handle, protocol, interface, agent, controller, attributes) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE handle, EFI_GUID *protocol, EFI_HANDLE agent,
                                         EFI_HANDLE controller) {
    DxeCore *c = Enter(kCloseProtocol);
    return c != nullptr ? c->CloseProtocol(handle, protocol, agent, controller) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE handle, EFI_GUID *protocol,
                                                   EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count) {
    DxeCore *c = Enter(kOpenProtocolInformation);
    return c != nullptr ? c->OpenProtocolInformation(handle, protocol, entries, count) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count) {
    DxeCore *c = Enter(kProtocolsPerHandle);
    return c != nullptr ? c->ProtocolsPerHandle(handle, buffer, count) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *protocol, VOID *key, UINTN *count,
                                              EFI_HANDLE **buffer) {
    DxeCore *c = Enter(kLocateHandleBuffer);
    return c != nullptr ? c->LocateHandleBuffer(type, protocol, key, count, buffer) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *protocol, VOID *registration, VOID **interface) {
    DxeCore *c = Enter(kLocateProtocol);
    return c != nullptr ? c->LocateProtocol(protocol, registration, interface) : EFI_UNSUPPORTED;
  }
  // Reads (GUID, interface) pairs up to the terminating NULL GUID.
  static bool ReadPairs(va_list args, std::vector<std::pair<const EFI_GUID *, void *>> *pairs) {
    for (;;) {
      // The GUID has to be tested before the interface is read, because the closing NULL has no
      // interface after it and a further va_arg would run past the arguments.
      const EFI_GUID *guid = va_arg(args, EFI_GUID *);
      if (guid == nullptr) return true;
      // Exactly 128 pairs followed by NULL are accepted; a 129th GUID is taken as a forgotten end.
      if (pairs->size() == kMaxVariadicPairs) return false;
      void *interface = va_arg(args, VOID *);
      pairs->emplace_back(guid, interface);
    }
  }
  static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *handle, ...) {
    DxeCore *c = Enter(kInstallMultipleProtocolInterfaces);
    if (c == nullptr) return EFI_UNSUPPORTED;
    std::vector<std::pair<const EFI_GUID *, void *>> pairs;
    va_list args;
    va_start(args, handle);
    bool terminated = ReadPairs(args, &pairs);
    va_end(args);
    if (!terminated) {
      c->Error("InstallMultipleProtocolInterfaces: no NULL after " + std::to_string(kMaxVariadicPairs) + " pairs");
      return EFI_INVALID_PARAMETER;
    }
    // The pairs keep the caller's order. The vector holds only pointers, so the GUIDs and
    // interfaces remain the caller's.
    return c->InstallMultiple(handle, pairs);
  }
  static EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
    DxeCore *c = Enter(kUninstallMultipleProtocolInterfaces);
    if (c == nullptr) return EFI_UNSUPPORTED;
    std::vector<std::pair<const EFI_GUID *, void *>> pairs;
    va_list args;
    va_start(args, handle);
    bool terminated = ReadPairs(args, &pairs);
    va_end(args);
    if (!terminated) {
      c->Error("UninstallMultipleProtocolInterfaces: no NULL after " + std::to_string(kMaxVariadicPairs) + " pairs");
      return EFI_INVALID_PARAMETER;
    }
    return c->UninstallMultiple(handle, pairs);
  }
  static EFI_STATUS EFIAPI CalculateCrc32(VOID *data, UINTN size, UINT32 *crc) {
    DxeCore *c = Enter(kCalculateCrc32);
    if (c == nullptr) return EFI_UNSUPPORTED;
    if (data == nullptr || size == 0 || crc == nullptr) return EFI_INVALID_PARAMETER;
    *crc = DxeCore::Crc32(data, size);
    return EFI_SUCCESS;
  }
  static VOID EFIAPI CopyMem(VOID *destination, VOID *source, UINTN length) {
    // memmove keeps overlapping buffers correct. A zero length is dropped first, so null pointers
    // never reach the library call.
    if (Enter(kCopyMem) != nullptr && length != 0) std::memmove(destination, source, length);
  }
  static VOID EFIAPI SetMem(VOID *buffer, UINTN size, UINT8 value) {
    // Takes the size before the value, the reverse of memset's order.
    if (Enter(kSetMem) != nullptr && size != 0) std::memset(buffer, value, size);
  }

  // DXE services.
  static EFI_STATUS EFIAPI AddMemorySpace(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                          UINT64 capabilities) {
    DxeCore *c = Enter(kAddMemorySpace);
    return c != nullptr ? c->memory_.AddMemorySpace(type, base, length, capabilities) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_MEMORY_TYPE type,
                                               UINTN alignment, UINT64 length, EFI_PHYSICAL_ADDRESS *base,
                                               EFI_HANDLE image, EFI_HANDLE device) {
    DxeCore *c = Enter(kAllocateMemorySpace);
    return c != nullptr ? c->memory_.AllocateMemorySpace(allocateType, type, alignment, length, base, image, device)
                        : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI FreeMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
    DxeCore *c = Enter(kFreeMemorySpace);
    return c != nullptr ? c->memory_.FreeMemorySpace(base, length) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI RemoveMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
    DxeCore *c = Enter(kRemoveMemorySpace);
    return c != nullptr ? c->memory_.RemoveMemorySpace(base, length) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base,
                                                    EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor) {
    DxeCore *c = Enter(kGetMemorySpaceDescriptor);
    return c != nullptr ? c->memory_.GetMemorySpaceDescriptor(base, descriptor) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
    DxeCore *c = Enter(kSetMemorySpaceAttributes);
    return c != nullptr ? c->memory_.SetMemorySpaceAttributes(base, length, attributes) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities) {
    DxeCore *c = Enter(kSetMemorySpaceCapabilities);
    return c != nullptr ? c->memory_.SetMemorySpaceCapabilities(base, length, capabilities) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetMemorySpaceMap(UINTN *count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **map) {
    DxeCore *c = Enter(kGetMemorySpaceMap);
    return c != nullptr ? c->memory_.GetMemorySpaceMap(count, map) : EFI_UNSUPPORTED;
  }
  // The phone has no I/O port space; these slots take any arguments and refuse.
  template <Service S>
  static EFI_STATUS EFIAPI NoIoSpace(...) {
    // The result is ignored because the answer is the same either way, but the call is still
    // counted and checked. A separate instance for each service lets Calls tell the six slots
    // apart.
    Enter(S);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Dispatch() {
    // The phone's own dispatcher runs the image list; there is never anything left for this one.
    return Enter(kDispatch) != nullptr ? EFI_NOT_FOUND : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Schedule(EFI_HANDLE, CONST EFI_GUID *) {
    // Runs only for the counting and the checks; there is no dispatcher queue behind this slot or
    // Trust.
    Enter(kSchedule);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Trust(EFI_HANDLE, CONST EFI_GUID *) {
    Enter(kTrust);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI ProcessFirmwareVolume(CONST VOID *header, UINTN size, EFI_HANDLE *handle) {
    DxeCore *c = Enter(kProcessFirmwareVolume);
    return c != nullptr ? c->fv_->ProcessFirmwareVolume(header, size, handle) : EFI_UNSUPPORTED;
  }
};

// ---------------------------------------------------------------------------------------------------------
// Construction.

DxeCore::DxeCore(Memory &memory, Clock &clock) : memory_(memory), clock_(clock), calls_(kServiceCount, 0) {
  // Comes before any shared state is touched: a throwing constructor runs no destructor, so the
  // core that is alive stays current and unharmed.
  if (gCurrent != nullptr) throw std::logic_error("DxeCore: another core is still alive");
  // Interned once here so that later code can use these GUIDs by pointer instead of comparing 16
  // bytes each time.
  exitBootServicesGroup_ = Intern(kExitBootServicesGroup);
  virtualAddressChangeGroup_ = Intern(kVirtualAddressChangeGroup);
  devicePathGuid_ = Intern(kDevicePathGuid);

  EFI_BOOT_SERVICES &bs = bootServices_;
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  // Every slot takes a static member function, since a C function pointer has no room for an
  // object. A service added to the table needs its slot set here and its row in KOR_SERVICES.
  bs.RaiseTPL = Services::RaiseTPL;
  bs.RestoreTPL = Services::RestoreTPL;
  bs.AllocatePages = Services::AllocatePages;
  bs.FreePages = Services::FreePages;
  bs.GetMemoryMap = Services::GetMemoryMap;
  bs.AllocatePool = Services::AllocatePool;
  bs.FreePool = Services::FreePool;
  bs.CreateEvent = Services::CreateEvent;
  bs.SetTimer = Services::SetTimer;
  bs.WaitForEvent = Services::WaitForEvent;
  bs.SignalEvent = Services::SignalEvent;
  bs.CloseEvent = Services::CloseEvent;
  bs.CheckEvent = Services::CheckEvent;
  bs.InstallProtocolInterface = Services::InstallProtocolInterface;
  bs.ReinstallProtocolInterface = Services::ReinstallProtocolInterface;
  bs.UninstallProtocolInterface = Services::UninstallProtocolInterface;
  bs.HandleProtocol = Services::HandleProtocol;
  bs.Reserved = nullptr;
  bs.RegisterProtocolNotify = Services::RegisterProtocolNotify;
  bs.LocateHandle = Services::LocateHandle;
  bs.LocateDevicePath = Services::LocateDevicePath;
  bs.InstallConfigurationTable = Services::InstallConfigurationTable;
  bs.LoadImage = Services::LoadImage;
  bs.StartImage = Services::StartImage;
  bs.Exit = Services::Exit;
  bs.UnloadImage = Services::UnloadImage;
  bs.ExitBootServices = Services::ExitBootServices;
  bs.GetNextMonotonicCount = Services::GetNextMonotonicCount;
  bs.Stall = Services::Stall;
  bs.SetWatchdogTimer = Services::SetWatchdogTimer;
  bs.ConnectController = Services::ConnectController;
  bs.DisconnectController = Services::DisconnectController;
  bs.OpenProtocol = Services::OpenProtocol;
  bs.CloseProtocol = Services::CloseProtocol;
  bs.OpenProtocolInformation = Services::OpenProtocolInformation;
  bs.ProtocolsPerHandle = Services::ProtocolsPerHandle;
  bs.LocateHandleBuffer = Services::LocateHandleBuffer;
  bs.LocateProtocol = Services::LocateProtocol;
  bs.InstallMultipleProtocolInterfaces = Services::InstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = Services::UninstallMultipleProtocolInterfaces;
  bs.CalculateCrc32 = Services::CalculateCrc32;
  bs.CopyMem = Services::CopyMem;
  bs.SetMem = Services::SetMem;
  bs.CreateEventEx = Services::CreateEventEx;
  // Must follow the last slot assignment, because the checksum covers all the pointers. Whoever
  // patches a slot later has to call UpdateHeaderCrc again.
  UpdateHeaderCrc(&bs.Hdr);

  EFI_DXE_SERVICES &ds = dxeServices_;
  ds.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  ds.Hdr.Revision = kDxeServicesRevision;
  ds.Hdr.HeaderSize = sizeof(EFI_DXE_SERVICES);
  ds.AddMemorySpace = Services::AddMemorySpace;
  ds.AllocateMemorySpace = Services::AllocateMemorySpace;
  ds.FreeMemorySpace = Services::FreeMemorySpace;
  ds.RemoveMemorySpace = Services::RemoveMemorySpace;
  ds.GetMemorySpaceDescriptor = Services::GetMemorySpaceDescriptor;
  ds.SetMemorySpaceAttributes = Services::SetMemorySpaceAttributes;
  ds.GetMemorySpaceMap = Services::GetMemorySpaceMap;
  // These fields are untyped pointers, hence the casts. The variadic handler reads none of its
  // arguments, so one template serves six different signatures.
  ds.AddIoSpace = reinterpret_cast<VOID *>(&Services::NoIoSpace<kAddIoSpace>);
  ds.AllocateIoSpace = reinterpret_cast<VOID *>(&Services::NoIoSpace<kAllocateIoSpace>);
  ds.FreeIoSpace = reinterpret_cast<VOID *>(&Services::NoIoSpace<kFreeIoSpace>);
  ds.RemoveIoSpace = reinterpret_cast<VOID *>(&Services::NoIoSpace<kRemoveIoSpace>);
  ds.GetIoSpaceDescriptor = reinterpret_cast<VOID *>(&Services::NoIoSpace<kGetIoSpaceDescriptor>);
  ds.GetIoSpaceMap = reinterpret_cast<VOID *>(&Services::NoIoSpace<kGetIoSpaceMap>);
  ds.Dispatch = Services::Dispatch;
  ds.Schedule = Services::Schedule;
  ds.Trust = Services::Trust;
  ds.ProcessFirmwareVolume = Services::ProcessFirmwareVolume;
  ds.SetMemorySpaceCapabilities = Services::SetMemorySpaceCapabilities;
  UpdateHeaderCrc(&ds.Hdr);

  // Images find the DXE services through the configuration table. The entry points into this
  // object, so it is valid only as long as the core lives at this address.
  config_.push_back(EFI_CONFIGURATION_TABLE{kDxeServicesTableGuid, &dxeServices_});

  // From here on the table entries reach this core. The firmware volume code is created last, when
  // the tables, the timer and the current pointer are all in place.
  gCurrent = this;
  timer_ = clock_.scheduler().Add("core", [this](uint64_t now) { Expire(now); });
  fv_ = std::make_unique<FwVol>(*this);
}

DxeCore::~DxeCore() {
  // The scheduler's callback captures this object, so it has to be gone before the core is.
  // Members are destroyed after this body, when table calls already find no core.
  clock_.scheduler().Remove(timer_);
  if (gCurrent == this) gCurrent = nullptr;
}

// The core uses a single scheduler entry for all its timers, set to the nearest deadline. It has
// to be brought up to date whenever that deadline may have changed; UINT64_MAX means nothing is
// waiting and disarms it.
void DxeCore::Rearm() {
  uint64_t next = NextDeadline();
  if (next == UINT64_MAX) {
    clock_.scheduler().Disarm(timer_);
  } else {
    clock_.scheduler().Arm(timer_, next);
  }
}

DxeCore *DxeCore::Current() { return gCurrent; }

void DxeCore::StartFirmwareVolumes(const void *hobList, const std::function<const void *(uint64_t)> &toPointer) {
  fv_->Start(hobList, toPointer);
}

// Misuse is collected rather than thrown, so the firmware keeps running after it and a caller can
// look at the list later.
void DxeCore::Error(std::string message) { errors_.push_back(std::move(message)); }

// Finds the counter by the service's field name, such as "AllocatePool". An unknown name gives 0,
// the same as a service never called, so the spelling matters.
uint64_t DxeCore::Calls(const char *serviceName) const {
  for (unsigned i = 0; i < kServiceCount; ++i) {
    if (std::strcmp(kServices[i].name, serviceName) == 0) return calls_[i];
  }
  return 0;
}

// Zeroes the counters in place and keeps their number, since Enter indexes the vector without a
// bounds check. Recorded errors are left alone.
void DxeCore::ResetCalls() { std::fill(calls_.begin(), calls_.end(), 0); }

// Gives each distinct GUID one address for the life of the table, so equal GUIDs can be compared
// by pointer. Each copy sits in its own allocation and does not move when others are added.
const EFI_GUID *DxeCore::Intern(const EFI_GUID &guid) {
  auto it = guids_.find(guid);
  if (it != guids_.end()) return it->second.get();
  auto stored = std::make_unique<EFI_GUID>(guid);
  // Taken before the move, which leaves the local pointer empty.
  const EFI_GUID *p = stored.get();
  guids_.emplace(guid, std::move(stored));
  return p;
}

// Unlike Intern, adds nothing: null means this GUID has never been interned, so nothing can be
// stored under it.
const EFI_GUID *DxeCore::Lookup(const EFI_GUID &guid) const {
  auto it = guids_.find(guid);
  return it == guids_.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------------------------------------------------
// Configuration tables.

void DxeCore::AttachSystemTable(EFI_SYSTEM_TABLE *st) {
  // Takes over a system table, or detaches with null. Entries it already carries are merged into
  // config_, after which the table points at the core's own array.
  st_ = st;
  if (st_ == nullptr) return;
  // A table that already shows config_ has nothing to merge, and the loop would otherwise read the
  // very vector it may append to.
  if (st_->ConfigurationTable != nullptr && st_->ConfigurationTable != config_.data()) {
    for (UINTN i = 0; i < st_->NumberOfTableEntries; ++i) {
      const EFI_CONFIGURATION_TABLE &entry = st_->ConfigurationTable[i];
      auto it = std::find_if(config_.begin(), config_.end(), [&](const EFI_CONFIGURATION_TABLE &c) {
        return GuidEqual(c.VendorGuid, entry.VendorGuid);
      });
      // For a GUID present on both sides the core's entry wins; among duplicates in the incoming
      // table the first one does.
      if (it == config_.end()) config_.push_back(entry);
    }
  }
  PublishConfiguration();
}

void DxeCore::PublishConfiguration() {
  if (st_ == nullptr) return;
  // Adding an entry can move the vector's storage, so count and pointer are set again after each
  // change. Both lie in the system table, which is why its checksum is renewed too.
  st_->NumberOfTableEntries = config_.size();
  st_->ConfigurationTable = config_.empty() ? nullptr : config_.data();
  UpdateHeaderCrc(&st_->Hdr);
}

EFI_STATUS DxeCore::InstallConfigurationTable(const EFI_GUID &guid, void *table) {
  auto it = std::find_if(config_.begin(), config_.end(),
                         [&](const EFI_CONFIGURATION_TABLE &c) { return GuidEqual(c.VendorGuid, guid); });
  // A null table means removal. Removing a GUID that is not there returns before anything is
  // published or signalled.
  if (table == nullptr) {
    if (it == config_.end()) return EFI_NOT_FOUND;
    config_.erase(it);
  } else if (it != config_.end()) {
    // Replacing keeps the entry's position and the number of entries.
    it->VendorTable = table;
  } else {
    config_.push_back(EFI_CONFIGURATION_TABLE{guid, table});
  }
  // Published before the group is signalled, so that a notify function sees the new state of the
  // table. The signal follows an addition, a replacement and a removal alike.
  PublishConfiguration();
  // Whoever waits for the table listens on the event group of the table's GUID.
  SignalGroup(guid);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------
// Exit boot services.

EFI_STATUS DxeCore::ExitBootServices(EFI_HANDLE, UINTN mapKey) {
  // A stale key fails before anything is signalled, so the caller can fetch the memory map again
  // and retry with boot services intact.
  if (mapKey != memory_.MapKey()) return EFI_INVALID_PARAMETER;
  // While this is set, Enter records the calls that exit notifies must not make. It therefore has
  // to span both the signalling and RunPending, which gives queued notifies their turn.
  exiting_ = true;
  SignalGroupMembers(exitBootServicesGroup_);
  RunPending(tpl_);
  exiting_ = false;
  // The key is not compared again after the notifies: a map changed by one of them shows up in the
  // error list, while the exit itself still succeeds.
  exited_ = true;
  // The watchdog is disarmed and timers stop with boot services.
  watchdogArmed_ = false;
  // Optional. It runs with exited_ already set, so any boot or DXE service it calls through the
  // tables is refused and logged.
  if (OnExitBootServices) OnExitBootServices();
  return EFI_SUCCESS;
}

}  // namespace korsim

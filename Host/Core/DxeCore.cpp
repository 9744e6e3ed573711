#include "DxeCore.h"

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

enum Service : unsigned {
#define KOR_ENUM(name, tpl, mapChange) k##name,
  KOR_SERVICES(KOR_ENUM)
#undef KOR_ENUM
      kServiceCount
};

struct ServiceInfo {
  const char *name;
  EFI_TPL maxTpl;
  bool changesMap;
};

constexpr ServiceInfo kServices[] = {
#define KOR_INFO(name, tpl, mapChange) {#name, tpl, mapChange},
    KOR_SERVICES(KOR_INFO)
#undef KOR_INFO
};
static_assert(sizeof kServices / sizeof kServices[0] == kServiceCount);

constexpr EFI_GUID kExitBootServicesGroup = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
constexpr EFI_GUID kVirtualAddressChangeGroup = EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;
constexpr EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
constexpr EFI_GUID kDxeServicesTableGuid = DXE_SERVICES_TABLE_GUID;

constexpr uint32_t kDxeServicesRevision = (1u << 16) | 70u;
// The processor's physical address width on the phone.
constexpr uint64_t kAddressLimit = uint64_t{1} << 48;
// A device path longer than this is taken as damaged.
constexpr size_t kMaxDevicePathSize = 64 * 1024;
// Guards against a variadic list whose terminating NULL was forgotten.
constexpr size_t kMaxVariadicPairs = 128;
// WaitForEvent gives up after this many clock jumps without any of its events signalled.
constexpr uint64_t kMaxWaitSteps = 4000000;

DxeCore *gCurrent = nullptr;

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string Ptr(const void *p) { return Hex(reinterpret_cast<uintptr_t>(p)); }

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The bytes of a device path's first instance, without its end node; SIZE_MAX when the path is damaged.
size_t PathInstanceSize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const auto *p = reinterpret_cast<const uint8_t *>(path);
  size_t size = 0;
  while (size < kMaxDevicePathSize) {
    uint8_t type = p[size];
    size_t length = static_cast<size_t>(p[size + 2]) | (static_cast<size_t>(p[size + 3]) << 8);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return SIZE_MAX;
    if (type == END_DEVICE_PATH_TYPE) return size;
    size += length;
  }
  return SIZE_MAX;
}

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

bool GuidLess::operator()(const EFI_GUID &a, const EFI_GUID &b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
bool GuidEqual(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

uint32_t DxeCore::Crc32(const void *data, size_t size) {
  static const Crc32Lookup lookup;
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) crc = lookup.table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void DxeCore::UpdateHeaderCrc(EFI_TABLE_HEADER *header) {
  header->CRC32 = 0;
  header->CRC32 = Crc32(header, header->HeaderSize);
}

// ---------------------------------------------------------------------------------------------------------
// The C tables: each entry counts the call, refuses it once boot services are gone, notes a caller above the
// service's TPL limit, and hands it to the current core.

struct DxeCore::Services {
  static DxeCore *Enter(Service service) {
    DxeCore *core = gCurrent;
    if (core == nullptr) return nullptr;
    ++core->calls_[service];
    const ServiceInfo &info = kServices[service];
    if (core->exited_) {
      core->Error(std::string(info.name) + " called after ExitBootServices");
      return nullptr;
    }
    if (core->tpl_ > info.maxTpl) {
      core->Error(std::string(info.name) + " called at TPL " + std::to_string(core->tpl_) + " (limit " +
                  std::to_string(info.maxTpl) + ")");
    }
    if (core->exiting_ && info.changesMap) {
      core->Error(std::string(info.name) + " called from an exit-boot-services notify: the memory map changes");
    }
    return core;
  }

  static EFI_TPL EFIAPI RaiseTPL(EFI_TPL newTpl) {
    DxeCore *c = Enter(kRaiseTPL);
    if (c == nullptr) return gCurrent != nullptr ? gCurrent->tpl_ : TPL_APPLICATION;
    return c->RaiseTpl(newTpl);
  }
  static VOID EFIAPI RestoreTPL(EFI_TPL oldTpl) {
    if (DxeCore *c = Enter(kRestoreTPL)) c->RestoreTpl(oldTpl);
  }
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                         EFI_PHYSICAL_ADDRESS *memory) {
    DxeCore *c = Enter(kAllocatePages);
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
    return c != nullptr
               ? c->OpenProtocol(handle, protocol, interface, nullptr, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL)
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
    *count = c->monotonicCount_++;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Stall(UINTN microseconds) {
    DxeCore *c = Enter(kStall);
    if (c == nullptr) return EFI_UNSUPPORTED;
    c->clock_.AdvanceMicroseconds(microseconds);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN, CHAR16 *) {
    DxeCore *c = Enter(kSetWatchdogTimer);
    return c != nullptr ? c->SetWatchdogTimer(timeout, code) : EFI_UNSUPPORTED;
  }
  // No driver-binding model: only the platform drivers' connect handlers bind, and nothing is disconnected.
  static EFI_STATUS EFIAPI ConnectController(EFI_HANDLE controller, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) {
    DxeCore *c = Enter(kConnectController);
    if (c == nullptr) return EFI_UNSUPPORTED;
    if (c->FindHandle(controller) == nullptr) return EFI_INVALID_PARAMETER;
    auto handlers = c->connectHandlers_;  // a handler may add another
    for (auto &handler : handlers) {
      if (handler(controller)) return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
    DxeCore *c = Enter(kDisconnectController);
    if (c == nullptr) return EFI_UNSUPPORTED;
    if (c->FindHandle(controller) == nullptr) return EFI_INVALID_PARAMETER;
    if (driver != nullptr && c->FindHandle(driver) == nullptr) return EFI_INVALID_PARAMETER;
    if (child != nullptr && c->FindHandle(child) == nullptr) return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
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
      const EFI_GUID *guid = va_arg(args, EFI_GUID *);
      if (guid == nullptr) return true;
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
    if (Enter(kCopyMem) != nullptr && length != 0) std::memmove(destination, source, length);
  }
  static VOID EFIAPI SetMem(VOID *buffer, UINTN size, UINT8 value) {
    if (Enter(kSetMem) != nullptr && size != 0) std::memset(buffer, value, size);
  }

  // DXE services.
  static EFI_STATUS EFIAPI AddMemorySpace(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                          UINT64 capabilities) {
    DxeCore *c = Enter(kAddMemorySpace);
    return c != nullptr ? c->AddMemorySpace(type, base, length, capabilities) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_MEMORY_TYPE type,
                                               UINTN alignment, UINT64 length, EFI_PHYSICAL_ADDRESS *base,
                                               EFI_HANDLE image, EFI_HANDLE device) {
    DxeCore *c = Enter(kAllocateMemorySpace);
    return c != nullptr ? c->AllocateMemorySpace(allocateType, type, alignment, length, base, image, device)
                        : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI FreeMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
    DxeCore *c = Enter(kFreeMemorySpace);
    return c != nullptr ? c->FreeMemorySpace(base, length) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI RemoveMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
    DxeCore *c = Enter(kRemoveMemorySpace);
    return c != nullptr ? c->RemoveMemorySpace(base, length) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base,
                                                    EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor) {
    DxeCore *c = Enter(kGetMemorySpaceDescriptor);
    return c != nullptr ? c->GetMemorySpaceDescriptor(base, descriptor) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
    DxeCore *c = Enter(kSetMemorySpaceAttributes);
    return c != nullptr ? c->SetMemorySpaceAttributes(base, length, attributes) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities) {
    DxeCore *c = Enter(kSetMemorySpaceCapabilities);
    return c != nullptr ? c->SetMemorySpaceCapabilities(base, length, capabilities) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetMemorySpaceMap(UINTN *count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **map) {
    DxeCore *c = Enter(kGetMemorySpaceMap);
    return c != nullptr ? c->GetMemorySpaceMap(count, map) : EFI_UNSUPPORTED;
  }
  // The phone has no I/O port space; these slots take any arguments and refuse.
  template <Service S>
  static EFI_STATUS EFIAPI NoIoSpace(...) {
    Enter(S);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Dispatch() {
    // The phone's own dispatcher runs the image list; there is never anything left for this one.
    return Enter(kDispatch) != nullptr ? EFI_NOT_FOUND : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Schedule(EFI_HANDLE, CONST EFI_GUID *) {
    Enter(kSchedule);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Trust(EFI_HANDLE, CONST EFI_GUID *) {
    Enter(kTrust);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI ProcessFirmwareVolume(CONST VOID *, UINTN, EFI_HANDLE *) {
    Enter(kProcessFirmwareVolume);
    return EFI_UNSUPPORTED;
  }
};

// ---------------------------------------------------------------------------------------------------------
// Construction.

DxeCore::DxeCore(Memory &memory, Clock &clock) : memory_(memory), clock_(clock), calls_(kServiceCount, 0) {
  if (gCurrent != nullptr) throw std::logic_error("DxeCore: another core is still alive");
  exitBootServicesGroup_ = Intern(kExitBootServicesGroup);
  virtualAddressChangeGroup_ = Intern(kVirtualAddressChangeGroup);
  devicePathGuid_ = Intern(kDevicePathGuid);

  EFI_BOOT_SERVICES &bs = bootServices_;
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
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

  gcd_[0] = GcdEntry{kAddressLimit, 0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr};
  config_.push_back(EFI_CONFIGURATION_TABLE{kDxeServicesTableGuid, &dxeServices_});

  gCurrent = this;
  timer_ = clock_.scheduler().Add("core", [this](uint64_t now) { Expire(now); });
}

DxeCore::~DxeCore() {
  clock_.scheduler().Remove(timer_);
  if (gCurrent == this) gCurrent = nullptr;
}

void DxeCore::Rearm() {
  uint64_t next = NextDeadline();
  if (next == UINT64_MAX) {
    clock_.scheduler().Disarm(timer_);
  } else {
    clock_.scheduler().Arm(timer_, next);
  }
}

DxeCore *DxeCore::Current() { return gCurrent; }

void DxeCore::Error(std::string message) { errors_.push_back(std::move(message)); }

uint64_t DxeCore::Calls(const char *serviceName) const {
  for (unsigned i = 0; i < kServiceCount; ++i) {
    if (std::strcmp(kServices[i].name, serviceName) == 0) return calls_[i];
  }
  return 0;
}

void DxeCore::ResetCalls() { std::fill(calls_.begin(), calls_.end(), 0); }

const EFI_GUID *DxeCore::Intern(const EFI_GUID &guid) {
  auto it = guids_.find(guid);
  if (it != guids_.end()) return it->second.get();
  auto stored = std::make_unique<EFI_GUID>(guid);
  const EFI_GUID *p = stored.get();
  guids_.emplace(guid, std::move(stored));
  return p;
}

const EFI_GUID *DxeCore::Lookup(const EFI_GUID &guid) const {
  auto it = guids_.find(guid);
  return it == guids_.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------------------------------------------------
// TPL and events.

EFI_TPL DxeCore::RaiseTpl(EFI_TPL newTpl) {
  EFI_TPL old = tpl_;
  if (newTpl > TPL_HIGH_LEVEL) {
    Error("RaiseTPL(" + std::to_string(newTpl) + "): above TPL_HIGH_LEVEL");
    return old;
  }
  if (newTpl < old) {
    Error("RaiseTPL(" + std::to_string(newTpl) + ") at TPL " + std::to_string(old) + ": lowers the TPL");
    return old;
  }
  tpl_ = newTpl;
  return old;
}

void DxeCore::RestoreTpl(EFI_TPL oldTpl) {
  if (oldTpl > tpl_) {
    Error("RestoreTPL(" + std::to_string(oldTpl) + ") at TPL " + std::to_string(tpl_) + ": raises the TPL");
    return;
  }
  RunPending(oldTpl);
}

// Runs every queued notify whose TPL lies above `floor`, highest TPL first and in queue order within a TPL,
// each at its own TPL; ends at `floor`.
void DxeCore::RunPending(EFI_TPL floor) {
  for (;;) {
    EFI_TPL level = floor;
    for (EFI_TPL t = TPL_HIGH_LEVEL; t > floor; --t) {
      if (!pending_[t].empty()) {
        level = t;
        break;
      }
    }
    if (level == floor) break;
    tpl_ = level;
    while (!pending_[level].empty()) {
      Event *event = pending_[level].front();
      pending_[level].pop_front();
      event->queued = false;
      if (event->type & EVT_NOTIFY_SIGNAL) event->signaled = false;
      event->notify(event, event->context);
      if (tpl_ != level) {
        Error("notify of event " + Ptr(event) + " returned at TPL " + std::to_string(tpl_) + " (ran at " +
              std::to_string(level) + ")");
        tpl_ = level;
      }
    }
  }
  tpl_ = floor;
}

void DxeCore::Queue(Event *event) {
  if (event->queued || event->closed) return;
  event->queued = true;
  pending_[event->tpl].push_back(event);
}

void DxeCore::SignalOne(Event *event) {
  if (event->closed || event->signaled) return;
  event->signaled = true;
  if (event->type & EVT_NOTIFY_SIGNAL) Queue(event);
}

void DxeCore::SignalGroupMembers(const EFI_GUID *group) {
  std::vector<Event *> members;
  for (Event *e : events_) {
    if (e->group == group) members.push_back(e);
  }
  for (Event *e : members) SignalOne(e);
}

void DxeCore::Signal(Event *event) {
  if (event->group != nullptr) {
    SignalGroupMembers(event->group);
  } else {
    SignalOne(event);
  }
}

void DxeCore::SignalGroup(const EFI_GUID &group) {
  const EFI_GUID *g = Lookup(group);
  if (g != nullptr) SignalGroupMembers(g);
  RunPending(tpl_);
}

DxeCore::Event *DxeCore::FindEvent(EFI_EVENT event) const {
  if (event == nullptr || liveEvents_.count(event) == 0) return nullptr;
  return static_cast<Event *>(event);
}

bool DxeCore::IsEvent(EFI_EVENT event) const { return FindEvent(event) != nullptr; }

EFI_STATUS DxeCore::CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *context,
                                const EFI_GUID *group, EFI_EVENT *event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  constexpr UINT32 kPlainBits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
  const EFI_GUID *eventGroup = group != nullptr ? Intern(*group) : nullptr;
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    // These types name their group themselves.
    if (group != nullptr) return EFI_INVALID_PARAMETER;
    eventGroup = type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? exitBootServicesGroup_ : virtualAddressChangeGroup_;
  } else if ((type & ~kPlainBits) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  bool wait = (type & EVT_NOTIFY_WAIT) != 0;
  bool signal = (type & EVT_NOTIFY_SIGNAL) != 0;
  if (wait && signal) return EFI_INVALID_PARAMETER;
  if (wait || signal) {
    if (notify == nullptr || tpl <= TPL_APPLICATION || tpl > TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  } else {
    notify = nullptr;
    tpl = TPL_APPLICATION;
  }
  auto record = std::make_unique<Event>();
  *record =
      Event{++serial_, false, type, tpl, notify, const_cast<void *>(context), eventGroup, false, false, false, 0, 0};
  Event *e = record.get();
  eventStore_.push_back(std::move(record));
  events_.push_back(e);
  liveEvents_.insert(e);
  *event = e;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::CloseEvent(EFI_EVENT handle) {
  Event *event = FindEvent(handle);
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  event->closed = true;
  event->armed = false;
  if (event->queued) {
    auto &queue = pending_[event->tpl];
    queue.erase(std::remove(queue.begin(), queue.end(), event), queue.end());
    event->queued = false;
  }
  events_.erase(std::remove(events_.begin(), events_.end(), event), events_.end());
  liveEvents_.erase(event);
  for (auto &r : registrationStore_) {
    if (r->alive && r->event == event) {
      r->alive = false;
      liveRegistrations_.erase(r.get());
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::SignalEvent(EFI_EVENT handle) {
  Event *event = FindEvent(handle);
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  Signal(event);
  RunPending(tpl_);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::CheckEvent(EFI_EVENT handle) {
  Event *event = FindEvent(handle);
  if (event == nullptr || (event->type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  if (!event->signaled && (event->type & EVT_NOTIFY_WAIT)) {
    // A wait event's notify is how it finds out whether it is ready.
    Queue(event);
    RunPending(tpl_);
    if (event->closed) return EFI_INVALID_PARAMETER;
  }
  if (!event->signaled) return EFI_NOT_READY;
  event->signaled = false;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index) {
  if (tpl_ != TPL_APPLICATION) return EFI_UNSUPPORTED;
  if (count == 0 || events == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  const uint64_t start = clock_.Now();
  const uint64_t limit = SaturatingAdd(start, clock_.MicrosecondsToTicks(waitLimitUs_));
  for (uint64_t steps = 0;; ++steps) {
    for (UINTN i = 0; i < count; ++i) {
      EFI_STATUS status = CheckEvent(events[i]);
      if (status != EFI_NOT_READY) {
        *index = i;
        return status;
      }
    }
    // Any deadline on the scheduler may signal one of the events (a device model's, the core's own timers).
    uint64_t deadline = clock_.scheduler().NextDeadline();
    if (deadline == UINT64_MAX) {
      Error("WaitForEvent: none of its " + std::to_string(count) +
            " events is signalled and no timer is armed: it would wait forever");
      return EFI_NOT_READY;
    }
    if (deadline > limit || steps >= kMaxWaitSteps) {
      Error("WaitForEvent: none of its " + std::to_string(count) + " events was signalled within " +
            std::to_string(clock_.TicksToMicroseconds(clock_.Now() - start)) + " us");
      return EFI_NOT_READY;
    }
    clock_.AdvanceTo(deadline > clock_.Now() ? deadline : clock_.Now());
  }
}

EFI_STATUS DxeCore::SetTimer(EFI_EVENT handle, EFI_TIMER_DELAY type, UINT64 triggerTime) {
  Event *event = FindEvent(handle);
  if (event == nullptr || (event->type & EVT_TIMER) == 0) return EFI_INVALID_PARAMETER;
  if (static_cast<unsigned>(type) > TimerRelative) return EFI_INVALID_PARAMETER;
  event->armed = false;
  if (type == TimerCancel) return EFI_SUCCESS;
  uint64_t ns = triggerTime > UINT64_MAX / 100 ? UINT64_MAX : triggerTime * 100;
  uint64_t ticks = clock_.NanosecondsToTicks(ns);
  // Zero means the next tick of the counter.
  if (ticks == 0) ticks = 1;
  event->period = type == TimerPeriodic ? ticks : 0;
  event->deadline = SaturatingAdd(clock_.Now(), ticks);
  event->armed = true;
  Rearm();
  return EFI_SUCCESS;
}

uint64_t DxeCore::NextDeadline() {
  uint64_t next = watchdogArmed_ ? watchdogDeadline_ : UINT64_MAX;
  if (exited_) return next;
  for (const Event *e : events_) {
    if (e->armed && e->deadline < next) next = e->deadline;
  }
  return next;
}

void DxeCore::Expire(uint64_t now) {
  if (!exited_) {
    std::vector<Event *> due;
    for (Event *e : events_) {
      if (e->armed && e->deadline <= now) due.push_back(e);
    }
    std::stable_sort(due.begin(), due.end(), [](const Event *a, const Event *b) { return a->deadline < b->deadline; });
    for (Event *e : due) {
      if (e->period != 0) {
        uint64_t missed = (now - e->deadline) / e->period + 1;
        e->deadline = SaturatingAdd(e->deadline, missed * e->period);
      } else {
        e->armed = false;
      }
      Signal(e);
    }
    RunPending(tpl_);
  }
  if (watchdogArmed_ && watchdogDeadline_ <= now) {
    watchdogArmed_ = false;
    watchdogExpired_ = true;
    Error("watchdog timer expired after " + std::to_string(watchdogSeconds_) + " s (code " + Hex(watchdogCode_) + ")");
    if (OnWatchdogExpired) OnWatchdogExpired();
  }
  Rearm();
}

EFI_STATUS DxeCore::SetWatchdogTimer(UINTN timeout, UINT64 code) {
  watchdogSeconds_ = timeout;
  watchdogCode_ = code;
  watchdogArmed_ = timeout != 0;
  if (watchdogArmed_) {
    uint64_t us = timeout > UINT64_MAX / 1000000 ? UINT64_MAX : timeout * 1000000;
    watchdogDeadline_ = SaturatingAdd(clock_.Now(), clock_.MicrosecondsToTicks(us));
  }
  Rearm();
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------
// Handles and protocols.

DxeCore::Handle *DxeCore::FindHandle(EFI_HANDLE handle) const {
  if (handle == nullptr || liveHandles_.count(handle) == 0) return nullptr;
  return static_cast<Handle *>(handle);
}

bool DxeCore::IsHandle(EFI_HANDLE handle) const { return FindHandle(handle) != nullptr; }

DxeCore::Handle *DxeCore::CreateHandle() {
  auto record = std::make_unique<Handle>();
  record->serial = ++serial_;
  record->alive = true;
  Handle *h = record.get();
  handleStore_.push_back(std::move(record));
  handles_.push_back(h);
  liveHandles_.insert(h);
  return h;
}

EFI_HANDLE DxeCore::NewHandle() { return CreateHandle(); }

void DxeCore::DestroyHandle(Handle *handle) {
  handle->alive = false;
  handle->protocols.clear();
  handles_.erase(std::remove(handles_.begin(), handles_.end(), handle), handles_.end());
  liveHandles_.erase(handle);
}

DxeCore::Interface *DxeCore::FindInterface(Handle *handle, const EFI_GUID *guid) {
  if (guid == nullptr) return nullptr;
  for (auto &p : handle->protocols) {
    if (p->guid == guid) return p.get();
  }
  return nullptr;
}

// The instance of `guid` installed (or reinstalled) first after sequence number `after`.
DxeCore::Interface *DxeCore::NextInstance(const EFI_GUID *guid, uint64_t after, Handle **owner) const {
  Interface *best = nullptr;
  for (Handle *h : handles_) {
    Interface *p = FindInterface(h, guid);
    if (p != nullptr && p->seq > after && (best == nullptr || p->seq < best->seq)) {
      best = p;
      if (owner != nullptr) *owner = h;
    }
  }
  return best;
}

void DxeCore::CollectNotifies(const EFI_GUID *guid, std::vector<Event *> *events) {
  for (auto &r : registrationStore_) {
    if (r->alive && r->guid == guid) events->push_back(r->event);
  }
}

void DxeCore::SignalAndRun(const std::vector<Event *> &events) {
  for (Event *e : events) Signal(e);
  RunPending(tpl_);
}

EFI_STATUS DxeCore::InstallOne(EFI_HANDLE *handle, const EFI_GUID &protocol, void *interface,
                               std::vector<Event *> *notify) {
  Handle *h = nullptr;
  if (*handle != nullptr) {
    h = FindHandle(*handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
  }
  const EFI_GUID *guid = Intern(protocol);
  if (h != nullptr && FindInterface(h, guid) != nullptr) return EFI_INVALID_PARAMETER;
  if (h == nullptr) h = CreateHandle();
  h->protocols.push_back(std::make_unique<Interface>(Interface{guid, interface, ++seq_, {}}));
  *handle = h;
  CollectNotifies(guid, notify);
  if (OnProtocolInstalled) OnProtocolInstalled(*handle, *guid, interface);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID &protocol, void *interface) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<Event *> notify;
  EFI_STATUS status = InstallOne(handle, protocol, interface, &notify);
  if (status == EFI_SUCCESS) SignalAndRun(notify);
  return status;
}

// Checks (and with `commit`, performs) the removal of one instance.
EFI_STATUS DxeCore::RemoveOne(Handle *handle, const EFI_GUID &protocol, void *interface, bool commit) {
  const EFI_GUID *guid = Lookup(protocol);
  Interface *p = guid != nullptr ? FindInterface(handle, guid) : nullptr;
  if (p == nullptr || p->pointer != interface) return EFI_NOT_FOUND;
  for (const OpenRecord &o : p->opens) {
    if (o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) return EFI_ACCESS_DENIED;
  }
  if (!commit) return EFI_SUCCESS;
  auto &list = handle->protocols;
  list.erase(std::find_if(list.begin(), list.end(), [p](const auto &q) { return q.get() == p; }));
  if (list.empty()) DestroyHandle(handle);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface) {
  Handle *h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  return RemoveOne(h, protocol, interface, true);
}

DxeCore::Handle *DxeCore::HandleWithPath(const EFI_DEVICE_PATH_PROTOCOL *path, size_t size) const {
  for (Handle *h : handles_) {
    Interface *p = FindInterface(h, devicePathGuid_);
    if (p == nullptr || p->pointer == nullptr) continue;
    const auto *existing = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p->pointer);
    if (PathInstanceSize(existing) == size && std::memcmp(existing, path, size) == 0) return h;
  }
  return nullptr;
}

EFI_STATUS DxeCore::InstallMultipleProtocolInterfaces(EFI_HANDLE *handle,
                                                      const std::vector<std::pair<const EFI_GUID *, void *>> &pairs) {
  return InstallMultiple(handle, pairs);
}

EFI_STATUS DxeCore::InstallMultiple(EFI_HANDLE *handle, const std::vector<std::pair<const EFI_GUID *, void *>> &pairs) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  Handle *h = nullptr;
  if (*handle != nullptr) {
    h = FindHandle(*handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
  }
  // Everything is checked first, so that either all of the interfaces go on or none does.
  for (size_t i = 0; i < pairs.size(); ++i) {
    const EFI_GUID &guid = *pairs[i].first;
    for (size_t j = 0; j < i; ++j) {
      if (GuidEqual(*pairs[j].first, guid)) return EFI_INVALID_PARAMETER;
    }
    const EFI_GUID *known = Lookup(guid);
    if (h != nullptr && known != nullptr && FindInterface(h, known) != nullptr) return EFI_INVALID_PARAMETER;
    if (GuidEqual(guid, kDevicePathGuid) && pairs[i].second != nullptr) {
      const auto *path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(pairs[i].second);
      size_t size = PathInstanceSize(path);
      if (size == SIZE_MAX) return EFI_INVALID_PARAMETER;
      if (HandleWithPath(path, size) != nullptr) return EFI_ALREADY_STARTED;
    }
  }
  std::vector<Event *> notify;
  EFI_HANDLE target = *handle;
  for (const auto &[guid, interface] : pairs) {
    EFI_STATUS status = InstallOne(&target, *guid, interface, &notify);
    if (status != EFI_SUCCESS) return status;  // cannot happen after the checks above
  }
  if (!pairs.empty()) *handle = target;
  SignalAndRun(notify);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::UninstallMultiple(EFI_HANDLE handle,
                                      const std::vector<std::pair<const EFI_GUID *, void *>> &pairs) {
  Handle *h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < pairs.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (GuidEqual(*pairs[j].first, *pairs[i].first)) return EFI_INVALID_PARAMETER;
    }
    if (RemoveOne(h, *pairs[i].first, pairs[i].second, false) != EFI_SUCCESS) return EFI_INVALID_PARAMETER;
  }
  for (const auto &[guid, interface] : pairs) RemoveOne(h, *guid, interface, true);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *oldInterface,
                                               void *newInterface) {
  Handle *h = FindHandle(handle);
  if (h == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_GUID *guid = Lookup(*protocol);
  Interface *p = FindInterface(h, guid);
  if (p == nullptr || p->pointer != oldInterface) return EFI_NOT_FOUND;
  for (const OpenRecord &o : p->opens) {
    if (o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) return EFI_ACCESS_DENIED;
  }
  p->pointer = newInterface;
  p->seq = ++seq_;
  std::vector<Event *> notify;
  CollectNotifies(guid, &notify);
  SignalAndRun(notify);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface, EFI_HANDLE agent,
                                 EFI_HANDLE controller, UINT32 attributes) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (interface == nullptr) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
  }
  Handle *h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      if (FindHandle(agent) == nullptr || FindHandle(controller) == nullptr || controller == handle) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (FindHandle(agent) == nullptr || FindHandle(controller) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (FindHandle(agent) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  Interface *p = FindInterface(h, Lookup(*protocol));
  if (p == nullptr) return EFI_UNSUPPORTED;
  if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;
  if (attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) {
    // Without a driver model nothing can be asked to let go, so any competing hold refuses the open.
    for (const OpenRecord &o : p->opens) {
      bool held = (o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0;
      if (!held) continue;
      if (o.agent == agent && o.attributes == attributes && (attributes & EFI_OPEN_PROTOCOL_BY_DRIVER)) {
        *interface = p->pointer;
        return EFI_ALREADY_STARTED;
      }
      return EFI_ACCESS_DENIED;
    }
  }
  *interface = p->pointer;
  for (OpenRecord &o : p->opens) {
    if (o.agent == agent && o.controller == controller && o.attributes == attributes) {
      ++o.count;
      return EFI_SUCCESS;
    }
  }
  p->opens.push_back(OpenRecord{agent, controller, attributes, 1});
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                  EFI_HANDLE controller) {
  Handle *h = FindHandle(handle);
  if (h == nullptr || protocol == nullptr || FindHandle(agent) == nullptr) return EFI_INVALID_PARAMETER;
  if (controller != nullptr && FindHandle(controller) == nullptr) return EFI_INVALID_PARAMETER;
  Interface *p = FindInterface(h, Lookup(*protocol));
  if (p == nullptr) return EFI_NOT_FOUND;
  auto &opens = p->opens;
  auto end = std::remove_if(opens.begin(), opens.end(),
                            [&](const OpenRecord &o) { return o.agent == agent && o.controller == controller; });
  if (end == opens.end()) return EFI_NOT_FOUND;
  opens.erase(end, opens.end());
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *protocol,
                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count) {
  Handle *h = FindHandle(handle);
  if (h == nullptr || protocol == nullptr || entries == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  Interface *p = FindInterface(h, Lookup(*protocol));
  if (p == nullptr) return EFI_NOT_FOUND;
  void *buffer = nullptr;
  EFI_STATUS status =
      memory_.AllocatePool(EfiBootServicesData, p->opens.size() * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &buffer);
  if (status != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  auto *out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(buffer);
  for (size_t i = 0; i < p->opens.size(); ++i) {
    const OpenRecord &o = p->opens[i];
    out[i] = EFI_OPEN_PROTOCOL_INFORMATION_ENTRY{o.agent, o.controller, o.attributes, o.count};
  }
  *entries = out;
  *count = p->opens.size();
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count) {
  Handle *h = FindHandle(handle);
  if (h == nullptr || buffer == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  void *raw = nullptr;
  if (memory_.AllocatePool(EfiBootServicesData, h->protocols.size() * sizeof(EFI_GUID *), &raw) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *out = static_cast<EFI_GUID **>(raw);
  for (size_t i = 0; i < h->protocols.size(); ++i) out[i] = const_cast<EFI_GUID *>(h->protocols[i]->guid);
  *buffer = out;
  *count = h->protocols.size();
  return EFI_SUCCESS;
}

// The handles a search finds. A ByRegisterNotify search finds at most one; its registration moves on only
// once the caller has taken the handle (the caller stores *seq into the registration).
EFI_STATUS DxeCore::Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key,
                           std::vector<EFI_HANDLE> *out, Registration **registration, uint64_t *seq) {
  switch (type) {
    case AllHandles:
      out->assign(handles_.begin(), handles_.end());
      return EFI_SUCCESS;
    case ByProtocol: {
      if (protocol == nullptr) return EFI_INVALID_PARAMETER;
      const EFI_GUID *guid = Lookup(*protocol);
      std::vector<std::pair<uint64_t, Handle *>> found;
      for (Handle *h : handles_) {
        if (Interface *p = FindInterface(h, guid)) found.emplace_back(p->seq, h);
      }
      std::sort(found.begin(), found.end());
      for (const auto &f : found) out->push_back(f.second);
      return EFI_SUCCESS;
    }
    case ByRegisterNotify: {
      if (key == nullptr || liveRegistrations_.count(key) == 0) return EFI_INVALID_PARAMETER;
      auto *r = static_cast<Registration *>(key);
      Handle *owner = nullptr;
      if (Interface *p = NextInstance(r->guid, r->lastSeq, &owner)) {
        out->push_back(owner);
        *registration = r;
        *seq = p->seq;
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS DxeCore::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key, UINTN *bufferSize,
                                 EFI_HANDLE *buffer) {
  if (bufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*bufferSize > 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  Registration *registration = nullptr;
  uint64_t seq = 0;
  EFI_STATUS status = Search(type, protocol, key, &found, &registration, &seq);
  if (status != EFI_SUCCESS) return status;
  UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (needed == 0) {
    *bufferSize = 0;
    return EFI_NOT_FOUND;
  }
  if (*bufferSize < needed) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, found.data(), needed);
  *bufferSize = needed;
  if (registration != nullptr) registration->lastSeq = seq;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key, UINTN *count,
                                       EFI_HANDLE **buffer) {
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  std::vector<EFI_HANDLE> found;
  Registration *registration = nullptr;
  uint64_t seq = 0;
  EFI_STATUS status = Search(type, protocol, key, &found, &registration, &seq);
  if (status != EFI_SUCCESS) return status;
  if (found.empty()) return EFI_NOT_FOUND;
  void *raw = nullptr;
  if (memory_.AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &raw) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(raw, found.data(), found.size() * sizeof(EFI_HANDLE));
  *buffer = static_cast<EFI_HANDLE *>(raw);
  *count = found.size();
  if (registration != nullptr) registration->lastSeq = seq;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface) {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  const EFI_GUID *guid = Lookup(*protocol);
  if (registration == nullptr) {
    Interface *p = NextInstance(guid, 0, nullptr);
    if (p == nullptr) return EFI_NOT_FOUND;
    *interface = p->pointer;
    return EFI_SUCCESS;
  }
  if (liveRegistrations_.count(registration) == 0) return EFI_INVALID_PARAMETER;
  auto *r = static_cast<Registration *>(registration);
  if (r->guid != guid) return EFI_INVALID_PARAMETER;
  Interface *p = NextInstance(guid, r->lastSeq, nullptr);
  if (p == nullptr) return EFI_NOT_FOUND;
  r->lastSeq = p->seq;
  *interface = p->pointer;
  return EFI_SUCCESS;
}

void *DxeCore::Locate(const EFI_GUID &protocol) {
  Interface *p = NextInstance(Lookup(protocol), 0, nullptr);
  return p != nullptr ? p->pointer : nullptr;
}

std::vector<EFI_HANDLE> DxeCore::HandlesWith(const EFI_GUID &protocol) {
  std::vector<EFI_HANDLE> found;
  Search(ByProtocol, &protocol, nullptr, &found, nullptr, nullptr);
  return found;
}

EFI_STATUS DxeCore::RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT handle, void **registration) {
  Event *event = FindEvent(handle);
  if (protocol == nullptr || event == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  // The registration walks every instance in install order, those already installed first, so that a notify
  // signalled once right after registering also picks up what was there before.
  auto record = std::make_unique<Registration>(Registration{Intern(*protocol), event, 0, true});
  Registration *r = record.get();
  registrationStore_.push_back(std::move(record));
  liveRegistrations_.insert(r);
  *registration = r;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
  if (protocol == nullptr || path == nullptr || *path == nullptr || device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_DEVICE_PATH_PROTOCOL *source = *path;
  size_t sourceSize = PathInstanceSize(source);
  if (sourceSize == SIZE_MAX) return EFI_INVALID_PARAMETER;
  const EFI_GUID *guid = Lookup(*protocol);
  Handle *best = nullptr;
  size_t bestSize = 0;
  for (Handle *h : handles_) {
    if (FindInterface(h, guid) == nullptr) continue;
    Interface *dp = FindInterface(h, devicePathGuid_);
    if (dp == nullptr || dp->pointer == nullptr) continue;
    const auto *candidate = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(dp->pointer);
    size_t size = PathInstanceSize(candidate);
    if (size == SIZE_MAX || size > sourceSize) continue;
    if (std::memcmp(candidate, source, size) != 0) continue;
    // Equal bytes mean equal node lengths, so the match ends on a node boundary of the source.
    if (best == nullptr || size > bestSize) {
      best = h;
      bestSize = size;
    }
  }
  if (best == nullptr) return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*path) + bestSize);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------
// Configuration tables.

void DxeCore::AttachSystemTable(EFI_SYSTEM_TABLE *st) {
  st_ = st;
  if (st_ == nullptr) return;
  if (st_->ConfigurationTable != nullptr && st_->ConfigurationTable != config_.data()) {
    for (UINTN i = 0; i < st_->NumberOfTableEntries; ++i) {
      const EFI_CONFIGURATION_TABLE &entry = st_->ConfigurationTable[i];
      auto it = std::find_if(config_.begin(), config_.end(), [&](const EFI_CONFIGURATION_TABLE &c) {
        return GuidEqual(c.VendorGuid, entry.VendorGuid);
      });
      if (it == config_.end()) config_.push_back(entry);
    }
  }
  PublishConfiguration();
}

void DxeCore::PublishConfiguration() {
  if (st_ == nullptr) return;
  st_->NumberOfTableEntries = config_.size();
  st_->ConfigurationTable = config_.empty() ? nullptr : config_.data();
  UpdateHeaderCrc(&st_->Hdr);
}

EFI_STATUS DxeCore::InstallConfigurationTable(const EFI_GUID &guid, void *table) {
  auto it = std::find_if(config_.begin(), config_.end(),
                         [&](const EFI_CONFIGURATION_TABLE &c) { return GuidEqual(c.VendorGuid, guid); });
  if (table == nullptr) {
    if (it == config_.end()) return EFI_NOT_FOUND;
    config_.erase(it);
  } else if (it != config_.end()) {
    it->VendorTable = table;
  } else {
    config_.push_back(EFI_CONFIGURATION_TABLE{guid, table});
  }
  PublishConfiguration();
  // Whoever waits for the table listens on the event group of the table's GUID.
  SignalGroup(guid);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------
// Exit boot services.

EFI_STATUS DxeCore::ExitBootServices(EFI_HANDLE, UINTN mapKey) {
  if (mapKey != memory_.MapKey()) return EFI_INVALID_PARAMETER;
  exiting_ = true;
  SignalGroupMembers(exitBootServicesGroup_);
  RunPending(tpl_);
  exiting_ = false;
  exited_ = true;
  // The watchdog is disarmed and timers stop with boot services.
  watchdogArmed_ = false;
  if (OnExitBootServices) OnExitBootServices();
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------
// GCD memory space: a map of entries that tile [0, kAddressLimit), split and merged as ranges change.

void DxeCore::SplitAt(uint64_t address) {
  if (address >= kAddressLimit) return;
  auto it = std::prev(gcd_.upper_bound(address));
  if (it->first == address) return;
  GcdEntry tail = it->second;
  uint64_t offset = address - it->first;
  tail.length -= offset;
  it->second.length = offset;
  gcd_.emplace(address, tail);
}

void DxeCore::MergeGcd() {
  auto it = gcd_.begin();
  while (it != gcd_.end()) {
    auto next = std::next(it);
    if (next == gcd_.end()) break;
    const GcdEntry &a = it->second;
    const GcdEntry &b = next->second;
    if (a.type == b.type && a.capabilities == b.capabilities && a.attributes == b.attributes && a.image == b.image &&
        a.device == b.device) {
      it->second.length += b.length;
      gcd_.erase(next);
    } else {
      it = next;
    }
  }
}

// Splits the map at the range's ends and lists the entries that make up the range.
EFI_STATUS DxeCore::GcdRange(uint64_t base, uint64_t length, std::vector<std::map<uint64_t, GcdEntry>::iterator> *out) {
  if (length == 0) return EFI_INVALID_PARAMETER;
  if (base >= kAddressLimit || length > kAddressLimit - base) return EFI_UNSUPPORTED;
  SplitAt(base);
  SplitAt(base + length);
  for (auto it = gcd_.find(base); it != gcd_.end() && it->first < base + length; ++it) out->push_back(it);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::AddMemorySpace(EFI_GCD_MEMORY_TYPE type, uint64_t base, uint64_t length, uint64_t capabilities) {
  unsigned t = static_cast<unsigned>(type);
  if (t == EfiGcdMemoryTypeNonExistent || t >= EfiGcdMemoryTypeMaximum) return EFI_INVALID_PARAMETER;
  std::vector<std::map<uint64_t, GcdEntry>::iterator> range;
  EFI_STATUS status = GcdRange(base, length, &range);
  if (status == EFI_SUCCESS) {
    for (auto it : range) {
      if (it->second.type != EfiGcdMemoryTypeNonExistent) {
        status = EFI_ACCESS_DENIED;
        break;
      }
    }
  }
  if (status == EFI_SUCCESS) {
    for (auto it : range) it->second = GcdEntry{it->second.length, capabilities, 0, type, nullptr, nullptr};
  }
  MergeGcd();
  return status;
}

EFI_STATUS DxeCore::RemoveMemorySpace(uint64_t base, uint64_t length) {
  std::vector<std::map<uint64_t, GcdEntry>::iterator> range;
  EFI_STATUS status = GcdRange(base, length, &range);
  if (status == EFI_SUCCESS) {
    for (auto it : range) {
      if (it->second.type == EfiGcdMemoryTypeNonExistent) {
        status = EFI_NOT_FOUND;
        break;
      }
      if (it->second.image != nullptr) {
        status = EFI_ACCESS_DENIED;
        break;
      }
    }
  }
  if (status == EFI_SUCCESS) {
    for (auto it : range) {
      it->second = GcdEntry{it->second.length, 0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr};
    }
  }
  MergeGcd();
  return status;
}

EFI_STATUS DxeCore::AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_MEMORY_TYPE type, UINTN alignment,
                                        uint64_t length, EFI_PHYSICAL_ADDRESS *base, EFI_HANDLE image,
                                        EFI_HANDLE device) {
  unsigned how = static_cast<unsigned>(allocateType);
  if (base == nullptr || image == nullptr || length == 0 || how >= EfiGcdMaxAllocateType ||
      static_cast<unsigned>(type) >= EfiGcdMemoryTypeMaximum || alignment >= 64) {
    return EFI_INVALID_PARAMETER;
  }
  const uint64_t align = uint64_t{1} << alignment;
  const uint64_t mask = align - 1;
  auto fits = [&](uint64_t start) {
    if (start >= kAddressLimit || length > kAddressLimit - start) return false;
    auto it = std::prev(gcd_.upper_bound(start));
    const GcdEntry &e = it->second;
    return e.type == type && e.image == nullptr && start + length <= it->first + e.length;
  };
  uint64_t found = UINT64_MAX;
  if (allocateType == EfiGcdAllocateAddress) {
    if ((*base & mask) != 0) return EFI_INVALID_PARAMETER;
    if (fits(*base)) found = *base;
  } else {
    bool maxAddress =
        allocateType == EfiGcdAllocateMaxAddressSearchBottomUp || allocateType == EfiGcdAllocateMaxAddressSearchTopDown;
    bool topDown =
        allocateType == EfiGcdAllocateAnySearchTopDown || allocateType == EfiGcdAllocateMaxAddressSearchTopDown;
    // The highest last byte a block may have.
    uint64_t ceiling = maxAddress ? std::min<uint64_t>(*base, kAddressLimit - 1) : kAddressLimit - 1;
    for (const auto &[start, e] : gcd_) {
      if (e.type != type || e.image != nullptr || e.length < length) continue;
      uint64_t last = std::min(start + e.length - 1, ceiling);
      if (last < start || last - start + 1 < length) continue;
      uint64_t candidate;
      if (topDown) {
        candidate = (last - length + 1) & ~mask;
        if (candidate < start) continue;
      } else {
        if (start > UINT64_MAX - mask) continue;
        candidate = (start + mask) & ~mask;
        if (candidate > last || last - candidate + 1 < length) continue;
      }
      if (found == UINT64_MAX || (topDown ? candidate > found : candidate < found)) found = candidate;
      if (!topDown) break;
    }
  }
  if (found == UINT64_MAX) return EFI_NOT_FOUND;
  std::vector<std::map<uint64_t, GcdEntry>::iterator> range;
  GcdRange(found, length, &range);
  for (auto it : range) {
    it->second.image = image;
    it->second.device = device;
  }
  MergeGcd();
  *base = found;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::FreeMemorySpace(uint64_t base, uint64_t length) {
  std::vector<std::map<uint64_t, GcdEntry>::iterator> range;
  EFI_STATUS status = GcdRange(base, length, &range);
  if (status == EFI_SUCCESS) {
    for (auto it : range) {
      if (it->second.image == nullptr) {
        status = EFI_NOT_FOUND;
        break;
      }
    }
  }
  if (status == EFI_SUCCESS) {
    for (auto it : range) {
      it->second.image = nullptr;
      it->second.device = nullptr;
    }
  }
  MergeGcd();
  return status;
}

EFI_STATUS DxeCore::GetMemorySpaceDescriptor(uint64_t base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor) {
  if (descriptor == nullptr) return EFI_INVALID_PARAMETER;
  if (base >= kAddressLimit) return EFI_NOT_FOUND;
  auto it = std::prev(gcd_.upper_bound(base));
  const GcdEntry &e = it->second;
  *descriptor =
      EFI_GCD_MEMORY_SPACE_DESCRIPTOR{it->first, e.length, e.capabilities, e.attributes, e.type, e.image, e.device};
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::SetMemorySpaceAttributes(uint64_t base, uint64_t length, uint64_t attributes) {
  if ((base & EFI_PAGE_MASK) != 0 || (length & EFI_PAGE_MASK) != 0) return EFI_INVALID_PARAMETER;
  std::vector<std::map<uint64_t, GcdEntry>::iterator> range;
  EFI_STATUS status = GcdRange(base, length, &range);
  if (status == EFI_SUCCESS) {
    for (auto it : range) {
      if (it->second.type == EfiGcdMemoryTypeNonExistent || (attributes & ~it->second.capabilities) != 0) {
        status = EFI_UNSUPPORTED;
        break;
      }
    }
  }
  if (status == EFI_SUCCESS) {
    for (auto it : range) it->second.attributes = attributes;
  }
  MergeGcd();
  return status;
}

EFI_STATUS DxeCore::SetMemorySpaceCapabilities(uint64_t base, uint64_t length, uint64_t capabilities) {
  if ((base & EFI_PAGE_MASK) != 0 || (length & EFI_PAGE_MASK) != 0) return EFI_INVALID_PARAMETER;
  std::vector<std::map<uint64_t, GcdEntry>::iterator> range;
  EFI_STATUS status = GcdRange(base, length, &range);
  if (status == EFI_SUCCESS) {
    for (auto it : range) {
      if (it->second.type == EfiGcdMemoryTypeNonExistent || (it->second.attributes & ~capabilities) != 0) {
        status = EFI_UNSUPPORTED;
        break;
      }
    }
  }
  if (status == EFI_SUCCESS) {
    for (auto it : range) it->second.capabilities = capabilities;
  }
  MergeGcd();
  return status;
}

EFI_STATUS DxeCore::GetMemorySpaceMap(UINTN *count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **map) {
  if (count == nullptr || map == nullptr) return EFI_INVALID_PARAMETER;
  void *raw = nullptr;
  if (memory_.AllocatePool(EfiBootServicesData, gcd_.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR), &raw) !=
      EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *out = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(raw);
  size_t i = 0;
  for (const auto &[start, e] : gcd_) {
    out[i++] =
        EFI_GCD_MEMORY_SPACE_DESCRIPTOR{start, e.length, e.capabilities, e.attributes, e.type, e.image, e.device};
  }
  *count = gcd_.size();
  *map = out;
  return EFI_SUCCESS;
}

}  // namespace korsim

// What the phone's platform hands the system outside the UEFI tables: the shared-library registry (found
// through a GUID HOB) with the "UEFI Config Lib" and "SerialPort Lib" interfaces, the UEFI information
// block with the UART log buffer, and a recording model of the status-code protocol.
//
// Images reach the registry and the libraries only as raw tables of 64-bit words (slot k at byte 8k) holding
// addresses of the static trampolines below, which forward to the one current instance.
#pragma once
#include <Uefi.h>
#include <Protocol/StatusCode.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "HobList.h"

namespace korsim {

// GUID HOB whose first data word is the address of the registry interface.
inline constexpr EFI_GUID kLibRegistryHobGuid = {
    0xBEDAEABC, 0x5E70, 0x4D66, {0x97, 0x33, 0x21, 0x3D, 0x07, 0x2B, 0x9D, 0x04}};
// GUID HOB whose first data word is the address of the UEFI information block.
inline constexpr EFI_GUID kUefiInfoBlockHobGuid = {
    0x90A49AFD, 0x422F, 0x08AE, {0x96, 0x11, 0xE7, 0x88, 0xD3, 0x80, 0x48, 0x45}};

// The memory-region record that "UEFI Config Lib" fills.
struct HostMemRegionInfo {
  CHAR8 Name[32];
  UINT64 MemBase;
  UINT64 MemSize;
  UINT32 BuildHobOption;
  UINT32 ResourceType;
  UINT32 ResourceAttribute;
  UINT32 MemoryType;
  UINT32 CacheAttributes;
  UINT32 Reserved;
};
static_assert(offsetof(HostMemRegionInfo, MemBase) == 32, "MemRegionInfo layout");
static_assert(offsetof(HostMemRegionInfo, MemSize) == 40, "MemRegionInfo layout");
static_assert(sizeof(HostMemRegionInfo) == 72, "MemRegionInfo layout");

class PlatformLibs {
 public:
  // Registry slots.
  static constexpr size_t kRegistrySlots = 4;
  static constexpr size_t kLoadLibrarySlot = 2;
  // "UEFI Config Lib" slots.
  static constexpr size_t kConfigSlots = 5;
  static constexpr size_t kGetMemRegionInfoByNameSlot = 1;
  static constexpr size_t kGetConfigStringSlot = 2;
  static constexpr size_t kGetConfigValueSlot = 3;
  static constexpr size_t kGetConfigValue64Slot = 4;
  // "SerialPort Lib" slots.
  static constexpr size_t kSerialSlots = 7;
  static constexpr size_t kSerialWriteSlot = 2;
  static constexpr size_t kSerialDrainSlot = 4;
  static constexpr size_t kSerialFlushSlot = 5;
  static constexpr size_t kSerialControlSlot = 6;
  // UEFI information block.
  static constexpr size_t kInfoBlockSize = 256;
  static constexpr size_t kInfoUartLogBaseOffset = 56;
  static constexpr size_t kInfoUartLogSizeOffset = 64;
  static constexpr uint64_t kDefaultUartLogSize = 8 * 1024;  // below the log saver's 0x4000 "suspicious piece" mark

  PlatformLibs();
  ~PlatformLibs();
  PlatformLibs(const PlatformLibs &) = delete;
  PlatformLibs &operator=(const PlatformLibs &) = delete;

  // The instance the trampolines reach.
  void MakeCurrent() { current_ = this; }
  static PlatformLibs *Current() { return current_; }

  // Adds the registry HOB and the information-block HOB, each unless left out. Call once.
  void Publish(HobList &hobs);

  // Options, set before Publish.
  void SetRegistryPresent(bool present) { registryPresent_ = present; }
  void SetInfoBlockPresent(bool present) { infoBlockPresent_ = present; }
  // LoadLibrary answers EFI_SUCCESS for this name without filling the interface.
  void SetLibraryMissing(std::string name) { missing_.insert(std::move(name)); }

  // Configuration keys and memory regions of "UEFI Config Lib". A region name holds at most 31 characters.
  void SetConfig(std::string key, std::string value) { config_[std::move(key)] = std::move(value); }
  void EraseConfig(const std::string &key) { config_.erase(key); }
  void AddMemRegion(std::string name, uint64_t base, uint64_t size);

  // Replaces the UART log buffer: `content` at its start, the rest zero; its size is ringSize (the default
  // size when 0), grown to the content's size when that is larger. The information block always points at
  // the current buffer; a new instance starts with an empty buffer of the default size.
  void SetUartLog(const std::string &content, uint64_t ringSize = 0);
  uint8_t *UartLogBuffer() { return uartLog_.data(); }
  uint64_t UartLogSize() const { return uartLog_.size(); }
  // The information block itself, for tests that damage it.
  uint8_t *InfoBlock() { return infoBlock_.data(); }

  // Serial line: everything written, and the calls in order ("write:<n>", "drain", "flush",
  // "control:<code>,<value>").
  const std::string &SerialOutput() const { return serial_; }
  const std::vector<std::string> &SerialEvents() const { return events_; }
  void ClearSerial();
  // Copies every write to this stream as it arrives (NULL stops).
  void SetEcho(FILE *echo) { echo_ = echo; }
  // Called with the text of every write.
  void SetSerialWriteListener(std::function<void(const std::string &)> listener) { listener_ = std::move(listener); }

  // Names asked of LoadLibrary, in order.
  const std::vector<std::string> &LibraryRequests() const { return requests_; }

  // The raw tables, as an image sees them.
  const uint64_t *RegistryInterface() const { return registry_.data(); }
  const uint64_t *ConfigInterface() const { return configLib_.data(); }
  const uint64_t *SerialInterface() const { return serialLib_.data(); }

  static EFI_STATUS EFIAPI LoadLibrary(CONST CHAR8 *name, UINT32 version, VOID **library);
  static EFI_STATUS EFIAPI GetMemRegionInfoByName(CHAR8 *name, HostMemRegionInfo *region);
  static EFI_STATUS EFIAPI GetConfigString(CHAR8 *key, CHAR8 *value, UINTN *size);
  static EFI_STATUS EFIAPI GetConfigValue(CHAR8 *key, UINT32 *value);
  static EFI_STATUS EFIAPI GetConfigValue64(CHAR8 *key, UINT64 *value);
  static UINTN EFIAPI SerialPortWrite(UINT8 *buffer, UINTN count);
  static UINTN EFIAPI SerialPortDrain(void);
  static UINTN EFIAPI SerialPortFlush(void);
  static UINTN EFIAPI SerialPortControl(UINTN code, UINTN value);

 private:
  struct Region {
    uint64_t base;
    uint64_t size;
  };
  // Parses the key's value: EFI_NOT_FOUND, EFI_UNSUPPORTED (not a number), EFI_BAD_BUFFER_SIZE (above
  // 64 bits) or EFI_SUCCESS.
  EFI_STATUS ConfigNumber(const CHAR8 *key, uint64_t *value) const;
  void Event(std::string event) { events_.push_back(std::move(event)); }

  // One set of interface tables for the process: their slots call the current instance, and a client that
  // bound them under an earlier phone (a library linked straight into a test program) keeps a valid pointer.
  static inline std::array<uint64_t, kRegistrySlots> registry_{};
  static inline std::array<uint64_t, kConfigSlots> configLib_{};
  static inline std::array<uint64_t, kSerialSlots> serialLib_{};
  alignas(8) std::array<uint8_t, kInfoBlockSize> infoBlock_{};
  std::vector<uint8_t> uartLog_;

  bool registryPresent_ = true;
  bool infoBlockPresent_ = true;
  std::set<std::string> missing_;
  std::map<std::string, std::string> config_;
  std::map<std::string, Region> regions_;

  std::string serial_;
  std::vector<std::string> events_;
  std::vector<std::string> requests_;
  FILE *echo_ = nullptr;
  std::function<void(const std::string &)> listener_;

  static PlatformLibs *current_;
};

// The status-code protocol of the platform: records every report.
class StatusCodeRecorder {
 public:
  struct Record {
    EFI_STATUS_CODE_TYPE type;
    EFI_STATUS_CODE_VALUE value;
    UINT32 instance;
    bool operator==(const Record &) const = default;
  };

  StatusCodeRecorder();
  ~StatusCodeRecorder();
  StatusCodeRecorder(const StatusCodeRecorder &) = delete;
  StatusCodeRecorder &operator=(const StatusCodeRecorder &) = delete;

  // A report in full: its code, the caller's GUID when it gave one, and the extended data (its type GUID and
  // the Size bytes after the data's header) when there is some.
  struct Detail {
    Record code;
    bool hasCaller = false;
    EFI_GUID callerId{};
    bool hasData = false;
    EFI_GUID dataType{};
    std::vector<uint8_t> data;
  };

  void MakeCurrent() { current_ = this; }
  EFI_STATUS_CODE_PROTOCOL *Protocol() { return &protocol_; }
  std::vector<Record> Reports() const { return reports_; }
  const std::vector<Detail> &Details() const { return details_; }
  void Clear() {
    reports_.clear();
    details_.clear();
  }

  static EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                            CONST EFI_GUID *callerId, EFI_STATUS_CODE_DATA *data);

 private:
  EFI_STATUS_CODE_PROTOCOL protocol_;
  std::vector<Record> reports_;
  std::vector<Detail> details_;
  static StatusCodeRecorder *current_;
};

}  // namespace korsim

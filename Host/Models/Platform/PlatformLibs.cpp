// The platform's shared-library registry, its two libraries, the UEFI information block and the
// status-code recorder.
#include "PlatformLibs.h"

#include "Ini.h"

#include <cstring>
#include <stdexcept>

namespace korsim {

PlatformLibs *PlatformLibs::current_ = nullptr;
StatusCodeRecorder *StatusCodeRecorder::current_ = nullptr;

namespace {

// The interface tables hold plain 64-bit words, so each trampoline's address is stored as a
// number.
template <typename Function>
uint64_t Word(Function *function) {
  return reinterpret_cast<uint64_t>(function);
}

// Copying bytes lets a word be written into the byte array of the information block without
// treating that array as integers.
void PutWord(uint8_t *at, uint64_t value) { std::memcpy(at, &value, sizeof value); }

constexpr const char *kConfigLibName = "UEFI Config Lib";
constexpr const char *kSerialLibName = "SerialPort Lib";

}  // namespace

// The three tables are static, so each new instance stores the same trampoline addresses again and
// pointers handed out earlier stay good. The empty UART log at the end makes the information block
// point at a real buffer from the start. The instance receives no calls until MakeCurrent.
PlatformLibs::PlatformLibs() {
  registry_[kLoadLibrarySlot] = Word(&LoadLibrary);
  configLib_[kGetMemRegionInfoByNameSlot] = Word(&GetMemRegionInfoByName);
  configLib_[kGetConfigStringSlot] = Word(&GetConfigString);
  configLib_[kGetConfigValueSlot] = Word(&GetConfigValue);
  configLib_[kGetConfigValue64Slot] = Word(&GetConfigValue64);
  serialLib_[kSerialWriteSlot] = Word(&SerialPortWrite);
  serialLib_[kSerialDrainSlot] = Word(&SerialPortDrain);
  serialLib_[kSerialFlushSlot] = Word(&SerialPortFlush);
  serialLib_[kSerialControlSlot] = Word(&SerialPortControl);
  SetUartLog("");
}

PlatformLibs::~PlatformLibs() {
  // A later instance may already be current, and destroying an older one must not disconnect it.
  if (current_ == this) current_ = nullptr;
}

// Each HOB carries the address of a table, not a copy. Changes made later, such as a new UART log,
// are therefore seen through the same HOB, but the information block lives in this object, which
// must outlive its readers.
void PlatformLibs::Publish(HobList &hobs) {
  if (registryPresent_) {
    uint64_t address = reinterpret_cast<uint64_t>(registry_.data());
    hobs.AddGuidHob(kLibRegistryHobGuid, &address, sizeof address);
  }
  if (infoBlockPresent_) {
    uint64_t address = reinterpret_cast<uint64_t>(infoBlock_.data());
    hobs.AddGuidHob(kUefiInfoBlockHobGuid, &address, sizeof address);
  }
}

void PlatformLibs::AddMemRegion(std::string name, uint64_t base, uint64_t size) {
  // The record's Name field has 32 bytes including the NUL, so 31 characters fit and 32 are
  // refused. GetMemRegionInfoByName relies on this check when it copies the name.
  if (name.empty() || name.size() >= sizeof(HostMemRegionInfo::Name)) {
    throw std::invalid_argument("memory region name '" + name + "' must have 1 to 31 characters");
  }
  // Adding a name again replaces the earlier base and size.
  regions_[std::move(name)] = Region{base, size};
}

// With 10 bytes of content, a ringSize of 4 grows to 10 and a ringSize of 0 becomes 8192.
// Assigning may move the buffer, so both the address and the size in the information block are
// written again; a pointer taken earlier from UartLogBuffer may no longer be valid.
void PlatformLibs::SetUartLog(const std::string &content, uint64_t ringSize) {
  if (ringSize == 0) ringSize = kDefaultUartLogSize;
  if (ringSize < content.size()) ringSize = content.size();
  uartLog_.assign(ringSize, 0);
  std::memcpy(uartLog_.data(), content.data(), content.size());
  PutWord(infoBlock_.data() + kInfoUartLogBaseOffset, reinterpret_cast<uint64_t>(uartLog_.data()));
  PutWord(infoBlock_.data() + kInfoUartLogSizeOffset, uartLog_.size());
}

void PlatformLibs::ClearSerial() {
  serial_.clear();
  events_.clear();
}

EFI_STATUS PlatformLibs::ConfigNumber(const CHAR8 *key, uint64_t *value) const {
  auto it = config_.find(key);
  if (it == config_.end()) return EFI_NOT_FOUND;
  bool overflow = false;
  if (ini::ParseNumber(it->second, value, &overflow)) return EFI_SUCCESS;
  // Text that is no number and a number too large for 64 bits get different errors, which both
  // numeric getters pass on.
  return overflow ? EFI_BAD_BUFFER_SIZE : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI PlatformLibs::LoadLibrary(CONST CHAR8 *name, UINT32 version, VOID **library) {
  if (current_ == nullptr) return EFI_NOT_READY;
  if (name == nullptr || library == nullptr) return EFI_INVALID_PARAMETER;
  PlatformLibs &self = *current_;
  std::string wanted(name);
  // The name is recorded before it is looked up, so requests for unknown libraries or other
  // versions are listed as well.
  self.requests_.push_back(wanted);
  uint64_t *table = nullptr;
  if (wanted == kConfigLibName) table = self.configLib_.data();
  if (wanted == kSerialLibName) table = self.serialLib_.data();
  if (table == nullptr || version != 0) return EFI_NOT_FOUND;
  // For a library marked missing the caller's pointer keeps whatever it held, although the status
  // is success.
  if (self.missing_.count(wanted) == 0) *library = table;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PlatformLibs::GetMemRegionInfoByName(CHAR8 *name, HostMemRegionInfo *region) {
  if (current_ == nullptr) return EFI_NOT_READY;
  if (name == nullptr || region == nullptr) return EFI_INVALID_PARAMETER;
  auto it = current_->regions_.find(name);
  if (it == current_->regions_.end()) return EFI_NOT_FOUND;
  // Clearing the whole record first makes the fields the model has no values for, such as
  // MemoryType, read as 0.
  std::memset(region, 0, sizeof *region);
  std::memcpy(region->Name, it->first.c_str(), it->first.size() + 1);
  region->MemBase = it->second.base;
  region->MemSize = it->second.size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PlatformLibs::GetConfigString(CHAR8 *key, CHAR8 *value, UINTN *size) {
  if (current_ == nullptr) return EFI_NOT_READY;
  if (key == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  auto it = current_->config_.find(key);
  if (it == current_->config_.end()) return EFI_NOT_FOUND;
  // The size counts the NUL: "BootLoader" needs 11 bytes.
  UINTN needed = it->second.size() + 1;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // The null check comes after the size check so that a caller can ask for the size with a null
  // buffer and a size of 0.
  if (value == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(value, it->second.c_str(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PlatformLibs::GetConfigValue(CHAR8 *key, UINT32 *value) {
  if (current_ == nullptr) return EFI_NOT_READY;
  if (key == nullptr || value == nullptr) return EFI_INVALID_PARAMETER;
  uint64_t number;
  EFI_STATUS status = current_->ConfigNumber(key, &number);
  if (status != EFI_SUCCESS) return status;
  // A value such as 0x100000000 fits 64 bits but not this result, so it gets the same error as a
  // 64-bit overflow and the caller's variable is left alone.
  if (number > MAX_UINT32) return EFI_BAD_BUFFER_SIZE;
  *value = static_cast<UINT32>(number);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PlatformLibs::GetConfigValue64(CHAR8 *key, UINT64 *value) {
  if (current_ == nullptr) return EFI_NOT_READY;
  if (key == nullptr || value == nullptr) return EFI_INVALID_PARAMETER;
  return current_->ConfigNumber(key, value);
}

UINTN EFIAPI PlatformLibs::SerialPortWrite(UINT8 *buffer, UINTN count) {
  if (current_ == nullptr || buffer == nullptr) return 0;
  PlatformLibs &self = *current_;
  // The text is built from the count, not up to a NUL, so zero bytes in the output are kept.
  std::string text(reinterpret_cast<const char *>(buffer), count);
  self.serial_ += text;
  self.Event("write:" + std::to_string(count));
  if (self.echo_ != nullptr) {
    std::fwrite(text.data(), 1, text.size(), self.echo_);
    std::fflush(self.echo_);
  }
  // The listener runs last, so SerialOutput and SerialEvents already include this write when it is
  // called.
  if (self.listener_) self.listener_(text);
  return count;
}

UINTN EFIAPI PlatformLibs::SerialPortDrain(void) {
  if (current_ != nullptr) current_->Event("drain");
  return 0;
}

UINTN EFIAPI PlatformLibs::SerialPortFlush(void) {
  if (current_ != nullptr) current_->Event("flush");
  return 0;
}

UINTN EFIAPI PlatformLibs::SerialPortControl(UINTN code, UINTN value) {
  if (current_ != nullptr) current_->Event("control:" + std::to_string(code) + "," + std::to_string(value));
  return 0;
}

StatusCodeRecorder::StatusCodeRecorder() : protocol_{&ReportStatusCode} {}

StatusCodeRecorder::~StatusCodeRecorder() {
  if (current_ == this) current_ = nullptr;
}

EFI_STATUS EFIAPI StatusCodeRecorder::ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                                       UINT32 instance, CONST EFI_GUID *callerId,
                                                       EFI_STATUS_CODE_DATA *data) {
  if (current_ == nullptr) return EFI_DEVICE_ERROR;
  // Each report goes into both lists, so the same index in Reports and Details means the same
  // report until Clear empties both.
  current_->reports_.push_back(Record{type, value, instance});
  Detail detail;
  detail.code = Record{type, value, instance};
  if (callerId != nullptr) {
    detail.hasCaller = true;
    detail.callerId = *callerId;
  }
  if (data != nullptr) {
    // The data follows its header, HeaderSize bytes from its start.
    detail.hasData = true;
    detail.dataType = data->Type;
    const auto *bytes = reinterpret_cast<const uint8_t *>(data) + data->HeaderSize;
    // The bytes are copied because the extended data belongs to the caller and need not outlast
    // the call.
    detail.data.assign(bytes, bytes + data->Size);
  }
  current_->details_.push_back(std::move(detail));
  return EFI_SUCCESS;
}

}  // namespace korsim

#include "Storage.h"

#include <Protocol/BlockIo.h>
#include <Protocol/CardInfo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DiskIo.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/EraseBlock.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/PartitionEntry.h>
#include <Protocol/PartitionRecord.h>
#include <Protocol/StorageFirmwareUpdate.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <unordered_map>

#include "GptImage.h"
#include "FileWrite.h"
#include "Phone.h"
#include "UtagImages.h"

#include <Guid/PartitionTableChanged.h>
#include <Guid/StorageRootDevice.h>

namespace korsim {

const EFI_GUID kEmmcUserRootGuid = gEmmcUserRootDeviceGuid;
const EFI_GUID kUfsLuRootGuids[8] = {gUfsLuRootDeviceGuids[0], gUfsLuRootDeviceGuids[1], gUfsLuRootDeviceGuids[2],
                                     gUfsLuRootDeviceGuids[3], gUfsLuRootDeviceGuids[4], gUfsLuRootDeviceGuids[5],
                                     gUfsLuRootDeviceGuids[6], gUfsLuRootDeviceGuids[7]};

namespace {

constexpr uint32_t kIoAlign = 8;  // buffers of Block I/O transfers are 8-byte aligned
constexpr UINT32 kMediaId = 0;
// Disk I/O binds first, then the partition driver on top of it.
constexpr UINT32 kDiskIoDriverVersion = 0x20;
constexpr UINT32 kPartitionDriverVersion = 0x10;

class UnitImpl;

// One Block I/O device: a unit's root device or one partition of it.
struct Device {
  UnitImpl *unit = nullptr;
  uint64_t firstLba = 0;
  EFI_BLOCK_IO_MEDIA media{};
  EFI_BLOCK_IO_PROTOCOL blockIo{};
  EFI_DISK_IO_PROTOCOL diskIo{};
  EFI_ERASE_BLOCK_PROTOCOL erase{};
  CardInfoProtocol cardInfo{};
  StorageFirmwareUpdateProtocol firmware{};
  PARTITION_RECORD_PROTOCOL record{};
  EFI_PARTITION_ENTRY entry{};
  std::vector<uint8_t> path;
  EFI_HANDLE handle = nullptr;

  uint64_t Bytes() const { return (media.LastBlock + 1) * media.BlockSize; }
};

struct Fault {
  StorageOp op;
  uint64_t n;
  std::optional<uint32_t> unit;
  bool powerCut;
  std::optional<uint64_t> keptBlocks;  // of a power cut; nothing: half the blocks the write touches
};

class StorageImpl;

// One of the platform's own storage drivers: a Driver Binding on an image handle of its own, which a Loaded
// Image protocol names.
struct PlatformDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding{};  // first: This of the binding's functions is the driver
  EFI_LOADED_IMAGE_PROTOCOL loaded{};
  std::vector<uint8_t> path;  // the file-path node with the driver's name, and the end node
  StorageImpl *storage = nullptr;
  EFI_HANDLE Handle() const { return binding.DriverBindingHandle; }
};

// The running phone's storage (its storage model), nullptr when it has none.
StorageImpl *Current();

class UnitImpl : public StorageUnit {
 public:
  // Over RAM (zeroed), or over an image file of exactly the unit's size, mapped copy-on-write: the boot reads
  // only the blocks it touches and the file changes only when it is written back.
  UnitImpl(StorageImpl &storage, const StorageSettings::Unit &unit, uint32_t blockSize,
           const std::filesystem::path &file = {})
      : storage_(storage), index_(unit.index), present_(unit.present), blockSize_(blockSize),
        blocks_(unit.blocks == 0 ? 1 : unit.blocks), volatileCache_(unit.writeCache == "volatile"),
        erasedByte_(unit.erasedByte) {
    size_ = blocks_ * blockSize_;
    void *map = MAP_FAILED;
    if (!file.empty()) {
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd >= 0 && fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == size_) {
        map = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
        mappedFile_ = map != MAP_FAILED;
      }
      if (fd >= 0) ::close(fd);
    }
    if (map == MAP_FAILED) map = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
      std::fprintf(stderr, "korsim: cannot map storage unit %u\n", index_);
      std::abort();
    }
    bytes_ = static_cast<uint8_t *>(map);
  }
  ~UnitImpl() override { munmap(bytes_, size_); }

  uint32_t Index() const override { return index_; }
  bool Present() const override { return present_; }
  uint32_t BlockSize() const override { return blockSize_; }
  uint64_t Blocks() const override { return blocks_; }
  EFI_HANDLE RootHandle() const override { return devices_.empty() ? nullptr : devices_[0]->handle; }
  std::vector<EFI_HANDLE> PartitionHandles() const override {
    std::vector<EFI_HANDLE> handles;
    for (size_t i = 1; i < devices_.size(); i++) handles.push_back(devices_[i]->handle);
    return handles;
  }
  bool DiskIoInstalled() const override { return diskIoInstalled_; }
  std::span<uint8_t> Bytes() override { return {bytes_, size_}; }
  bool MappedFromFile() const { return mappedFile_; }
  const std::vector<StorageAccess> &Journal() const override { return journal_; }
  void ClearJournal() override { journal_.clear(); }
  uint64_t Count(StorageOp op) const override { return counts_[static_cast<int>(op)]; }
  uint64_t BlockCount(StorageOp op) const override { return blockCounts_[static_cast<int>(op)]; }
  const std::vector<std::vector<uint8_t>> &FirmwareImages() const override { return firmware_; }
  uint64_t UnflushedBlocks() const override { return cache_.size(); }
  void ProtectBlocks(uint64_t firstBlock, uint64_t blocks) override {
    if (blocks == 0) return;
    uint64_t end = firstBlock + blocks;
    // Kept as disjoint ranges: the new one swallows every range it meets or touches.
    for (auto it = protected_.begin(); it != protected_.end();) {
      if (it->first <= end && firstBlock <= it->second) {
        firstBlock = std::min(firstBlock, it->first);
        end = std::max(end, it->second);
        it = protected_.erase(it);
      } else {
        ++it;
      }
    }
    protected_[firstBlock] = end;
  }
  void ClearProtection() override { protected_.clear(); }
  uint64_t ProtectedBlocks() const override {
    uint64_t n = 0;
    for (const auto &[first, end] : protected_) n += end - first;
    return n;
  }
  bool IsProtected(uint64_t offset, uint64_t length) const {
    uint64_t first = offset / blockSize_;
    uint64_t end = (offset + length + blockSize_ - 1) / blockSize_;
    auto it = protected_.lower_bound(end);  // the first range starting at or after end cannot meet
    return it != protected_.begin() && std::prev(it)->second > first;
  }

  EFI_STATUS Access(StorageOp op, uint64_t offset, uint64_t length, void *buffer);
  void CacheWrite(uint64_t offset, uint64_t length, const uint8_t *data);
  void CacheRead(uint64_t offset, uint64_t length, uint8_t *data) const;
  // Writes the cached blocks to the medium (journaled, runs of adjacent blocks as one write) and empties it.
  void Flush();
  void LoseCache() { cache_.clear(); }
  // The unit's bytes as its devices read them (the volatile cache over the medium), without counting a read.
  std::span<const uint8_t> View(std::vector<uint8_t> *scratch) const {
    if (cache_.empty()) return {bytes_, size_};
    scratch->assign(bytes_, bytes_ + size_);
    CacheRead(0, size_, scratch->data());
    return *scratch;
  }

  StorageImpl &storage_;
  uint32_t index_;
  bool present_;
  uint32_t blockSize_;
  uint64_t blocks_;
  uint64_t size_;
  uint8_t *bytes_;
  bool mappedFile_ = false;
  bool diskIoInstalled_ = false;
  std::vector<std::unique_ptr<Device>> devices_;  // [0] the root device, then the partitions
  // Partition devices whose child handles the partition driver removed: a child made again for the same entry
  // takes its device back, so interfaces handed out before stay the same.
  std::vector<std::unique_ptr<Device>> retired_;
  std::vector<StorageAccess> journal_;
  uint64_t counts_[3] = {};
  uint64_t blockCounts_[3] = {};  // blocks the counted accesses touched
  std::vector<std::vector<uint8_t>> firmware_;
  CARD_INFO_RECORD card_{};
  bool volatileCache_;
  std::map<uint64_t, std::vector<uint8_t>> cache_;  // block number -> the block's bytes not yet flushed
  uint8_t erasedByte_;
  std::map<uint64_t, uint64_t> protected_;  // first block -> end block of each protected range, disjoint
};

class StorageImpl : public Storage, public Model {
 public:
  explicit StorageImpl(Phone &phone) : phone_(phone) {}

  std::vector<StorageUnit *> Units() override {
    std::vector<StorageUnit *> out;
    for (auto &u : units_) out.push_back(u.get());
    return out;
  }
  StorageUnit *Unit(uint32_t index) override {
    for (auto &u : units_) {
      if (u->index_ == index) return u.get();
    }
    return nullptr;
  }
  uint64_t Count(StorageOp op) const override { return counts_[static_cast<int>(op)]; }
  void FailAt(StorageOp op, uint64_t n, std::optional<uint32_t> unit) override {
    faults_.push_back({op, n, unit, false, std::nullopt});
  }
  void CutPowerAtWrite(uint64_t n, std::optional<uint32_t> unit) override {
    faults_.push_back({StorageOp::Write, n, unit, true, std::nullopt});
  }
  void CutPowerAfterBlocks(uint64_t n, uint64_t blocks, std::optional<uint32_t> unit) override {
    faults_.push_back({StorageOp::Write, n, unit, true, blocks});
  }
  void ClearFaults() override { faults_.clear(); }

  // The units' image files (SaveStorage).
  bool Save(const std::filesystem::path &dir, std::string *error) override { return SaveStorage(phone_, dir, error); }

  // "remove UNIT" takes the unit's medium out, "insert UNIT" puts one in (Storage.h).
  void OnTimeline(const TimelineEvent &event) override;

  // Per unit that was accessed: "storage: unit N: R blocks read, W written, E erased".
  void Report(std::vector<std::string> *lines) const override {
    for (const auto &u : units_) {
      uint64_t r = u->BlockCount(StorageOp::Read), w = u->BlockCount(StorageOp::Write);
      uint64_t e = u->BlockCount(StorageOp::Erase);
      if (u->Count(StorageOp::Read) + u->Count(StorageOp::Write) + u->Count(StorageOp::Erase) == 0) continue;
      lines->push_back("storage: unit " + std::to_string(u->index_) + ": " + std::to_string(r) + " blocks read, " +
                       std::to_string(w) + " written, " + std::to_string(e) + " erased");
    }
  }

  Device *Find(const void *interface) const {
    auto it = interfaces_.find(interface);
    return it == interfaces_.end() ? nullptr : it->second;
  }

  UnitImpl *RootUnit(EFI_HANDLE controller) const {
    for (const auto &u : units_) {
      if (controller != nullptr && u->RootHandle() == controller) return u.get();
    }
    return nullptr;
  }

  Phone &phone_;
  std::vector<std::unique_ptr<UnitImpl>> units_;
  PlatformDriver diskIoDriver_;
  PlatformDriver partitionDriver_;
  std::unordered_map<const void *, Device *> interfaces_;
  std::vector<Fault> faults_;
  uint64_t counts_[3] = {};
  bool diskIoOnConnect_ = false;
};

EFI_STATUS UnitImpl::Access(StorageOp op, uint64_t offset, uint64_t length, void *buffer) {
  if (op != StorageOp::Read && IsProtected(offset, length)) return EFI_WRITE_PROTECTED;
  int kind = static_cast<int>(op);
  uint64_t unitCount = ++counts_[kind];
  blockCounts_[kind] += (offset + length + blockSize_ - 1) / blockSize_ - offset / blockSize_;
  uint64_t allCount = ++storage_.counts_[kind];
  for (const Fault &f : storage_.faults_) {
    if (f.op != op) continue;
    bool hit = f.unit ? (*f.unit == index_ && f.n == unitCount) : f.n == allCount;
    if (!hit) continue;
    if (!f.powerCut) return EFI_DEVICE_ERROR;
    // With a volatile cache the write would have gone to the cache, which the cut loses (the end hook).
    if (volatileCache_) storage_.phone_.End({Outcome::Kind::PoweredOff, "power cut at write " + std::to_string(f.n)});
    // The torn write: the first blocks it touches reach the medium, the rest of it does not.
    uint64_t firstBlock = offset / blockSize_;
    uint64_t touched = (offset + length + blockSize_ - 1) / blockSize_ - firstBlock;
    uint64_t keepEnd = (firstBlock + std::min(touched, f.keptBlocks.value_or(touched / 2))) * blockSize_;
    uint64_t kept = keepEnd > offset ? std::min(length, keepEnd - offset) : 0;
    if (kept != 0) {
      std::memcpy(bytes_ + offset, buffer, kept);
      journal_.push_back({op, offset, kept});
    }
    storage_.phone_.End({Outcome::Kind::PoweredOff, "power cut at write " + std::to_string(f.n)});
  }
  switch (op) {
    case StorageOp::Read:
      std::memcpy(buffer, bytes_ + offset, length);
      CacheRead(offset, length, static_cast<uint8_t *>(buffer));
      return EFI_SUCCESS;
    case StorageOp::Write:
      if (volatileCache_) {
        CacheWrite(offset, length, static_cast<const uint8_t *>(buffer));
        return EFI_SUCCESS;  // nothing reached the medium yet
      }
      std::memcpy(bytes_ + offset, buffer, length);
      break;
    case StorageOp::Erase:
      // Erased blocks read back as erasedByte_; what the cache held for them is dropped with them.
      for (uint64_t b = offset / blockSize_; b < (offset + length) / blockSize_; b++) cache_.erase(b);
      std::memset(bytes_ + offset, erasedByte_, length);
      break;
  }
  journal_.push_back({op, offset, length});
  return EFI_SUCCESS;
}

void UnitImpl::CacheWrite(uint64_t offset, uint64_t length, const uint8_t *data) {
  for (uint64_t at = offset; at < offset + length;) {
    uint64_t block = at / blockSize_;
    uint64_t inBlock = at % blockSize_;
    uint64_t n = std::min<uint64_t>(blockSize_ - inBlock, offset + length - at);
    auto [it, fresh] = cache_.try_emplace(block);
    if (fresh) it->second.assign(bytes_ + block * blockSize_, bytes_ + (block + 1) * blockSize_);
    std::memcpy(it->second.data() + inBlock, data + (at - offset), n);
    at += n;
  }
}

void UnitImpl::CacheRead(uint64_t offset, uint64_t length, uint8_t *data) const {
  for (auto it = cache_.lower_bound(offset / blockSize_); it != cache_.end() && it->first * blockSize_ < offset + length;
       ++it) {
    uint64_t start = std::max(offset, it->first * blockSize_);
    uint64_t end = std::min(offset + length, (it->first + 1) * blockSize_);
    std::memcpy(data + (start - offset), it->second.data() + (start - it->first * blockSize_), end - start);
  }
}

void UnitImpl::Flush() {
  for (auto it = cache_.begin(); it != cache_.end();) {
    uint64_t first = it->first;
    uint64_t next = first;
    for (; it != cache_.end() && it->first == next; ++it, ++next) {
      std::memcpy(bytes_ + it->first * blockSize_, it->second.data(), blockSize_);
    }
    journal_.push_back({StorageOp::Write, first * blockSize_, (next - first) * blockSize_});
  }
  cache_.clear();
}

void StorageImpl::OnTimeline(const TimelineEvent &event) {
  UnitImpl *unit = nullptr;
  for (auto &u : units_) {
    if (event.words.size() == 1 && std::to_string(u->index_) == event.words[0]) unit = u.get();
  }
  // A unit the profile leaves absent has no medium to put in.
  if (unit == nullptr || !unit->present_) return;
  bool insert = event.verb == "insert";
  Device &root = *unit->devices_[0];
  if ((root.media.MediaPresent != FALSE) == insert) return;
  for (auto *list : {&unit->devices_, &unit->retired_}) {
    for (auto &d : *list) {
      d->media.MediaPresent = insert ? TRUE : FALSE;
      if (insert) d->media.MediaId++;
    }
  }
  // As a removable-media driver does: the root's Block I/O is reinstalled, so the drivers above it stop and
  // start again (the partition children are made anew) and watchers of Block I/O see the change.
  phone_.SystemTable()->BootServices->ReinstallProtocolInterface(root.handle, &gEfiBlockIoProtocolGuid, &root.blockIo,
                                                                &root.blockIo);
  phone_.clock().scheduler().Progress(phone_.clock().Now());
}

StorageImpl *Current() {
  Phone *phone = Phone::Current();
  return phone != nullptr ? phone->FindModel<StorageImpl>("storage") : nullptr;
}

Device *FindDevice(const void *interface) {
  StorageImpl *storage = Current();
  return storage == nullptr ? nullptr : storage->Find(interface);
}

// Checks shared by every block transfer; EFI_SUCCESS to go on, *done when there is nothing to transfer.
EFI_STATUS CheckBlocks(Device *d, UINT32 mediaId, EFI_LBA lba, UINTN size, const void *buffer, bool *done) {
  *done = false;
  if (d == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (!d->media.MediaPresent) return EFI_NO_MEDIA;
  if (mediaId != d->media.MediaId) return EFI_MEDIA_CHANGED;
  if (size == 0) {
    *done = true;
    return EFI_SUCCESS;
  }
  if (size % d->media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  if (lba > d->media.LastBlock || size / d->media.BlockSize > d->media.LastBlock + 1 - lba) {
    return EFI_INVALID_PARAMETER;
  }
  if (d->media.IoAlign > 1 && reinterpret_cast<uintptr_t>(buffer) % d->media.IoAlign != 0) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN) {
  return FindDevice(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 mediaId, EFI_LBA lba, UINTN size, VOID *buffer) {
  Device *d = FindDevice(This);
  bool done = false;
  EFI_STATUS status = CheckBlocks(d, mediaId, lba, size, buffer, &done);
  if (EFI_ERROR(status) || done) return status;
  return d->unit->Access(StorageOp::Read, (d->firstLba + lba) * d->media.BlockSize, size, buffer);
}

EFI_STATUS EFIAPI BlockWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 mediaId, EFI_LBA lba, UINTN size, VOID *buffer) {
  Device *d = FindDevice(This);
  bool done = false;
  EFI_STATUS status = CheckBlocks(d, mediaId, lba, size, buffer, &done);
  if (EFI_ERROR(status) || done) return status;
  if (d->media.ReadOnly) return EFI_WRITE_PROTECTED;
  return d->unit->Access(StorageOp::Write, (d->firstLba + lba) * d->media.BlockSize, size, buffer);
}

EFI_STATUS EFIAPI BlockFlush(EFI_BLOCK_IO_PROTOCOL *This) {
  Device *d = FindDevice(This);
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  if (!d->media.MediaPresent) return EFI_NO_MEDIA;
  d->unit->Flush();  // the whole unit's cache, whichever of its devices was asked
  return EFI_SUCCESS;
}

EFI_STATUS DiskAccess(EFI_DISK_IO_PROTOCOL *This, StorageOp op, UINT32 mediaId, UINT64 offset, UINTN size,
                      VOID *buffer) {
  Device *d = FindDevice(This);
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  if (!d->media.MediaPresent) return EFI_NO_MEDIA;
  if (mediaId != d->media.MediaId) return EFI_MEDIA_CHANGED;
  if (size == 0) return EFI_SUCCESS;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (offset > d->Bytes() || size > d->Bytes() - offset) return EFI_INVALID_PARAMETER;
  if (op == StorageOp::Write && d->media.ReadOnly) return EFI_WRITE_PROTECTED;
  return d->unit->Access(op, d->firstLba * d->media.BlockSize + offset, size, buffer);
}

EFI_STATUS EFIAPI DiskRead(EFI_DISK_IO_PROTOCOL *This, UINT32 mediaId, UINT64 offset, UINTN size, VOID *buffer) {
  return DiskAccess(This, StorageOp::Read, mediaId, offset, size, buffer);
}

EFI_STATUS EFIAPI DiskWrite(EFI_DISK_IO_PROTOCOL *This, UINT32 mediaId, UINT64 offset, UINTN size, VOID *buffer) {
  return DiskAccess(This, StorageOp::Write, mediaId, offset, size, buffer);
}

// Callers pass either this interface or the Block I/O interface of the same handle as This: the UEFI
// declaration of the operation names the Block I/O protocol.
EFI_STATUS EFIAPI EraseBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 mediaId, EFI_LBA lba,
                              EFI_ERASE_BLOCK_TOKEN *token, UINTN size) {
  Device *d = FindDevice(This);
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  if (!d->media.MediaPresent) return EFI_NO_MEDIA;
  if (mediaId != d->media.MediaId) return EFI_MEDIA_CHANGED;
  if (d->media.ReadOnly) return EFI_WRITE_PROTECTED;
  uint64_t bs = d->media.BlockSize;
  if (size % bs != 0 || lba > d->media.LastBlock || size / bs > d->media.LastBlock + 1 - lba) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = size == 0 ? EFI_SUCCESS
                                : d->unit->Access(StorageOp::Erase, (d->firstLba + lba) * bs, size, nullptr);
  if (token != nullptr && token->Event != nullptr) {
    token->TransactionStatus = status;
    d->unit->storage_.phone_.core().BootServices()->SignalEvent(token->Event);
    return EFI_SUCCESS;
  }
  return status;
}

EFI_STATUS EFIAPI GetCardInfo(CardInfoProtocol *This, CARD_INFO_RECORD *info) {
  Device *d = FindDevice(This);
  if (d == nullptr || info == nullptr) return EFI_INVALID_PARAMETER;
  *info = d->unit->card_;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FirmwareUpdate(StorageFirmwareUpdateProtocol *This, STORAGE_FIRMWARE_UPDATE_REQUEST *request) {
  Device *d = FindDevice(This);
  if (d == nullptr || request == nullptr || request->Image == nullptr || request->Size == 0) {
    return EFI_INVALID_PARAMETER;
  }
  auto *image = static_cast<const uint8_t *>(request->Image);
  d->unit->firmware_.emplace_back(image, image + request->Size);
  return EFI_SUCCESS;
}

void Text(CHAR8 *field, size_t size, const std::string &text) {
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

CARD_INFO_RECORD CardRecord(bool emmc, const UnitImpl &unit) {
  CARD_INFO_RECORD r{};
  Text(r.StorageType, sizeof r.StorageType, emmc ? "MMC" : "UFS");
  r.ManufacturerId = 0x4B52;
  Text(r.SerialNumber, sizeof r.SerialNumber, "KS2026" + std::to_string(100000 + unit.index_));
  r.OemId = 0x4B53;
  Text(r.ProductName, sizeof r.ProductName, emmc ? "KSE064" : "KSU064");
  Text(r.ProductRevision, sizeof r.ProductRevision, "0100");
  Text(r.VendorName, sizeof r.VendorName, "KORSIM");
  Text(r.ModelName, sizeof r.ModelName, emmc ? "KSE064-SIM" : "KSU064-SIM");
  Text(r.ManufactureDate, sizeof r.ManufactureDate, "2026-01");
  r.DeviceVersion = emmc ? 0x51 : 0x31;
  r.FirmwareVersion = 0x01;
  r.RpmbSizeInBlocks = 0x2000;
  return r;
}

void AddNode(std::vector<uint8_t> &path, const void *node, size_t size) {
  auto *bytes = static_cast<const uint8_t *>(node);
  path.insert(path.end(), bytes, bytes + size);
}

void EndPath(std::vector<uint8_t> &path) {
  EFI_DEVICE_PATH_PROTOCOL end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  AddNode(path, &end, sizeof end);
}

VENDOR_DEVICE_PATH RootNode(const EFI_GUID &guid) {
  VENDOR_DEVICE_PATH node{};
  node.Header = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}};
  node.Guid = guid;
  return node;
}

void Register(StorageImpl &s, Device *d, std::initializer_list<const void *> interfaces) {
  for (const void *i : interfaces) s.interfaces_[i] = d;
}

void FillDevice(Device &d, UnitImpl &unit) {
  d.unit = &unit;
  d.media.MediaId = kMediaId;
  d.media.MediaPresent = unit.present_;
  d.media.BlockSize = unit.blockSize_;
  d.media.IoAlign = kIoAlign;
  d.media.LastBlock = unit.present_ ? unit.blocks_ - 1 : 0;
  d.media.LogicalBlocksPerPhysicalBlock = 1;
  d.media.OptimalTransferLengthGranularity = 1;
  d.blockIo = {EFI_BLOCK_IO_PROTOCOL_REVISION3, &d.media, BlockReset, BlockRead, BlockWrite, BlockFlush};
  d.diskIo = {EFI_DISK_IO_PROTOCOL_REVISION, DiskRead, DiskWrite};
  d.erase = {EFI_ERASE_BLOCK_PROTOCOL_REVISION, 1, EraseBlocks};
}

// ---- The platform's disk I/O driver: Disk I/O over the Block I/O of a present unit's root handle.

StorageImpl *StorageOf(EFI_DRIVER_BINDING_PROTOCOL *This) { return reinterpret_cast<PlatformDriver *>(This)->storage; }

EFI_BOOT_SERVICES *Bs() { return Phone::Current()->SystemTable()->BootServices; }

// Opens the protocol of a present unit's root handle BY_DRIVER for the driver (*unit: the unit);
// EFI_UNSUPPORTED for any other handle.
EFI_STATUS OpenRoot(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, EFI_GUID &guid, UnitImpl **unit) {
  *unit = StorageOf(This)->RootUnit(controller);
  if (*unit == nullptr || !(*unit)->present_) return EFI_UNSUPPORTED;
  void *interface = nullptr;
  return Bs()->OpenProtocol(controller, &guid, &interface, This->DriverBindingHandle, controller,
                            EFI_OPEN_PROTOCOL_BY_DRIVER);
}

// Both drivers support a controller whose protocol they could open.
EFI_STATUS CanOpenRoot(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, EFI_GUID &guid) {
  UnitImpl *unit = nullptr;
  EFI_STATUS status = OpenRoot(This, controller, guid, &unit);
  if (status == EFI_SUCCESS) Bs()->CloseProtocol(controller, &guid, This->DriverBindingHandle, controller);
  return status;
}

EFI_STATUS EFIAPI DiskIoSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller,
                                  EFI_DEVICE_PATH_PROTOCOL *) {
  return CanOpenRoot(This, controller, gEfiBlockIoProtocolGuid);
}

EFI_STATUS EFIAPI DiskIoStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  UnitImpl *unit = nullptr;
  EFI_STATUS status = OpenRoot(This, controller, gEfiBlockIoProtocolGuid, &unit);
  if (status != EFI_SUCCESS) return status;
  EFI_HANDLE handle = controller;
  status = Bs()->InstallProtocolInterface(&handle, &gEfiDiskIoProtocolGuid, EFI_NATIVE_INTERFACE,
                                          &unit->devices_[0]->diskIo);
  if (status != EFI_SUCCESS) {
    Bs()->CloseProtocol(controller, &gEfiBlockIoProtocolGuid, This->DriverBindingHandle, controller);
    return status;
  }
  unit->diskIoInstalled_ = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DiskIoStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, UINTN, EFI_HANDLE *) {
  UnitImpl *unit = StorageOf(This)->RootUnit(controller);
  if (unit == nullptr) return EFI_DEVICE_ERROR;
  EFI_STATUS status =
      Bs()->UninstallProtocolInterface(controller, &gEfiDiskIoProtocolGuid, &unit->devices_[0]->diskIo);
  if (status != EFI_SUCCESS) return status;
  unit->diskIoInstalled_ = false;
  Bs()->CloseProtocol(controller, &gEfiBlockIoProtocolGuid, This->DriverBindingHandle, controller);
  return EFI_SUCCESS;
}

// ---- The platform's partition driver: on a present unit's root handle with Disk I/O, one child handle per
// used entry of a valid primary table (root path + hard-drive node + end, Block I/O and Disk I/O over the
// partition's blocks, the partition record and entry); each child opens the root's Disk I/O BY_CHILD_CONTROLLER.

bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *node) { return node->Type == END_DEVICE_PATH_TYPE; }

EFI_STATUS EFIAPI PartitionSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller,
                                     EFI_DEVICE_PATH_PROTOCOL *remaining) {
  // A remaining path names one partition by its hard-drive node.
  if (remaining != nullptr && !IsEndNode(remaining) &&
      (remaining->Type != MEDIA_DEVICE_PATH || remaining->SubType != MEDIA_HARDDRIVE_DP)) {
    return EFI_UNSUPPORTED;
  }
  return CanOpenRoot(This, controller, gEfiDiskIoProtocolGuid);
}

// The device of one entry: the one it had before when the entry is the same, otherwise a new one.
std::unique_ptr<Device> PartitionDevice(StorageImpl &s, UnitImpl &unit, const EFI_PARTITION_ENTRY &e,
                                        uint32_t number) {
  const Device &root = *unit.devices_[0];
  HARDDRIVE_DEVICE_PATH hd{};
  hd.Header = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, {sizeof(HARDDRIVE_DEVICE_PATH), 0}};
  hd.PartitionNumber = number;
  hd.PartitionStart = e.StartingLBA;
  hd.PartitionSize = e.EndingLBA - e.StartingLBA + 1;
  std::memcpy(hd.Signature, &e.UniquePartitionGUID, sizeof hd.Signature);
  hd.MBRType = 2;
  hd.SignatureType = 2;
  std::vector<uint8_t> path(root.path.begin(), root.path.end() - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  AddNode(path, &hd, sizeof hd);
  EndPath(path);
  for (auto it = unit.retired_.begin(); it != unit.retired_.end(); ++it) {
    if ((*it)->path == path && std::memcmp(&(*it)->entry, &e, sizeof e) == 0) {
      std::unique_ptr<Device> d = std::move(*it);
      unit.retired_.erase(it);
      d->handle = nullptr;
      return d;
    }
  }
  auto d = std::make_unique<Device>();
  FillDevice(*d, unit);
  d->media.MediaPresent = root.media.MediaPresent;
  d->media.MediaId = root.media.MediaId;
  d->firstLba = e.StartingLBA;
  d->media.LogicalPartition = TRUE;
  d->media.LastBlock = e.EndingLBA - e.StartingLBA;
  d->blockIo.Media = &d->media;
  d->record.PartitionType = e.PartitionTypeGUID;
  d->entry = e;
  d->path = std::move(path);
  Register(s, d.get(), {&d->blockIo, &d->diskIo});
  return d;
}

EFI_STATUS EFIAPI PartitionStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller,
                                 EFI_DEVICE_PATH_PROTOCOL *remaining) {
  StorageImpl &s = *StorageOf(This);
  UnitImpl *unit = nullptr;
  EFI_STATUS status = OpenRoot(This, controller, gEfiDiskIoProtocolGuid, &unit);
  if (status != EFI_SUCCESS) return status;
  EFI_HANDLE agent = This->DriverBindingHandle;
  void *disk = nullptr;
  if (remaining != nullptr && IsEndNode(remaining)) return EFI_SUCCESS;  // the controller only, no children
  const auto *wanted = reinterpret_cast<const HARDDRIVE_DEVICE_PATH *>(remaining);
  // The table as the unit's devices read it, taken from the medium without going through a transfer (so that
  // the children stay while the medium is out).
  std::vector<uint8_t> scratch;
  std::optional<GptRead> table = ReadGpt(unit->View(&scratch), unit->blockSize_);
  for (size_t i = 0; table && i < table->entries.size(); i++) {
    uint32_t number = table->indexes[i] + 1;
    if (wanted != nullptr && wanted->PartitionNumber != number) continue;
    std::unique_ptr<Device> d = PartitionDevice(s, *unit, table->entries[i], number);
    status = Bs()->InstallMultipleProtocolInterfaces(&d->handle, &gEfiDevicePathProtocolGuid, d->path.data(),
                                                     &gEfiBlockIoProtocolGuid, &d->blockIo, &gEfiDiskIoProtocolGuid,
                                                     &d->diskIo, &gPartitionRecordProtocolGuid, &d->record,
                                                     &gPartitionEntryProtocolGuid, &d->entry, nullptr);
    if (status != EFI_SUCCESS) {
      d->handle = nullptr;
      unit->retired_.push_back(std::move(d));
      continue;
    }
    Bs()->OpenProtocol(controller, &gEfiDiskIoProtocolGuid, &disk, agent, d->handle,
                       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    unit->devices_.push_back(std::move(d));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PartitionStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, UINTN count,
                                EFI_HANDLE *children) {
  UnitImpl *unit = StorageOf(This)->RootUnit(controller);
  if (unit == nullptr) return EFI_DEVICE_ERROR;
  EFI_HANDLE agent = This->DriverBindingHandle;
  if (count == 0) return Bs()->CloseProtocol(controller, &gEfiDiskIoProtocolGuid, agent, controller);
  bool refused = false;
  for (UINTN c = 0; c < count; c++) {
    auto &devices = unit->devices_;
    auto it = std::find_if(devices.begin() + 1, devices.end(), [&](const auto &d) { return d->handle == children[c]; });
    if (it == devices.end()) {
      refused = true;
      continue;
    }
    Device *d = it->get();
    Bs()->CloseProtocol(controller, &gEfiDiskIoProtocolGuid, agent, d->handle);
    EFI_STATUS status = Bs()->UninstallMultipleProtocolInterfaces(
        d->handle, &gEfiDevicePathProtocolGuid, d->path.data(), &gEfiBlockIoProtocolGuid, &d->blockIo,
        &gEfiDiskIoProtocolGuid, &d->diskIo, &gPartitionRecordProtocolGuid, &d->record, &gPartitionEntryProtocolGuid,
        &d->entry, nullptr);
    if (status != EFI_SUCCESS) {
      // Something on the child would not let go: the child stays a child.
      void *disk = nullptr;
      Bs()->OpenProtocol(controller, &gEfiDiskIoProtocolGuid, &disk, agent, d->handle,
                         EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      refused = true;
      continue;
    }
    // Found again: a notify of the uninstall may have changed the list.
    it = std::find_if(devices.begin() + 1, devices.end(), [&](const auto &x) { return x.get() == d; });
    d->handle = nullptr;
    unit->retired_.push_back(std::move(*it));
    devices.erase(it);
  }
  return refused ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// The driver's image handle (a Loaded Image protocol with the driver's name as its file path) and binding.
void InstallDriver(StorageImpl &s, PlatformDriver &driver, const char16_t *name, UINT32 version,
                   EFI_DRIVER_BINDING_SUPPORTED supported, EFI_DRIVER_BINDING_START start,
                   EFI_DRIVER_BINDING_STOP stop) {
  size_t bytes = (std::char_traits<char16_t>::length(name) + 1) * sizeof(char16_t);
  EFI_DEVICE_PATH_PROTOCOL node = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                                   {static_cast<UINT8>(4 + bytes), static_cast<UINT8>((4 + bytes) >> 8)}};
  AddNode(driver.path, &node, sizeof node);
  AddNode(driver.path, name, bytes);
  EndPath(driver.path);
  driver.storage = &s;
  driver.loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  driver.loaded.SystemTable = s.phone_.SystemTable();
  driver.loaded.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(driver.path.data());
  driver.loaded.ImageCodeType = EfiBootServicesCode;
  driver.loaded.ImageDataType = EfiBootServicesData;
  EFI_HANDLE handle = nullptr;
  s.phone_.core().InstallProtocolInterface(&handle, gEfiLoadedImageProtocolGuid, &driver.loaded);
  driver.binding = {supported, start, stop, version, handle, handle};
  s.phone_.core().InstallProtocolInterface(&handle, gEfiDriverBindingProtocolGuid, &driver.binding);
}

// Whether the unit's children are those of its table as it reads now.
bool ChildrenFollowTable(UnitImpl &unit) {
  std::vector<uint8_t> scratch;
  std::optional<GptRead> table = ReadGpt(unit.View(&scratch), unit.blockSize_);
  size_t count = table ? table->entries.size() : 0;
  if (unit.devices_.size() != count + 1) return false;
  for (size_t i = 0; i < count; i++) {
    if (std::memcmp(&unit.devices_[i + 1]->entry, &table->entries[i], sizeof(EFI_PARTITION_ENTRY)) != 0) return false;
  }
  return true;
}

// After a committed table change, the partition children of every connected unit whose table changed are
// made again.
VOID EFIAPI TablesChanged(EFI_EVENT, VOID *context) {
  auto &s = *static_cast<StorageImpl *>(context);
  DxeCore &core = s.phone_.core();
  for (auto &unit : s.units_) {
    EFI_HANDLE root = unit->RootHandle();
    // A unit that nothing connected yet (diskIo = onConnect) stays as it is.
    if (!unit->present_ || !unit->diskIoInstalled_ || !core.IsHandle(root)) continue;
    if (ChildrenFollowTable(*unit)) continue;
    core.DisconnectController(root, s.partitionDriver_.Handle(), nullptr);
    core.ConnectController(root, nullptr, nullptr, true);
  }
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::unique_ptr<Model> InstallStorage(Phone &phone, const StorageSettings &settings) {
  const Profile &profile = phone.profile();
  auto storage = std::make_unique<StorageImpl>(phone);
  StorageImpl &s = *storage;
  DxeCore &core = phone.core();
  bool emmc = settings.type == "emmc";
  s.diskIoOnConnect_ = settings.diskIo == "onConnect";

  // The platform's own storage drivers; they make the partition children again after a committed table change.
  InstallDriver(s, s.diskIoDriver_, u"korsim-disk-io", kDiskIoDriverVersion, DiskIoSupported, DiskIoStart,
                DiskIoStop);
  InstallDriver(s, s.partitionDriver_, u"korsim-partition", kPartitionDriverVersion, PartitionSupported,
                PartitionStart, PartitionStop);
  EFI_EVENT tablesChanged = nullptr;
  core.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TablesChanged, &s,
                                     &gPartitionTableChangedEventGroupGuid, &tablesChanged);
  // At the end of a boot, a power-off loses what the volatile caches hold; at any other end the units keep
  // their power and write it back (so the device directory gets it).
  phone.OnEnd([&s](const Outcome &outcome) {
    for (auto &unit : s.units_) {
      if (outcome.kind == Outcome::Kind::PoweredOff) {
        unit->LoseCache();
      } else {
        unit->Flush();
      }
    }
  });

  for (const StorageSettings::Unit &pu : settings.units) {
    if (pu.index > 7 || (emmc && pu.index != 0)) continue;
    bool fromFile = !profile.dir.empty() && !pu.file.empty();
    auto unit = std::make_unique<UnitImpl>(s, pu, settings.blockSize,
                                           fromFile ? profile.dir / pu.file : std::filesystem::path());
    std::span<uint8_t> bytes = unit->Bytes();
    if (!profile.dir.empty()) {
      // A file of another size than the unit's (a profile made in code) gives what fits of it.
      if (fromFile && !unit->MappedFromFile()) {
        std::vector<uint8_t> content = ReadFileBytes(profile.dir / pu.file);
        if (!content.empty()) std::memcpy(bytes.data(), content.data(), std::min(content.size(), bytes.size()));
      }
    } else if (!pu.layout.partitions.empty()) {
      std::string error;
      if (!WriteGpt(bytes, unit->blockSize_, pu.layout, &error)) {
        std::fprintf(stderr, "korsim: the table of unit %u does not fit: %s\n", pu.index, error.c_str());
        std::abort();
      }
      // The utags that the factory left in the layout's utag partitions.
      if (!WriteDefaultUtags(bytes, unit->blockSize_, pu.layout, &error) ||
          !WriteDefaultSuper(bytes, unit->blockSize_, pu.layout, settings.super, &error)) {
        std::fprintf(stderr, "korsim: unit %u: %s\n", pu.index, error.c_str());
        std::abort();
      }
    }
    unit->card_ = CardRecord(emmc, *unit);

    auto root = std::make_unique<Device>();
    FillDevice(*root, *unit);
    root->cardInfo = {CARD_INFO_PROTOCOL_REVISION, GetCardInfo};
    root->firmware = {STORAGE_FIRMWARE_UPDATE_PROTOCOL_REVISION, FirmwareUpdate};
    VENDOR_DEVICE_PATH node = RootNode(emmc ? kEmmcUserRootGuid : kUfsLuRootGuids[pu.index]);
    AddNode(root->path, &node, sizeof node);
    EndPath(root->path);
    Device *d = root.get();
    Register(s, d, {&d->blockIo, &d->diskIo, &d->erase, &d->cardInfo, &d->firmware});
    unit->devices_.push_back(std::move(root));
    std::vector<std::pair<const EFI_GUID *, void *>> protocols = {{&gEfiDevicePathProtocolGuid, d->path.data()},
                                                                  {&gEfiBlockIoProtocolGuid, &d->blockIo}};
    if (pu.present) {
      protocols.push_back({&gEfiEraseBlockProtocolGuid, &d->erase});
      protocols.push_back({&gCardInfoProtocolGuid, &d->cardInfo});
      protocols.push_back({&gStorageFirmwareUpdateProtocolGuid, &d->firmware});
    }
    core.InstallMultipleProtocolInterfaces(&d->handle, protocols);
    s.units_.push_back(std::move(unit));
  }
  // The platform connects its storage before any image runs (Disk I/O, then the partition children), unless
  // the profile leaves that to the first ConnectController of a unit.
  for (auto &unit : s.units_) {
    if (unit->present_ && !s.diskIoOnConnect_) core.ConnectController(unit->RootHandle(), nullptr, nullptr, true);
  }
  return storage;
}

Storage &PhoneStorage(Phone &phone) {
  StorageImpl *storage = phone.FindModel<StorageImpl>("storage");
  if (storage == nullptr) {
    std::fprintf(stderr, "korsim: the phone has no storage\n");
    std::abort();
  }
  return *storage;
}

bool SaveStorage(Phone &phone, const std::filesystem::path &dir, std::string *error) {
  const Profile &profile = phone.profile();
  if (profile.dir.empty()) return true;
  Storage &storage = PhoneStorage(phone);
  for (const StorageSettings::Unit &pu : StorageOf(profile).units) {
    StorageUnit *unit = storage.Unit(pu.index);
    if (pu.file.empty() || unit == nullptr) continue;
    // A unit nothing wrote to or erased is as its own file left it: not even read again.
    std::error_code ec;
    bool ownFile = std::filesystem::equivalent(dir / pu.file, profile.dir / pu.file, ec);
    if (ownFile && unit->Count(StorageOp::Write) == 0 && unit->Count(StorageOp::Erase) == 0) continue;
    std::span<uint8_t> bytes = unit->Bytes();
    if (!WriteFileIfChanged(dir / pu.file, bytes.data(), bytes.size(), error)) return false;
  }
  return true;
}

}  // namespace korsim

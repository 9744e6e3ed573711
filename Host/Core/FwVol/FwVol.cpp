// The firmware-volume driver of the DXE core. It reaches the rest of the core only through the boot services
// table, as a driver image would: a protocol notify on the Firmware Volume Block protocol, HandleProtocol,
// InstallProtocolInterface, LocateProtocol for the GUIDed section extraction handlers, pool for callers.
#include "FwVol.h"

#include <Guid/FileInfo.h>
#include <Pi/PiHob.h>
#include <Protocol/DevicePath.h>
#include <Protocol/GuidedSectionExtraction.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "DxeCore.h"
#include "GuidText.h"

namespace korsim {

namespace {

EFI_GUID kFvbGuid = EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID;
EFI_GUID kFv2Guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
constexpr EFI_GUID kFileSystemInfoGuid = EFI_FILE_SYSTEM_INFO_ID;

// Nesting of GUID-defined sections beyond this is taken as a loop (a handler that hands back its input).
constexpr int kMaxNesting = 32;
// Volumes read through a block protocol are copied whole; a block device claiming more is refused.
constexpr uint64_t kMaxVolume = uint64_t{1} << 32;

FwVol *gFwVol = nullptr;

// The FV2 view of the block device's attributes: the bits both protocols share (the block-only bits go).
EFI_FV_ATTRIBUTES Fv2Attributes(EFI_FVB_ATTRIBUTES_2 fvb) {
  constexpr uint32_t kShared = 0x000000FF | 0x0000F000 | EFI_FVB2_ALIGNMENT;
  // The volume is served read-only, whatever its block device allows.
  return (fvb & kShared) & ~EFI_FV2_WRITE_STATUS;
}

uint32_t Log2(uint32_t power) {
  uint32_t n = 0;
  while ((power >>= 1) != 0) ++n;
  return n;
}

}  // namespace

// A volume in memory, served block by block (ProcessFirmwareVolume makes these).
struct FwVol::BlockDevice {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL protocol;
  const uint8_t *base;
  FvVolume volume;
  struct {
    MEMMAP_DEVICE_PATH memory;
    EFI_DEVICE_PATH_PROTOCOL end;
  } memoryPath;
  struct {
    MEDIA_FW_VOL_DEVICE_PATH volume;
    EFI_DEVICE_PATH_PROTOCOL end;
  } namePath;
  EFI_HANDLE handle = nullptr;
};

// One served volume: a copy of its bytes, read through its block protocol, and what the parser found.
struct FwVol::Volume {
  EFI_FIRMWARE_VOLUME2_PROTOCOL protocol;
  EFI_HANDLE handle;
  EFI_FVB_ATTRIBUTES_2 fvbAttributes;  // as the block device gave them when the volume was read
  bool memoryMapped;
  std::vector<uint8_t> bytes;
  FvVolume volume;
  std::string where;  // names the volume in messages
};

// What ReadSection looks for and what it found.
struct FwVol::Search {
  std::string where;  // the volume and the file, for messages
  EFI_SECTION_TYPE type;
  UINTN instance;
  std::vector<uint8_t> found;
  uint32_t authentication = 0;
};

// ---------------------------------------------------------------------------------------------------------
// The protocols' C entry points.

struct FwVol::Calls {
  static FwVol *Driver() { return gFwVol; }
  // The instance behind a protocol table this driver handed out, nullptr for any other.
  template <class Protocol>
  static auto Of(const Protocol *protocol) {
    return gFwVol != nullptr ? gFwVol->Find(protocol) : nullptr;
  }

  // Firmware Volume Block over a volume in memory: read-only.
  static EFI_STATUS EFIAPI FvbGetAttributes(CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                            EFI_FVB_ATTRIBUTES_2 *attributes) {
    BlockDevice *d = Of(This);
    if (d == nullptr || attributes == nullptr) return EFI_INVALID_PARAMETER;
    *attributes = d->volume.attributes | EFI_FVB2_MEMORY_MAPPED;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI FvbSetAttributes(CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                            EFI_FVB_ATTRIBUTES_2 *attributes) {
    BlockDevice *d = Of(This);
    if (d == nullptr || attributes == nullptr) return EFI_INVALID_PARAMETER;
    // Nothing of a volume in memory can change; the current attributes are the answer.
    *attributes = d->volume.attributes;
    return EFI_ACCESS_DENIED;
  }
  static EFI_STATUS EFIAPI FvbGetPhysicalAddress(CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                                 EFI_PHYSICAL_ADDRESS *address) {
    BlockDevice *d = Of(This);
    if (d == nullptr || address == nullptr) return EFI_INVALID_PARAMETER;
    *address = reinterpret_cast<uintptr_t>(d->base);
    return EFI_SUCCESS;
  }
  // The block's place in the volume and the blocks of its size from it on.
  static bool Locate(const BlockDevice &d, EFI_LBA lba, uint64_t *offset, UINTN *blockSize, UINTN *remaining) {
    uint64_t at = 0;
    for (const EFI_FV_BLOCK_MAP_ENTRY &run : d.volume.blocks) {
      if (lba < run.NumBlocks) {
        *offset = at + lba * run.Length;
        *blockSize = run.Length;
        *remaining = run.NumBlocks - lba;
        return true;
      }
      lba -= run.NumBlocks;
      at += uint64_t{run.NumBlocks} * run.Length;
    }
    return false;
  }
  static EFI_STATUS EFIAPI FvbGetBlockSize(CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA lba,
                                           UINTN *blockSize, UINTN *numberOfBlocks) {
    BlockDevice *d = Of(This);
    if (d == nullptr || blockSize == nullptr || numberOfBlocks == nullptr) return EFI_INVALID_PARAMETER;
    uint64_t offset = 0;
    return Locate(*d, lba, &offset, blockSize, numberOfBlocks) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI FvbRead(CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA lba, UINTN offset,
                                   UINTN *numBytes, UINT8 *buffer) {
    BlockDevice *d = Of(This);
    if (d == nullptr || numBytes == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
    uint64_t start = 0;
    UINTN blockSize = 0;
    UINTN blocks = 0;
    if (!Locate(*d, lba, &start, &blockSize, &blocks) || offset >= blockSize) {
      *numBytes = 0;
      return EFI_BAD_BUFFER_SIZE;
    }
    // A read stops at the end of its block.
    UINTN n = *numBytes <= blockSize - offset ? *numBytes : blockSize - offset;
    std::memcpy(buffer, d->base + start + offset, n);
    EFI_STATUS status = n == *numBytes ? EFI_SUCCESS : EFI_BAD_BUFFER_SIZE;
    *numBytes = n;
    return status;
  }
  static EFI_STATUS EFIAPI FvbWrite(CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, EFI_LBA, UINTN, UINTN *numBytes,
                                    UINT8 *) {
    if (numBytes != nullptr) *numBytes = 0;
    return EFI_ACCESS_DENIED;
  }
  static EFI_STATUS EFIAPI FvbEraseBlocks(CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, ...) {
    return EFI_ACCESS_DENIED;
  }

  // Firmware Volume 2.
  static EFI_STATUS EFIAPI GetVolumeAttributes(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                               EFI_FV_ATTRIBUTES *attributes) {
    Volume *v = Of(This);
    if (v == nullptr || attributes == nullptr) return EFI_INVALID_PARAMETER;
    *attributes = Fv2Attributes(v->fvbAttributes);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetVolumeAttributes(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                               EFI_FV_ATTRIBUTES *attributes) {
    Volume *v = Of(This);
    if (v == nullptr || attributes == nullptr) return EFI_INVALID_PARAMETER;
    return EFI_ACCESS_DENIED;
  }
  static bool Readable(const Volume &v) { return (v.fvbAttributes & EFI_FVB2_READ_STATUS) != 0; }
  static EFI_FV_FILE_ATTRIBUTES FileAttributes(const Volume &v, const FvFile &f) {
    EFI_FV_FILE_ATTRIBUTES a = Log2(f.alignment);
    if (f.ffsAttributes & FFS_ATTRIB_FIXED) a |= EFI_FV_FILE_ATTRIB_FIXED;
    if (v.memoryMapped) a |= EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
    return a;
  }
  static const FvFile *FindFile(const Volume &v, const EFI_GUID &name) {
    for (const FvFile &f : v.volume.files) {
      if (f.type != EFI_FV_FILETYPE_FFS_PAD && GuidEqual(f.name, name)) return &f;
    }
    return nullptr;
  }
  static EFI_STATUS EFIAPI ReadFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *name, VOID **buffer,
                                    UINTN *bufferSize, EFI_FV_FILETYPE *foundType,
                                    EFI_FV_FILE_ATTRIBUTES *fileAttributes, UINT32 *authenticationStatus) {
    Volume *v = Of(This);
    if (v == nullptr || name == nullptr || bufferSize == nullptr || foundType == nullptr || fileAttributes == nullptr ||
        authenticationStatus == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!Readable(*v)) return EFI_ACCESS_DENIED;
    const FvFile *f = FindFile(*v, *name);
    if (f == nullptr) return EFI_NOT_FOUND;
    *foundType = f->type;
    *fileAttributes = FileAttributes(*v, *f);
    *authenticationStatus = 0;
    if (buffer == nullptr) {  // only the file's size, type and attributes
      *bufferSize = f->dataSize;
      return EFI_SUCCESS;
    }
    return Driver()->Deliver(v->bytes.data() + f->data, f->dataSize, buffer, bufferSize);
  }
  static EFI_STATUS EFIAPI ReadSection(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *name,
                                       EFI_SECTION_TYPE type, UINTN instance, VOID **buffer, UINTN *bufferSize,
                                       UINT32 *authenticationStatus) {
    Volume *v = Of(This);
    if (v == nullptr || name == nullptr || buffer == nullptr || bufferSize == nullptr ||
        authenticationStatus == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!Readable(*v)) return EFI_ACCESS_DENIED;
    const FvFile *f = FindFile(*v, *name);
    if (f == nullptr || !FvFileHasSections(f->type)) return EFI_NOT_FOUND;
    const uint8_t *stream = v->bytes.data() + f->data;
    if (type == EFI_SECTION_ALL) {  // the file's whole section stream
      *authenticationStatus = 0;
      return Driver()->Deliver(stream, f->dataSize, buffer, bufferSize);
    }
    Search search{v->where + ": file " + GuidText(*name), type, instance, {}, 0};
    EFI_STATUS status = Driver()->Walk(stream, f->dataSize, 0, 0, 0, search);
    if (status != EFI_SUCCESS) return status;
    *authenticationStatus = search.authentication;
    return Driver()->Deliver(search.found.data(), search.found.size(), buffer, bufferSize);
  }
  static EFI_STATUS EFIAPI WriteFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32, EFI_FV_WRITE_POLICY,
                                     EFI_FV_WRITE_FILE_DATA *) {
    Volume *v = Of(This);
    return v == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
  }
  static EFI_STATUS EFIAPI GetNextFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *key, EFI_FV_FILETYPE *fileType,
                                       EFI_GUID *name, EFI_FV_FILE_ATTRIBUTES *attributes, UINTN *size) {
    Volume *v = Of(This);
    if (v == nullptr || key == nullptr || fileType == nullptr || name == nullptr || attributes == nullptr ||
        size == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!Readable(*v)) return EFI_ACCESS_DENIED;
    // The key holds the index of the next file to look at; zero starts the walk.
    uint64_t next = 0;
    std::memcpy(&next, key, sizeof next);
    for (; next < v->volume.files.size(); ++next) {
      const FvFile &f = v->volume.files[next];
      if (f.type == EFI_FV_FILETYPE_FFS_PAD) continue;
      if (*fileType != EFI_FV_FILETYPE_ALL && *fileType != f.type) continue;
      ++next;
      std::memcpy(key, &next, sizeof next);
      *fileType = f.type;
      *name = f.name;
      *attributes = FileAttributes(*v, f);
      *size = f.dataSize;
      return EFI_SUCCESS;
    }
    std::memcpy(key, &next, sizeof next);
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI GetInfo(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *type, UINTN *bufferSize,
                                   VOID *buffer) {
    Volume *v = Of(This);
    if (v == nullptr || type == nullptr || bufferSize == nullptr) return EFI_INVALID_PARAMETER;
    if (!GuidEqual(*type, kFileSystemInfoGuid)) return EFI_UNSUPPORTED;
    // The volume as a read-only file system without a label.
    constexpr UINTN kSize = SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(CHAR16);
    if (*bufferSize < kSize || buffer == nullptr) {
      *bufferSize = kSize;
      return EFI_BUFFER_TOO_SMALL;
    }
    EFI_FILE_SYSTEM_INFO info{};
    info.Size = kSize;
    info.ReadOnly = TRUE;
    info.VolumeSize = v->volume.length;
    info.FreeSpace = 0;
    info.BlockSize = v->volume.blocks.front().Length;
    info.VolumeLabel[0] = 0;
    std::memcpy(buffer, &info, kSize);
    *bufferSize = kSize;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetInfo(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *, UINTN, CONST VOID *) {
    Volume *v = Of(This);
    return v == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
  }
};

// ---------------------------------------------------------------------------------------------------------

FwVol::FwVol(DxeCore &core) : core_(core), bs_(core.BootServices()) { gFwVol = this; }

FwVol::~FwVol() {
  if (gFwVol == this) gFwVol = nullptr;
}

void FwVol::Report(const std::string &message) { core_.Error("firmware volume: " + message); }

FwVol::Volume *FwVol::Find(const EFI_FIRMWARE_VOLUME2_PROTOCOL *protocol) const {
  for (const auto &v : volumes_) {
    if (&v->protocol == protocol) return v.get();
  }
  return nullptr;
}

FwVol::BlockDevice *FwVol::Find(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *protocol) const {
  for (const auto &d : devices_) {
    if (&d->protocol == protocol) return d.get();
  }
  return nullptr;
}

EFI_STATUS FwVol::Deliver(const uint8_t *data, size_t size, void **buffer, UINTN *bufferSize) {
  if (*buffer == nullptr) {
    EFI_STATUS status = bs_->AllocatePool(EfiBootServicesData, size, buffer);
    if (EFI_ERROR(status)) {
      *buffer = nullptr;
      return EFI_OUT_OF_RESOURCES;
    }
    if (size != 0) std::memcpy(*buffer, data, size);
    *bufferSize = size;
    return EFI_SUCCESS;
  }
  // A caller's buffer takes what fits; the size needed comes back either way.
  const size_t n = *bufferSize < size ? *bufferSize : size;
  if (n != 0) std::memcpy(*buffer, data, n);
  *bufferSize = size;
  return n < size ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

// Depth first through the stream: each section is matched before what it encapsulates. GUID-defined sections
// open through the extraction handler installed under their definition GUID; without one, a section that
// needs no processing is read in place and one that does is passed over.
EFI_STATUS FwVol::Walk(const uint8_t *stream, size_t size, uint32_t aggregate, uint32_t local, int depth,
                       Search &search) {
  std::vector<FvSection> sections;
  std::string error;
  if (!ParseSections(stream, size, &sections, &error)) {
    Report(search.where + ": " + error);
    return EFI_VOLUME_CORRUPTED;
  }
  for (const FvSection &s : sections) {
    const uint8_t *section = stream + s.offset;
    if (s.type == search.type) {
      if (search.instance == 0) {
        search.found.assign(section + s.headerSize, section + s.size);
        search.authentication = aggregate | local;
        return EFI_SUCCESS;
      }
      --search.instance;
    }
    if (s.type != EFI_SECTION_GUID_DEFINED) continue;
    if (depth + 1 > kMaxNesting) {
      Report(search.where + ": GUID-defined sections nest deeper than " + std::to_string(kMaxNesting));
      return EFI_VOLUME_CORRUPTED;
    }
    EFI_GUID definition = s.definition;
    void *handler = nullptr;
    EFI_STATUS status = EFI_NOT_FOUND;
    // A handler is whatever is installed under the definition GUID; the protocols of the volumes themselves
    // never are one, whatever a section names.
    const bool ownProtocol =
        GuidEqual(definition, kFv2Guid) || GuidEqual(definition, kFvbGuid) || GuidEqual(definition, kDevicePathGuid);
    if (!ownProtocol && !EFI_ERROR(bs_->LocateProtocol(&definition, nullptr, &handler)) && handler != nullptr) {
      auto *extraction = static_cast<EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *>(handler);
      void *out = nullptr;
      UINTN outSize = 0;
      UINT32 auth = 0;
      status = extraction->ExtractSection(extraction, section, &out, &outSize, &auth);
      if (EFI_ERROR(status)) {
        Report(search.where + ": the extraction handler of " + GuidText(definition) + " refused a section (" +
               HexText(status) + ")");
        return status;
      }
      // The handler's status counts only where the section says it is valid.
      if ((s.guidedAttributes & EFI_GUIDED_SECTION_AUTH_STATUS_VALID) == 0) auth = 0;
      std::vector<uint8_t> inner;
      if (out != nullptr) {
        inner.assign(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + outSize);
        bs_->FreePool(out);
      }
      status = Walk(inner.data(), inner.size(), aggregate | (auth & EFI_AUTH_STATUS_ALL),
                    auth & (EFI_AUTH_STATUS_ALL << 16), depth + 1, search);
    } else if ((s.guidedAttributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) == 0) {
      status = Walk(section + s.dataOffset, s.size - s.dataOffset, aggregate, 0, depth + 1, search);
    }
    if (status != EFI_NOT_FOUND) return status;
  }
  return EFI_NOT_FOUND;
}

// Puts a Firmware Volume 2 protocol on a handle with a block protocol whose volume is sound.
void FwVol::Serve(EFI_HANDLE handle) {
  void *existing = nullptr;
  if (!EFI_ERROR(bs_->HandleProtocol(handle, &kFv2Guid, &existing))) return;  // served already
  void *interface = nullptr;
  if (EFI_ERROR(bs_->HandleProtocol(handle, &kFvbGuid, &interface)) || interface == nullptr) return;
  auto *fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *>(interface);

  auto v = std::make_unique<Volume>();
  v->handle = handle;
  v->fvbAttributes = 0;
  EFI_PHYSICAL_ADDRESS address = 0;
  if (EFI_ERROR(fvb->GetAttributes(fvb, &v->fvbAttributes))) v->fvbAttributes = 0;
  v->memoryMapped = (v->fvbAttributes & EFI_FVB2_MEMORY_MAPPED) != 0;
  if (v->memoryMapped && !EFI_ERROR(fvb->GetPhysicalAddress(fvb, &address))) {
    v->where = "volume at " + HexText(address);
  } else {
    v->where = "volume on a block device";
  }
  // The volume's bytes, block by block, until the length its header gives.
  uint64_t wanted = sizeof(EFI_FIRMWARE_VOLUME_HEADER);
  bool headerRead = false;
  for (EFI_LBA lba = 0; v->bytes.size() < wanted; ++lba) {
    UINTN blockSize = 0;
    UINTN blocks = 0;
    if (EFI_ERROR(fvb->GetBlockSize(fvb, lba, &blockSize, &blocks)) || blockSize == 0 ||
        blockSize > kMaxVolume - v->bytes.size()) {
      Report(v->where + ": its block device ends at block " + std::to_string(lba) + ", after " +
             HexText(v->bytes.size()) + " of " + HexText(wanted) + " bytes");
      return;
    }
    const size_t at = v->bytes.size();
    v->bytes.resize(at + blockSize);
    UINTN n = blockSize;
    EFI_STATUS status = fvb->Read(fvb, lba, 0, &n, v->bytes.data() + at);
    if (EFI_ERROR(status) || n != blockSize) {
      Report(v->where + ": block " + std::to_string(lba) + " cannot be read (" + HexText(status) + ")");
      return;
    }
    if (!headerRead && v->bytes.size() >= offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature)) {
      headerRead = true;
      uint64_t length = 0;
      std::memcpy(&length, v->bytes.data() + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), sizeof length);
      if (length > kMaxVolume) {
        Report(v->where + ": volume length " + HexText(length) + " is beyond what a block device can hold here");
        return;
      }
      wanted = length > wanted ? length : wanted;
    }
  }
  std::string error;
  if (!ParseVolume(v->bytes.data(), v->bytes.size(), &v->volume, &error)) {
    Report(v->where + ": " + error);
    return;
  }
  EFI_FIRMWARE_VOLUME2_PROTOCOL &p = v->protocol;
  p.GetVolumeAttributes = Calls::GetVolumeAttributes;
  p.SetVolumeAttributes = Calls::SetVolumeAttributes;
  p.ReadFile = Calls::ReadFile;
  p.ReadSection = Calls::ReadSection;
  p.WriteFile = Calls::WriteFile;
  p.GetNextFile = Calls::GetNextFile;
  p.KeySize = sizeof(uint64_t);
  p.ParentHandle = nullptr;
  p.GetInfo = Calls::GetInfo;
  p.SetInfo = Calls::SetInfo;
  Volume *served = v.get();
  volumes_.push_back(std::move(v));
  EFI_HANDLE h = handle;
  if (EFI_ERROR(bs_->InstallProtocolInterface(&h, &kFv2Guid, EFI_NATIVE_INTERFACE, &served->protocol))) {
    Report(served->where + ": the Firmware Volume 2 protocol cannot be installed");
  }
}

void EFIAPI FwVol::OnBlockDevice(EFI_EVENT, void *context) {
  auto *self = static_cast<FwVol *>(context);
  for (;;) {
    EFI_HANDLE handle = nullptr;
    UINTN size = sizeof handle;
    if (EFI_ERROR(self->bs_->LocateHandle(ByRegisterNotify, nullptr, self->registration_, &size, &handle))) break;
    self->Serve(handle);
  }
}

void FwVol::Start(const void *hobList, const std::function<const void *(uint64_t)> &toPointer) {
  if (event_ == nullptr &&
      !EFI_ERROR(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnBlockDevice, this, &event_))) {
    bs_->RegisterProtocolNotify(&kFvbGuid, event_, &registration_);
    // Block devices that came before the driver.
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    if (!EFI_ERROR(bs_->LocateHandleBuffer(ByProtocol, &kFvbGuid, nullptr, &count, &handles))) {
      for (UINTN i = 0; i < count; ++i) Serve(handles[i]);
      bs_->FreePool(handles);
    }
  }
  if (hobList == nullptr) return;
  for (auto *hob = static_cast<const uint8_t *>(hobList);;) {
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, hob, sizeof header);
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header.HobLength < sizeof header) break;
    if (header.HobType == EFI_HOB_TYPE_FV && header.HobLength >= sizeof(EFI_HOB_FIRMWARE_VOLUME)) {
      EFI_HOB_FIRMWARE_VOLUME fv;
      std::memcpy(&fv, hob, sizeof fv);
      EFI_HANDLE handle = nullptr;
      EFI_STATUS status = ProcessFirmwareVolume(toPointer(fv.BaseAddress), fv.Length, &handle);
      if (EFI_ERROR(status)) {
        Report("the FV HOB's volume at " + HexText(fv.BaseAddress) + " is not processed (" + HexText(status) + ")");
      }
    }
    hob += header.HobLength;
  }
}

EFI_STATUS FwVol::ProcessFirmwareVolume(const void *header, size_t size, EFI_HANDLE *handle) {
  if (header == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  auto d = std::make_unique<BlockDevice>();
  d->base = static_cast<const uint8_t *>(header);
  const std::string where = "volume at " + HexText(reinterpret_cast<uintptr_t>(header)) + ": ";
  std::string error;
  // A refused volume leaves nothing behind: the caller may free its buffer at once.
  if (!ParseVolume(d->base, size, &d->volume, &error)) {
    Report(where + error);
    return EFI_VOLUME_CORRUPTED;
  }
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL &p = d->protocol;
  p.GetAttributes = Calls::FvbGetAttributes;
  p.SetAttributes = Calls::FvbSetAttributes;
  p.GetPhysicalAddress = Calls::FvbGetPhysicalAddress;
  p.GetBlockSize = Calls::FvbGetBlockSize;
  p.Read = Calls::FvbRead;
  p.Write = Calls::FvbWrite;
  p.EraseBlocks = Calls::FvbEraseBlocks;
  p.ParentHandle = nullptr;
  // A named volume is known by its name, another by where it lies.
  void *path = nullptr;
  auto end = [](EFI_DEVICE_PATH_PROTOCOL *node) {
    *node = EFI_DEVICE_PATH_PROTOCOL{
        END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}};
  };
  if (d->volume.hasName) {
    d->namePath.volume.Header = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, {sizeof(MEDIA_FW_VOL_DEVICE_PATH), 0}};
    d->namePath.volume.FvName = d->volume.name;
    end(&d->namePath.end);
    path = &d->namePath;
  } else {
    d->memoryPath.memory.Header = {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, {sizeof(MEMMAP_DEVICE_PATH), 0}};
    d->memoryPath.memory.MemoryType = EfiMemoryMappedIO;
    d->memoryPath.memory.StartingAddress = reinterpret_cast<uintptr_t>(header);
    d->memoryPath.memory.EndingAddress = reinterpret_cast<uintptr_t>(header) + d->volume.length - 1;
    end(&d->memoryPath.end);
    path = &d->memoryPath;
  }
  BlockDevice *device = d.get();
  devices_.push_back(std::move(d));
  EFI_HANDLE h = nullptr;
  EFI_STATUS status =
      bs_->InstallMultipleProtocolInterfaces(&h, &kFvbGuid, &device->protocol, &kDevicePathGuid, path, nullptr);
  if (EFI_ERROR(status)) {
    devices_.pop_back();
    return status == EFI_ALREADY_STARTED ? EFI_ALREADY_STARTED : EFI_OUT_OF_RESOURCES;
  }
  device->handle = h;
  *handle = h;
  return EFI_SUCCESS;
}

}  // namespace korsim

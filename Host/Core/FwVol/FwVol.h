// Firmware volumes in the DXE core: the parser of volumes, files and sections (outside data: every damaged
// input is refused with a message, nothing is read past what the input holds), the Firmware Volume 2
// protocol on every handle with a Firmware Volume Block protocol, ProcessFirmwareVolume, and the volumes the
// earlier stage hands over in FV HOBs.
#pragma once

#include <Pi/PiFirmwareFile.h>
#include <Pi/PiFirmwareVolume.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/FirmwareVolumeBlock.h>
#include <Uefi.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DxeCoreInternal.h"

namespace korsim {

class DxeCore;

// ---- The parser ----

struct FvFile {
  EFI_GUID name;
  EFI_FV_FILETYPE type;
  EFI_FFS_FILE_ATTRIBUTES ffsAttributes;
  uint32_t alignment;  // of the file's data, in bytes
  size_t header;       // offset of the file header in the volume
  size_t data;         // offset of the file's data in the volume
  size_t dataSize;
};

struct FvVolume {
  EFI_FVB_ATTRIBUTES_2 attributes = 0;
  uint64_t length = 0;
  bool ffs3 = false;
  bool hasName = false;  // an extended header names the volume
  EFI_GUID name{};
  std::vector<EFI_FV_BLOCK_MAP_ENTRY> blocks;  // without the terminating entry
  std::vector<FvFile> files;                   // the present files, pad files included, in volume order
};

// Checks the volume header: signature, revision, file system, length, header checksum, block map, extended
// header (the checksum left out when `checksum` is false). `size` is what the caller holds of the volume; the
// volume's length may not exceed it.
bool ParseVolumeHeader(const uint8_t *data, size_t size, FvVolume *volume, std::string *error, bool checksum = true);
// The header and then every file: header checksum, state, size, data checksum, data alignment.
bool ParseVolume(const uint8_t *data, size_t size, FvVolume *volume, std::string *error);

struct FvSection {
  EFI_SECTION_TYPE type;
  size_t offset;      // of the section header in the stream
  size_t size;        // of the whole section
  size_t headerSize;  // of the common header (4, or 8 for the large form)
  // GUID-defined sections: their definition, attributes and where their own data starts (from the section).
  EFI_GUID definition;
  uint16_t guidedAttributes;
  uint16_t dataOffset;
};

// The sections of one section stream (a file's data or what a GUID-defined section holds), each 4-byte
// aligned from the stream's start.
bool ParseSections(const uint8_t *data, size_t size, std::vector<FvSection> *sections, std::string *error);

// Whether a file of this type holds a section stream (raw and pad files hold bytes only).
bool FvFileHasSections(EFI_FV_FILETYPE type);

// ---- The driver ----

class FwVol {
 public:
  explicit FwVol(DxeCore &core);
  ~FwVol();
  FwVol(const FwVol &) = delete;
  FwVol &operator=(const FwVol &) = delete;

  // Serves every handle that has or later gets a Firmware Volume Block protocol, then processes the volumes
  // of the HOB list's FV HOBs (nullptr: none); toPointer turns a HOB's physical address into a pointer.
  void Start(const void *hobList, const std::function<const void *(uint64_t)> &toPointer);
  EFI_STATUS ProcessFirmwareVolume(const void *header, size_t size, EFI_HANDLE *handle);

 private:
  struct BlockDevice;
  struct Volume;
  struct Search;
  struct Calls;
  friend struct Calls;

  void Serve(EFI_HANDLE handle);
  static void EFIAPI OnBlockDevice(EFI_EVENT event, void *context);
  Volume *Find(const EFI_FIRMWARE_VOLUME2_PROTOCOL *protocol) const;
  BlockDevice *Find(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *protocol) const;
  EFI_STATUS Walk(const uint8_t *stream, size_t size, uint32_t aggregate, uint32_t local, int depth, Search &search);
  EFI_STATUS Deliver(const uint8_t *data, size_t size, void **buffer, UINTN *bufferSize);
  void Report(const std::string &message);

  DxeCore &core_;
  EFI_BOOT_SERVICES *bs_;
  EFI_EVENT event_ = nullptr;
  void *registration_ = nullptr;
  std::vector<std::unique_ptr<BlockDevice>> devices_;
  std::vector<std::unique_ptr<Volume>> volumes_;
};

}  // namespace korsim

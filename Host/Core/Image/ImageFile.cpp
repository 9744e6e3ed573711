// LoadImage's reading of an image file from a device path: firmware volumes, simple file systems, Load File 2
// and Load File, in that order, each found with LocateDevicePath.
#include <Guid/FileInfo.h>
#include <Pi/PiFirmwareFile.h>
#include <Protocol/DevicePath.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadFile.h>
#include <Protocol/LoadFile2.h>
#include <Protocol/SimpleFileSystem.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "DxeCore.h"
#include "DxeCoreInternal.h"
#include "ImageInternal.h"

namespace korsim::image {

namespace {

uint8_t NodeType(const EFI_DEVICE_PATH_PROTOCOL *node) { return node->Type; }
uint8_t NodeSubType(const EFI_DEVICE_PATH_PROTOCOL *node) { return node->SubType; }
// The length is stored low byte first, so the bytes 0x2C 0x01 give 0x012C, a node of 300 bytes. It
// counts the four header bytes too.
size_t NodeLength(const EFI_DEVICE_PATH_PROTOCOL *node) { return node->Length[0] | size_t{node->Length[1]} << 8; }
bool IsEnd(const EFI_DEVICE_PATH_PROTOCOL *node) { return NodeType(node) == END_DEVICE_PATH_TYPE; }
// Steps by the node's own length, so a walk ends only on a well-formed path: a length of 0 would
// return the same node again. ReadFileFromPath requires such a path from its caller.
const EFI_DEVICE_PATH_PROTOCOL *Next(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const uint8_t *>(node) +
                                                            NodeLength(node));
}
bool IsFileName(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return NodeType(node) == MEDIA_DEVICE_PATH && NodeSubType(node) == MEDIA_FILEPATH_DP;
}
// The name a file-name node holds (its CHAR16s up to the first null or the node's end).
std::u16string FileName(const EFI_DEVICE_PATH_PROTOCOL *node) {
  // A node of 14 bytes has 10 bytes after its 4-byte header, so it holds 5 characters; the
  // division drops an odd last byte. The characters are copied out because nodes are packed and
  // may lie at an address unfit for char16_t.
  size_t count = (NodeLength(node) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(char16_t);
  std::u16string name(count, u'\0');
  std::memcpy(name.data(), reinterpret_cast<const uint8_t *>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL),
              count * sizeof(char16_t));
  // Without a null, find gives npos and substr keeps the whole name.
  return name.substr(0, name.find(u'\0'));
}

// The handle nearest the path's end that carries `protocol`, with the rest of the path.
bool Locate(DxeCore &core, const EFI_GUID &protocol, EFI_DEVICE_PATH_PROTOCOL *path, EFI_HANDLE *device,
            EFI_DEVICE_PATH_PROTOCOL **remaining) {
  // LocateDevicePath moves the pointer it is given, so it works on a copy. The outputs are written
  // only on success, which lets callers try one protocol after another without losing what they
  // had set before.
  EFI_DEVICE_PATH_PROTOCOL *rest = path;
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(core.BootServices()->LocateDevicePath(const_cast<EFI_GUID *>(&protocol), &rest, &handle))) {
    return false;
  }
  *device = handle;
  *remaining = rest;
  return true;
}

// Callers pass a handle that Locate has just found for the same protocol, and use the pointer at
// once. T must match the GUID, since the cast from void cannot check it.
template <typename T>
T *Interface(DxeCore &core, EFI_HANDLE handle, const EFI_GUID &protocol) {
  void *interface = nullptr;
  core.BootServices()->HandleProtocol(handle, const_cast<EFI_GUID *>(&protocol), &interface);
  return static_cast<T *>(interface);
}

// Takes a pool buffer a protocol handed out into `bytes` and frees it.
void TakePool(DxeCore &core, void *buffer, UINTN size, std::vector<uint8_t> *bytes) {
  const auto *data = static_cast<const uint8_t *>(buffer);
  // The bytes must be copied before the buffer goes back to the pool.
  bytes->assign(data, data + size);
  core.BootServices()->FreePool(buffer);
}

EFI_STATUS ReadSection(DxeCore &core, EFI_FIRMWARE_VOLUME2_PROTOCOL *fv, const EFI_GUID &name, EFI_SECTION_TYPE type,
                       std::vector<uint8_t> *bytes) {
  // A null buffer asks the volume to allocate the section's memory itself, which makes it ours to
  // free; TakePool does that. The 0 in the call picks the first section of this type.
  void *buffer = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  EFI_STATUS status = fv->ReadSection(fv, &name, type, 0, &buffer, &size, &authentication);
  if (EFI_ERROR(status)) return status;
  TakePool(core, buffer, size, bytes);
  return EFI_SUCCESS;
}

// A file node on a volume: the file's PE32 section. A file-name node on a volume names nothing (firmware does
// not look names up in the files' UI sections), and a file without a PE32 section holds no image.
EFI_STATUS ReadFromVolume(DxeCore &core, EFI_HANDLE device, const EFI_DEVICE_PATH_PROTOCOL *node,
                          std::vector<uint8_t> *bytes) {
  auto *fv = Interface<EFI_FIRMWARE_VOLUME2_PROTOCOL>(core, device, gEfiFirmwareVolume2ProtocolGuid);
  // The length check covers the GUID read below: 4 header bytes and 16 GUID bytes make 20. A path
  // that stops at the volume has an end node here and also gives EFI_NOT_FOUND.
  if (NodeType(node) != MEDIA_DEVICE_PATH || NodeSubType(node) != MEDIA_PIWG_FW_FILE_DP ||
      NodeLength(node) < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
    return EFI_NOT_FOUND;
  }
  EFI_GUID name;
  std::memcpy(&name, reinterpret_cast<const uint8_t *>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof(name));
  EFI_STATUS status = ReadSection(core, fv, name, EFI_SECTION_PE32, bytes);
  // EFI_NOT_FOUND can mean that the file is missing or that it has no PE32 section, so a second
  // query tells the two apart. Success and other errors are already final.
  if (status != EFI_NOT_FOUND) return status;
  // Without a buffer ReadFile only says whether the file is there (with its type, attributes and size).
  UINTN size = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 authentication = 0;
  return EFI_ERROR(fv->ReadFile(fv, &name, nullptr, &size, &type, &attributes, &authentication)) ? EFI_NOT_FOUND
                                                                                                  : EFI_UNSUPPORTED;
}

EFI_STATUS ReadFromFileSystem(DxeCore &core, EFI_HANDLE device, const EFI_DEVICE_PATH_PROTOCOL *node,
                              std::vector<uint8_t> *bytes) {
  auto *fs = Interface<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(core, device, gEfiSimpleFileSystemProtocolGuid);
  if (IsEnd(node)) return EFI_NOT_FOUND;  // the volume itself is no file
  EFI_FILE_PROTOCOL *file = nullptr;
  // OpenVolume gives the root directory, from which the first name is opened.
  EFI_STATUS status = fs->OpenVolume(fs, &file);
  if (EFI_ERROR(status)) return status;
  // Each node is opened relative to the one before: for the nodes "EFI" and "a.efi", the root
  // opens "EFI", which then opens "a.efi".
  for (; !IsEnd(node); node = Next(node)) {
    if (!IsFileName(node)) {
      file->Close(file);
      return EFI_NOT_FOUND;
    }
    std::u16string name = FileName(node);
    EFI_FILE_PROTOCOL *next = nullptr;
    status = file->Open(file, &next, reinterpret_cast<CHAR16 *>(name.data()), EFI_FILE_MODE_READ, 0);
    // The parent is closed before the status is looked at, so a failed open leaves nothing open
    // and a good one leaves just the new file.
    file->Close(file);
    if (EFI_ERROR(status)) return status;
    file = next;
  }
  // The file's size from its information record, then one read of it all.
  EFI_GUID infoGuid = EFI_FILE_INFO_ID;
  // The record ends with the file's name, so its size varies. The extra 512 bytes hold 256
  // characters, the null included; for a longer name GetInfo reports the size it needs and is
  // asked once more.
  std::vector<uint8_t> info(SIZE_OF_EFI_FILE_INFO + 512);
  UINTN infoSize = info.size();
  status = file->GetInfo(file, &infoGuid, &infoSize, info.data());
  if (status == EFI_BUFFER_TOO_SMALL && infoSize > info.size()) {
    info.resize(infoSize);
    status = file->GetInfo(file, &infoGuid, &infoSize, info.data());
  }
  // A record shorter than its fixed part cannot be relied on to hold FileSize, so it counts as a
  // device error.
  if (!EFI_ERROR(status) && infoSize < SIZE_OF_EFI_FILE_INFO) status = EFI_DEVICE_ERROR;
  UINT64 fileSize = 0;
  if (!EFI_ERROR(status)) {
    std::memcpy(&fileSize, info.data() + offsetof(EFI_FILE_INFO, FileSize), sizeof(fileSize));
    // The limit is checked before memory is taken for the file. Exactly 4 GiB still passes, one
    // byte more does not.
    if (fileSize > (UINT64{1} << 32)) status = EFI_OUT_OF_RESOURCES;
  }
  if (!EFI_ERROR(status)) {
    bytes->assign(fileSize, 0);
    UINTN size = fileSize;
    status = file->Read(file, &size, bytes->data());
    // Read sets size to the bytes it delivered, so a short read shrinks the result; the min keeps
    // a larger answer from growing it.
    bytes->resize(std::min<UINTN>(size, fileSize));
  }
  file->Close(file);
  return status;
}

EFI_STATUS ReadFromLoadFile(DxeCore &core, EFI_LOAD_FILE_PROTOCOL *loadFile, EFI_DEVICE_PATH_PROTOCOL *remaining,
                            BOOLEAN bootPolicy, std::vector<uint8_t> *bytes) {
  UINTN size = 0;
  EFI_STATUS status = loadFile->LoadFile(loadFile, remaining, bootPolicy, &size, nullptr);
  // The first call has no buffer and should fail with EFI_BUFFER_TOO_SMALL, leaving the needed
  // size. Success here would mean that no file was delivered, so it becomes EFI_LOAD_ERROR.
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(status) ? status : EFI_LOAD_ERROR;
  void *buffer = nullptr;
  status = core.BootServices()->AllocatePool(EfiBootServicesData, size, &buffer);
  if (EFI_ERROR(status)) return status;
  status = loadFile->LoadFile(loadFile, remaining, bootPolicy, &size, buffer);
  if (EFI_ERROR(status)) {
    core.BootServices()->FreePool(buffer);
    return status;
  }
  TakePool(core, buffer, size, bytes);
  return EFI_SUCCESS;
}

}  // namespace

// The first protocol found on the path decides. If a volume is found but lacks the file, its error
// is returned and the file system is not tried.
EFI_STATUS ReadFileFromPath(DxeCore &core, BOOLEAN bootPolicy, EFI_DEVICE_PATH_PROTOCOL *path, FileSource *out) {
  EFI_HANDLE device = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *rest = nullptr;
  EFI_STATUS status;
  if (Locate(core, gEfiFirmwareVolume2ProtocolGuid, path, &device, &rest)) {
    status = ReadFromVolume(core, device, rest, &out->bytes);
  } else if (Locate(core, gEfiSimpleFileSystemProtocolGuid, path, &device, &rest)) {
    status = ReadFromFileSystem(core, device, rest, &out->bytes);
  } else if (!bootPolicy && Locate(core, gEfiLoadFile2ProtocolGuid, path, &device, &rest)) {
    // Load File 2 shares Load File's interface layout and differs in its GUID, so one reader
    // serves both.
    status = ReadFromLoadFile(core, Interface<EFI_LOAD_FILE_PROTOCOL>(core, device, gEfiLoadFile2ProtocolGuid), rest,
                              FALSE, &out->bytes);
  } else if (Locate(core, gEfiLoadFileProtocolGuid, path, &device, &rest)) {
    status = ReadFromLoadFile(core, Interface<EFI_LOAD_FILE_PROTOCOL>(core, device, gEfiLoadFileProtocolGuid), rest,
                              bootPolicy, &out->bytes);
  } else {
    return EFI_NOT_FOUND;
  }
  if (EFI_ERROR(status)) {
    // A failed read may have left part of the file in bytes; device and remaining are still unset.
    out->bytes.clear();
    return status;
  }
  out->device = device;
  // This points into the caller's path and is valid only as long as that path is.
  out->remaining = rest;
  return EFI_SUCCESS;
}

// Reads no file and reports no failure. The values set first survive when nothing matches, because
// Locate leaves its outputs alone on failure. The plain device-path protocol comes last, so a
// handle with a file protocol wins over one that has just a path.
void LocateDevice(DxeCore &core, EFI_DEVICE_PATH_PROTOCOL *path, FileSource *out) {
  out->device = nullptr;
  out->remaining = path;
  for (const EFI_GUID *protocol : std::initializer_list<const EFI_GUID *>{&gEfiFirmwareVolume2ProtocolGuid, &gEfiSimpleFileSystemProtocolGuid,
                                   &gEfiLoadFile2ProtocolGuid, &gEfiLoadFileProtocolGuid, &kDevicePathGuid}) {
    if (Locate(core, *protocol, path, &out->device, &out->remaining)) return;
  }
}

}  // namespace korsim::image

// LoadImage's reading of an image file from a device path: firmware volumes, simple file systems, Load File 2
// and Load File, in that order, each found with LocateDevicePath.
#include <Pi/PiFirmwareFile.h>
#include <Protocol/DevicePath.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadFile.h>
#include <Protocol/LoadFile2.h>
#include <Protocol/SimpleFileSystem.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "DxeCore.h"
#include "DxeCoreInternal.h"
#include "ImageInternal.h"

namespace korsim::image {

namespace {

uint8_t NodeType(const EFI_DEVICE_PATH_PROTOCOL *node) { return node->Type; }
uint8_t NodeSubType(const EFI_DEVICE_PATH_PROTOCOL *node) { return node->SubType; }
size_t NodeLength(const EFI_DEVICE_PATH_PROTOCOL *node) { return node->Length[0] | size_t{node->Length[1]} << 8; }
bool IsEnd(const EFI_DEVICE_PATH_PROTOCOL *node) { return NodeType(node) == END_DEVICE_PATH_TYPE; }
const EFI_DEVICE_PATH_PROTOCOL *Next(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const uint8_t *>(node) +
                                                            NodeLength(node));
}
bool IsFileName(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return NodeType(node) == MEDIA_DEVICE_PATH && NodeSubType(node) == MEDIA_FILEPATH_DP;
}
// The name a file-name node holds (its CHAR16s up to the first null or the node's end).
std::u16string FileName(const EFI_DEVICE_PATH_PROTOCOL *node) {
  size_t count = (NodeLength(node) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(char16_t);
  std::u16string name(count, u'\0');
  std::memcpy(name.data(), reinterpret_cast<const uint8_t *>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL),
              count * sizeof(char16_t));
  return name.substr(0, name.find(u'\0'));
}

// The handle nearest the path's end that carries `protocol`, with the rest of the path.
bool Locate(DxeCore &core, const EFI_GUID &protocol, EFI_DEVICE_PATH_PROTOCOL *path, EFI_HANDLE *device,
            EFI_DEVICE_PATH_PROTOCOL **remaining) {
  EFI_DEVICE_PATH_PROTOCOL *rest = path;
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(core.BootServices()->LocateDevicePath(const_cast<EFI_GUID *>(&protocol), &rest, &handle))) {
    return false;
  }
  *device = handle;
  *remaining = rest;
  return true;
}

template <typename T>
T *Interface(DxeCore &core, EFI_HANDLE handle, const EFI_GUID &protocol) {
  void *interface = nullptr;
  core.BootServices()->HandleProtocol(handle, const_cast<EFI_GUID *>(&protocol), &interface);
  return static_cast<T *>(interface);
}

// Takes a pool buffer a protocol handed out into `bytes` and frees it.
void TakePool(DxeCore &core, void *buffer, UINTN size, std::vector<uint8_t> *bytes) {
  const auto *data = static_cast<const uint8_t *>(buffer);
  bytes->assign(data, data + size);
  core.BootServices()->FreePool(buffer);
}

EFI_STATUS ReadSection(DxeCore &core, EFI_FIRMWARE_VOLUME2_PROTOCOL *fv, const EFI_GUID &name, EFI_SECTION_TYPE type,
                       std::vector<uint8_t> *bytes) {
  void *buffer = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  EFI_STATUS status = fv->ReadSection(fv, &name, type, 0, &buffer, &size, &authentication);
  if (EFI_ERROR(status)) return status;
  TakePool(core, buffer, size, bytes);
  return EFI_SUCCESS;
}

// A file-name node on a volume: the file whose UI section holds that name.
EFI_STATUS FindByUiName(DxeCore &core, EFI_FIRMWARE_VOLUME2_PROTOCOL *fv, const std::u16string &wanted,
                        EFI_GUID *found) {
  std::vector<uint8_t> key(fv->KeySize, 0);
  for (;;) {
    EFI_FV_FILETYPE type = EFI_FV_FILETYPE_ALL;
    EFI_GUID name;
    EFI_FV_FILE_ATTRIBUTES attributes = 0;
    UINTN size = 0;
    EFI_STATUS status = fv->GetNextFile(fv, key.data(), &type, &name, &attributes, &size);
    if (status == EFI_NOT_FOUND) return EFI_NOT_FOUND;
    if (EFI_ERROR(status)) return status;
    std::vector<uint8_t> ui;
    if (EFI_ERROR(ReadSection(core, fv, name, EFI_SECTION_USER_INTERFACE, &ui))) continue;
    std::u16string text(ui.size() / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), ui.data(), text.size() * sizeof(char16_t));
    if (text.substr(0, text.find(u'\0')) == wanted) {
      *found = name;
      return EFI_SUCCESS;
    }
  }
}

EFI_STATUS ReadFromVolume(DxeCore &core, EFI_HANDLE device, const EFI_DEVICE_PATH_PROTOCOL *node,
                          std::vector<uint8_t> *bytes) {
  auto *fv = Interface<EFI_FIRMWARE_VOLUME2_PROTOCOL>(core, device, gEfiFirmwareVolume2ProtocolGuid);
  EFI_GUID name;
  if (NodeType(node) == MEDIA_DEVICE_PATH && NodeSubType(node) == MEDIA_PIWG_FW_FILE_DP &&
      NodeLength(node) >= sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
    std::memcpy(&name, reinterpret_cast<const uint8_t *>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof(name));
  } else if (IsFileName(node)) {
    EFI_STATUS status = FindByUiName(core, fv, FileName(node), &name);
    if (EFI_ERROR(status)) return status;
  } else {
    return EFI_NOT_FOUND;
  }
  return ReadSection(core, fv, name, EFI_SECTION_PE32, bytes);
}

EFI_STATUS ReadFromFileSystem(DxeCore &core, EFI_HANDLE device, const EFI_DEVICE_PATH_PROTOCOL *node,
                              std::vector<uint8_t> *bytes) {
  auto *fs = Interface<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(core, device, gEfiSimpleFileSystemProtocolGuid);
  if (IsEnd(node)) return EFI_NOT_FOUND;  // the volume itself is no file
  EFI_FILE_PROTOCOL *file = nullptr;
  EFI_STATUS status = fs->OpenVolume(fs, &file);
  if (EFI_ERROR(status)) return status;
  for (; !IsEnd(node); node = Next(node)) {
    if (!IsFileName(node)) {
      file->Close(file);
      return EFI_NOT_FOUND;
    }
    std::u16string name = FileName(node);
    EFI_FILE_PROTOCOL *next = nullptr;
    status = file->Open(file, &next, reinterpret_cast<CHAR16 *>(name.data()), EFI_FILE_MODE_READ, 0);
    file->Close(file);
    if (EFI_ERROR(status)) return status;
    file = next;
  }
  bytes->clear();
  for (;;) {
    uint8_t chunk[64 * 1024];
    UINTN size = sizeof(chunk);
    status = file->Read(file, &size, chunk);
    if (EFI_ERROR(status) || size == 0) break;
    bytes->insert(bytes->end(), chunk, chunk + std::min<UINTN>(size, sizeof(chunk)));
  }
  file->Close(file);
  return status;
}

EFI_STATUS ReadFromLoadFile(DxeCore &core, EFI_LOAD_FILE_PROTOCOL *loadFile, EFI_DEVICE_PATH_PROTOCOL *remaining,
                            BOOLEAN bootPolicy, std::vector<uint8_t> *bytes) {
  UINTN size = 0;
  EFI_STATUS status = loadFile->LoadFile(loadFile, remaining, bootPolicy, &size, nullptr);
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

EFI_STATUS ReadFileFromPath(DxeCore &core, BOOLEAN bootPolicy, EFI_DEVICE_PATH_PROTOCOL *path, FileSource *out) {
  if (PathSize(path) == 0) return EFI_INVALID_PARAMETER;
  EFI_HANDLE device = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *rest = nullptr;
  EFI_STATUS status;
  if (Locate(core, gEfiFirmwareVolume2ProtocolGuid, path, &device, &rest)) {
    status = ReadFromVolume(core, device, rest, &out->bytes);
  } else if (Locate(core, gEfiSimpleFileSystemProtocolGuid, path, &device, &rest)) {
    status = ReadFromFileSystem(core, device, rest, &out->bytes);
  } else if (!bootPolicy && Locate(core, gEfiLoadFile2ProtocolGuid, path, &device, &rest)) {
    status = ReadFromLoadFile(core, Interface<EFI_LOAD_FILE_PROTOCOL>(core, device, gEfiLoadFile2ProtocolGuid), rest,
                              FALSE, &out->bytes);
  } else if (Locate(core, gEfiLoadFileProtocolGuid, path, &device, &rest)) {
    status = ReadFromLoadFile(core, Interface<EFI_LOAD_FILE_PROTOCOL>(core, device, gEfiLoadFileProtocolGuid), rest,
                              bootPolicy, &out->bytes);
  } else {
    return EFI_NOT_FOUND;
  }
  if (EFI_ERROR(status)) {
    out->bytes.clear();
    return status;
  }
  out->device = device;
  out->remaining = rest;
  return EFI_SUCCESS;
}

void LocateDevice(DxeCore &core, EFI_DEVICE_PATH_PROTOCOL *path, FileSource *out) {
  out->device = nullptr;
  out->remaining = path;
  for (const EFI_GUID *protocol : std::initializer_list<const EFI_GUID *>{&gEfiFirmwareVolume2ProtocolGuid, &gEfiSimpleFileSystemProtocolGuid,
                                   &gEfiLoadFile2ProtocolGuid, &gEfiLoadFileProtocolGuid, &kDevicePathGuid}) {
    if (Locate(core, *protocol, path, &out->device, &out->remaining)) return;
  }
}

}  // namespace korsim::image

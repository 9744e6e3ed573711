// What the image area of the DXE core (ImageLoader.cpp, ImageFile.cpp, ModuleCheck.cpp) shares.
#pragma once

#include <Uefi.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korsim {

class DxeCore;

namespace image {

// PE subsystem numbers, which the build metadata of every image carries.
inline constexpr uint16_t kApplication = 10;
inline constexpr uint16_t kBootServiceDriver = 11;
inline constexpr uint16_t kRuntimeDriver = 12;

// The build metadata a module carries as the data symbol _KorImageMetadata (cmake/Kor.cmake writes it).
struct Metadata {
  uint32_t signature;
  uint16_t subsystem;
  uint16_t reserved;
  EFI_GUID guid;
};
static_assert(sizeof(Metadata) == 24, "image metadata layout");
inline constexpr uint32_t kMetadataSignature = 0x444D494B;  // "KIMD"
inline constexpr const char *kMetadataSymbol = "_KorImageMetadata";

// What the program headers of a module file say of its loaded extent (addresses relative to its load bias).
struct ModuleLayout {
  uint64_t low = 0;   // the lowest loaded address, page-aligned down
  uint64_t high = 0;  // the end of the highest loaded segment, page-aligned up
};

// Checks a module file before it is mapped: an ELF shared object for this host's machine, with program
// headers and loaded segments inside the file. Anything else is EFI_UNSUPPORTED, damaged or cut short, as
// firmware answers for an image whose headers it cannot take; *why says what is wrong.
EFI_STATUS CheckModule(const uint8_t *bytes, size_t size, ModuleLayout *layout, std::string *why);

// The byte size of a device path up to and including its end node; 0 when a node is shorter than its header
// or the path runs past `limit` bytes without an end.
size_t PathSize(const EFI_DEVICE_PATH_PROTOCOL *path, size_t limit = 64 * 1024);

// Where an image file came from when LoadImage read it from a device path.
struct FileSource {
  std::vector<uint8_t> bytes;
  EFI_HANDLE device = nullptr;                  // the handle LocateDevicePath found
  EFI_DEVICE_PATH_PROTOCOL *remaining = nullptr;  // the rest of the caller's path, past the device's part
};

// Reads the file that `path` names through the first of: a firmware volume (FV2, a file node by GUID, its
// PE32 section), a Simple File System (the path's file-name nodes opened one after another), Load File 2
// (only with bootPolicy FALSE) and Load File. EFI_NOT_FOUND when no device on the path has any of them or the
// file is missing, EFI_UNSUPPORTED for a volume file without an image; the device's own error otherwise.
// `path` is a well-formed path (PathSize is not 0).
EFI_STATUS ReadFileFromPath(DxeCore &core, BOOLEAN bootPolicy, EFI_DEVICE_PATH_PROTOCOL *path, FileSource *out);

// For a buffer loaded with a path: the handle and remaining path of the device that LocateDevicePath finds
// for any of the protocols above, else for the device-path protocol; {nullptr, path} when none matches.
void LocateDevice(DxeCore &core, EFI_DEVICE_PATH_PROTOCOL *path, FileSource *out);

}  // namespace image
}  // namespace korsim

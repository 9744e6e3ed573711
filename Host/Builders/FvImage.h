// Firmware volume images as a build tool lays them out, for tests and the fuzz corpus. Written independently of
// the core's volume parser, so the two check each other.
//
// A volume is its header (block map of equal blocks, checksum), an optional extended header naming it, then
// its files, each 8-byte aligned, with pad files wherever a file's data must start at a higher alignment; the
// rest up to the volume's length is free space of the erase byte (0x00, or 0xFF with erase polarity 1). Every
// file is written in the data-valid state. A file's data is its raw bytes or a stream of sections, each 4-byte
// aligned; a GUID-defined section holds its children in place after its header.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korsim {

struct FvImageSection {
  uint8_t type = 0;
  std::vector<uint8_t> data;  // the body after the common header (leaf sections)
  bool large = false;         // with the 8-byte common header even when the 24-bit size would do
  // GUID-defined sections.
  EFI_GUID definition{};
  uint16_t attributes = 0;
  std::vector<uint8_t> guidedData;           // bytes of the GUID-defined header's own (between it and DataOffset)
  std::vector<FvImageSection> children;      // written in place as the section's data
  std::optional<std::vector<uint8_t>> body;  // the section's data as given (instead of children)

  static FvImageSection Pe32(std::vector<uint8_t> image);
  static FvImageSection Raw(std::vector<uint8_t> bytes);
  static FvImageSection Ui(const std::u16string &name);  // with its terminating null
  static FvImageSection Guided(const EFI_GUID &definition, uint16_t attributes, std::vector<FvImageSection> children);
};

struct FvImageFile {
  EFI_GUID name{};
  uint8_t type = 0x07;  // EFI_FV_FILETYPE_DRIVER
  std::vector<FvImageSection> sections;
  std::optional<std::vector<uint8_t>> raw;  // the file's data as given, for raw files (instead of sections)
  bool large = false;                       // with the large file header (the volume becomes FFS 3)
  bool checksum = false;                    // with a data checksum (else the fixed 0xAA)
  uint32_t alignment = 1;                   // of the data: 1, 16, 128, 512, 1K, 4K, 32K, 64K, 128K .. 16M
  bool fixed = false;
};

struct FvImageVolume {
  std::vector<FvImageFile> files;
  bool erasePolarity = false;
  uint32_t blockSize = 0x1000;
  uint32_t attributes = 0x0004FEFF;  // read and write caps, read status, locks, 16-byte alignment; not polarity
  std::optional<EFI_GUID> name;      // the extended header's volume name
  uint64_t minimumLength = 0;        // the volume grows to at least this (whole blocks)
};

// The section stream of these sections.
std::vector<uint8_t> WriteFvSections(const std::vector<FvImageSection> &sections);
// One file with its header, as it stands at `offset` in a volume of that erase polarity.
std::vector<uint8_t> WriteFvFile(const FvImageFile &file, bool erasePolarity);
std::vector<uint8_t> WriteFvImage(const FvImageVolume &volume);

// Offsets in a written volume, for tests that damage one on purpose: where the files start (after the headers)
// and where each file of the description begins.
struct FvImageLayout {
  size_t firstFile = 0;
  std::vector<size_t> files;  // header offset of each file of FvImageVolume::files
};
std::vector<uint8_t> WriteFvImage(const FvImageVolume &volume, FvImageLayout *layout);

// Sets the 8-bit header checksum of a file header at `offset` again (after a test changed the header), and
// the 16-bit volume header checksum.
void FixFvFileHeaderChecksum(std::vector<uint8_t> &volume, size_t offset);
void FixFvHeaderChecksum(std::vector<uint8_t> &volume);

}  // namespace korsim

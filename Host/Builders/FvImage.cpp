/*
 * Serialises a UEFI firmware volume from the inside out: WriteFvImage calls WriteFvFile for each
 * file, which calls WriteFvSections, and SectionBytes calls that again for nested sections. Each
 * level builds its content first, since header size and length depend on it, and computes
 * checksums after the fields they cover. The two Fix functions work on finished bytes, so a caller
 * who edits a header can make its checksum match again.
 */
#include "FvImage.h"

#include <cstring>
#include <stdexcept>

namespace korsim {

namespace {

constexpr EFI_GUID kFileSystem2 = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
constexpr EFI_GUID kFileSystem3 = {0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

constexpr size_t kFileHeader = 24;
// The common header plus a 64-bit size at offset 24.
constexpr size_t kLargeFileHeader = 32;
constexpr size_t kVolumeHeader = 72;  // the fixed part, one block-map run and the terminating entry
constexpr uint8_t kPadType = 0xF0;
constexpr uint8_t kGuidDefinedType = 0x02;
constexpr uint8_t kDataValidState = 0x07;  // header construction, header valid, data valid
// The largest value of a 24-bit size field; in a section it also marks that a 32-bit size follows.
constexpr uint32_t kSmallLimit = 0xFFFFFF;

void Put16(std::vector<uint8_t> &out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t> &out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t> &out, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Copies the struct as it lies in memory, which gives the on-disk byte order only on a
// little-endian host.
void PutGuid(std::vector<uint8_t> &out, size_t at, const EFI_GUID &g) { std::memcpy(out.data() + at, &g, 16); }
void Append(std::vector<uint8_t> &out, const std::vector<uint8_t> &bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The attribute bits (DATA_ALIGNMENT in bits 3..5, DATA_ALIGNMENT_2 in bit 1) that ask for this alignment.
uint8_t AlignmentBits(uint32_t alignment) {
  // The index is the value of the three-bit field: 4096 is entry 5, giving 0x28. The larger range
  // doubles from 128 KiB, so 1 MiB is step 3 and gives 0x18 | 0x02 = 0x1A.
  static constexpr uint32_t kLow[8] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  for (uint8_t i = 0; i < 8; ++i) {
    if (kLow[i] == alignment) return static_cast<uint8_t>(i << 3);
    if ((uint32_t{128 * 1024} << i) == alignment) return static_cast<uint8_t>(i << 3 | 0x02);
  }
  // Powers of two missing from both ranges, such as 8, end up here, and so does 0.
  throw std::invalid_argument("FvImage: no file alignment of " + std::to_string(alignment) + " bytes");
}

std::vector<uint8_t> SectionBytes(const FvImageSection &s) {
  std::vector<uint8_t> body;
  size_t guidedHeader = 0;
  if (s.type == kGuidDefinedType) {
    guidedHeader = 20 + s.guidedData.size();
    // Room for the GUID, the data offset and the attributes. The offset at 16 is filled in further
    // down, once the section header's size is known.
    body.resize(20);
    PutGuid(body, 0, s.definition);
    Put16(body, 18, s.attributes);
    Append(body, s.guidedData);
    // A given body takes the place of the children, which are then ignored.
    Append(body, s.body ? *s.body : WriteFvSections(s.children));
  } else {
    body = s.data;
  }
  // Unlike in a file, a total of exactly 0xFFFFFF already needs the large form, because that value
  // is the marker.
  const bool large = s.large || body.size() + 4 >= kSmallLimit;
  const size_t header = large ? 8 : 4;
  std::vector<uint8_t> out(header);
  const size_t total = header + body.size();
  if (large) {
    Put32(out, 0, kSmallLimit);
    Put32(out, 4, static_cast<uint32_t>(total));
  } else {
    Put32(out, 0, static_cast<uint32_t>(total));
  }
  // Must follow the size, whose 32-bit write also covers this byte.
  out[3] = s.type;
  // Counted from the start of the section: 4 + 20 = 24 for a small one without extra data, 28 for
  // a large one.
  if (s.type == kGuidDefinedType) Put16(body, 16, static_cast<uint16_t>(header + guidedHeader));
  Append(out, body);
  return out;
}

}  // namespace

FvImageSection FvImageSection::Pe32(std::vector<uint8_t> image) {
  FvImageSection s;
  s.type = 0x10;
  s.data = std::move(image);
  return s;
}

FvImageSection FvImageSection::Raw(std::vector<uint8_t> bytes) {
  FvImageSection s;
  s.type = 0x19;
  s.data = std::move(bytes);
  return s;
}

FvImageSection FvImageSection::Ui(const std::u16string &name) {
  FvImageSection s;
  s.type = 0x15;
  for (char16_t c : name) {
    s.data.push_back(static_cast<uint8_t>(c));
    s.data.push_back(static_cast<uint8_t>(c >> 8));
  }
  // The terminator; an empty name is just these two bytes.
  s.data.push_back(0);
  s.data.push_back(0);
  return s;
}

FvImageSection FvImageSection::Guided(const EFI_GUID &definition, uint16_t attributes,
                                      std::vector<FvImageSection> children) {
  FvImageSection s;
  s.type = kGuidDefinedType;
  s.definition = definition;
  s.attributes = attributes;
  s.children = std::move(children);
  return s;
}

std::vector<uint8_t> WriteFvSections(const std::vector<FvImageSection> &sections) {
  std::vector<uint8_t> out;
  for (const FvImageSection &s : sections) {
    while (out.size() % 4 != 0) out.push_back(0);
    // Padding goes before a section and not after the last, so the result ends at its true length.
    // A section of 9 bytes puts the next one at 12.
    Append(out, SectionBytes(s));
  }
  return out;
}

std::vector<uint8_t> WriteFvFile(const FvImageFile &file, bool erasePolarity) {
  const std::vector<uint8_t> data = file.raw ? *file.raw : WriteFvSections(file.sections);
  // A total of exactly 0xFFFFFF still fits the small header.
  const bool large = file.large || data.size() + kFileHeader > kSmallLimit;
  const size_t header = large ? kLargeFileHeader : kFileHeader;
  std::vector<uint8_t> out(header, 0);
  PutGuid(out, 0, file.name);
  out[18] = file.type;
  uint8_t attributes = AlignmentBits(file.alignment);
  if (large) attributes |= 0x01;
  if (file.fixed) attributes |= 0x04;
  if (file.checksum) attributes |= 0x40;
  out[19] = attributes;
  const uint64_t total = header + data.size();
  if (large) {
    // The 24-bit size at offset 20 stays zero in this form.
    Put64(out, 24, total);
  } else {
    Put32(out, 20, static_cast<uint32_t>(total));  // the fourth byte, State, is set below
  }
  // Taken while both checksum bytes and State are still zero, so those must be set afterwards. The
  // stored value brings the byte sum to 0 modulo 256: a sum of 0x34 stores 0xCC.
  uint8_t sum = 0;
  for (size_t i = 0; i < header; ++i) sum = static_cast<uint8_t>(sum + out[i]);
  out[16] = static_cast<uint8_t>(-sum);
  if (file.checksum) {
    uint8_t dataSum = 0;
    for (uint8_t b : data) dataSum = static_cast<uint8_t>(dataSum + b);
    out[17] = static_cast<uint8_t>(-dataSum);
  } else {
    out[17] = 0xAA;
  }
  // State bits count as set when they differ from the erased value, so with erased ones 0x07 is
  // stored as 0xF8.
  out[23] = erasePolarity ? static_cast<uint8_t>(~kDataValidState) : kDataValidState;
  Append(out, data);
  return out;
}

std::vector<uint8_t> WriteFvImage(const FvImageVolume &volume) { return WriteFvImage(volume, nullptr); }

std::vector<uint8_t> WriteFvImage(const FvImageVolume &volume, FvImageLayout *layout) {
  const uint8_t erased = volume.erasePolarity ? 0xFF : 0x00;
  bool ffs3 = false;
  for (const FvImageFile &f : volume.files) ffs3 = ffs3 || f.large;

  std::vector<uint8_t> out(kVolumeHeader, 0);
  if (volume.name) {
    out.resize(kVolumeHeader + 20, 0);
    PutGuid(out, kVolumeHeader, *volume.name);
    // The 20-byte extension header sits right behind the main one, and offset 52 points to it. It
    // ends at 92, so the first file starts at 96.
    Put32(out, kVolumeHeader + 16, 20);
    Put16(out, 52, kVolumeHeader);
  }
  auto alignTo = [&](size_t a) {
    while (out.size() % a != 0) out.push_back(erased);
  };
  alignTo(8);
  FvImageLayout local;
  local.firstFile = out.size();
  for (const FvImageFile &f : volume.files) {
    // Also rejects an unsupported alignment by throwing, before the modulo below could divide by
    // zero.
    std::vector<uint8_t> bytes = WriteFvFile(f, volume.erasePolarity);
    ffs3 = ffs3 || bytes.size() > kSmallLimit;
    // Read from the finished bytes, since a file can become large by its size alone.
    const size_t header = (bytes[19] & 0x01) ? kLargeFileHeader : kFileHeader;
    // The alignment applies to the data, not the header. At 72 with a 24-byte header and alignment
    // 512, a pad file of 416 bytes moves the file to 488 and its data to 512.
    if ((out.size() + header) % f.alignment != 0) {
      // A pad file ends where this file's data falls on its alignment.
      size_t pad = kFileHeader;
      while ((out.size() + pad + header) % f.alignment != 0) pad += 8;
      FvImageFile padFile;
      padFile.type = kPadType;
      padFile.raw = std::vector<uint8_t>(pad - kFileHeader, erased);
      Append(out, WriteFvFile(padFile, volume.erasePolarity));
    }
    // Offset of the file's header. Pad files are not recorded, so the entries match volume.files
    // by index.
    local.files.push_back(out.size());
    Append(out, bytes);
    alignTo(8);
  }
  uint64_t length = out.size() + kFileHeader;  // room for free space after the last file
  if (length < volume.minimumLength) length = volume.minimumLength;
  // Rounds up to whole blocks, so blockSize must not be 0: 5000 with blocks of 4096 becomes 8192.
  length = (length + volume.blockSize - 1) / volume.blockSize * volume.blockSize;
  out.resize(length, erased);

  // One large file is enough to need the second file system format.
  PutGuid(out, 16, ffs3 ? kFileSystem3 : kFileSystem2);
  Put64(out, 32, length);
  std::memcpy(out.data() + 40, "_FVH", 4);
  // The polarity bit follows erasePolarity alone, whatever the caller's attributes say.
  uint32_t attributes = volume.attributes & ~uint32_t{0x800};
  if (volume.erasePolarity) attributes |= 0x800;
  Put32(out, 44, attributes);
  Put16(out, 48, kVolumeHeader);
  out[55] = 2;
  // One run covers the whole volume; the terminating entry at 64 to 71 is still zero from the
  // start.
  Put32(out, 56, static_cast<uint32_t>(length / volume.blockSize));
  Put32(out, 60, volume.blockSize);
  // Last, because it sums the header fields set above.
  FixFvHeaderChecksum(out);
  if (layout != nullptr) *layout = local;
  return out;
}

// The offset is that of the file's header, as in FvImageLayout. The skipped bytes are the ones
// WriteFvFile sums as zero. The data checksum is not renewed, and an offset past the end throws.
void FixFvFileHeaderChecksum(std::vector<uint8_t> &volume, size_t offset) {
  const size_t header = (volume.at(offset + 19) & 0x01) ? kLargeFileHeader : kFileHeader;
  uint8_t sum = 0;
  for (size_t i = 0; i < header; ++i) {
    if (i != 16 && i != 17 && i != 23) sum = static_cast<uint8_t>(sum + volume.at(offset + i));
  }
  volume[offset + 16] = static_cast<uint8_t>(-sum);
}

void FixFvHeaderChecksum(std::vector<uint8_t> &volume) {
  uint16_t headerLength = static_cast<uint16_t>(volume.at(48) | volume.at(49) << 8);
  // The old checksum would otherwise count in the new sum. The length at 48 must already be right,
  // as it decides how many 16-bit words are summed to zero.
  Put16(volume, 50, 0);
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < headerLength && i + 1 < volume.size(); i += 2) {
    sum = static_cast<uint16_t>(sum + (volume[i] | volume[i + 1] << 8));
  }
  Put16(volume, 50, static_cast<uint16_t>(-sum));
}

}  // namespace korsim

// The parser of firmware volumes, their files and their section streams. Every field is read with memcpy
// from a place whose bounds were checked first, so that no input can make it read outside the bytes given.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "FwVol.h"
#include "GuidText.h"

namespace korsim {

namespace {

// Checks a firmware volume image layer by layer and records what it finds as offsets and sizes
// instead of copying contents. ParseVolume first has ParseVolumeHeader prove the lengths and
// offsets of the header, then relies on them while it walks the files behind it. ParseSections is
// a separate step over a byte stream of its own, and FvFileHasSections tells by type which files
// hold such a stream. The parsers stop at the first violation, put a message in the caller's
// string through Fail and return false, so a result counts only after true.
constexpr EFI_GUID kFfs2 = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
constexpr EFI_GUID kFfs3 = EFI_FIRMWARE_FILE_SYSTEM3_GUID;

// T must be trivially copyable. The copy also makes unaligned fields readable, since a volume or
// section may start at any address. The caller has to check that sizeof(T) bytes are there.
template <class T>
T Load(const uint8_t *p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Little-endian: the bytes 01 02 03 give 0x030201. FFS file and section headers store their normal
// sizes this way.
uint32_t Load24(const uint8_t *p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16; }

bool SameGuid(const uint8_t *p, const EFI_GUID &guid) { return std::memcmp(p, &guid, sizeof guid) == 0; }

// Returns false in every case, so that a check can report and leave in one statement. `error` is
// written without a test and must not be null.
bool Fail(std::string *error, std::string message) {
  *error = std::move(message);
  return false;
}

// Data alignments that the file attributes name: bits 3..5 index the table, DATA_ALIGNMENT_2 takes the upper one.
constexpr uint32_t kAlignments[2][8] = {{1, 16, 128, 512, 1024, 4 * 1024, 32 * 1024, 64 * 1024},
                                        {128 * 1024, 256 * 1024, 512 * 1024, 1024 * 1024, 2 * 1024 * 1024,
                                         4 * 1024 * 1024, 8 * 1024 * 1024, 16 * 1024 * 1024}};

// The highest state bit set (in the volume's polarity) decides the file's state.
uint8_t FileState(uint8_t raw, bool erasePolarity) {
  // With erase polarity 1 a state bit counts as set when it reads 0, so the byte is inverted
  // first. Raw 0xF8 becomes 0x07, whose highest bit, 0x04, is EFI_FILE_DATA_VALID.
  uint8_t state = erasePolarity ? static_cast<uint8_t>(~raw) : raw;
  // Starting at EFI_FILE_HEADER_INVALID leaves the bits above it out of the decision.
  for (uint8_t bit = EFI_FILE_HEADER_INVALID; bit != 0; bit >>= 1) {
    if (state & bit) return bit;
  }
  return 0;
}

}  // namespace

// Types from EFI_FV_FILETYPE_FFS_MIN up, pad files among them, belong to the file system itself,
// and a raw file's data has no prescribed structure.
bool FvFileHasSections(EFI_FV_FILETYPE type) { return type != EFI_FV_FILETYPE_RAW && type < EFI_FV_FILETYPE_FFS_MIN; }

// Leaves `volume->files` alone. With `checksum` false a wrong header sum is tolerated, while all
// other checks still apply.
bool ParseVolumeHeader(const uint8_t *data, size_t size, FvVolume *volume, std::string *error, bool checksum) {
  constexpr size_t kFixed = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
  // The smallest header is 72 bytes: 56 fixed ones, one block map entry and the terminating entry
  // of 8 bytes each.
  if (data == nullptr || size < kFixed + 2 * sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    return Fail(error, "volume of " + std::to_string(size) + " bytes is shorter than a volume header");
  }
  if (Load<uint32_t>(data + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature)) != EFI_FVH_SIGNATURE) {
    return Fail(error, "volume header has no \"_FVH\" signature");
  }
  const uint8_t revision = data[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision)];
  if (revision != EFI_FVH_REVISION) {
    return Fail(error, "volume header revision " + std::to_string(revision) + " is not 2");
  }
  const uint8_t *fs = data + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid);
  if (!SameGuid(fs, kFfs2) && !SameGuid(fs, kFfs3)) {
    return Fail(error, "volume's file system " + GuidText(Load<EFI_GUID>(fs)) + " is not a firmware file system");
  }
  const uint64_t length = Load<uint64_t>(data + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  const uint16_t headerLength = Load<uint16_t>(data + offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  // Must come before the header length check: that one bounds the header by the volume's length,
  // which keeps the header within the buffer only once the length itself does. A buffer longer
  // than the volume is accepted.
  if (length > size) {
    return Fail(error, "volume length " + HexText(length) + " exceeds the " + HexText(size) + " bytes it was given");
  }
  if (headerLength < kFixed + 2 * sizeof(EFI_FV_BLOCK_MAP_ENTRY) || headerLength % 2 != 0 || headerLength > length) {
    return Fail(error, "volume header length " + std::to_string(headerLength) + " does not fit the header and " +
                           "a volume of " + HexText(length) + " bytes");
  }
  // The sum includes the stored checksum, which is chosen to bring the total to zero modulo 2^16.
  // The even header length checked above keeps the last 16-bit read inside the header.
  uint16_t sum = 0;
  for (size_t i = 0; i < headerLength; i += 2) sum = static_cast<uint16_t>(sum + Load<uint16_t>(data + i));
  if (checksum && sum != 0) {
    return Fail(error, "volume header checksum is wrong (the 16-bit sum is " + HexText(sum) + ")");
  }

  // The first write to `volume`: a failure above leaves it unchanged, one below leaves it partly
  // filled.
  volume->blocks.clear();
  uint64_t mapped = 0;
  size_t at = kFixed;
  for (;; at += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    // The terminating entry has to lie inside the header as well, so a map without one fails here
    // instead of running on into file data.
    if (at + sizeof(EFI_FV_BLOCK_MAP_ENTRY) > headerLength) {
      return Fail(error, "volume block map runs past the header without its terminating entry");
    }
    EFI_FV_BLOCK_MAP_ENTRY entry = Load<EFI_FV_BLOCK_MAP_ENTRY>(data + at);
    if (entry.NumBlocks == 0 && entry.Length == 0) break;
    if (entry.NumBlocks == 0 || entry.Length == 0) {
      return Fail(error, "volume block map entry " + std::to_string(volume->blocks.size()) + " has " +
                             std::to_string(entry.NumBlocks) + " blocks of " + std::to_string(entry.Length) + " bytes");
    }
    mapped += uint64_t{entry.NumBlocks} * entry.Length;  // at most 2^64 / 2^8 entries' worth: no overflow
    volume->blocks.push_back(entry);
  }
  if (volume->blocks.empty()) return Fail(error, "volume block map is empty");
  // The map has to describe the volume exactly: 16 blocks of 0x1000 bytes fit only a length of
  // 0x10000.
  if (mapped != length) {
    return Fail(error, "volume block map covers " + HexText(mapped) + " bytes, the volume is " + HexText(length));
  }

  volume->attributes = Load<uint32_t>(data + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes));
  volume->length = length;
  volume->ffs3 = SameGuid(fs, kFfs3);
  volume->hasName = false;
  const uint16_t extOffset = Load<uint16_t>(data + offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset));
  if (extOffset != 0) {
    if (extOffset < headerLength || extOffset % 4 != 0 ||
        uint64_t{extOffset} + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > length) {
      return Fail(error, "volume extended header offset " + HexText(extOffset) + " lies outside the volume's data");
    }
    const uint32_t extSize = Load<uint32_t>(data + extOffset + offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize));
    // The subtraction cannot wrap, because the check above has shown that the offset plus a
    // minimal extended header fits the length.
    if (extSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) || extSize > length - extOffset) {
      return Fail(error, "volume extended header size " + std::to_string(extSize) + " does not fit the volume");
    }
    // The entries are only checked for fit, not kept. They have to fill the header exactly: with a
    // size of 40, one entry of 20 bytes moves `e` from 20 to 40 and ends the walk.
    for (size_t e = sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER); e < extSize;) {
      if (extSize - e < sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY)) {
        return Fail(error, "volume extended header ends inside an entry header");
      }
      const uint16_t entrySize = Load<uint16_t>(data + extOffset + e);
      // The minimum also guarantees progress, as an entry of size 0 would keep the loop in place
      // forever.
      if (entrySize < sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY) || entrySize > extSize - e) {
        return Fail(error, "volume extended header entry of " + std::to_string(entrySize) +
                               " bytes does not fit the extended header");
      }
      e += entrySize;
    }
    volume->hasName = true;
    volume->name = Load<EFI_GUID>(data + extOffset);
  }
  return true;
}

// Offsets, alignment included, count from the volume's start, not from memory addresses. After a
// failure `volume->files` may still hold the files accepted before the bad one.
bool ParseVolume(const uint8_t *data, size_t size, FvVolume *volume, std::string *error) {
  if (!ParseVolumeHeader(data, size, volume, error)) return false;
  const bool polarity = (volume->attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  const uint8_t erased = polarity ? 0xFF : 0x00;
  const uint64_t length = volume->length;
  // Files start after the header, or after the extended header if there is one. Both fields can be
  // read again unchecked because ParseVolumeHeader has validated them.
  uint64_t at = Load<uint16_t>(data + offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  const uint16_t extOffset = Load<uint16_t>(data + offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset));
  if (extOffset != 0) {
    at = uint64_t{extOffset} +
         Load<uint32_t>(data + extOffset + offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize));
  }
  volume->files.clear();
  // Each file header starts on an 8-byte boundary: an extended header ending at 0x74 puts the
  // first file at 0x78. A remainder too short for a file header is ignored.
  for (at = ALIGN_VALUE(at, 8); at + sizeof(EFI_FFS_FILE_HEADER) <= length; at = ALIGN_VALUE(at, 8)) {
    const uint8_t *h = data + at;
    bool free = true;
    // One byte that differs from the erased value is enough to make this a file header, which then
    // has to pass all the checks below.
    for (size_t i = 0; i < sizeof(EFI_FFS_FILE_HEADER) && free; ++i) free = h[i] == erased;
    if (free) break;  // the free space starts here
    const std::string where = "file at " + HexText(at);
    const uint8_t attributes = h[offsetof(EFI_FFS_FILE_HEADER, Attributes)];
    const bool large = (attributes & FFS_ATTRIB_LARGE_FILE) != 0;
    const size_t headerSize = large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
    // The loop condition covers only the short header; a large file's is longer by its 64-bit size
    // field.
    if (at + headerSize > length) return Fail(error, where + ": its header runs past the volume's end");
    if (large && !volume->ffs3) return Fail(error, where + ": a large file in a volume of the FFS 2 file system");
    const uint64_t fileSize = large ? Load<uint64_t>(h + offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize)) : Load24(h + 20);
    // The lower bound keeps the data size below from wrapping and makes the walk advance.
    if (fileSize < headerSize || fileSize > length - at) {
      return Fail(error, where + ": size " + HexText(fileSize) + " does not fit its header and the volume");
    }
    const uint8_t state = FileState(h[offsetof(EFI_FFS_FILE_HEADER, State)], polarity);
    if (state != EFI_FILE_HEADER_CONSTRUCTION && state != EFI_FILE_HEADER_INVALID) {
      // From HEADER_VALID on, the header checksum holds (State and the file checksum count as zero).
      uint8_t sum = 0;
      for (size_t i = 0; i < headerSize; ++i) {
        if (i != offsetof(EFI_FFS_FILE_HEADER, State) && i != offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1) {
          sum = static_cast<uint8_t>(sum + h[i]);
        }
      }
      if (sum != 0) return Fail(error, where + ": header checksum is wrong");
    }
    // A file marked for update still counts, since its replacement may not be complete. Files in
    // other states are left out of the list, but their size is still used to step over them.
    const bool present = state == EFI_FILE_DATA_VALID || state == EFI_FILE_MARKED_FOR_UPDATE;
    if (state == 0) return Fail(error, where + ": no state bit is set");
    if (present) {
      const uint8_t fileChecksum = h[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1];
      if (attributes & FFS_ATTRIB_CHECKSUM) {
        // Data and checksum together must sum to zero modulo 256: data bytes 0x10 and 0x20 need
        // the checksum 0xD0.
        uint8_t sum = fileChecksum;
        for (uint64_t i = headerSize; i < fileSize; ++i) sum = static_cast<uint8_t>(sum + h[i]);
        if (sum != 0) return Fail(error, where + ": data checksum is wrong");
      } else if (fileChecksum != FFS_FIXED_CHECKSUM) {
        return Fail(error, where + ": data checksum " + HexText(fileChecksum) + " is not the fixed 0xaa of a file " +
                               "without a data checksum");
      }
      // Attributes 0x10 select index 2, so 128 bytes; with FFS_ATTRIB_DATA_ALIGNMENT_2 set as
      // well, 512 KiB.
      const uint32_t alignment =
          kAlignments[(attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) != 0][(attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3];
      // The data has to be aligned, not the header: for 128 bytes, a 24-byte header may start at
      // 0x68, which puts the data at 0x80.
      if ((at + headerSize) % alignment != 0) {
        return Fail(error, where + ": its data at " + HexText(at + headerSize) + " is not aligned to the " +
                               std::to_string(alignment) + " bytes it asks for");
      }
      FvFile file{};
      file.name = Load<EFI_GUID>(h);
      file.type = h[offsetof(EFI_FFS_FILE_HEADER, Type)];
      // Names are unique in a volume; only pad files have none that counts.
      for (const FvFile &other : volume->files) {
        if (file.type != EFI_FV_FILETYPE_FFS_PAD && other.type != EFI_FV_FILETYPE_FFS_PAD &&
            std::memcmp(&other.name, &file.name, sizeof file.name) == 0) {
          return Fail(error,
                      where + ": its name " + GuidText(file.name) + " is that of the file at " + HexText(other.header));
        }
      }
      file.ffsAttributes = attributes;
      file.alignment = alignment;
      file.header = at;
      file.data = at + headerSize;
      file.dataSize = fileSize - headerSize;
      volume->files.push_back(file);
    }
    at += fileSize;
  }
  return true;
}

// Lists only the sections at the top level of the stream and does not descend into those that
// enclose others. An empty stream succeeds with an empty list.
bool ParseSections(const uint8_t *data, size_t size, std::vector<FvSection> *sections, std::string *error) {
  sections->clear();
  // Sections start on 4-byte boundaries counted from the stream's start: one of 0x1D bytes at 0 is
  // followed by one at 0x20. The last needs no padding, as rounding past the end just ends the
  // loop.
  for (size_t at = 0; at < size; at = ALIGN_VALUE(at, 4)) {
    const std::string where = "section at " + HexText(at);
    if (size - at < sizeof(EFI_COMMON_SECTION_HEADER)) return Fail(error, where + ": header runs past its stream");
    FvSection s{};
    s.offset = at;
    s.type = data[at + offsetof(EFI_COMMON_SECTION_HEADER, Type)];
    s.size = Load24(data + at);
    s.headerSize = sizeof(EFI_COMMON_SECTION_HEADER);
    // All ones in the 24-bit size means that the real size is in the 32-bit field of the longer
    // header, whose presence must be checked first.
    if (s.size == 0xFFFFFF) {
      if (size - at < sizeof(EFI_COMMON_SECTION_HEADER2)) return Fail(error, where + ": header runs past its stream");
      s.size = Load<uint32_t>(data + at + offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize));
      s.headerSize = sizeof(EFI_COMMON_SECTION_HEADER2);
    }
    if (s.size < s.headerSize || s.size > size - at) {
      return Fail(error, where + ": size " + HexText(s.size) + " does not fit its header and its stream");
    }
    const uint8_t *body = data + at + s.headerSize;
    const size_t bodySize = s.size - s.headerSize;
    if (s.type == EFI_SECTION_GUID_DEFINED) {
      constexpr size_t kFields = sizeof(EFI_GUID) + 2 * sizeof(uint16_t);
      if (bodySize < kFields) return Fail(error, where + ": GUID-defined section shorter than its header");
      s.definition = Load<EFI_GUID>(body);
      s.dataOffset = Load<uint16_t>(body + sizeof(EFI_GUID));
      s.guidedAttributes = Load<uint16_t>(body + sizeof(EFI_GUID) + 2);
      // The data offset counts from the section's start, so it must clear the common header plus
      // these 20 bytes: at least 24 with the short header. An offset equal to the size is allowed
      // and means no data.
      if (s.dataOffset < s.headerSize + kFields || s.dataOffset > s.size) {
        return Fail(error, where + ": GUID-defined section's data offset " + std::to_string(s.dataOffset) +
                               " lies outside the section");
      }
    } else if (s.type == EFI_SECTION_USER_INTERFACE) {
      // The shortest valid body is the terminator alone, an empty string. Only the last character
      // is tested, so earlier nulls pass.
      if (bodySize < 2 || bodySize % 2 != 0 || body[bodySize - 1] != 0 || body[bodySize - 2] != 0) {
        return Fail(error, where + ": user-interface section is not a null-terminated UTF-16 string");
      }
    }
    sections->push_back(s);
    at += s.size;
  }
  return true;
}

}  // namespace korsim

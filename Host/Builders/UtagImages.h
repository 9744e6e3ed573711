// Utag flash images as the earlier stages and factory tools leave them in the partitions "utags",
// "utagsBackup" and "hw": a builder for the built-in phone and for tests, and a reader for checking what the
// firmware wrote. Written independently of the firmware's own code, so the two check each other.
//
// An image is a sequence of records from byte 0, all numbers big-endian: name CHAR8[32] (NUL-terminated,
// at most 31 characters), size, flags and a reserved word (0), then the payload padded with zeros to a multiple
// of 4. The head record "__UTAG_HEAD__" (size 0, flags = the space's flags) comes first, the tail record
// "__UTAG_TAIL__" (size 0) last; zeros fill the image up to a multiple of the block size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "GptImage.h"

namespace korsim {

struct UtagRecord {
  std::string name;              // with its type suffix, such as "imei:str"
  std::vector<uint8_t> payload;  // exactly as stored (strings with their NUL, integers little-endian)
  uint32_t flags = 0;
  bool operator==(const UtagRecord &) const = default;
};

struct UtagSpaceImage {
  uint32_t headFlags = 0;  // bit 0: the space is protected
  std::vector<UtagRecord> utags;  // in image order
  uint32_t tailFlags = 0;
  bool operator==(const UtagSpaceImage &) const = default;
};

// Payloads of the typed utags.
UtagRecord StringUtag(const std::string &name, const std::string &text);  // text and its NUL
UtagRecord UlongUtag(const std::string &name, uint64_t value);            // 8 bytes, little-endian
UtagRecord BoolUtag(const std::string &name, bool value);                 // 1 byte

// Bytes one record occupies: 44 + the payload rounded up to a multiple of 4.
uint64_t UtagRecordBytes(uint64_t payloadSize);
// The image of a space: its records, then zeros up to a multiple of blockSize (none when blockSize is 0).
std::vector<uint8_t> BuildUtagImage(const UtagSpaceImage &space, uint32_t blockSize);

// Reads an image back; nothing (with a reason) when it is not a complete image of head, records and tail
// inside the bytes given.
std::optional<UtagSpaceImage> ReadUtagImage(std::span<const uint8_t> bytes, std::string *error = nullptr);

// The built-in phone's utags: space "config" (in "utags" and "utagsBackup") and space "hw" (in "hw").
UtagSpaceImage DefaultConfigUtags();
UtagSpaceImage DefaultHwUtags();

// Writes the built-in phone's images into the partitions "utags", "utagsBackup" and "hw" of a unit laid out
// by `layout` (those of them that it has). False with a reason when an image does not fit its partition.
bool WriteDefaultUtags(std::span<uint8_t> unit, uint32_t blockSize, const GptLayout &layout, std::string *error);

}  // namespace korsim

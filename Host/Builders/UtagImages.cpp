/*
 * Builds and reads back the record images that hold a phone's utags, and writes the default ones
 * into a flash unit. Building runs one way: the typed helpers make records, BuildUtagImage lays
 * them out between a head and a tail record through PutRecord, and WriteDefaultUtags copies the
 * result to the place the partition layout gives. ReadUtagImage walks the same layout strictly, so
 * it refuses images that are merely close to the format. Builder and reader share the header size,
 * the rounding in UtagRecordBytes and the two marker names, so a change to any of these moves both
 * sides together.
 */
#include "UtagImages.h"

#include <cstring>

namespace korsim {

namespace {

// 32 bytes of name plus three 4-byte words (size, flags, reserved) make 44. GetBe32 reads those
// words at offsets 32, 36 and 40, so the three must change together.
constexpr size_t kHeaderSize = 44;
constexpr size_t kNameField = 32;
const char kHead[] = "__UTAG_HEAD__";
const char kTail[] = "__UTAG_TAIL__";

// Sends the highest byte first: 44 goes out as 00 00 00 2C.
void PutBe32(std::vector<uint8_t> &out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Each byte is widened to 32 bits before its shift; a plain uint8_t would become a signed int, and
// a byte of 0x80 or more would reach the sign bit at shift 24.
uint32_t GetBe32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Appends one whole record. An 11-byte payload gets size 11 in its header, then its 11 bytes and 1
// zero, 56 bytes in all; the size field never counts the padding.
void PutRecord(std::vector<uint8_t> &out, const std::string &name, const std::vector<uint8_t> &payload,
               uint32_t flags) {
  // The field starts as zeros and takes at most 31 characters, so a NUL always ends it. A longer
  // name is cut without an error and reads back shortened.
  uint8_t field[kNameField] = {};
  std::memcpy(field, name.data(), std::min(name.size(), kNameField - 1));
  out.insert(out.end(), field, field + kNameField);
  PutBe32(out, static_cast<uint32_t>(payload.size()));
  PutBe32(out, flags);
  PutBe32(out, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  // The outer modulo turns a padding of 4 into 0 when the payload already fits. Because the header
  // is 44 bytes, itself a multiple of 4, each record starts on a 4-byte boundary.
  out.resize(out.size() + (4 - payload.size() % 4) % 4, 0);
}

// Returns the first match as a pointer into the layout, valid only while that layout's partition
// list stays unchanged; null when the name is absent.
const GptPartition *FindPartition(const GptLayout &layout, const std::string &name) {
  for (const GptPartition &p : layout.partitions) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace

// The NUL is part of the stored payload and of its size, so an empty text still gives a payload of
// 1 byte.
UtagRecord StringUtag(const std::string &name, const std::string &text) {
  UtagRecord r{name, std::vector<uint8_t>(text.begin(), text.end()), 0};
  r.payload.push_back(0);
  return r;
}

// Low byte first, unlike the header words: 41 is stored as 29 followed by seven zero bytes.
UtagRecord UlongUtag(const std::string &name, uint64_t value) {
  UtagRecord r{name, {}, 0};
  for (int i = 0; i < 8; i++) r.payload.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return r;
}

UtagRecord BoolUtag(const std::string &name, bool value) { return UtagRecord{name, {uint8_t{value}}, 0}; }

// Works in 64 bits so that a huge size read from a header cannot wrap in the reader's bounds
// check. Example: 11 rounds up to 12, giving 56.
uint64_t UtagRecordBytes(uint64_t payloadSize) { return kHeaderSize + (payloadSize + 3) / 4 * 4; }

std::vector<uint8_t> BuildUtagImage(const UtagSpaceImage &space, uint32_t blockSize) {
  std::vector<uint8_t> out;
  PutRecord(out, kHead, {}, space.headFlags);
  for (const UtagRecord &r : space.utags) PutRecord(out, r.name, r.payload, r.flags);
  PutRecord(out, kTail, {}, space.tailFlags);
  // Rounds up to whole blocks and leaves an exact multiple alone: 240 bytes of records become 4096
  // with 4096-byte blocks.
  if (blockSize != 0) out.resize((out.size() + blockSize - 1) / blockSize * blockSize, 0);
  return out;
}

// Any failure returns nothing, dropping the records collected so far, and sets the reason only if
// the caller passed a string for it.
std::optional<UtagSpaceImage> ReadUtagImage(std::span<const uint8_t> bytes, std::string *error) {
  auto fail = [&](const std::string &why) -> std::optional<UtagSpaceImage> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  UtagSpaceImage space;
  uint64_t offset = 0;
  // The loop has no end condition of its own: each pass either returns or moves on by at least 44
  // bytes, so the check for a full header stops an image without a tail.
  for (bool first = true;; first = false) {
    if (offset + kHeaderSize > bytes.size()) return fail("record at " + std::to_string(offset) + " runs past the end");
    const uint8_t *h = bytes.data() + offset;
    // strnlen stops at the field's end, so a name without a NUL comes out 32 characters long,
    // which is how the check below recognises it.
    std::string name(reinterpret_cast<const char *>(h), strnlen(reinterpret_cast<const char *>(h), kNameField));
    uint32_t size = GetBe32(h + 32);
    uint32_t flags = GetBe32(h + 36);
    uint32_t reserved = GetBe32(h + 40);
    if (name.size() == kNameField) return fail("record at " + std::to_string(offset) + " has no terminated name");
    if (reserved != 0) return fail("record " + name + " has a reserved word of " + std::to_string(reserved));
    if (first) {
      if (name != kHead || size != 0) return fail("no head record");
      space.headFlags = flags;
    } else if (name == kTail) {
      if (size != 0) return fail("tail record of size " + std::to_string(size));
      space.tailFlags = flags;
      uint64_t end = offset + kHeaderSize;
      // All remaining bytes in the span must be zero, not just those up to the next block. Pass
      // only the image, or an area cleared beforehand: leftovers of an earlier, longer image make
      // the read fail.
      for (uint64_t i = end; i < bytes.size(); i++) {
        if (bytes[i] != 0) return fail("byte " + std::to_string(i) + " after the tail is not zero");
      }
      return space;
    } else {
      // Must come before the payload is touched. It uses the padded size, so even the padding of a
      // record has to lie inside the span.
      if (offset + UtagRecordBytes(size) > bytes.size()) return fail("record " + name + " runs past the end");
      const uint8_t *payload = h + kHeaderSize;
      space.utags.push_back({name, std::vector<uint8_t>(payload, payload + size), flags});
      for (uint64_t i = size; i < (size + 3) / 4 * 4; i++) {
        if (payload[i] != 0) return fail("padding of record " + name + " is not zero");
      }
    }
    offset += UtagRecordBytes(size);
  }
}

// The order here is the order in the image. WriteDefaultUtags puts this same list into both
// "utags" and "utagsBackup".
UtagSpaceImage DefaultConfigUtags() {
  UtagSpaceImage space;
  space.utags = {
      StringUtag("barcode:str", "ZY32LNRW4K"),
      StringUtag("serialno:str", "ZY32LNRW4K"),
      StringUtag("imei:str", "358240051111110"),
      StringUtag("imei2:str", "358240051111128"),
      UlongUtag("BootCycleCount:ulong", 41),
      StringUtag("BootCycleSuccess:str", "41"),
      UlongUtag("LogfsResetNumber:ulong", 2),
      StringUtag("carrier:str", "retus"),
      StringUtag("sku:str", "KS2343-1"),
      StringUtag("date:str", "03-14-2025"),
      StringUtag("bt_mac:str", "F4:F5:24:3A:1C:07"),
      StringUtag("wifi_mac:str", "F4:F5:24:3A:1C:08"),
      StringUtag("num-sims:str", "2"),
      UtagRecord{"fti", {0x46, 0x54, 0x49, 0x01, 0x20, 0x25, 0x03, 0x14, 0x4B, 0x53, 0x00, 0x07}, 0},
  };
  return space;
}

UtagSpaceImage DefaultHwUtags() {
  UtagSpaceImage space;
  space.utags = {
      StringUtag("product:str", "kestrel"),
      StringUtag("hwrev:str", "PVT1"),
      StringUtag("radio:str", "US"),
  };
  return space;
}

bool WriteDefaultUtags(std::span<uint8_t> unit, uint32_t blockSize, const GptLayout &layout, std::string *error) {
  const std::pair<const char *, UtagSpaceImage> images[] = {
      {"utags", DefaultConfigUtags()}, {"utagsBackup", DefaultConfigUtags()}, {"hw", DefaultHwUtags()}};
  for (const auto &[name, space] : images) {
    const GptPartition *p = FindPartition(layout, name);
    // A layout without this partition is not an error; the image is skipped.
    if (p == nullptr) continue;
    std::vector<uint8_t> image = BuildUtagImage(space, blockSize);
    uint64_t offset = p->firstLba * blockSize;
    // The image must fit both its partition and the buffer. Images written in earlier passes stay
    // in the unit when a later one fails here.
    if (image.size() > p->blocks * blockSize || offset + image.size() > unit.size()) {
      if (error != nullptr) *error = std::string("the utags do not fit partition \"") + name + "\"";
      return false;
    }
    // Only the image itself is written; the rest of the partition keeps its old bytes.
    std::memcpy(unit.data() + offset, image.data(), image.size());
  }
  return true;
}

}  // namespace korsim

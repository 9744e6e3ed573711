// The shared memory (SMEM) that the earlier boot stages leave on the simulated phone: the region with its header
// (version array, heap information, the legacy allocation table), the items other processors already put there
// (legacy heap, or the partitioned heaps with their table of contents), the target-information record and the two
// IMEM words at 0x01FD4000 / 0x01FD4004 that hold the record's address.
//
// The region is host memory between inaccessible guard areas, so an access that leaves it faults at once; its
// "physical" address is its host address (PhysToPtr is the identity there). Everything here is written from the
// layout below, independently of the firmware's own SMEM code, so tests can check that code against it.
//
// Region header (offsets from the base): version array of 32 UINT32 at 64 (entry 7 this processor's), heap
// information at 192 {initialised, free offset, free bytes, reserved}, allocation table at 208 (512 entries of
// {allocated, offset, size, region}), fixed buffers up to 8648, where the legacy heap begins.
// Partitioned layout: the table of contents in the last page {"$TOC", version 1, count, 20 reserved, entries of 48
// bytes {offset, size, flags, host0, host1, cache line, 28 reserved}}; each partition {"$PRT", host0, host1, size,
// free uncached, free cached, 12 reserved}; item headers {canary 0xA5A5, type, size, data padding, header padding,
// reserved}; uncached items upward from 32, cached items downward from the end (data, then a header area of the
// 16-byte header rounded up to whole cache lines).
//
// The named-item store ("KORVSMEM", SMEM item 136) has its own reader and writer here, for the same purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Profile.h"

namespace korsim {

class Phone;

inline constexpr uint64_t kSmemTargetAddressLow = 0x01FD4000;
inline constexpr uint64_t kSmemTargetAddressHigh = 0x01FD4004;
inline constexpr uint32_t kSmemTargetIdentifier = 0x49494953;
inline constexpr uint32_t kSmemVersionArrayOffset = 64;
inline constexpr uint32_t kSmemHeapInfoOffset = 192;
inline constexpr uint32_t kSmemAllocationTableOffset = 208;
inline constexpr uint32_t kSmemHeapStart = 8648;
inline constexpr uint32_t kSmemPageSize = 4096;
inline constexpr uint32_t kSmemPartitionHeaderSize = 32;
inline constexpr uint32_t kSmemItemHeaderSize = 16;
inline constexpr uint16_t kSmemCanary = 0xA5A5;
inline constexpr uint16_t kSmemCommonHost = 0xFFFE;

// The records as the earlier stage writes them (little endian; the host is too).
#pragma pack(push, 1)
struct HostSmemTarget {
  uint32_t identifier;
  uint32_t size;
  uint64_t base;
  uint16_t maxItems;
};
struct HostSmemHeapInfo {
  uint32_t initialized, freeOffset, freeBytes, reserved;
};
struct HostSmemAllocEntry {
  uint32_t allocated, offset, size, region;
};
struct HostSmemToc {
  uint32_t identifier, version, count;
  uint8_t reserved[20];
};
struct HostSmemTocEntry {
  uint32_t offset, size, flags;
  uint16_t host0, host1;
  uint32_t cacheLine;
  uint8_t reserved[28];
};
struct HostSmemPartitionHeader {
  uint32_t identifier;
  uint16_t host0, host1;
  uint32_t size, freeUncached, freeCached;
  uint8_t reserved[12];
};
struct HostSmemItemHeader {
  uint16_t canary, type;
  uint32_t size;
  uint16_t dataPadding, headerPadding;
  uint32_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(HostSmemTarget) == 18 && offsetof(HostSmemTarget, maxItems) == 16, "target record");
static_assert(sizeof(HostSmemToc) == 32 && sizeof(HostSmemTocEntry) == 48, "table of contents");
static_assert(offsetof(HostSmemTocEntry, host0) == 12 && offsetof(HostSmemTocEntry, cacheLine) == 16, "toc entry");
static_assert(sizeof(HostSmemPartitionHeader) == 32 && offsetof(HostSmemPartitionHeader, freeCached) == 16,
              "partition header");
static_assert(sizeof(HostSmemItemHeader) == 16 && offsetof(HostSmemItemHeader, headerPadding) == 10, "item header");

// One item another processor (or an earlier stage) left: `size` bytes requested, filled with `fill`.
struct SmemItemSpec {
  uint16_t type = 0;
  uint32_t size = 0;
  bool cached = false;
  uint8_t fill = 0;
};

// One entry of the table of contents and its partition.
struct SmemPartitionSpec {
  uint16_t host0 = kSmemCommonHost, host1 = kSmemCommonHost;
  uint32_t offset = 0, size = 0;
  uint32_t cacheLine = 64;
  std::vector<SmemItemSpec> items;  // in allocation order
};

// A named item of the store in SMEM item 136.
struct KorvItemSpec {
  std::string name;
  std::vector<uint8_t> data;  // its size is the item's size
};

struct SmemLayout {
  bool legacy = false;
  uint32_t size = 0x200000;
  uint16_t maxItems = 0;                                  // 0: 498
  std::vector<std::pair<unsigned, uint32_t>> versions;    // version array entries (processor, value)
  std::optional<uint32_t> heapFreeBytes;                  // legacy: free bytes after its items (none: up to the first partition)
  std::vector<SmemItemSpec> legacyItems;                  // legacy heap, in allocation order
  bool toc = true;
  std::vector<SmemPartitionSpec> partitions;              // in table order
  // The named-item store, created in item 136 by an earlier stage when set (common partition, or legacy heap).
  std::optional<std::vector<KorvItemSpec>> korvStore;

  // What the built-in phone has: the partitioned layout with other processors' items in the common partition
  // and in the partitions with processors 1 and 4 (and one of a pair that does not include this processor), or
  // the legacy heap with other processors' items and one partition with processor 1.
  static SmemLayout Partitioned();
  static SmemLayout Legacy();
};

// Where the fixture placed an item.
struct SmemItemPlace {
  uint32_t headerOffset = 0;  // of the item header, from the region's base (legacy: of the allocation entry)
  uint32_t dataOffset = 0;    // of the data, from the region's base
  uint32_t size = 0;          // data bytes available (the requested size rounded up to 8)
  bool cached = false;
};

class SmemRegion {
 public:
  explicit SmemRegion(const SmemLayout &layout);
  ~SmemRegion();
  SmemRegion(const SmemRegion &) = delete;
  SmemRegion &operator=(const SmemRegion &) = delete;

  const SmemLayout &layout() const { return layout_; }
  uint8_t *Base() const { return base_; }
  uint32_t Size() const { return layout_.size; }
  uint64_t PhysicalBase() const { return reinterpret_cast<uintptr_t>(base_); }
  HostSmemTarget *Target() const { return target_; }
  uint64_t TargetAddress() const { return reinterpret_cast<uintptr_t>(target_); }

  template <typename T>
  T *At(uint64_t offset) const { return reinterpret_cast<T *>(base_ + offset); }
  HostSmemHeapInfo *HeapInfo() const { return At<HostSmemHeapInfo>(kSmemHeapInfoOffset); }
  uint32_t *Versions() const { return At<uint32_t>(kSmemVersionArrayOffset); }
  HostSmemAllocEntry *AllocEntry(uint16_t type) const {
    return At<HostSmemAllocEntry>(kSmemAllocationTableOffset + 16u * type);
  }
  uint32_t TocOffset() const { return layout_.size - kSmemPageSize; }
  HostSmemToc *Toc() const { return At<HostSmemToc>(TocOffset()); }
  HostSmemTocEntry *TocEntry(size_t index) const { return At<HostSmemTocEntry>(TocOffset() + 32 + 48 * index); }
  HostSmemPartitionHeader *Partition(size_t index) const {
    return At<HostSmemPartitionHeader>(layout_.partitions.at(index).offset);
  }
  // Items the fixture placed: per partition of the layout (in item order), and of the legacy heap.
  const std::vector<SmemItemPlace> &PartitionItems(size_t index) const { return partitionItems_.at(index); }
  const std::vector<SmemItemPlace> &LegacyItems() const { return legacyItems_; }
  HostSmemItemHeader *ItemHeader(size_t partition, size_t item) const {
    return At<HostSmemItemHeader>(PartitionItems(partition).at(item).headerOffset);
  }

  // An independent walk of one partition of the layout: the item of that type, if any (no checks: for a region
  // the fixture built and the firmware changed).
  std::optional<SmemItemPlace> FindPartitionItem(size_t partition, uint16_t type) const;
  // The legacy allocation table's item of that type, if allocated.
  std::optional<SmemItemPlace> FindLegacyItem(uint16_t type) const;
  // Item 136, where the layout puts it (the common partition, or the legacy heap).
  std::optional<SmemItemPlace> FindStoreItem() const;

 private:
  SmemItemPlace PlaceUncached(size_t partition, const SmemItemSpec &item);
  SmemItemPlace PlaceCached(size_t partition, const SmemItemSpec &item);
  SmemItemPlace PlaceLegacy(const SmemItemSpec &item);
  SmemItemPlace PlaceItem(std::optional<size_t> partition, const SmemItemSpec &item);

  SmemLayout layout_;
  uint8_t *mapping_ = nullptr;
  size_t mappingSize_ = 0;
  uint8_t *base_ = nullptr;
  HostSmemTarget *target_ = nullptr;
  std::vector<std::vector<SmemItemPlace>> partitionItems_;
  std::vector<SmemItemPlace> legacyItems_;
};

// The profile's [smem] section: the layout of the region ("partitioned", "legacy" or "none": the IMEM words
// hold 0). The installed model builds the region and writes the IMEM words.
struct SmemSettings {
  std::string layout = "partitioned";
  bool operator==(const SmemSettings &) const = default;
};
inline SmemSettings &SmemOf(Profile &profile) { return profile.Settings<SmemSettings>("smem"); }
// The phone's region; nullptr when it has none.
SmemRegion *PhoneSmem(Phone &phone);
// Replaces the phone's region with one of `layout` and points the IMEM words at its target record.
SmemRegion &SetPhoneSmem(Phone &phone, const SmemLayout &layout);
// The IMEM words themselves (low word first).
uint32_t *SmemTargetWords(Phone &phone);

// The named-item store as the next boot stage reads it: the 32-byte header at the item's address rounded up to 8,
// then 15 item records of 32 bytes, data from store offset 512.
struct KorvStoreItem {
  std::string name;       // up to the first NUL of the 24-byte field
  std::vector<uint8_t> nameField;  // all 24 bytes
  uint32_t size = 0;
  uint32_t offset = 0;  // from the start of the store
  std::vector<uint8_t> data;  // `size` bytes at `offset`
};
struct KorvStore {
  uint32_t skip = 0;  // bytes from the item's address to the store header
  uint32_t words[6] = {};  // the UINT32 header fields at offsets 8, 12, 16 (count), 20, 24 (free offset), 28 (free bytes)
  uint32_t count() const { return words[2]; }
  uint32_t freeOffset() const { return words[4]; }
  uint32_t freeBytes() const { return words[5]; }
  std::vector<KorvStoreItem> items;
};
// Nothing when the magic is not there, or when a record points outside the item.
std::optional<KorvStore> ReadKorvStore(const uint8_t *item, size_t size);
// Writes a store holding `items`, as an earlier stage would create it.
void WriteKorvStore(uint8_t *item, size_t size, const std::vector<KorvItemSpec> &items);

}  // namespace korsim

/*
 * Builds an SMEM region in guarded host memory from an SmemLayout and finds its items again. The
 * SmemRegion constructor writes headers before items, since each placement reads and moves a free
 * offset kept in the region itself. The model owns at most one region: SetRegion swaps it, lists
 * it in the memory map as reserved and writes its target record's address into two IMEM words. The
 * KORVSMEM functions pack named values into one item and read them back. The profile's layout
 * picks the region at install, and SetPhoneSmem can replace it later.
 */
#include "Smem.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Phone.h"

namespace korsim {

namespace {

constexpr size_t kGuardBytes = size_t{1} << 20;
constexpr uint32_t kTocIdentifier = 0x434F5424;        // "$TOC"
constexpr uint32_t kPartitionIdentifier = 0x54525024;  // "$PRT"
constexpr uint16_t kStoreItemType = 136;
constexpr uint32_t kStoreItemSize = 40960;
constexpr size_t kStoreHeaderSize = 32;
constexpr size_t kStoreItemRecordSize = 32;
// The header and 15 records exactly fill the space before the data: 32 + 15 * 32 = 512.
constexpr size_t kStoreMaxItems = 15;
constexpr size_t kStoreDataStart = 512;
constexpr size_t kStoreNameSize = 24;

uint32_t RoundUp(uint64_t value, uint64_t unit) { return static_cast<uint32_t>((value + unit - 1) / unit * unit); }

// Rounds 16 bytes, the room for an item header, up to whole cache lines: a line of 64 gives 64,
// while a line of 8 would give two lines, 16.
uint32_t HeaderArea(uint32_t cacheLine) { return cacheLine * ((cacheLine + 15) / cacheLine); }

template <typename T>
void Put(uint8_t *at, const T &value) {
  std::memcpy(at, &value, sizeof value);
}
template <typename T>
T Get(const uint8_t *at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The SMEM model: the IMEM words and the region they point at.
class SmemModel : public Model {
 public:
  explicit SmemModel(Memory &memory) : memory(memory) {}
  ~SmemModel() override { Drop(); }
  // On a phone SMEM lies in DDR, kept from the memory services: the memory map lists it as reserved.
  void Drop() {
    // Must come before the reset: the base address is read from the region, and the memory map
    // must not go on listing pages that are already unmapped.
    if (region != nullptr) memory.RemoveHostRange(region->PhysicalBase());
    region.reset();
  }
  Memory &memory;
  uint32_t *words = nullptr;
  std::unique_ptr<SmemRegion> region;
};

SmemModel *Installed(Phone &phone) { return phone.FindModel<SmemModel>("smem"); }

}  // namespace

SmemLayout SmemLayout::Partitioned() {
  SmemLayout l;
  l.legacy = false;
  l.versions = {{0, 0x000C0000}, {1, 0x000C0000}, {4, 0x000C0000}, {7, 0x000C0000}};
  // The partitions lie end to end: 0x10000 + 0x80000 = 0x90000, then 0xB0000 and 0xC0000. They
  // must not overlap, or they would overwrite each other's headers and items.
  l.partitions = {
      {kSmemCommonHost, kSmemCommonHost, 0x10000, 0x80000, 64,
       {{137, 24, false, 0x11}, {421, 100, false, 0x12}, {470, 200, true, 0x13}}},
      {0, 1, 0x90000, 0x20000, 64, {{414, 64, false, 0x21}, {415, 128, true, 0x22}}},
      {0, 4, 0xB0000, 0x10000, 128, {}},
      {1, 4, 0xC0000, 0x10000, 64, {{414, 32, false, 0x41}}},
  };
  l.korvStore = std::vector<KorvItemSpec>{{"bl_slot", {1, 0, 0, 0}}, {"xbl_slot", {1, 0, 0, 0}}};
  return l;
}

// The common items live in the heap here, while hosts 0 and 1 still have a partition; its offset
// of 0x100000 also caps the heap's free space.
SmemLayout SmemLayout::Legacy() {
  SmemLayout l;
  l.legacy = true;
  l.versions = {{0, 0x000B0002}, {1, 0x000B0002}, {7, 0x000B0002}};
  l.legacyItems = {{137, 24, false, 0x11}, {421, 100, false, 0x12}, {414, 64, false, 0x21}};
  l.partitions = {{0, 1, 0x100000, 0x20000, 64, {{415, 128, true, 0x22}}}};
  l.korvStore = std::vector<KorvItemSpec>{{"bl_slot", {1, 0, 0, 0}}, {"xbl_slot", {1, 0, 0, 0}}};
  return l;
}

SmemRegion::SmemRegion(const SmemLayout &layout) : layout_(layout) {
  size_t regionBytes = RoundUp(layout.size, kSmemPageSize);
  // The whole mapping starts inaccessible, and only the region and the record page are opened
  // below, so running off either end of the region into a guard faults instead of touching other
  // host memory. A size that is not a whole number of pages leaves its last page open to the end.
  mappingSize_ = kGuardBytes + regionBytes + kGuardBytes + kSmemPageSize;
  void *map = mmap(nullptr, mappingSize_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "korsim: cannot map the SMEM region\n");
    std::abort();
  }
  mapping_ = static_cast<uint8_t *>(map);
  base_ = mapping_ + kGuardBytes;
  // The region, then (after its guard) one page for the target record.
  uint8_t *recordPage = base_ + regionBytes + kGuardBytes;
  if (mprotect(base_, regionBytes, PROT_READ | PROT_WRITE) != 0 ||
      mprotect(recordPage, kSmemPageSize, PROT_READ | PROT_WRITE) != 0) {
    std::fprintf(stderr, "korsim: cannot open the SMEM region\n");
    std::abort();
  }
  target_ = reinterpret_cast<HostSmemTarget *>(recordPage);
  *target_ = {kSmemTargetIdentifier, layout.size, PhysicalBase(), layout.maxItems};

  for (const auto &[processor, version] : layout.versions) Versions()[processor] = version;
  *HeapInfo() = {1, kSmemHeapStart, 0, 0};

  for (const SmemItemSpec &item : layout.legacyItems) legacyItems_.push_back(PlaceLegacy(item));

  partitionItems_.resize(layout.partitions.size());
  if (layout.toc) {
    *Toc() = {kTocIdentifier, 1, static_cast<uint32_t>(layout.partitions.size()), {}};
  }
  for (size_t i = 0; i < layout.partitions.size(); i++) {
    const SmemPartitionSpec &p = layout.partitions[i];
    if (layout.toc) {
      *TocEntry(i) = {p.offset, p.size, 0, p.host0, p.host1, p.cacheLine, {}};
    }
    *Partition(i) = {kPartitionIdentifier, p.host0, p.host1, p.size, kSmemPartitionHeaderSize, p.size, {}};
    for (const SmemItemSpec &item : p.items) partitionItems_[i].push_back(PlaceItem(i, item));
  }

  if (layout.korvStore) {
    // The store goes into the partition whose two hosts are both kSmemCommonHost, or into the heap
    // when the layout is legacy or has no such partition.
    std::optional<size_t> common;
    for (size_t i = 0; i < layout.partitions.size() && !layout.legacy; i++) {
      if (layout.partitions[i].host0 == kSmemCommonHost && layout.partitions[i].host1 == kSmemCommonHost) common = i;
    }
    SmemItemPlace place = PlaceItem(common, {kStoreItemType, kStoreItemSize, false, 0});
    (common ? partitionItems_[*common] : legacyItems_).push_back(place);
    WriteKorvStore(base_ + place.dataOffset, kStoreItemSize, *layout.korvStore);
  }

  if (layout.legacy) {
    // Runs last, because placing the store in the heap moves freeOffset too. The heap ends at the
    // table of contents or the lowest partition, whichever comes first. In Legacy() the heap items
    // take 24 + 104 + 64 + 40960 = 41152 bytes.
    uint32_t heapEnd = TocOffset();
    for (const SmemPartitionSpec &p : layout.partitions) heapEnd = std::min(heapEnd, p.offset);
    HostSmemHeapInfo *heap = HeapInfo();
    heap->freeBytes = layout.heapFreeBytes ? *layout.heapFreeBytes : heapEnd - heap->freeOffset;
  }
}

SmemRegion::~SmemRegion() { munmap(mapping_, mappingSize_); }

SmemItemPlace SmemRegion::PlaceItem(std::optional<size_t> partition, const SmemItemSpec &item) {
  if (!partition) return PlaceLegacy(item);
  return item.cached ? PlaceCached(*partition, item) : PlaceUncached(*partition, item);
}

// Uncached items grow up from the partition header, each as header then data. For 100 bytes, data
// is 104 and the padding field 4, and freeUncached moves by 104 plus the header size. The layout
// must leave enough room, as cached items come down from the other end.
SmemItemPlace SmemRegion::PlaceUncached(size_t partition, const SmemItemSpec &item) {
  HostSmemPartitionHeader *header = Partition(partition);
  uint32_t data = RoundUp(item.size, 8);
  uint32_t at = layout_.partitions[partition].offset + header->freeUncached;
  Put(base_ + at, HostSmemItemHeader{kSmemCanary, item.type, data, static_cast<uint16_t>(data - item.size), 0, 0});
  std::memset(base_ + at + kSmemItemHeaderSize, item.fill, data);
  header->freeUncached += data + kSmemItemHeaderSize;
  return {at, at + kSmemItemHeaderSize, data, false};
}

// Cached items grow down from the partition's end, the data below its header and both in whole
// cache lines. For 200 bytes and 64-byte lines in an empty partition of 0x80000, data is 256 and
// the header area 64, so the data starts at 0x7FEC0 and the header at 0x7FFC0.
SmemItemPlace SmemRegion::PlaceCached(size_t partition, const SmemItemSpec &item) {
  HostSmemPartitionHeader *header = Partition(partition);
  uint32_t area = HeaderArea(layout_.partitions[partition].cacheLine);
  uint32_t data = RoundUp(item.size, layout_.partitions[partition].cacheLine);
  uint32_t start = header->freeCached - data - area;
  uint32_t partitionOffset = layout_.partitions[partition].offset;
  uint32_t at = partitionOffset + start + data;
  Put(base_ + at, HostSmemItemHeader{kSmemCanary, item.type, data, static_cast<uint16_t>(data - item.size),
                                     static_cast<uint16_t>(area - kSmemItemHeaderSize), 0});
  std::memset(base_ + partitionOffset + start, item.fill, data);
  header->freeCached = start;
  // The size reported is rounded to 8, not to the cache line, to agree with what FindPartitionItem
  // works out from the header's padding.
  return {at, partitionOffset + start, RoundUp(item.size, 8), true};
}

SmemItemPlace SmemRegion::PlaceLegacy(const SmemItemSpec &item) {
  HostSmemHeapInfo *heap = HeapInfo();
  uint32_t data = RoundUp(item.size, 8);
  uint32_t at = heap->freeOffset;
  *AllocEntry(item.type) = {1, at, data, 0};
  std::memset(base_ + at, item.fill, data);
  heap->freeOffset += data;
  return {kSmemAllocationTableOffset + 16u * item.type, at, data, false};
}

// Searches the headers in the region itself, not partitionItems_, so it sees changes made there
// since the layout was built. A partition index out of range throws from at().
std::optional<SmemItemPlace> SmemRegion::FindPartitionItem(size_t partition, uint16_t type) const {
  const SmemPartitionSpec &p = layout_.partitions.at(partition);
  const HostSmemPartitionHeader *header = Partition(partition);
  const uint8_t *start = base_ + p.offset;
  for (uint32_t at = kSmemPartitionHeaderSize; at < header->freeUncached;) {
    auto item = Get<HostSmemItemHeader>(start + at);
    if (item.type == type) {
      return SmemItemPlace{p.offset + at, p.offset + at + kSmemItemHeaderSize, RoundUp(item.size - item.dataPadding, 8),
                           false};
    }
    at += item.size + kSmemItemHeaderSize;
  }
  uint32_t area = HeaderArea(p.cacheLine);
  // The topmost header starts one area below the partition's end. Signed 64-bit offsets let the
  // step past the last item drop below zero without wrapping. With no cached items freeCached
  // equals p.size, and the loop does not run.
  for (int64_t at = int64_t{p.size} - area; at >= int64_t{header->freeCached};) {
    auto item = Get<HostSmemItemHeader>(start + at);
    if (item.type == type) {
      return SmemItemPlace{static_cast<uint32_t>(p.offset + at), static_cast<uint32_t>(p.offset + at - item.size),
                           RoundUp(item.size - item.dataPadding, 8), true};
    }
    at -= item.size + area;
  }
  return std::nullopt;
}

std::optional<SmemItemPlace> SmemRegion::FindLegacyItem(uint16_t type) const {
  const HostSmemAllocEntry *entry = AllocEntry(type);
  if (entry->allocated != 1) return std::nullopt;
  return SmemItemPlace{kSmemAllocationTableOffset + 16u * type, entry->offset, entry->size, false};
}

std::optional<SmemItemPlace> SmemRegion::FindStoreItem() const {
  if (layout_.legacy) return FindLegacyItem(kStoreItemType);
  for (size_t i = 0; i < layout_.partitions.size(); i++) {
    if (layout_.partitions[i].host0 == kSmemCommonHost && layout_.partitions[i].host1 == kSmemCommonHost) {
      return FindPartitionItem(i, kStoreItemType);
    }
  }
  return std::nullopt;
}

void WriteKorvStore(uint8_t *item, size_t size, const std::vector<KorvItemSpec> &items) {
  // Counts the bytes to the next multiple of 8: an address 4 past one gives 4, an aligned one
  // gives 0. ReadKorvStore works out the same skip from the address it is given.
  uint32_t skip = static_cast<uint32_t>((8 - reinterpret_cast<uintptr_t>(item) % 8) % 8);
  uint8_t *store = item + skip;
  std::memset(store, 0, kStoreDataStart);
  std::memcpy(store, "KORVSMEM", 8);
  uint32_t freeOffset = kStoreDataStart;
  for (size_t i = 0; i < items.size(); i++) {
    uint8_t *record = store + kStoreHeaderSize + kStoreItemRecordSize * i;
    // Copies at most 23 bytes, so the zeroed 24-byte field keeps its terminator.
    std::memcpy(record, items[i].name.data(), std::min(items[i].name.size(), kStoreNameSize - 1));
    Put(record + 24, static_cast<uint32_t>(items[i].data.size()));
    Put(record + 28, freeOffset);
    std::memcpy(store + freeOffset, items[i].data.data(), items[i].data.size());
    freeOffset += RoundUp(items[i].data.size(), 8);
  }
  // Two 4-byte items take 8 bytes each, so freeOffset ends at 512 + 16 = 528, and with no skip an
  // item of 40960 bytes has 40432 left.
  uint32_t words[6] = {256, 32, static_cast<uint32_t>(items.size()), 32, freeOffset,
                       static_cast<uint32_t>(size - skip - freeOffset)};
  std::memcpy(store + 8, words, sizeof words);
}

std::optional<KorvStore> ReadKorvStore(const uint8_t *item, size_t size) {
  KorvStore out;
  out.skip = static_cast<uint32_t>((8 - reinterpret_cast<uintptr_t>(item) % 8) % 8);
  const uint8_t *store = item + out.skip;
  size_t storeSize = size - out.skip;
  if (std::memcmp(store, "KORVSMEM", 8) != 0) return std::nullopt;
  std::memcpy(out.words, store + 8, sizeof out.words);
  // A larger count would read item data as records.
  if (out.count() > kStoreMaxItems) return std::nullopt;
  for (uint32_t i = 0; i < out.count(); i++) {
    const uint8_t *record = store + kStoreHeaderSize + kStoreItemRecordSize * i;
    KorvStoreItem entry;
    entry.nameField.assign(record, record + kStoreNameSize);
    // strnlen stops at the field's end, since a name read from memory may fill all 24 bytes
    // without a terminator.
    entry.name.assign(reinterpret_cast<const char *>(record), strnlen(reinterpret_cast<const char *>(record), kStoreNameSize));
    entry.size = Get<uint32_t>(record + 24);
    entry.offset = Get<uint32_t>(record + 28);
    // Added in 64 bits, since a 32-bit sum could wrap: offset 0xFFFFFFFF with size 1 would come to
    // 0 and pass.
    if (uint64_t{entry.offset} + entry.size > storeSize) return std::nullopt;
    entry.data.assign(store + entry.offset, store + entry.offset + entry.size);
    out.items.push_back(std::move(entry));
  }
  return out;
}

// Gives null without the model, and also with layout none as long as no region has been set.
SmemRegion *PhoneSmem(Phone &phone) {
  SmemModel *model = Installed(phone);
  return model != nullptr ? model->region.get() : nullptr;
}

uint32_t *SmemTargetWords(Phone &phone) {
  SmemModel *model = Installed(phone);
  if (model == nullptr) {
    std::fprintf(stderr, "korsim: the phone has no IMEM words for SMEM\n");
    std::abort();
  }
  return model->words;
}

namespace {

SmemRegion &SetRegion(SmemModel &model, const SmemLayout &layout) {
  // The old region goes first, so pointers and references into it end here. The words are written
  // last, once the new region is filled and listed.
  model.Drop();
  model.region = std::make_unique<SmemRegion>(layout);
  model.memory.AddHostRange(model.region->PhysicalBase(), model.region->Size(), EfiReservedMemoryType, "SMEM");
  uint64_t address = model.region->TargetAddress();
  model.words[0] = static_cast<uint32_t>(address);
  model.words[1] = static_cast<uint32_t>(address >> 32);
  return *model.region;
}

bool SetLayout(SmemSettings &s, const IniEntry &e, ParseContext &ctx) {
  if (e.value != "partitioned" && e.value != "legacy" && e.value != "none") {
    return ctx.Fail(e.line, "layout must be partitioned, legacy or none, not '" + e.value + "'");
  }
  s.layout = e.value;
  return true;
}

constexpr ini::Key<SmemSettings> kKeys[] = {{"layout", SetLayout}};

bool Parse(const IniSection &s, ModelSettings &any, ParseContext &ctx) {
  return ini::ApplyKeys(s, static_cast<TypedSettings<SmemSettings> &>(any).value, kKeys, ctx);
}

bool Write(const ModelSettings &any, IniWriter &out, std::string *) {
  out.Section("smem", "The SMEM region of the earlier stages: layout partitioned, legacy or none.");
  out.Key("layout", static_cast<const TypedSettings<SmemSettings> &>(any).value.layout);
  return true;
}

std::unique_ptr<Model> Install(Phone &phone, const ModelSettings &any) {
  auto model = std::make_unique<SmemModel>(phone.memory());
  // Mapped for layout none as well, so that SetPhoneSmem can add a region later; until then
  // Install leaves the words as they are.
  model->words = static_cast<uint32_t *>(phone.MapPhysical(kSmemTargetAddressLow, 8));
  const std::string &layout = static_cast<const TypedSettings<SmemSettings> &>(any).value.layout;
  if (layout == "partitioned") SetRegion(*model, SmemLayout::Partitioned());
  if (layout == "legacy") SetRegion(*model, SmemLayout::Legacy());
  return model;
}

const ModelType kSmemModel = {
    .name = "smem",
    .order = 400,
    .sections = {{"smem", SectionKind::Keys}},
    .settings = SettingsFactory<SmemSettings>(),
    .parse = Parse,
    .write = Write,
    .install = Install,
};
KORSIM_REGISTER_MODEL(kSmemModel);

}  // namespace

SmemRegion &SetPhoneSmem(Phone &phone, const SmemLayout &layout) {
  SmemModel *model = Installed(phone);
  if (model == nullptr) {
    std::fprintf(stderr, "korsim: the phone has no IMEM words for SMEM\n");
    std::abort();
  }
  return SetRegion(*model, layout);
}

}  // namespace korsim

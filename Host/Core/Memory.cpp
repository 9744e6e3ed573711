/*
 * Serves UEFI page and pool allocation from memory mapped on the host and reports it as a UEFI
 * memory map. runs_ divides DDR into typed page runs; page requests change it through TakePages
 * and ReleasePages, and pool blocks are cut from chunks taken the same way. live_ and freed_
 * record blocks by address, so that a wrong free gives an EFI error and a text in errors_. In a
 * sanitizer build, memory is poisoned when first prepared or released, and opened just for the
 * bytes handed out.
 */
#include "Memory.h"

#include "DxeCoreInternal.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#define KOR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOR_ASAN 1
#endif
#endif
#ifdef KOR_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace korsim {

namespace {

// Chunks start on a page, the padding is 16 bytes and sizes are rounded up to 8, so the address of
// a pool block is a multiple of 8.
constexpr size_t kPoolAlignment = 8;
// Poisoned bytes before and after every pool block (the sanitizer's shadow has 8-byte granules).
constexpr size_t kPoolPadding = 16;
// Pool pages are taken at least this many at a time.
constexpr uint64_t kPoolChunkPages = 16;
// At 65536 records Forget drops them all, after which a second free of an older block is reported
// as an unknown address.
constexpr size_t kFreedRecordLimit = 1 << 16;

// The allocatable types: the OEM (0x70000000..0x7FFFFFFF) and OS (0x80000000..) ranges are accepted, the
// reserved range above the last defined type is not, nor are the types that only describe free memory.
bool ValidAllocationType(EFI_MEMORY_TYPE type) {
  uint32_t value = static_cast<uint32_t>(type);
  if (value >= EfiMaxMemoryType && value < 0x70000000u) return false;
  return value != EfiConventionalMemory && value != EfiPersistentMemory && value != EfiUnacceptedMemoryType;
}

// The types an AArch64 phone hands out in 64 KiB units (a page of the OS's 64 KiB granule holds one type), as
// its firmware does: runtime memory and what the OS must leave alone.
constexpr uint64_t kRuntimeGranulePages = 16;
bool Granular(EFI_MEMORY_TYPE type) {
  return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData || type == EfiReservedMemoryType ||
         type == EfiACPIMemoryNVS;
}
uint64_t GranulePages(EFI_MEMORY_TYPE type) { return Granular(type) ? kRuntimeGranulePages : 1; }

std::string OwnerName(const std::string &owner) { return owner.empty() ? "the host" : owner; }

// 0x1234 goes down to 0x1000 here and up to 0x2000 in PageCeil; a page-aligned address stays as it
// is in both.
uint64_t PageFloor(uint64_t address) { return address & ~uint64_t{EFI_PAGE_MASK}; }
uint64_t PageCeil(uint64_t address) { return (address + EFI_PAGE_MASK) & ~uint64_t{EFI_PAGE_MASK}; }

void Poison(uint64_t base, uint64_t length) {
#ifdef KOR_ASAN
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(base), length);
#else
  (void)base;
  (void)length;
#endif
}

void Unpoison(uint64_t base, uint64_t length) {
#ifdef KOR_ASAN
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(base), length);
#else
  (void)base;
  (void)length;
#endif
}

// Only the address of this byte is used, as a non-null handle that stands for the memory services
// as owner.
char gServicesImage;

}  // namespace

EFI_HANDLE Memory::ServicesImage() const { return &gServicesImage; }

// The host chooses the address of the default range, while the ranges given to the other
// constructor must land exactly where they ask.
Memory::Memory() {
  MapDdr(kDefaultDdr, false);
  InitMemorySpace();
}

Memory::Memory(const std::vector<DdrRange> &ddr) {
  try {
    for (const DdrRange &range : ddr) MapDdr(range, true);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the ranges mapped before the
    // failing one are unmapped here.
    for (const Mapping &m : mappings_) munmap(reinterpret_cast<void *>(m.base), m.size);
    throw;
  }
  InitMemorySpace();
}

Memory::~Memory() {
  for (const Mapping &m : mappings_) {
    // Only granules that were prepared have poisoned shadow; the host may place anything here next.
    for (size_t g = 0; g < m.prepared.size(); ++g) {
      // The last granule of a mapping may be a partial one, hence the minimum.
      if (m.prepared[g]) Unpoison(m.base + g * kPrepareGranule, std::min(kPrepareGranule, m.size - g * kPrepareGranule));
    }
    munmap(reinterpret_cast<void *>(m.base), m.size);
  }
}

void Memory::MapDdr(const DdrRange &range, bool fixed) {
  // The size is compared with the space left above base, because base + size could wrap around and
  // pass.
  if (range.size == 0 || (range.base & EFI_PAGE_MASK) != 0 || (range.size & EFI_PAGE_MASK) != 0 ||
      range.base >= kAddressLimit || range.size > kAddressLimit - range.base) {
    throw std::runtime_error("DDR range " + HexText(range.base) + " (" + HexText(range.size) +
                             " bytes) is not whole pages inside the address space");
  }
  // MAP_FIXED_NOREPLACE fails where something is already mapped instead of replacing it.
  // MAP_NORESERVE lets a large DDR range be mapped without swap space set aside for it.
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (fixed ? MAP_FIXED_NOREPLACE : 0);
  void *want = fixed ? reinterpret_cast<void *>(range.base) : nullptr;
  void *host = mmap(want, range.size, PROT_READ | PROT_WRITE, flags, -1, 0);
  // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a hint and may map
  // elsewhere, so the result is compared too.
  if (host == MAP_FAILED || (fixed && host != want)) {
    // errno is saved before munmap can change it.
    int error = host == MAP_FAILED ? errno : EEXIST;
    if (host != MAP_FAILED) munmap(host, range.size);
    std::string why = std::strerror(error);
#ifdef KOR_ASAN
    if (range.base < 0x10007FFF8000ull && range.base + range.size > 0x7FFF8000ull) {
      why += "; the sanitizer build keeps 0x7fff8000 to 0x10007fff8000 for itself";
    }
#endif
    throw std::runtime_error("DDR range " + HexText(range.base) + " (" + HexText(range.size) +
                             " bytes) cannot be mapped at its address on this host: " + why);
  }
  uint64_t base = reinterpret_cast<uintptr_t>(host);
  // One flag per granule, rounded up so that a partial last granule has its own; all start out
  // false.
  mappings_.push_back(Mapping{base, range.size, std::vector<bool>((range.size + kPrepareGranule - 1) / kPrepareGranule)});
  ddr_.push_back(DdrRange{base, range.size});
  // The whole range begins as one free run. It is marked held, so SetRuns does not copy its
  // allocations into the memory-space entries.
  runs_[base] = Run{range.size, EfiConventionalMemory, true};
  capacity_ += range.size;
}

bool Memory::HostBacked(uint64_t base, uint64_t length) const {
  for (const Mapping &m : mappings_) {
    // The length test comes before the subtraction, so m.size - length cannot wrap. For a mapping
    // of 0x4000 bytes at 0x10000, 0x2000 bytes at 0x12000 fit exactly, since 0x2000 <= 0x2000.
    if (base >= m.base && length <= m.size && base - m.base <= m.size - length) return true;
  }
  return false;
}

// The range must lie in one DDR range. Two adjacent ones do not count together, although RunsFree
// can accept a range that crosses from one to the other.
bool Memory::InDdr(uint64_t base, uint64_t size) const {
  for (const DdrRange &d : ddr_) {
    if (base >= d.base && size <= d.size && base - d.base <= d.size - size) return true;
  }
  return false;
}

// Poisons granules when they are first needed, so the shadow of DDR that is never used is not
// written. A range may touch several mappings, and each is handled within its own bounds.
void Memory::Prepare(uint64_t base, uint64_t length) {
#ifdef KOR_ASAN
  for (Mapping &m : mappings_) {
    if (base >= m.base + m.size || base + length <= m.base) continue;
    uint64_t first = (std::max(base, m.base) - m.base) / kPrepareGranule;
    // The 1 is taken off to find the granule of the last byte; a range ending on a granule edge
    // would otherwise count one too many.
    uint64_t last = (std::min(base + length, m.base + m.size) - 1 - m.base) / kPrepareGranule;
    // The granule on either side is prepared as well, so an access just past the edge of an
    // allocation meets poisoned bytes.
    if (first > 0) --first;
    if (last + 1 < m.prepared.size()) ++last;
    for (uint64_t g = first; g <= last; ++g) {
      // A granule is poisoned here just once. Doing it again would close live blocks that already
      // lie in it.
      if (m.prepared[g]) continue;
      m.prepared[g] = true;
      uint64_t start = m.base + g * kPrepareGranule;
      Poison(start, std::min(kPrepareGranule, m.base + m.size - start));
    }
  }
#else
  (void)base;
  (void)length;
#endif
}

// ---------------------------------------------------------------------------------------------------------
// Page runs.

void Memory::SplitRun(uint64_t address) {
  // Makes address the start of a run when it falls inside one, and does nothing at an existing
  // start or outside the runs. A run of 0x3000 bytes at 0x1000 split at 0x2000 becomes 0x1000
  // bytes at 0x1000 and 0x2000 bytes at 0x2000.
  auto it = runs_.upper_bound(address);
  if (it == runs_.begin()) return;
  --it;
  if (it->first == address || address >= it->first + it->second.length) return;
  Run tail = it->second;
  tail.length = it->first + it->second.length - address;
  it->second.length = address - it->first;
  runs_.emplace(address, tail);
}

void Memory::MergeRuns() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    auto next = std::next(it);
    if (next == runs_.end()) break;
    if (it->first + it->second.length == next->first && it->second.type == next->second.type &&
        it->second.held == next->second.held) {
      // The iterator stays on the grown run, so it can absorb the following neighbour too; three
      // equal runs in a row end as one.
      it->second.length += next->second.length;
      runs_.erase(next);
    } else {
      it = next;
    }
  }
}

bool Memory::RunsFree(uint64_t base, uint64_t length) const {
  // at is the first byte not yet shown to be free. The walk goes from run to run and fails at a
  // gap or at a run of another type.
  uint64_t at = base;
  auto it = runs_.upper_bound(base);
  if (it == runs_.begin()) return false;
  --it;
  for (; it != runs_.end() && at < base + length; ++it) {
    if (it->first > at || at >= it->first + it->second.length) return false;
    if (it->second.type != EfiConventionalMemory) return false;
    at = it->first + it->second.length;
  }
  // False when the runs end before the range does.
  return at >= base + length;
}

uint64_t Memory::FindFree(uint64_t length, uint64_t lastByte, uint64_t alignment) const {
  // Goes from the highest run down and places the block at the top of the first run that fits.
  // lastByte is inclusive and alignment must be a power of two; UINT64_MAX means that nothing
  // fits.
  for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
    if (it->second.type != EfiConventionalMemory || it->first > lastByte) continue;
    uint64_t end = it->first + it->second.length;
    // With a run from 0x10000 to 0x20000, a lastByte of 0x17FFF and a length of 0x3000, end
    // becomes 0x18000 and the block starts at 0x15000. A lastByte of UINT64_MAX never gets here,
    // so the addition does not wrap.
    if (lastByte < end - 1) end = PageFloor(lastByte + 1);
    if (end < it->first + length) continue;
    uint64_t start = (end - length) & ~(alignment - 1);
    // Rounding down to the alignment can fall below the start of the run; the search then moves to
    // the next lower one.
    if (start >= it->first) return start;
  }
  return UINT64_MAX;
}

void Memory::SetRuns(uint64_t base, uint64_t length, EFI_MEMORY_TYPE type) {
  // After both splits the range begins and ends on run boundaries, so the loop changes whole runs
  // and nothing outside. The caller makes sure that runs cover the range.
  SplitRun(base);
  SplitRun(base + length);
  for (auto it = runs_.find(base); it != runs_.end() && it->first < base + length; ++it) {
    it->second.type = type;
    // Memory added to the memory space and not held by the services as a whole shows there page by page.
    if (!it->second.held) {
      std::vector<GcdIterator> range;
      if (GcdRange(it->first, it->second.length, &range) == EFI_SUCCESS) {
        for (GcdIterator g : range) g->second.image = type == EfiConventionalMemory ? nullptr : ServicesImage();
      }
    }
  }
  // Merging waits until the loop is done, since it erases the boundaries the loop depends on.
  MergeRuns();
  MergeGcd();
}

EFI_STATUS Memory::TakePages(EFI_ALLOCATE_TYPE allocateType, EFI_MEMORY_TYPE type, uint64_t pages,
                             uint64_t *address) {
  // Refusing huge counts first keeps the rounding and the multiplication below from overflowing.
  if (pages > kAddressLimit / EFI_PAGE_SIZE) return allocateType == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  const uint64_t granule = GranulePages(type);
  // For a type with a granule of 16 pages, 17 pages become 32; other types have a granule of 1 and
  // keep their count.
  pages = (pages + granule - 1) / granule * granule;
  const uint64_t alignment = granule * EFI_PAGE_SIZE;
  uint64_t length = pages * EFI_PAGE_SIZE;
  uint64_t found;
  if (allocateType == AllocateAddress) {
    // An address that is off the granule is answered like one that is taken.
    if ((*address & (alignment - 1)) != 0 || !RunsFree(*address, length)) return EFI_NOT_FOUND;
    found = *address;
  } else {
    found = FindFree(length, allocateType == AllocateMaxAddress ? *address : UINT64_MAX, alignment);
    if (found == UINT64_MAX) return EFI_OUT_OF_RESOURCES;
  }
  // The pages stay poisoned after this call; CutPool and AllocatePages open the bytes they hand
  // out.
  Prepare(found, length);
  SetRuns(found, length, type);
  *address = found;
  return EFI_SUCCESS;
}

void Memory::ReleasePages(uint64_t base, uint64_t length) {
  // Poisoned again so that an access through a stale pointer is caught until the pages are handed
  // out anew.
  Poison(base, length);
  SetRuns(base, length, EfiConventionalMemory);
}

// ---------------------------------------------------------------------------------------------------------
// Pool pages.

void *Memory::CutPool(EFI_MEMORY_TYPE type, size_t bytes) {
  // 20 bytes are rounded to 24 and take 16 + 24 + 16 = 56. Zero bytes still take 32, which gives
  // the block an address of its own.
  const uint64_t need = kPoolPadding + (bytes + kPoolAlignment - 1) / kPoolAlignment * kPoolAlignment + kPoolPadding;
  for (auto &[base, chunk] : pool_) {
    if (chunk.type != type) continue;
    for (auto it = chunk.free.begin(); it != chunk.free.end(); ++it) {
      if (it->second < need) continue;
      uint64_t offset = it->first;
      uint64_t rest = it->second - need;
      chunk.free.erase(it);
      // The block is cut from the front of the first free piece that is large enough, and the
      // remainder stays free under its new offset.
      if (rest != 0) chunk.free[offset + need] = rest;
      ++chunk.blocks;
      uint64_t data = base + offset + kPoolPadding;
      // Only the bytes asked for are opened, so for 20 bytes the 4 bytes of rounding stay poisoned
      // along with the padding.
      Unpoison(data, bytes);
      return reinterpret_cast<void *>(data);
    }
  }
  uint64_t pages = std::max<uint64_t>(kPoolChunkPages, (need + EFI_PAGE_MASK) / EFI_PAGE_SIZE);
  uint64_t base = 0;
  if (TakePages(AllocateAnyPages, type, pages, &base) != EFI_SUCCESS) return nullptr;
  PoolPages chunk{pages * EFI_PAGE_SIZE, type, {}, 1};
  // The first block sits at offset 0 and the rest becomes one free piece. For 100 bytes in a chunk
  // of 16 pages, need is 136 and 65400 of the 65536 bytes remain.
  if (chunk.length > need) chunk.free[need] = chunk.length - need;
  pool_[base] = std::move(chunk);
  Unpoison(base + kPoolPadding, bytes);
  return reinterpret_cast<void *>(base + kPoolPadding);
}

void Memory::ReturnPool(uintptr_t address, size_t bytes) {
  // bytes must be the size that was given to CutPool, or need comes out different and the free
  // pieces no longer match the blocks.
  const uint64_t need = kPoolPadding + (bytes + kPoolAlignment - 1) / kPoolAlignment * kPoolAlignment + kPoolPadding;
  // upper_bound gives the first chunk that starts after the address, so the one before it holds
  // the block. This relies on an address that came from CutPool.
  auto it = std::prev(pool_.upper_bound(address));
  PoolPages &chunk = it->second;
  uint64_t offset = address - kPoolPadding - it->first;
  Poison(it->first + offset, need);
  auto next = chunk.free.lower_bound(offset);
  uint64_t start = offset;
  uint64_t length = need;
  if (next != chunk.free.begin()) {
    auto prev = std::prev(next);
    // Joins the returned block with a free piece that ends where it begins, and below with one
    // that begins where it ends, so that larger requests fit again. Erasing prev leaves next
    // valid, as a map keeps its other iterators.
    if (prev->first + prev->second == offset) {
      start = prev->first;
      length += prev->second;
      chunk.free.erase(prev);
    }
  }
  if (next != chunk.free.end() && next->first == offset + need) {
    length += next->second;
    chunk.free.erase(next);
  }
  chunk.free[start] = length;
  if (--chunk.blocks == 0) {
    // chunk refers into pool_, so its base and length are copied before the erase destroys it.
    uint64_t base = it->first;
    uint64_t chunkLength = chunk.length;
    pool_.erase(it);
    ReleasePages(base, chunkLength);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Blocks.

void Memory::Insert(void *address, size_t size, EFI_MEMORY_TYPE type, bool pages) {
  uintptr_t key = reinterpret_cast<uintptr_t>(address);
  // The address is in use again, so the record of an earlier block freed there no longer applies.
  freed_.erase(key);
  live_[key] = Block{address, size, type, pages, owner_, ++serial_};
  liveBytes_ += size;
  // The key changes with every block added or forgotten, so a key from an earlier GetMemoryMap
  // shows that the map is out of date.
  ++mapKey_;
}

void Memory::Forget(std::map<uintptr_t, Block>::iterator it) {
  Block &block = it->second;
  if (freed_.size() >= kFreedRecordLimit) freed_.clear();
  // block refers to the entry in live_, so all its fields are read before the erase.
  freed_[it->first] = Freed{block.serial, block.owner, block.pages};
  liveBytes_ -= block.size;
  live_.erase(it);
  ++mapKey_;
}

void Memory::Error(std::string message) { errors_.push_back(std::move(message)); }

std::string Memory::DescribeUnknown(uintptr_t address, const char *what) const {
  // Records are kept by the start address of a block, so an address in the middle of a freed one
  // is reported as not allocated.
  auto freed = freed_.find(address);
  if (freed != freed_.end()) {
    return std::string(what) + "(" + HexText(address) + "): already freed (block #" + std::to_string(freed->second.serial) +
           " of " + OwnerName(freed->second.owner) + ")";
  }
  return std::string(what) + "(" + HexText(address) + "): not an allocated block";
}

EFI_STATUS Memory::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  if (buffer == nullptr || !ValidAllocationType(type)) return EFI_INVALID_PARAMETER;
  *buffer = nullptr;
  // A countdown to a forced failure: at 1 the next valid request fails, at 3 the third one, and at
  // 0 it is off. It stays at 0 once it has fired.
  if (poolFailIn_ != 0 && --poolFailIn_ == 0) return EFI_OUT_OF_RESOURCES;
  // A zero-sized block still gets an address of its own.
  size_t bytes = size == 0 ? 1 : size;
  // bytes is bounded on its own first, so the sum cannot overflow. The sum leaves out padding and
  // fragmentation, so CutPool can still find no room.
  if (bytes > kAddressLimit || bytes > capacity_ || liveBytes_ + bytes > capacity_) return EFI_OUT_OF_RESOURCES;
  // Takes size and not bytes, so a zero-sized block has no accessible byte at all.
  void *p = CutPool(type, size);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  Insert(p, size, type, false);
  ++poolAllocations_;
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePool(VOID *buffer) {
  uintptr_t key = reinterpret_cast<uintptr_t>(buffer);
  auto it = live_.find(key);
  if (buffer == nullptr || it == live_.end()) {
    Error(buffer == nullptr ? "FreePool(NULL)" : DescribeUnknown(key, "FreePool"));
    return EFI_INVALID_PARAMETER;
  }
  if (it->second.pages) {
    Error("FreePool(" + HexText(key) + "): block #" + std::to_string(it->second.serial) + " of " +
          OwnerName(it->second.owner) + " was allocated with AllocatePages");
    return EFI_INVALID_PARAMETER;
  }
  // Read before Forget erases the record; ReturnPool needs the same size that was allocated.
  size_t size = it->second.size;
  Forget(it);
  ReturnPool(key, size);
  return EFI_SUCCESS;
}

EFI_STATUS Memory::AllocatePages(EFI_ALLOCATE_TYPE allocateType, EFI_MEMORY_TYPE type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *memory) {
  if (memory == nullptr || static_cast<uint32_t>(allocateType) >= MaxAllocateType || !ValidAllocationType(type)) {
    return EFI_INVALID_PARAMETER;
  }
  // No pages at an address are pages that are not there, as the phone's firmware answers.
  if (pages == 0) return allocateType == AllocateAddress ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
  // Works like the pool countdown but has a counter of its own; requests rejected above do not
  // move it.
  if (pageFailIn_ != 0 && --pageFailIn_ == 0) return EFI_OUT_OF_RESOURCES;
  const uint64_t granule = GranulePages(type);
  if (pages > kAddressLimit / EFI_PAGE_SIZE) return allocateType == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  // Rounded here as well as in TakePages, so that the recorded block size matches the pages really
  // taken.
  pages = (pages + granule - 1) / granule * granule;
  if (pages > capacity_ / EFI_PAGE_SIZE || liveBytes_ + pages * EFI_PAGE_SIZE > capacity_) {
    return allocateType == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  }
  // A copy, so the caller's address is left unchanged when the request fails.
  uint64_t address = *memory;
  EFI_STATUS status = TakePages(allocateType, type, pages, &address);
  if (status != EFI_SUCCESS) return status;
  size_t bytes = pages * EFI_PAGE_SIZE;
  Unpoison(address, bytes);
  Insert(reinterpret_cast<void *>(address), bytes, type, true);
  ++pageAllocations_;
  *memory = address;
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  uintptr_t key = static_cast<uintptr_t>(memory);
  std::string call = "FreePages(" + HexText(key) + ", " + std::to_string(pages) + ")";
  if ((memory & EFI_PAGE_MASK) != 0) {
    Error(call + ": address is not page aligned");
    return EFI_INVALID_PARAMETER;
  }
  // Any run of pages inside one page allocation may be freed; what is left of it stays allocated.
  auto it = live_.upper_bound(key);
  // Steps back to the last block that starts at or below the address; the comma does so only when
  // there is one. The minimum extent of 1 lets a zero-sized pool block be recognised at its own
  // address.
  if (it == live_.begin() || (--it, key >= it->first + std::max<size_t>(it->second.size, 1))) {
    Error(DescribeUnknown(key, "FreePages"));
    return EFI_NOT_FOUND;
  }
  // A copy, because Forget erases the record and the remainders below are built from it.
  const Block block = it->second;
  if (!block.pages) {
    Error(call + ": block #" + std::to_string(block.serial) + " of " + OwnerName(block.owner) +
          " was allocated with AllocatePool");
    return EFI_NOT_FOUND;
  }
  uintptr_t start = it->first;
  uintptr_t end = start + block.size;
  // Memory handed out in 64 KiB units is freed in them: a page frees its whole unit.
  const uint64_t granule = GranulePages(block.type);
  // Rounds up only from a unit boundary counted from the start of the block, and not past its end.
  // In a runtime block of 32 pages, freeing 1 page at page 16 frees pages 16 to 31.
  if (granule > 1 && pages != 0 && ((key - start) / EFI_PAGE_SIZE) % granule == 0) {
    pages = static_cast<UINTN>(std::min<uint64_t>((pages + granule - 1) / granule * granule, (end - key) / EFI_PAGE_SIZE));
  }
  if (pages == 0 || pages > (end - key) / EFI_PAGE_SIZE) {
    Error(call + ": block #" + std::to_string(block.serial) + " of " + OwnerName(block.owner) + " has " +
          std::to_string((end - key) / EFI_PAGE_SIZE) + " pages from there");
    return EFI_INVALID_PARAMETER;
  }
  uintptr_t freedEnd = key + pages * EFI_PAGE_SIZE;
  Forget(it);
  // Puts back what is left before and after the freed pages, with the same serial and owner.
  // Freeing 3 pages from page 4 of a 10-page block leaves blocks of 4 and 3 pages.
  for (auto [from, to] : {std::pair{start, key}, std::pair{freedEnd, end}}) {
    if (from == to) continue;
    Block rest = block;
    rest.address = reinterpret_cast<void *>(from);
    rest.size = to - from;
    live_[from] = rest;
    // Forget has just recorded the start of the block as freed; when pages before the freed ones
    // remain, that address is live again.
    freed_.erase(from);
    liveBytes_ += rest.size;
  }
  ReleasePages(key, pages * EFI_PAGE_SIZE);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------
// Ranges outside the allocator.

void Memory::AddImageRange(uint64_t base, uint64_t size, EFI_MEMORY_TYPE codeType, std::string owner) {
  AddHostRange(base, size, codeType, std::move(owner));
}

void Memory::RemoveImageRange(uint64_t base) { RemoveHostRange(base); }

void Memory::AddHostRange(uint64_t base, uint64_t size, EFI_MEMORY_TYPE type, std::string owner) {
  uint64_t start = PageFloor(base);
  uint64_t end = PageCeil(base + size);
  // Ranges are stored under the address as given, not rounded to a page, and RemoveHostRange must
  // be called with that same address.
  if (size == 0 || end <= start || end > kAddressLimit || hostRanges_.count(base) != 0) {
    Error("host range " + HexText(base) + " (" + HexText(size) + " bytes) of " + OwnerName(owner) + ": not a new range");
    return;
  }
  for (const auto &[other, range] : hostRanges_) {
    // Compared in whole pages, since the memory map describes pages: two ranges that share one
    // page collide even when their bytes do not.
    if (PageFloor(other) < end && PageCeil(other + range.size) > start) {
      Error("host range " + HexText(base) + " of " + OwnerName(owner) + ": overlaps the range of " +
            OwnerName(range.owner));
      return;
    }
  }
  // The host places images outside DDR; the memory-space map learns of the range as memory the services hold.
  bool nonExistent = true;
  for (auto it = std::prev(gcd_.upper_bound(start)); it != gcd_.end() && it->first < end; ++it) {
    nonExistent = nonExistent && it->second.type == EfiGcdMemoryTypeNonExistent;
  }
  if (!nonExistent) {
    Error("host range " + HexText(base) + " of " + OwnerName(owner) + ": already in the memory space");
    return;
  }
  SetGcd(start, end - start,
         GcdEntry{end - start, kDdrCapabilities, kDdrAttributes, EfiGcdMemoryTypeSystemMemory, ServicesImage(), nullptr});
  hostRanges_[base] = HostRange{size, type, std::move(owner), true};
  ++mapKey_;
}

void Memory::RemoveHostRange(uint64_t base) {
  auto it = hostRanges_.find(base);
  if (it == hostRanges_.end()) {
    Error("host range " + HexText(base) + ": no range there to remove");
    return;
  }
  uint64_t start = PageFloor(base);
  uint64_t end = PageCeil(base + it->second.size);
  // Takes the same rounded pages out of the memory space that AddHostRange put in.
  if (it->second.inMemorySpace) {
    SetGcd(start, end - start, GcdEntry{end - start, 0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr});
  }
  hostRanges_.erase(it);
  ++mapKey_;
}

// Takes free DDR for an early user by changing the runs only. No block is recorded, so the range
// does not count in liveBytes_ and FreePages will not find it.
bool Memory::ReserveEarlyRange(uint64_t base, uint64_t size, EFI_MEMORY_TYPE type, const std::string &owner) {
  uint64_t start = PageFloor(base);
  uint64_t end = PageCeil(base + size);
  if (size == 0 || end <= start || !InDdr(start, end - start) || !RunsFree(start, end - start)) {
    Error("the range " + HexText(base) + " (" + HexText(size) + " bytes) of " + OwnerName(owner) + " is not free DDR");
    return false;
  }
  Prepare(start, end - start);
  SetRuns(start, end - start, type);
  Unpoison(start, end - start);
  ++mapKey_;
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// The memory map.

EFI_STATUS Memory::GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *mapKey, UINTN *descSize,
                                UINT32 *descVersion) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<Piece> pieces;
  for (const auto &[start, run] : runs_) pieces.push_back({start, start + run.length, run.type});
  for (const auto &[start, range] : hostRanges_) {
    pieces.push_back({PageFloor(start), PageCeil(start + range.size), range.type});
  }
  MemorySpacePieces(&pieces);
  // The pieces come from separate sources, and the joining of neighbours below needs them in
  // address order.
  std::sort(pieces.begin(), pieces.end(), [](const Piece &a, const Piece &b) { return a.start < b.start; });

  // Each piece takes the capabilities of the memory-space entries it lies in, so it splits where they change.
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  for (const Piece &p : pieces) {
    for (uint64_t at = p.start; at < p.end;) {
      uint64_t end = 0;
      uint64_t attribute = CapabilitiesAt(at, &end);
      // The entry may reach beyond the piece, so its end is cut back. The loop moves on only
      // because CapabilitiesAt gives an end above at.
      end = std::min(end, p.end);
      if (p.type == EfiRuntimeServicesCode || p.type == EfiRuntimeServicesData || p.type == EfiPalCode ||
          p.type == EfiMemoryMappedIO || p.type == EfiMemoryMappedIOPortSpace) {
        attribute |= EFI_MEMORY_RUNTIME;
      }
      EFI_MEMORY_DESCRIPTOR *last = out.empty() ? nullptr : &out.back();
      // Neighbours with the same type and attributes become one descriptor, also across the border
      // of two pieces.
      if (last != nullptr && last->Type == static_cast<UINT32>(p.type) && last->Attribute == attribute &&
          last->PhysicalStart + last->NumberOfPages * EFI_PAGE_SIZE == at) {
        last->NumberOfPages += (end - at) / EFI_PAGE_SIZE;
      } else {
        out.push_back(EFI_MEMORY_DESCRIPTOR{static_cast<UINT32>(p.type), at, 0, (end - at) / EFI_PAGE_SIZE, attribute});
      }
      at = end;
    }
  }

  UINTN needed = out.size() * kDescriptorSize;
  // Both are filled in before the size check, so a first call with a size of 0 also learns the
  // descriptor size.
  if (descSize != nullptr) *descSize = kDescriptorSize;
  if (descVersion != nullptr) *descVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Tested after the size, so a null map with too small a size gets the needed size and not an
  // invalid parameter.
  if (map == nullptr) return EFI_INVALID_PARAMETER;
  auto *bytes = reinterpret_cast<uint8_t *>(map);
  for (const EFI_MEMORY_DESCRIPTOR &d : out) {
    // Descriptors lie kDescriptorSize apart, and the caller must step by that; clearing first
    // leaves zeros in whatever the struct does not fill.
    std::memset(bytes, 0, kDescriptorSize);
    std::memcpy(bytes, &d, sizeof d);
    bytes += kDescriptorSize;
  }
  *size = needed;
  // Given on success alone, since the key belongs to a map the caller has really received.
  if (mapKey != nullptr) *mapKey = mapKey_;
  return EFI_SUCCESS;
}

std::vector<Memory::Block> Memory::Live() const {
  std::vector<Block> blocks;
  blocks.reserve(live_.size());
  for (const auto &[address, block] : live_) blocks.push_back(block);
  // live_ is ordered by address, so the copy is sorted into order of allocation. Remainders of one
  // partly freed block share a serial, and their order among themselves is not fixed.
  std::sort(blocks.begin(), blocks.end(), [](const Block &a, const Block &b) { return a.serial < b.serial; });
  return blocks;
}

std::optional<Memory::Block> Memory::Find(const void *address) const {
  // Matches the start of a block only; an address inside one gives nullopt. The result is a copy
  // and stays valid after the block is freed.
  auto it = live_.find(reinterpret_cast<uintptr_t>(address));
  if (it == live_.end()) return std::nullopt;
  return it->second;
}

}  // namespace korsim

#include "Memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korsim {

namespace {

constexpr size_t kPoolAlignment = 8;
constexpr size_t kFreedRecordLimit = 1 << 16;

// The allocatable types: the OEM (0x70000000..0x7FFFFFFF) and OS (0x80000000..) ranges are accepted, the
// reserved range above the last defined type is not, nor are the types that only describe free memory.
bool ValidAllocationType(EFI_MEMORY_TYPE type) {
  uint32_t value = static_cast<uint32_t>(type);
  if (value >= EfiMaxMemoryType && value < 0x70000000u) return false;
  return value != EfiConventionalMemory && value != EfiPersistentMemory && value != EfiUnacceptedMemoryType;
}

bool RuntimeType(EFI_MEMORY_TYPE type) {
  return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData || type == EfiPalCode;
}

std::string Hex(uintptr_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string OwnerName(const std::string &owner) { return owner.empty() ? "the host" : owner; }

}  // namespace

Memory::~Memory() {
  for (auto &[address, block] : live_) {
    if (!block.pages) std::free(block.address);
  }
  for (auto &[host, blocks] : hostPages_) std::free(host);
}

void *Memory::Allocate(size_t bytes, size_t alignment) {
  size_t rounded = (bytes + alignment - 1) / alignment * alignment;
  void *p = std::aligned_alloc(alignment, rounded);
  return p;
}

void Memory::Insert(void *address, size_t size, EFI_MEMORY_TYPE type, bool pages) {
  uintptr_t key = reinterpret_cast<uintptr_t>(address);
  freed_.erase(key);
  live_[key] = Block{address, size, type, pages, owner_, ++serial_};
  liveBytes_ += size;
  ++mapKey_;
}

void Memory::Remove(std::map<uintptr_t, Block>::iterator it) {
  Block &block = it->second;
  if (freed_.size() >= kFreedRecordLimit) freed_.clear();
  freed_[it->first] = Freed{block.serial, block.owner, block.pages};
  liveBytes_ -= block.size;
  if (!block.pages) {
    std::free(block.address);
  } else if (--hostPages_[block.host] == 0) {
    hostPages_.erase(block.host);
    std::free(block.host);
  }
  live_.erase(it);
  ++mapKey_;
}

void Memory::Error(std::string message) { errors_.push_back(std::move(message)); }

std::string Memory::DescribeUnknown(uintptr_t address, const char *what) const {
  auto freed = freed_.find(address);
  if (freed != freed_.end()) {
    return std::string(what) + "(" + Hex(address) + "): already freed (block #" + std::to_string(freed->second.serial) +
           " of " + OwnerName(freed->second.owner) + ")";
  }
  return std::string(what) + "(" + Hex(address) + "): not an allocated block";
}

EFI_STATUS Memory::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  if (buffer == nullptr || !ValidAllocationType(type)) return EFI_INVALID_PARAMETER;
  *buffer = nullptr;
  if (poolFailIn_ != 0 && --poolFailIn_ == 0) return EFI_OUT_OF_RESOURCES;
  // A zero-sized block still gets an address of its own.
  size_t bytes = size == 0 ? 1 : size;
  if (bytes > capacity_ || liveBytes_ + bytes > capacity_) return EFI_OUT_OF_RESOURCES;
  void *p = Allocate(bytes, kPoolAlignment);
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
    Error("FreePool(" + Hex(key) + "): block #" + std::to_string(it->second.serial) + " of " +
          OwnerName(it->second.owner) + " was allocated with AllocatePages");
    return EFI_INVALID_PARAMETER;
  }
  Remove(it);
  return EFI_SUCCESS;
}

EFI_STATUS Memory::AllocatePages(EFI_ALLOCATE_TYPE allocateType, EFI_MEMORY_TYPE type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *memory) {
  if (memory == nullptr || static_cast<uint32_t>(allocateType) >= MaxAllocateType || !ValidAllocationType(type) ||
      pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Host memory cannot be placed at a chosen address.
  if (allocateType == AllocateAddress) return EFI_NOT_FOUND;
  EFI_PHYSICAL_ADDRESS maxAddress = *memory;
  if (pageFailIn_ != 0 && --pageFailIn_ == 0) return EFI_OUT_OF_RESOURCES;
  if (pages > capacity_ / EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
  size_t bytes = pages * EFI_PAGE_SIZE;
  if (liveBytes_ + bytes > capacity_) return EFI_OUT_OF_RESOURCES;
  void *p = Allocate(bytes, EFI_PAGE_SIZE);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_PHYSICAL_ADDRESS address = reinterpret_cast<uintptr_t>(p);
  if (allocateType == AllocateMaxAddress && address + bytes - 1 > maxAddress) {
    std::free(p);
    return EFI_OUT_OF_RESOURCES;
  }
  Insert(p, bytes, type, true);
  live_[reinterpret_cast<uintptr_t>(p)].host = p;
  hostPages_[p] = 1;
  ++pageAllocations_;
  *memory = address;
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  uintptr_t key = static_cast<uintptr_t>(memory);
  std::string call = "FreePages(" + Hex(key) + ", " + std::to_string(pages) + ")";
  if ((memory & EFI_PAGE_MASK) != 0) {
    Error(call + ": address is not page aligned");
    return EFI_INVALID_PARAMETER;
  }
  // Any run of pages inside one page allocation may be freed; what is left of it stays allocated.
  auto it = live_.upper_bound(key);
  if (it == live_.begin() || (--it, key >= it->first + it->second.size)) {
    Error(DescribeUnknown(key, "FreePages"));
    return EFI_NOT_FOUND;
  }
  const Block block = it->second;
  if (!block.pages) {
    Error(call + ": block #" + std::to_string(block.serial) + " of " + OwnerName(block.owner) +
          " was allocated with AllocatePool");
    return EFI_NOT_FOUND;
  }
  uintptr_t start = it->first;
  uintptr_t end = start + block.size;
  if (pages == 0 || pages > (end - key) / EFI_PAGE_SIZE) {
    Error(call + ": block #" + std::to_string(block.serial) + " of " + OwnerName(block.owner) + " has " +
          std::to_string((end - key) / EFI_PAGE_SIZE) + " pages from there");
    return EFI_INVALID_PARAMETER;
  }
  uintptr_t freedEnd = key + pages * EFI_PAGE_SIZE;
  hostPages_[block.host]++;  // keep the host allocation while the block is split
  Remove(it);
  for (auto [from, to] : {std::pair{start, key}, std::pair{freedEnd, end}}) {
    if (from == to) continue;
    Block rest = block;
    rest.address = reinterpret_cast<void *>(from);
    rest.size = to - from;
    live_[from] = rest;
    freed_.erase(from);
    liveBytes_ += rest.size;
    hostPages_[block.host]++;
  }
  if (--hostPages_[block.host] == 0) {
    hostPages_.erase(block.host);
    std::free(block.host);
  }
  return EFI_SUCCESS;
}

EFI_STATUS Memory::GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *mapKey, UINTN *descSize,
                                UINT32 *descVersion) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  UINTN needed = live_.size() * kDescriptorSize;
  if (descSize != nullptr) *descSize = kDescriptorSize;
  if (descVersion != nullptr) *descVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr) return EFI_INVALID_PARAMETER;
  auto *out = reinterpret_cast<uint8_t *>(map);
  for (const auto &[address, block] : live_) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = static_cast<UINT32>(block.type);
    d.PhysicalStart = address;
    d.VirtualStart = 0;
    d.NumberOfPages = block.size == 0 ? 1 : EFI_SIZE_TO_PAGES(block.size);
    d.Attribute = EFI_MEMORY_WB | (RuntimeType(block.type) ? EFI_MEMORY_RUNTIME : 0);
    std::memset(out, 0, kDescriptorSize);
    std::memcpy(out, &d, sizeof d);
    out += kDescriptorSize;
  }
  *size = needed;
  if (mapKey != nullptr) *mapKey = mapKey_;
  return EFI_SUCCESS;
}

std::vector<Memory::Block> Memory::Live() const {
  std::vector<Block> blocks;
  blocks.reserve(live_.size());
  for (const auto &[address, block] : live_) blocks.push_back(block);
  std::sort(blocks.begin(), blocks.end(), [](const Block &a, const Block &b) { return a.serial < b.serial; });
  return blocks;
}

std::optional<Memory::Block> Memory::Find(const void *address) const {
  auto it = live_.find(reinterpret_cast<uintptr_t>(address));
  if (it == live_.end()) return std::nullopt;
  return it->second;
}

}  // namespace korsim

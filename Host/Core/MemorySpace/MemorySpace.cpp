// The DXE core's GCD memory-space map.
#include "DxeCoreInternal.h"

#include <algorithm>
#include <map>
#include <vector>

namespace korsim {

// ---------------------------------------------------------------------------------------------------------
// GCD memory space: a map of entries that tile [0, kAddressLimit), split and merged as ranges change.

void DxeCore::SplitAt(uint64_t address) {
  if (address >= kAddressLimit) return;
  auto it = std::prev(gcd_.upper_bound(address));
  if (it->first == address) return;
  GcdEntry tail = it->second;
  uint64_t offset = address - it->first;
  tail.length -= offset;
  it->second.length = offset;
  gcd_.emplace(address, tail);
}

void DxeCore::MergeGcd() {
  auto it = gcd_.begin();
  while (it != gcd_.end()) {
    auto next = std::next(it);
    if (next == gcd_.end()) break;
    const GcdEntry &a = it->second;
    const GcdEntry &b = next->second;
    if (a.type == b.type && a.capabilities == b.capabilities && a.attributes == b.attributes && a.image == b.image &&
        a.device == b.device) {
      it->second.length += b.length;
      gcd_.erase(next);
    } else {
      it = next;
    }
  }
}

// Splits the map at the range's ends and lists the entries that make up the range.
EFI_STATUS DxeCore::GcdRange(uint64_t base, uint64_t length, std::vector<std::map<uint64_t, GcdEntry>::iterator> *out) {
  if (length == 0) return EFI_INVALID_PARAMETER;
  if (base >= kAddressLimit || length > kAddressLimit - base) return EFI_UNSUPPORTED;
  SplitAt(base);
  SplitAt(base + length);
  for (auto it = gcd_.find(base); it != gcd_.end() && it->first < base + length; ++it) out->push_back(it);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::AddMemorySpace(EFI_GCD_MEMORY_TYPE type, uint64_t base, uint64_t length, uint64_t capabilities) {
  unsigned t = static_cast<unsigned>(type);
  if (t == EfiGcdMemoryTypeNonExistent || t >= EfiGcdMemoryTypeMaximum) return EFI_INVALID_PARAMETER;
  std::vector<std::map<uint64_t, GcdEntry>::iterator> range;
  EFI_STATUS status = GcdRange(base, length, &range);
  if (status == EFI_SUCCESS) {
    for (auto it : range) {
      if (it->second.type != EfiGcdMemoryTypeNonExistent) {
        status = EFI_ACCESS_DENIED;
        break;
      }
    }
  }
  if (status == EFI_SUCCESS) {
    for (auto it : range) it->second = GcdEntry{it->second.length, capabilities, 0, type, nullptr, nullptr};
  }
  MergeGcd();
  return status;
}

EFI_STATUS DxeCore::RemoveMemorySpace(uint64_t base, uint64_t length) {
  std::vector<std::map<uint64_t, GcdEntry>::iterator> range;
  EFI_STATUS status = GcdRange(base, length, &range);
  if (status == EFI_SUCCESS) {
    for (auto it : range) {
      if (it->second.type == EfiGcdMemoryTypeNonExistent) {
        status = EFI_NOT_FOUND;
        break;
      }
      if (it->second.image != nullptr) {
        status = EFI_ACCESS_DENIED;
        break;
      }
    }
  }
  if (status == EFI_SUCCESS) {
    for (auto it : range) {
      it->second = GcdEntry{it->second.length, 0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr};
    }
  }
  MergeGcd();
  return status;
}

EFI_STATUS DxeCore::AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_MEMORY_TYPE type, UINTN alignment,
                                        uint64_t length, EFI_PHYSICAL_ADDRESS *base, EFI_HANDLE image,
                                        EFI_HANDLE device) {
  unsigned how = static_cast<unsigned>(allocateType);
  if (base == nullptr || image == nullptr || length == 0 || how >= EfiGcdMaxAllocateType ||
      static_cast<unsigned>(type) >= EfiGcdMemoryTypeMaximum || alignment >= 64) {
    return EFI_INVALID_PARAMETER;
  }
  const uint64_t align = uint64_t{1} << alignment;
  const uint64_t mask = align - 1;
  auto fits = [&](uint64_t start) {
    if (start >= kAddressLimit || length > kAddressLimit - start) return false;
    auto it = std::prev(gcd_.upper_bound(start));
    const GcdEntry &e = it->second;
    return e.type == type && e.image == nullptr && start + length <= it->first + e.length;
  };
  uint64_t found = UINT64_MAX;
  if (allocateType == EfiGcdAllocateAddress) {
    if ((*base & mask) != 0) return EFI_INVALID_PARAMETER;
    if (fits(*base)) found = *base;
  } else {
    bool maxAddress =
        allocateType == EfiGcdAllocateMaxAddressSearchBottomUp || allocateType == EfiGcdAllocateMaxAddressSearchTopDown;
    bool topDown =
        allocateType == EfiGcdAllocateAnySearchTopDown || allocateType == EfiGcdAllocateMaxAddressSearchTopDown;
    // The highest last byte a block may have.
    uint64_t ceiling = maxAddress ? std::min<uint64_t>(*base, kAddressLimit - 1) : kAddressLimit - 1;
    for (const auto &[start, e] : gcd_) {
      if (e.type != type || e.image != nullptr || e.length < length) continue;
      uint64_t last = std::min(start + e.length - 1, ceiling);
      if (last < start || last - start + 1 < length) continue;
      uint64_t candidate;
      if (topDown) {
        candidate = (last - length + 1) & ~mask;
        if (candidate < start) continue;
      } else {
        if (start > UINT64_MAX - mask) continue;
        candidate = (start + mask) & ~mask;
        if (candidate > last || last - candidate + 1 < length) continue;
      }
      if (found == UINT64_MAX || (topDown ? candidate > found : candidate < found)) found = candidate;
      if (!topDown) break;
    }
  }
  if (found == UINT64_MAX) return EFI_NOT_FOUND;
  std::vector<std::map<uint64_t, GcdEntry>::iterator> range;
  GcdRange(found, length, &range);
  for (auto it : range) {
    it->second.image = image;
    it->second.device = device;
  }
  MergeGcd();
  *base = found;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::FreeMemorySpace(uint64_t base, uint64_t length) {
  std::vector<std::map<uint64_t, GcdEntry>::iterator> range;
  EFI_STATUS status = GcdRange(base, length, &range);
  if (status == EFI_SUCCESS) {
    for (auto it : range) {
      if (it->second.image == nullptr) {
        status = EFI_NOT_FOUND;
        break;
      }
    }
  }
  if (status == EFI_SUCCESS) {
    for (auto it : range) {
      it->second.image = nullptr;
      it->second.device = nullptr;
    }
  }
  MergeGcd();
  return status;
}

EFI_STATUS DxeCore::GetMemorySpaceDescriptor(uint64_t base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor) {
  if (descriptor == nullptr) return EFI_INVALID_PARAMETER;
  if (base >= kAddressLimit) return EFI_NOT_FOUND;
  auto it = std::prev(gcd_.upper_bound(base));
  const GcdEntry &e = it->second;
  *descriptor =
      EFI_GCD_MEMORY_SPACE_DESCRIPTOR{it->first, e.length, e.capabilities, e.attributes, e.type, e.image, e.device};
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::SetMemorySpaceAttributes(uint64_t base, uint64_t length, uint64_t attributes) {
  if ((base & EFI_PAGE_MASK) != 0 || (length & EFI_PAGE_MASK) != 0) return EFI_INVALID_PARAMETER;
  std::vector<std::map<uint64_t, GcdEntry>::iterator> range;
  EFI_STATUS status = GcdRange(base, length, &range);
  if (status == EFI_SUCCESS) {
    for (auto it : range) {
      if (it->second.type == EfiGcdMemoryTypeNonExistent || (attributes & ~it->second.capabilities) != 0) {
        status = EFI_UNSUPPORTED;
        break;
      }
    }
  }
  if (status == EFI_SUCCESS) {
    for (auto it : range) it->second.attributes = attributes;
  }
  MergeGcd();
  return status;
}

EFI_STATUS DxeCore::SetMemorySpaceCapabilities(uint64_t base, uint64_t length, uint64_t capabilities) {
  if ((base & EFI_PAGE_MASK) != 0 || (length & EFI_PAGE_MASK) != 0) return EFI_INVALID_PARAMETER;
  std::vector<std::map<uint64_t, GcdEntry>::iterator> range;
  EFI_STATUS status = GcdRange(base, length, &range);
  if (status == EFI_SUCCESS) {
    for (auto it : range) {
      if (it->second.type == EfiGcdMemoryTypeNonExistent || (it->second.attributes & ~capabilities) != 0) {
        status = EFI_UNSUPPORTED;
        break;
      }
    }
  }
  if (status == EFI_SUCCESS) {
    for (auto it : range) it->second.capabilities = capabilities;
  }
  MergeGcd();
  return status;
}

EFI_STATUS DxeCore::GetMemorySpaceMap(UINTN *count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **map) {
  if (count == nullptr || map == nullptr) return EFI_INVALID_PARAMETER;
  void *raw = nullptr;
  if (memory_.AllocatePool(EfiBootServicesData, gcd_.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR), &raw) !=
      EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *out = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(raw);
  size_t i = 0;
  for (const auto &[start, e] : gcd_) {
    out[i++] =
        EFI_GCD_MEMORY_SPACE_DESCRIPTOR{start, e.length, e.capabilities, e.attributes, e.type, e.image, e.device};
  }
  *count = gcd_.size();
  *map = out;
  return EFI_SUCCESS;
}

}  // namespace korsim

// The GCD memory-space map of the DXE services, one state with the memory map (Memory.h): DDR is system
// memory held by the memory services, system memory added and free is allocatable, and the memory map lists
// the reserved and runtime MMIO entries.
#include <sys/mman.h>

#include <algorithm>
#include <map>
#include <vector>

#include "Memory.h"

namespace korsim {

namespace {

// Keeps the map of who owns each stretch of the physical address space and passes changes in
// system memory on to the page allocator. The calls that change a given range share one path:
// GcdRange splits the entries at its two ends and lists the pieces, the call checks them before it
// changes one, and MergeGcd joins equal neighbours again, so a refused call leaves the map as it
// was. AllocateMemorySpace first searches for a place and then takes the same path. System memory
// enters the allocator's runs through AddRuns and leaves them through DropRuns, which also move
// the map key.
bool PageMultiples(uint64_t base, uint64_t length) { return ((base | length) & EFI_PAGE_MASK) == 0; }

// With the runtime bit among an added range's capabilities, SetMemorySpaceAttributes can later set
// EFI_MEMORY_RUNTIME on it. CapabilitiesAt masks both bits out again.
constexpr uint64_t kAddedCapabilities = EFI_MEMORY_RUNTIME | EFI_MEMORY_ISA_VALID;

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// GCD memory space: a map of entries that tile [0, kAddressLimit), split and merged as ranges change.

void Memory::InitMemorySpace() {
  // One entry over the whole space has to exist before the first SetGcd: the lookups step back
  // from upper_bound with std::prev, which needs an entry at 0.
  gcd_[0] = GcdEntry{kAddressLimit, 0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr};
  for (const DdrRange &d : ddr_) {
    // A non-null image marks DDR as taken, so AllocateMemorySpace passes over it and
    // FreeMemorySpace and RemoveMemorySpace answer EFI_ACCESS_DENIED.
    SetGcd(d.base, d.size,
           GcdEntry{d.size, kDdrCapabilities, kDdrAttributes, EfiGcdMemoryTypeSystemMemory, ServicesImage(), nullptr});
  }
}

// Overwrites whatever the range held, without checks on type or holder. An empty range, or one
// that reaches past kAddressLimit, changes nothing.
void Memory::SetGcd(uint64_t base, uint64_t length, const GcdEntry &entry) {
  std::vector<GcdIterator> range;
  if (GcdRange(base, length, &range) != EFI_SUCCESS) return;
  for (GcdIterator it : range) {
    // The range may consist of several entries, so each keeps its own length and the length in
    // `entry` is ignored.
    uint64_t piece = it->second.length;
    it->second = entry;
    it->second.length = piece;
  }
  MergeGcd();
}

uint64_t Memory::CapabilitiesAt(uint64_t address, uint64_t *end) const {
  // The entries tile the space from 0, so the one before the first entry above `address` contains
  // it. `*end` becomes the first address after that entry, from where a caller can go on.
  auto it = std::prev(gcd_.upper_bound(address));
  *end = it->first + it->second.length;
  // The runtime and ISA bits that every added range carries say nothing of the memory; runtime memory is what
  // is set so.
  const uint64_t gcdOnly = EFI_MEMORY_RUNTIME | EFI_MEMORY_ISA_VALID | EFI_MEMORY_ISA_MASK;
  // An added range with capability EFI_MEMORY_UC and no attributes set gives EFI_MEMORY_UC alone.
  // Once its EFI_MEMORY_RUNTIME attribute is set, it gives both bits.
  return (it->second.capabilities & ~gcdOnly) | (it->second.attributes & EFI_MEMORY_RUNTIME);
}

void Memory::MemorySpacePieces(std::vector<Piece> *pieces) const {
  for (const auto &[start, e] : gcd_) {
    if (e.type == EfiGcdMemoryTypeReserved) pieces->push_back({start, start + e.length, EfiReservedMemoryType});
    // The attribute is tested and not the capability, because AddMemorySpace gives the runtime
    // capability to each range it adds and plain MMIO would be listed too.
    if (e.type == EfiGcdMemoryTypeMemoryMappedIo && (e.attributes & EFI_MEMORY_RUNTIME) != 0) {
      pieces->push_back({start, start + e.length, EfiMemoryMappedIO});
    }
  }
}

void Memory::SplitGcd(uint64_t address) {
  // The end of the space is no entry's start, so a range that runs up to kAddressLimit needs no
  // split there.
  if (address >= kAddressLimit) return;
  auto it = std::prev(gcd_.upper_bound(address));
  if (it->first == address) return;
  // The tail is copied before the head is shortened. Splitting an entry at 0x1000 of length 0x4000
  // at 0x3000 gives offset 0x2000: the head keeps 0x2000 bytes and the tail starts at 0x3000 with
  // the other 0x2000.
  GcdEntry tail = it->second;
  uint64_t offset = address - it->first;
  tail.length -= offset;
  it->second.length = offset;
  gcd_.emplace(address, tail);
}

// Erases entries, so iterators from GcdRange must not be used after this call.
void Memory::MergeGcd() {
  auto it = gcd_.begin();
  while (it != gcd_.end()) {
    auto next = std::next(it);
    if (next == gcd_.end()) break;
    const GcdEntry &a = it->second;
    const GcdEntry &b = next->second;
    if (a.type == b.type && a.capabilities == b.capabilities && a.attributes == b.attributes && a.image == b.image &&
        a.device == b.device) {
      // `it` stays where it is after a merge, so the grown entry is compared with its next
      // neighbour and a chain of equal entries collapses in one pass.
      it->second.length += b.length;
      gcd_.erase(next);
    } else {
      it = next;
    }
  }
}

// Splits the map at the range's ends and lists the entries that make up the range.
EFI_STATUS Memory::GcdRange(uint64_t base, uint64_t length, std::vector<GcdIterator> *out) {
  if (length == 0) return EFI_INVALID_PARAMETER;
  // Comparing with kAddressLimit - base avoids a sum that could wrap. Both checks come before the
  // splits, so a rejected range leaves nothing to merge.
  if (base >= kAddressLimit || length > kAddressLimit - base) return EFI_UNSUPPORTED;
  SplitGcd(base);
  SplitGcd(base + length);
  // find() hits exactly because the split above made `base` a key. The caller must end with
  // MergeGcd to undo splits that turned out unneeded.
  for (auto it = gcd_.find(base); it != gcd_.end() && it->first < base + length; ++it) out->push_back(it);
  return EFI_SUCCESS;
}

EFI_STATUS Memory::AddMemorySpace(EFI_GCD_MEMORY_TYPE type, uint64_t base, uint64_t length, uint64_t capabilities) {
  unsigned t = static_cast<unsigned>(type);
  if (t == EfiGcdMemoryTypeNonExistent || t >= EfiGcdMemoryTypeMaximum || !PageMultiples(base, length)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<GcdIterator> range;
  EFI_STATUS status = GcdRange(base, length, &range);
  if (status == EFI_SUCCESS) {
    // One entry that already exists refuses the whole range, before a byte of it is changed.
    for (auto it : range) {
      if (it->second.type != EfiGcdMemoryTypeNonExistent) {
        status = EFI_ACCESS_DENIED;
        break;
      }
    }
  }
  if (status == EFI_SUCCESS) {
    // The phone's firmware marks every range added as runtime-capable with a valid ISA field.
    for (auto it : range) {
      it->second = GcdEntry{it->second.length, capabilities | kAddedCapabilities, 0, type, nullptr, nullptr};
    }
  }
  MergeGcd();
  if (status == EFI_SUCCESS && type == EfiGcdMemoryTypeSystemMemory) AddRuns(base, length);
  return status;
}

// System memory that the host can place at its own address becomes free memory of the allocator.
void Memory::AddRuns(uint64_t base, uint64_t length) {
  // DropRuns leaves the host mapping in place, so a range that comes back may still be backed.
  // Mapping it again would fail, as MAP_FIXED_NOREPLACE does not replace a mapping.
  if (!HostBacked(base, length)) {
    void *want = reinterpret_cast<void *>(base);
    void *host = mmap(want, length, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    // The range then stays in the memory-space map as system memory, but AllocatePages and
    // AllocatePool cannot draw on it.
    if (host == MAP_FAILED) return;
    // Kernels that do not know MAP_FIXED_NOREPLACE take the address as a hint and may map
    // elsewhere. Such a mapping breaks the rule that physical and host address are equal, so it is
    // given back.
    if (host != want) {
      munmap(host, length);
      return;
    }
    // The granule count is rounded up: 0x180000 bytes need two granules of 1 MiB.
    mappings_.push_back(Mapping{base, length, std::vector<bool>((length + kPrepareGranule - 1) / kPrepareGranule)});
  }
  runs_[base] = Run{length, EfiConventionalMemory, false};
  MergeRuns();
  ++mapKey_;
}

void Memory::DropRuns(uint64_t base, uint64_t length) {
  SplitRun(base);
  SplitRun(base + length);
  auto from = runs_.lower_bound(base);
  auto to = runs_.lower_bound(base + length);
  // MMIO, and system memory the host could not map, has no runs. The map key then stays, since the
  // allocator lost nothing.
  if (from == to) return;
  runs_.erase(from, to);
  ++mapKey_;
}

EFI_STATUS Memory::RemoveMemorySpace(uint64_t base, uint64_t length) {
  if (!PageMultiples(base, length)) return EFI_INVALID_PARAMETER;
  std::vector<GcdIterator> range;
  EFI_STATUS status = GcdRange(base, length, &range);
  if (status == EFI_SUCCESS) {
    for (auto it : range) {
      if (it->second.type == EfiGcdMemoryTypeNonExistent) {
        status = EFI_NOT_FOUND;
        break;
      }
      // A holder of either kind blocks removal, be it the memory services or an image that
      // allocated the range.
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
    DropRuns(base, length);
  }
  MergeGcd();
  return status;
}

EFI_STATUS Memory::AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_MEMORY_TYPE type, UINTN alignment,
                                        uint64_t length, EFI_PHYSICAL_ADDRESS *base, EFI_HANDLE image,
                                        EFI_HANDLE device) {
  unsigned how = static_cast<unsigned>(allocateType);
  // `alignment` is a power of two's exponent, and 64 or more would be an undefined shift of a
  // 64-bit value below.
  if (base == nullptr || image == nullptr || length == 0 || how >= EfiGcdMaxAllocateType ||
      static_cast<unsigned>(type) >= EfiGcdMemoryTypeMaximum || alignment >= 64 || (length & EFI_PAGE_MASK) != 0 ||
      (allocateType == EfiGcdAllocateAddress && (*base & EFI_PAGE_MASK) != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  const uint64_t align = uint64_t{1} << alignment;
  const uint64_t mask = align - 1;
  // The block must lie inside a single free entry. Neighbours of the same type that differ in
  // capabilities or attributes are separate entries and are not combined.
  auto fits = [&](uint64_t start) {
    if (start >= kAddressLimit || length > kAddressLimit - start) return false;
    auto it = std::prev(gcd_.upper_bound(start));
    const GcdEntry &e = it->second;
    return e.type == type && e.image == nullptr && start + length <= it->first + e.length;
  };
  // UINT64_MAX stands for "nothing found"; a real start is below kAddressLimit.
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
        // Rounding down keeps the block under the ceiling but can push it below the entry's start,
        // hence the next check. With last 0x1BFFF, length 0x3000 and alignment 13, 0x19000 is
        // rounded down to 0x18000.
        candidate = (last - length + 1) & ~mask;
        if (candidate < start) continue;
      } else {
        if (start > UINT64_MAX - mask) continue;
        // Rounding up can use up the room that the length check found: from 0x11000 with alignment
        // 14 the block starts at 0x14000, so the remaining length is checked again.
        candidate = (start + mask) & ~mask;
        if (candidate > last || last - candidate + 1 < length) continue;
      }
      if (found == UINT64_MAX || (topDown ? candidate > found : candidate < found)) found = candidate;
      // Entries come in ascending order, so the first fit is the lowest. A top-down search has to
      // see them all, as a later fit is higher.
      if (!topDown) break;
    }
  }
  if (found == UINT64_MAX) return EFI_NOT_FOUND;
  std::vector<GcdIterator> range;
  GcdRange(found, length, &range);
  for (auto it : range) {
    it->second.image = image;
    it->second.device = device;
  }
  MergeGcd();
  // Free system memory taken here is no longer the allocator's.
  if (type == EfiGcdMemoryTypeSystemMemory) DropRuns(found, length);
  *base = found;
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreeMemorySpace(uint64_t base, uint64_t length) {
  if (!PageMultiples(base, length)) return EFI_INVALID_PARAMETER;
  std::vector<GcdIterator> range;
  EFI_STATUS status = GcdRange(base, length, &range);
  if (status == EFI_SUCCESS) {
    for (auto it : range) {
      if (it->second.image == nullptr) {
        status = EFI_NOT_FOUND;
        break;
      }
      // What the memory services hold is freed through them, never here.
      if (it->second.image == ServicesImage()) {
        status = EFI_ACCESS_DENIED;
        break;
      }
    }
  }
  // The pieces are copied out as plain numbers because MergeGcd may erase the entries behind the
  // iterators before AddRuns is called.
  std::vector<std::pair<uint64_t, uint64_t>> system;
  if (status == EFI_SUCCESS) {
    for (auto it : range) {
      it->second.image = nullptr;
      it->second.device = nullptr;
      if (it->second.type == EfiGcdMemoryTypeSystemMemory) system.emplace_back(it->first, it->second.length);
    }
  }
  MergeGcd();
  for (auto [start, size] : system) AddRuns(start, size);
  return status;
}

EFI_STATUS Memory::GetMemorySpaceDescriptor(uint64_t base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor) {
  if (descriptor == nullptr) return EFI_INVALID_PARAMETER;
  if (base >= kAddressLimit) return EFI_NOT_FOUND;
  // `base` may lie anywhere inside an entry; the descriptor tells of the whole entry and its true
  // start.
  auto it = std::prev(gcd_.upper_bound(base));
  const GcdEntry &e = it->second;
  *descriptor =
      EFI_GCD_MEMORY_SPACE_DESCRIPTOR{it->first, e.length, e.capabilities, e.attributes, e.type, e.image, e.device};
  return EFI_SUCCESS;
}

EFI_STATUS Memory::SetMemorySpaceAttributes(uint64_t base, uint64_t length, uint64_t attributes) {
  if ((base & EFI_PAGE_MASK) != 0 || (length & EFI_PAGE_MASK) != 0) return EFI_INVALID_PARAMETER;
  std::vector<GcdIterator> range;
  EFI_STATUS status = GcdRange(base, length, &range);
  if (status == EFI_SUCCESS) {
    for (auto it : range) {
      // The new attributes replace the old ones and must be covered by the capabilities of each
      // entry. DDR, for one, refuses EFI_MEMORY_RUNTIME, which kDdrCapabilities lacks.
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

EFI_STATUS Memory::SetMemorySpaceCapabilities(uint64_t base, uint64_t length, uint64_t capabilities) {
  if ((base & EFI_PAGE_MASK) != 0 || (length & EFI_PAGE_MASK) != 0) return EFI_INVALID_PARAMETER;
  std::vector<GcdIterator> range;
  EFI_STATUS status = GcdRange(base, length, &range);
  if (status == EFI_SUCCESS) {
    for (auto it : range) {
      // The reverse of the check for attributes: a capability whose attribute is set cannot be
      // taken away, so DDR set to EFI_MEMORY_WB must keep that capability.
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

EFI_STATUS Memory::GetMemorySpaceMap(UINTN *count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **map) {
  if (count == nullptr || map == nullptr) return EFI_INVALID_PARAMETER;
  void *raw = nullptr;
  // The array is pool memory that the caller must release with FreePool. On failure `*count` and
  // `*map` are left untouched.
  if (AllocatePool(EfiBootServicesData, gcd_.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR), &raw) !=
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

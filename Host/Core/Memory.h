// The phone's memory: its DDR ranges, the boot-services page and pool allocator over them, the UEFI memory map
// and the GCD memory-space map (MemorySpace/), kept as one state.
//
// DDR: each range is reserved in the host at its own physical address (mmap, no backing until touched), so a
// physical address in DDR is the host address of the same byte. The memory map tiles DDR and everything else
// that the memory services know of: free (conventional) memory, page allocations of each type, pool pages (a
// pool block lies in pages of its own type), reserved ranges of the earlier stages, the loaded ranges of images
// (host memory outside DDR), and the reserved and runtime MMIO ranges of the memory-space map. Pages come from
// the top of free memory down.
//
// The allocator keeps a record of each live block (who allocated it, when) so that tests can list leaks, and it
// can be told to fail a chosen allocation. In the sanitizer build free memory, the padding around each pool
// block and whatever is freed are poisoned, so an overrun or a use after free is reported where it happens.
#pragma once

#include <Pi/PiDxeCis.h>
#include <Uefi.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korsim {

struct DdrRange {
  uint64_t base;
  uint64_t size;
  bool operator==(const DdrRange &) const = default;
};

// The built-in phone's DDR: 1 GiB below the host addresses that the sanitizer build reserves (0x7FFF8000 up),
// clear of the fixed IMEM and register addresses below it.
inline constexpr DdrRange kDefaultDdr = {0x20000000, 0x40000000};
// What DDR can do (the capabilities of its memory-space descriptors) and how the earlier stages left it set.
inline constexpr uint64_t kDdrCapabilities =
    EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO;
inline constexpr uint64_t kDdrAttributes = EFI_MEMORY_WB;
// The processor's physical address width on the phone.
inline constexpr uint64_t kAddressLimit = uint64_t{1} << 48;
// Sanitizer build: free memory is poisoned a granule at a time, when the allocator first hands out memory in
// or next to the granule, so that memory nobody touched costs nothing.
inline constexpr uint64_t kPrepareGranule = uint64_t{1} << 20;

class Memory {
 public:
  struct Block {
    void *address;
    size_t size;  // bytes asked for (pages: the pages' bytes)
    EFI_MEMORY_TYPE type;
    bool pages;
    std::string owner;
    uint64_t serial;  // allocation order, from 1
  };

  // A memory of kDefaultDdr's size wherever the host places it (for tests of the allocator alone).
  Memory();
  // DDR at exactly these physical addresses; throws std::runtime_error naming a range the host cannot map there.
  explicit Memory(const std::vector<DdrRange> &ddr);
  ~Memory();
  Memory(const Memory &) = delete;
  Memory &operator=(const Memory &) = delete;

  const std::vector<DdrRange> &Ddr() const { return ddr_; }

  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  EFI_STATUS FreePool(VOID *buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE allocateType, EFI_MEMORY_TYPE type, UINTN pages,
                           EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  // Every descriptor in address order, each on whole pages, adjacent ranges of one type and attribute merged.
  // Descriptors are larger than EFI_MEMORY_DESCRIPTOR, as on real firmware, so a caller that steps by sizeof
  // instead of *descSize reads garbage.
  EFI_STATUS GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *mapKey, UINTN *descSize, UINT32 *descVersion);
  static constexpr UINTN kDescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;

  // Changes on every allocation and free.
  UINTN MapKey() const { return mapKey_; }

  // The nth pool (page) allocation from now fails with EFI_OUT_OF_RESOURCES: 1 is the next one, 0 cancels.
  // Only calls with valid parameters count.
  void FailPoolAllocation(unsigned nth) { poolFailIn_ = nth; }
  void FailPageAllocation(unsigned nth) { pageFailIn_ = nth; }
  // Live bytes beyond which allocations fail with EFI_OUT_OF_RESOURCES (at first the size of DDR).
  void SetCapacity(size_t bytes) { capacity_ = bytes; }
  size_t Capacity() const { return capacity_; }

  // Successful allocations so far.
  uint64_t PoolAllocations() const { return poolAllocations_; }
  uint64_t PageAllocations() const { return pageAllocations_; }

  std::vector<Block> Live() const;  // in allocation order
  size_t LiveBytes() const { return liveBytes_; }
  // The live block that starts at `address`, if any.
  std::optional<Block> Find(const void *address) const;

  // The image now running; recorded with each allocation.
  void SetOwner(std::string owner) { owner_ = std::move(owner); }
  const std::string &Owner() const { return owner_; }

  // Frees of unknown, already freed or mismatched blocks, and refused host ranges, one message each.
  std::vector<std::string> Errors() const { return errors_; }
  void ClearErrors() { errors_.clear(); }

  // The loaded range of an image (host memory outside DDR): listed in the memory map with the image's code
  // type, and system memory allocated to the memory services in the memory-space map, until removed.
  void AddImageRange(uint64_t base, uint64_t size, EFI_MEMORY_TYPE codeType, std::string owner);
  void RemoveImageRange(uint64_t base);
  // The same for any host memory outside DDR that stands for memory of the phone (SMEM is one), as `type`.
  void AddHostRange(uint64_t base, uint64_t size, EFI_MEMORY_TYPE type, std::string owner);
  void RemoveHostRange(uint64_t base);
  // A range an earlier stage left in DDR, taken out of free memory as `type` (false, with a message in Errors(),
  // when it is not wholly free DDR). The range is reached at its physical address.
  bool ReserveEarlyRange(uint64_t base, uint64_t size, EFI_MEMORY_TYPE type, const std::string &owner);
  // Whether [base, base + size) lies wholly in DDR.
  bool InDdr(uint64_t base, uint64_t size) const;

  // The handle that the memory-space map names for memory the memory services hold.
  EFI_HANDLE ServicesImage() const;

  // The DXE services' memory-space map (MemorySpace/MemorySpace.cpp). It starts with DDR as system memory held
  // by the memory services and the rest non-existent. System memory added and free is allocatable (when the
  // host can map it at its address); memory the services hold cannot be allocated, freed or removed here.
  EFI_STATUS AddMemorySpace(EFI_GCD_MEMORY_TYPE type, uint64_t base, uint64_t length, uint64_t capabilities);
  EFI_STATUS AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_MEMORY_TYPE type, UINTN alignment,
                                 uint64_t length, EFI_PHYSICAL_ADDRESS *base, EFI_HANDLE image, EFI_HANDLE device);
  EFI_STATUS FreeMemorySpace(uint64_t base, uint64_t length);
  EFI_STATUS RemoveMemorySpace(uint64_t base, uint64_t length);
  EFI_STATUS GetMemorySpaceDescriptor(uint64_t base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor);
  EFI_STATUS SetMemorySpaceAttributes(uint64_t base, uint64_t length, uint64_t attributes);
  EFI_STATUS SetMemorySpaceCapabilities(uint64_t base, uint64_t length, uint64_t capabilities);
  EFI_STATUS GetMemorySpaceMap(UINTN *count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **map);

 private:
  struct Freed {
    uint64_t serial;
    std::string owner;
    bool pages;
  };
  // A run of pages the allocator owns: free (EfiConventionalMemory) or allocated as `type`.
  struct Run {
    uint64_t length;
    EFI_MEMORY_TYPE type;
    bool held;  // DDR: the memory-space map has the whole range as held by the memory services
  };
  // Pages of one type that pool blocks are cut from: free byte ranges (offset -> length) and live blocks.
  struct PoolPages {
    uint64_t length;
    EFI_MEMORY_TYPE type;
    std::map<uint64_t, uint64_t> free;
    size_t blocks = 0;
  };
  struct HostRange {
    uint64_t size;
    EFI_MEMORY_TYPE type;
    std::string owner;
    bool inMemorySpace;  // the memory-space map's entry was made for it
  };
  struct Mapping {
    uint64_t base;
    uint64_t size;
    std::vector<bool> prepared;  // sanitizer build: granules whose free memory is poisoned
  };
  struct GcdEntry {
    uint64_t length;
    uint64_t capabilities;
    uint64_t attributes;
    EFI_GCD_MEMORY_TYPE type;
    EFI_HANDLE image;
    EFI_HANDLE device;
  };
  using GcdIterator = std::map<uint64_t, GcdEntry>::iterator;

  void MapDdr(const DdrRange &range, bool fixed);
  bool HostBacked(uint64_t base, uint64_t length) const;
  void Prepare(uint64_t base, uint64_t length);

  // Page runs.
  void SplitRun(uint64_t address);
  void MergeRuns();
  bool RunsFree(uint64_t base, uint64_t length) const;
  uint64_t FindFree(uint64_t length, uint64_t lastByte, uint64_t alignment) const;
  void SetRuns(uint64_t base, uint64_t length, EFI_MEMORY_TYPE type);
  void AddRuns(uint64_t base, uint64_t length);
  void DropRuns(uint64_t base, uint64_t length);
  EFI_STATUS TakePages(EFI_ALLOCATE_TYPE allocateType, EFI_MEMORY_TYPE type, uint64_t pages, uint64_t *address);
  void ReleasePages(uint64_t base, uint64_t length);

  // Pool pages.
  void *CutPool(EFI_MEMORY_TYPE type, size_t bytes);
  void ReturnPool(uintptr_t address, size_t bytes);

  void Insert(void *address, size_t size, EFI_MEMORY_TYPE type, bool pages);
  void Forget(std::map<uintptr_t, Block>::iterator it);
  std::string DescribeUnknown(uintptr_t address, const char *what) const;
  void Error(std::string message);

  // Memory space (MemorySpace/MemorySpace.cpp).
  void InitMemorySpace();
  void SplitGcd(uint64_t address);
  void MergeGcd();
  EFI_STATUS GcdRange(uint64_t base, uint64_t length, std::vector<GcdIterator> *out);
  void SetGcd(uint64_t base, uint64_t length, const GcdEntry &entry);
  uint64_t CapabilitiesAt(uint64_t address, uint64_t *end) const;
  struct Piece {
    uint64_t start;
    uint64_t end;
    EFI_MEMORY_TYPE type;
  };
  void MemorySpacePieces(std::vector<Piece> *pieces) const;

  std::vector<DdrRange> ddr_;
  std::vector<Mapping> mappings_;
  std::map<uint64_t, Run> runs_;  // base -> run; tiles the allocatable memory
  std::map<uint64_t, PoolPages> pool_;  // base -> pool pages
  std::map<uint64_t, HostRange> hostRanges_;
  std::map<uint64_t, GcdEntry> gcd_;  // base -> entry; the entries tile [0, kAddressLimit)
  std::map<uintptr_t, Block> live_;
  std::map<uintptr_t, Freed> freed_;  // addresses freed and not handed out again
  size_t liveBytes_ = 0;
  size_t capacity_ = 0;
  UINTN mapKey_ = 1;
  uint64_t serial_ = 0;
  uint64_t poolAllocations_ = 0;
  uint64_t pageAllocations_ = 0;
  unsigned poolFailIn_ = 0;
  unsigned pageFailIn_ = 0;
  std::string owner_;
  std::vector<std::string> errors_;
};

}  // namespace korsim

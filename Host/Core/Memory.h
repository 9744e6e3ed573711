// The boot-services pool and page allocator of the simulated phone. Every block is host memory; the allocator
// keeps a record of each live block (who allocated it, when) so that tests can list leaks, and it can be told
// to fail a chosen allocation.
#pragma once

#include <Uefi.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korsim {

class Memory {
 public:
  struct Block {
    void *address;
    size_t size;  // bytes asked for (pages: the pages' bytes)
    EFI_MEMORY_TYPE type;
    bool pages;
    std::string owner;
    uint64_t serial;  // allocation order, from 1
    void *host = nullptr;  // pages: the host allocation the block lies in (a freed part may leave two blocks)
  };

  Memory() = default;
  ~Memory();
  Memory(const Memory &) = delete;
  Memory &operator=(const Memory &) = delete;

  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  EFI_STATUS FreePool(VOID *buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE allocateType, EFI_MEMORY_TYPE type, UINTN pages,
                           EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  // One descriptor per live block, in address order. Descriptors are larger than EFI_MEMORY_DESCRIPTOR, as
  // on real firmware, so a caller that steps by sizeof instead of *descSize reads garbage.
  EFI_STATUS GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *mapKey, UINTN *descSize, UINT32 *descVersion);
  static constexpr UINTN kDescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;

  // Changes on every allocation and free.
  UINTN MapKey() const { return mapKey_; }

  // The nth pool (page) allocation from now fails with EFI_OUT_OF_RESOURCES: 1 is the next one, 0 cancels.
  // Only calls with valid parameters count.
  void FailPoolAllocation(unsigned nth) { poolFailIn_ = nth; }
  void FailPageAllocation(unsigned nth) { pageFailIn_ = nth; }
  // Live bytes beyond which allocations fail with EFI_OUT_OF_RESOURCES (the phone's RAM).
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

  // Frees of unknown, already freed or mismatched blocks, one message each.
  std::vector<std::string> Errors() const { return errors_; }
  void ClearErrors() { errors_.clear(); }

 private:
  struct Freed {
    uint64_t serial;
    std::string owner;
    bool pages;
  };

  void *Allocate(size_t bytes, size_t alignment);
  void Insert(void *address, size_t size, EFI_MEMORY_TYPE type, bool pages);
  void Remove(std::map<uintptr_t, Block>::iterator it);
  std::string DescribeUnknown(uintptr_t address, const char *what) const;
  void Error(std::string message);

  std::map<uintptr_t, Block> live_;
  std::map<void *, size_t> hostPages_;  // host page allocation -> live page blocks inside it
  std::map<uintptr_t, Freed> freed_;  // addresses freed and not handed out again
  size_t liveBytes_ = 0;
  size_t capacity_ = size_t{2} << 30;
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

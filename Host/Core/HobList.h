// The HOB list that the earlier boot stage leaves for the DXE phase: the hand-off information table first,
// the end-of-list HOB always last, built in one fixed buffer so that pointers into it stay valid.
#pragma once
#include <Uefi.h>
#include <Pi/PiHob.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace korsim {

class HobList {
 public:
  static constexpr size_t kCapacity = 64 * 1024;
  static constexpr UINT32 kHandoffVersion = 0x0009;

  HobList();
  HobList(const HobList &) = delete;
  HobList &operator=(const HobList &) = delete;

  // The first HOB (the hand-off information table).
  void *Start() { return buffer_.get(); }
  const void *Start() const { return buffer_.get(); }

  // Each Add places a HOB before the end HOB and keeps the hand-off table's end and free-memory fields
  // current. A HOB that does not fit throws std::runtime_error.

  // Copies `size` bytes (zeros when data is NULL) into a GUID extension HOB whose length is padded to a
  // multiple of 8; returns the data inside the HOB.
  VOID *AddGuidHob(const EFI_GUID &guid, const void *data, uint16_t size);
  void AddMemoryAllocation(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_MEMORY_TYPE type,
                           const EFI_GUID &name = EFI_GUID{});
  void AddResourceDescriptor(EFI_RESOURCE_TYPE type, UINT32 attributes, EFI_PHYSICAL_ADDRESS start,
                             UINT64 length);
  void AddFirmwareVolume(EFI_PHYSICAL_ADDRESS base, UINT64 length);

  // Bytes from the first HOB to the end of the end HOB.
  size_t Size() const { return end_ + sizeof(EFI_HOB_GENERIC_HEADER); }

 private:
  // Reserves a HOB of this type and (8-byte multiple) length in place of the end HOB, zeroed, with its
  // header filled, and writes a new end HOB after it.
  void *Append(UINT16 type, size_t length);
  void WriteEnd();
  uint8_t *Bytes() { return reinterpret_cast<uint8_t *>(buffer_.get()); }

  std::unique_ptr<uint64_t[]> buffer_;  // kCapacity bytes, 8-byte aligned
  size_t end_ = 0;                      // offset of the end HOB
};

}  // namespace korsim

// The HOB list that the earlier boot stage leaves for the DXE phase.
#include "HobList.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace korsim {

namespace {

EFI_PHYSICAL_ADDRESS Address(const void *p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

// Allocating 64-bit words gives the list the 8-byte alignment that HOBs need. The handoff table
// must be the first HOB appended, because WriteEnd expects it at the start of the list.
HobList::HobList() : buffer_(new uint64_t[kCapacity / sizeof(uint64_t)]()) {
  auto *phit = static_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(
      Append(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE)));
  phit->Version = kHandoffVersion;
  phit->BootMode = 0;  // full configuration
  // Append has already filled in the end-of-list and free-bottom addresses through WriteEnd, so
  // only the remaining fields are set here.
  phit->EfiMemoryBottom = Address(Bytes());
  phit->EfiMemoryTop = Address(Bytes() + kCapacity);
  phit->EfiFreeMemoryTop = phit->EfiMemoryTop;
}

// The end marker is written at end_ without advancing it, so the next Append overwrites it and the
// list is terminated after every addition.
void HobList::WriteEnd() {
  auto *end = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Bytes() + end_);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  end->Reserved = 0;
  auto *phit = static_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Start());
  phit->EfiEndOfHobList = Address(end);
  phit->EfiFreeMemoryBottom = Address(Bytes() + Size());
}

void *HobList::Append(UINT16 type, size_t length) {
  length = ALIGN_VALUE(length, size_t{8});
  // The test follows the rounding: 65529 bytes become 65536 and no longer fit the field, so 65528
  // is the largest HOB.
  if (length > MAX_UINT16) {
    throw std::runtime_error("HOB of " + std::to_string(length) + " bytes exceeds the 16-bit HOB length");
  }
  // Room for the end marker is counted in, so WriteEnd always has space after the new HOB.
  if (end_ + length + sizeof(EFI_HOB_GENERIC_HEADER) > kCapacity) {
    throw std::runtime_error("HOB list full: " + std::to_string(length) + " more bytes do not fit in " +
                             std::to_string(kCapacity));
  }
  uint8_t *hob = Bytes() + end_;
  // This wipes the old end marker and zeroes the padding and any field the caller leaves unset.
  std::memset(hob, 0, length);
  auto *header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(hob);
  header->HobType = type;
  header->HobLength = static_cast<UINT16>(length);
  end_ += length;
  WriteEnd();
  return hob;
}

VOID *HobList::AddGuidHob(const EFI_GUID &guid, const void *data, uint16_t size) {
  // The recorded length includes the padding: 5 data bytes after the 24-byte header make 29,
  // stored as 32, so a reader sees 3 extra zero bytes.
  auto *hob = static_cast<EFI_HOB_GUID_TYPE *>(Append(EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + size));
  hob->Name = guid;
  auto *payload = reinterpret_cast<uint8_t *>(hob + 1);
  // With null data the payload stays zeroed, and the caller can fill it through the returned
  // pointer.
  if (data != nullptr) std::memcpy(payload, data, size);
  return payload;
}

// This only records an existing allocation; no memory is reserved here.
void HobList::AddMemoryAllocation(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_MEMORY_TYPE type,
                                  const EFI_GUID &name) {
  auto *hob = static_cast<EFI_HOB_MEMORY_ALLOCATION *>(
      Append(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION)));
  hob->AllocDescriptor.Name = name;
  hob->AllocDescriptor.MemoryBaseAddress = base;
  hob->AllocDescriptor.MemoryLength = length;
  hob->AllocDescriptor.MemoryType = type;
}

void HobList::AddResourceDescriptor(EFI_RESOURCE_TYPE type, UINT32 attributes, EFI_PHYSICAL_ADDRESS start,
                                    UINT64 length) {
  auto *hob = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(
      Append(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)));
  hob->ResourceType = type;
  hob->ResourceAttribute = attributes;
  hob->PhysicalStart = start;
  hob->ResourceLength = length;
}

// Only the location is stored, so the volume's bytes must stay at `base` while the list is in use.
void HobList::AddFirmwareVolume(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  auto *hob = static_cast<EFI_HOB_FIRMWARE_VOLUME *>(Append(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME)));
  hob->BaseAddress = base;
  hob->Length = length;
}

}  // namespace korsim

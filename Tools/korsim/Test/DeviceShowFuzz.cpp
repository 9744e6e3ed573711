// Fuzz target of the readers of `korsim device show`: a GPT copy and a utag image from arbitrary bytes.
// The first byte picks the reader and its options; for a GPT copy the next two give the unit's block count,
// then come the header block and the entry array (zero-filled to their sizes, or cut short when bit 3 is set),
// with their CRCs made right when bit 2 is set so that the rules behind the CRCs are reached.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "DeviceShow.h"
#include "DxeCore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const uint8_t options = data[0];
  std::span<const uint8_t> bytes(data + 1, size - 1);
  if (options & 1) {
    std::string error;
    bool noHead = false;
    korsim::ReadUtagWindow(bytes, &error, &noHead);
    return 0;
  }
  constexpr uint32_t kBlock = 512;
  uint64_t blockCount = uint64_t{bytes[0]} | uint64_t{bytes[1]} << 8;
  bytes = bytes.subspan(2);
  size_t headerBytes = std::min<size_t>(bytes.size(), kBlock);
  std::vector<uint8_t> header(bytes.begin(), bytes.begin() + static_cast<long>(headerBytes));
  bytes = bytes.subspan(headerBytes);
  size_t arrayBytes = std::min<size_t>(bytes.size(), korsim::kShowGptArrayBytes);
  std::vector<uint8_t> array(bytes.begin(), bytes.begin() + static_cast<long>(arrayBytes));
  if ((options & 8) == 0) {
    header.resize(kBlock, 0);
    array.resize(korsim::kShowGptArrayBytes, 0);
  }
  if ((options & 4) != 0 && header.size() >= sizeof(EFI_PARTITION_TABLE_HEADER)) {
    EFI_PARTITION_TABLE_HEADER h;
    std::memcpy(&h, header.data(), sizeof h);
    uint64_t crcArrayBytes = std::min<uint64_t>(uint64_t{h.NumberOfPartitionEntries} * 128, array.size());
    h.PartitionEntryArrayCRC32 = korsim::DxeCore::Crc32(array.data(), crcArrayBytes);
    h.HeaderCRC32 = 0;
    std::memcpy(header.data(), &h, sizeof h);
    size_t crcBytes = std::min<size_t>(std::max<uint32_t>(h.HeaderSize, sizeof h), header.size());
    h.HeaderCRC32 = korsim::DxeCore::Crc32(header.data(), crcBytes);
    std::memcpy(header.data(), &h, sizeof h);
  }
  korsim::IsExactProtectiveMbr(header, kBlock);
  korsim::ReadGptCopy(header, array, kBlock, blockCount, (options & 2) != 0);
  return 0;
}

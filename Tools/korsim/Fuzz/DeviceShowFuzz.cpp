// Fuzz target of the readers of `korsim device show`: a GPT copy and a utag image from arbitrary bytes.
// The first byte picks the reader and its options. For a GPT copy the next two bytes give the unit's block
// count, then come the header block and the entry array: the unit reads the header block at the copy's
// header LBA and the array bytes from the LBA its header names on (zeros beyond them); with bit 2 set the
// CRCs are made right first, so that the rules behind them are reached.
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
  const bool backup = (options & 2) != 0;
  const uint64_t blockCount = uint64_t{bytes[0]} | uint64_t{bytes[1]} << 8;
  bytes = bytes.subspan(2);
  std::vector<uint8_t> header(kBlock, 0);
  std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), kBlock), header.begin());
  bytes = bytes.subspan(std::min<size_t>(bytes.size(), kBlock));
  std::vector<uint8_t> array(bytes.begin(), bytes.end());
  EFI_PARTITION_TABLE_HEADER h;
  std::memcpy(&h, header.data(), sizeof h);
  if ((options & 4) != 0) {
    uint64_t arrayBytes = std::min<uint64_t>(uint64_t{h.NumberOfPartitionEntries} * 128, array.size());
    h.PartitionEntryArrayCRC32 = korsim::DxeCore::Crc32(array.data(), arrayBytes);
    h.HeaderCRC32 = 0;
    std::memcpy(header.data(), &h, sizeof h);
    h.HeaderCRC32 = korsim::DxeCore::Crc32(header.data(), std::clamp<uint32_t>(h.HeaderSize, sizeof h, kBlock));
    std::memcpy(header.data(), &h, sizeof h);
  }
  const uint64_t headerLba = backup ? blockCount - 1 : 1;
  korsim::BlockReader read = [&](uint64_t lba, uint64_t length) -> std::vector<uint8_t> {
    if (lba >= blockCount || length > (blockCount - lba) * kBlock) return {};
    if (lba == headerLba) return std::vector<uint8_t>(header.begin(), header.begin() + static_cast<long>(length));
    std::vector<uint8_t> out(length, 0);
    if (lba >= h.PartitionEntryLBA && (lba - h.PartitionEntryLBA) < array.size() / kBlock + 1) {
      uint64_t from = (lba - h.PartitionEntryLBA) * kBlock;
      if (from < array.size()) {
        std::copy_n(array.begin() + static_cast<long>(from), std::min<uint64_t>(length, array.size() - from),
                    out.begin());
      }
    }
    return out;
  };
  korsim::IsExactProtectiveMbr(header, kBlock);
  korsim::ReadGptCopy(read, kBlock, blockCount, backup);
  return 0;
}

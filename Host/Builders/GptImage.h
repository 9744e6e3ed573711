// GUID partition tables on the simulated phone's storage units: a builder that lays a table out the way this
// firmware keeps it, and the reader of the platform's partition driver.
//
// The builder writes, on a unit of `blockSize`-byte blocks:
//   LBA 0   the protective MBR: zeros except one 0xEE record {boot 0, CHS 00 01 00, type 0xEE, CHS FF FF FF,
//           start 1, size 0xFFFFFFFF} at byte 446 and 55 AA at byte 510 (the rest of a large block is zero);
//   LBA 1   the header: revision 1.0, size 92, MyLBA 1, AlternateLBA the last LBA, FirstUsableLBA
//           2 + 16384 / blockSize (rounded up), LastUsableLBA = block count - 2 - 16384 / blockSize, entries
//           from LBA 2, one entry per partition (the count is the number of used entries), both CRCs;
//   LBA 2.. the entries, in the order given;
//   the backup entry array: the 16384 bytes that end just before the last LBA; the backup header at the last LBA
//           (MyLBA and AlternateLBA exchanged, PartitionEntryLBA at the backup array).
// With `lastGrows` the last entry is written with EndingLBA = StartingLBA, the form that this firmware's
// table reader grows to the end of the unit.
#pragma once

#include "GuidText.h"

#include <Uefi.h>
#include <Uefi/UefiGpt.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korsim {

struct GptPartition {
  std::string name;  // ASCII, at most 36 characters
  EFI_GUID type{};
  EFI_GUID unique{};
  uint64_t firstLba = 0;
  uint64_t blocks = 0;  // ignored for a growing last entry
  uint64_t attributes = 0;
};

struct GptLayout {
  EFI_GUID diskGuid{};
  std::vector<GptPartition> partitions;
  bool lastGrows = false;
};

// The table's fixed places for a unit of `blockCount` blocks of `blockSize` bytes.
uint64_t GptFirstUsableLba(uint32_t blockSize);
uint64_t GptLastUsableLba(uint32_t blockSize, uint64_t blockCount);

// The protective MBR block.
std::vector<uint8_t> GptProtectiveMbr(uint32_t blockSize);

// Writes the primary and backup tables of `layout` into `unit` (a whole unit, a multiple of blockSize bytes)
// and leaves every other byte as it is. False with a reason when the layout does not fit: a block size other
// than 512 or 4096, no partition or more than 128, a name too long, a partition outside the usable range or
// of no block.
bool WriteGpt(std::span<uint8_t> unit, uint32_t blockSize, const GptLayout &layout, std::string *error);
// A zeroed unit of `blockCount` blocks with the table of `layout`; empty when it does not fit.
std::vector<uint8_t> BuildGptImage(uint32_t blockSize, uint64_t blockCount, const GptLayout &layout,
                                   std::string *error = nullptr);

// The primary table as the platform's partition driver reads it.
struct GptRead {
  EFI_PARTITION_TABLE_HEADER header{};
  std::vector<EFI_PARTITION_ENTRY> entries;  // the used entries (type GUID not zero), in table order
  std::vector<uint32_t> indexes;             // each entry's index in the array
};
// Reads a valid primary table: a protective MBR record of type 0xEE and 55 AA, the header's signature, MyLBA 1,
// size 92 to blockSize and CRC, entries of 128 bytes at an LBA inside the unit, the array's CRC, and every used
// entry inside [FirstUsableLBA, LastUsableLBA] with StartingLBA <= EndingLBA. Nothing for anything else.
std::optional<GptRead> ReadGpt(std::span<const uint8_t> unit, uint32_t blockSize, std::string *error = nullptr);

// The entry's name as ASCII (the low byte of each UTF-16 unit, up to the first NUL).
std::string GptEntryName(const EFI_PARTITION_ENTRY &entry);
std::optional<EFI_GUID> ParseGuid(const std::string &text);

}  // namespace korsim

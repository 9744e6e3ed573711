// `korsim device show DIR`: what a device directory holds, read from its files alone (nothing is booted and no
// image is loaded): the GPT of every unit, the utag spaces and the non-volatile variables.
//
// The readers here read the on-storage formats the way the firmware reads them at boot, so that what they
// show is what the next boot would see: the GPT copies with the partition driver's rules (exact protective
// MBR, header and entry-array rules and CRCs, the backup at the unit's last LBA with its array where its
// header places it, a short last entry grown to the last usable LBA) and the utag images with the utags
// store's (a window of at most 1 MiB, a head record first, the walk ends at the tail record, nothing after it
// is looked at). They never read outside the bytes they are given; a damaged copy gets its reason.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiGpt.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "UtagImages.h"

namespace korsim {

// Bytes of the GPT entry array at most (128 entries of 128 bytes).
constexpr uint64_t kShowGptArrayBytes = 16384;

// One copy of a unit's table.
struct GptCopyRead {
  // "good", "header CRC fails", "entry array CRC fails" or "damaged: <reason>".
  std::string state;
  EFI_PARTITION_TABLE_HEADER header{};
  std::vector<EFI_PARTITION_ENTRY> entries;  // a good copy's entries, the last one grown as the firmware grows it
  bool Good() const { return state == "good"; }
};

// True when `block` is the protective MBR block this firmware requires, byte for byte.
bool IsExactProtectiveMbr(std::span<const uint8_t> block, uint32_t blockSize);

// Reads `bytes` bytes from block `lba` of a unit; fewer (or none) when they lie outside it or do not read.
using BlockReader = std::function<std::vector<uint8_t>(uint64_t lba, uint64_t bytes)>;

// Reads one copy of the table of a unit of `blockCount` blocks of `blockSize` bytes through `readBlocks`: the
// primary (header at LBA 1, array at LBA 2) or the backup (header at the last LBA, array where it says,
// between the usable blocks and the header).
GptCopyRead ReadGptCopy(const BlockReader &readBlocks, uint32_t blockSize, uint64_t blockCount, bool backup);

// The most of a partition the utags store reads.
constexpr uint64_t kShowUtagWindow = 0x100000;

// Reads a utag image as the utags store loads it from the first min(partition size, 1 MiB) bytes of its
// partition. Names keep at most 31 characters. Nothing (with the reason) when the store would refuse it;
// `noHead` tells the refusal for a missing head record apart (the store then starts the space empty).
std::optional<UtagSpaceImage> ReadUtagWindow(std::span<const uint8_t> window, std::string *error,
                                             bool *noHead = nullptr);

// Prints the device directory `dir` to `out`. Exit status: 0, or 1 with one line on `err` when there is no
// such directory or its profile does not load.
int ShowDevice(const std::filesystem::path &dir, FILE *out, FILE *err);

}  // namespace korsim

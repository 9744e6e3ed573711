// The simulated phone's storage: one eMMC user area or UFS logical units 0-7 as the profile describes them, each
// a block device over RAM or over an image file beside the profile, with what the platform's own drivers put
// on the handles.
//
// Every present unit's root handle carries its device path (a hardware vendor node with the unit's root-device
// GUID, then the end node), Block I/O (revision 3), Erase Block, the card-information protocol, the storage
// firmware-update protocol (it records the images it is given) and Disk I/O. An absent unit's root handle has
// its device path and Block I/O only, whose media reports no media.
//
// Disk I/O and the partition children come from the platform's own drivers, Driver Binding drivers on image
// handles of their own (a Loaded Image protocol whose file path names them: "korsim-disk-io" and
// "korsim-partition"). The disk I/O driver opens a present unit root's Block I/O BY_DRIVER and installs Disk
// I/O there; the partition driver opens the root's Disk I/O BY_DRIVER, reads the primary GPT and adds one child
// handle per used entry (each child opens the root's Disk I/O BY_CHILD_CONTROLLER): root path + hard-drive
// node (partition number = entry index + 1, start and size in blocks, signature = unique GUID, MBR type 2,
// signature type 2) + end, Block I/O and Disk I/O over the partition's blocks, the partition-record protocol
// (the type GUID) and the partition-entry protocol (the 128-byte entry). A table that does not read (see
// ReadGpt) gives no child handles; a remaining path of one hard-drive node asks for that partition only, the
// end node for none. Stop removes the children. A child made again for an unchanged entry has the same
// interfaces as before.
// The platform connects every present unit (recursively) before any image runs; with the profile's
// `diskIo = onConnect` it leaves that to the first ConnectController of the unit's root, so Disk I/O and the
// partition children appear only then. After a committed table change (the table-changed event group that
// the partition service signals) the partition driver is disconnected from every connected unit and the unit
// connected again, so the children follow the new table; a reinstall of a root's Block I/O does the same
// through the core's reinstall rules.
//
// The host side sees each unit's bytes, a journal of the writes and erases that reached the medium (unit byte
// offsets, in order), counts of reads, writes and erases, and can inject faults:
//   - the n-th read, write or erase (counted from the start, per unit or over all units) fails with
//     EFI_DEVICE_ERROR and changes nothing;
//   - a power cut at the n-th write: that write is torn, only its first k blocks (of the blocks it touches, in
//     address order; 0 up to all of them) reach the medium, nothing after it does, and the boot ends powered
//     off with "power cut at write N". CutPowerAtWrite keeps the first half (rounded down).
// A unit with `writeCache = volatile` keeps its writes in a cache of whole blocks: reads see them, the medium
// (Bytes(), the journal) gets them only at Block I/O FlushBlocks on any of the unit's devices (as one journal
// write a run of adjacent blocks); an erase drops the cached blocks it covers. A power cut (the injected one,
// or any end of the boot powered off) loses what was not flushed, the cut write included; the other ends of
// a boot write the cache back.
// Erased blocks read back as zeros, or as 0xFF bytes on a unit with `erasedByte = 0xFF`.
// Write protection (set by the write-protect model, Host/Models/WriteProtect): a write or erase that touches a
// protected block is refused with EFI_WRITE_PROTECTED, through every device of the unit (root and partitions),
// and changes nothing. Protection lasts until it is cleared or the boot ends.
// Timeline verbs "remove UNIT" and "insert UNIT" (a unit the profile has present): the medium goes out (every
// device of the unit reports no media, transfers fail with EFI_NO_MEDIA) or comes back (with a new MediaId,
// so a caller holding the old one gets EFI_MEDIA_CHANGED); the root's Block I/O is reinstalled so that
// watchers of the protocol see the change. The medium keeps its bytes and the partition
// children are made again (with the same interfaces, through the reinstall of the root's Block I/O).
// At the end of a boot the model reports, per unit that was accessed, the blocks read, written and erased.
// Accesses that the protocol refuses before reaching the device (bad parameters, no media, zero size) are not
// counted.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "DynPartImage.h"
#include "GptImage.h"
#include "Profile.h"

namespace korsim {

class Phone;

// The profile's storage sections:
//   [storage]               type (ufs|emmc), blockSize (512|4096), diskIo (installed|onConnect)
//   [unit N]                storage unit N (0-7; eMMC: 0): blocks, file (image beside the profile), present,
//                           writeCache (off|volatile: see the top of this file)
//                           erasedByte (0x00 | 0xFF: what erased blocks read back as)
//   [super]                 the dynamic partitions the factory leaves in "super" of units laid out from their
//                           layouts: version (10.0|10.1|10.2), virtualAB (10.2), slots (1-3), damaged (a list of
//                           primary<s>, backup<s>, geometry separated by commas); nothing when present = false
// One eMMC user area (unit 0) or UFS logical units 0-7, all of one block size. Disk I/O (and the partition
// children) are on the units' root handles from the start ("installed") or appear when a root handle is
// connected ("onConnect").
struct StorageSettings {
  struct Unit {
    uint32_t index = 0;
    uint64_t blocks = 0;
    std::string file;     // image beside the profile, blocks x blockSize bytes; empty: the unit starts zeroed
    bool present = true;  // an absent unit's root handle reports no media
    std::string writeCache = "off";  // "volatile": writes wait in the unit's cache until FlushBlocks
    uint8_t erasedByte = 0x00;  // what every byte of an erased block reads back as: 0x00 or 0xFF
    // The built-in phone's content of the unit: laid out in RAM when the profile has no directory, and written
    // as the unit's file when such a profile is saved. Not part of the description (a file carries it).
    GptLayout layout;
    size_t headerLine = 0, fileLine = 0;  // where a profile described it (for its error messages)
    bool operator==(const Unit &o) const {
      return index == o.index && blocks == o.blocks && file == o.file && present == o.present &&
             writeCache == o.writeCache && erasedByte == o.erasedByte;
    }
  };
  std::string type = "ufs";
  uint32_t blockSize = 4096;
  std::string diskIo = "installed";
  std::vector<Unit> units;  // in index order
  DynSuperChoice super;
  const Unit *FindUnit(uint32_t index) const;
  bool operator==(const StorageSettings &) const = default;
};
inline StorageSettings &StorageOf(Profile &profile) { return profile.Settings<StorageSettings>("storage"); }
inline const StorageSettings &StorageOf(const Profile &profile) {
  return profile.Settings<StorageSettings>("storage");
}

// Installs the storage of the settings on the phone (the storage model's installation).
std::unique_ptr<Model> InstallStorage(Phone &phone, const StorageSettings &settings);

enum class StorageOp { Read, Write, Erase };

struct StorageAccess {
  StorageOp op;
  uint64_t offset;  // bytes from the start of the unit
  uint64_t length;
  bool operator==(const StorageAccess &) const = default;
};

// The root-device vendor GUIDs: the eMMC user area, and UFS logical units 0-7.
extern const EFI_GUID kEmmcUserRootGuid;
extern const EFI_GUID kUfsLuRootGuids[8];

class StorageUnit {
 public:
  virtual ~StorageUnit() = default;
  virtual uint32_t Index() const = 0;
  virtual bool Present() const = 0;
  virtual uint32_t BlockSize() const = 0;
  virtual uint64_t Blocks() const = 0;
  virtual EFI_HANDLE RootHandle() const = 0;
  // Child handles of the partitions, in table order.
  virtual std::vector<EFI_HANDLE> PartitionHandles() const = 0;
  virtual bool DiskIoInstalled() const = 0;
  // The medium, Blocks() x BlockSize() bytes.
  virtual std::span<uint8_t> Bytes() = 0;
  virtual const std::vector<StorageAccess> &Journal() const = 0;
  virtual void ClearJournal() = 0;
  virtual uint64_t Count(StorageOp op) const = 0;
  // The blocks those accesses touched (a part of a block counts as the block).
  virtual uint64_t BlockCount(StorageOp op) const = 0;
  // The images the storage firmware-update protocol was given, in order.
  virtual const std::vector<std::vector<uint8_t>> &FirmwareImages() const = 0;
  // Blocks written to the volatile cache and not flushed yet.
  virtual uint64_t UnflushedBlocks() const = 0;
  // Write protection of `blocks` blocks from `firstBlock` (inside the unit), and its end.
  virtual void ProtectBlocks(uint64_t firstBlock, uint64_t blocks) = 0;
  virtual void ClearProtection() = 0;
  // Blocks that refuse writes (each counted once).
  virtual uint64_t ProtectedBlocks() const = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;
  // The units the profile describes, in index order; nullptr for a unit that is not there.
  virtual std::vector<StorageUnit *> Units() = 0;
  virtual StorageUnit *Unit(uint32_t index) = 0;
  virtual uint64_t Count(StorageOp op) const = 0;
  // Faults (see the top of this file); `unit` nothing: counted over all units.
  virtual void FailAt(StorageOp op, uint64_t n, std::optional<uint32_t> unit = std::nullopt) = 0;
  virtual void CutPowerAtWrite(uint64_t n, std::optional<uint32_t> unit = std::nullopt) = 0;
  virtual void CutPowerAfterBlocks(uint64_t n, uint64_t blocks, std::optional<uint32_t> unit = std::nullopt) = 0;
  virtual void ClearFaults() = 0;
};

// The phone's storage (its storage model; the process ends when the phone has none).
Storage &PhoneStorage(Phone &phone);
// Writes the bytes of each file-backed unit (a profile with a directory, a unit with a file) to dir/file when
// they differ from what the file holds, each through a temporary file and a rename. A unit of the profile's
// own directory that nothing wrote to or erased is left alone without reading its file. The storage model's Save.
bool SaveStorage(Phone &phone, const std::filesystem::path &dir, std::string *error);

}  // namespace korsim

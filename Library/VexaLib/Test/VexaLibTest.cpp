// The block-device lookup against handles built on the simulated phone: two UFS logical units and a removable
// card with their partitions, file systems with volume labels, the boot device from the shared-IMEM cookie;
// the string helpers, the volume-label comparison and the timed key wait on the virtual clock.
#include <Library/VexaLib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ImageLibraries.h"
#include "Outcome.h"
#include "Phone.h"
#include "TestProfiles.h"
#include "Storage.h"
#include "BootConfig.h"

namespace korsim {
namespace {

// Root-device vendor GUIDs of this test's storage units (any GUIDs do: the lookup compares, never interprets).
constexpr EFI_GUID kUfsLu0 = {0x860845C1, 0xBE09, 0x4355, {0x8B, 0xC1, 0x30, 0xD6, 0x4F, 0xF8, 0xE6, 0x3A}};
constexpr EFI_GUID kUfsLu1 = {0x8D90D477, 0x39A3, 0x4A38, {0xAB, 0x9E, 0x58, 0x6F, 0xF6, 0x9E, 0xD0, 0x51}};
constexpr EFI_GUID kSdCard = {0xD1531D41, 0x3F80, 0x4091, {0x8D, 0x0A, 0x54, 0x1F, 0x59, 0x23, 0x6D, 0x66}};
// Partition type GUIDs.
constexpr EFI_GUID kLogType = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
// These differ from kLogType in the last byte only, so a comparison that stops early would take
// one type for another.
constexpr EFI_GUID kBootType = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
constexpr EFI_GUID kFatType = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03}};
constexpr EFI_GUID kVendorType = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x04}};
// Carried by one partition as a protocol of its own, while its record names kVendorType.
constexpr EFI_GUID kMarkerType = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x05}};

// A name that fills all 36 units of the GPT name field, so the entry holds no terminator.
const std::u16string kFullName = u"abcdefghijklmnopqrstuvwxyz0123456789";
// What lies in memory right after that entry: an unbounded comparison would read it as more of the name.
const std::u16string kTail = u"TAIL";

// Lays the node out by hand: type, subtype, a 16-bit little-endian length and the GUID from offset
// 4. The length is 4 + 16 = 20, so its high byte keeps the vector's zero. No end node is added;
// the callers append it.
std::vector<uint8_t> VendorNode(const EFI_GUID &guid) {
  std::vector<uint8_t> node(20);
  node[0] = HARDWARE_DEVICE_PATH;
  node[1] = HW_VENDOR_DP;
  node[2] = 20;
  std::memcpy(&node[4], &guid, sizeof guid);
  return node;
}

// Partition n starts at block 34 + n * 1024 and is 1024 blocks long, so number 1 starts at 1058
// and number 2 at 2082, directly after it. An mbrType of 2 means GPT and goes with signature type
// 2, a GUID; the MBR partitions get signature type 1. The signature bytes themselves stay zero.
std::vector<uint8_t> HardDriveNode(uint32_t number, uint8_t mbrType) {
  HARDDRIVE_DEVICE_PATH node{};
  node.Header.Type = MEDIA_DEVICE_PATH;
  node.Header.SubType = MEDIA_HARDDRIVE_DP;
  // Only the low length byte is written; the high one is zero from the initialisation, which is
  // enough for a node shorter than 256 bytes.
  node.Header.Length[0] = sizeof node;
  node.PartitionNumber = number;
  node.PartitionStart = 34 + number * 1024;
  node.PartitionSize = 1024;
  node.MBRType = mbrType;
  node.SignatureType = mbrType == 2 ? 2 : 1;
  std::vector<uint8_t> bytes(sizeof node);
  std::memcpy(bytes.data(), &node, sizeof node);
  return bytes;
}

const std::vector<uint8_t> kEndNode = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

// A fake file system whose root directory answers the file-system information with a volume label; each way
// the label read can fail is a switch.
struct FakeFs {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL fs;  // first: the interface pointer is the record's
  EFI_FILE_PROTOCOL root;
  std::u16string label;
  EFI_STATUS openStatus = EFI_SUCCESS;
  EFI_STATUS sizeStatus = EFI_BUFFER_TOO_SMALL;  // the first, sizing GetInfo call
  EFI_STATUS readStatus = EFI_SUCCESS;
  // Together with closes, lets a test prove that a root directory that was opened was also closed,
  // on the failing paths too.
  int opens = 0;
  int closes = 0;

  // Fills in just the functions that a label read needs. The other members stay null, so a call of
  // one of them would crash the test instead of passing unnoticed.
  explicit FakeFs(std::u16string volumeLabel) : fs{}, root{}, label(std::move(volumeLabel)) {
    fs.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
    fs.OpenVolume = OpenVolume;
    root.Revision = EFI_FILE_PROTOCOL_REVISION;
    root.Close = Close;
    root.GetInfo = GetInfo;
  }
  static FakeFs *Of(EFI_FILE_PROTOCOL *file) {
    // The root is embedded in the record, so stepping back by its offset gives the FakeFs that a
    // file pointer belongs to. This works only for pointers that OpenVolume handed out.
    return reinterpret_cast<FakeFs *>(reinterpret_cast<uint8_t *>(file) - offsetof(FakeFs, root));
  }
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root) {
    auto *fake = reinterpret_cast<FakeFs *>(self);
    // A refused open writes no root and is not counted, so the test can expect zero closes after
    // it.
    if (fake->openStatus != EFI_SUCCESS) return fake->openStatus;
    fake->opens++;
    *root = &fake->root;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *self) {
    Of(self)->closes++;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *self, EFI_GUID *type, UINTN *size, VOID *buffer) {
    FakeFs *fake = Of(self);
    if (std::memcmp(type, &gEfiFileSystemInfoGuid, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
    // The fixed part plus the label and its terminator, two bytes per character: "LOGFS" adds (5 +
    // 1) * 2 = 12 bytes.
    UINTN needed = SIZE_OF_EFI_FILE_SYSTEM_INFO + (fake->label.size() + 1) * sizeof(CHAR16);
    // A null or short buffer makes this the sizing call: the needed size is written and sizeStatus
    // returned, whatever the case has put there. Only a call with enough room gets past this
    // point.
    if (buffer == nullptr || *size < needed) {
      *size = needed;
      return fake->sizeStatus;
    }
    // Tested after the size check, so a case can let the sizing call succeed in its usual way and
    // fail the read that follows.
    if (fake->readStatus != EFI_SUCCESS) return fake->readStatus;
    auto *info = static_cast<EFI_FILE_SYSTEM_INFO *>(buffer);
    std::memset(info, 0, needed);
    info->Size = needed;
    info->BlockSize = 512;
    std::memcpy(info->VolumeLabel, fake->label.c_str(), (fake->label.size() + 1) * sizeof(CHAR16));
    *size = needed;
    return EFI_SUCCESS;
  }
};

struct FakeBlockIo {
  EFI_BLOCK_IO_PROTOCOL protocol{};
  EFI_BLOCK_IO_MEDIA media{};
  explicit FakeBlockIo(bool removable) {
    protocol.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION;
    // The protocol points into its own record, so a FakeBlockIo must stay where it was
    // constructed: a copy would still point at the media of the original.
    protocol.Media = &media;
    media.RemovableMedia = removable;
    media.MediaPresent = TRUE;
    media.BlockSize = 4096;
  }
};

// A GPT entry followed in memory by kTail.
struct EntryWithTail {
  uint8_t entry[VEXA_GPT_ENTRY_SIZE];
  char16_t tail[8];
};

// The phone and the handles built on it; every handle has a name for the expectations.
class Storage {
 public:
  // The units are cleared and the boot device is set in the profile before the phone is started
  // from it. The boot device is what the lookup cases vary to get UFS (8) or NVMe (1 and 6)
  // behaviour.
  explicit Storage(uint32_t bootDevice) {
    // Only the handles the test builds: no storage units of the phone's own.
    Profile profile = testing::BarePhone();
    StorageOf(profile).units.clear();
    BootCookieOf(profile).bootDevice = bootDevice;
    phone_ = testing::StartBoundPhone(profile);
  }
  Phone &phone() { return *phone_; }
  EFI_BOOT_SERVICES *bs() { return phone_->core().BootServices(); }

  EFI_HANDLE Root(const std::string &name, const EFI_GUID &guid, bool removable) {
    std::vector<uint8_t> path = VendorNode(guid);
    // Kept without the end node, so that Partition can append a hard-drive node to it and close
    // the path itself.
    roots_[name] = path;
    path.insert(path.end(), kEndNode.begin(), kEndNode.end());
    // A null handle asks the boot services for a new one; the same call puts block I/O and the
    // device path on it.
    EFI_HANDLE handle = NULL;
    EXPECT_EQ(bs()->InstallMultipleProtocolInterfaces(&handle, &gEfiBlockIoProtocolGuid, BlockIo(removable),
                                                      &gEfiDevicePathProtocolGuid, Path(path), NULL),
              EFI_SUCCESS);
    Name(handle, name, nullptr);
    return handle;
  }

  // A partition of a root: a GPT one (mbrType 2) carries the partition entry with its name, an MBR one does not.
  EFI_HANDLE Partition(const std::string &name, const std::string &root, uint32_t number, uint8_t mbrType,
                       const EFI_GUID &type, const std::u16string &gptName, bool removable = false) {
    // The root has to be created first: at() throws for a name that Root has not stored.
    std::vector<uint8_t> path = roots_.at(root);
    std::vector<uint8_t> hd = HardDriveNode(number, mbrType);
    // Remembers where the hard-drive node begins, which is 20 after a single vendor node, so a
    // pointer to it can be formed once the path has its final address.
    size_t hdOffset = path.size();
    path.insert(path.end(), hd.begin(), hd.end());
    path.insert(path.end(), kEndNode.begin(), kEndNode.end());
    // From here on the stored copy counts, not the local vector: the handle gets this address, and
    // the node remembered for NodeOf lies inside the same bytes. The tests can therefore compare
    // node pointers and not just contents.
    uint8_t *pathBytes = Path(path);
    auto &record = records_.emplace_back();
    // The partition type is the first thing in the record; this is where the type filter finds it
    // for GPT and MBR partitions alike.
    std::memcpy(record.data(), &type, sizeof type);
    EFI_HANDLE handle = NULL;
    EXPECT_EQ(bs()->InstallMultipleProtocolInterfaces(&handle, &gEfiBlockIoProtocolGuid, BlockIo(removable),
                                                      &gEfiDevicePathProtocolGuid, pathBytes,
                                                      &gPartitionRecordProtocolGuid, record.data(), NULL),
              EFI_SUCCESS);
    if (mbrType == 2) {
      auto &slot = entries_.emplace_back();
      // Zeroes entry and tail, so a name shorter than the field is terminated by the bytes that
      // follow it. A name of 36 units overwrites the whole field and leaves no terminator.
      std::memset(&slot, 0, sizeof slot);
      std::memcpy(slot.entry, &type, sizeof type);
      std::memcpy(slot.entry + VEXA_GPT_ENTRY_NAME_OFFSET, gptName.data(),
                  std::min<size_t>(gptName.size(), VEXA_GPT_ENTRY_NAME_LENGTH) * 2);
      // Copied with its terminator, so even a comparison that runs past the name field stops
      // inside this slot.
      std::memcpy(slot.tail, kTail.c_str(), (kTail.size() + 1) * 2);
      EXPECT_EQ(bs()->InstallProtocolInterface(&handle, &gPartitionEntryProtocolGuid, EFI_NATIVE_INTERFACE,
                                               slot.entry),
                EFI_SUCCESS);
    }
    // The node pointer leads into the installed path; roots and lone file systems are recorded
    // with null instead.
    Name(handle, name, reinterpret_cast<HARDDRIVE_DEVICE_PATH *>(pathBytes + hdOffset));
    return handle;
  }

  void AddFileSystem(EFI_HANDLE handle, const std::u16string &label) { AddFileSystemTo(&handle, label); }

  // A file system on a handle of its own, without block I/O.
  EFI_HANDLE LoneFileSystem(const std::string &name, const std::u16string &label) {
    EFI_HANDLE handle = NULL;
    AddFileSystemTo(&handle, label);
    Name(handle, name, nullptr);
    return handle;
  }

  std::string NameOf(EFI_HANDLE handle) const {
    auto it = names_.find(handle);
    // An unknown handle gives "?", so it shows up as a difference in the list of names and does
    // not end the test with an exception.
    return it == names_.end() ? "?" : it->second;
  }
  HARDDRIVE_DEVICE_PATH *NodeOf(EFI_HANDLE handle) const { return nodes_.at(handle); }

 private:
  void AddFileSystemTo(EFI_HANDLE *handle, const std::u16string &label) {
    // The handle is passed by address because it serves two uses: a handle that exists gets the
    // file system added, while a null one is replaced by a new handle.
    FakeFs *fs = &fileSystems_.emplace_back(label);
    EXPECT_EQ(bs()->InstallProtocolInterface(handle, &gEfiSimpleFileSystemProtocolGuid, EFI_NATIVE_INTERFACE,
                                             &fs->fs),
              EFI_SUCCESS);
  }
  EFI_BLOCK_IO_PROTOCOL *BlockIo(bool removable) { return &blockIos_.emplace_back(removable).protocol; }
  uint8_t *Path(const std::vector<uint8_t> &bytes) { return paths_.emplace_back(bytes).data(); }
  void Name(EFI_HANDLE handle, const std::string &name, HARDDRIVE_DEVICE_PATH *node) {
    names_[handle] = name;
    nodes_[handle] = node;
  }

  std::unique_ptr<Phone> phone_;
  std::map<std::string, std::vector<uint8_t>> roots_;  // root name -> its vendor node
  // These containers own what the installed interfaces point to. They are deques because adding at
  // the end leaves the existing elements in place; a vector would move them when it grows and
  // leave the handles with dangling pointers.
  std::deque<FakeBlockIo> blockIos_;
  std::deque<std::vector<uint8_t>> paths_;
  std::deque<std::array<uint8_t, 24>> records_;
  std::deque<EntryWithTail> entries_;
  std::deque<FakeFs> fileSystems_;
  std::map<EFI_HANDLE, std::string> names_;
  std::map<EFI_HANDLE, HARDDRIVE_DEVICE_PATH *> nodes_;
};

// The phone of the lookup tests, in creation (= enumeration) order:
//   lu0 (fixed root)       lu0.log (GPT "logfs", file system "logvol")  lu0.boot (GPT "boot_a")
//   lu0.mbr (MBR)          lu1 (fixed root)  lu1.log (GPT "logfs")  lu1.full (GPT, 36-unit name)
//   lu1.vendor (GPT "vendor", record kVendorType, also carries a kMarkerType protocol)
//   sd (removable root)    sd.fat (MBR, removable, file system "SDCARD")
//   lonefs (a file system without block I/O, label "logvol")
void BuildPhone(Storage &s) {
  // The order of these calls is part of the fixture: the expected lists name handles in
  // enumeration order, and the cases with a small capacity depend on which handle comes first.
  // Adding or moving a device changes those lists.
  s.Root("lu0", kUfsLu0, false);
  EFI_HANDLE log0 = s.Partition("lu0.log", "lu0", 1, 2, kLogType, u"logfs");
  s.AddFileSystem(log0, u"logvol");
  s.Partition("lu0.boot", "lu0", 2, 2, kBootType, u"boot_a");
  s.Partition("lu0.mbr", "lu0", 3, 1, kFatType, u"");
  s.Root("lu1", kUfsLu1, false);
  s.Partition("lu1.log", "lu1", 1, 2, kLogType, u"logfs");
  s.Partition("lu1.full", "lu1", 2, 2, kBootType, kFullName);
  EFI_HANDLE vendor = s.Partition("lu1.vendor", "lu1", 3, 2, kVendorType, u"vendor");
  // Only the presence of the protocol counts, not its content. The variable is static because the
  // handle keeps its address after this function returns.
  static uint8_t marker;
  EXPECT_EQ(s.bs()->InstallProtocolInterface(&vendor, const_cast<EFI_GUID *>(&kMarkerType), EFI_NATIVE_INTERFACE,
                                             &marker),
            EFI_SUCCESS);
  s.Root("sd", kSdCard, true);
  EFI_HANDLE fat = s.Partition("sd.fat", "sd", 1, 1, kFatType, u"", true);
  s.AddFileSystem(fat, u"SDCARD");
  s.LoneFileSystem("lonefs", u"logvol");
}

// What a case wants in its BlockIoFilter, in types that are easy to write in a table. The test
// turns it into the real structure, and a member left alone becomes a null pointer there.
struct Filter {
  const EFI_GUID *root = nullptr;
  const EFI_GUID *type = nullptr;
  const char *volume = nullptr;
  std::u16string label;
  // Needed because an empty label is a value of its own: without this flag it could not be told
  // from a label that was not given.
  bool hasLabel = false;
  bool none = false;  // pass no filter at all
};
Filter Label(std::u16string label) {
  Filter f;
  f.label = std::move(label);
  f.hasLabel = true;
  return f;
}
Filter Root(const EFI_GUID *root) {
  Filter f;
  f.root = root;
  return f;
}
Filter Type(const EFI_GUID *type) {
  Filter f;
  f.type = type;
  return f;
}
Filter Volume(const char *volume) {
  Filter f;
  f.volume = volume;
  return f;
}
Filter NoFilter() {
  Filter f;
  f.none = true;
  return f;
}

// In creation order. The lone file system is left out because it has no block I/O, so no lookup
// may report it.
const std::vector<std::string> kAllBlockDevices = {"lu0",      "lu0.log",    "lu0.boot", "lu0.mbr",
                                                   "lu1",      "lu1.log",    "lu1.full", "lu1.vendor",
                                                   "sd",       "sd.fat"};

struct LookupCase {
  const char *name;
  uint32_t bootDevice;
  UINT32 flags;
  Filter filter;
  // The count passed in. It also limits the records that may be written, and on success the same
  // variable returns how many were.
  UINT32 capacity;
  // A missing filter member is an error only if a candidate gets as far as the test that needs it.
  // With 0x201 just sd and sd.fat pass as removable, neither carries a partition entry to compare,
  // and the call succeeds with nothing found.
  EFI_STATUS status;
  std::vector<std::string> found;  // on EFI_INVALID_PARAMETER: unused, the count must be left as it was
  // In the tables this is true for successful lookups whose flags include 0x4, 0x8, 0x10, 0x80 or
  // 0x100. With other flags the path is not looked at, and even a GPT partition is reported with a
  // null node.
  bool pathRead;                   // records carry their hard-drive node; otherwise every node is NULL
};

// Runs the table against a fresh phone per case. Flags add conditions: 0x206 is 0x2 (fixed), 0x4
// (GPT) and 0x200 (name), and with the label "logfs" it leaves lu0.log and lu1.log; with capacity
// 1 only lu0.log, the first in enumeration order, is returned. An empty result is still a success.
TEST(VexaFindBlockIoHandles, KeepsTheHandlesThatPassEveryFilter) {
  const std::u16string fullUpper = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const LookupCase cases[] = {
      {"no flags: every block device", 8, 0, NoFilter(), 16, EFI_SUCCESS, kAllBlockDevices, false},
      {"0x200 alone reads no path", 8, 0x200, Label(u"logfs"), 16, EFI_SUCCESS, {"lu0.log", "lu1.log"}, false},
      {"0x206: a name on two units", 8, 0x206, Label(u"logfs"), 16, EFI_SUCCESS, {"lu0.log", "lu1.log"}, true},
      {"0x206 with capacity 1", 8, 0x206, Label(u"logfs"), 1, EFI_SUCCESS, {"lu0.log"}, true},
      {"capacity 0", 8, 0, NoFilter(), 0, EFI_SUCCESS, {}, false},
      {"exact name differs in case", 8, 0x200, Label(u"LOGFS"), 16, EFI_SUCCESS, {}, false},
      {"0x400 ignores case", 8, 0x600, Label(u"LOGFS"), 16, EFI_SUCCESS, {"lu0.log", "lu1.log"}, false},
      {"0x400 does not fold other characters", 8, 0x600, Label(u"logfs_"), 16, EFI_SUCCESS, {}, false},
      {"36-unit name equals 36-unit label", 8, 0x200, Label(kFullName), 16, EFI_SUCCESS, {"lu1.full"}, false},
      {"36-unit name, any case", 8, 0x600, Label(fullUpper), 16, EFI_SUCCESS, {"lu1.full"}, false},
      {"label longer than 36 units never matches", 8, 0x200, Label(kFullName + kTail), 16, EFI_SUCCESS, {}, false},
      {"label of 35 units is no prefix match", 8, 0x200, Label(kFullName.substr(0, 35)), 16, EFI_SUCCESS, {}, false},
      {"removable only", 8, 0x1, NoFilter(), 16, EFI_SUCCESS, {"sd", "sd.fat"}, false},
      {"fixed only", 8, 0x2, NoFilter(), 16, EFI_SUCCESS,
       {"lu0", "lu0.log", "lu0.boot", "lu0.mbr", "lu1", "lu1.log", "lu1.full", "lu1.vendor"}, false},
      {"GPT: roots and GPT partitions", 8, 0x4, NoFilter(), 16, EFI_SUCCESS,
       {"lu0", "lu0.log", "lu0.boot", "lu1", "lu1.log", "lu1.full", "lu1.vendor", "sd"}, true},
      {"MBR: roots and MBR partitions", 8, 0x8, NoFilter(), 16, EFI_SUCCESS, {"lu0", "lu0.mbr", "lu1", "sd", "sd.fat"},
       true},
      {"0x80 on UFS: the roots themselves", 8, 0x80, Root(nullptr), 16, EFI_SUCCESS, {"lu0", "lu1", "sd"}, true},
      {"0x80 on NVMe (6): also what lies below", 6, 0x80, Root(nullptr), 16, EFI_SUCCESS, kAllBlockDevices, true},
      {"0x80 on NVMe (1): also what lies below", 1, 0x80, Root(nullptr), 16, EFI_SUCCESS, kAllBlockDevices, true},
      {"0x80 naming a unit on UFS", 8, 0x80, Root(&kUfsLu1), 16, EFI_SUCCESS, {"lu1"}, true},
      {"0x100: one unit and its partitions", 8, 0x100, Root(&kUfsLu1), 16, EFI_SUCCESS,
       {"lu1", "lu1.log", "lu1.full", "lu1.vendor"}, true},
      {"0x104: its GPT partitions by name", 8, 0x304, [] {
         // The helpers set one member each, and this case needs two. Flags 0x304 join 0x100, 0x200
         // and 0x4: both units have a partition called logfs, and the root leaves the one on lu1.
         Filter f = Label(u"logfs");
         f.root = &kUfsLu1;
         return f;
       }(),
       16, EFI_SUCCESS, {"lu1.log"}, true},
      {"0x10 by the partition record", 8, 0x10, Type(&kLogType), 16, EFI_SUCCESS, {"lu0.log", "lu1.log"}, true},
      {"0x10 by a protocol of the type's GUID", 8, 0x10, Type(&kMarkerType), 16, EFI_SUCCESS, {"lu1.vendor"}, true},
      {"0x10 with MBR only", 8, 0x18, Type(&kFatType), 16, EFI_SUCCESS, {"lu0.mbr", "sd.fat"}, true},
      {"0x10 on GPT only skips MBR ones", 8, 0x14, Type(&kFatType), 16, EFI_SUCCESS, {}, true},
      {"0x20: block devices with a file system", 8, 0x20, NoFilter(), 16, EFI_SUCCESS, {"lu0.log", "sd.fat"}, false},
      {"0x40: by volume label, folded", 8, 0x40, Volume("LogVol"), 16, EFI_SUCCESS, {"lu0.log"}, false},
      {"0x40: a label no volume has", 8, 0x40, Volume("logvo"), 16, EFI_SUCCESS, {}, false},
      // A filter member missing: the error comes at the first candidate that reaches its test.
      {"0x10 without a type", 8, 0x10, Filter{}, 16, EFI_INVALID_PARAMETER, {}, false},
      {"0x10 without a type, no candidate reaches it", 8, 0x15, Filter{}, 16, EFI_SUCCESS, {}, true},
      {"0x200 without a label", 8, 0x200, NoFilter(), 16, EFI_INVALID_PARAMETER, {}, false},
      {"0x200 without a label, no candidate reaches it", 8, 0x201, NoFilter(), 16, EFI_SUCCESS, {}, false},
      {"0x40 without a name", 8, 0x40, Filter{}, 16, EFI_INVALID_PARAMETER, {}, false},
      {"0x80 without a filter", 8, 0x80, NoFilter(), 16, EFI_INVALID_PARAMETER, {}, false},
      {"0x100 without a filter", 8, 0x100, NoFilter(), 16, EFI_INVALID_PARAMETER, {}, false},
  };
  for (const LookupCase &c : cases) {
    SCOPED_TRACE(c.name);
    Storage s(c.bootDevice);
    BuildPhone(s);
    BlockIoFilter filter{};
    filter.RootDeviceType = const_cast<EFI_GUID *>(c.filter.root);
    filter.PartitionType = const_cast<EFI_GUID *>(c.filter.type);
    filter.VolumeName = const_cast<CHAR8 *>(c.filter.volume);
    // A local copy gives the non-const pointer that the filter wants, and it stays alive for the
    // whole call. Its data ends with a terminator, as the label must.
    std::u16string label = c.filter.label;
    filter.PartitionLabel = c.filter.hasLabel ? reinterpret_cast<CHAR16 *>(label.data()) : nullptr;
    // One record more than the lookup is told about. All are filled with a marker handle, so the
    // record after the last one reported exists even at full capacity and shows whether it was
    // overwritten.
    std::vector<BlockIoHandleInfo> info(c.capacity + 1);
    for (auto &record : info) record = {reinterpret_cast<EFI_HANDLE>(0x5A5A), nullptr, nullptr};
    UINT32 count = c.capacity;
    // Taken before the call, so the comparison after it shows that the lookup leaves no event of
    // its own open.
    size_t events = s.phone().core().EventCount();
    EXPECT_EQ(FindBlockIoHandles(c.flags, c.filter.none ? nullptr : &filter, info.data(), &count), c.status);
    EXPECT_EQ(s.phone().Serial(), "");
    EXPECT_EQ(s.phone().core().EventCount(), events);
    if (c.status != EFI_SUCCESS) {
      // A failed lookup must leave the caller's count alone, even if some handles had passed
      // before the error.
      EXPECT_EQ(count, c.capacity);
      continue;
    }
    std::vector<std::string> found;
    for (UINT32 i = 0; i < count; i++) {
      found.push_back(s.NameOf(info[i].Handle));
      VOID *blockIo = nullptr;
      // Asks the handle itself for its block I/O, so the pointer in the record is checked against
      // an independent answer.
      ASSERT_EQ(s.bs()->HandleProtocol(info[i].Handle, &gEfiBlockIoProtocolGuid, &blockIo), EFI_SUCCESS);
      EXPECT_EQ(info[i].BlockIo, blockIo) << found.back();
      // Compares addresses: the record has to point at the node inside the installed device path,
      // not at a copy of it.
      EXPECT_EQ(info[i].PartitionNode, c.pathRead ? s.NodeOf(info[i].Handle) : nullptr) << found.back();
    }
    EXPECT_EQ(found, c.found);
    // Nothing is written beyond the records reported.
    EXPECT_EQ(info[count].Handle, reinterpret_cast<EFI_HANDLE>(0x5A5A));
  }
}

TEST(VexaFindBlockIoHandles, ParametersAndAPhoneWithoutBlockDevices) {
  Storage s(8);
  BlockIoHandleInfo info[2];
  UINT32 count = 2;
  EXPECT_EQ(FindBlockIoHandles(0, nullptr, nullptr, &count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindBlockIoHandles(0, nullptr, info, nullptr), EFI_INVALID_PARAMETER);
  // No block device at all is not an error here: the call succeeds and sets the count to 0.
  // FindBlockIoHandlesAb answers the same situation with EFI_NOT_FOUND.
  EXPECT_EQ(FindBlockIoHandles(0, nullptr, info, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 0u);
  // The count has to be set again before each call, because the previous one replaced the capacity
  // with its result of 0.
  count = 2;
  s.LoneFileSystem("lonefs", u"logvol");
  EXPECT_EQ(FindBlockIoHandles(BLOCK_FILTER_FILESYSTEM, nullptr, info, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 0u);  // the file system's handle has no block I/O: EFI_UNSUPPORTED skips it
}

// The block-I/O lookup of one handle fails with a status other than EFI_UNSUPPORTED.
EFI_HANDLE gBrokenHandle = nullptr;
decltype(EFI_BOOT_SERVICES::HandleProtocol) gRealHandleProtocol = nullptr;
// Stands in for the boot service of the same name and fails for one handle and one protocol only.
// Other requests go on to the real function, so the rest of the lookup works as usual. Both
// globals must be set before this is put into the table.
EFI_STATUS EFIAPI BrokenHandleProtocol(EFI_HANDLE handle, EFI_GUID *protocol, VOID **interface) {
  if (handle == gBrokenHandle && std::memcmp(protocol, &gEfiBlockIoProtocolGuid, sizeof(EFI_GUID)) == 0) {
    return EFI_DEVICE_ERROR;
  }
  return gRealHandleProtocol(handle, protocol, interface);
}

TEST(VexaFindBlockIoHandlesDeathTest, AFailedBlockIoLookupOtherThanUnsupportedPowersOff) {
  Storage s(8);
  s.Root("lu0", kUfsLu0, false);
  // The good device is made first, so the lookup has already accepted one handle when it meets the
  // broken one.
  gBrokenHandle = s.Root("lu1", kUfsLu1, false);
  // Saved before the table is changed; saved afterwards it would be the replacement, which would
  // then call itself without end.
  gRealHandleProtocol = s.bs()->HandleProtocol;
  s.bs()->HandleProtocol = BrokenHandleProtocol;
  BlockIoHandleInfo info[4];
  UINT32 count = 4;
  // The lookup runs in a child process, which has to exit with the power-off code. The pattern
  // accepts any line number in the assertion, so edits to the library do not break the test.
  EXPECT_EXIT(FindBlockIoHandles(0, nullptr, info, &count), ::testing::ExitedWithCode(kExitPoweredOff),
              "korsim: powered off: ASSERT Library/VexaLib/VexaLib\\.cpp \\+[0-9]+: !EFI_ERROR \\(Status\\)");
  // The exit happened in the child, so the parent's table still holds the replacement and is put
  // back here.
  s.bs()->HandleProtocol = gRealHandleProtocol;
}

// The A/B service's version of the lookup, on the same phone: what it keeps of the general one, and each of the
// points where it differs.
TEST(VexaFindBlockIoHandlesAb, KeepsTheGeneralFiltersAndDiffersWhereTheAbServiceNeedsIt) {
  // Reuses LookupCase with the other function. Compare the same flags in the general table: there
  // 0x600 with "LOGFS" finds both logfs partitions, 0x80 on NVMe also reports what lies below the
  // roots, and 0x80 without a root GUID accepts every root.
  const LookupCase cases[] = {
      {"0x100: one unit and its partitions", 8, 0x100, Root(&kUfsLu1), 16, EFI_SUCCESS,
       {"lu1", "lu1.log", "lu1.full", "lu1.vendor"}, true},
      {"0x100 with capacity 1: the root device first", 8, 0x100, Root(&kUfsLu0), 1, EFI_SUCCESS, {"lu0"}, true},
      {"0x304 by name on one unit", 8, 0x304, [] {
         Filter f = Label(u"logfs");
         f.root = &kUfsLu1;
         return f;
       }(),
       16, EFI_SUCCESS, {"lu1.log"}, true},
      {"0x10 by the partition record", 8, 0x10, Type(&kLogType), 16, EFI_SUCCESS, {"lu0.log", "lu1.log"}, true},
      {"0x200 exact", 8, 0x200, Label(u"logfs"), 16, EFI_SUCCESS, {"lu0.log", "lu1.log"}, false},
      // 0x400 is ignored: the comparison stays exact.
      {"0x600 compares exactly", 8, 0x600, Label(u"LOGFS"), 16, EFI_SUCCESS, {}, false},
      // No NVMe exemption from the root-only depth rule.
      {"0x80 on NVMe: the roots only", 6, 0x80, Root(&kUfsLu0), 16, EFI_SUCCESS, {"lu0"}, true},
      // The root device's GUID is required.
      {"0x80 without RootDeviceType", 8, 0x80, Root(nullptr), 16, EFI_INVALID_PARAMETER, {}, false},
      {"0x100 without RootDeviceType", 8, 0x100, Root(nullptr), 16, EFI_INVALID_PARAMETER, {}, false},
      {"0x100 without a filter", 8, 0x100, NoFilter(), 16, EFI_INVALID_PARAMETER, {}, false},
  };
  for (const LookupCase &c : cases) {
    SCOPED_TRACE(c.name);
    Storage s(c.bootDevice);
    BuildPhone(s);
    BlockIoFilter filter{};
    filter.RootDeviceType = const_cast<EFI_GUID *>(c.filter.root);
    // The volume name is not carried over, since none of these cases uses one.
    filter.PartitionType = const_cast<EFI_GUID *>(c.filter.type);
    std::u16string label = c.filter.label;
    filter.PartitionLabel = c.filter.hasLabel ? reinterpret_cast<CHAR16 *>(label.data()) : nullptr;
    std::vector<BlockIoHandleInfo> info(c.capacity + 1);
    UINT32 count = c.capacity;
    EXPECT_EQ(FindBlockIoHandlesAb(c.flags, c.filter.none ? nullptr : &filter, info.data(), &count), c.status);
    EXPECT_EQ(s.phone().Serial(), "");
    if (c.status != EFI_SUCCESS) {
      // As with the general lookup, an error leaves the count at the capacity that was passed in.
      EXPECT_EQ(count, c.capacity);
      continue;
    }
    std::vector<std::string> found;
    for (UINT32 i = 0; i < count; i++) {
      found.push_back(s.NameOf(info[i].Handle));
      EXPECT_EQ(info[i].PartitionNode, c.pathRead ? s.NodeOf(info[i].Handle) : nullptr) << found.back();
    }
    EXPECT_EQ(found, c.found);
  }
}

TEST(VexaFindBlockIoHandlesAb, TheFileSystemFlagsOnlyChooseTheEnumeration) {
  Storage s(8);
  BuildPhone(s);
  // Enumerated by file system: lu0.log and sd.fat pass without any file-system or label test (the label given
  // matches neither), and the file system without block I/O ends the lookup with its status.
  BlockIoFilter filter{};
  filter.VolumeName = const_cast<CHAR8 *>("nomatch");
  BlockIoHandleInfo info[8];
  // Two records are used up by lu0.log and sd.fat, so the walk ends before it reaches lonefs, the
  // third handle with a file system.
  UINT32 count = 2;
  EXPECT_EQ(FindBlockIoHandlesAb(BLOCK_FILTER_VOLUME_LABEL, &filter, info, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(s.NameOf(info[0].Handle), "lu0.log");
  EXPECT_EQ(s.NameOf(info[1].Handle), "sd.fat");
  // With room for eight the walk goes on to lonefs, which has no block I/O. The whole call then
  // fails, and the count stays 8 although two handles had passed.
  count = 8;
  EXPECT_EQ(FindBlockIoHandlesAb(BLOCK_FILTER_FILESYSTEM, nullptr, info, &count), EFI_UNSUPPORTED);
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(s.phone().Serial(), "Unable to get Filesystem Handle Unsupported\n");
}

TEST(VexaFindBlockIoHandlesAb, EnumerationAndBlockIoFailuresAreReturnedNotAsserted) {
  {
    // The block ends this phone's life before the second one is built below.
    Storage s(8);  // no block device at all
    BlockIoHandleInfo info[2];
    UINT32 count = 2;
    // The status of the empty enumeration is passed on and printed, where the general lookup
    // reports success with a count of 0.
    EXPECT_EQ(FindBlockIoHandlesAb(0, nullptr, info, &count), EFI_NOT_FOUND);
    EXPECT_EQ(s.phone().Serial(), "Unable to get Filesystem Handle buffer Not Found\n");
    EXPECT_EQ(FindBlockIoHandlesAb(0, nullptr, nullptr, &count), EFI_INVALID_PARAMETER);
  }
  Storage s(8);
  s.Root("lu0", kUfsLu0, false);
  gBrokenHandle = s.Root("lu1", kUfsLu1, false);
  gRealHandleProtocol = s.bs()->HandleProtocol;
  s.bs()->HandleProtocol = BrokenHandleProtocol;
  BlockIoHandleInfo info[4];
  UINT32 count = 4;
  // The same broken handle that powers the phone off in the general lookup only ends this one with
  // the handle's status, although lu0 had already passed.
  EXPECT_EQ(FindBlockIoHandlesAb(0, nullptr, info, &count), EFI_DEVICE_ERROR);
  EXPECT_EQ(s.phone().Serial(), "Unable to get Filesystem Handle Device Error\n");
  s.bs()->HandleProtocol = gRealHandleProtocol;
  // Nothing of the enumeration is left behind.
  EXPECT_TRUE(s.phone().memory().Errors().empty());
}

// The result is the difference of the first characters that differ after folding to upper case,
// and -1 as soon as either string is null, even when both are. For "boot_a" and "BOOT_B" that is
// 'A' - 'B' = -1. A terminator counts as 0, so "logfs" against "log" gives 'F'. Accented letters
// stay as they are: 0xE9 - 0xC9 = 32.
TEST(VexaStrings, StriCmpFoldsAsciiLettersOnly) {
  struct Case {
    const char16_t *a;
    const char16_t *b;
    INTN result;
  } cases[] = {
      {u"logfs", u"LOGFS", 0},
      {u"LogFs", u"lOGfS", 0},
      {u"logfs", nullptr, -1},
      {nullptr, u"logfs", -1},
      {nullptr, nullptr, -1},
      {u"", u"", 0},
      {u"boot_a", u"BOOT_B", 'A' - 'B'},
      {u"logfs", u"log", 'F'},        // the longer string's next character against the terminator
      {u"log", u"logfs", -'F'},
      {u"[", u"{", '[' - '{'},        // only 'a'-'z' fold: '{' is not '['
      {u"\u00e9", u"\u00c9", 0xE9 - 0xC9},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(StriCmp(reinterpret_cast<const CHAR16 *>(c.a), reinterpret_cast<const CHAR16 *>(c.b)), c.result);
  }
}

// The return value is the number of bytes copied, the smaller of the two sizes, and a size of 0 on
// either side copies nothing.
TEST(VexaStrings, BoundedCopyCopiesTheSmallerSize) {
  struct Case {
    UINTN dstSize;
    UINTN srcSize;
    UINTN copied;
  } cases[] = {{8, 4, 4}, {4, 8, 4}, {8, 8, 8}, {0, 8, 0}, {8, 0, 0}};
  for (const Case &c : cases) {
    uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // One byte longer than the largest copy and zeroed, so the loop below also sees a write past
    // the end: after {8, 4} bytes 0 to 3 hold the source and bytes 4 to 8 must still be 0.
    uint8_t dst[9] = {};
    EXPECT_EQ(BoundedCopy(dst, c.dstSize, src, c.srcSize), c.copied);
    for (UINTN i = 0; i < 9; i++) {
      EXPECT_EQ(dst[i], i < c.copied ? src[i] : 0) << c.dstSize << "/" << c.srcSize << " byte " << i;
    }
  }
}

// Fifteen characters at most take part. A label of 20 therefore equals a volume named by its first
// 15, but a volume of 14 does not: it ends where the label still has its fifteenth character, 'O'.
TEST(VexaCompareVolumeLabel, ComparesFifteenFoldedCharacters) {
  struct Case {
    const char *name;
    std::u16string volume;
    const char *label;
    bool equal;
  } cases[] = {
      {"same", u"LOGFS", "LOGFS", true},
      {"folded both ways", u"LogFs", "lOGfS", true},
      {"differs", u"LOGFS", "LOGFX", false},
      {"label a prefix", u"LOGFS", "LOG", false},
      {"volume a prefix", u"LOG", "LOGFS", false},
      {"20-character label: its first 15 take part", u"abcdefghijklmno", "ABCDEFGHIJKLMNOPQRST", true},
      {"the characters past 15 do not matter", u"ABCDEFGHIJKLMNO", "abcdefghijklmnoXYZZY", true},
      {"a 14-character volume is not the 15 of the label", u"ABCDEFGHIJKLMN", "ABCDEFGHIJKLMNOPQRST", false},
      {"empty both", u"", "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Not used by name: it is here so that a phone is started and bound while the library runs.
    Storage s(8);
    FakeFs fs(c.volume);
    // Only zero or non-zero is checked; the cases put no demand on the sign or size of a
    // difference.
    EXPECT_EQ(CompareVolumeLabel(&fs.fs, const_cast<CHAR8 *>(c.label)) == 0, c.equal);
    // One open and one close for each comparison, whether the labels match or not.
    EXPECT_EQ(fs.opens, 1);
    EXPECT_EQ(fs.closes, 1);
  }
}

// The labels are equal in all of these cases, so a failure that went unnoticed would show as 0. A
// sizing call that answers EFI_SUCCESS is a failure as well: the code expects EFI_BUFFER_TOO_SMALL
// before it reads.
TEST(VexaCompareVolumeLabel, AnyFailureAnswersNonZero) {
  struct Case {
    const char *name;
    EFI_STATUS open;
    EFI_STATUS size;
    EFI_STATUS read;
    // Zero only when the volume did not open. After a successful open the root has to be closed
    // even though a later step fails.
    int closes;
  } cases[] = {
      {"the volume does not open", EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 0},
      {"the sizing call does not ask for a buffer", EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, 1},
      {"the sizing call fails", EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_SUCCESS, 1},
      {"the read fails", EFI_SUCCESS, EFI_BUFFER_TOO_SMALL, EFI_VOLUME_CORRUPTED, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Storage s(8);
    FakeFs fs(u"LOGFS");
    fs.openStatus = c.open;
    fs.sizeStatus = c.size;
    fs.readStatus = c.read;
    EXPECT_NE(CompareVolumeLabel(&fs.fs, const_cast<CHAR8 *>("LOGFS")), 0);
    EXPECT_EQ(fs.closes, c.closes);
  }
}

// A console input whose key event the test signals; ReadKeyStroke hands out one scripted key.
struct FakeConIn {
  // Has to be the first member, because ReadKeyStroke casts the protocol pointer back to the whole
  // record.
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol{};
  EFI_INPUT_KEY key{};
  int reads = 0;
  static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key) {
    auto *fake = reinterpret_cast<FakeConIn *>(self);
    // Counted so that a test can tell a key that was read from one that was left waiting.
    fake->reads++;
    *key = fake->key;
    return EFI_SUCCESS;
  }
};

// Timer notification that turns the timer's expiry into a key press: the context is the console's
// WaitForKey event.
VOID EFIAPI SignalKey(EFI_EVENT, VOID *context) { DxeCore::Current()->BootServices()->SignalEvent(context); }

class VexaWaitForTimeoutOrKey : public ::testing::Test {
 protected:
  // Also called by a test body to start again between its cases, so it must work on a fixture that
  // is already in use and not only on a fresh one.
  void SetUp() override {
    // Destroys the old phone first, before conIn_, which its system table points to, is
    // overwritten and before a new phone is made.
    storage_.reset();
    conIn_ = FakeConIn{};
    storage_ = std::make_unique<Storage>(8);
    // A plain event without timer or notification. Once signalled it stays so until a wait or
    // check consumes it, which lets a key arrive before the call under test.
    ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &conIn_.protocol.WaitForKey), EFI_SUCCESS);
    conIn_.protocol.ReadKeyStroke = FakeConIn::ReadKeyStroke;
    conIn_.key = {SCAN_ESC, u'a'};
    storage_->phone().SystemTable()->ConIn = &conIn_.protocol;
    start_ = clock().Now();
    // Counted after the key event is created, so that event belongs to the baseline and only what
    // the wait leaves open would show.
    events_ = storage_->phone().core().EventCount();
  }
  EFI_BOOT_SERVICES *bs() { return storage_->bs(); }
  Clock &clock() { return storage_->phone().clock(); }
  uint64_t ElapsedUs() { return clock().TicksToMicroseconds(clock().Now() - start_); }
  // The key arrives after `ms` milliseconds.
  void KeyAfter(uint64_t ms) {
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SignalKey, conIn_.protocol.WaitForKey,
                                &timer),
              EFI_SUCCESS);
    // Timers count in units of 100 ns, so one millisecond is 10000 of them and the 1000 ms case
    // passes 10000000.
    ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, ms * 10000), EFI_SUCCESS);
    // This timer is never closed by the test, so it is added to the number of events expected
    // after the wait.
    events_++;
  }

  std::unique_ptr<Storage> storage_;
  FakeConIn conIn_;
  uint64_t start_ = 0;
  size_t events_ = 0;
};

TEST_F(VexaWaitForTimeoutOrKey, TheTimeoutAloneWaitsItsTimeAndLeavesAZeroKey) {
  // Starts with values other than zero, so the zeros checked below must have been written by the
  // call.
  EFI_INPUT_KEY key = {0x1234, 0x5678};
  EXPECT_EQ(WaitForTimeoutOrKey(3000, FALSE, &key), EFI_SUCCESS);
  EXPECT_EQ(ElapsedUs(), 3000000u);
  EXPECT_EQ(key.ScanCode, 0);
  EXPECT_EQ(key.UnicodeChar, 0);
  EXPECT_EQ(conIn_.reads, 0);
  EXPECT_EQ(storage_->phone().Serial(), "");
  EXPECT_EQ(storage_->phone().core().EventCount(), events_);  // the timer is closed
}

TEST_F(VexaWaitForTimeoutOrKey, AKeyEndsTheWaitAndIsPrinted) {
  struct Case {
    const char *name;
    // A key time later than the 3000 ms timeout, such as 5000, must look the same as no key at
    // all: the wait ends at 3 s and nothing is read.
    int keyAtMs;  // -1: signalled before the call; 0: no key
    BOOLEAN waitForKey;
    uint64_t elapsedUs;
    bool read;
  } cases[] = {
      {"key waiting before the call", -1, TRUE, 0, true},
      {"key after 1 s", 1000, TRUE, 1000000, true},
      {"no key: the timeout", 0, TRUE, 3000000, false},
      {"key after the timeout", 5000, TRUE, 3000000, false},
      {"a key is not waited for without WaitForKey", 1000, FALSE, 3000000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Gives the case its own phone, clock and key event; otherwise elapsed time, read count and a
    // signalled key would carry over from the case before.
    SetUp();
    if (c.keyAtMs < 0) {
      // The event is already signalled when the wait begins, so the call returns with no time
      // passed.
      ASSERT_EQ(bs()->SignalEvent(conIn_.protocol.WaitForKey), EFI_SUCCESS);
    } else if (c.keyAtMs > 0) {
      KeyAfter(c.keyAtMs);
    }
    EFI_INPUT_KEY key = {0x1234, 0x5678};
    EXPECT_EQ(WaitForTimeoutOrKey(3000, c.waitForKey, &key), EFI_SUCCESS);
    EXPECT_EQ(ElapsedUs(), c.elapsedUs);
    EXPECT_EQ(conIn_.reads, c.read ? 1 : 0);
    EXPECT_EQ(key.ScanCode, c.read ? SCAN_ESC : 0);
    EXPECT_EQ(key.UnicodeChar, c.read ? u'a' : 0);
    // Both numbers are hexadecimal, the character first: 'a' is 0x61 and SCAN_ESC is 0x17.
    EXPECT_EQ(storage_->phone().Serial(), c.read ? "key:61,17\n" : "");
    // Holds for both ways out of the wait: the library's own timer has to be closed after a key as
    // well as after the timeout.
    EXPECT_EQ(storage_->phone().core().EventCount(), events_);
  }
}

TEST_F(VexaWaitForTimeoutOrKey, ZeroTimeoutAndNoKeyRecord) {
  // A timeout of 0 is refused even though a key may be waited for; it neither means "wait without
  // limit" nor lets any time pass.
  EXPECT_EQ(WaitForTimeoutOrKey(0, TRUE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ElapsedUs(), 0u);
  EXPECT_EQ(bs()->SignalEvent(conIn_.protocol.WaitForKey), EFI_SUCCESS);
  // The key record is optional. Without one the key is still read and printed, which the serial
  // text below shows.
  EXPECT_EQ(WaitForTimeoutOrKey(3000, TRUE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(storage_->phone().Serial(), "key:61,17\n");
}

}  // namespace
}  // namespace korsim

// The simulated phone's storage: root and partition handles, Block I/O, Disk I/O and Erase Block called through
// their C tables as an image calls them, journals, injected faults, the torn write of a power cut, and the
// write-back of a device directory.
#include <Protocol/BlockIo.h>
#include <Protocol/CardInfo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DiskIo.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/EraseBlock.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/PartitionEntry.h>
#include <Protocol/PartitionRecord.h>
#include <Protocol/StorageFirmwareUpdate.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "GptImage.h"
#include "Phone.h"
#include "Storage.h"
#include "Timeline.h"
#include "TestProfiles.h"
#include "OutsideTools.h"

namespace korsim {
namespace {

// Returns nullptr when the handle does not carry the protocol, so the tests use it both to fetch
// an interface and, as Get<void>, to prove that one is absent. The GUID is a non-const reference
// because HandleProtocol takes a non-const pointer.
template <typename T>
T *Get(Phone &phone, EFI_HANDLE handle, EFI_GUID &guid) {
  void *interface = nullptr;
  if (EFI_ERROR(phone.SystemTable()->BootServices->HandleProtocol(handle, &guid, &interface))) return nullptr;
  return static_cast<T *>(interface);
}

// One UFS unit 0 of 4 MiB at the given block size with a two-entry table, unit 1 absent.
Profile SmallPhone(uint32_t blockSize, const std::string &diskIo = "installed") {
  Profile p = testing::BarePhone();
  // Names the first three fields only; the others go back to their defaults.
  StorageOf(p) = {"ufs", blockSize, diskIo};
  StorageOf(p).units.clear();
  StorageSettings::Unit u;
  u.index = 0;
  // Sizes are derived from bytes, so the layout is the same at both block sizes: 4 MiB is 8192
  // blocks of 512 or 1024 of 4096, and 1 MiB is 2048 or 256.
  u.blocks = (4u << 20) / blockSize;
  uint64_t mib = (1u << 20) / blockSize;
  EFI_GUID type = {0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
  // Misc covers the second MiB of the unit and logfs the third. The tests rely on these places
  // when they turn partition offsets into unit offsets.
  u.layout.partitions = {{"misc", type, {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 1}}, mib, mib, 0},
                         {"logfs", type, {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 2}}, 2 * mib, mib, 1ull << 50}};
  StorageOf(p).units.push_back(u);
  StorageSettings::Unit absent;
  // No block count is needed for a unit that is not present.
  absent.index = 1;
  absent.present = false;
  StorageOf(p).units.push_back(absent);
  return p;
}

// Walks the four units of the built-in phone and checks the root handle of each, then that unit 3,
// which the profile does not describe, is reported as nullptr.
TEST(StorageRoots, TheDefaultPhoneHasUfsUnitsWithTheirRootPathsAndProtocols) {
  Phone phone(testing::BarePhone());
  Storage &storage = PhoneStorage(phone);
  for (uint32_t index : {0u, 1u, 2u, 4u}) {
    StorageUnit *unit = storage.Unit(index);
    ASSERT_NE(unit, nullptr) << index;
    EFI_HANDLE h = unit->RootHandle();
    auto *path = Get<VENDOR_DEVICE_PATH>(phone, h, gEfiDevicePathProtocolGuid);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->Header.Type, HARDWARE_DEVICE_PATH);
    EXPECT_EQ(path->Header.SubType, HW_VENDOR_DP);
    // A vendor node is a 4-byte header and a 16-byte GUID, so the end node must start at byte 20,
    // which is tested below.
    EXPECT_EQ(path->Header.Length[0], 20);
    EXPECT_EQ(std::memcmp(&path->Guid, &kUfsLuRootGuids[index], 16), 0);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(path)[20], END_DEVICE_PATH_TYPE);
    auto *blockIo = Get<EFI_BLOCK_IO_PROTOCOL>(phone, h, gEfiBlockIoProtocolGuid);
    ASSERT_NE(blockIo, nullptr);
    EXPECT_EQ(blockIo->Revision, EFI_BLOCK_IO_PROTOCOL_REVISION3);
    EXPECT_TRUE(blockIo->Media->MediaPresent);
    EXPECT_EQ(blockIo->Media->BlockSize, 4096u);
    // LastBlock is the address of the last block, not a count, hence the + 1.
    EXPECT_EQ(blockIo->Media->LastBlock + 1, unit->Blocks());
    EXPECT_NE(Get<void>(phone, h, gEfiDiskIoProtocolGuid), nullptr);
    EXPECT_NE(Get<void>(phone, h, gEfiEraseBlockProtocolGuid), nullptr);
    auto *card = Get<CardInfoProtocol>(phone, h, gCardInfoProtocolGuid);
    ASSERT_NE(card, nullptr);
    CARD_INFO_RECORD record;
    ASSERT_EQ(card->GetCardInfo(card, &record), EFI_SUCCESS);
    EXPECT_STREQ(record.StorageType, "UFS");
    EXPECT_EQ(card->GetCardInfo(card, nullptr), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(storage.Unit(3), nullptr);
  // The ten entries of the built-in unit 0, boot_a to super, each have a child handle.
  EXPECT_EQ(PhoneStorage(phone).Unit(0)->PartitionHandles().size(), 10u);
}

TEST(StorageRoots, AnEmmcPhoneHasOneUserAreaWithItsGuid) {
  Profile p = SmallPhone(512);
  StorageOf(p).type = "emmc";
  // Drops the absent unit 1, since an eMMC phone has unit 0 only.
  StorageOf(p).units.resize(1);
  Phone phone(p);
  EFI_HANDLE h = PhoneStorage(phone).Unit(0)->RootHandle();
  auto *path = Get<VENDOR_DEVICE_PATH>(phone, h, gEfiDevicePathProtocolGuid);
  EXPECT_EQ(std::memcmp(&path->Guid, &kEmmcUserRootGuid, 16), 0);
  auto *card = Get<CardInfoProtocol>(phone, h, gCardInfoProtocolGuid);
  CARD_INFO_RECORD record;
  ASSERT_EQ(card->GetCardInfo(card, &record), EFI_SUCCESS);
  EXPECT_STREQ(record.StorageType, "MMC");
}

class StorageBlocks : public ::testing::TestWithParam<uint32_t> {};

// Runs one table of cases through both ReadBlocks and WriteBlocks, so the two must refuse the same
// parameters with the same status. The journal then shows which calls got through.
TEST_P(StorageBlocks, BlockIoAnswersAsUefiSays) {
  const uint32_t bs = GetParam();
  Phone phone(SmallPhone(bs));
  StorageUnit *unit = PhoneStorage(phone).Unit(0);
  auto *io = Get<EFI_BLOCK_IO_PROTOCOL>(phone, unit->RootHandle(), gEfiBlockIoProtocolGuid);
  const EFI_LBA last = io->Media->LastBlock;
  // The buffer is made of 64-bit words to have the alignment the device asks for; data + 1 in the
  // table below is then surely misaligned.
  std::vector<uint64_t> buffer(2 * bs / 8);
  auto *data = reinterpret_cast<uint8_t *>(buffer.data());
  struct Case {
    const char *what;
    UINT32 mediaId;
    EFI_LBA lba;
    UINTN size;
    void *buffer;
    EFI_STATUS expected;
  };
  // A transfer of zero bytes succeeds even at an address past the end, while any other size there
  // is refused. The media id of a fresh phone is 0, so 1 stands for other media.
  const Case cases[] = {
      {"two blocks", 0, 3, 2 * bs, data, EFI_SUCCESS},
      {"the last block", 0, last, bs, data, EFI_SUCCESS},
      {"nothing", 0, last + 5, 0, data, EFI_SUCCESS},
      {"past the end", 0, last, 2 * bs, data, EFI_INVALID_PARAMETER},
      {"LBA past the end", 0, last + 1, bs, data, EFI_INVALID_PARAMETER},
      {"part of a block", 0, 0, bs / 2, data, EFI_BAD_BUFFER_SIZE},
      {"misaligned buffer", 0, 0, bs, data + 1, EFI_INVALID_PARAMETER},
      {"no buffer", 0, 0, bs, nullptr, EFI_INVALID_PARAMETER},
      {"other media", 1, 0, bs, data, EFI_MEDIA_CHANGED},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(io->ReadBlocks(io, c.mediaId, c.lba, c.size, c.buffer), c.expected) << "read " << c.what;
    EXPECT_EQ(io->WriteBlocks(io, c.mediaId, c.lba, c.size, c.buffer), c.expected) << "write " << c.what;
  }
  // Two successful writes reached the medium, in order.
  EXPECT_EQ(unit->Journal(), (std::vector<StorageAccess>{{StorageOp::Write, 3ull * bs, 2ull * bs},
                                                         {StorageOp::Write, last * bs, bs}}));

  std::memset(data, 0xA5, bs);
  ASSERT_EQ(io->WriteBlocks(io, 0, 7, bs, data), EFI_SUCCESS);
  // The first and last byte of block 7 changed and the first byte of block 8 did not, so exactly
  // one block was written.
  EXPECT_EQ(unit->Bytes()[7ull * bs], 0xA5);
  EXPECT_EQ(unit->Bytes()[8ull * bs - 1], 0xA5);
  EXPECT_EQ(unit->Bytes()[8ull * bs], 0);
  // Cleared so that the pattern found after the read must have come from the device.
  std::memset(data, 0, bs);
  ASSERT_EQ(io->ReadBlocks(io, 0, 7, bs, data), EFI_SUCCESS);
  EXPECT_EQ(data[bs - 1], 0xA5);
  EXPECT_EQ(io->FlushBlocks(io), EFI_SUCCESS);
}

TEST_P(StorageBlocks, DiskIoIsByteGranularAndErasesZeroWholeBlocks) {
  const uint32_t bs = GetParam();
  Phone phone(SmallPhone(bs));
  StorageUnit *unit = PhoneStorage(phone).Unit(0);
  EFI_HANDLE h = unit->RootHandle();
  auto *disk = Get<EFI_DISK_IO_PROTOCOL>(phone, h, gEfiDiskIoProtocolGuid);
  auto *io = Get<EFI_BLOCK_IO_PROTOCOL>(phone, h, gEfiBlockIoProtocolGuid);
  auto *erase = Get<EFI_ERASE_BLOCK_PROTOCOL>(phone, h, gEfiEraseBlockProtocolGuid);
  const uint64_t size = unit->Blocks() * bs;
  // The journal comparison at the end of the test expects only what happens from here on.
  unit->ClearJournal();

  char text[] = "across a block boundary";
  // The write starts 6 bytes before block 5: "across" lands at the end of block 4, and the space
  // after it, text[6], is the first byte of block 5. The 24 bytes include the terminating zero.
  ASSERT_EQ(disk->WriteDisk(disk, 0, 5 * bs - 6, sizeof text, text), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(unit->Bytes().data() + 5 * bs - 6, text, sizeof text), 0);
  char back[sizeof text] = {};
  ASSERT_EQ(disk->ReadDisk(disk, 0, 5 * bs - 6, sizeof back, back), EFI_SUCCESS);
  EXPECT_STREQ(back, text);
  EXPECT_EQ(disk->ReadDisk(disk, 0, size - 1, 2, back), EFI_INVALID_PARAMETER);
  // An offset this large makes offset + length wrap round to 1, so a range check that simply adds
  // the two would let it through.
  EXPECT_EQ(disk->ReadDisk(disk, 0, UINT64_MAX, 2, back), EFI_INVALID_PARAMETER);
  EXPECT_EQ(disk->ReadDisk(disk, 1, 0, 2, back), EFI_MEDIA_CHANGED);
  // The very last byte of the unit is still readable; one byte more was refused above.
  EXPECT_EQ(disk->ReadDisk(disk, 0, size - 1, 1, back), EFI_SUCCESS);

  // The erase operation takes the Block I/O interface, as UEFI declares it, or its own.
  EXPECT_EQ(erase->EraseLengthGranularity, 1u);
  // The size is given in bytes, not blocks. Erasing block 4 clears the first 6 characters of the
  // text and leaves the rest in block 5, which the two checks below confirm.
  EXPECT_EQ(erase->EraseBlocks(io, 0, 4, nullptr, bs), EFI_SUCCESS);
  EXPECT_EQ(unit->Bytes()[5 * bs - 6], 0);
  EXPECT_EQ(unit->Bytes()[5 * bs], static_cast<uint8_t>(text[6]));
  // Passes the erase interface itself where the Block I/O pointer belongs; both forms must reach
  // the same unit.
  EXPECT_EQ(erase->EraseBlocks(reinterpret_cast<EFI_BLOCK_IO_PROTOCOL *>(erase), 0, 5, nullptr, bs), EFI_SUCCESS);
  EXPECT_EQ(unit->Bytes()[5 * bs], 0);
  // Half a block is refused and not rounded to a whole one.
  EXPECT_EQ(erase->EraseBlocks(io, 0, 0, nullptr, bs / 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(erase->EraseBlocks(io, 0, unit->Blocks() - 1, nullptr, 2 * bs), EFI_INVALID_PARAMETER);
  EXPECT_EQ(erase->EraseBlocks(io, 1, 0, nullptr, bs), EFI_MEDIA_CHANGED);
  // The disk write is recorded with its exact bytes, not widened to the blocks it touches, while
  // the erases are whole blocks. The refused erases are absent.
  EXPECT_EQ(unit->Journal(), (std::vector<StorageAccess>{{StorageOp::Write, 5ull * bs - 6, sizeof text},
                                                         {StorageOp::Erase, 4ull * bs, bs},
                                                         {StorageOp::Erase, 5ull * bs, bs}}));
  // Two reads were carried out; the three refused ones do not count.
  EXPECT_EQ(unit->Count(StorageOp::Read), 2u);
}

// The end-of-boot report counts the blocks each access touched, per unit that was accessed.
TEST_P(StorageBlocks, TheReportCountsTheBlocksTouchedPerUnit) {
  const uint32_t bs = GetParam();
  Phone phone(SmallPhone(bs));
  // The report is asked for through the general Model interface, which Storage does not offer.
  auto *model = phone.FindModel<Model>("storage");
  ASSERT_NE(model, nullptr);
  StorageUnit *unit = PhoneStorage(phone).Unit(0);
  std::vector<std::string> before;
  model->Report(&before);
  // The unit already has its partition children at this point, so reading the table for them must
  // not show up as an access.
  EXPECT_TRUE(before.empty()) << "no unit was accessed yet";
  EFI_HANDLE h = unit->RootHandle();
  auto *disk = Get<EFI_DISK_IO_PROTOCOL>(phone, h, gEfiDiskIoProtocolGuid);
  auto *io = Get<EFI_BLOCK_IO_PROTOCOL>(phone, h, gEfiBlockIoProtocolGuid);
  auto *erase = Get<EFI_ERASE_BLOCK_PROTOCOL>(phone, h, gEfiEraseBlockProtocolGuid);
  char text[] = "across";
  // Seven bytes with the terminating zero: 2 in block 4 and 5 in block 5, so this counts as 2
  // blocks written.
  ASSERT_EQ(disk->WriteDisk(disk, 0, 5 * bs - 2, sizeof text, text), EFI_SUCCESS);  // blocks 4 and 5
  std::vector<uint8_t> buffer(3 * bs);
  ASSERT_EQ(io->ReadBlocks(io, 0, 10, 3 * bs, buffer.data()), EFI_SUCCESS);
  ASSERT_EQ(erase->EraseBlocks(io, 0, 20, nullptr, 4 * bs), EFI_SUCCESS);
  EXPECT_EQ(io->ReadBlocks(io, 0, unit->Blocks(), bs, buffer.data()), EFI_INVALID_PARAMETER);  // not counted
  std::vector<std::string> lines;
  model->Report(&lines);
  // The counts are 3 read, 2 written and 4 erased. The refused read adds nothing, and the absent
  // unit 1 gets no line.
  EXPECT_EQ(lines, (std::vector<std::string>{"storage: unit 0: 3 blocks read, 2 written, 4 erased"}));
}

// Runs each StorageBlocks test at both block sizes a profile can choose.
INSTANTIATE_TEST_SUITE_P(BlockSizes, StorageBlocks, ::testing::Values(512u, 4096u));

// An absent unit differs from one that is not described: it has a StorageUnit and a root handle
// with Block I/O, but transfers answer EFI_NO_MEDIA and no driver has added Disk I/O or children.
TEST(StorageUnits, AnAbsentUnitReportsNoMedia) {
  Phone phone(SmallPhone(4096));
  StorageUnit *unit = PhoneStorage(phone).Unit(1);
  ASSERT_NE(unit, nullptr);
  EXPECT_FALSE(unit->Present());
  EFI_HANDLE h = unit->RootHandle();
  auto *io = Get<EFI_BLOCK_IO_PROTOCOL>(phone, h, gEfiBlockIoProtocolGuid);
  ASSERT_NE(io, nullptr);
  EXPECT_FALSE(io->Media->MediaPresent);
  alignas(8) uint8_t block[4096];
  EXPECT_EQ(io->ReadBlocks(io, 0, 0, sizeof block, block), EFI_NO_MEDIA);
  EXPECT_EQ(io->WriteBlocks(io, 0, 0, sizeof block, block), EFI_NO_MEDIA);
  EXPECT_EQ(Get<void>(phone, h, gEfiDiskIoProtocolGuid), nullptr);
  EXPECT_EQ(Get<void>(phone, h, gCardInfoProtocolGuid), nullptr);
  EXPECT_TRUE(unit->PartitionHandles().empty());
}

// Interfaces of Block I/O installed or reinstalled since the last call, seen through the registration.
size_t NewBlockIos(Phone &phone, void *registration) {
  size_t n = 0;
  void *interface = nullptr;
  while (!EFI_ERROR(phone.SystemTable()->BootServices->LocateProtocol(&gEfiBlockIoProtocolGuid, registration,
                                                                      &interface))) {
    n++;
  }
  return n;
}

// Drives one unit through remove, remove again and insert, and an absent unit through remove, by
// moving the phone's clock one entry at a time. After each step it counts the reinstalled Block
// I/O interfaces to see whether anything changed.
TEST(StorageUnits, ATimelineRemovesAndReinsertsAUnitsMedium) {
  Phone phone(SmallPhone(4096));
  StorageUnit *unit = PhoneStorage(phone).Unit(0);
  auto *io = Get<EFI_BLOCK_IO_PROTOCOL>(phone, unit->RootHandle(), gEfiBlockIoProtocolGuid);
  // Fetched once and used to the end of the test, although the child handles are made again in
  // between. This holds only because an unchanged entry gets the same interface back.
  auto *part = Get<EFI_BLOCK_IO_PROTOCOL>(phone, unit->PartitionHandles().at(0), gEfiBlockIoProtocolGuid);
  auto *disk = Get<EFI_DISK_IO_PROTOCOL>(phone, unit->RootHandle(), gEfiDiskIoProtocolGuid);
  ASSERT_TRUE(io && part && disk);
  EFI_BOOT_SERVICES *bs = phone.SystemTable()->BootServices;
  EFI_EVENT event = nullptr;
  void *registration = nullptr;
  // The event has no notify function: it is needed only to obtain the registration, which
  // NewBlockIos then polls.
  ASSERT_EQ(bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &event), EFI_SUCCESS);
  ASSERT_EQ(bs->RegisterProtocolNotify(&gEfiBlockIoProtocolGuid, event, &registration), EFI_SUCCESS);
  // Uses up whatever is pending so that the later counts start from zero.
  NewBlockIos(phone, registration);
  std::string error;
  Timeline *timeline = phone.FindModel<Timeline>("timeline");
  for (const char *line : {"at 2 s remove 0", "at 3 s remove 0", "at 4 s insert 0", "at 5 s remove 1"}) {
    ASSERT_TRUE(timeline->Add(line, &error)) << error;
  }
  std::vector<uint8_t> block(4096, 0x5A), back(4096);
  // Written before the medium goes out, so that the read after the insert can show the bytes
  // survived.
  ASSERT_EQ(io->WriteBlocks(io, 0, 9, 4096, block.data()), EFI_SUCCESS);

  phone.clock().AdvanceMicroseconds(2000000);
  EXPECT_FALSE(io->Media->MediaPresent);
  EXPECT_FALSE(part->Media->MediaPresent);
  // The refusal must reach through each way in: the root's Block I/O, a partition's Block I/O and
  // Disk I/O.
  EXPECT_EQ(io->ReadBlocks(io, 0, 9, 4096, back.data()), EFI_NO_MEDIA);
  EXPECT_EQ(io->WriteBlocks(io, 0, 9, 4096, back.data()), EFI_NO_MEDIA);
  EXPECT_EQ(part->ReadBlocks(part, 0, 0, 4096, back.data()), EFI_NO_MEDIA);
  EXPECT_EQ(disk->ReadDisk(disk, 0, 0, 16, back.data()), EFI_NO_MEDIA);
  // One for the root and one for each partition child.
  const size_t devices = 1 + unit->PartitionHandles().size();
  EXPECT_EQ(NewBlockIos(phone, registration), devices) << "every device's Block I/O was reinstalled";

  phone.clock().AdvanceMicroseconds(1000000);  // removing it again changes nothing
  EXPECT_EQ(NewBlockIos(phone, registration), 0u);

  phone.clock().AdvanceMicroseconds(1000000);
  EXPECT_TRUE(io->Media->MediaPresent);
  EXPECT_TRUE(part->Media->MediaPresent);
  // The insert raised the media id from 0 to 1 on root and partition alike. A caller still using 0
  // is told of the change, and the same read with id 1 succeeds.
  EXPECT_EQ(io->Media->MediaId, 1u);
  EXPECT_EQ(part->Media->MediaId, 1u);
  EXPECT_EQ(io->ReadBlocks(io, 0, 9, 4096, back.data()), EFI_MEDIA_CHANGED);
  ASSERT_EQ(io->ReadBlocks(io, 1, 9, 4096, back.data()), EFI_SUCCESS);
  EXPECT_EQ(back, block) << "the medium keeps its bytes";
  EXPECT_EQ(NewBlockIos(phone, registration), devices);

  phone.clock().AdvanceMicroseconds(1000000);  // unit 1 is absent in the profile: nothing to take out
  EXPECT_EQ(NewBlockIos(phone, registration), 0u);
  // The log lists an entry when its time comes, whether or not it changed anything: the second
  // remove of unit 0 and the remove of the absent unit 1 are both there.
  EXPECT_EQ(timeline->Log(), (std::vector<std::string>{"2000000 us: remove 0", "3000000 us: remove 0",
                                                       "4000000 us: insert 0", "5000000 us: remove 1"}));
}

// Before the first connect the root lacks Disk I/O; one ConnectController call brings it. A second
// call has no driver left to start and so answers EFI_NOT_FOUND.
TEST(StorageUnits, DiskIoOnConnectAppearsWhenTheHandleIsConnected) {
  Phone phone(SmallPhone(4096, "onConnect"));
  StorageUnit *unit = PhoneStorage(phone).Unit(0);
  EFI_HANDLE h = unit->RootHandle();
  EXPECT_EQ(Get<void>(phone, h, gEfiDiskIoProtocolGuid), nullptr);
  EFI_BOOT_SERVICES *bs = phone.SystemTable()->BootServices;
  EXPECT_EQ(bs->ConnectController(h, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_NE(Get<void>(phone, h, gEfiDiskIoProtocolGuid), nullptr);
  EXPECT_TRUE(unit->DiskIoInstalled());
  // Nothing more to connect, and other handles are the core's business.
  EXPECT_EQ(bs->ConnectController(h, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(bs->ConnectController(phone.PhoneHandle(), nullptr, nullptr, FALSE), EFI_NOT_FOUND);
}

// The platform's storage drivers, each found by the name its image handle's Loaded Image protocol gives.
EFI_DRIVER_BINDING_PROTOCOL *PlatformDriver(Phone &phone, const std::u16string &name) {
  // Goes through the handles that carry a Driver Binding and compares the name in each image's
  // file path. A handle without a loaded image or a path is passed over, and nullptr means no
  // driver has the name.
  for (EFI_HANDLE h : phone.core().HandlesWith(gEfiDriverBindingProtocolGuid)) {
    auto *loaded = Get<EFI_LOADED_IMAGE_PROTOCOL>(phone, h, gEfiLoadedImageProtocolGuid);
    if (loaded == nullptr || loaded->FilePath == nullptr) continue;
    const auto *node = reinterpret_cast<const FILEPATH_DEVICE_PATH *>(loaded->FilePath);
    // The node type must be checked before PathName is read, since other node types hold no string
    // there.
    if (node->Header.Type == MEDIA_DEVICE_PATH && node->Header.SubType == MEDIA_FILEPATH_DP &&
        std::u16string(reinterpret_cast<const char16_t *>(node->PathName)) == name) {
      return Get<EFI_DRIVER_BINDING_PROTOCOL>(phone, h, gEfiDriverBindingProtocolGuid);
    }
  }
  return nullptr;
}

// "<driver name>:<attributes in hex>" for each driver's open (BY_DRIVER, BY_CHILD_CONTROLLER) of the protocol.
std::vector<std::string> OpensOf(Phone &phone, EFI_HANDLE h, EFI_GUID &guid,
                                 const std::vector<std::pair<EFI_HANDLE, std::string>> &names) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
  UINTN count = 0;
  EFI_BOOT_SERVICES *bs = phone.SystemTable()->BootServices;
  std::vector<std::string> out;
  // This means that the call itself failed. A protocol that is installed but not opened by a
  // driver gives an empty list instead, and the absent unit's check depends on the difference.
  if (bs->OpenProtocolInformation(h, &guid, &entries, &count) != EFI_SUCCESS) return {"none"};
  for (UINTN i = 0; i < count; i++) {
    // Opens made by HandleProtocol are also listed, and Get makes many of them. Keeping only the
    // two driver attributes leaves what the driver model itself holds.
    if ((entries[i].Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)) == 0) continue;
    std::string agent = "?";
    for (const auto &[handle, name] : names) {
      if (handle == entries[i].AgentHandle) agent = name;
    }
    char text[16];
    // The attribute is printed in hex: BY_DRIVER gives ":10" and BY_CHILD_CONTROLLER ":8".
    std::snprintf(text, sizeof text, ":%x", entries[i].Attributes);
    out.push_back(agent + text);
  }
  // The entry array is allocated from pool by OpenProtocolInformation and belongs to the caller.
  bs->FreePool(entries);
  return out;
}

// Follows the two drivers through their whole life on one root: bound at start, one child stopped,
// the partition driver stopped, connected again, restarted by a reinstall, and finally everything
// disconnected. Each step starts from the state the step before it left.
TEST(StorageDrivers, DiskIoAndPartitionDriversBindThroughTheDriverModel) {
  Phone phone(SmallPhone(4096));
  StorageUnit *unit = PhoneStorage(phone).Unit(0);
  EFI_HANDLE root = unit->RootHandle();
  EFI_BOOT_SERVICES *bs = phone.SystemTable()->BootServices;
  EFI_DRIVER_BINDING_PROTOCOL *diskIo = PlatformDriver(phone, u"korsim-disk-io");
  EFI_DRIVER_BINDING_PROTOCOL *partition = PlatformDriver(phone, u"korsim-partition");
  ASSERT_TRUE(diskIo && partition);
  EXPECT_EQ(diskIo->ImageHandle, diskIo->DriverBindingHandle);
  const std::vector<std::pair<EFI_HANDLE, std::string>> names = {{diskIo->DriverBindingHandle, "diskio"},
                                                                 {partition->DriverBindingHandle, "partition"}};
  // Disk I/O sits on the root's Block I/O, and the partition driver on the Disk I/O this produces.
  // It holds that once for itself and once for each of the two children.
  EXPECT_EQ(OpensOf(phone, root, gEfiBlockIoProtocolGuid, names), (std::vector<std::string>{"diskio:10"}));
  EXPECT_EQ(OpensOf(phone, root, gEfiDiskIoProtocolGuid, names),
            (std::vector<std::string>{"partition:10", "partition:8", "partition:8"}));
  std::vector<EFI_HANDLE> children = unit->PartitionHandles();
  ASSERT_EQ(children.size(), 2u);
  // Kept to compare with the interface the same partition has after it has been stopped and made
  // again.
  auto *misc = Get<EFI_BLOCK_IO_PROTOCOL>(phone, children[0], gEfiBlockIoProtocolGuid);
  // The absent unit: nothing binds to it.
  EFI_HANDLE absent = PhoneStorage(phone).Unit(1)->RootHandle();
  EXPECT_EQ(OpensOf(phone, absent, gEfiBlockIoProtocolGuid, names), std::vector<std::string>{});
  // The connect finds no driver for a unit without media, even when asked to go down recursively.
  EXPECT_EQ(bs->ConnectController(absent, nullptr, nullptr, TRUE), EFI_NOT_FOUND);

  // One child, then the rest with the driver; a connect makes them again with the same interfaces.
  EXPECT_EQ(bs->DisconnectController(root, partition->DriverBindingHandle, children[1]), EFI_SUCCESS);
  EXPECT_EQ(unit->PartitionHandles(), std::vector<EFI_HANDLE>{children[0]});
  EXPECT_EQ(bs->DisconnectController(root, partition->DriverBindingHandle, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(unit->PartitionHandles().empty());
  // With its protocols removed the child is no longer a handle, so values from an earlier
  // PartitionHandles call must not be used after a stop.
  EXPECT_FALSE(phone.core().IsHandle(children[0]));
  // Stopping the partition driver alone leaves the disk I/O driver below it running.
  EXPECT_TRUE(unit->DiskIoInstalled());
  // A connect that is not recursive is enough, because both drivers bind to the root handle
  // itself.
  EXPECT_EQ(bs->ConnectController(root, nullptr, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_EQ(unit->PartitionHandles().size(), 2u);
  EXPECT_EQ(Get<EFI_BLOCK_IO_PROTOCOL>(phone, unit->PartitionHandles()[0], gEfiBlockIoProtocolGuid), misc);

  // A reinstall of the root's Block I/O stops both drivers and starts them again.
  children = unit->PartitionHandles();
  auto *io = Get<EFI_BLOCK_IO_PROTOCOL>(phone, root, gEfiBlockIoProtocolGuid);
  // Old and new interface are the same pointer; the reinstall alone is what makes the core stop
  // and restart the drivers. Afterwards the old child handle is gone and two new ones exist.
  EXPECT_EQ(bs->ReinstallProtocolInterface(root, &gEfiBlockIoProtocolGuid, io, io), EFI_SUCCESS);
  EXPECT_FALSE(phone.core().IsHandle(children[0]));
  EXPECT_EQ(unit->PartitionHandles().size(), 2u);
  EXPECT_EQ(OpensOf(phone, root, gEfiBlockIoProtocolGuid, names), (std::vector<std::string>{"diskio:10"}));

  // Everything off the root: Disk I/O goes with its driver.
  EXPECT_EQ(bs->DisconnectController(root, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(unit->DiskIoInstalled());
  EXPECT_EQ(Get<void>(phone, root, gEfiDiskIoProtocolGuid), nullptr);
  EXPECT_TRUE(unit->PartitionHandles().empty());
  EXPECT_TRUE(phone.core().Errors().empty());
}

// One connect must do both steps: the disk I/O driver installs Disk I/O on the root, which then
// gives the partition driver something to bind to, so the two children appear as well.
TEST(StorageDrivers, WithDiskIoOnConnectTheFirstConnectBindsBothDrivers) {
  Phone phone(SmallPhone(4096, "onConnect"));
  StorageUnit *unit = PhoneStorage(phone).Unit(0);
  EXPECT_TRUE(unit->PartitionHandles().empty());
  EXPECT_EQ(phone.SystemTable()->BootServices->ConnectController(unit->RootHandle(), nullptr, nullptr, FALSE),
            EFI_SUCCESS);
  EXPECT_TRUE(unit->DiskIoInstalled());
  EXPECT_EQ(unit->PartitionHandles().size(), 2u);
}

// An empty image and a missing request are both refused, and neither leaves a record: the list
// holds only the one image of 3 bytes.
TEST(StorageUnits, TheFirmwareUpdateProtocolRecordsItsImages) {
  Phone phone(SmallPhone(4096));
  StorageUnit *unit = PhoneStorage(phone).Unit(0);
  auto *fw = Get<StorageFirmwareUpdateProtocol>(phone, unit->RootHandle(), gStorageFirmwareUpdateProtocolGuid);
  ASSERT_NE(fw, nullptr);
  uint8_t image[] = {1, 2, 3};
  STORAGE_FIRMWARE_UPDATE_REQUEST request = {sizeof image, image};
  EXPECT_EQ(fw->Update(fw, &request), EFI_SUCCESS);
  STORAGE_FIRMWARE_UPDATE_REQUEST empty = {0, image};
  EXPECT_EQ(fw->Update(fw, &empty), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw->Update(fw, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(unit->FirmwareImages(), (std::vector<std::vector<uint8_t>>{{1, 2, 3}}));
}

// Reads the table straight from the medium and compares every child handle with its entry, so the
// expected values do not depend on the partition driver. Handles and entries must come in the same
// order.
TEST(StoragePartitions, ChildHandlesMatchTheTable) {
  Phone phone(testing::BarePhone());
  StorageUnit *unit = PhoneStorage(phone).Unit(0);
  std::optional<GptRead> table = ReadGpt(unit->Bytes(), 4096);
  ASSERT_TRUE(table);
  std::vector<EFI_HANDLE> children = unit->PartitionHandles();
  ASSERT_EQ(children.size(), table->entries.size());
  for (size_t i = 0; i < children.size(); i++) {
    const EFI_PARTITION_ENTRY &e = table->entries[i];
    auto *path = Get<uint8_t>(phone, children[i], gEfiDevicePathProtocolGuid);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::memcmp(path + 4, &kUfsLuRootGuids[0], 16), 0);
    // The node is copied out of the path because it starts at byte 20, where its 64-bit fields are
    // not aligned.
    HARDDRIVE_DEVICE_PATH hd;
    std::memcpy(&hd, path + 20, sizeof hd);
    EXPECT_EQ(hd.Header.Type, MEDIA_DEVICE_PATH);
    EXPECT_EQ(hd.Header.SubType, MEDIA_HARDDRIVE_DP);
    EXPECT_EQ(hd.Header.Length[0], 42);
    // Partition numbers start at 1. Counting the list works here because the built-in table has no
    // unused entry between used ones.
    EXPECT_EQ(hd.PartitionNumber, i + 1);
    EXPECT_EQ(hd.PartitionStart, e.StartingLBA);
    // EndingLBA is the last block of the partition, not the one after it, hence the + 1.
    EXPECT_EQ(hd.PartitionSize, e.EndingLBA - e.StartingLBA + 1);
    EXPECT_EQ(std::memcmp(hd.Signature, &e.UniquePartitionGUID, 16), 0);
    EXPECT_EQ(hd.MBRType, 2);
    EXPECT_EQ(hd.SignatureType, 2);
    // The vendor node takes 20 bytes and the hard-drive node 42, so the end node is at byte 62.
    EXPECT_EQ(path[62], END_DEVICE_PATH_TYPE);
    auto *entry = Get<PARTITION_ENTRY_PROTOCOL>(phone, children[i], gPartitionEntryProtocolGuid);
    ASSERT_NE(entry, nullptr);
    // The entry array begins at block 2, and each entry takes 128 bytes. The protocol has to show
    // the raw entry unchanged.
    EXPECT_EQ(std::memcmp(entry, unit->Bytes().data() + 2 * 4096 + 128 * i, 128), 0);
    auto *record = Get<PARTITION_RECORD_PROTOCOL>(phone, children[i], gPartitionRecordProtocolGuid);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(std::memcmp(&record->PartitionType, &e.PartitionTypeGUID, 16), 0);
  }
  EXPECT_EQ(GptEntryName(table->entries[0]), "boot_a");
  // Priority 3, active and 7 retries, the values the built-in phone gives boot_a; together they
  // are 0x003F000000000000.
  EXPECT_EQ(table->entries[0].Attributes, (3ull << 48) | (1ull << 50) | (7ull << 51));
  EXPECT_EQ(GptEntryName(table->entries.back()), "super");
}

// Tests the last block and the one after it, then the first bytes and a write across the end. The
// accepted writes must appear in the journal at unit offsets, the refused ones not at all.
TEST(StoragePartitions, PartitionIoStaysInsideThePartition) {
  Phone phone(SmallPhone(512));
  StorageUnit *unit = PhoneStorage(phone).Unit(0);
  EFI_HANDLE logfs = unit->PartitionHandles().at(1);
  auto *io = Get<EFI_BLOCK_IO_PROTOCOL>(phone, logfs, gEfiBlockIoProtocolGuid);
  auto *disk = Get<EFI_DISK_IO_PROTOCOL>(phone, logfs, gEfiDiskIoProtocolGuid);
  EXPECT_TRUE(io->Media->LogicalPartition);
  // The partition is 1 MiB, which is 2048 blocks of 512, numbered from 0 within the partition.
  EXPECT_EQ(io->Media->LastBlock, 2047u);
  alignas(8) uint8_t block[512];
  std::memset(block, 0x5A, sizeof block);
  unit->ClearJournal();
  ASSERT_EQ(io->WriteBlocks(io, 0, 2047, 512, block), EFI_SUCCESS);
  EXPECT_EQ(io->WriteBlocks(io, 0, 2048, 512, block), EFI_INVALID_PARAMETER);
  ASSERT_EQ(disk->WriteDisk(disk, 0, 1, 2, block), EFI_SUCCESS);
  // The first of the two bytes would still fit and the second would not; the whole write is
  // refused, not shortened.
  EXPECT_EQ(disk->WriteDisk(disk, 0, (1u << 20) - 1, 2, block), EFI_INVALID_PARAMETER);
  // Logfs starts at 2 MiB, so its last block is at 3 MiB - 512 and its byte 1 at 2 MiB + 1.
  EXPECT_EQ(unit->Journal(), (std::vector<StorageAccess>{{StorageOp::Write, (3u << 20) - 512, 512},
                                                         {StorageOp::Write, (2u << 20) + 1, 2}}));
}

TEST(StoragePartitions, ADamagedTableGivesNoChildren) {
  Profile p = SmallPhone(512);
  StorageOf(p).units.resize(1);
  StorageOf(p).units[0].layout.partitions.clear();  // a zeroed unit
  Phone phone(p);
  // The unit is still present and usable; it merely has no partition children.
  EXPECT_TRUE(PhoneStorage(phone).Unit(0)->PartitionHandles().empty());
}

// Sets faults counted per unit beside faults counted over all units and shows that the two counts
// run independently.
TEST(StorageFaults, TheNthAccessFailsWithADeviceError) {
  Phone phone(testing::BarePhone());
  Storage &storage = PhoneStorage(phone);
  StorageUnit *lu0 = storage.Unit(0), *lu1 = storage.Unit(1);
  auto *disk0 = Get<EFI_DISK_IO_PROTOCOL>(phone, lu0->RootHandle(), gEfiDiskIoProtocolGuid);
  auto *disk1 = Get<EFI_DISK_IO_PROTOCOL>(phone, lu1->RootHandle(), gEfiDiskIoProtocolGuid);
  auto *erase1 = Get<EFI_ERASE_BLOCK_PROTOCOL>(phone, lu1->RootHandle(), gEfiEraseBlockProtocolGuid);
  auto *io1 = Get<EFI_BLOCK_IO_PROTOCOL>(phone, lu1->RootHandle(), gEfiBlockIoProtocolGuid);
  uint8_t byte = 0x11;
  storage.FailAt(StorageOp::Write, 2, 1);  // the second write of LU1
  storage.FailAt(StorageOp::Write, 4);     // the fourth write of all units
  storage.FailAt(StorageOp::Read, 1);
  storage.FailAt(StorageOp::Erase, 1, 1);
  // The second write is also the second of LU1, so the per-unit fault hits it. The fourth write
  // overall goes to LU0 and meets the other one. The fifth is only the third of LU1 and succeeds.
  const EFI_STATUS expected[] = {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_SUCCESS};
  EFI_DISK_IO_PROTOCOL *order[] = {disk1, disk1, disk0, disk0, disk1};
  for (size_t i = 0; i < 5; i++) {
    // Each write has its own offset, 100 to 104, so the bytes checked below can be matched to
    // single writes: 101 belongs to the failed second one, 104 to the fifth.
    EXPECT_EQ(order[i]->WriteDisk(order[i], 0, 100 + i, 1, &byte), expected[i]) << "write " << i + 1;
  }
  EXPECT_EQ(lu1->Bytes()[101], 0);  // a failed write changes nothing
  EXPECT_EQ(lu1->Bytes()[104], 0x11);
  EXPECT_EQ(disk0->ReadDisk(disk0, 0, 0, 1, &byte), EFI_DEVICE_ERROR);
  // A fault hits its one access only, so the same read succeeds when it is tried again.
  EXPECT_EQ(disk0->ReadDisk(disk0, 0, 0, 1, &byte), EFI_SUCCESS);
  EXPECT_EQ(erase1->EraseBlocks(io1, 0, 10, nullptr, 4096), EFI_DEVICE_ERROR);
  // Failed writes count too: five overall, three of them on LU1.
  EXPECT_EQ(storage.Count(StorageOp::Write), 5u);
  EXPECT_EQ(lu1->Count(StorageOp::Write), 3u);
  storage.ClearFaults();
  EXPECT_EQ(erase1->EraseBlocks(io1, 0, 10, nullptr, 4096), EFI_SUCCESS);
}

TEST(StorageFaultsDeathTest, APowerCutTearsTheWriteAndPowersOff) {
  // The phone runs in a child process, because the power cut ends the process. What can be checked
  // is the exit code and the text on stderr, so the state of the medium is printed from OnEnd just
  // before the end.
  EXPECT_EXIT(
      {
        Phone phone(SmallPhone(4096));
        StorageUnit *unit = PhoneStorage(phone).Unit(0);
        auto *io = Get<EFI_BLOCK_IO_PROTOCOL>(phone, unit->RootHandle(), gEfiBlockIoProtocolGuid);
        phone.OnEnd([unit](const Outcome &) {
          // The second write covers blocks 10 to 13 and keeps half of its 4, so 10 and 11 hold
          // ones and 12 and 13 stay zero. The journal has two entries: the torn write is recorded
          // as well.
          std::fprintf(stderr, "blocks: %u %u %u %u writes: %zu\n", unit->Bytes()[10 * 4096],
                       unit->Bytes()[11 * 4096], unit->Bytes()[12 * 4096], unit->Bytes()[13 * 4096],
                       unit->Journal().size());
        });
        std::vector<uint64_t> data(4 * 4096 / 8, 0x0101010101010101ull);
        PhoneStorage(phone).CutPowerAtWrite(2, 0);
        io->WriteBlocks(io, 0, 20, 4096, data.data());
        io->WriteBlocks(io, 0, 10, 4 * 4096, data.data());
        std::fprintf(stderr, "the write returned\n");
      },
      ::testing::ExitedWithCode(kExitPoweredOff),
      "blocks: 1 1 0 0 writes: 2\nkorsim: powered off: power cut at write 2");
}

// A unit with a volatile write cache: blocks 10 and 11 are written and flushed, block 12 and a byte of block
// 10 written after the flush; the reads see all of it, the medium only the flushed part, and a power cut at
// the next write leaves the medium as it was at the flush.
void WriteFlushWriteAndCutThePower(const Profile &profile) {
  // Meant to run inside a death test: the last write does not return. Writes are counted when they
  // are made, not when they are flushed, so that last one is number 4.
  Phone phone(profile);
  StorageUnit *unit = PhoneStorage(phone).Unit(0);
  auto *io = Get<EFI_BLOCK_IO_PROTOCOL>(phone, unit->RootHandle(), gEfiBlockIoProtocolGuid);
  auto *disk = Get<EFI_DISK_IO_PROTOCOL>(phone, unit->RootHandle(), gEfiDiskIoProtocolGuid);
  std::vector<uint64_t> ones(2 * 4096 / 8, 0x0101010101010101ull), twos(4096 / 8, 0x0202020202020202ull);
  // Bytes() shows the medium without the cache, so this helper and a ReadBlocks of the same block
  // can differ.
  auto medium = [unit](uint64_t block, uint64_t at = 0) { return unsigned(unit->Bytes()[block * 4096 + at]); };
  io->WriteBlocks(io, 0, 10, 2 * 4096, ones.data());
  if (medium(10) != 0 || unit->Journal().size() != 0) std::fprintf(stderr, "reached the medium early\n");
  // From here blocks 10 and 11 are on the medium. They are adjacent and go out as one run, which
  // is the single journal entry reported at the end.
  io->FlushBlocks(io);
  io->WriteBlocks(io, 0, 12, 4096, twos.data());
  uint8_t byte = 3;
  // One byte is enough to put the whole of block 10 back into the cache; with block 12 that makes
  // the 2 unflushed blocks printed below.
  disk->WriteDisk(disk, 0, 10 * 4096 + 5, 1, &byte);
  std::vector<uint64_t> read(3 * 4096 / 8);
  io->ReadBlocks(io, 0, 10, 3 * 4096, read.data());
  auto *bytes = reinterpret_cast<uint8_t *>(read.data());
  // Expected are 1, 3, 1 and 2: flushed data from blocks 10 and 11, with the cached byte 5 of
  // block 10 and the cached block 12 laid over the medium.
  std::fprintf(stderr, "reads: %u %u %u %u unflushed: %llu\n", bytes[0], bytes[5], bytes[4096], bytes[2 * 4096],
               static_cast<unsigned long long>(unit->UnflushedBlocks()));
  phone.OnEnd([unit, medium](const Outcome &) {
    std::fprintf(stderr, "medium: %u %u %u %u journal: %zu unflushed: %llu\n", medium(10), medium(10, 5),
                 medium(11), medium(12), unit->Journal().size(),
                 static_cast<unsigned long long>(unit->UnflushedBlocks()));
  });
  PhoneStorage(phone).CutPowerAtWrite(4, 0);
  // Block 11 already holds flushed ones. The cut must leave them, so the medium still shows 1 and
  // not 2.
  io->WriteBlocks(io, 0, 11, 4096, twos.data());
  std::fprintf(stderr, "the write returned\n");
}

TEST(StorageFaultsDeathTest, APowerCutWithAVolatileCacheLosesExactlyTheUnflushedWrites) {
  Profile profile = SmallPhone(4096);
  StorageOf(profile).units[0].writeCache = "volatile";
  // The final line has byte 5 of block 10 back at 1 and block 12 at 0, so both unflushed writes
  // are lost. The cache is already empty when OnEnd runs.
  EXPECT_EXIT(WriteFlushWriteAndCutThePower(profile), ::testing::ExitedWithCode(kExitPoweredOff),
      "reads: 1 3 1 2 unflushed: 2\nmedium: 1 1 1 0 journal: 1 unflushed: 0\nkorsim: powered off: power cut at write 4");
}

// Any device of the unit flushes the whole unit's cache, an erase drops the cached blocks it covers, and a
// unit without a cache writes to the medium at once.
TEST(StorageUnits, AVolatileCacheIsFlushedByAnyDeviceOfTheUnitAndErasesDropIt) {
  Profile profile = SmallPhone(4096);
  StorageOf(profile).units[0].writeCache = "volatile";
  std::vector<uint64_t> data(4096 / 8, 0x0909090909090909ull);
  {
    // The inner scope ends this phone before the second one, without a cache, is built.
    Phone phone(profile);
    StorageUnit *unit = PhoneStorage(phone).Unit(0);
    EFI_HANDLE misc = unit->PartitionHandles().at(0);
    auto *part = Get<EFI_BLOCK_IO_PROTOCOL>(phone, misc, gEfiBlockIoProtocolGuid);
    auto *root = Get<EFI_BLOCK_IO_PROTOCOL>(phone, unit->RootHandle(), gEfiBlockIoProtocolGuid);
    auto *erase = Get<EFI_ERASE_BLOCK_PROTOCOL>(phone, unit->RootHandle(), gEfiEraseBlockProtocolGuid);
    // Block 256 of the unit is block 0 of misc.
    uint64_t first = (1u << 20) / 4096;  // misc starts at 1 MiB
    ASSERT_EQ(part->WriteBlocks(part, 0, 0, 4096, data.data()), EFI_SUCCESS);
    ASSERT_EQ(root->WriteBlocks(root, 0, 40, 4096, data.data()), EFI_SUCCESS);
    ASSERT_EQ(root->WriteBlocks(root, 0, 41, 4096, data.data()), EFI_SUCCESS);
    EXPECT_EQ(unit->UnflushedBlocks(), 3u);
    ASSERT_EQ(erase->EraseBlocks(root, 0, 41, nullptr, 4096), EFI_SUCCESS);
    // Erasing block 41 removes its cached copy. Had it stayed, the flush below would bring the
    // erased data back.
    EXPECT_EQ(unit->UnflushedBlocks(), 2u);
    // Removes the erase from the journal, leaving the flush alone to be compared.
    unit->ClearJournal();
    ASSERT_EQ(part->FlushBlocks(part), EFI_SUCCESS);  // the partition's flush writes the whole unit's cache
    EXPECT_EQ(unit->UnflushedBlocks(), 0u);
    EXPECT_EQ(unit->Bytes()[first * 4096], 9);
    EXPECT_EQ(unit->Bytes()[40 * 4096], 9);
    EXPECT_EQ(unit->Bytes()[41 * 4096], 0);
    // The flush goes by address and not by the order of writing: block 40 comes before block 256,
    // although 256 was written first. The two are not adjacent, so each has its own entry.
    EXPECT_EQ(unit->Journal(), (std::vector<StorageAccess>{{StorageOp::Write, 40 * 4096, 4096},
                                                           {StorageOp::Write, first * 4096, 4096}}));
  }
  Phone plain(SmallPhone(4096));
  StorageUnit *direct = PhoneStorage(plain).Unit(0);
  auto *io = Get<EFI_BLOCK_IO_PROTOCOL>(plain, direct->RootHandle(), gEfiBlockIoProtocolGuid);
  ASSERT_EQ(io->WriteBlocks(io, 0, 40, 4096, data.data()), EFI_SUCCESS);
  EXPECT_EQ(direct->Bytes()[40 * 4096], 9) << "without a cache a write reaches the medium at once";
  EXPECT_EQ(direct->UnflushedBlocks(), 0u);
}

// A unit's write cache is read, written back only when it is on, and part of the unit's description.
TEST(StorageDevice, AUnitsWriteCacheSurvivesASaveAndALoad) {
  std::filesystem::path from = testing::TempFile("StorageTest", "cacheFrom"), to = testing::TempFile("StorageTest", "cacheTo");
  // Directories left by an earlier run are removed, so the save cannot be mistaken for an old
  // result.
  std::filesystem::remove_all(from);
  std::filesystem::remove_all(to);
  std::filesystem::create_directories(from);
  // Unit 1 leaves writeCache out, so the load also shows the default.
  std::ofstream(from / Profile::kFileName) << "[unit 0]\nblocks = 8\nwriteCache = volatile\n[unit 1]\nblocks = 8\n";
  std::string error;
  std::optional<Profile> p = Profile::Load(from, &error);
  ASSERT_TRUE(p) << error;
  ASSERT_EQ(StorageOf(*p).units.size(), 2u);
  EXPECT_EQ(StorageOf(*p).units[0].writeCache, "volatile");
  EXPECT_EQ(StorageOf(*p).units[1].writeCache, "off");
  ASSERT_TRUE(p->Save(to, &error)) << error;
  std::ifstream in(to / Profile::kFileName);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("writeCache = volatile"), std::string::npos);
  // The first and last place of the key are the same, so it occurs once.
  EXPECT_EQ(text.find("writeCache"), text.rfind("writeCache")) << "written for unit 0 only";
  std::optional<Profile> again = Profile::Load(to, &error);
  ASSERT_TRUE(again) << error;
  // Equality covers the write cache, as the last check shows by changing only that field; without
  // it this comparison could not notice a lost setting.
  EXPECT_TRUE(*again == *p);
  Profile off = *again;
  StorageOf(off).units[0].writeCache = "off";
  EXPECT_FALSE(off == *again);
}

// A cut after k blocks of a write: exactly the first k blocks it touches reach the medium (a write that
// starts inside a block keeps its bytes of that block), none of the rest, and nothing written after it.
TEST(StorageFaultsDeathTest, APowerCutAfterKBlocksKeepsExactlyThoseBlocks) {
  struct Case {
    uint64_t offset;   // of the cut write, bytes from the start of the unit; it is 4 blocks long
    uint64_t blocks;   // blocks kept
    const char *left;  // the bytes at the start of block 10, its middle, the start of blocks 11 to 14 and 30
  };
  // A write of 4 blocks that starts on a block boundary touches 4 blocks, but one that starts 2048
  // bytes into block 10 touches 5, the last being block 14. Keeping 1 block of the latter leaves
  // only the second half of block 10, hence "0 1". Asking for 9 of 4 keeps the whole write.
  const Case cases[] = {
      {10 * 4096, 0, "0 0 0 0 0 0 0"},        {10 * 4096, 1, "1 1 0 0 0 0 0"},
      {10 * 4096, 3, "1 1 1 1 0 0 0"},        {10 * 4096, 4, "1 1 1 1 1 0 0"},
      {10 * 4096, 9, "1 1 1 1 1 0 0"},        {10 * 4096 + 2048, 1, "0 1 0 0 0 0 0"},
      {10 * 4096 + 2048, 2, "0 1 1 0 0 0 0"}, {10 * 4096 + 2048, 5, "0 1 1 1 1 1 0"},
  };
  for (const Case &c : cases) {
    // Names the case in a failure message, since all of them share the same lines of code.
    SCOPED_TRACE("offset " + std::to_string(c.offset) + ", " + std::to_string(c.blocks) + " blocks");
    // A write to block 20 comes first, so the cut hits the second write. The one to block 30 must
    // not happen, which is why the last printed number is 0 in every case.
    EXPECT_EXIT(
        {
          Phone phone(SmallPhone(4096));
          StorageUnit *unit = PhoneStorage(phone).Unit(0);
          auto *disk = Get<EFI_DISK_IO_PROTOCOL>(phone, unit->RootHandle(), gEfiDiskIoProtocolGuid);
          phone.OnEnd([unit](const Outcome &) {
            std::span<uint8_t> b = unit->Bytes();
            std::fprintf(stderr, "%u %u %u %u %u %u %u\n", b[10 * 4096], b[10 * 4096 + 2048], b[11 * 4096],
                         b[12 * 4096], b[13 * 4096], b[14 * 4096], b[30 * 4096]);
          });
          std::vector<uint8_t> data(4 * 4096, 1);
          uint8_t byte = 1;
          disk->WriteDisk(disk, 0, 20 * 4096, 1, &byte);
          PhoneStorage(phone).CutPowerAfterBlocks(2, c.blocks, 0);
          disk->WriteDisk(disk, 0, c.offset, data.size(), data.data());
          disk->WriteDisk(disk, 0, 30 * 4096, 1, &byte);
          std::fprintf(stderr, "the write returned\n");
        },
        ::testing::ExitedWithCode(kExitPoweredOff),
        std::string(c.left) + "\nkorsim: powered off: power cut at write 2");
  }
}

// Goes the whole way round: save the built-in phone to a directory, load it, write to a unit, save
// it into the same directory and read the image file directly.
TEST(StorageDevice, SaveStorageWritesTheUnitsBackToTheirFiles) {
  std::filesystem::path dir = testing::TempFile("StorageTest", "device");
  std::filesystem::remove_all(dir);
  Profile builtin = testing::BarePhone();
  std::string error;
  ASSERT_TRUE(builtin.Save(dir, &error)) << error;
  // 16384 blocks of 4096 bytes.
  EXPECT_EQ(std::filesystem::file_size(dir / "lu0.img"), 64u << 20);
  std::optional<Profile> loaded = Profile::Load(dir, &error);
  ASSERT_TRUE(loaded) << error;
  {
    Phone phone(*loaded);
    StorageUnit *lu4 = PhoneStorage(phone).Unit(4);
    EXPECT_EQ(lu4->PartitionHandles().size(), 3u);  // the table came from the file
    auto *disk = Get<EFI_DISK_IO_PROTOCOL>(phone, lu4->RootHandle(), gEfiDiskIoProtocolGuid);
    char text[] = "kept";
    ASSERT_EQ(disk->WriteDisk(disk, 0, 1u << 20, sizeof text, text), EFI_SUCCESS);
    // Called while the phone still exists, since the bytes to save are held by its storage units.
    ASSERT_TRUE(SaveStorage(phone, dir, &error)) << error;
  }
  std::ifstream in(dir / "lu4.img", std::ios::binary);
  // Unit offsets and file offsets are the same, so the text is found at 1 MiB, where it was
  // written.
  in.seekg(1u << 20);
  // Five bytes take the four letters and the terminating zero that was written with them, so the
  // result can be compared as a string.
  char back[5] = {};
  in.read(back, sizeof back);
  EXPECT_STREQ(back, "kept");
}

}  // namespace
}  // namespace korsim

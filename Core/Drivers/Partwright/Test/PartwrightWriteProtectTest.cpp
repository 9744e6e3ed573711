// Write protection through StorageWriteProtectProtocol on the simulated phone's UFS and eMMC write-protect
// interfaces: protected partitions and units refuse writes and erases through the partition, raw and Block I/O
// paths while their neighbours stay writable, clears, the operations of the other kind of unit, units without
// the interface, failing platform calls, and erased blocks that read back as 0xFF.
#include <gtest/gtest.h>

#include <Protocol/BlockIo.h>
#include <Protocol/EmmcWriteProtect.h>
#include <Protocol/StorageWriteProtect.h>
#include <Protocol/UfsWriteProtect.h>

#include <string>
#include <vector>

#include "PartwrightFixture.h"
#include "WriteProtect.h"

namespace korsim::partwright {
namespace {

// Looks the protocol up again on each call. The result is cast without a check, so only the GUID
// vouches for the type.
StorageWriteProtectProtocol *Wp(DriverPhone &d) {
  return static_cast<StorageWriteProtectProtocol *>(d.phone().Locate(gStorageWriteProtectProtocolGuid));
}

// Dereferences the lookup result directly, so the phone must have a model under this name. The
// tests use it to read the log of platform calls, to take the interface off a unit and to make a
// chosen call fail.
WriteProtectModel &Model(DriverPhone &d) { return *d.phone().FindModel<WriteProtectModel>("writeprotect"); }

// Writes one block at `offset` of the unit through GptStorageProtocol.
EFI_STATUS WriteBlock(DriverPhone &d, INT32 lun, uint64_t offset) {
  // The block is sized from the unit, so one call covers exactly one block at either block size.
  // The unit number is cast to unsigned, so it must not be negative.
  std::vector<uint8_t> block(d.unit(static_cast<uint32_t>(lun)).BlockSize(), 0x5A);
  return d.S()->WriteStorage(lun, block.data(), offset, block.size());
}

TEST(PartwrightWriteProtect, TheProtocolIsInstalledWithTheStorageProtocol) {
  DriverPhone d(EditPhone(4096, false));
  // LocateHandle takes the buffer size in bytes, not in handles. The GUIDs are copied into locals
  // because the boot services take non-const pointers.
  EFI_HANDLE handles[2] = {};
  UINTN size = sizeof handles;
  EFI_GUID guid = gGptStorageProtocolGuid;
  ASSERT_EQ(d.phone().core().BootServices()->LocateHandle(ByProtocol, &guid, nullptr, &size, handles), EFI_SUCCESS);
  void *wp = nullptr;
  EFI_GUID wpGuid = gStorageWriteProtectProtocolGuid;
  // Asking the handle that was found by the storage GUID shows that both protocols sit on the same
  // handle. The pointer comparison below then shows that the global lookup returns this same
  // instance.
  EXPECT_EQ(d.phone().core().BootServices()->HandleProtocol(handles[0], &wpGuid, &wp), EFI_SUCCESS);
  EXPECT_EQ(wp, Wp(d));
  EXPECT_EQ(Wp(d)->Revision, 0x10000u);
}

// The parameter is the unit's block size in bytes. Byte offsets stay the same for both values,
// while block numbers and counts scale with it.
class PartwrightWriteProtectUfs : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PartwrightWriteProtectUfs, AProtectedPartitionRefusesWritesAndErasesUntilCleared) {
  uint32_t bs = GetParam();
  DriverPhone d(EditPhone(bs, false));  // LU0: misc at 2 MiB, persist at 3 MiB (2 MiB); LU1: modem, fsg
  StorageWriteProtectProtocol *wp = Wp(d);
  PartitionDescriptor persist = Find(d, 0, "persist");
  // Snapshot of all of persist, from 3 to 5 MiB, compared after the refused writes and erases to
  // show that none of them changed a byte before failing.
  std::vector<uint8_t> stored(d.unit(0).Bytes().begin() + 3 * kMiB, d.unit(0).Bytes().begin() + 5 * kMiB);

  ASSERT_EQ(wp->WriteProtectPartition(persist), EFI_SUCCESS);
  // First block, then block count, both in the unit's own blocks: 768+512 for 4096-byte blocks,
  // 6144+4096 for 512-byte ones. Comparing the whole log also shows that protecting the partition
  // made a single platform call.
  std::string area = std::to_string(3 * kMiB / bs) + "+" + std::to_string(2 * kMiB / bs);
  EXPECT_EQ(Model(d).Calls(), (std::vector<std::string>{"LU0 SetLbaWriteProtect 0x10:" + area}));

  std::vector<uint8_t> data(bs, 0xA5);
  // The first and then the last block of the partition, so a protected range that is too short at
  // either end would show up here.
  EXPECT_EQ(d.P()->WritePartition(persist, data.data(), 0, bs), EFI_WRITE_PROTECTED);
  EXPECT_EQ(d.P()->WritePartition(persist, data.data(), 2 * kMiB - bs, bs), EFI_WRITE_PROTECTED);
  EXPECT_EQ(d.P()->ErasePartition(persist, 0, 4096), EFI_WRITE_PROTECTED);      // zero writes
  EXPECT_EQ(d.P()->ErasePartition(persist, 0, 2 * kMiB), EFI_WRITE_PROTECTED);  // erase blocks
  // Covers 2 to 4 MiB: the first half is writable misc, the second half is the start of persist.
  // One protected part is enough for the whole request to be refused.
  EXPECT_EQ(d.S()->EraseStorage(0, 2 * kMiB, 2 * kMiB), EFI_WRITE_PROTECTED);   // from misc into persist
  EXPECT_EQ(WriteBlock(d, 0, 4 * kMiB), EFI_WRITE_PROTECTED);
  // The platform's own Block I/O device of the partition refuses too.
  EFI_BLOCK_IO_PROTOCOL *blockIo = nullptr;
  // This path goes round the driver's own protocols, so a refusal here shows that the protection
  // is held by the platform. LBA 0 of the partition's device is the block at 3 MiB of the unit.
  EFI_GUID blockIoGuid = gEfiBlockIoProtocolGuid;
  ASSERT_EQ(d.phone().core().BootServices()->HandleProtocol(d.unit(0).PartitionHandles().at(2), &blockIoGuid,
                                                             reinterpret_cast<VOID **>(&blockIo)),
            EFI_SUCCESS);
  EXPECT_EQ(blockIo->WriteBlocks(blockIo, blockIo->Media->MediaId, 0, bs, data.data()), EFI_WRITE_PROTECTED);
  EXPECT_EQ(std::vector<uint8_t>(d.unit(0).Bytes().begin() + 3 * kMiB, d.unit(0).Bytes().begin() + 5 * kMiB),
            stored);
  // The blocks either side stay writable.
  EXPECT_EQ(WriteBlock(d, 0, 3 * kMiB - bs), EFI_SUCCESS);
  // The protected area ends before 5 MiB, so this is the first block past it.
  EXPECT_EQ(WriteBlock(d, 0, 5 * kMiB), EFI_SUCCESS);
  // The same block as the one written at 3 MiB - bs, now reached through the partition: misc
  // starts at 2 MiB and is 1 MiB long, so its offset 1 MiB - bs is its last block.
  EXPECT_EQ(d.P()->WritePartition(Find(d, 0, "misc"), data.data(), kMiB - bs, bs), EFI_SUCCESS);

  // A protected partition counts as one area and leaves the unit's own flag at 0. A protected
  // unit, further down, sets the flag and counts every block of the unit.
  UFS_LU_WP_INFO info{};
  EXPECT_EQ(wp->GetLUWriteProtectInfo(0, &info), EFI_SUCCESS);
  EXPECT_EQ(info.LuProtected, 0u);
  EXPECT_EQ(info.AreaCount, 1u);
  EXPECT_EQ(info.ProtectedBlocks, 2 * kMiB / bs);
  EXPECT_EQ(wp->GetLUWriteProtectInfo(0, nullptr), EFI_INVALID_PARAMETER);

  // A whole unit, then the clears of each unit.
  ASSERT_EQ(wp->WriteProtectLun(1), EFI_SUCCESS);
  EXPECT_EQ(d.P()->WritePartition(Find(d, 1, "fsg"), data.data(), 0, bs), EFI_WRITE_PROTECTED);
  // Clearing works on a unit, not on a partition, and unit 0 is cleared first so that the refused
  // write to unit 1 below shows the other unit's protection is untouched.
  ASSERT_EQ(wp->ClearWriteProtect(0), EFI_SUCCESS);
  EXPECT_EQ(d.P()->WritePartition(persist, data.data(), 0, bs), EFI_SUCCESS);
  EXPECT_EQ(d.P()->ErasePartition(persist, 0, 2 * kMiB), EFI_SUCCESS);
  // Block 0 lies outside the partitions, so its refusal shows that the whole unit is covered and
  // not just fsg.
  EXPECT_EQ(WriteBlock(d, 1, 0), EFI_WRITE_PROTECTED);
  EXPECT_EQ(wp->GetLUWriteProtectInfo(1, &info), EFI_SUCCESS);
  EXPECT_EQ(info.LuProtected, 1u);
  EXPECT_EQ(info.ProtectedBlocks, d.unit(1).Blocks());
  ASSERT_EQ(wp->ClearWriteProtect(1), EFI_SUCCESS);
  EXPECT_EQ(WriteBlock(d, 1, 0), EFI_SUCCESS);
  // The two refused erases by blocks.
  EXPECT_EQ(d.TakeSerial(), "EraseBlocks() failed!\nEraseBlocks() failed!\n");
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, PartwrightWriteProtectUfs, ::testing::Values(512u, 4096u));

TEST(PartwrightWriteProtect, UfsUnitsAnswerTheirOperationsAndRefuseTheEmmcOnes) {
  DriverPhone d(EditPhone(4096, false));  // units 0 and 1 present
  StorageWriteProtectProtocol *wp = Wp(d);
  // Distinct starting values reveal which slots are written: units 0 and 1 fill theirs, and slots
  // 2 to 7 must keep 3 to 8.
  UINT32 types[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(wp->GetLbaWriteProtectTypes(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(wp->GetLbaWriteProtectTypes(types), EFI_SUCCESS);
  EXPECT_EQ(std::vector<UINT32>(types, types + 8), (std::vector<UINT32>{0x10, 0x10, 3, 4, 5, 6, 7, 8}));
  // Units that are not there are not asked.
  size_t calls = Model(d).Calls().size();
  EXPECT_EQ(wp->WriteProtectLun(5), EFI_NOT_FOUND);
  EXPECT_EQ(wp->ClearWriteProtect(8), EFI_NOT_FOUND);
  // No partition has this descriptor, so the lookup fails before there is a unit to ask.
  EXPECT_EQ(wp->WriteProtectPartition(0x7F00), EFI_NOT_FOUND);
  // The eMMC operations.
  PartitionDescriptor misc = Find(d, 0, "misc");
  EMMC_WP_CAPABILITIES caps{};
  // Drops earlier output so that the comparison below sees just the two eMMC operations.
  d.TakeSerial();
  EXPECT_EQ(wp->GetDeviceCapabilities(misc, &caps), EFI_UNSUPPORTED);
  EXPECT_EQ(wp->SetWriteProtect(misc), EFI_UNSUPPORTED);
  // The count was taken before the absent units were tried, so this covers those refusals as well
  // as the eMMC ones: none of them reached the platform.
  EXPECT_EQ(Model(d).Calls().size(), calls);
  EXPECT_EQ(d.TakeSerial(), "GetDeviceCapabilities: GetDeviceCapabilities failed Unsupported!\n"
                            "SetWriteProtect: SetWriteProtect failed Unsupported!\n");
  EXPECT_EQ(WriteBlock(d, 0, 2 * kMiB), EFI_SUCCESS);
}

TEST(PartwrightWriteProtect, AnEmmcRangeIsProtectedAndTheUfsOperationsAreRefused) {
  DriverPhone d(StoragePhone("emmc", 512, {{0, 8, {Part("misc", 1, 1, 512, 1), Part("persist", 2, 2, 512, 2)}}}));
  StorageWriteProtectProtocol *wp = Wp(d);
  PartitionDescriptor persist = Find(d, 0, "persist");
  EMMC_WP_CAPABILITIES caps{};
  ASSERT_EQ(wp->GetDeviceCapabilities(persist, &caps), EFI_SUCCESS);
  EXPECT_EQ(caps.SupportedTypes, static_cast<UINT32>(EMMC_WP_TYPE_POWER_ON));
  EXPECT_EQ(caps.BlockSize, 512u);
  // The capabilities describe the whole unit, 8 MiB / 512 = 16384 blocks, although they are asked
  // for through a partition of 4096 blocks.
  EXPECT_EQ(caps.BlockCount, 8 * kMiB / 512);
  EXPECT_EQ(wp->GetDeviceCapabilities(0x7F00, &caps), EFI_NOT_FOUND);
  EXPECT_EQ(wp->SetWriteProtect(0x7F00), EFI_NOT_FOUND);

  ASSERT_EQ(wp->SetWriteProtect(persist), EFI_SUCCESS);
  // persist starts at 2 MiB and is 2 MiB long, so start and count are both 4096. Only the newest
  // log entry is compared, so earlier calls do not matter.
  EXPECT_EQ(Model(d).Calls().back(), "LU0 SetWriteProtect 4096+4096");
  std::vector<uint8_t> data(512, 0xA5);
  EXPECT_EQ(d.P()->WritePartition(persist, data.data(), 0, 512), EFI_WRITE_PROTECTED);
  EXPECT_EQ(d.P()->ErasePartition(persist, kMiB, kMiB), EFI_WRITE_PROTECTED);
  // The last block before persist and, next, the first one after it.
  EXPECT_EQ(WriteBlock(d, 0, 2 * kMiB - 512), EFI_SUCCESS);
  EXPECT_EQ(WriteBlock(d, 0, 4 * kMiB), EFI_SUCCESS);

  // The UFS operations: the eMMC interface has no such slots.
  size_t calls = Model(d).Calls().size();
  UINT32 types[8] = {};
  UFS_LU_WP_INFO info{};
  d.TakeSerial();
  EXPECT_EQ(wp->GetLbaWriteProtectTypes(types), EFI_UNSUPPORTED);
  EXPECT_EQ(wp->WriteProtectPartition(persist), EFI_UNSUPPORTED);
  EXPECT_EQ(wp->GetLUWriteProtectInfo(0, &info), EFI_UNSUPPORTED);
  EXPECT_EQ(wp->WriteProtectLun(0), EFI_UNSUPPORTED);
  EXPECT_EQ(wp->ClearWriteProtect(0), EFI_UNSUPPORTED);
  // The unit's presence is checked before its interface, so the answer is not found rather than
  // unsupported, and no line for it appears in the serial output below.
  EXPECT_EQ(wp->WriteProtectLun(1), EFI_NOT_FOUND);  // one unit on an eMMC phone
  EXPECT_EQ(Model(d).Calls().size(), calls);
  EXPECT_EQ(types[0], 0u);
  EXPECT_EQ(d.TakeSerial(), "GetLbaWriteProtectTypes: GetSupportedLbaWriteProtectTypes failed Unsupported!\n"
                            "WriteProtectPartition: SetLbaWriteProtect failed Unsupported!\n"
                            "GetLUWriteProtectInfo: GetLUWriteProtectInfo failed Unsupported!\n"
                            "WriteProtectLun: SetLUWriteProtect failed Unsupported!\n"
                            "ClearWriteProtect: ClearWriteProtect failed Unsupported!\n");
  // The refused clear must not have lifted the protection set earlier.
  EXPECT_EQ(d.P()->WritePartition(persist, data.data(), 0, 512), EFI_WRITE_PROTECTED);
}

TEST(PartwrightWriteProtect, AUnitWithoutTheInterfaceAnswersAndAFailingCallProtectsNothing) {
  DriverPhone d(EditPhone(4096, false));
  Model(d).Remove(0);  // before the driver looks for it
  StorageWriteProtectProtocol *wp = Wp(d);
  PartitionDescriptor misc = Find(d, 0, "misc");
  d.TakeSerial();
  EMMC_WP_CAPABILITIES caps{};
  UFS_LU_WP_INFO info{};
  // The partition is found, but its unit has no interface, which gives a device error instead of
  // the unsupported answer of an interface that lacks the operation.
  EXPECT_EQ(wp->GetDeviceCapabilities(misc, &caps), EFI_DEVICE_ERROR);
  EXPECT_EQ(wp->SetWriteProtect(misc), EFI_DEVICE_ERROR);
  EXPECT_EQ(wp->WriteProtectPartition(misc), EFI_DEVICE_ERROR);
  EXPECT_EQ(wp->GetLUWriteProtectInfo(0, &info), EFI_DEVICE_ERROR);
  EXPECT_EQ(wp->WriteProtectLun(0), EFI_DEVICE_ERROR);
  EXPECT_EQ(wp->ClearWriteProtect(0), EFI_DEVICE_ERROR);
  UINT32 types[8] = {};
  // One missing interface does not fail the query: slot 0 keeps its initial 0, a line is logged,
  // and the walk goes on to unit 1.
  EXPECT_EQ(wp->GetLbaWriteProtectTypes(types), EFI_SUCCESS);  // unit 0 passed over, unit 1 asked
  EXPECT_EQ(types[0], 0u);
  EXPECT_EQ(types[1], 0x10u);
  EXPECT_EQ(d.TakeSerial(), "GetDeviceCapabilities: lun 0 WriteProtect is NULL!\n"
                            "SetWriteProtect: lun 0 WriteProtect is NULL!\n"
                            "WriteProtectPartition: lun 0 WriteProtect is NULL!\n"
                            "GetLUWriteProtectInfo: lun 0 WriteProtect is NULL!\n"
                            "WriteProtectLun: lun 0 WriteProtect is NULL!\n"
                            "ClearWriteProtect: lun 0 WriteProtect is NULL!\n"
                            "GetLbaWriteProtectTypes: lun 0 WriteProtect is NULL!\n");
  EXPECT_EQ(WriteBlock(d, 0, 2 * kMiB), EFI_SUCCESS);

  // The platform's second call fails: the partition stays writable.
  Model(d).FailCall(2);
  PartitionDescriptor fsg = Find(d, 1, "fsg");
  // Unit 0 has no interface left to call, so the type query on unit 1 was the first platform call
  // and this one is the second.
  EXPECT_EQ(wp->WriteProtectPartition(fsg), EFI_DEVICE_ERROR);
  EXPECT_EQ(d.TakeSerial(), "WriteProtectPartition: SetLbaWriteProtect failed Device Error!\n");
  std::vector<uint8_t> data(4096, 1);
  EXPECT_EQ(d.P()->WritePartition(fsg, data.data(), 0, data.size()), EFI_SUCCESS);
}

TEST(PartwrightWriteProtect, ErasedBlocksReadBackAsTheUnitsErasedByte) {
  Profile profile = EditPhone(4096, false);
  // Must be set before the phone is built from the profile. Only unit 0 is changed, so unit 1
  // serves as the contrast below.
  StorageOf(profile).units[0].erasedByte = 0xFF;
  DriverPhone d(profile);
  PartitionDescriptor persist = Find(d, 0, "persist");
  // 0x11 differs from both erased values, so neither result can be mistaken for data that was
  // never erased.
  std::vector<uint8_t> data(2 * kMiB, 0x11);
  ASSERT_EQ(d.P()->WritePartition(persist, data.data(), 0, data.size()), EFI_SUCCESS);
  ASSERT_EQ(d.P()->ErasePartition(persist, 0, 2 * kMiB), EFI_SUCCESS);
  std::vector<uint8_t> back(2 * kMiB);
  ASSERT_EQ(d.P()->ReadPartition(persist, back.data(), 0, back.size()), EFI_SUCCESS);
  EXPECT_EQ(back, std::vector<uint8_t>(2 * kMiB, 0xFF));
  // LU1 erases to zeros.
  PartitionDescriptor modem = Find(d, 1, "modem");
  ASSERT_EQ(d.P()->WritePartition(modem, data.data(), 0, data.size()), EFI_SUCCESS);
  ASSERT_EQ(d.P()->ErasePartition(modem, 0, 2 * kMiB), EFI_SUCCESS);
  ASSERT_EQ(d.P()->ReadPartition(modem, back.data(), 0, back.size()), EFI_SUCCESS);
  // The buffer still held 0xFF from persist before this read, so the zeros must come from the
  // unit.
  EXPECT_EQ(back, std::vector<uint8_t>(2 * kMiB, 0));
  // A protected erase leaves the bytes.
  ASSERT_EQ(d.P()->WritePartition(persist, data.data(), 0, data.size()), EFI_SUCCESS);
  ASSERT_EQ(Wp(d)->WriteProtectPartition(persist), EFI_SUCCESS);
  EXPECT_EQ(d.P()->ErasePartition(persist, 0, 2 * kMiB), EFI_WRITE_PROTECTED);
  ASSERT_EQ(d.P()->ReadPartition(persist, back.data(), 0, back.size()), EFI_SUCCESS);
  // The buffer held zeros from modem, so a match shows that the read delivered the data written
  // before protection and that the refused erase touched none of it.
  EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace korsim::partwright

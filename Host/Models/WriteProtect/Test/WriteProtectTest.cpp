// The write-protect model called through its protocol tables as the platform's callers call them: what each
// unit kind carries, requests it refuses without protecting anything, and protection that meets the storage.
#include <Protocol/DiskIo.h>
#include <Protocol/EmmcWriteProtect.h>
#include <Protocol/UfsWriteProtect.h>
#include <gtest/gtest.h>

#include <vector>

#include "Phone.h"
#include "Storage.h"
#include "TestProfiles.h"
#include "WriteProtect.h"

namespace korsim {
namespace {

// Returns nullptr when the handle lacks the protocol, so tests can check for absence as well as
// presence. The GUID is taken by value because HandleProtocol wants a pointer to a modifiable one.
template <typename T>
T *Get(Phone &phone, EFI_HANDLE handle, EFI_GUID guid) {
  void *interface = nullptr;
  if (EFI_ERROR(phone.SystemTable()->BootServices->HandleProtocol(handle, &guid, &interface))) return nullptr;
  return static_cast<T *>(interface);
}

// A bare phone with units of 256 blocks of 4096 bytes, so the last valid block is 255. eMMC gets
// unit 0 alone; UFS also gets a unit 1 that is configured but not present.
Profile Units(const std::string &type) {
  Profile p = testing::BarePhone();
  StorageSettings &storage = StorageOf(p);
  storage.type = type;
  storage.blockSize = 4096;
  storage.units.clear();
  for (uint32_t i : type == "emmc" ? std::vector<uint32_t>{0} : std::vector<uint32_t>{0, 1}) {
    StorageSettings::Unit u;
    u.index = i;
    u.blocks = 256;
    u.present = i == 0;
    storage.units.push_back(u);
  }
  return p;
}

// Writes one whole block through Disk I/O, which addresses bytes: block 10 starts at offset 40960.
// Going through a protocol other than the write-protect one shows that the storage itself enforces
// the protection.
EFI_STATUS WriteAt(Phone &phone, StorageUnit &unit, uint64_t block) {
  auto *disk = Get<EFI_DISK_IO_PROTOCOL>(phone, unit.RootHandle(), gEfiDiskIoProtocolGuid);
  std::vector<uint8_t> data(4096, 7);
  return disk->WriteDisk(disk, 0, block * 4096, data.size(), data.data());
}

TEST(WriteProtectModel, EachPresentUnitCarriesTheProtocolOfItsKind) {
  Phone ufs(Units("ufs"));
  StorageUnit &lu0 = *PhoneStorage(ufs).Unit(0);
  EXPECT_NE(Get<UfsWriteProtectProtocol>(ufs, lu0.RootHandle(), gUfsWriteProtectProtocolGuid), nullptr);
  EXPECT_EQ(Get<EmmcWriteProtectProtocol>(ufs, lu0.RootHandle(), gEmmcWriteProtectProtocolGuid), nullptr);
  EXPECT_EQ(Get<UfsWriteProtectProtocol>(ufs, PhoneStorage(ufs).Unit(1)->RootHandle(), gUfsWriteProtectProtocolGuid),
            nullptr);  // not present
}

// Each case puts a good area before the doubtful part of the request. If areas were applied while
// they are being checked, block 10 would already be protected when the error is returned.
TEST(WriteProtectModel, BadUfsRequestsProtectNothing) {
  Phone phone(Units("ufs"));
  StorageUnit &unit = *PhoneStorage(phone).Unit(0);
  auto *ufs = Get<UfsWriteProtectProtocol>(phone, unit.RootHandle(), gUfsWriteProtectProtocolGuid);
  ASSERT_NE(ufs, nullptr);
  UFS_LBA_WP_AREA good = {UFS_LBA_WP_TYPE_POWER_ON, 10, 2};
  struct Case {
    UFS_LBA_WP_AREA second;
    // Separate from the array, so the last row can pass a count of 0 together with valid areas.
    UINT8 count;
    EFI_STATUS status;
  } cases[] = {
      {{0x08, 20, 1}, 2, EFI_UNSUPPORTED},                           // another type
      {{UFS_LBA_WP_TYPE_POWER_ON, 255, 2}, 2, EFI_INVALID_PARAMETER},  // past the end
      {{UFS_LBA_WP_TYPE_POWER_ON, 20, 0}, 2, EFI_INVALID_PARAMETER},   // no blocks
      {{UFS_LBA_WP_TYPE_POWER_ON, 20, 1}, 0, EFI_INVALID_PARAMETER},   // no areas
  };
  for (const Case &c : cases) {
    UFS_LBA_WP_AREA areas[2] = {good, c.second};
    UFS_LBA_WP_REQUEST request = {c.count, areas};
    EXPECT_EQ(ufs->SetLbaWriteProtect(ufs, &request), c.status);
    EXPECT_EQ(unit.ProtectedBlocks(), 0u);
    EXPECT_EQ(WriteAt(phone, unit, 10), EFI_SUCCESS);
  }
  EXPECT_EQ(ufs->SetLbaWriteProtect(ufs, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ufs->GetSupportedLbaWriteProtectTypes(ufs, nullptr), EFI_INVALID_PARAMETER);

  // Overlapping and adjacent areas count each block once.
  UFS_LBA_WP_AREA areas[3] = {good, {UFS_LBA_WP_TYPE_POWER_ON, 11, 4}, {UFS_LBA_WP_TYPE_POWER_ON, 15, 1}};
  UFS_LBA_WP_REQUEST request = {3, areas};
  ASSERT_EQ(ufs->SetLbaWriteProtect(ufs, &request), EFI_SUCCESS);
  UFS_LU_WP_INFO info{};
  ASSERT_EQ(ufs->GetLUWriteProtectInfo(ufs, &info), EFI_SUCCESS);
  EXPECT_EQ(info.AreaCount, 3u);
  // The areas cover blocks 10-11, 11-14 and 15. Their lengths add up to 7, but block 11 is shared,
  // so 6 blocks are protected. AreaCount still counts all three areas, and none from the refused
  // requests above.
  EXPECT_EQ(info.ProtectedBlocks, 6u);
  // Blocks 9 and 16 lie just outside the protected run and 15 is its last block, which catches a
  // range that is off by one.
  EXPECT_EQ(WriteAt(phone, unit, 9), EFI_SUCCESS);
  EXPECT_EQ(WriteAt(phone, unit, 15), EFI_WRITE_PROTECTED);
  EXPECT_EQ(WriteAt(phone, unit, 16), EFI_SUCCESS);
}

TEST(WriteProtectModel, EmmcRangesMustLieInsideTheUserArea) {
  Phone phone(Units("emmc"));
  StorageUnit &unit = *PhoneStorage(phone).Unit(0);
  auto *emmc = Get<EmmcWriteProtectProtocol>(phone, unit.RootHandle(), gEmmcWriteProtectProtocolGuid);
  ASSERT_NE(emmc, nullptr);
  EXPECT_EQ(emmc->SetWriteProtect(emmc, 0, 0), EFI_INVALID_PARAMETER);
  // 250 + 7 ends one block past the 256 of the unit; the 250 + 6 used further down ends exactly at
  // its limit.
  EXPECT_EQ(emmc->SetWriteProtect(emmc, 250, 7), EFI_INVALID_PARAMETER);
  // First plus count would wrap around to 1 here, so a check that simply added them would let this
  // through.
  EXPECT_EQ(emmc->SetWriteProtect(emmc, UINT64_MAX, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(emmc->GetDeviceCapabilities(emmc, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(unit.ProtectedBlocks(), 0u);
  ASSERT_EQ(emmc->SetWriteProtect(emmc, 250, 6), EFI_SUCCESS);
  EXPECT_EQ(WriteAt(phone, unit, 255), EFI_WRITE_PROTECTED);
  EXPECT_EQ(WriteAt(phone, unit, 249), EFI_SUCCESS);
  auto *model = phone.FindModel<WriteProtectModel>("writeprotect");
  // Calls records the protocol's own calls, so the Disk I/O writes made since then do not appear
  // after it.
  EXPECT_EQ(model->Calls().back(), "LU0 SetWriteProtect 250+6");
}

}  // namespace
}  // namespace korsim

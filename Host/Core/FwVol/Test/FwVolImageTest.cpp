// An image loaded from a firmware volume: the volume written by the test-side writer, processed by the core,
// and the image found by LoadImage through the volume's device path and the file's node.
#include <Protocol/DevicePath.h>
#include <Protocol/LoadedImage.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "EntryProbe.h"
#include "FvImage.h"
#include "Phone.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

constexpr EFI_GUID kVolume = {0x7E57F000, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kProbeFile = {0x7E57F111, 0x0003, 0x0004, {8, 7, 6, 5, 4, 3, 2, 1}};

#pragma pack(push, 1)
// Packed so that the nodes adjoin without padding: a device path is walked by adding each node's
// length, here 20 + 20 + 4 = 44 bytes.
struct FilePath {
  MEDIA_FW_VOL_DEVICE_PATH volume;
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH file;
  EFI_DEVICE_PATH_PROTOCOL end;
};
#pragma pack(pop)

FilePath PathTo(const EFI_GUID &file) {
  // Each length is two bytes, low byte first: 20 is the 4-byte node header plus the 16-byte GUID.
  // The first node must equal the one ProcessFirmwareVolume builds from the volume's name.
  return FilePath{{{MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, {20, 0}}, kVolume},
                  {{MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, {20, 0}}, file},
                  {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
}

TEST(FwVolImage, AnImageIsLoadedFromAVolumeFileByItsGuid) {
  Phone phone(testing::BarePhone());
  EFI_BOOT_SERVICES *bs = phone.SystemTable()->BootServices;
  std::ifstream in(Phone::ImageDir() / "EntryProbe.so", std::ios::binary);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened reads as an empty vector without an exception, so it is caught
  // here.
  ASSERT_FALSE(image.empty());
  FvImageVolume v;
  v.name = kVolume;
  v.files.push_back(FvImageFile{kProbeFile, 0x07, {FvImageSection::Ui(u"EntryProbe"), FvImageSection::Pe32(image)}});
  // The block device keeps a pointer into these bytes, not a copy, so the vector must stay alive
  // and unchanged while blocks can be read.
  std::vector<uint8_t> bytes = WriteFvImage(v);
  EFI_HANDLE volume = nullptr;
  ASSERT_EQ(phone.core().DxeServices()->ProcessFirmwareVolume(bytes.data(), bytes.size(), &volume), EFI_SUCCESS);

  FilePath path = PathTo(kProbeFile);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->LoadImage(FALSE, phone.PhoneHandle(), &path.volume.Header, nullptr, 0, &handle), EFI_SUCCESS);
  void *raw = nullptr;
  ASSERT_EQ(bs->HandleProtocol(handle, &gEfiLoadedImageProtocolGuid, &raw), EFI_SUCCESS);
  auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(raw);
  EXPECT_EQ(loaded->DeviceHandle, volume);
  ASSERT_NE(loaded->FilePath, nullptr);
  // Resolving the volume node consumes it; what remains is the file node and the end node, 24
  // adjoining bytes.
  EXPECT_EQ(std::memcmp(loaded->FilePath, &path.file, sizeof path.file + sizeof path.end), 0);
  EXPECT_EQ(bs->StartImage(handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(phone.core().HandlesWith(gEntryProbeProtocolGuid).size(), 1u);

  // A file the volume does not hold.
  FilePath missing = PathTo(kVolume);
  // The volume node still matches; only the file lookup fails, and that must not be reported as an
  // error of the core.
  EXPECT_EQ(bs->LoadImage(FALSE, phone.PhoneHandle(), &missing.volume.Header, nullptr, 0, &handle), EFI_NOT_FOUND);
  EXPECT_TRUE(phone.core().Errors().empty());
}

}  // namespace
}  // namespace korsim

// Loads images as shared objects, each load with globals of its own, and starts them at _ModuleEntryPoint.
#pragma once

#include <csetjmp>
#include <string>
#include <vector>

#include <Uefi.h>
#include <Protocol/LoadedImage.h>

#include "DxeCore.h"

namespace korsim {

class Phone;

class ImageLoader : public ImageService {
 public:
  explicit ImageLoader(Phone &phone);
  ~ImageLoader() override;

  EFI_STATUS Load(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, VOID *buffer, UINTN size,
                  EFI_HANDLE *image) override;
  EFI_STATUS Start(EFI_HANDLE image, UINTN *exitDataSize, CHAR16 **exitData) override;
  EFI_STATUS Exit(EFI_HANDLE image, EFI_STATUS status, UINTN exitDataSize, CHAR16 *exitData) override;
  EFI_STATUS Unload(EFI_HANDLE image) override;

  // Host side: loads an image file under a name used in messages and leak reports.
  EFI_STATUS LoadNamed(const std::string &name, const std::vector<uint8_t> &bytes, EFI_HANDLE *image);
  // The name of the image whose code is running (the innermost started one), or "" outside images.
  std::string RunningImage() const;
  std::string NameOf(EFI_HANDLE image) const;
  // Unloads an image whose entry failed, as the DXE core does with a driver that returns an error.
  void Discard(EFI_HANDLE image);

 private:
  struct Image {
    std::string name;
    void *module = nullptr;
    int fd = -1;
    EFI_IMAGE_ENTRY_POINT entry = nullptr;
    EFI_HANDLE handle = nullptr;
    EFI_LOADED_IMAGE_PROTOCOL loaded{};
    bool started = false;
    EFI_STATUS exitStatus = EFI_SUCCESS;
    std::jmp_buf *exitJump = nullptr;
  };
  Image *Find(EFI_HANDLE handle);
  void Release(Image *image);

  Phone &phone_;
  std::vector<Image *> images_;
  std::vector<Image *> running_;
  unsigned anonymous_ = 0;
};

}  // namespace korsim

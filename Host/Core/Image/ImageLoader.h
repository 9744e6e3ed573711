// Loads images as shared objects, each load with globals of its own, and starts them at _ModuleEntryPoint:
// LoadImage from a buffer or a device path, StartImage, Exit and UnloadImage as the UEFI boot services.
#pragma once

#include <csetjmp>
#include <utility>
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
  // What the image's build metadata says of it (subsystem 10 application, 11 boot-service driver, 12 runtime
  // driver) and whether it is still loaded; false for a handle that never was an image.
  struct Info {
    uint16_t subsystem;
    EFI_GUID guid;
    bool loaded;
  };
  bool InfoOf(EFI_HANDLE image, Info *info) const;

 private:
  struct Image {
    std::string name;
    void *module = nullptr;
    int fd = -1;
    uint16_t subsystem = 0;
    EFI_GUID guid{};
    EFI_IMAGE_ENTRY_POINT entry = nullptr;
    EFI_HANDLE handle = nullptr;
    EFI_LOADED_IMAGE_PROTOCOL loaded{};
    EFI_DEVICE_PATH_PROTOCOL *path = nullptr;  // pool copy of LoadImage's whole path, the device-path protocol's
    bool started = false;
    bool startRefused = false;  // the security policy let it load but not start
    EFI_STATUS exitStatus = EFI_SUCCESS;
    UINTN exitDataSize = 0;
    CHAR16 *exitData = nullptr;
    std::jmp_buf *exitJump = nullptr;
  };
  struct Source;
  EFI_STATUS LoadImage(const std::string &name, const Source &source, EFI_HANDLE parent, EFI_HANDLE *out);
  Image *Find(EFI_HANDLE handle) const;
  // Unloads: the image's protocols and pool copies go, its module is unmapped, and the core reports what still
  // points into it.
  void Release(Image *image);
  // Frees what a failed load had made and the image record.
  void Abandon(Image *image);
  EFI_STATUS HandOverExitData(Image *image, UINTN *exitDataSize, CHAR16 **exitData);

  Phone &phone_;
  std::vector<Image *> images_;
  // Modules of unloaded images that the core still pointed into (module, file), closed with the loader.
  std::vector<std::pair<void *, int>> lingering_;
  std::vector<Image *> running_;
  unsigned anonymous_ = 0;
};

}  // namespace korsim

/*
 * Turns image bytes into a shared object by writing them to an in-memory file and opening it with
 * dlopen, then publishes a loaded-image protocol whose handle names the image in later calls.
 * Start runs the entry under a setjmp that Exit jumps back to, and running_ is the stack of nested
 * starts. Release unmaps an image but leaves its record in images_ until the loader is destroyed,
 * so a null module marks an image that is gone.
 */
#include "ImageLoader.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "Phone.h"

namespace korsim {

namespace {
EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
}

ImageLoader::ImageLoader(Phone &phone) : phone_(phone) {}

ImageLoader::~ImageLoader() {
  for (Image *image : images_) {
    if (image->module != nullptr) {
      dlclose(image->module);
    }
    if (image->fd >= 0) {
      close(image->fd);
    }
    delete image;
  }
}

EFI_STATUS ImageLoader::Load(BOOLEAN, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *, VOID *buffer, UINTN size,
                             EFI_HANDLE *image) {
  if (image == nullptr || (buffer == nullptr && size != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (buffer == nullptr) {
    // Loading by device path needs a file system on the path; none is modelled yet.
    return EFI_NOT_FOUND;
  }
  const auto *bytes = static_cast<const uint8_t *>(buffer);
  // The counter moves on even when the load fails, so names run image1, image2 and so on without
  // reuse.
  EFI_STATUS status =
      LoadNamed("image" + std::to_string(++anonymous_), std::vector<uint8_t>(bytes, bytes + size), image);
  if (status == EFI_SUCCESS) {
    Find(*image)->loaded.ParentHandle = parent;
  }
  return status;
}

EFI_STATUS ImageLoader::LoadNamed(const std::string &name, const std::vector<uint8_t> &bytes, EFI_HANDLE *out) {
  // The length is tested first, so memcmp never reads past a short buffer. The literal is in two
  // parts because E is a hex digit and would otherwise join the \x7f escape.
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "\x7f" "ELF", 4) != 0) {
    return EFI_LOAD_ERROR;
  }
  // A private in-memory file per load, so loading the same image twice gives two sets of globals.
  int fd = memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from done until the whole image is
  // in the file.
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      close(fd);
      return EFI_OUT_OF_RESOURCES;
    }
    done += static_cast<size_t>(n);
  }
  // The descriptor stays open as long as the image is loaded, so its number, and with it this
  // path, cannot belong to a second loaded image.
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  // RTLD_NOW makes an unresolved function fail here instead of in the middle of a run; RTLD_LOCAL
  // keeps the image's symbols from resolving those of later ones.
  void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    phone_.HostLog("korsim: %s cannot be loaded: %s\n", name.c_str(), dlerror());
    close(fd);
    return EFI_LOAD_ERROR;
  }
  auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(module, "_ModuleEntryPoint"));
  if (entry == nullptr) {
    phone_.HostLog("korsim: %s has no _ModuleEntryPoint\n", name.c_str());
    dlclose(module);
    close(fd);
    return EFI_LOAD_ERROR;
  }
  auto *image = new Image;
  image->name = name;
  image->module = module;
  image->fd = fd;
  image->entry = entry;
  image->loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  image->loaded.SystemTable = phone_.SystemTable();
  image->loaded.ImageBase = module;
  image->loaded.ImageSize = bytes.size();
  image->loaded.ImageCodeType = EfiBootServicesCode;
  image->loaded.ImageDataType = EfiBootServicesData;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status =
      phone_.core().BootServices()->InstallProtocolInterface(&handle, &kLoadedImageGuid, EFI_NATIVE_INTERFACE,
                                                            &image->loaded);
  if (EFI_ERROR(status)) {
    dlclose(module);
    close(fd);
    delete image;
    return status;
  }
  image->handle = handle;
  images_.push_back(image);
  *out = handle;
  return EFI_SUCCESS;
}

// Released images are found too, so Discard and Unload look at module themselves.
ImageLoader::Image *ImageLoader::Find(EFI_HANDLE handle) {
  for (Image *image : images_) {
    if (image->handle == handle) {
      return image;
    }
  }
  return nullptr;
}

std::string ImageLoader::RunningImage() const { return running_.empty() ? std::string() : running_.back()->name; }

std::string ImageLoader::NameOf(EFI_HANDLE handle) const {
  for (Image *image : images_) {
    if (image->handle == handle) {
      return image->name;
    }
  }
  return std::string();
}

EFI_STATUS ImageLoader::Start(EFI_HANDLE handle, UINTN *exitDataSize, CHAR16 **exitData) {
  Image *image = Find(handle);
  if (image == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // started is never cleared, so an image runs at most once per load.
  if (image->started) {
    return EFI_INVALID_PARAMETER;
  }
  if (exitDataSize != nullptr) {
    *exitDataSize = 0;
  }
  if (exitData != nullptr) {
    *exitData = nullptr;
  }
  image->started = true;
  std::jmp_buf jump;
  image->exitJump = &jump;
  running_.push_back(image);
  phone_.memory().SetOwner(image->name);
  EFI_STATUS status;
  // Exit arrives here a second time with 1 and the status comes from the record. The local image
  // is not changed after setjmp, so its value still holds after the jump.
  if (setjmp(jump) == 0) {
    status = image->entry(handle, phone_.SystemTable());
  } else {
    status = image->exitStatus;
  }
  running_.pop_back();
  image->exitJump = nullptr;
  // The pop has to come first: RunningImage then names the image that called Start, or gives an
  // empty name for the host.
  phone_.memory().SetOwner(RunningImage());
  return status;
}

// Just the innermost running image can exit. On success this does not return: longjmp drops the
// frames up to Start, whose frame holds the jump buffer and is still active.
EFI_STATUS ImageLoader::Exit(EFI_HANDLE handle, EFI_STATUS status, UINTN, CHAR16 *) {
  if (running_.empty() || running_.back()->handle != handle) {
    return EFI_INVALID_PARAMETER;
  }
  Image *image = running_.back();
  image->exitStatus = status;
  std::longjmp(*image->exitJump, 1);
}

void ImageLoader::Release(Image *image) {
  phone_.core().BootServices()->UninstallProtocolInterface(image->handle, &kLoadedImageGuid, &image->loaded);
  dlclose(image->module);
  close(image->fd);
  // Cleared so that the destructor does not close the module and the descriptor again.
  image->module = nullptr;
  image->fd = -1;
}

void ImageLoader::Discard(EFI_HANDLE handle) {
  Image *image = Find(handle);
  if (image != nullptr && image->module != nullptr) {
    Release(image);
  }
}

EFI_STATUS ImageLoader::Unload(EFI_HANDLE handle) {
  Image *image = Find(handle);
  if (image == nullptr || image->module == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (image->started && image->loaded.Unload == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // An image that was never started has nothing to undo and goes straight to Release. An error
  // from the Unload function leaves the image loaded.
  if (image->started) {
    EFI_STATUS status = image->loaded.Unload(handle);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  Release(image);
  return EFI_SUCCESS;
}

}  // namespace korsim

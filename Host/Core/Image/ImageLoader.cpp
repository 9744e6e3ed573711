/*
 * Turns image files into running modules of the host process. Load and LoadNamed collect the bytes
 * and origin in a Source, and LoadImage checks them, asks the security policy, maps them through
 * dlopen and publishes the loaded-image protocols on a new handle. Start calls the entry point and
 * Exit jumps back into it, with running_ holding the nesting of started images. Release takes an
 * image down but keeps its record in images_, so a null module marks one that is no longer loaded.
 * Abandon serves loads that fail before the record is listed.
 */
#include "ImageLoader.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <Protocol/Security2.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "ImageInternal.h"
#include "Phone.h"

namespace korsim {

namespace {

EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
EFI_GUID kLoadedImagePathGuid = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;

// The memory types of an image's code and data by its kind.
void SetMemoryTypes(uint16_t subsystem, EFI_LOADED_IMAGE_PROTOCOL *loaded) {
  // LoadImage admits three subsystems, so the last branch is the boot-service driver.
  if (subsystem == image::kApplication) {
    loaded->ImageCodeType = EfiLoaderCode;
    loaded->ImageDataType = EfiLoaderData;
  } else if (subsystem == image::kRuntimeDriver) {
    loaded->ImageCodeType = EfiRuntimeServicesCode;
    loaded->ImageDataType = EfiRuntimeServicesData;
  } else {
    loaded->ImageCodeType = EfiBootServicesCode;
    loaded->ImageDataType = EfiBootServicesData;
  }
}

}  // namespace

// The image file and where it came from.
struct ImageLoader::Source {
  std::vector<uint8_t> bytes;
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;  // LoadImage's DevicePath, nullptr when none
  BOOLEAN bootPolicy = FALSE;
  // Stays null for LoadNamed, and for a buffer without a path or with a path that no device
  // matches.
  EFI_HANDLE device = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *remaining = nullptr;
};

ImageLoader::ImageLoader(Phone &phone) : phone_(phone) {}

// Released images have a null module and fd -1 and are skipped in the first loop; the modules they
// left mapped are closed from lingering_.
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
  for (auto [module, fd] : lingering_) {
    dlclose(module);
    close(fd);
  }
}

EFI_STATUS ImageLoader::Load(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, VOID *buffer,
                             UINTN size, EFI_HANDLE *image) {
  if (image == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Source source;
  source.path = path;
  source.bootPolicy = bootPolicy;
  // Checked first because the code below walks the path node by node and relies on its lengths.
  if (path != nullptr && image::PathSize(path) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (buffer == nullptr) {
    // SourceSize means nothing without a buffer: the file comes from the path.
    if (path == nullptr) {
      return EFI_INVALID_PARAMETER;  // as firmware answers (the UEFI text says EFI_NOT_FOUND)
    }
    image::FileSource file;
    EFI_STATUS status = image::ReadFileFromPath(phone_.core(), bootPolicy, path, &file);
    if (EFI_ERROR(status)) {
      return status;
    }
    source.bytes = std::move(file.bytes);
    source.device = file.device;
    source.remaining = file.remaining;
  } else {
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    // The image is loaded from a copy of the caller's buffer. A path given with it only tells
    // which device the image came from; no file is read.
    source.bytes.assign(bytes, bytes + size);
    if (path != nullptr) {
      image::FileSource found;
      image::LocateDevice(phone_.core(), path, &found);
      source.device = found.device;
      source.remaining = found.remaining;
    }
  }
  // The counter rises for failed loads too, so the names image1, image2 and so on are not used
  // twice.
  return LoadImage("image" + std::to_string(++anonymous_), source, parent, image);
}

// Without a path, device or parent, the loaded-image protocol carries nulls for them, and the
// security policy is given a null path.
EFI_STATUS ImageLoader::LoadNamed(const std::string &name, const std::vector<uint8_t> &bytes, EFI_HANDLE *out) {
  Source source;
  source.bytes = bytes;
  return LoadImage(name, source, nullptr, out);
}

EFI_STATUS ImageLoader::LoadImage(const std::string &name, const Source &source, EFI_HANDLE parent,
                                  EFI_HANDLE *out) {
  const std::vector<uint8_t> &bytes = source.bytes;
  image::ModuleLayout layout;
  std::string why;
  EFI_STATUS status = image::CheckModule(bytes.data(), bytes.size(), &layout, &why);
  if (EFI_ERROR(status)) {
    phone_.HostLog("korsim: %s cannot be loaded: %s\n", name.c_str(), why.c_str());
    return status;
  }

  // The platform's security policy sees every file before anything of it is loaded.
  bool startRefused = false;
  if (auto *security = static_cast<EFI_SECURITY2_ARCH_PROTOCOL *>(phone_.core().Locate(gEfiSecurity2ArchProtocolGuid))) {
    status = security->FileAuthentication(security, source.path, const_cast<uint8_t *>(bytes.data()), bytes.size(),
                                          source.bootPolicy);
    // This is the one error that does not stop the load: the image is loaded, but Start will
    // refuse it.
    if (status == EFI_SECURITY_VIOLATION) {
      startRefused = true;
    } else if (EFI_ERROR(status)) {
      phone_.HostLog("korsim: %s refused by the security policy (0x%llx)\n", name.c_str(),
                     static_cast<unsigned long long>(status));
      return status;
    }
  }

  // A private in-memory file per load, so loading the same image twice gives two sets of globals.
  auto *image = new Image;
  image->name = name;
  image->startRefused = startRefused;
  image->fd = memfd_create(name.c_str(), MFD_CLOEXEC);
  // Abandon can take a half-built record because its fields start as null and -1.
  if (image->fd < 0) {
    Abandon(image);
    return EFI_OUT_OF_RESOURCES;
  }
  size_t done = 0;
  // write may take less than it was offered: if 4096 of 10000 bytes go in, the next round writes
  // 5904 from offset 4096.
  while (done < bytes.size()) {
    ssize_t n = write(image->fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      Abandon(image);
      return EFI_OUT_OF_RESOURCES;
    }
    done += static_cast<size_t>(n);
  }
  // dlopen wants a file name, and descriptor 7 is reachable as /proc/self/fd/7. The descriptor
  // stays open as long as the module, so its number, and with it this name, is not given to a
  // later load.
  std::string file = "/proc/self/fd/" + std::to_string(image->fd);
  // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a run, and
  // RTLD_LOCAL keeps one image's symbols from satisfying another's. Static constructors of the
  // module run inside this call, before Start.
  image->module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (image->module == nullptr) {
    phone_.HostLog("korsim: %s cannot be loaded: %s\n", name.c_str(), dlerror());
    Abandon(image);
    return EFI_LOAD_ERROR;
  }
  image->entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(image->module, "_ModuleEntryPoint"));
  if (image->entry == nullptr) {
    phone_.HostLog("korsim: %s has no _ModuleEntryPoint\n", name.c_str());
    Abandon(image);
    return EFI_LOAD_ERROR;
  }
  const auto *metadata = static_cast<const image::Metadata *>(dlsym(image->module, image::kMetadataSymbol));
  // The signature is compared before the subsystem is believed, as the symbol could name other
  // data.
  if (metadata == nullptr || metadata->signature != image::kMetadataSignature ||
      (metadata->subsystem != image::kApplication && metadata->subsystem != image::kBootServiceDriver &&
       metadata->subsystem != image::kRuntimeDriver)) {
    phone_.HostLog("korsim: %s is no application or driver (its build metadata is missing or names another kind)\n",
                   name.c_str());
    Abandon(image);
    return EFI_UNSUPPORTED;
  }
  image->subsystem = metadata->subsystem;
  image->guid = metadata->guid;
  link_map *map = nullptr;
  if (dlinfo(image->module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    Abandon(image);
    return EFI_LOAD_ERROR;
  }

  // The protocol interface is this member of the record itself, so the record must not move or be
  // freed while the handle carries it.
  EFI_LOADED_IMAGE_PROTOCOL &loaded = image->loaded;
  loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded.ParentHandle = parent;
  loaded.SystemTable = phone_.SystemTable();
  // l_addr is the load bias, to which the layout's addresses are relative. With bias
  // 0x7f0000000000, low 0x1000 and high 0x5000, the base is 0x7f0000001000 and the size 0x4000.
  loaded.ImageBase = reinterpret_cast<void *>(map->l_addr + layout.low);
  loaded.ImageSize = layout.high - layout.low;
  SetMemoryTypes(image->subsystem, &loaded);
  loaded.DeviceHandle = source.device;
  // The path's pool copies: the whole path for the device-path protocol, the part past the device as FilePath.
  for (auto [from, to] : {std::pair{source.path, &image->path}, std::pair{source.remaining, &loaded.FilePath}}) {
    if (from == nullptr) continue;
    size_t size = image::PathSize(from);
    void *copy = nullptr;
    // A copy made in the first round is already stored in the record, so Abandon frees it when the
    // second allocation fails.
    if (EFI_ERROR(phone_.memory().AllocatePool(EfiBootServicesData, size, &copy))) {
      Abandon(image);
      return EFI_OUT_OF_RESOURCES;
    }
    std::memcpy(copy, from, size);
    *to = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy);
  }
  EFI_HANDLE handle = nullptr;
  // The null handle asks for a new one. The path interface is null for an image loaded without a
  // path.
  status = phone_.core().InstallMultipleProtocolInterfaces(
      &handle, {{&kLoadedImageGuid, &loaded}, {&kLoadedImagePathGuid, image->path}});
  if (EFI_ERROR(status)) {
    Abandon(image);
    return status;
  }
  image->handle = handle;
  // From here on Find knows the image, and it must be taken down with Release, not Abandon.
  images_.push_back(image);
  phone_.memory().AddImageRange(reinterpret_cast<uint64_t>(loaded.ImageBase), loaded.ImageSize,
                                loaded.ImageCodeType, name);
  *out = handle;
  // A refused image still has a valid handle in *out, so the caller must not take this error to
  // mean that nothing was loaded.
  return startRefused ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

// Does not touch protocols or images_, so it is only for a record that has not been published.
void ImageLoader::Abandon(Image *image) {
  if (image->loaded.FilePath != nullptr) phone_.memory().FreePool(image->loaded.FilePath);
  if (image->path != nullptr) phone_.memory().FreePool(image->path);
  if (image->module != nullptr) dlclose(image->module);
  if (image->fd >= 0) close(image->fd);
  delete image;
}

// Also finds images that were released, since their records stay; callers that need a loaded image
// must check module as well.
ImageLoader::Image *ImageLoader::Find(EFI_HANDLE handle) const {
  for (Image *image : images_) {
    if (image->handle == handle) {
      return image;
    }
  }
  return nullptr;
}

std::string ImageLoader::RunningImage() const { return running_.empty() ? std::string() : running_.back()->name; }

std::string ImageLoader::NameOf(EFI_HANDLE handle) const {
  Image *image = Find(handle);
  return image != nullptr ? image->name : std::string();
}

bool ImageLoader::InfoOf(EFI_HANDLE handle, Info *info) const {
  Image *image = Find(handle);
  if (image == nullptr) return false;
  *info = {image->subsystem, image->guid, image->module != nullptr};
  return true;
}

EFI_STATUS ImageLoader::Start(EFI_HANDLE handle, UINTN *exitDataSize, CHAR16 **exitData) {
  Image *image = Find(handle);
  // started is never cleared, so an image runs its entry point at most once, even if a driver
  // stays loaded afterwards.
  if (image == nullptr || image->module == nullptr || image->started) {
    return EFI_INVALID_PARAMETER;
  }
  if (image->startRefused) {
    return EFI_SECURITY_VIOLATION;
  }
  // Cleared before the run, so an image that leaves no exit data gives the caller null and 0.
  if (exitData != nullptr) {
    *exitData = nullptr;
    if (exitDataSize != nullptr) *exitDataSize = 0;
  }
  // Set before the entry point runs, so that the image cannot be started again from within and
  // Exit takes the jump instead of unloading it.
  image->started = true;
  std::jmp_buf jump;
  // The jump buffer lives in this call's frame. Nested starts each have their own, and the pointer
  // is cleared below before the frame goes away.
  image->exitJump = &jump;
  running_.push_back(image);
  phone_.memory().SetOwner(image->name);
  EFI_STATUS status;
  // setjmp gives 0 on the first pass and 1 when Exit jumps back. Both a plain return and an Exit
  // go on below with status set.
  if (setjmp(jump) == 0) {
    status = image->entry(handle, phone_.SystemTable());
  } else {
    status = image->exitStatus;
  }
  // The last entry is this image on both ways out, because Exit accepts only the innermost one.
  running_.pop_back();
  image->exitJump = nullptr;
  // Memory is accounted to the image that called StartImage again, or to the empty name outside
  // images.
  phone_.memory().SetOwner(RunningImage());
  // Must come before Release: exit data that is not from pool may lie in the module's own memory,
  // which Release can unmap.
  EFI_STATUS handOver = HandOverExitData(image, exitDataSize, exitData);
  // An application is gone once it returns; so is a driver that failed.
  if (image->subsystem == image::kApplication || EFI_ERROR(status)) {
    Release(image);
  }
  // A failed copy shows only if the image itself succeeded; otherwise the image's own error is
  // returned.
  return EFI_ERROR(handOver) && !EFI_ERROR(status) ? handOver : status;
}

// Exit's data belongs to the core once the image has exited (the image allocated it from pool): the caller of
// StartImage gets a pool copy to free. Firmware hands it over whatever the status, EFI_SUCCESS included.
EFI_STATUS ImageLoader::HandOverExitData(Image *image, UINTN *exitDataSize, CHAR16 **exitData) {
  CHAR16 *data = image->exitData;
  UINTN size = image->exitDataSize;
  image->exitData = nullptr;
  image->exitDataSize = 0;
  if (data == nullptr) {
    return EFI_SUCCESS;
  }
  std::optional<Memory::Block> block = phone_.memory().Find(data);
  bool pool = block.has_value() && !block->pages;
  if (pool) {
    // An image may claim more than it allocated: 200 bytes claimed for a 64-byte block are cut to
    // 64. Data outside the pool is copied at the claimed size and not freed.
    size = std::min<UINTN>(size, block->size);
  }
  EFI_STATUS result = EFI_SUCCESS;
  if (exitData != nullptr && exitDataSize != nullptr && size != 0) {
    void *copy = nullptr;
    result = phone_.memory().AllocatePool(EfiBootServicesData, size, &copy);
    if (!EFI_ERROR(result)) {
      std::memcpy(copy, data, size);
      *exitData = static_cast<CHAR16 *>(copy);
      *exitDataSize = size;
    }
  }
  // The image's buffer is freed even when the caller wanted no data or the copy failed.
  if (pool) {
    phone_.memory().FreePool(data);
  }
  return result;
}

EFI_STATUS ImageLoader::Exit(EFI_HANDLE handle, EFI_STATUS status, UINTN exitDataSize, CHAR16 *exitData) {
  Image *image = Find(handle);
  if (image == nullptr || image->module == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!image->started) {
    // A loaded image that never ran leaves by being unloaded.
    Release(image);
    return EFI_SUCCESS;
  }
  // Only the innermost image may leave. If A has started B, Exit for A is refused until B is done,
  // as is Exit for a driver whose entry point has already returned.
  if (running_.empty() || running_.back() != image) {
    return EFI_INVALID_PARAMETER;
  }
  // longjmp carries just an int, so the status and data travel in the record.
  image->exitStatus = status;
  // Data without a size, or a size without data, counts as no data at all.
  image->exitData = exitDataSize != 0 ? exitData : nullptr;
  image->exitDataSize = exitData != nullptr ? exitDataSize : 0;
  std::longjmp(*image->exitJump, 1);
}

void ImageLoader::Release(Image *image) {
  DxeCore &core = phone_.core();
  // The protocols are removed first, while the path copy and the loaded-image data they refer to
  // still exist.
  core.UninstallProtocolInterface(image->handle, kLoadedImagePathGuid, image->path);
  core.UninstallProtocolInterface(image->handle, kLoadedImageGuid, &image->loaded);
  for (void *copy : {static_cast<void *>(image->loaded.FilePath), static_cast<void *>(image->path)}) {
    if (copy != nullptr) phone_.memory().FreePool(copy);
  }
  image->loaded.FilePath = nullptr;
  image->path = nullptr;
  auto base = reinterpret_cast<uint64_t>(image->loaded.ImageBase);
  phone_.memory().RemoveImageRange(base);
  // With no pointers left the module can be unmapped. The base and size remain in the record,
  // which outlives the module.
  if (core.ReportPointersInto(base, image->loaded.ImageSize, image->name) == 0) {
    dlclose(image->module);
    close(image->fd);
  } else {
    // On the phone the freed pages keep their bytes until they are handed out again, so a timer or notify
    // that outlives its image still runs there: its code and globals stay mapped here too (no longer listed
    // as the image's), instead of faulting the host.
    lingering_.emplace_back(image->module, image->fd);
  }
  // Marks the image as gone for Start, Exit, Unload and InfoOf, and keeps the destructor from
  // closing the module a second time.
  image->module = nullptr;
  image->fd = -1;
}

EFI_STATUS ImageLoader::Unload(EFI_HANDLE handle) {
  Image *image = Find(handle);
  if (image == nullptr || image->module == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (image->started) {
    if (image->loaded.Unload == nullptr) {
      return EFI_UNSUPPORTED;
    }
    // A started driver decides for itself: an error from its handler leaves it loaded with its
    // protocols in place. An image that was never started skips this question.
    EFI_STATUS status = image->loaded.Unload(handle);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  Release(image);
  return EFI_SUCCESS;
}

}  // namespace korsim

// Images on the simulated phone as callers of the boot services see them: the Loaded Image protocol, LoadImage
// from buffers and device paths (with small doubles of the file-system, load-file and firmware-volume
// protocols), StartImage, Exit and UnloadImage, the security policy, and what a failed or unloaded image leaves.
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include <Guid/FileInfo.h>
#include <Pi/PiFirmwareFile.h>
#include <Protocol/DevicePath.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadFile.h>
#include <Protocol/LoadFile2.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/Security2.h>
#include <Protocol/SimpleFileSystem.h>

#include "ImageProbe.h"
#include "Image/ImageLoader.h"
#include "Phone.h"
#include "PlatformModel.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

// Drives the boot services of a freshly booted phone with probe images and checks the statuses,
// the Loaded Image data, the reported errors and what is left over. The input comes from image
// files and hand-built device paths; the doubles are installed as protocol interfaces, answer
// LoadImage's requests and in part record them. The fixture's Boot has to run before its other
// helpers, because it sets the phone and the boot services they use. Tests of leftovers take a
// Snapshot, act, and compare a second one with it. An image file that can't be opened yields an
// empty vector, so the load that follows fails.
std::vector<uint8_t> ImageFile(const std::string &name) {
  std::ifstream in(Phone::ImageDir() / (name + ".so"), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Both values travel as decimal text in the platform's configuration, so they are fixed before the
// phone boots. A test that needs other actions or another status has to boot again with a new
// profile.
Profile ProbePhone(uint64_t actions, EFI_STATUS status = EFI_SUCCESS) {
  Profile profile = testing::BarePhone();
  PlatformOf(profile).config.push_back({"ImageProbeActions", std::to_string(actions)});
  PlatformOf(profile).config.push_back({"ImageProbeStatus", std::to_string(status)});
  return profile;
}

// ---- Device paths ----
std::vector<uint8_t> Node(uint8_t type, uint8_t subType, const void *data, size_t size) {
  // The first four bytes are the node's header: type, subtype and a 16-bit length.
  std::vector<uint8_t> node(4 + size);
  node[0] = type;
  node[1] = subType;
  // The length counts the header and is stored low byte first: a vendor node with its 16-byte GUID
  // is 20 bytes long, stored as 0x14, 0x00.
  node[2] = static_cast<uint8_t>(node.size());
  node[3] = static_cast<uint8_t>(node.size() >> 8);
  // The end node passes a null pointer and size 0, and memcpy must not be given a null pointer.
  if (size != 0) std::memcpy(node.data() + 4, data, size);
  return node;
}
// The tag is the last byte of the GUID, so two paths name the same device just when their tags
// match. Tests use one tag both for the device's own path and for the path they load from.
std::vector<uint8_t> VendorNode(uint8_t tag) {
  EFI_GUID guid = {0x6C0E0D11, 0x51F2, 0x4B1E, {0x8A, 0x7D, 0x13, 0x42, 0x9F, 0x00, 0x5C, tag}};
  return Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, &guid, sizeof(guid));
}
std::vector<uint8_t> FileNode(const std::u16string &name) {
  // The name is stored with its terminating zero: "probe.so" takes 9 characters of 2 bytes, which
  // makes a node of 22 bytes with its header.
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, name.c_str(), (name.size() + 1) * sizeof(char16_t));
}
std::vector<uint8_t> FvFileNode(const EFI_GUID &name) {
  return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, &name, sizeof(name));
}
std::vector<uint8_t> EndNode() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0); }
// Adds the end node itself, so callers list only the nodes before it. An empty list gives the
// 4-byte end node alone.
std::vector<uint8_t> Path(std::initializer_list<std::vector<uint8_t>> nodes) {
  std::vector<uint8_t> path;
  for (const auto &node : nodes) path.insert(path.end(), node.begin(), node.end());
  std::vector<uint8_t> end = EndNode();
  path.insert(path.end(), end.begin(), end.end());
  return path;
}
// Copies a path out as bytes, its end node included, so that tests can compare paths by value. A
// null path gives an empty vector. The walk has no size limit, so the path must be well formed and
// end in an end node.
std::vector<uint8_t> PathBytes(const void *path) {
  if (path == nullptr) return {};
  const auto *bytes = static_cast<const uint8_t *>(path);
  size_t size = 0;
  while (true) {
    size_t length = bytes[size + 2] | bytes[size + 3] << 8;
    size += length;
    // size has already moved past the node, so size - length is the node's first byte, its type.
    // The end node is counted before the walk stops.
    if (bytes[size - length] == END_DEVICE_PATH_TYPE) return std::vector<uint8_t>(bytes, bytes + size);
  }
}

// ---- Doubles of the protocols LoadImage reads files through ----
struct SfsDouble {
  // Has to stay the first member: OpenVolume gets a pointer to it and casts that back to the whole
  // double.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol{EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume};
  std::map<std::u16string, std::vector<uint8_t>> files;  // full names from the root, "\\" between parts
  // Files opened and not yet closed, the volume's root among them. It must be back at 0 after a
  // load, whether the load worked or not.
  int open = 0;

  // One opened file or folder. Each open makes its own, so read positions are independent even for
  // the same name. Here too the protocol comes first, for the casts in the functions below.
  struct File {
    EFI_FILE_PROTOCOL protocol{};
    SfsDouble *fs;
    std::u16string name;
    size_t position = 0;
  };
  static File *NewFile(SfsDouble *fs, std::u16string name) {
    // The caller of Open or OpenVolume owns the file until it calls Close, which deletes it. The
    // empty braces zero the protocol, so the functions not assigned below stay null.
    auto *file = new File{{}, fs, std::move(name)};
    file->protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
    file->protocol.Open = Open;
    file->protocol.Close = Close;
    file->protocol.Read = Read;
    file->protocol.GetInfo = GetInfo;
    fs->open++;
    return file;
  }
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **root) {
    *root = &NewFile(reinterpret_cast<SfsDouble *>(This), u"")->protocol;
    return EFI_SUCCESS;
  }
  // Looks the name up relative to the file it is called on, as a loader does that opens one path
  // node after another. The mode and the attributes are ignored.
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **out, CHAR16 *name, UINT64, UINT64) {
    auto *dir = reinterpret_cast<File *>(This);
    std::u16string part(reinterpret_cast<const char16_t *>(name));
    // One leading backslash is dropped, so "\EFI" and "EFI" name the same folder. The name stays
    // relative to this folder even with the backslash.
    if (!part.empty() && part[0] == u'\\') part.erase(0, 1);
    // From the root, whose name is empty, "\EFI" gives "EFI"; opening "probe.so" on that gives
    // "EFI\probe.so", the form the map's keys have.
    std::u16string full = dir->name.empty() ? part : dir->name + u"\\" + part;
    bool known = dir->fs->files.count(full) != 0;
    // Folders have no entries of their own: one exists when some file's name starts with it. The
    // backslash added to the prefix keeps "EF" from matching "EFI\probe.so".
    for (const auto &[file, bytes] : dir->fs->files) known = known || file.rfind(full + u"\\", 0) == 0;
    if (!known) return EFI_NOT_FOUND;
    *out = &NewFile(dir->fs, full)->protocol;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
    auto *file = reinterpret_cast<File *>(This);
    // The count lives in the file system, which is reached through the file, so it is lowered
    // before the file is deleted.
    file->fs->open--;
    delete file;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *type, UINTN *size, VOID *buffer) {
    auto *file = reinterpret_cast<File *>(This);
    EFI_GUID fileInfo = EFI_FILE_INFO_ID;
    if (std::memcmp(type, &fileInfo, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
    // The usual two-call pattern: a buffer that is too small gets the needed size back, and the
    // caller asks again. The information is of fixed size because the file name in it is left
    // empty.
    if (*size < sizeof(EFI_FILE_INFO)) {
      *size = sizeof(EFI_FILE_INFO);
      return EFI_BUFFER_TOO_SMALL;
    }
    EFI_FILE_INFO info{};
    info.Size = sizeof(EFI_FILE_INFO);
    // Works for files only, since a folder has no entry in the map and at() throws for a missing
    // key.
    info.FileSize = file->fs->files.at(file->name).size();
    std::memcpy(buffer, &info, sizeof(info));
    *size = sizeof(info);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *size, VOID *buffer) {
    auto *file = reinterpret_cast<File *>(This);
    const std::vector<uint8_t> &bytes = file->fs->files.at(file->name);
    *size = std::min<UINTN>(*size, bytes.size() - file->position);
    // The count was cut to the bytes left after position. Reading 8 bytes at position 60 of a
    // 64-byte file copies 4, and the next read copies 0 and still succeeds, which is how the end
    // of the file shows.
    std::memcpy(buffer, bytes.data() + file->position, *size);
    file->position += *size;
    return EFI_SUCCESS;
  }
};

// Serves as Load File and as Load File 2: the tests install the same object under either GUID. The
// protocol is the first member because LoadFile casts This back to the double.
struct LoadFileDouble {
  EFI_LOAD_FILE_PROTOCOL protocol{LoadFile};
  std::vector<uint8_t> bytes;
  // Grows in step with paths, so entry i of both belongs to the same call. Calls that only ask for
  // the size are recorded too.
  std::vector<BOOLEAN> policies;
  std::vector<std::vector<uint8_t>> paths;
  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN policy,
                                    UINTN *size, VOID *buffer) {
    auto *self = reinterpret_cast<LoadFileDouble *>(This);
    self->policies.push_back(policy);
    // The path is copied because the caller's may be gone by the time the test compares it.
    self->paths.push_back(PathBytes(path));
    // A null buffer or one too small is answered with the size needed, so a caller that doesn't
    // know the size comes a second time with a buffer.
    if (buffer == nullptr || *size < self->bytes.size()) {
      *size = self->bytes.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, self->bytes.data(), self->bytes.size());
    *size = self->bytes.size();
    return EFI_SUCCESS;
  }
};

// A firmware volume that knows its files by GUID and holds at most a PE32 section for each. The
// protocol comes first for the cast in its functions, and its members other than ReadFile and
// ReadSection are null.
struct Fv2Double {
  EFI_FIRMWARE_VOLUME2_PROTOCOL protocol{};
  struct File {
    EFI_GUID name;
    std::vector<uint8_t> pe32;
  };
  std::vector<File> files;
  Fv2Double() {
    protocol.ReadFile = ReadFile;
    protocol.ReadSection = ReadSection;
  }
  // Only as LoadImage asks: without a buffer, whether the file is there.
  static EFI_STATUS EFIAPI ReadFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *name, VOID **buffer,
                                    UINTN *size, EFI_FV_FILETYPE *type, EFI_FV_FILE_ATTRIBUTES *attributes,
                                    UINT32 *authentication) {
    auto *self = reinterpret_cast<const Fv2Double *>(This);
    if (buffer != nullptr) return EFI_UNSUPPORTED;
    for (const File &file : self->files) {
      // The whole GUID is compared, so files whose names differ only in the last byte are kept
      // apart.
      if (std::memcmp(&file.name, name, sizeof(EFI_GUID)) != 0) continue;
      *size = file.pe32.size() + 64;
      *type = EFI_FV_FILETYPE_FREEFORM;
      *attributes = 0;
      *authentication = 0;
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI ReadSection(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *name,
                                       EFI_SECTION_TYPE type, UINTN instance, VOID **buffer, UINTN *size,
                                       UINT32 *authentication) {
    auto *self = reinterpret_cast<const Fv2Double *>(This);
    for (const File &file : self->files) {
      if (std::memcmp(&file.name, name, sizeof(EFI_GUID)) != 0) continue;
      // An empty pe32 stands for a file without that section: ReadFile finds the file and this
      // call doesn't. LoadImage then answers EFI_UNSUPPORTED, where a file missing altogether
      // gives EFI_NOT_FOUND.
      if (type != EFI_SECTION_PE32 || file.pe32.empty()) return EFI_NOT_FOUND;
      std::vector<uint8_t> data = file.pe32;
      // Only the form with a null *buffer is served, in which the callee allocates.
      if (instance != 0 || *buffer != nullptr) return EFI_INVALID_PARAMETER;
      // The buffer comes from the boot services' pool and belongs to the caller, who has to free
      // it. One left behind after a failed load would show among the blocks of the next Snapshot.
      DxeCore::Current()->BootServices()->AllocatePool(EfiBootServicesData, data.size(), buffer);
      std::memcpy(*buffer, data.data(), data.size());
      *size = data.size();
      *authentication = 0;
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
};

// A security policy that records what it is asked and gives the same answer until a test changes
// it. A test can therefore let one load pass and refuse the next without installing another
// policy.
struct SecurityDouble {
  EFI_SECURITY2_ARCH_PROTOCOL protocol{FileAuthentication};
  EFI_STATUS answer = EFI_SUCCESS;
  struct Call {
    std::vector<uint8_t> path;
    std::vector<uint8_t> file;
    BOOLEAN bootPolicy;
  };
  std::vector<Call> calls;
  static EFI_STATUS EFIAPI FileAuthentication(CONST EFI_SECURITY2_ARCH_PROTOCOL *This,
                                              CONST EFI_DEVICE_PATH_PROTOCOL *path, VOID *buffer, UINTN size,
                                              BOOLEAN bootPolicy) {
    // The protocol hands This over as const, but the doubles themselves are not const objects, so
    // the call may be recorded in them.
    auto *self = const_cast<SecurityDouble *>(reinterpret_cast<const SecurityDouble *>(This));
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    // Path and file are copied, because the buffers are the caller's and need not outlive this
    // call.
    self->calls.push_back({PathBytes(path), std::vector<uint8_t>(bytes, bytes + size), bootPolicy});
    return self->answer;
  }
};

class ImageTest : public ::testing::Test {
 protected:
  // Starts over with a new phone. Handles, interfaces and the value of bs from before the call
  // must not be used after it, which is why loops over cases boot first and load afterwards.
  void Boot(const Profile &profile) {
    // Destroys the old phone first. The assignment alone would construct the new one while the old
    // one still existed.
    phone_.reset();
    phone_ = std::make_unique<Phone>(profile);
    bs = phone_->SystemTable()->BootServices;
  }
  Phone &phone() { return *phone_; }
  // Gives null when the handle has no Loaded Image protocol or is no longer a handle, so tests
  // also use it to ask whether an image is still loaded.
  EFI_LOADED_IMAGE_PROTOCOL *Loaded(EFI_HANDLE image) {
    void *loaded = nullptr;
    return EFI_ERROR(bs->HandleProtocol(image, &gEfiLoadedImageProtocolGuid, &loaded))
               ? nullptr
               : static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(loaded);
  }
  // Loads with boot policy FALSE and the phone's own handle as parent. The const_cast only suits
  // the service's parameter type. With a path, the bytes still come from the buffer and the path
  // tells where they belong.
  EFI_STATUS LoadBuffer(const std::vector<uint8_t> &bytes, EFI_HANDLE *image, EFI_DEVICE_PATH_PROTOCOL *path = nullptr) {
    return bs->LoadImage(FALSE, phone().PhoneHandle(), path, const_cast<uint8_t *>(bytes.data()), bytes.size(), image);
  }
  // Makes a handle that carries the given device path and protocols, for LoadImage to find by the
  // path. The interfaces are plain pointers to the path's bytes and the doubles, so these must
  // stay alive and unmoved while the device is in use.
  EFI_HANDLE Device(std::vector<uint8_t> *path, std::vector<std::pair<const EFI_GUID *, void *>> protocols) {
    EFI_HANDLE handle = nullptr;
    protocols.insert(protocols.begin(), {&gEfiDevicePathProtocolGuid, path->data()});
    EXPECT_EQ(phone().core().InstallMultipleProtocolInterfaces(&handle, protocols), EFI_SUCCESS);
    return handle;
  }
  // The type of the memory-map descriptor that holds [base, base + size) whole, -1 when none does.
  int MapTypeOf(uint64_t base, uint64_t size) {
    UINTN mapSize = 0, key = 0, descSize = 0;
    UINT32 version = 0;
    // With a size of 0 the call can only report the size needed, and with it the descriptor size
    // used below.
    EXPECT_EQ(bs->GetMemoryMap(&mapSize, nullptr, &key, &descSize, &version), EFI_BUFFER_TOO_SMALL);
    // Room for eight more descriptors lets the second call succeed even if the map has grown since
    // the first.
    std::vector<uint8_t> map(mapSize + 8 * descSize);
    mapSize = map.size();
    EXPECT_EQ(bs->GetMemoryMap(&mapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &descSize,
                               &version),
              EFI_SUCCESS);
    // The step is the reported descriptor size, since UEFI allows it to be larger than the
    // structure.
    for (size_t at = 0; at + descSize <= mapSize; at += descSize) {
      EFI_MEMORY_DESCRIPTOR d;
      std::memcpy(&d, map.data() + at, sizeof d);
      // For base 0x5000 and size 0x2000, a descriptor at 0x4000 with 4 pages ends at 0x8000 and
      // holds the range. A range spread over two descriptors is held by neither and gives -1.
      if (d.PhysicalStart <= base && base + size <= d.PhysicalStart + d.NumberOfPages * 4096) {
        return static_cast<int>(d.Type);
      }
    }
    return -1;
  }
  // What the core and the memory model hold, to compare before and after a load that must leave nothing.
  struct Snapshot {
    std::vector<EFI_HANDLE> handles;
    std::vector<uint64_t> blocks;
    // The vectors are compared element by element, so the order counts as well as the content.
    bool operator==(const Snapshot &) const = default;
  };
  // Asks for the handle list twice, first for its size in bytes and then for the handles. Nothing
  // may be created between the two calls, or the buffer would be too small.
  Snapshot Take() {
    Snapshot snapshot;
    UINTN size = 0;
    EXPECT_EQ(bs->LocateHandle(AllHandles, nullptr, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    snapshot.handles.resize(size / sizeof(EFI_HANDLE));
    EXPECT_EQ(bs->LocateHandle(AllHandles, nullptr, nullptr, &size, snapshot.handles.data()), EFI_SUCCESS);
    for (const Memory::Block &block : phone().memory().Live()) snapshot.blocks.push_back(block.serial);
    return snapshot;
  }

  std::unique_ptr<Phone> phone_;
  EFI_BOOT_SERVICES *bs = nullptr;
};

// ---- The Loaded Image protocol by kind ----

TEST_F(ImageTest, TheLoadedImageProtocolGivesTheLoadedRangeAndTheMemoryTypesOfTheImagesKind) {
  struct Case {
    const char *image;
    uint16_t subsystem;
    EFI_GUID guid;  // as fixed in the probe's CMakeLists.txt
    EFI_MEMORY_TYPE code;
    EFI_MEMORY_TYPE data;
  } cases[] = {
      {"ImageProbe", 11, {0x54F21946, 0xC1F0, 0x44A8, {0x85, 0x48, 0xCC, 0x0A, 0x41, 0xC4, 0x00, 0xF9}},
       EfiBootServicesCode, EfiBootServicesData},
      {"ImageProbeApp", 10, {0x1EE58BF1, 0xE841, 0x46FB, {0xBC, 0x57, 0x0D, 0xC0, 0x03, 0x45, 0xEE, 0x14}},
       EfiLoaderCode, EfiLoaderData},
      {"ImageProbeRuntime", 12, {0x5BF93263, 0x3A3B, 0x4341, {0xB6, 0xCE, 0x05, 0x02, 0x07, 0x08, 0xE9, 0xC1}},
       EfiRuntimeServicesCode, EfiRuntimeServicesData},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.image);
    // The probe has to install its interface when it starts, because the last part of the loop
    // looks it up to get addresses inside the image.
    Boot(ProbePhone(IMAGE_PROBE_INSTALL));
    std::vector<uint8_t> file = ImageFile(c.image);
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(LoadBuffer(file, &image), EFI_SUCCESS);
    EFI_LOADED_IMAGE_PROTOCOL *loaded = Loaded(image);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->ImageCodeType, c.code);
    EXPECT_EQ(loaded->ImageDataType, c.data);
    EXPECT_EQ(loaded->ParentHandle, phone().PhoneHandle());
    EXPECT_EQ(loaded->SystemTable, phone().SystemTable());
    ImageLoader::Info info{};
    ASSERT_TRUE(phone().images().InfoOf(image, &info));
    EXPECT_EQ(info.subsystem, c.subsystem);
    EXPECT_EQ(std::memcmp(&info.guid, &c.guid, sizeof(EFI_GUID)), 0);

    // The range is whole pages and holds the image's code and globals: its entry and the probe interface.
    auto base = reinterpret_cast<uint64_t>(loaded->ImageBase);
    EXPECT_EQ(base % 4096, 0u);
    EXPECT_EQ(loaded->ImageSize % 4096, 0u);
    EXPECT_GE(loaded->ImageSize, 4096u);
    // The memory map lists the range with the image's code type, until the image goes.
    EXPECT_EQ(MapTypeOf(base, loaded->ImageSize), static_cast<int>(c.code));
    // The application is unloaded without being started, and its range must then be gone from the
    // map. The size is saved first because loaded points to data that goes with the image.
    if (c.subsystem == 10) {
      uint64_t size = loaded->ImageSize;
      ASSERT_EQ(bs->UnloadImage(image), EFI_SUCCESS);
      EXPECT_EQ(MapTypeOf(base, size), -1);
      continue;  // an application's interface goes with it when it returns
    }
    ASSERT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
    void *probe = phone().Locate(gImageProbeProtocolGuid);
    ASSERT_NE(probe, nullptr);
    // The interface stands for the image's data and Entry for its code. Both must lie in the
    // half-open range from the base to base + ImageSize.
    for (uint64_t inside : {reinterpret_cast<uint64_t>(probe),
                            reinterpret_cast<uint64_t>(static_cast<IMAGE_PROBE_PROTOCOL *>(probe)->Entry)}) {
      EXPECT_GE(inside, base);
      EXPECT_LT(inside, base + loaded->ImageSize);
    }
    phone().core().ClearErrors();
  }
}

TEST_F(ImageTest, ABufferWithoutAPathHasNoDeviceNorFilePathAndADevicePathProtocolWithoutInterface) {
  Boot(ProbePhone(0));
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadBuffer(ImageFile("ImageProbe"), &image), EFI_SUCCESS);
  EXPECT_EQ(Loaded(image)->DeviceHandle, nullptr);
  EXPECT_EQ(Loaded(image)->FilePath, nullptr);
  // The variable starts with its own address, so the null expected below proves that
  // HandleProtocol wrote it. The protocol is there although its interface is null.
  void *path = &path;
  EXPECT_EQ(bs->HandleProtocol(image, &gEfiLoadedImageDevicePathProtocolGuid, &path), EFI_SUCCESS);
  EXPECT_EQ(path, nullptr);
}

// The UEFI text answers EFI_NOT_FOUND for LoadImage without buffer and path; firmware answers
// EFI_INVALID_PARAMETER, and so does korsim.
TEST_F(ImageTest, LoadImageWithoutBufferAndPathIsAnInvalidParameter) {
  Boot(ProbePhone(0));
  // Taken before the call, so the refused load must leave the handles and the blocks just as they
  // were.
  Snapshot before = Take();
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(bs->LoadImage(FALSE, phone().PhoneHandle(), nullptr, nullptr, 0, &image), EFI_INVALID_PARAMETER);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(Take(), before);
}

// ---- StartImage, Exit and what stays loaded ----

TEST_F(ImageTest, StartImageReturnsTheEntrysStatusAndExitDataAndUnloadsApplicationsAndFailedImages) {
  const EFI_STATUS kTopBit = 0x80000000;  // an error only on 32-bit machines
  struct Case {
    const char *name;
    const char *image;
    uint64_t actions;
    EFI_STATUS status;
    bool exitData;    // StartImage hands exit data back
    bool staysLoaded;
  } cases[] = {
      {"a driver returning success", "ImageProbe", 0, EFI_SUCCESS, false, true},
      {"a driver returning an error", "ImageProbe", 0, EFI_UNSUPPORTED, false, false},
      {"a driver returning 0x80000000", "ImageProbe", 0, kTopBit, false, true},
      {"a runtime driver returning a warning", "ImageProbeRuntime", 0, EFI_WARN_UNKNOWN_GLYPH, false, true},
      {"an application returning success", "ImageProbeApp", 0, EFI_SUCCESS, false, false},
      {"an application returning an error", "ImageProbeApp", 0, EFI_NOT_READY, false, false},
      {"an application exiting with an error and data", "ImageProbeApp", IMAGE_PROBE_EXIT, EFI_ABORTED, true, false},
      // The UEFI text makes exit data valid only with an error status; firmware hands it back with
      // EFI_SUCCESS too, and so does korsim.
      {"an application exiting with success and data", "ImageProbeApp", IMAGE_PROBE_EXIT, EFI_SUCCESS, true, false},
      {"a driver exiting with an error and data", "ImageProbe", IMAGE_PROBE_EXIT, EFI_DEVICE_ERROR, true, false},
      {"a driver exiting with success and data", "ImageProbe", IMAGE_PROBE_EXIT, EFI_SUCCESS, true, true},
  };
  static const char16_t kText[] = u"probe exit";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Boot(ProbePhone(c.actions, c.status));
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(LoadBuffer(ImageFile(c.image), &image), EFI_SUCCESS);
    // Taken after the load, so that the later comparison of the blocks is about what the start
    // allocates and not about the load.
    Snapshot before = Take();
    // The size and the pointer start with values that are neither 0 nor null, so the cases without
    // exit data prove that StartImage clears both.
    UINTN size = 99;
    CHAR16 *data = reinterpret_cast<CHAR16 *>(&size);
    EXPECT_EQ(bs->StartImage(image, &size, &data), c.status);
    if (c.exitData) {
      ASSERT_NE(data, nullptr);
      // The text has 10 characters and a terminating zero, 22 bytes in all. The four bytes of
      // binary data after it bring the size to 26, which shows that the data isn't cut at the
      // zero.
      ASSERT_EQ(size, sizeof(kText) + 4);
      EXPECT_EQ(std::memcmp(data, kText, sizeof(kText)), 0);
      EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t *>(data) + sizeof(kText), "\xDE\xAD\xBE\xEF", 4), 0);
      EXPECT_EQ(bs->FreePool(data), EFI_SUCCESS) << "the caller frees the exit data";
    } else {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(size, 0u);
    }
    // The image's own exit-data buffer went with the exit: nothing allocated since the load stays.
    EXPECT_EQ(Take().blocks, before.blocks);
    EXPECT_EQ(Loaded(image) != nullptr, c.staysLoaded);
    EXPECT_EQ(phone().core().IsHandle(image), c.staysLoaded);
    ImageLoader::Info info{};
    // The loader still knows an image after it is unloaded, with loaded set to false, although its
    // handle is no longer valid in the core.
    ASSERT_TRUE(phone().images().InfoOf(image, &info));
    EXPECT_EQ(info.loaded, c.staysLoaded);
    EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_INVALID_PARAMETER) << "an image starts once";
    EXPECT_TRUE(phone().core().Errors().empty()) << phone().core().Errors().front();
  }
}

TEST_F(ImageTest, ExitAndUnloadImageOfAnImageThatNeverStartedUnloadIt) {
  for (bool viaExit : {true, false}) {
    SCOPED_TRACE(viaExit ? "Exit" : "UnloadImage");
    Boot(ProbePhone(0));
    Snapshot before = Take();
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(LoadBuffer(ImageFile("ImageProbe"), &image), EFI_SUCCESS);
    // Exit returns to its caller here, as no entry point is running that it could leave. It
    // answers EFI_SUCCESS for the unloading, not the EFI_ABORTED passed in.
    EXPECT_EQ(viaExit ? bs->Exit(image, EFI_ABORTED, 0, nullptr) : bs->UnloadImage(image), EFI_SUCCESS);
    EXPECT_FALSE(phone().core().IsHandle(image));
    // The first snapshot is from before the load, so load and unload together must leave no trace
    // in it.
    EXPECT_EQ(Take(), before);
    // Both calls get the handle of an image that is gone and have to refuse it.
    EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->UnloadImage(image), EFI_INVALID_PARAMETER);
  }
}

TEST_F(ImageTest, ExitOfAStartedImageThatIsNotRunningIsRefused) {
  Boot(ProbePhone(0));
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadBuffer(ImageFile("ImageProbe"), &image), EFI_SUCCESS);
  ASSERT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  // The driver's entry has already returned, so there is no StartImage call for Exit to end. The
  // refusal must also leave the driver loaded.
  EXPECT_EQ(bs->Exit(image, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_NE(Loaded(image), nullptr);
}

TEST_F(ImageTest, UnloadImageOfAStartedDriverCallsItsUnloadOrIsUnsupportedWithoutOne) {
  for (bool unloadable : {true, false}) {
    SCOPED_TRACE(unloadable ? "with Unload" : "without Unload");
    // The second flag makes the probe offer an Unload function. Without it a started driver can't
    // be unloaded, unlike one that never started.
    Boot(ProbePhone(IMAGE_PROBE_INSTALL | (unloadable ? IMAGE_PROBE_UNLOADABLE : 0)));
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(LoadBuffer(ImageFile("ImageProbe"), &image), EFI_SUCCESS);
    ASSERT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(bs->UnloadImage(image), unloadable ? EFI_SUCCESS : EFI_UNSUPPORTED);
    // Compares two truth values: the interface must be gone when the unload worked and still be
    // there when it was refused. The next check does the same for the Loaded Image protocol.
    EXPECT_EQ(phone().Locate(gImageProbeProtocolGuid) == nullptr, unloadable);
    EXPECT_EQ(Loaded(image) == nullptr, unloadable);
    EXPECT_TRUE(phone().core().Errors().empty()) << phone().core().Errors().front();
  }
}

// ---- What an unloaded image leaves behind ----

TEST_F(ImageTest, AnUnloadedImagesEventsAndInterfacesAreReportedAndNothingElse) {
  // Each probe started on this phone installs its interface and sets a timer, the driver as well
  // as the application.
  Boot(ProbePhone(IMAGE_PROBE_INSTALL | IMAGE_PROBE_TIMER));
  // A driver of the same code stays loaded: its timer and protocol point into its own range, not the app's.
  EFI_HANDLE driver = nullptr;
  ASSERT_EQ(LoadBuffer(ImageFile("ImageProbe"), &driver), EFI_SUCCESS);
  ASSERT_EQ(bs->StartImage(driver, nullptr, nullptr), EFI_SUCCESS);
  // The host's own timer and interface lie outside every image.
  EFI_EVENT hostTimer = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &hostTimer), EFI_SUCCESS);
  // The period counts units of 100 ns, so 10000 is 1 ms. The event has no notify function or
  // context, and null pointers are never counted as inside an image.
  ASSERT_EQ(bs->SetTimer(hostTimer, TimerPeriodic, 10000), EFI_SUCCESS);

  EFI_HANDLE app = nullptr;
  ASSERT_EQ(LoadBuffer(ImageFile("ImageProbeApp"), &app), EFI_SUCCESS);
  const std::string name = phone().images().NameOf(app);
  ASSERT_EQ(bs->StartImage(app, nullptr, nullptr), EFI_SUCCESS);
  std::vector<std::string> errors = phone().core().Errors();
  // The application's one timer event gives two errors, for its notify function and its context,
  // and its interface gives the third. Events are searched before handles, so the order is fixed
  // and the checks below can go by index.
  ASSERT_EQ(errors.size(), 3u);
  const std::string prefix = name + " was unloaded but ";
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The address after "0x" differs between runs and is left out.
  EXPECT_EQ(errors[0].rfind(prefix + "armed timer event 0x", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("still has its notify function in it"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("still has its notify context in it"), std::string::npos) << errors[1];
  EXPECT_EQ(errors[2].rfind(prefix + "handle 0x", 0), 0u) << errors[2];
  EXPECT_NE(errors[2].find("still carries protocol 5E1C7A90-2B4D-4F83-9C61-0A7E3BD24815 with its interface in it"),
            std::string::npos)
      << errors[2];
  // The app's timer still fires, as it would on the phone, where its freed pages keep their bytes: the host
  // keeps the code mapped rather than fault on it.
  EXPECT_EQ(bs->Stall(50000), EFI_SUCCESS);
  EXPECT_EQ(phone().core().Errors().size(), 3u);
}

// ---- Loads that fail leave nothing ----

TEST_F(ImageTest, AnImageThatFailsToLoadLeavesNoHandlePagesPoolOrProtocol) {
  std::vector<uint8_t> good = ImageFile("ImageProbe");
  auto withMachine = [&](uint16_t machine) {
    std::vector<uint8_t> bytes = good;
    // The machine field follows the 16 identification bytes and the 2-byte type, which puts it at
    // offset 18.
    std::memcpy(bytes.data() + 18, &machine, 2);
    return bytes;
  };
  auto truncated = [&](size_t size) { return std::vector<uint8_t>(good.begin(), good.begin() + size); };
  // The end of the file's loaded segments (debug sections follow them).
  Elf64_Ehdr header;
  std::memcpy(&header, good.data(), sizeof(header));
  // The greatest file offset that a loaded segment reaches. Cutting the file one byte before it
  // leaves the headers whole but makes a segment reach past the end, which CheckModule refuses.
  size_t loadedEnd = 0;
  for (unsigned i = 0; i < header.e_phnum; i++) {
    Elf64_Phdr segment;
    std::memcpy(&segment, good.data() + header.e_phoff + i * sizeof(segment), sizeof(segment));
    if (segment.p_type == PT_LOAD) loadedEnd = std::max<size_t>(loadedEnd, segment.p_offset + segment.p_filesz);
  }
  std::vector<uint8_t> noEntry = good;  // the entry's name in the symbol strings changed
  const std::string entryName = "_ModuleEntryPoint";
  auto at = std::search(noEntry.begin(), noEntry.end(), entryName.begin(), entryName.end());
  ASSERT_NE(at, noEntry.end());
  // One letter is changed in place, so that the length and all offsets in the file stay as they
  // were. The image still passes the header checks and only the lookup of its entry point fails,
  // hence EFI_LOAD_ERROR and not EFI_UNSUPPORTED.
  at[entryName.size() - 1] = 'X';
  std::vector<uint8_t> noPhdrs = good;
  // Sets all eight bytes of the field, which starts at offset 32. The offset becomes the largest
  // 64-bit value, which would wrap in a check that added to it.
  std::memset(noPhdrs.data() + 32, 0xFF, 8);  // e_phoff past the file
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    EFI_STATUS security;  // the policy's answer (EFI_SUCCESS: no policy)
    EFI_STATUS expected;
  } cases[] = {
      // Firmware answers EFI_UNSUPPORTED, not EFI_LOAD_ERROR, for an image it cannot take the headers of
      // (junk, cut short): korsim answers alike, and keeps EFI_LOAD_ERROR for an image that maps and is broken.
      {"garbage", std::vector<uint8_t>(64, 0x5A), EFI_SUCCESS, EFI_UNSUPPORTED},
      {"a header cut short", truncated(40), EFI_SUCCESS, EFI_UNSUPPORTED},
      {"program headers outside the file", noPhdrs, EFI_SUCCESS, EFI_UNSUPPORTED},
      {"the last segment cut short", truncated(loadedEnd - 1), EFI_SUCCESS, EFI_UNSUPPORTED},
      {"an entry point that is not there", noEntry, EFI_SUCCESS, EFI_LOAD_ERROR},
      {"another machine", withMachine(183 /* AArch64 */), EFI_SUCCESS, EFI_UNSUPPORTED},
      {"a PE image", {'M', 'Z', 0x90, 0, 3, 0, 0, 0}, EFI_SUCCESS, EFI_UNSUPPORTED},
      {"an image the policy refuses", good, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Boot(ProbePhone(0));
    SecurityDouble security;
    security.answer = c.security;
    EFI_HANDLE policy = nullptr;
    // The policy is installed only for the case that it refuses, so the other cases run without
    // one. It must be in place before the snapshot, or its handle would count as left over.
    if (c.security != EFI_SUCCESS) {
      ASSERT_EQ(phone().core().InstallProtocolInterface(&policy, gEfiSecurity2ArchProtocolGuid, &security),
                EFI_SUCCESS);
    }
    Snapshot before = Take();
    // The snapshot compares handles but not what they carry, so the handles with this protocol are
    // counted separately.
    size_t handles = phone().core().HandlesWith(gEfiLoadedImageDevicePathProtocolGuid).size();
    EFI_HANDLE image = nullptr;
    EXPECT_EQ(LoadBuffer(c.bytes, &image), c.expected);
    // The variable was null before the call and must still be: a failed load hands out no handle.
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(Take(), before);
    EXPECT_EQ(phone().core().HandlesWith(gEfiLoadedImageDevicePathProtocolGuid).size(), handles);
  }
}

TEST_F(ImageTest, APoolFailureWhileLoadingLeavesNothing) {
  Boot(ProbePhone(0));
  std::vector<uint8_t> path = Path({VendorNode(1), FileNode(u"probe.so")});
  Snapshot before = Take();
  // The first copy, that of the whole path, succeeds, so the failure comes when there is already
  // something to undo.
  phone().memory().FailPoolAllocation(2);  // the second path copy (FilePath)
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(LoadBuffer(ImageFile("ImageProbe"), &image, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data())),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(image, nullptr);
  // The copy made before the failure has to be freed, and the image's handle must be gone or never
  // have been made.
  EXPECT_EQ(Take(), before);
}

TEST_F(ImageTest, TheSecurityPolicySeesPathFileAndBootPolicyAndAViolationLoadsWithoutStarting) {
  Boot(ProbePhone(0));
  SecurityDouble security;
  EFI_HANDLE policy = nullptr;
  ASSERT_EQ(phone().core().InstallProtocolInterface(&policy, gEfiSecurity2ArchProtocolGuid, &security), EFI_SUCCESS);
  std::vector<uint8_t> file = ImageFile("ImageProbe");
  SfsDouble fs;
  fs.files[u"probe.so"] = file;
  std::vector<uint8_t> devicePath = Path({VendorNode(2)});
  // The device's path is the first node of the path loaded below, which is how LoadImage finds
  // this file system.
  Device(&devicePath, {{&gEfiSimpleFileSystemProtocolGuid, &fs}});
  std::vector<uint8_t> path = Path({VendorNode(2), FileNode(u"probe.so")});

  EFI_HANDLE image = nullptr;
  // There is no source buffer, so the file is read through the device. Boot policy is TRUE here,
  // while LoadBuffer passes FALSE, so the check below shows that the value reaches the policy.
  ASSERT_EQ(bs->LoadImage(TRUE, phone().PhoneHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                          nullptr, 0, &image),
            EFI_SUCCESS);
  ASSERT_EQ(security.calls.size(), 1u);
  EXPECT_EQ(security.calls[0].path, path);
  // The policy must get the file's bytes as they are on the volume, not the image after it was
  // mapped.
  EXPECT_EQ(security.calls[0].file, file);
  EXPECT_EQ(security.calls[0].bootPolicy, TRUE);

  security.answer = EFI_SECURITY_VIOLATION;
  image = nullptr;
  ASSERT_EQ(LoadBuffer(file, &image), EFI_SECURITY_VIOLATION);
  // Unlike a refusal with EFI_ACCESS_DENIED, this status still hands out a handle, and the caller
  // has to unload it.
  ASSERT_NE(image, nullptr);
  EXPECT_NE(Loaded(image), nullptr);
  // This load had a buffer and no path, so the policy was given a null path, which PathBytes turns
  // into an empty vector.
  EXPECT_TRUE(security.calls.back().path.empty());
  EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SECURITY_VIOLATION);
  // The image never ran, so it can be unloaded without an Unload function of its own.
  EXPECT_EQ(bs->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(Loaded(image), nullptr);
}

// ---- LoadImage from a device path ----

TEST_F(ImageTest, LoadImageReadsTheFileThroughTheDeviceOnThePath) {
  // The four GUIDs differ only in their last byte, so a lookup that compared less than the whole
  // GUID would take the wrong file.
  const EFI_GUID kFile = {0x3D4A9E21, 0x7B0C, 0x4E5F, {0xA1, 0x92, 0x6C, 0x0D, 0x84, 0x5B, 0x17, 0xE3}};
  const EFI_GUID kOther = {0x3D4A9E21, 0x7B0C, 0x4E5F, {0xA1, 0x92, 0x6C, 0x0D, 0x84, 0x5B, 0x17, 0xE4}};
  const EFI_GUID kRaw = {0x3D4A9E21, 0x7B0C, 0x4E5F, {0xA1, 0x92, 0x6C, 0x0D, 0x84, 0x5B, 0x17, 0xE6}};
  const EFI_GUID kMissing = {0x3D4A9E21, 0x7B0C, 0x4E5F, {0xA1, 0x92, 0x6C, 0x0D, 0x84, 0x5B, 0x17, 0xE5}};
  enum Kind { kSfs, kLoadFile2, kLoadFile, kFv, kPathOnly };
  struct Case {
    const char *name;
    Kind kind;
    std::vector<std::vector<uint8_t>> rest;  // the nodes past the device's path
    BOOLEAN bootPolicy;
    EFI_STATUS expected;
    // Has a default so that only the two damaged cases need to name it.
    bool damaged = false;
  } cases[] = {
      {"a file at a file system's root", kSfs, {FileNode(u"probe.so")}, FALSE, EFI_SUCCESS},
      {"a file in a folder, one node each", kSfs, {FileNode(u"\\EFI"), FileNode(u"probe.so")}, FALSE, EFI_SUCCESS},
      {"a file system with boot policy", kSfs, {FileNode(u"probe.so")}, TRUE, EFI_SUCCESS},
      {"a missing file", kSfs, {FileNode(u"missing.so")}, FALSE, EFI_NOT_FOUND},
      {"the volume itself", kSfs, {}, FALSE, EFI_NOT_FOUND},
      {"a damaged file", kSfs, {FileNode(u"probe.so")}, FALSE, EFI_UNSUPPORTED, true},
      {"load file 2", kLoadFile2, {FileNode(u"probe.so")}, FALSE, EFI_SUCCESS},
      {"load file 2 asked with boot policy", kLoadFile2, {FileNode(u"probe.so")}, TRUE, EFI_NOT_FOUND},
      {"load file with boot policy", kLoadFile, {}, TRUE, EFI_SUCCESS},
      {"load file without boot policy", kLoadFile, {FileNode(u"probe.so")}, FALSE, EFI_SUCCESS},
      {"a volume file by GUID", kFv, {FvFileNode(kFile)}, FALSE, EFI_SUCCESS},
      // Firmware does not resolve a file-name node on a volume through the files' UI sections: korsim does
      // as firmware does, so a driver that relies on it fails here as it would on the phone.
      {"a volume file by its UI name", kFv, {FileNode(u"ImageProbe")}, FALSE, EFI_NOT_FOUND},
      {"a volume file missing", kFv, {FvFileNode(kMissing)}, FALSE, EFI_NOT_FOUND},
      {"a volume file without a PE32 section", kFv, {FvFileNode(kRaw)}, FALSE, EFI_UNSUPPORTED},
      {"a damaged volume file", kFv, {FvFileNode(kFile)}, FALSE, EFI_UNSUPPORTED, true},
      {"a device without any way to read files", kPathOnly, {FileNode(u"probe.so")}, FALSE, EFI_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Boot(ProbePhone(0));
    // The damaged file can be read in full but doesn't start with the ELF magic. Those loads
    // therefore fail in the image check, with EFI_UNSUPPORTED, and not in finding the file.
    std::vector<uint8_t> file = c.damaged ? std::vector<uint8_t>(4096, 0x11) : ImageFile("ImageProbe");
    SfsDouble fs;
    fs.files[u"probe.so"] = file;
    fs.files[u"EFI\\probe.so"] = file;
    LoadFileDouble loadFile;
    loadFile.bytes = file;
    Fv2Double fv;
    // kFile is last, so the lookup has to pass over two other files. Taking the first one instead
    // would load 16 zero bytes and fail.
    fv.files = {{kOther, std::vector<uint8_t>(16, 0)}, {kRaw, {}}, {kFile, file}};  // kRaw: no PE32 section
    std::vector<uint8_t> devicePath = Path({VendorNode(3)});
    std::vector<std::pair<const EFI_GUID *, void *>> protocols;
    // One kind of protocol is installed for each case. With kPathOnly the list stays empty, and
    // the device has nothing but its path.
    if (c.kind == kSfs) protocols = {{&gEfiSimpleFileSystemProtocolGuid, &fs}};
    if (c.kind == kLoadFile2) protocols = {{&gEfiLoadFile2ProtocolGuid, &loadFile}};
    if (c.kind == kLoadFile) protocols = {{&gEfiLoadFileProtocolGuid, &loadFile}};
    if (c.kind == kFv) protocols = {{&gEfiFirmwareVolume2ProtocolGuid, &fv}};
    EFI_HANDLE device = Device(&devicePath, protocols);

    // The expected remainder of the path: the case's nodes and an end node. It is what Load File
    // must be given and what the image's FilePath must hold.
    std::vector<uint8_t> rest;
    for (const auto &node : c.rest) rest.insert(rest.end(), node.begin(), node.end());
    std::vector<uint8_t> end = EndNode();
    rest.insert(rest.end(), end.begin(), end.end());
    // Drops the device path's 4-byte end node so that the path can go on. The 24 bytes become 20,
    // and the node for "probe.so" with an end node adds 26, which makes 46.
    std::vector<uint8_t> path(devicePath.begin(), devicePath.end() - 4);
    path.insert(path.end(), rest.begin(), rest.end());

    Snapshot before = Take();
    EFI_HANDLE image = nullptr;
    EXPECT_EQ(bs->LoadImage(c.bootPolicy, phone().PhoneHandle(),
                            reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), nullptr, 0, &image),
              c.expected);
    EXPECT_EQ(fs.open, 0) << "every file opened is closed";
    if (c.kind == kLoadFile || c.kind == kLoadFile2) {
      // Covers each recorded call, whether it asked for the size or for the data. With no calls
      // the loop checks nothing, so it suits the case where Load File 2 is not to be used.
      for (size_t i = 0; i < loadFile.policies.size(); i++) {
        EXPECT_EQ(loadFile.policies[i], c.bootPolicy);
        EXPECT_EQ(loadFile.paths[i], rest) << "Load File gets the path past its device";
      }
    }
    if (c.expected != EFI_SUCCESS) {
      EXPECT_EQ(image, nullptr);
      // A failed load must also free whatever was read before it failed, such as the buffer that
      // ReadSection allocated.
      EXPECT_EQ(Take(), before);
      continue;
    }
    EFI_LOADED_IMAGE_PROTOCOL *loaded = Loaded(image);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->DeviceHandle, device);
    EXPECT_EQ(PathBytes(loaded->FilePath), rest);
    // The right side is where the remainder starts in the caller's own path. FilePath must have
    // the same bytes at another address, so that the caller may free its path after the load.
    EXPECT_NE(static_cast<void *>(loaded->FilePath), static_cast<void *>(path.data() + path.size() - rest.size()));
    void *whole = nullptr;
    ASSERT_EQ(bs->HandleProtocol(image, &gEfiLoadedImageDevicePathProtocolGuid, &whole), EFI_SUCCESS);
    EXPECT_EQ(PathBytes(whole), path);
    EXPECT_NE(whole, static_cast<void *>(path.data())) << "the protocol holds a copy";
    EXPECT_EQ(bs->UnloadImage(image), EFI_SUCCESS);
    EXPECT_EQ(Take(), before) << "unloading frees the path copies";
  }
}

TEST_F(ImageTest, ABufferLoadedWithAPathNamesTheDeviceOnThePath) {
  Boot(ProbePhone(0));
  // The file system has no files, so a load that went to the device instead of the buffer would
  // fail.
  SfsDouble fs;
  std::vector<uint8_t> devicePath = Path({VendorNode(4)});
  EFI_HANDLE device = Device(&devicePath, {{&gEfiSimpleFileSystemProtocolGuid, &fs}});
  std::vector<uint8_t> path = Path({VendorNode(4), FileNode(u"probe.so")});
  Snapshot before = Take();
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadBuffer(ImageFile("ImageProbe"), &image, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data())),
            EFI_SUCCESS);
  EXPECT_EQ(Loaded(image)->DeviceHandle, device);
  // The device's node is taken off the front, and the file's node and the end node remain.
  EXPECT_EQ(PathBytes(Loaded(image)->FilePath), Path({FileNode(u"probe.so")}));
  EXPECT_EQ(bs->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(Take(), before) << "unloading frees the path copies";
}

}  // namespace
}  // namespace korsim

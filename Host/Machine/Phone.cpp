/*
 * Assembles one simulated machine, runs its boot and ends the process with the outcome. The
 * constructor builds the core, loader and actors, publishes the UEFI tables, sets the halt rules
 * and installs the models. Boot then starts the dispatch list image by image and calls the BDS
 * entry. Register accesses go through the MMIO functions to mapped devices, fixed regions through
 * MapPhysical and PhysToPtr. A missing image, a bus fault and a halt rule all lead to End, which
 * does not return.
 */
#include "Phone.h"

#include <Protocol/AbSlot.h>
#include <Protocol/KorPartition.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <Guid/EventGroup.h>
#include <Pi/PiDxeCis.h>
#include <Library/CpuLib.h>
#include <Protocol/Bds.h>
#include <KorPcd.h>

#include "Ddr.h"
#include "Image/ImageLoader.h"

namespace korsim {

namespace {

Phone *gPhone = nullptr;

EFI_GUID kHobListGuid = EFI_HOB_LIST_GUID;
EFI_GUID kDxeServicesGuid = DXE_SERVICES_TABLE_GUID;
EFI_GUID kStatusCodeGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;

// Runtime services that are not variables; the clock, reset and monotonic-counter models fill in theirs.
EFI_STATUS EFIAPI RtSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtConvertPointer(UINTN, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtUpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtQueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
  return EFI_UNSUPPORTED;
}

// A file that cannot be opened gives an empty vector, the same as an empty file; RunImage takes
// either as not found.
std::vector<uint8_t> ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The profile's DDR at its addresses; a range the host cannot map there ends korsim with the reason.
Memory PhoneMemory(const Profile &profile) {
  // memory_ is built in the constructor's initializer list, so the exception has to become a
  // message and exit status 1 here, before the constructor body runs.
  try {
    return Memory(DdrRanges(profile));
  } catch (const std::runtime_error &error) {
    std::fprintf(stderr, "korsim: %s\n", error.what());
    std::exit(kExitUsage);
  }
}

}  // namespace

// profile_ is declared first, so clock_, memory_ and rngState_ read the profile already moved into
// it. The seed gets its lowest bit set because a xorshift generator started at 0 yields only
// zeros: seed 0 becomes 1, and seeds 2 and 3 both start at 3.
Phone::Phone(Profile profile)
    : profile_(std::move(profile)),
      clock_(profile_.counterHz),
      memory_(PhoneMemory(profile_)),
      rngState_(profile_.randomSeed | 1) {
  if (gPhone != nullptr) {
    std::fprintf(stderr, "korsim: only one simulated phone may exist at a time\n");
    std::abort();
  }
  gPhone = this;
  clock_.SetProperties(profile_.counterHz, profile_.counterStart, profile_.counterEnd);
  core_ = std::make_unique<DxeCore>(memory_, clock_);
  images_ = std::make_unique<ImageLoader>(*this);
  actors_ = std::make_unique<Actors>(*this);
  core_->SetImageService(images_.get());
  variables_.MakeCurrent();
  platform_.MakeCurrent();
  statusCodes_.MakeCurrent();
  if (!profile_.dir.empty()) {
    std::string error;
    std::filesystem::path store = profile_.dir / profile_.variableStore;
    if (std::filesystem::exists(store) && !variables_.Load(store, &error)) {
      std::fprintf(stderr, "korsim: %s\n", error.c_str());
      std::exit(kExitUsage);
    }
  }
  core_->OnExitBootServices = [this] { variables_.SetBootServicesExited(true); };

  BuildRuntimeServices();
  BuildSystemTable();

  // What the earlier boot stages leave: the HOB list (the models add to it) and the DXE services table.
  core_->BootServices()->InstallConfigurationTable(&kHobListGuid, hobs_.Start());
  core_->BootServices()->InstallConfigurationTable(&kDxeServicesGuid, core_->DxeServices());

  // Platform services present on every phone.
  core_->BootServices()->InstallProtocolInterface(&phoneHandle_, &kStatusCodeGuid, EFI_NATIVE_INTERFACE,
                                                 statusCodes_.Protocol());
  // The phone's handle stands for the DXE core's own image (the parent of the images it loads).
  core_->SetCoreImageHandle(phoneHandle_);

  // The halt rules of the scheduler end the boot; the ceiling is the profile's.
  Scheduler &scheduler = clock_.scheduler();
  scheduler.SetHaltBound(clock_.MicrosecondsToTicks(kDefaultHaltBoundUs));
  scheduler.SetCeiling(clock_.Now(), clock_.MicrosecondsToTicks(profile_.timeLimitMs * 1000));
  // Starts the progress window at the present tick instead of 0. With a clock at 5000 ticks and a
  // bound of 1000, the first poll would otherwise count as 5000 ticks without progress and could
  // end the boot.
  scheduler.Progress(clock_.Now());
  scheduler.SetHaltHandler([this](Scheduler::HaltKind kind, const std::string &what) {
    std::string image = RunningImage();
    if (kind == Scheduler::HaltKind::Ceiling) {
      End({Outcome::Kind::Halted, "virtual time limit reached" + (image.empty() ? std::string() : " in " + image)});
    }
    End({Outcome::Kind::Halted, (image.empty() ? std::string("the boot") : image) + " polls " + what +
                                    " and nothing can change it"});
  });

  // Models hear of every protocol installed, so that one can react to what an image provides.
  core_->OnProtocolInstalled = [this](EFI_HANDLE handle, const EFI_GUID &protocol, void *interface) {
    // A model enters models_ only after its install returns, so it is not told of protocols
    // installed during that call; the models before it are.
    for (auto &entry : models_) entry.second->OnProtocolInstalled(protocol, interface, handle);
  };

  // The device models, in the registry's order.
  for (const ModelType *type : RegisteredModels()) {
    if (type->install == nullptr) continue;
    std::unique_ptr<Model> model = type->install(*this, profile_.ModelSettingsFor(type->name));
    if (model != nullptr) models_.emplace_back(type->name, std::move(model));
  }

  // The core's firmware-volume driver, with the volumes the models handed over in FV HOBs.
  core_->StartFirmwareVolumes(hobs_.Start(), [this](uint64_t address) { return PhysToPtr(address); });
}

// The core outlives the loader, actors and models, and the regions are unmapped last, when none of
// these can still use them. A boot that finishes through End does not get here, since _exit runs
// no destructors.
Phone::~Phone() {
  images_.reset();
  actors_.reset();
  models_.clear();
  core_.reset();
  for (const Region &region : regions_) {
    munmap(region.host, region.size);
  }
  gPhone = nullptr;
}

Phone *Phone::Current() { return gPhone; }

void Phone::BuildRuntimeServices() {
  runtime_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  runtime_.Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  runtime_.Hdr.HeaderSize = sizeof(runtime_);
  runtime_.SetVirtualAddressMap = RtSetVirtualAddressMap;
  runtime_.ConvertPointer = RtConvertPointer;
  Variables::FillRuntimeServices(&runtime_);
  runtime_.UpdateCapsule = RtUpdateCapsule;
  runtime_.QueryCapsuleCapabilities = RtQueryCapsuleCapabilities;
  UINT32 crc = 0;
  // The header's CRC32 field is still zero here, as the UEFI checksum rule requires of a table
  // being summed; the result is stored only afterwards.
  core_->BootServices()->CalculateCrc32(&runtime_, sizeof(runtime_), &crc);
  runtime_.Hdr.CRC32 = crc;
}

void Phone::BuildSystemTable() {
  static CHAR16 vendor[] = u"korsim";
  systemTable_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  systemTable_.Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  systemTable_.Hdr.HeaderSize = sizeof(systemTable_);
  systemTable_.FirmwareVendor = vendor;
  systemTable_.FirmwareRevision = 0x00010000;
  systemTable_.RuntimeServices = &runtime_;
  systemTable_.BootServices = core_->BootServices();
  core_->AttachSystemTable(&systemTable_);
}

std::filesystem::path Phone::ImageDir() {
  const char *dir = std::getenv("KORSIM_IMAGE_DIR");
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : std::filesystem::path(KORSIM_DEFAULT_IMAGE_DIR);
}

bool Phone::CheckImages(const Profile &profile, std::string *error) {
  std::filesystem::path dir = ImageDir();
  std::error_code ec;
  bool any = false;
  // With the error-code overloads a missing or unreadable folder does not throw: the loop ends and
  // the folder is reported as holding no images. One .so file is enough to stop looking.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".so" && it->is_regular_file(ec)) {
      any = true;
      break;
    }
  }
  if (!any) {
    *error = "the image folder " + dir.string() + " holds no images (<Name>.so)";
    return false;
  }
  for (const std::string &name : profile.dispatch) {
    if (!std::filesystem::is_regular_file(dir / (name + ".so"), ec)) {
      *error = "image " + name + " of the dispatch list is not in the image folder " + dir.string();
      return false;
    }
  }
  return true;
}

// Without a stream, messages are dropped. Each one is flushed at once because End leaves through
// _exit, which would lose buffered text.
void Phone::HostLog(const char *format, ...) {
  if (hostLog_ == nullptr) {
    return;
  }
  va_list args;
  va_start(args, format);
  std::vfprintf(hostLog_, format, args);
  va_end(args);
  std::fflush(hostLog_);
}

// Only a missing file or a failed load comes back as an error. An entry that fails is logged and
// stored in *entryStatus, and the call still returns EFI_SUCCESS, so Boot goes on to the next
// image.
EFI_STATUS Phone::RunImage(const std::string &name, EFI_STATUS *entryStatus) {
  std::filesystem::path file = ImageDir() / (name + ".so");
  std::vector<uint8_t> bytes = ReadFile(file);
  if (bytes.empty()) {
    HostLog("korsim: image %s not found at %s\n", name.c_str(), file.c_str());
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = images_->LoadNamed(name, bytes, &handle);
  if (EFI_ERROR(status)) {
    return status;
  }
  HostLog("korsim: starting %s\n", name.c_str());
  EFI_STATUS result = core_->BootServices()->StartImage(handle, nullptr, nullptr);
  if (entryStatus != nullptr) {
    *entryStatus = result;
  }
  if (EFI_ERROR(result)) {
    // StartImage has unloaded it.
    HostLog("korsim: %s returned error 0x%llx and was unloaded\n", name.c_str(),
            static_cast<unsigned long long>(result));
  } else {
    HostLog("korsim: %s started\n", name.c_str());
  }
  for (const auto &[modelName, model] : models_) model->OnImageStarted(name);
  return EFI_SUCCESS;
}

void *Phone::Locate(const EFI_GUID &guid) { return core_->Locate(guid); }

std::string Phone::RunningImage() const { return images_->RunningImage(); }

void Phone::MapDevice(uint64_t base, uint64_t size, MmioDevice *device) { devices_[base] = {size, device}; }

static const char *kWidthNames[] = {"", "8-bit", "16-bit", "", "32-bit", "", "", "", "64-bit"};

// Finds the block with the highest base not above the address: upper_bound gives the first base
// beyond it, and one step back is the candidate. The whole access must fit. With a block at 0x1000
// of size 0x100, a 4-byte read at 0x10FC ends at 0x1100 and reaches offset 0xFC; one at 0x10FE
// would end at 0x1102 and is a bus fault.
uint64_t Phone::MmioRead(uint64_t address, unsigned width) {
  auto it = devices_.upper_bound(address);
  if (it != devices_.begin()) {
    --it;
    if (address + width <= it->first + it->second.first) {
      return it->second.second->Read(address - it->first, width);
    }
  }
  char text[96];
  std::snprintf(text, sizeof(text), "bus fault: %s MMIO read of unmapped address 0x%llx", kWidthNames[width & 15],
                static_cast<unsigned long long>(address));
  End({Outcome::Kind::Halted, text});
}

void Phone::MmioWrite(uint64_t address, unsigned width, uint64_t value) {
  auto it = devices_.upper_bound(address);
  if (it != devices_.begin()) {
    --it;
    if (address + width <= it->first + it->second.first) {
      it->second.second->Write(address - it->first, width, value);
      return;
    }
  }
  char text[128];
  std::snprintf(text, sizeof(text), "bus fault: %s MMIO write of 0x%llx to unmapped address 0x%llx",
                kWidthNames[width & 15], static_cast<unsigned long long>(value),
                static_cast<unsigned long long>(address));
  End({Outcome::Kind::Halted, text});
}

void *Phone::MapPhysical(uint64_t base, uint64_t size) {
  // Widens the request to whole 4 KiB pages. Base 0x80001234 with size 0x100 gives page base
  // 0x80001000 and length 0x1000, and the returned pointer adds the offset 0x234 back.
  uint64_t pageBase = base & ~uint64_t{0xFFF};
  uint64_t length = ((base + size + 0xFFF) & ~uint64_t{0xFFF}) - pageBase;
  // A region in DDR is DDR the earlier stage kept for itself: reserved in the memory map, zeroed.
  if (memory_.InDdr(pageBase, length)) {
    if (memory_.ReserveEarlyRange(pageBase, length, EfiReservedMemoryType, "the earlier stages")) {
      std::memset(reinterpret_cast<void *>(pageBase), 0, length);
    }
    // DDR is used at its own address, so no Region is recorded and the destructor's unmap loop
    // does not touch it.
    return reinterpret_cast<void *>(base);
  }
  // MAP_FIXED_NOREPLACE makes mmap fail where plain MAP_FIXED would silently replace an existing
  // mapping. Kernels that do not know the flag treat the address as a hint and may return another
  // one, which is why the result is also compared with pageBase.
  void *host = mmap(reinterpret_cast<void *>(pageBase), length, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  bool identity = host != MAP_FAILED && reinterpret_cast<uint64_t>(host) == pageBase;
  if (!identity) {
    if (host != MAP_FAILED) {
      munmap(host, length);
    }
    // The address is taken on this host (the sanitizer's shadow, or the program itself): place it elsewhere.
    host = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (host == MAP_FAILED) {
      std::fprintf(stderr, "korsim: cannot map physical region 0x%llx\n", static_cast<unsigned long long>(base));
      std::abort();
    }
  }
  regions_.push_back({pageBase, length, host, identity});
  return static_cast<uint8_t *>(host) + (base - pageBase);
}

void *Phone::PhysToPtr(uint64_t address) {
  for (const Region &region : regions_) {
    // Subtracting first avoids overflow for a region that ends at the top of the address space,
    // where base + size would wrap to 0.
    if (address >= region.base && address - region.base < region.size) {
      return static_cast<uint8_t *>(region.host) + (address - region.base);
    }
  }
  // Everything else the images see (pool, pages, HOBs, tables) already lives at its host address.
  return reinterpret_cast<void *>(address);
}

void Phone::SecureMonitorCall(UINTN args[8]) {
  if (args[0] == ARM_SMC_ID_TRNG_RND64 && args[1] == 64) {
    // A deterministic generator seeded by the profile, so boots repeat exactly.
    rngState_ ^= rngState_ << 13;
    rngState_ ^= rngState_ >> 7;
    rngState_ ^= rngState_ << 17;
    // Status 0 is success. The 64 bits go in the last of the three result registers, where the
    // TRNG interface puts the lowest bits, and the other two are zero.
    args[0] = 0;
    args[1] = 0;
    args[2] = 0;
    args[3] = rngState_;
    return;
  }
  args[0] = static_cast<UINTN>(-1);  // NOT_SUPPORTED
}

// What the next stage does first, until a boot manager exists: it finds the OS's logical partitions of the
// active slot through the A/B service.
void Phone::FindOsPartitions() {
  auto *ab = static_cast<AbSlotProtocol *>(Locate(gAbSlotProtocolGuid));
  auto *parts = static_cast<KorPartitionProtocol *>(Locate(gKorPartitionProtocolGuid));
  if (ab == nullptr || parts == nullptr) return;
  for (const char *name : {"system", "vendor", "product"}) {
    char text[16];
    std::snprintf(text, sizeof(text), "%s", name);
    PartitionDescriptor pd = ab->FindSlotPartition(static_cast<UINT32>(-1), text);
    PartitionInfo *info = pd < 0 ? nullptr : parts->GetPartitionInfo(pd);
    if (info == nullptr) {
      HostLog("korsim: %s not found\n", name);
      continue;
    }
    HostLog("korsim: %s is %.40s, descriptor 0x%x, size 0x%llx\n", name, info->Name, static_cast<unsigned>(pd),
            static_cast<unsigned long long>(info->Size));
  }
}

// No path returns: a missing or unloadable image, a missing BDS protocol and a returning BDS entry
// each reach End. An image whose entry fails does not stop the loop, because only RunImage's own
// status is checked.
void Phone::Boot() {
  for (const std::string &name : profile_.dispatch) {
    EFI_STATUS entry = EFI_SUCCESS;
    EFI_STATUS status = RunImage(name, &entry);
    if (status == EFI_NOT_FOUND) {
      End({Outcome::Kind::Halted, "image " + name + " of the dispatch list is missing"});
    }
    if (EFI_ERROR(status)) {
      End({Outcome::Kind::Halted, "image " + name + " of the dispatch list cannot be loaded"});
    }
  }
  actors_->RunAfterDispatch();
  auto *bds = static_cast<EFI_BDS_ARCH_PROTOCOL *>(Locate(gEfiBdsArchProtocolGuid));
  if (bds == nullptr) {
    FindOsPartitions();
    End({Outcome::Kind::Halted, "dispatch finished and no boot manager installed EFI_BDS_ARCH_PROTOCOL"});
  }
  HostLog("korsim: calling the BDS entry\n");
  bds->Entry(bds);
  End({Outcome::Kind::Halted, "the BDS entry returned"});
}

void Phone::End(Outcome outcome) {
  if (ending_) {
    // An end hook ended the boot again: the first outcome stands.
    _exit(outcome.ExitStatus());
  }
  // Set before the hooks, so an End called from a hook or a model's report exits at once instead
  // of running the hooks again.
  ending_ = true;
  for (auto &hook : endHooks_) {
    hook(outcome);
  }
  for (const auto &[name, model] : models_) {
    std::vector<std::string> lines;
    model->Report(&lines);
    for (const std::string &line : lines) HostLog("korsim: %s\n", line.c_str());
  }
  // _exit skips stdio flushing, so buffered output has to be written here. The outcome line
  // follows the hooks and reports, which leaves it last.
  std::fflush(stdout);
  std::fprintf(outcomeStream_, "%s\n", outcome.Line().c_str());
  std::fflush(outcomeStream_);
  _exit(outcome.ExitStatus());
}

}  // namespace korsim


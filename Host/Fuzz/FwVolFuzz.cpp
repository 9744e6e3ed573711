// Fuzz target: a firmware volume in memory from arbitrary bytes, through ProcessFirmwareVolume and the Firmware
// Volume 2 protocol as a loader uses it (every file, every section kind by instance, GUID-defined sections in
// place and through an extraction handler). A refused volume says why; a served one reads without faults and
// leaves no pool memory behind.
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/GuidedSectionExtraction.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Clock.h"
#include "DxeCore.h"
#include "FuzzSupport.h"
#include "Memory.h"

namespace {

using korsim::fuzz::Require;

EFI_GUID kFv2 = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
// The handled encoding of the seed corpus: the section's data, read where it stands.
EFI_GUID kHandled = {0x46564655, 0x5A5A, 0x4844, {'H', 'A', 'N', 'D', 'L', 'E', 'D', '!'}};
EFI_BOOT_SERVICES *gBs = nullptr;

EFI_STATUS EFIAPI Extract(CONST EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *, CONST VOID *input, VOID **out, UINTN *outSize,
                          UINT32 *auth) {
  const auto *s = static_cast<const uint8_t *>(input);
  uint32_t size = s[0] | s[1] << 8 | s[2] << 16;
  size_t header = 24;
  if (size == 0xFFFFFF) {
    std::memcpy(&size, s + 4, 4);
    header = 28;
  }
  uint16_t dataOffset = 0;
  std::memcpy(&dataOffset, s + header - 4, 2);
  const size_t n = size - dataOffset;  // the parser checked DataOffset against the size
  if (gBs->AllocatePool(EfiBootServicesData, n, out) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  if (n != 0) std::memcpy(*out, s + dataOffset, n);
  *outSize = n;
  *auth = EFI_AUTH_STATUS_IMAGE_SIGNED | EFI_AUTH_STATUS_IMAGE_SIGNED << 16;
  return EFI_SUCCESS;
}

EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL gHandler{Extract};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  korsim::Clock clock;
  korsim::Memory memory;
  {
    korsim::DxeCore core(memory, clock);
    gBs = core.BootServices();
    core.StartFirmwareVolumes(nullptr, [](uint64_t a) { return reinterpret_cast<const void *>(a); });
    EFI_HANDLE handlerHandle = nullptr;
    gBs->InstallProtocolInterface(&handlerHandle, &kHandled, EFI_NATIVE_INTERFACE, &gHandler);

    std::vector<uint64_t> volume((size + 7) / 8 + 1);
    if (size != 0) std::memcpy(volume.data(), data, size);
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = core.DxeServices()->ProcessFirmwareVolume(volume.data(), size, &handle);
    Require(status == EFI_SUCCESS || !core.Errors().empty(), "a refused volume has no message");
    void *raw = nullptr;
    if (status == EFI_SUCCESS && gBs->HandleProtocol(handle, &kFv2, &raw) == EFI_SUCCESS) {
      auto *fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(raw);
      uint64_t key = 0;
      for (int files = 0; files < 64; ++files) {
        EFI_FV_FILETYPE type = EFI_FV_FILETYPE_ALL;
        EFI_GUID name;
        EFI_FV_FILE_ATTRIBUTES attributes;
        UINTN fileSize = 0;
        if (fv->GetNextFile(fv, &key, &type, &name, &attributes, &fileSize) != EFI_SUCCESS) break;
        void *buffer = nullptr;
        UINTN bufferSize = 0;
        UINT32 auth = 0;
        if (fv->ReadFile(fv, &name, &buffer, &bufferSize, &type, &attributes, &auth) == EFI_SUCCESS) {
          Require(bufferSize == fileSize, "ReadFile and GetNextFile disagree on a file's size");
          gBs->FreePool(buffer);
        }
        for (EFI_SECTION_TYPE section : {EFI_SECTION_ALL, EFI_SECTION_PE32, EFI_SECTION_USER_INTERFACE, EFI_SECTION_RAW,
                                         EFI_SECTION_GUID_DEFINED}) {
          for (UINTN instance = 0; instance < 3; ++instance) {
            buffer = nullptr;
            if (fv->ReadSection(fv, &name, section, instance, &buffer, &bufferSize, &auth) != EFI_SUCCESS) break;
            gBs->FreePool(buffer);
          }
        }
      }
    }
  }
  Require(memory.LiveBytes() == 0, "the volume's reads left pool memory allocated");
  return 0;
}

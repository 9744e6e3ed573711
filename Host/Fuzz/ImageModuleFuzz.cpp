// Fuzz target: the image loader's checks of outside bytes, a module file's ELF and program headers and a
// device path's length. A module taken has a loaded extent of whole pages; a path's size never passes its bytes.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "Image/ImageInternal.h"

using korsim::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  korsim::image::ModuleLayout layout;
  std::string why;
  EFI_STATUS status = korsim::image::CheckModule(data, size, &layout, &why);
  if (status == EFI_SUCCESS) {
    Require(layout.low < layout.high, "a module taken with an empty extent");
    Require(layout.low % 4096 == 0 && layout.high % 4096 == 0, "a module extent off a page");
  } else {
    Require(status == EFI_UNSUPPORTED, "a refusal other than EFI_UNSUPPORTED");
    Require(!why.empty(), "a refusal without a reason");
  }
  if (size >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    size_t pathSize = korsim::image::PathSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(data), size);
    Require(pathSize <= size, "a device path measured past its bytes");
  }
  return 0;
}

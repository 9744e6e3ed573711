// The check of a module file's ELF header and program headers before the host's loader maps it.
#include <elf.h>

#include <algorithm>
#include <cstring>

#include <Protocol/DevicePath.h>

#include "ImageInternal.h"

namespace korsim::image {

namespace {
// Decides from the raw bytes whether an ELF module may be mapped and which whole pages its loaded
// segments span, and measures a device path within a byte limit. CheckModule bounds each header
// before it reads it; it fills layout only on success and why only on failure. PathSize stands
// apart and shares no state with it.
constexpr uint64_t kPage = 4096;
}

EFI_STATUS CheckModule(const uint8_t *bytes, size_t size, ModuleLayout *layout, std::string *why) {
  Elf64_Ehdr header;
  if (bytes == nullptr || size < sizeof(header) || std::memcmp(bytes, ELFMAG, SELFMAG) != 0) {
    *why = "not an ELF module";
    return EFI_UNSUPPORTED;
  }
  std::memcpy(&header, bytes, sizeof(header));
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
    *why = "not a 64-bit little-endian ELF module";
    return EFI_UNSUPPORTED;
  }
  if (header.e_machine != EM_X86_64) {
    *why = "built for machine " + std::to_string(header.e_machine) + ", not x86-64";
    return EFI_UNSUPPORTED;
  }
  if (header.e_type != ET_DYN) {
    *why = "not a shared object (ELF type " + std::to_string(header.e_type) + ")";
    return EFI_UNSUPPORTED;
  }
  // Dividing the room left avoids a sum that could wrap: with size 200 and e_phoff 64, 136 / 56
  // gives 2, so three headers are refused.
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phoff > size ||
      (size - header.e_phoff) / sizeof(Elf64_Phdr) < header.e_phnum) {
    *why = "program headers outside the file";
    return EFI_UNSUPPORTED;
  }
  uint64_t low = UINT64_MAX;
  uint64_t high = 0;
  for (unsigned i = 0; i < header.e_phnum; i++) {
    Elf64_Phdr segment;
    std::memcpy(&segment, bytes + header.e_phoff + i * sizeof(Elf64_Phdr), sizeof(segment));
    if (segment.p_type != PT_LOAD) continue;
    // These bounds also keep the rounding up below from wrapping.
    if (segment.p_filesz > segment.p_memsz || segment.p_offset > size || size - segment.p_offset < segment.p_filesz ||
        segment.p_memsz > UINT64_MAX - kPage || segment.p_vaddr > UINT64_MAX - kPage - segment.p_memsz) {
      *why = "loaded segment " + std::to_string(i) + " lies outside the file or the address space";
      return EFI_UNSUPPORTED;
    }
    if (segment.p_memsz == 0) continue;  // loads nothing
    low = std::min(low, segment.p_vaddr & ~(kPage - 1));
    // A segment at 0x1F00 of 0x200 bytes spans 0x1000 to 0x3000.
    high = std::max(high, (segment.p_vaddr + segment.p_memsz + kPage - 1) & ~(kPage - 1));
  }
  // A segment that loads anything puts high at 4096 or more, so 0 means none did.
  if (high == 0) {
    *why = "no loaded segment";
    return EFI_UNSUPPORTED;
  }
  layout->low = low;
  layout->high = high;
  return EFI_SUCCESS;
}

size_t PathSize(const EFI_DEVICE_PATH_PROTOCOL *path, size_t limit) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(path);
  size_t size = 0;
  while (size + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= limit) {
    const uint8_t *node = bytes + size;
    size_t length = node[2] | size_t{node[3]} << 8;
    // The length counts the 4-byte node header; a smaller one could stall the walk.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > limit - size) return 0;
    size += length;
    if (node[0] == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return size;
  }
  return 0;
}

}  // namespace korsim::image

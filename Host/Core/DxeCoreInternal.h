// What the areas of the DXE core (DxeCore.cpp, Memory.cpp and its folders) share.
#pragma once

#include "DxeCore.h"

#include <cstdint>
#include <string>

namespace korsim {

inline constexpr EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

// "0x" and the value in lower-case hex digits, as the core's messages write numbers and addresses.
std::string HexText(uint64_t value);

}  // namespace korsim

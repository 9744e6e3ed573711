// What the areas of the DXE core (DxeCore.cpp and its Events/, Handles/ and MemorySpace/ folders) share.
#pragma once

#include "DxeCore.h"

#include <cstdint>

namespace korsim {

inline constexpr EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

}  // namespace korsim

// GUIDs as text, in the registry form ("8BE4DF61-93CA-11D2-AA0D-00E098032B8C").
#pragma once

#include <cstdio>
#include <string>

#include <Uefi/UefiBaseType.h>

namespace korsim {

inline std::string GuidText(const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

}  // namespace korsim

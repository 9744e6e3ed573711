// A module that breaks every rule of image code, to show that the image-module check refuses it.
#include <string>

std::string gBuiltAtLoad = std::to_string(42);

extern "C" int _ModuleEntryPoint() { return static_cast<int>(gBuiltAtLoad.size()); }

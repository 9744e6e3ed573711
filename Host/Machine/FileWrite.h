// Writing back into a device directory: only what changed, and never a half-written file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace korsim {

// Leaves `path` alone (contents and modification time) when it already holds exactly these bytes; otherwise
// writes them to a temporary file beside it and renames that over it. False with *error when it cannot.
bool WriteFileIfChanged(const std::filesystem::path &path, const void *data, size_t size, std::string *error);

}  // namespace korsim

// What an unloaded image leaves behind in the core: events and protocol interfaces that point into its range.
#include "DxeCoreInternal.h"
#include "GuidText.h"

namespace korsim {

// Walks the core's events, then the protocol interfaces on its handles, and raises one error for
// each pointer that falls in the unloaded range. It returns the number of errors raised and
// changes neither list, so what it finds stays in place.
size_t DxeCore::ReportPointersInto(uint64_t base, uint64_t size, const std::string &image) {
  auto inside = [&](const void *pointer) {
    auto address = reinterpret_cast<uint64_t>(pointer);
    // Subtracting once address >= base is known avoids the sum base + size, which could wrap. An
    // address of exactly base + size is outside.
    return pointer != nullptr && address >= base && address - base < size;
  };
  auto hex = [](const void *pointer) { return HexText(reinterpret_cast<uintptr_t>(pointer)); };
  size_t found = 0;
  auto report = [&](std::string message) {
    Error(std::move(message));
    found++;
  };
  for (const Event *event : events_) {
    std::string what = (event->armed ? "armed timer event " : "event ") + hex(event);
    if (inside(reinterpret_cast<const void *>(event->notify))) {
      report(image + " was unloaded but " + what + " still has its notify function in it");
    }
    // Tested apart from the notify function, so one event can give two reports.
    if (inside(event->context)) {
      report(image + " was unloaded but " + what + " still has its notify context in it");
    }
  }
  for (const Handle *handle : handles_) {
    for (const auto &interface : handle->protocols) {
      if (inside(interface->pointer)) {
        report(image + " was unloaded but handle " + hex(handle) + " still carries protocol " +
              GuidText(*interface->guid) + " with its interface in it");
      }
    }
  }
  return found;
}

}  // namespace korsim

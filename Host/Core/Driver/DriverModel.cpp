// The DXE core's driver model: ConnectController and DisconnectController over the Driver Binding instances,
// and the drivers holding an interface BY_DRIVER asked to stop (by an EXCLUSIVE open, an uninstall or a
// reinstall of the interface).
#include "DxeCoreInternal.h"

#include <Protocol/DriverBinding.h>

#include <algorithm>

namespace korsim {

namespace {

constexpr EFI_GUID kDriverBindingGuid = EFI_DRIVER_BINDING_PROTOCOL_GUID;
// A driver list longer than this has lost its terminating NULL.
constexpr size_t kMaxDriverList = 1024;
// Children deeper than this under one connect are taken as a loop of handles.
constexpr unsigned kMaxConnectDepth = 64;

template <class T>
bool Contains(const std::vector<T> &list, const T &value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

template <class T>
void AddOnce(std::vector<T> *list, const T &value) {
  if (!Contains(*list, value)) list->push_back(value);
}

}  // namespace

EFI_DRIVER_BINDING_PROTOCOL *DxeCore::BindingOn(EFI_HANDLE handle) const {
  Handle *h = FindHandle(handle);
  Interface *p = h != nullptr ? FindInterface(h, Lookup(kDriverBindingGuid)) : nullptr;
  return p != nullptr ? static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(p->pointer) : nullptr;
}

std::vector<EFI_DRIVER_BINDING_PROTOCOL *> DxeCore::DriverOrder(EFI_HANDLE *drivers) {
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> order;
  for (size_t i = 0; drivers != nullptr && i < kMaxDriverList && drivers[i] != nullptr; ++i) {
    if (EFI_DRIVER_BINDING_PROTOCOL *b = BindingOn(drivers[i])) AddOnce(&order, b);
  }
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> rest;
  for (EFI_HANDLE h : HandlesWith(kDriverBindingGuid)) {
    EFI_DRIVER_BINDING_PROTOCOL *b = BindingOn(h);
    if (b != nullptr && !Contains(order, b)) AddOnce(&rest, b);
  }
  std::stable_sort(rest.begin(), rest.end(), [](const EFI_DRIVER_BINDING_PROTOCOL *a,
                                                const EFI_DRIVER_BINDING_PROTOCOL *b) { return a->Version > b->Version; });
  order.insert(order.end(), rest.begin(), rest.end());
  return order;
}

std::vector<EFI_HANDLE> DxeCore::Opens(EFI_HANDLE controller, UINT32 attribute, EFI_HANDLE agent, bool agents) const {
  std::vector<EFI_HANDLE> out;
  Handle *h = FindHandle(controller);
  if (h == nullptr) return out;
  for (const auto &p : h->protocols) {
    for (const OpenRecord &o : p->opens) {
      if ((o.attributes & attribute) == 0 || (agent != nullptr && o.agent != agent)) continue;
      EFI_HANDLE which = agents ? o.agent : o.controller;
      if (FindHandle(which) != nullptr) AddOnce(&out, which);
    }
  }
  return out;
}

EFI_STATUS DxeCore::ConnectController(EFI_HANDLE controller, EFI_HANDLE *drivers, EFI_DEVICE_PATH_PROTOCOL *remaining,
                                      bool recursive) {
  if (FindHandle(controller) == nullptr) return EFI_INVALID_PARAMETER;
  if (connectDepth_ >= kMaxConnectDepth) {
    Error("ConnectController: children nested deeper than " + std::to_string(kMaxConnectDepth) + " handles");
    return EFI_NOT_FOUND;
  }
  ++connectDepth_;
  EFI_STATUS status = ConnectOne(controller, drivers, remaining);
  if (recursive) {
    for (EFI_HANDLE child : Opens(controller, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, nullptr, false)) {
      if (FindHandle(child) != nullptr) ConnectController(child, nullptr, nullptr, true);
    }
  }
  --connectDepth_;
  return status;
}

// Each driver in precedence order is asked whether it supports the controller and, if so, started. A start
// may install more drivers or protocols that another driver needs, so after each one the order is taken again
// from the top; a driver is started at most once per call.
EFI_STATUS DxeCore::ConnectOne(EFI_HANDLE controller, EFI_HANDLE *drivers, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> tried;
  bool started = false;
  for (bool again = true; again && FindHandle(controller) != nullptr;) {
    again = false;
    for (EFI_DRIVER_BINDING_PROTOCOL *b : DriverOrder(drivers)) {
      if (Contains(tried, b)) continue;
      if (b->Supported(b, controller, remaining) != EFI_SUCCESS) continue;
      tried.push_back(b);
      if (b->Start(b, controller, remaining) == EFI_SUCCESS) {
        started = true;
        again = true;
        break;
      }
      if (FindHandle(controller) == nullptr) break;
    }
  }
  return started ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS DxeCore::DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  if (FindHandle(controller) == nullptr) return EFI_INVALID_PARAMETER;
  if (driver != nullptr && FindHandle(driver) == nullptr) return EFI_INVALID_PARAMETER;
  if (child != nullptr && FindHandle(child) == nullptr) return EFI_INVALID_PARAMETER;
  // As the firmware answers: nothing managing the controller is success; otherwise success needs at least one
  // Stop that succeeded, and EFI_NOT_FOUND tells that none did (the driver named manages nothing here, the
  // child is none of its children, or every driver asked refused).
  if (Opens(controller, EFI_OPEN_PROTOCOL_BY_DRIVER, nullptr, true).empty()) return EFI_SUCCESS;
  bool stopped = false;
  for (EFI_HANDLE agent : Opens(controller, EFI_OPEN_PROTOCOL_BY_DRIVER, driver, true)) {
    if (FindHandle(controller) == nullptr) break;
    // Stopping an earlier driver may have stopped this one already.
    if (!Contains(Opens(controller, EFI_OPEN_PROTOCOL_BY_DRIVER, nullptr, true), agent)) continue;
    // Something that is no driver may hold the controller: nothing can ask it to let go.
    EFI_DRIVER_BINDING_PROTOCOL *b = BindingOn(agent);
    if (b == nullptr) continue;
    std::vector<EFI_HANDLE> children = Opens(controller, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, agent, false);
    std::vector<EFI_HANDLE> stop = children;
    if (child != nullptr) {
      if (!Contains(children, child)) continue;
      stop = {child};
    }
    if (!stop.empty()) {
      if (b->Stop(b, controller, stop.size(), stop.data()) != EFI_SUCCESS) continue;
      stopped = true;
    }
    // The driver lets go of the controller itself once it has no children left there.
    if (child == nullptr || stop.size() == children.size()) {
      if (b->Stop(b, controller, 0, nullptr) == EFI_SUCCESS) stopped = true;
    }
  }
  return stopped ? EFI_SUCCESS : EFI_NOT_FOUND;
}

bool DxeCore::StopHolders(EFI_HANDLE handle, const EFI_GUID *guid, EFI_HANDLE except, std::vector<EFI_HANDLE> *stopped) {
  std::vector<std::pair<EFI_HANDLE, EFI_HANDLE>> holders;  // (agent, controller)
  if (Handle *h = FindHandle(handle)) {
    if (Interface *p = FindInterface(h, guid)) {
      for (const OpenRecord &o : p->opens) {
        if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && o.agent != except) {
          AddOnce(&holders, std::make_pair(o.agent, o.controller));
        }
      }
    }
  }
  for (const auto &[agent, controller] : holders) {
    if (FindHandle(controller) == nullptr || FindHandle(agent) == nullptr) continue;
    DisconnectController(controller, agent, nullptr);
    AddOnce(stopped, controller);
  }
  Handle *h = FindHandle(handle);
  Interface *p = h != nullptr ? FindInterface(h, guid) : nullptr;
  if (p == nullptr) return true;
  for (const OpenRecord &o : p->opens) {
    if ((o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) && o.agent != except) return false;
  }
  return true;
}

void DxeCore::Reconnect(const std::vector<EFI_HANDLE> &controllers) {
  for (EFI_HANDLE c : controllers) {
    if (FindHandle(c) != nullptr) ConnectController(c, nullptr, nullptr, true);
  }
}

}  // namespace korsim

// The DXE core's handle and protocol database: install, reinstall and uninstall, open and close, locate,
// device paths and protocol notifies.
#include "DxeCoreInternal.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace korsim {

namespace {

// A device path longer than this is taken as damaged.
constexpr size_t kMaxDevicePathSize = 64 * 1024;

// The bytes of a device path's first instance, without its end node; SIZE_MAX when the path is damaged.
size_t PathInstanceSize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  // Each node starts with a 4-byte header: type, subtype, then a 16-bit length, low byte first,
  // that counts the header too. Nodes of 12 and 6 bytes followed by an end node give 18.
  const auto *p = reinterpret_cast<const uint8_t *>(path);
  size_t size = 0;
  while (size < kMaxDevicePathSize) {
    uint8_t type = p[size];
    size_t length = static_cast<size_t>(p[size + 2]) | (static_cast<size_t>(p[size + 3]) << 8);
    // A length below the header size would stall or misalign the walk. The test comes before the
    // end-node test, so an end node with a bad length also marks the path as damaged.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return SIZE_MAX;
    // The subtype is not looked at, so the end of an instance stops the walk just as the end of
    // the whole path does.
    if (type == END_DEVICE_PATH_TYPE) return size;
    size += length;
  }
  return SIZE_MAX;
}

// A handle already in the list keeps its place; it is not moved to the front.
void AddOnceFront(std::vector<EFI_HANDLE> *list, EFI_HANDLE handle) {
  if (std::find(list->begin(), list->end(), handle) == list->end()) list->insert(list->begin(), handle);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Handles and protocols.

DxeCore::Handle *DxeCore::FindHandle(EFI_HANDLE handle) const {
  // Membership is tested on the pointer value before anything is read through it, so a stale or
  // foreign handle gives null here instead of being dereferenced. Callers rely on this to look a
  // handle up again after drivers have run.
  if (handle == nullptr || liveHandles_.count(handle) == 0) return nullptr;
  return static_cast<Handle *>(handle);
}

bool DxeCore::IsHandle(EFI_HANDLE handle) const { return FindHandle(handle) != nullptr; }

// handleStore_ owns the record, handles_ keeps the live ones in creation order for the searches,
// and liveHandles_ answers whether a pointer is a live handle. A new handle must enter all three.
// It carries no protocols yet.
DxeCore::Handle *DxeCore::CreateHandle() {
  auto record = std::make_unique<Handle>();
  record->serial = ++serial_;
  record->alive = true;
  Handle *h = record.get();
  handleStore_.push_back(std::move(record));
  handles_.push_back(h);
  liveHandles_.insert(h);
  return h;
}

EFI_HANDLE DxeCore::NewHandle() { return CreateHandle(); }

// The record itself stays in handleStore_, so its address is not handed to a later handle while a
// caller may still hold the old value. Its Interface objects are freed here, and pointers to them
// must not be used afterwards.
void DxeCore::DestroyHandle(Handle *handle) {
  handle->alive = false;
  handle->protocols.clear();
  handles_.erase(std::remove(handles_.begin(), handles_.end(), handle), handles_.end());
  liveHandles_.erase(handle);
}

// GUIDs are compared by address, not by content, so `guid` must come from Intern or Lookup. A null
// from Lookup simply matches nothing.
DxeCore::Interface *DxeCore::FindInterface(Handle *handle, const EFI_GUID *guid) {
  if (guid == nullptr) return nullptr;
  for (auto &p : handle->protocols) {
    if (p->guid == guid) return p.get();
  }
  return nullptr;
}

// The instance of `guid` installed (or reinstalled) first after sequence number `after`.
DxeCore::Interface *DxeCore::NextInstance(const EFI_GUID *guid, uint64_t after, Handle **owner) const {
  // Every live handle is scanned for the lowest sequence number above `after`, because a reinstall
  // renumbers an interface without moving its handle. With instances numbered 3, 7 and 9, an
  // `after` of 3 gives 7, and 9 gives null. `owner` is written only when something is found.
  Interface *best = nullptr;
  for (Handle *h : handles_) {
    Interface *p = FindInterface(h, guid);
    if (p != nullptr && p->seq > after && (best == nullptr || p->seq < best->seq)) {
      best = p;
      if (owner != nullptr) *owner = h;
    }
  }
  return best;
}

// Events are appended once per live registration, so an event registered twice for the same GUID
// appears twice. Nothing is signalled here; the callers first bring the database into its final
// state.
void DxeCore::CollectNotifies(const EFI_GUID *guid, std::vector<Event *> *events) {
  for (auto &r : registrationStore_) {
    if (r->alive && r->guid == guid) events->push_back(r->event);
  }
}

// The whole batch is signalled before pending work runs. Callers use this as a boundary: what runs
// may change the database, so they do not carry Interface pointers across it.
void DxeCore::SignalAndRun(const std::vector<Event *> &events) {
  for (Event *e : events) Signal(e);
  RunPending(tpl_);
}

// The shared step of single and multiple installs. It only collects the events to signal, leaving
// that to the caller, so that several interfaces can go on before any notify runs. A null *handle
// asks for a new handle, which is stored back.
EFI_STATUS DxeCore::InstallOne(EFI_HANDLE *handle, const EFI_GUID &protocol, void *interface,
                               std::vector<Event *> *notify) {
  Handle *h = nullptr;
  if (*handle != nullptr) {
    h = FindHandle(*handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
  }
  // Intern gives the GUID its lasting address, which the pointer comparisons in FindInterface and
  // CollectNotifies depend on.
  const EFI_GUID *guid = Intern(protocol);
  // A handle holds at most one interface per GUID. This is settled before CreateHandle, so a
  // refused install leaves no empty handle behind.
  if (h != nullptr && FindInterface(h, guid) != nullptr) return EFI_INVALID_PARAMETER;
  if (h == nullptr) h = CreateHandle();
  // The increasing sequence number is what orders searches and tells a registration which
  // instances it has yet to see.
  h->protocols.push_back(std::make_unique<Interface>(Interface{guid, interface, ++seq_, {}}));
  *handle = h;
  CollectNotifies(guid, notify);
  if (OnProtocolInstalled) OnProtocolInstalled(*handle, *guid, interface);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID &protocol, void *interface) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<Event *> notify;
  EFI_STATUS status = InstallOne(handle, protocol, interface, &notify);
  if (status == EFI_SUCCESS) SignalAndRun(notify);
  return status;
}

// Checks (and with `commit`, performs) the removal of one instance.
EFI_STATUS DxeCore::RemoveOne(Handle *handle, const EFI_GUID &protocol, void *interface, bool commit) {
  // Lookup can return null, which means no match here, whereas the install path uses Intern.
  const EFI_GUID *guid = Lookup(protocol);
  Interface *p = guid != nullptr ? FindInterface(handle, guid) : nullptr;
  // The pointer must match as well as the GUID, so a caller holding an outdated interface cannot
  // remove its replacement.
  if (p == nullptr || p->pointer != interface) return EFI_NOT_FOUND;
  // Only driver and exclusive holds block removal. Records of other opens, such as GET_PROTOCOL,
  // disappear together with the interface.
  for (const OpenRecord &o : p->opens) {
    if (o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) return EFI_ACCESS_DENIED;
  }
  if (!commit) return EFI_SUCCESS;
  auto &list = handle->protocols;
  list.erase(std::find_if(list.begin(), list.end(), [p](const auto &q) { return q.get() == p; }));
  // A handle does not outlive its last protocol. After a committed removal the caller must treat
  // both the handle and the interface as possibly gone.
  if (list.empty()) DestroyHandle(handle);
  return EFI_SUCCESS;
}

// The drivers holding the interface BY_DRIVER are asked to stop first; when one will not, those that did are
// connected again and the uninstall is refused.
EFI_STATUS DxeCore::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface) {
  // The arguments are checked before any driver is stopped, so a call with a wrong handle, GUID or
  // pointer disturbs nothing.
  Handle *h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_GUID *guid = Lookup(protocol);
  Interface *p = guid != nullptr ? FindInterface(h, guid) : nullptr;
  if (p == nullptr || p->pointer != interface) return EFI_NOT_FOUND;
  std::vector<EFI_HANDLE> stopped;
  EFI_STATUS status = EFI_ACCESS_DENIED;
  if (StopHolders(handle, guid, nullptr, &stopped)) {
    // Stopping drivers can change the database, even remove this handle, so it is looked up again.
    // RemoveOne then repeats the match and the check for remaining holds instead of relying on the
    // earlier `p`.
    h = FindHandle(handle);
    status = h != nullptr ? RemoveOne(h, protocol, interface, true) : EFI_NOT_FOUND;
  }
  // This covers a driver that would not stop as well as a removal that failed after all had
  // stopped. After success the stopped controllers are not reconnected here.
  if (status != EFI_SUCCESS) Reconnect(stopped);
  return status;
}

// `size` must be a valid PathInstanceSize result. A damaged installed path measures SIZE_MAX and
// so never equals it, and comparing the sizes first keeps memcmp within both paths. Only first
// instances are compared.
DxeCore::Handle *DxeCore::HandleWithPath(const EFI_DEVICE_PATH_PROTOCOL *path, size_t size) const {
  for (Handle *h : handles_) {
    Interface *p = FindInterface(h, devicePathGuid_);
    if (p == nullptr || p->pointer == nullptr) continue;
    const auto *existing = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p->pointer);
    if (PathInstanceSize(existing) == size && std::memcmp(existing, path, size) == 0) return h;
  }
  return nullptr;
}

EFI_STATUS DxeCore::InstallMultipleProtocolInterfaces(EFI_HANDLE *handle,
                                                      const std::vector<std::pair<const EFI_GUID *, void *>> &pairs) {
  return InstallMultiple(handle, pairs);
}

EFI_STATUS DxeCore::InstallMultiple(EFI_HANDLE *handle, const std::vector<std::pair<const EFI_GUID *, void *>> &pairs) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  Handle *h = nullptr;
  if (*handle != nullptr) {
    h = FindHandle(*handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
  }
  // Everything is checked first, so that either all of the interfaces go on or none does.
  for (size_t i = 0; i < pairs.size(); ++i) {
    const EFI_GUID &guid = *pairs[i].first;
    for (size_t j = 0; j < i; ++j) {
      // A GUID listed twice would pass the test against the handle, since neither copy is
      // installed yet, and then fail halfway through the install loop.
      if (GuidEqual(*pairs[j].first, guid)) return EFI_INVALID_PARAMETER;
    }
    const EFI_GUID *known = Lookup(guid);
    if (h != nullptr && known != nullptr && FindInterface(h, known) != nullptr) return EFI_INVALID_PARAMETER;
    // A null device path interface has no bytes to measure, so it skips the damage and duplicate
    // checks.
    if (GuidEqual(guid, kDevicePathGuid) && pairs[i].second != nullptr) {
      const auto *path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(pairs[i].second);
      size_t size = PathInstanceSize(path);
      if (size == SIZE_MAX) return EFI_INVALID_PARAMETER;
      // Two handles with the same path would make a device ambiguous, so the entire install is
      // turned down, including the pairs unrelated to the path.
      if (HandleWithPath(path, size) != nullptr) return EFI_ALREADY_STARTED;
    }
  }
  std::vector<Event *> notify;
  // Working on a copy lets the first InstallOne create the handle and the following ones add to
  // it, while the caller's handle is written only once all are on.
  EFI_HANDLE target = *handle;
  for (const auto &[guid, interface] : pairs) {
    EFI_STATUS status = InstallOne(&target, *guid, interface, &notify);
    if (status != EFI_SUCCESS) return status;  // cannot happen after the checks above
  }
  if (!pairs.empty()) *handle = target;
  // By now every interface is in place and *handle is set, so a notify for the first protocol can
  // already find the last.
  SignalAndRun(notify);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::UninstallMultiple(EFI_HANDLE handle,
                                      const std::vector<std::pair<const EFI_GUID *, void *>> &pairs) {
  Handle *h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  // This pass matches every pair before anything is removed, so a wrong entry at the end of the
  // list does not cost the earlier ones their interfaces.
  for (size_t i = 0; i < pairs.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (GuidEqual(*pairs[j].first, *pairs[i].first)) return EFI_INVALID_PARAMETER;
    }
    const EFI_GUID *known = Lookup(*pairs[i].first);
    Interface *p = known != nullptr ? FindInterface(h, known) : nullptr;
    if (p == nullptr || p->pointer != pairs[i].second) return EFI_INVALID_PARAMETER;
  }
  // One at a time, as UninstallProtocolInterface; when one is refused, the ones already removed go back on.
  for (size_t i = 0; i < pairs.size(); ++i) {
    // Each removal may stop drivers and, with the last protocol, destroy the handle, so the Handle
    // pointer from above is not used in this loop.
    if (UninstallProtocolInterface(handle, *pairs[i].first, pairs[i].second) == EFI_SUCCESS) continue;
    std::vector<Event *> notify;
    EFI_HANDLE target = handle;
    // If the third of three pairs is refused, i is 2 and pairs 0 and 1 go back on. They return
    // with new sequence numbers and no open records, so registrations see them as new instances.
    // The handle is checked each time because it may have died while drivers were stopping.
    for (size_t j = 0; j < i && FindHandle(handle) != nullptr; ++j) {
      InstallOne(&target, *pairs[j].first, pairs[j].second, &notify);
    }
    // The refused uninstall connected again what it had stopped (once, as the firmware does).
    SignalAndRun(notify);
    // The caller gets this status whatever the reason for the refusal was.
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *oldInterface,
                                               void *newInterface) {
  // Drivers are stopped only after the handle, GUID and old pointer have all been matched. A GUID
  // that Lookup does not know ends as not found.
  Handle *h = FindHandle(handle);
  if (h == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_GUID *guid = Lookup(*protocol);
  Interface *p = FindInterface(h, guid);
  if (p == nullptr || p->pointer != oldInterface) return EFI_NOT_FOUND;
  // The drivers using the old interface stop first (refused, with those that did stop connected again, when
  // one will not); afterwards the handle is connected, so that drivers bind to the new one.
  std::vector<EFI_HANDLE> stopped;
  bool free = StopHolders(handle, guid, nullptr, &stopped);
  // The stopped drivers may have removed or replaced the interface, so both pointers are fetched
  // anew and the old interface is compared once more before it is overwritten.
  h = FindHandle(handle);
  p = h != nullptr ? FindInterface(h, guid) : nullptr;
  if (!free || p == nullptr || p->pointer != oldInterface) {
    Reconnect(stopped);
    // Not found means that every holder stopped but the old interface went away meanwhile; access
    // denied means that a holder stayed.
    return free ? EFI_NOT_FOUND : EFI_ACCESS_DENIED;
  }
  // The interface is changed in place, so open records still on it survive.
  p->pointer = newInterface;
  // The new number makes the interface count as freshly installed. A registration that has read up
  // to 8 would skip it at 5 but finds it again at 9. It also moves to the end of the ByProtocol
  // order.
  p->seq = ++seq_;
  std::vector<Event *> notify;
  CollectNotifies(guid, &notify);
  SignalAndRun(notify);
  // The handle is connected even when no driver was stopped, and comes first unless it is already
  // among the stopped ones.
  AddOnceFront(&stopped, handle);
  Reconnect(stopped);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface, EFI_HANDLE agent,
                                 EFI_HANDLE controller, UINT32 attributes) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  // A TEST_PROTOCOL open returns no interface, so its pointer may be null and is left untouched.
  // Every other open clears it at once, so most failures leave the caller with null.
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (interface == nullptr) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
  }
  Handle *h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  // The attributes are matched as a whole value, not bit by bit, so combinations other than
  // BY_DRIVER with EXCLUSIVE are refused. The cases differ in which of agent and controller must
  // be live handles.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // The child controller must be a different handle from the one whose protocol it opens.
      if (FindHandle(agent) == nullptr || FindHandle(controller) == nullptr || controller == handle) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (FindHandle(agent) == nullptr || FindHandle(controller) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (FindHandle(agent) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  Interface *p = FindInterface(h, Lookup(*protocol));
  if (p == nullptr) return EFI_UNSUPPORTED;
  // A test leaves no open record, so there is nothing to close afterwards.
  if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;
  if (attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) {
    // The same driver again is told so; an EXCLUSIVE hold refuses every other; a BY_DRIVER hold refuses a
    // BY_DRIVER open, and an EXCLUSIVE open asks the holding drivers to stop.
    bool exclusive = (attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
    bool stopDrivers = false;
    // This pass must finish before the next one. A driver repeating its own BY_DRIVER and
    // EXCLUSIVE open would otherwise meet its own exclusive record there and be denied.
    for (const OpenRecord &o : p->opens) {
      bool held = (o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0;
      if (!held) continue;
      // The controller is not compared, so the same agent opening for another controller is also
      // told it has already started. A repeated open with EXCLUSIVE alone does not match here and
      // is denied below.
      if (o.agent == agent && o.attributes == attributes && (attributes & EFI_OPEN_PROTOCOL_BY_DRIVER)) {
        *interface = p->pointer;
        return EFI_ALREADY_STARTED;
      }
    }
    for (const OpenRecord &o : p->opens) {
      if (o.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) return EFI_ACCESS_DENIED;
      if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && o.agent != agent) {
        if (!exclusive) return EFI_ACCESS_DENIED;
        // Stopping waits until the loop is over, because it can change the list of opens being
        // walked. A later exclusive record can also still refuse the open before any driver is
        // disturbed.
        stopDrivers = true;
      }
    }
    if (stopDrivers) {
      // The GUID pointer is saved because `p` may be freed while drivers stop.
      const EFI_GUID *guid = p->guid;
      std::vector<EFI_HANDLE> stopped;
      bool free = StopHolders(handle, guid, agent, &stopped);
      h = FindHandle(handle);
      p = h != nullptr ? FindInterface(h, guid) : nullptr;
      // A protocol that vanished is reported as unsupported even if some driver also refused to
      // stop.
      if (p == nullptr) return EFI_UNSUPPORTED;
      if (!free) return EFI_ACCESS_DENIED;
    }
  }
  *interface = p->pointer;
  // Repeating an open with the same agent, controller and attributes raises the count instead of
  // adding a record: two identical GET_PROTOCOL opens give one record with count 2. Differing
  // attributes get their own record.
  for (OpenRecord &o : p->opens) {
    if (o.agent == agent && o.controller == controller && o.attributes == attributes) {
      ++o.count;
      return EFI_SUCCESS;
    }
  }
  p->opens.push_back(OpenRecord{agent, controller, attributes, 1});
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                  EFI_HANDLE controller) {
  Handle *h = FindHandle(handle);
  if (h == nullptr || protocol == nullptr || FindHandle(agent) == nullptr) return EFI_INVALID_PARAMETER;
  // A null controller is accepted and matches only records that were opened without one.
  if (controller != nullptr && FindHandle(controller) == nullptr) return EFI_INVALID_PARAMETER;
  Interface *p = FindInterface(h, Lookup(*protocol));
  if (p == nullptr) return EFI_NOT_FOUND;
  auto &opens = p->opens;
  // One close drops every record of this agent and controller, whatever the attributes and however
  // high the count. Three identical opens therefore need one close, not three.
  auto end = std::remove_if(opens.begin(), opens.end(),
                            [&](const OpenRecord &o) { return o.agent == agent && o.controller == controller; });
  if (end == opens.end()) return EFI_NOT_FOUND;
  opens.erase(end, opens.end());
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *protocol,
                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count) {
  Handle *h = FindHandle(handle);
  if (h == nullptr || protocol == nullptr || entries == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  Interface *p = FindInterface(h, Lookup(*protocol));
  if (p == nullptr) return EFI_NOT_FOUND;
  // The entries are a copy in pool memory that the caller owns and frees, so later opens and
  // closes do not show in it. If the allocation fails, neither output is written.
  void *buffer = nullptr;
  EFI_STATUS status =
      memory_.AllocatePool(EfiBootServicesData, p->opens.size() * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &buffer);
  if (status != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  auto *out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(buffer);
  for (size_t i = 0; i < p->opens.size(); ++i) {
    const OpenRecord &o = p->opens[i];
    out[i] = EFI_OPEN_PROTOCOL_INFORMATION_ENTRY{o.agent, o.controller, o.attributes, o.count};
  }
  *entries = out;
  *count = p->opens.size();
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count) {
  Handle *h = FindHandle(handle);
  if (h == nullptr || buffer == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  void *raw = nullptr;
  if (memory_.AllocatePool(EfiBootServicesData, h->protocols.size() * sizeof(EFI_GUID *), &raw) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *out = static_cast<EFI_GUID **>(raw);
  // Only the array belongs to the caller. Its elements point to the core's own interned GUIDs and
  // must not be freed or changed.
  for (size_t i = 0; i < h->protocols.size(); ++i) out[i] = const_cast<EFI_GUID *>(h->protocols[i]->guid);
  *buffer = out;
  *count = h->protocols.size();
  return EFI_SUCCESS;
}

// The handles a search finds. A ByRegisterNotify search finds at most one; its registration moves on only
// once the caller has taken the handle (the caller stores *seq into the registration).
EFI_STATUS DxeCore::Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key,
                           std::vector<EFI_HANDLE> *out, Registration **registration, uint64_t *seq) {
  switch (type) {
    case AllHandles:
      // Handles come in creation order, including any that carry no protocols.
      out->assign(handles_.begin(), handles_.end());
      return EFI_SUCCESS;
    case ByProtocol: {
      if (protocol == nullptr) return EFI_INVALID_PARAMETER;
      const EFI_GUID *guid = Lookup(*protocol);
      std::vector<std::pair<uint64_t, Handle *>> found;
      for (Handle *h : handles_) {
        if (Interface *p = FindInterface(h, guid)) found.emplace_back(p->seq, h);
      }
      // Sequence numbers are unique, so they alone decide the order: a handle reinstalled at 9
      // comes after one installed at 4, even if it was created earlier.
      std::sort(found.begin(), found.end());
      for (const auto &f : found) out->push_back(f.second);
      return EFI_SUCCESS;
    }
    case ByRegisterNotify: {
      // The key is a raw pointer from the caller and is looked up among the live registrations
      // before it is cast and read.
      if (key == nullptr || liveRegistrations_.count(key) == 0) return EFI_INVALID_PARAMETER;
      auto *r = static_cast<Registration *>(key);
      Handle *owner = nullptr;
      // `registration` and `seq` are written only on this path, so HandlesWith can pass null for
      // both in a ByProtocol search.
      if (Interface *p = NextInstance(r->guid, r->lastSeq, &owner)) {
        out->push_back(owner);
        *registration = r;
        *seq = p->seq;
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS DxeCore::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key, UINTN *bufferSize,
                                 EFI_HANDLE *buffer) {
  if (bufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // A null buffer is accepted with a size of 0, which lets a caller ask for the needed size first.
  if (*bufferSize > 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  Registration *registration = nullptr;
  uint64_t seq = 0;
  EFI_STATUS status = Search(type, protocol, key, &found, &registration, &seq);
  if (status != EFI_SUCCESS) return status;
  UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (needed == 0) {
    *bufferSize = 0;
    return EFI_NOT_FOUND;
  }
  // With 8-byte handles, three results need 24 bytes, so a buffer of 16 is refused and the size
  // set to 24. The registration has not moved, so the retry finds the same handle.
  if (*bufferSize < needed) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, found.data(), needed);
  *bufferSize = needed;
  // Marking the instance as seen is the last step, after the handle has reached the caller's
  // buffer.
  if (registration != nullptr) registration->lastSeq = seq;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key, UINTN *count,
                                       EFI_HANDLE **buffer) {
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  std::vector<EFI_HANDLE> found;
  Registration *registration = nullptr;
  uint64_t seq = 0;
  EFI_STATUS status = Search(type, protocol, key, &found, &registration, &seq);
  if (status != EFI_SUCCESS) return status;
  if (found.empty()) return EFI_NOT_FOUND;
  void *raw = nullptr;
  // Failing here also leaves the registration where it was, so the handle is not lost to the next
  // search.
  if (memory_.AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &raw) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(raw, found.data(), found.size() * sizeof(EFI_HANDLE));
  *buffer = static_cast<EFI_HANDLE *>(raw);
  *count = found.size();
  if (registration != nullptr) registration->lastSeq = seq;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface) {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  const EFI_GUID *guid = Lookup(*protocol);
  if (registration == nullptr) {
    // Starting after 0 gives the instance with the lowest sequence number, that is, the one
    // longest unchanged since its install or reinstall.
    Interface *p = NextInstance(guid, 0, nullptr);
    if (p == nullptr) return EFI_NOT_FOUND;
    *interface = p->pointer;
    return EFI_SUCCESS;
  }
  if (liveRegistrations_.count(registration) == 0) return EFI_INVALID_PARAMETER;
  auto *r = static_cast<Registration *>(registration);
  // Both pointers are interned, so comparing addresses is enough. An unknown GUID is null here and
  // cannot match.
  if (r->guid != guid) return EFI_INVALID_PARAMETER;
  Interface *p = NextInstance(guid, r->lastSeq, nullptr);
  if (p == nullptr) return EFI_NOT_FOUND;
  // No buffer can fall short here, so the registration moves on immediately and repeated calls
  // step through the instances until none is left.
  r->lastSeq = p->seq;
  *interface = p->pointer;
  return EFI_SUCCESS;
}

void *DxeCore::Locate(const EFI_GUID &protocol) {
  Interface *p = NextInstance(Lookup(protocol), 0, nullptr);
  // Null can mean that there is no instance, or that the oldest one was installed with a null
  // interface.
  return p != nullptr ? p->pointer : nullptr;
}

std::vector<EFI_HANDLE> DxeCore::HandlesWith(const EFI_GUID &protocol) {
  std::vector<EFI_HANDLE> found;
  Search(ByProtocol, &protocol, nullptr, &found, nullptr, nullptr);
  return found;
}

EFI_STATUS DxeCore::RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT handle, void **registration) {
  Event *event = FindEvent(handle);
  if (protocol == nullptr || event == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  // The registration walks every instance in install order, those already installed first, so that a notify
  // signalled once right after registering also picks up what was there before.
  auto record = std::make_unique<Registration>(Registration{Intern(*protocol), event, 0, true});
  Registration *r = record.get();
  registrationStore_.push_back(std::move(record));
  liveRegistrations_.insert(r);
  *registration = r;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
  if (protocol == nullptr || path == nullptr || *path == nullptr || device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_DEVICE_PATH_PROTOCOL *source = *path;
  // Only the first instance of a multi-instance path takes part in the match.
  size_t sourceSize = PathInstanceSize(source);
  if (sourceSize == SIZE_MAX) return EFI_INVALID_PARAMETER;
  const EFI_GUID *guid = Lookup(*protocol);
  Handle *best = nullptr;
  size_t bestSize = 0;
  for (Handle *h : handles_) {
    if (FindInterface(h, guid) == nullptr) continue;
    Interface *dp = FindInterface(h, devicePathGuid_);
    if (dp == nullptr || dp->pointer == nullptr) continue;
    const auto *candidate = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(dp->pointer);
    size_t size = PathInstanceSize(candidate);
    // A longer path cannot be a prefix of the source, and leaving it out also keeps memcmp inside
    // the source.
    if (size == SIZE_MAX || size > sourceSize) continue;
    if (std::memcmp(candidate, source, size) != 0) continue;
    // Equal bytes mean equal node lengths, so the match ends on a node boundary of the source.
    if (best == nullptr || size > bestSize) {
      // The longest prefix wins, and on a tie the handle created first stays. A path of only an
      // end node has size 0 and matches any source, but any longer match replaces it.
      best = h;
      bestSize = size;
    }
  }
  // For source nodes of 12, 6 and 8 bytes and candidates of 12 and 18, the 18-byte one wins and
  // *path moves on to the 8-byte node. After a full match it points at the end node. On failure
  // neither output changes.
  if (best == nullptr) return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*path) + bestSize);
  return EFI_SUCCESS;
}

}  // namespace korsim

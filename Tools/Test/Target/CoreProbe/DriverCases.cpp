// The driver model as a driver meets it: the probe's own Driver Binding drivers (a bus driver that makes two
// children, device drivers) on controllers of its own, each call of Supported, Start and Stop printed as it
// comes, the opens of each protocol after each step, and the opens that make a holder stop.
#include "CoreProbe.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DriverBinding.h>

namespace {

// Scripts connect, disconnect, open, reinstall and locate calls against handles made here and
// prints the status of each. AddDriver fills a slot of mDrivers and installs its binding, and the
// firmware then calls back TestSupported, TestStart and TestStop, which recover the slot from
// This. For a bus driver, Start goes on to MakeChild and a Stop with a child list goes on to
// StopChild; the two keep the Children table in step with the handle database. Steps within a case
// function build on the state left by the step before. EndCase disconnects while the bindings are
// still installed, then frees the slots for the next function.
constexpr UINTN kChildren = 2;

// A slot is free when Handle is NULL. Path is pool memory that the handle database points to while
// the child exists, so it is freed after the uninstall. Parent is the controller Start ran on;
// StopChild needs both Handle and Parent to match.
typedef struct {
  EFI_HANDLE Handle;
  EFI_HANDLE Parent;
  EFI_DEVICE_PATH_PROTOCOL *Path;
} CHILD;

// The binding comes first: the driver's calls get their driver from This.
typedef struct {
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  // The pointer is kept, not the text, so the name has to outlive the driver; the cases pass
  // literals.
  CONST CHAR8 *Name;
  // Supported tests this protocol, Start opens it, Stop closes it, and a child is tied to its
  // parent through an open of it.
  EFI_GUID *Protocol;
  // How Start opens Protocol; Supported only tests it with BY_DRIVER.
  UINT32 Attributes;
  // When TRUE, Start makes children and reports how many instead of naming the interface it got.
  BOOLEAN Bus;
  // Stop on the controller itself fails with EFI_DEVICE_ERROR.
  BOOLEAN RefuseStop;
  // Stop of this child fails with EFI_DEVICE_ERROR.
  EFI_HANDLE RefuseChild;
  // Four slots, twice what one full Start fills. With all four taken, MakeChild returns
  // EFI_OUT_OF_RESOURCES.
  CHILD Children[kChildren * 2];
} TEST_DRIVER;

// The firmware holds pointers to the Binding members while they are installed, so the slots must
// not move. A case may add at most four drivers before EndCase.
TEST_DRIVER mDrivers[4];
UINTN mDriverCount = 0;
// Calls made while a case cleans up are not observations.
BOOLEAN mQuiet = FALSE;

// These three serve as interfaces by their addresses; the cases compare pointers and do not read
// the values.
UINT32 mBusInterface = 0x42;
UINT32 mDeviceInterfaceA = 0xA;
UINT32 mDeviceInterfaceB = 0xB;

// Tells interfaces apart by address. The bus interface has no name of its own and comes out as
// "other"; "null" shows that a call left the caller's cleared pointer alone.
CONST CHAR8 *InterfaceName(VOID *Interface) {
  if (Interface == &mDeviceInterfaceA) return "A";
  if (Interface == &mDeviceInterfaceB) return "B";
  if (Interface == NULL) return "null";
  return "other";
}

// Keeps a NULL path apart from one that is just an End node, because TestStart treats them as
// opposites: NULL asks for both children, End for none.
VOID RemainingText(EFI_DEVICE_PATH_PROTOCOL *Remaining, CHAR8 *Text, UINTN Size) {
  if (Remaining == NULL) {
    AsciiStrCpyS(Text, Size, "none");
  } else {
    PathText(Remaining, Text, Size);
  }
}

// Takes the text "other" from HandleName as the mark of a handle the probe has not named. A
// controller must therefore be named before a connect can reach it with these drivers.
BOOLEAN Known(EFI_HANDLE Controller) {
  return AsciiStrCmp(HandleName(Controller), "other") != 0;
}

// Finds out by really opening the protocol BY_DRIVER, so the status tells a missing protocol from
// one that this driver or another already holds. That status is both printed and returned, and the
// firmware calls Start only when it is a success.
EFI_STATUS EFIAPI TestSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  TEST_DRIVER *Driver = (TEST_DRIVER *)This;
  // The firmware's own controllers are not the probe's business.
  if (!Known(Controller)) {
    return EFI_UNSUPPORTED;
  }
  VOID *Interface = NULL;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, Driver->Protocol, &Interface, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(Status)) {
    // The trial open has to go again: left in place, it would make the BY_DRIVER open in TestStart
    // report that the driver has already started.
    gBS->CloseProtocol(Controller, Driver->Protocol, This->DriverBindingHandle, Controller);
  }
  if (!mQuiet) {
    CHAR8 Text[80];
    RemainingText(Remaining, Text, sizeof(Text));
    Say("%a.Supported %a rdp %a: %a", Driver->Name, HandleName(Controller), Text, StatusName(Status));
  }
  return Status;
}

// Makes one child of Controller: a new handle with the parent's path plus one vendor node, and the
// device protocol that the device drivers look for. Index goes into both the node and the name, so
// Index 1 under ctrl1 gives ctrl1.c1. The final status is that of the open that ties the child to
// its parent.
EFI_STATUS MakeChild(TEST_DRIVER *Driver, EFI_HANDLE Controller, UINT8 Index) {
  CHILD *Child = NULL;
  for (UINTN Slot = 0; Slot < ARRAY_SIZE(Driver->Children); Slot++) {
    if (Driver->Children[Slot].Handle == NULL) {
      Child = &Driver->Children[Slot];
      break;
    }
  }
  if (Child == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_DEVICE_PATH_PROTOCOL *ParentPath = NULL;
  gBS->HandleProtocol(Controller, &gEfiDevicePathProtocolGuid, (VOID **)&ParentPath);
  EFI_DEVICE_PATH_PROTOCOL *Node = VendorPath(&gProbeChildNodeGuid, Index);
  Child->Path = AppendDevicePathNode(ParentPath, Node);
  // AppendDevicePathNode returned a fresh copy that includes the node, so the node itself is no
  // longer needed.
  FreePool(Node);
  // The slot's Handle is NULL here, which makes the call create a new handle and store it in the
  // slot. Path and device protocol are installed together or not at all.
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&Child->Handle, &gEfiDevicePathProtocolGuid,
                                                             Child->Path, &gProbeDeviceProtocolGuid,
                                                             &mDeviceInterfaceA, NULL);
  if (EFI_ERROR(Status)) {
    FreePool(Child->Path);
    // Marks the slot free again, so that neither StopChild nor ChildOf finds a child that was not
    // made.
    Child->Handle = NULL;
    return Status;
  }
  CHAR8 Name[24];
  AsciiSPrint(Name, sizeof(Name), "%a.c%u", HandleName(Controller), Index);
  // The name must be in place before a recursive connect offers the child to the drivers, because
  // TestSupported turns down handles without one.
  NameHandle(Child->Handle, Name);
  Child->Parent = Controller;
  VOID *Interface = NULL;
  // This open is how the firmware knows the child belongs to the controller: a disconnect collects
  // the handles opened BY_CHILD_CONTROLLER and hands them to Stop.
  return gBS->OpenProtocol(Controller, Driver->Protocol, &Interface, Driver->Binding.DriverBindingHandle,
                           Child->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

// Opens the controller with the driver's own attributes and, for a bus driver, makes the children
// that Remaining selects: both for NULL, none for an End node, one for a matching child node. If
// the open fails, for instance because the driver already holds the controller, no child is made
// and the line reports 0 children.
EFI_STATUS EFIAPI TestStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  TEST_DRIVER *Driver = (TEST_DRIVER *)This;
  VOID *Interface = NULL;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, Driver->Protocol, &Interface, This->DriverBindingHandle,
                                        Controller, Driver->Attributes);
  UINTN Made = 0;
  if (!EFI_ERROR(Status) && Driver->Bus) {
    for (UINT8 Index = 0; Index < kChildren && !EFI_ERROR(Status); Index++) {
      BOOLEAN Wanted = Remaining == NULL;
      // Rules out the End node first, then asks for at least one byte beyond the vendor header
      // before that byte is read. The header is 20 bytes, 4 of node header and 16 of GUID, so a
      // node of 21 bytes or more passes.
      if (Remaining != NULL && !IsDevicePathEnd(Remaining) && DevicePathNodeLength(Remaining) > sizeof(VENDOR_DEVICE_PATH)) {
        CONST VENDOR_DEVICE_PATH *Vendor = (CONST VENDOR_DEVICE_PATH *)Remaining;
        // The child's index is the byte right after the GUID. A node built by ChildNodePath(1) is
        // thus skipped at Index 0 and wanted at Index 1.
        Wanted = CompareGuid(&Vendor->Guid, &gProbeChildNodeGuid) && ((CONST UINT8 *)Remaining)[sizeof(*Vendor)] == Index;
      }
      if (Wanted) {
        Status = MakeChild(Driver, Controller, Index);
        Made++;
      }
    }
  }
  if (!mQuiet) {
    CHAR8 Text[80];
    RemainingText(Remaining, Text, sizeof(Text));
    if (Driver->Bus) {
      Say("%a.Start %a rdp %a: %a, %u children", Driver->Name, HandleName(Controller), Text, StatusName(Status), Made);
    } else {
      Say("%a.Start %a rdp %a: %a, interface %a", Driver->Name, HandleName(Controller), Text, StatusName(Status),
          InterfaceName(Interface));
    }
  }
  return Status;
}

// Undoes MakeChild for one child: drops the tie to the parent, uninstalls, then frees the path and
// the slot. A handle that this driver did not make on this controller gives EFI_INVALID_PARAMETER,
// and the refused child is turned away before anything is touched.
EFI_STATUS StopChild(TEST_DRIVER *Driver, EFI_HANDLE Controller, EFI_HANDLE Handle) {
  if (Handle == Driver->RefuseChild) {
    return EFI_DEVICE_ERROR;
  }
  for (UINTN Slot = 0; Slot < ARRAY_SIZE(Driver->Children); Slot++) {
    CHILD *Child = &Driver->Children[Slot];
    if (Child->Handle != Handle || Child->Parent != Controller) {
      continue;
    }
    gBS->CloseProtocol(Controller, Driver->Protocol, Driver->Binding.DriverBindingHandle, Handle);
    // Uninstalling the device protocol makes the firmware disconnect drivers that hold it
    // BY_DRIVER, so a device driver's Stop can run and print inside this call. If that driver
    // refuses, the uninstall fails and the child keeps both protocols.
    EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(Handle, &gEfiDevicePathProtocolGuid, Child->Path,
                                                                 &gProbeDeviceProtocolGuid, &mDeviceInterfaceA, NULL);
    if (!mQuiet) {
      Say("%a uninstalls %a: %a", Driver->Name, HandleName(Handle), StatusName(Status));
    }
    if (EFI_ERROR(Status)) {
      VOID *Interface = NULL;
      // The child is still there, so its tie to the parent is put back. Without it a later
      // disconnect would not list the child for Stop, and the printed opens would miss it.
      gBS->OpenProtocol(Controller, Driver->Protocol, &Interface, Driver->Binding.DriverBindingHandle, Handle,
                        EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      return Status;
    }
    // The firmware pointed to this path until the uninstall succeeded. The name is dropped just as
    // late, because the line above still prints it.
    FreePool(Child->Path);
    ForgetHandle(Handle);
    Child->Handle = NULL;
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

// Works in the two forms the firmware uses: with a child list it stops those children and leaves
// the controller open, and with Count 0 it closes the controller itself. A disconnect of the whole
// controller sends the children first.
EFI_STATUS EFIAPI TestStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count,
                           EFI_HANDLE *Children) {
  TEST_DRIVER *Driver = (TEST_DRIVER *)This;
  CHAR8 Names[96] = "";
  UINTN Length = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    // AsciiSPrint returns the characters written without the terminator, so Length points at the
    // terminator and the next name overwrites it. For two children, "ctrl1.c0" gives 8 and
    // ",ctrl1.c1" adds 9, making 17. The names are gathered before StopChild forgets them.
    Length += AsciiSPrint(Names + Length, sizeof(Names) - Length, "%a%a", Index == 0 ? "" : ",",
                          HandleName(Children[Index]));
  }
  if (!mQuiet) {
    Say("%a.Stop %a children %a", Driver->Name, HandleName(Controller), Count == 0 ? "0" : Names);
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (Count == 0) {
    // RefuseStop acts on this form alone; children in a list are refused one by one through
    // RefuseChild.
    if (Driver->RefuseStop) {
      Status = EFI_DEVICE_ERROR;
    } else {
      Status = gBS->CloseProtocol(Controller, Driver->Protocol, This->DriverBindingHandle, Controller);
    }
  }
  // A child that fails does not end the loop. The rest are still stopped, and the last failure
  // becomes the result.
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_STATUS ChildStatus = StopChild(Driver, Controller, Children[Index]);
    if (EFI_ERROR(ChildStatus)) {
      Status = ChildStatus;
    }
  }
  if (!mQuiet) {
    Say("%a.Stop %a returns %a", Driver->Name, HandleName(Controller), StatusName(Status));
  }
  return Status;
}

// Takes the next slot and installs its binding on a new handle of its own, so several drivers can
// share the probe's one image handle. Version decides who is asked first when no driver list is
// given; the higher one wins.
TEST_DRIVER *AddDriver(CONST CHAR8 *Name, UINT32 Version, EFI_GUID *Protocol, UINT32 Attributes, BOOLEAN Bus) {
  TEST_DRIVER *Driver = &mDrivers[mDriverCount++];
  // Clears what the slot's last user left, refusals and children included.
  ZeroMem(Driver, sizeof(*Driver));
  Driver->Binding.Supported = TestSupported;
  Driver->Binding.Start = TestStart;
  Driver->Binding.Stop = TestStop;
  Driver->Binding.Version = Version;
  Driver->Binding.ImageHandle = gImageHandle;
  Driver->Name = Name;
  Driver->Protocol = Protocol;
  Driver->Attributes = Attributes;
  Driver->Bus = Bus;
  EFI_HANDLE Handle = NULL;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                                    &Driver->Binding);
  if (EFI_ERROR(Status)) {
    Say("driver %a not installed: %a", Name, StatusName(Status));
  }
  // The handle exists only after the install. It must be set before the first connect, because the
  // callbacks pass it as the agent of their opens and closes.
  Driver->Binding.DriverBindingHandle = Handle;
  NameHandle(Handle, Name);
  return Driver;
}

// Ends a case: every driver stops quietly and goes, and so do the controllers.
VOID EndCase(EFI_HANDLE *Controllers, UINTN Count) {
  mQuiet = TRUE;
  for (UINTN Index = 0; Index < mDriverCount; Index++) {
    // Refusals left on by a case would make the disconnect below fail and keep the controller
    // held.
    mDrivers[Index].RefuseStop = FALSE;
    mDrivers[Index].RefuseChild = NULL;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Controllers[Index] != NULL) {
      // Needs the bindings still installed: this is what runs Stop, which closes the opens and
      // frees the children. The controller can go only after that.
      gBS->DisconnectController(Controllers[Index], NULL, NULL);
      DestroyController(Controllers[Index]);
    }
  }
  for (UINTN Index = 0; Index < mDriverCount; Index++) {
    EFI_HANDLE Handle = mDrivers[Index].Binding.DriverBindingHandle;
    gBS->UninstallProtocolInterface(Handle, &gEfiDriverBindingProtocolGuid, &mDrivers[Index].Binding);
    ForgetHandle(Handle);
  }
  // With the bindings uninstalled, the firmware no longer points into the slots and AddDriver may
  // start again at the first.
  mDriverCount = 0;
  mQuiet = FALSE;
}

// Finds a child by its name, not its slot, since the two can differ: when a remaining path asks
// for child 1 alone, it lands in slot 0 but is still named ctrl1.c1. Returns NULL when no such
// child exists at the moment.
EFI_HANDLE ChildOf(TEST_DRIVER *Driver, UINTN Index) {
  CHAR8 Want[24];
  for (UINTN Slot = 0; Slot < ARRAY_SIZE(Driver->Children); Slot++) {
    CHILD *Child = &Driver->Children[Slot];
    if (Child->Handle != NULL) {
      AsciiSPrint(Want, sizeof(Want), "%a.c%u", HandleName(Child->Parent), (UINT32)Index);
      if (AsciiStrCmp(HandleName(Child->Handle), Want) == 0) {
        return Child->Handle;
      }
    }
  }
  return NULL;
}

// Builds the node the same way MakeChild does, so TestStart recognises it. The caller frees it.
EFI_DEVICE_PATH_PROTOCOL *ChildNodePath(UINT8 Index) {
  EFI_DEVICE_PATH_PROTOCOL *Path = VendorPath(&gProbeChildNodeGuid, Index);
  return Path;
}

// Takes one controller through its life with a bus driver and a device driver. The two consume
// different protocols, so busA fits ctrl1 alone and devB fits the children alone.
VOID BusCases(VOID) {
  mProbeCase = "connect";
  EFI_HANDLE Bus = MakeController("ctrl1", 1, &gProbeBusProtocolGuid, &mBusInterface);
  TEST_DRIVER *BusA = AddDriver("busA", 0x20, &gProbeBusProtocolGuid, EFI_OPEN_PROTOCOL_BY_DRIVER, TRUE);
  TEST_DRIVER *DevB = AddDriver("devB", 0x10, &gProbeDeviceProtocolGuid, EFI_OPEN_PROTOCOL_BY_DRIVER, FALSE);
  // Without recursion the drivers are offered ctrl1 only. busA makes both children, but devB does
  // not get to them until the recursive connect below.
  Say("ctrl1: %a", StatusName(gBS->ConnectController(Bus, NULL, NULL, FALSE)));
  SayOpens(Bus, &gProbeBusProtocolGuid, "ctrl1 bus");
  SayOpens(ChildOf(BusA, 0), &gProbeDeviceProtocolGuid, "ctrl1.c0 dev");
  Say("ctrl1 again: %a", StatusName(gBS->ConnectController(Bus, NULL, NULL, FALSE)));

  mProbeCase = "connect-recursive";
  Say("ctrl1: %a", StatusName(gBS->ConnectController(Bus, NULL, NULL, TRUE)));
  SayOpens(ChildOf(BusA, 0), &gProbeDeviceProtocolGuid, "ctrl1.c0 dev");
  SayOpens(ChildOf(BusA, 1), &gProbeDeviceProtocolGuid, "ctrl1.c1 dev");

  mProbeCase = "disconnect-child";
  // Looked up before the disconnect, which removes the child's slot entry. With one child of two
  // named, ctrl1.c0 and busA's hold on ctrl1 should remain.
  EFI_HANDLE Child1 = ChildOf(BusA, 1);
  Say("ctrl1 busA ctrl1.c1: %a",
      StatusName(gBS->DisconnectController(Bus, BusA->Binding.DriverBindingHandle, Child1)));
  SayOpens(Bus, &gProbeBusProtocolGuid, "ctrl1 bus");
  // devB manages children, not ctrl1 itself, so this shows the status for naming a driver that
  // does not hold the controller.
  Say("ctrl1 devB: %a", StatusName(gBS->DisconnectController(Bus, DevB->Binding.DriverBindingHandle, NULL)));

  mProbeCase = "disconnect-all";
  Say("ctrl1: %a", StatusName(gBS->DisconnectController(Bus, NULL, NULL)));
  SayOpens(Bus, &gProbeBusProtocolGuid, "ctrl1 bus");
  Say("ctrl1 again: %a", StatusName(gBS->DisconnectController(Bus, NULL, NULL)));

  mProbeCase = "connect-remaining";
  EFI_DEVICE_PATH_PROTOCOL *Node = ChildNodePath(1);
  // The path names child 1, so busA starts with that child alone. The recursive call after it
  // finds busA already started and shows whether the existing child is still reached.
  Say("ctrl1 rdp child1: %a", StatusName(gBS->ConnectController(Bus, NULL, Node, FALSE)));
  SayOpens(Bus, &gProbeBusProtocolGuid, "ctrl1 bus");
  Say("ctrl1 rdp child1 recursive: %a", StatusName(gBS->ConnectController(Bus, NULL, Node, TRUE)));
  Say("disconnect ctrl1: %a", StatusName(gBS->DisconnectController(Bus, NULL, NULL)));
  FreePool(Node);

  mProbeCase = "connect-remaining-end";
  // A path of nothing but an End node asks a bus driver to start without making children.
  EFI_DEVICE_PATH_PROTOCOL *End = (EFI_DEVICE_PATH_PROTOCOL *)AllocateZeroPool(sizeof(EFI_DEVICE_PATH_PROTOCOL));
  SetDevicePathEndNode(End);
  Say("ctrl1 rdp End: %a", StatusName(gBS->ConnectController(Bus, NULL, End, TRUE)));
  SayOpens(Bus, &gProbeBusProtocolGuid, "ctrl1 bus");
  Say("disconnect ctrl1: %a", StatusName(gBS->DisconnectController(Bus, NULL, NULL)));
  FreePool(End);

  mProbeCase = "child-refuses-stop";
  Say("ctrl1: %a", StatusName(gBS->ConnectController(Bus, NULL, NULL, TRUE)));
  // devB holds the children's device protocol, so its refusal surfaces as a failed uninstall in
  // StopChild, and busA's Stop fails in turn.
  DevB->RefuseStop = TRUE;
  Say("disconnect ctrl1: %a", StatusName(gBS->DisconnectController(Bus, NULL, NULL)));
  SayOpens(Bus, &gProbeBusProtocolGuid, "ctrl1 bus");
  DevB->RefuseStop = FALSE;
  // Now the bus driver itself keeps one child. StopChild returns early for ctrl1.c0 while ctrl1.c1
  // can still go, which leaves the controller half stopped for the next lines to show.
  BusA->RefuseChild = ChildOf(BusA, 0);
  Say("disconnect ctrl1, busA keeps ctrl1.c0: %a", StatusName(gBS->DisconnectController(Bus, NULL, NULL)));
  SayOpens(Bus, &gProbeBusProtocolGuid, "ctrl1 bus");
  BusA->RefuseChild = NULL;
  Say("disconnect ctrl1: %a", StatusName(gBS->DisconnectController(Bus, NULL, NULL)));
  SayOpens(Bus, &gProbeBusProtocolGuid, "ctrl1 bus");
  EndCase(&Bus, 1);
}

// Two drivers that differ in name and version compete for one protocol that a single driver can
// hold, so the holder shows who was asked first.
VOID DriverListCases(VOID) {
  mProbeCase = "driver-list";
  EFI_HANDLE Device = MakeController("ctrl2", 2, &gProbeDeviceProtocolGuid, &mDeviceInterfaceA);
  TEST_DRIVER *High = AddDriver("devHigh", 0x30, &gProbeDeviceProtocolGuid, EFI_OPEN_PROTOCOL_BY_DRIVER, FALSE);
  TEST_DRIVER *Low = AddDriver("devLow", 0x05, &gProbeDeviceProtocolGuid, EFI_OPEN_PROTOCOL_BY_DRIVER, FALSE);
  // The list ends with NULL. A listed driver is tried before the others, so devLow gets the
  // controller in spite of its version 0x05 against 0x30.
  EFI_HANDLE List[] = {Low->Binding.DriverBindingHandle, NULL};
  Say("ctrl2 list devLow: %a", StatusName(gBS->ConnectController(Device, List, NULL, FALSE)));
  SayOpens(Device, &gProbeDeviceProtocolGuid, "ctrl2 dev");
  Say("disconnect ctrl2 devLow: %a",
      StatusName(gBS->DisconnectController(Device, Low->Binding.DriverBindingHandle, NULL)));
  // With no list the versions decide, and devHigh comes first.
  Say("ctrl2: %a", StatusName(gBS->ConnectController(Device, NULL, NULL, FALSE)));
  SayOpens(Device, &gProbeDeviceProtocolGuid, "ctrl2 dev");
  Say("disconnect ctrl2: %a", StatusName(gBS->DisconnectController(Device, NULL, NULL)));
  EFI_HANDLE Agent = MakeAgent("agentQ");
  // A handle in the list that is not one of the drivers shows how the firmware treats such an
  // entry.
  EFI_HANDLE NotDrivers[] = {Agent, NULL};
  Say("ctrl2 list agentQ: %a", StatusName(gBS->ConnectController(Device, NotDrivers, NULL, FALSE)));
  Say("disconnect ctrl2: %a", StatusName(gBS->DisconnectController(Device, NULL, NULL)));
  Say("null controller: %a", StatusName(gBS->ConnectController(NULL, NULL, NULL, FALSE)));
  DestroyAgent(Agent);
  (VOID)High;
  EndCase(&Device, 1);
}

// Opens the device protocol with the controller itself as ControllerHandle. The pointer is cleared
// first, so an open that hands out nothing prints as "null" and not as the interface of an earlier
// call.
EFI_STATUS OpenBy(EFI_HANDLE Controller, EFI_HANDLE Agent, UINT32 Attributes, VOID **Interface) {
  *Interface = NULL;
  return gBS->OpenProtocol(Controller, &gProbeDeviceProtocolGuid, Interface, Agent, Controller, Attributes);
}

// Sets a driver that holds ctrl3 against bare agents that open the same protocol with other
// attributes. The holder is reconnected at the start of a case wherever the one before has pushed
// it out.
VOID OpenCases(VOID) {
  mProbeCase = "open-exclusive";
  EFI_HANDLE Device = MakeController("ctrl3", 3, &gProbeDeviceProtocolGuid, &mDeviceInterfaceA);
  TEST_DRIVER *Holder = AddDriver("holder", 0x10, &gProbeDeviceProtocolGuid, EFI_OPEN_PROTOCOL_BY_DRIVER, FALSE);
  EFI_HANDLE Agent = MakeAgent("agentQ");
  VOID *Interface;
  Say("connect ctrl3: %a", StatusName(gBS->ConnectController(Device, NULL, NULL, FALSE)));
  Say("agentQ BY_DRIVER: %a", StatusName(OpenBy(Device, Agent, EFI_OPEN_PROTOCOL_BY_DRIVER, &Interface)));
  // Each call comes before the line that shows what it left: the order of a call's arguments is the compiler's.
  EFI_STATUS Status = OpenBy(Device, Agent, EFI_OPEN_PROTOCOL_GET_PROTOCOL, &Interface);
  Say("agentQ GET_PROTOCOL: %a, interface %a", StatusName(Status), InterfaceName(Interface));
  // An exclusive open makes the firmware disconnect the BY_DRIVER holder, so the holder's Stop
  // lines appear before the line for this call.
  Status = OpenBy(Device, Agent, EFI_OPEN_PROTOCOL_EXCLUSIVE, &Interface);
  Say("agentQ EXCLUSIVE: %a, interface %a", StatusName(Status), InterfaceName(Interface));
  SayOpens(Device, &gProbeDeviceProtocolGuid, "ctrl3 dev");
  Say("agentQ EXCLUSIVE again: %a", StatusName(OpenBy(Device, Agent, EFI_OPEN_PROTOCOL_EXCLUSIVE, &Interface)));
  Say("connect ctrl3 while held: %a", StatusName(gBS->ConnectController(Device, NULL, NULL, FALSE)));
  // Closing the exclusive open does not bring the holder back; the connect that opens the next
  // case does.
  Say("close agentQ: %a", StatusName(gBS->CloseProtocol(Device, &gProbeDeviceProtocolGuid, Agent, Device)));
  SayOpens(Device, &gProbeDeviceProtocolGuid, "ctrl3 dev");

  mProbeCase = "open-driver-exclusive";
  Say("connect ctrl3: %a", StatusName(gBS->ConnectController(Device, NULL, NULL, FALSE)));
  Say("agentQ BY_DRIVER|EXCLUSIVE: %a",
      StatusName(OpenBy(Device, Agent, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE, &Interface)));
  SayOpens(Device, &gProbeDeviceProtocolGuid, "ctrl3 dev");
  Say("agentQ BY_DRIVER: %a", StatusName(OpenBy(Device, Agent, EFI_OPEN_PROTOCOL_BY_DRIVER, &Interface)));
  Say("agentQ BY_DRIVER|EXCLUSIVE again: %a",
      StatusName(OpenBy(Device, Agent, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE, &Interface)));
  EFI_HANDLE Other = MakeAgent("agentR");
  Say("agentR EXCLUSIVE: %a", StatusName(OpenBy(Device, Other, EFI_OPEN_PROTOCOL_EXCLUSIVE, &Interface)));
  // Unlike the exclusive request above it, this kind of open may stand beside an exclusive one.
  Say("agentR BY_HANDLE_PROTOCOL: %a",
      StatusName(OpenBy(Device, Other, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, &Interface)));
  Say("close agentQ: %a", StatusName(gBS->CloseProtocol(Device, &gProbeDeviceProtocolGuid, Agent, Device)));
  Say("close agentQ again: %a", StatusName(gBS->CloseProtocol(Device, &gProbeDeviceProtocolGuid, Agent, Device)));
  Say("close agentR: %a", StatusName(gBS->CloseProtocol(Device, &gProbeDeviceProtocolGuid, Other, Device)));

  mProbeCase = "open-holder-refuses";
  Say("connect ctrl3: %a", StatusName(gBS->ConnectController(Device, NULL, NULL, FALSE)));
  // With the holder refusing, the firmware cannot clear the way for either exclusive open, and the
  // opens printed after them show who is left.
  Holder->RefuseStop = TRUE;
  Say("agentQ EXCLUSIVE: %a", StatusName(OpenBy(Device, Agent, EFI_OPEN_PROTOCOL_EXCLUSIVE, &Interface)));
  Say("agentQ BY_DRIVER|EXCLUSIVE: %a",
      StatusName(OpenBy(Device, Agent, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE, &Interface)));
  SayOpens(Device, &gProbeDeviceProtocolGuid, "ctrl3 dev");
  Holder->RefuseStop = FALSE;

  mProbeCase = "open-arguments";
  Say("no agent BY_DRIVER: %a", StatusName(OpenBy(Device, NULL, EFI_OPEN_PROTOCOL_BY_DRIVER, &Interface)));
  // Calls the service directly because OpenBy passes the device as controller and cannot leave it
  // out.
  Say("no controller BY_CHILD_CONTROLLER: %a",
      StatusName(gBS->OpenProtocol(Device, &gProbeDeviceProtocolGuid, &Interface, Agent, NULL,
                                   EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)));
  Say("attributes 0: %a", StatusName(OpenBy(Device, Agent, 0, &Interface)));
  // A pure test needs no interface pointer. OpenBy is no use here, since it writes through that
  // pointer.
  Say("TEST_PROTOCOL without interface: %a",
      StatusName(gBS->OpenProtocol(Device, &gProbeDeviceProtocolGuid, NULL, Agent, Device,
                                   EFI_OPEN_PROTOCOL_TEST_PROTOCOL)));
  Say("missing protocol: %a",
      StatusName(gBS->OpenProtocol(Device, &gProbeBusProtocolGuid, &Interface, Agent, Device,
                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL)));
  Say("close unopened: %a", StatusName(gBS->CloseProtocol(Device, &gProbeDeviceProtocolGuid, Other, Device)));
  DestroyAgent(Other);
  DestroyAgent(Agent);
  EndCase(&Device, 1);
}

// Changes and removes an interface while a driver holds it, first with the driver willing to stop
// and then with it refusing.
VOID ReinstallCases(VOID) {
  mProbeCase = "reinstall-by-driver";
  EFI_HANDLE Device = MakeController("ctrl4", 4, &gProbeDeviceProtocolGuid, &mDeviceInterfaceA);
  TEST_DRIVER *Holder = AddDriver("holder", 0x10, &gProbeDeviceProtocolGuid, EFI_OPEN_PROTOCOL_BY_DRIVER, FALSE);
  VOID *Interface = NULL;
  Say("connect ctrl4: %a", StatusName(gBS->ConnectController(Device, NULL, NULL, FALSE)));
  // The firmware stops the holder, swaps the interface and connects again, so the holder's own
  // Stop and Start lines come first, and Start names the interface it now gets.
  Say("A to B: %a", StatusName(gBS->ReinstallProtocolInterface(Device, &gProbeDeviceProtocolGuid,
                                                                &mDeviceInterfaceA, &mDeviceInterfaceB)));
  gBS->HandleProtocol(Device, &gProbeDeviceProtocolGuid, &Interface);
  Say("interface %a", InterfaceName(Interface));
  SayOpens(Device, &gProbeDeviceProtocolGuid, "ctrl4 dev");
  // A is no longer the installed interface, so this names an old interface that does not match.
  Say("A to B again: %a", StatusName(gBS->ReinstallProtocolInterface(Device, &gProbeDeviceProtocolGuid,
                                                                      &mDeviceInterfaceA, &mDeviceInterfaceB)));
  Holder->RefuseStop = TRUE;
  Say("B to A, holder refuses: %a", StatusName(gBS->ReinstallProtocolInterface(Device, &gProbeDeviceProtocolGuid,
                                                                                &mDeviceInterfaceB, &mDeviceInterfaceA)));
  gBS->HandleProtocol(Device, &gProbeDeviceProtocolGuid, &Interface);
  Say("interface %a", InterfaceName(Interface));
  SayOpens(Device, &gProbeDeviceProtocolGuid, "ctrl4 dev");

  mProbeCase = "uninstall-by-driver";
  Say("B, holder refuses: %a",
      StatusName(gBS->UninstallProtocolInterface(Device, &gProbeDeviceProtocolGuid, &mDeviceInterfaceB)));
  // Cleared so that a failed lookup prints "null" and not the pointer read before.
  Interface = NULL;
  EFI_STATUS Status = gBS->HandleProtocol(Device, &gProbeDeviceProtocolGuid, &Interface);
  Say("handle protocol: %a, interface %a", StatusName(Status), InterfaceName(Interface));
  SayOpens(Device, &gProbeDeviceProtocolGuid, "ctrl4 dev");
  Holder->RefuseStop = FALSE;
  EFI_HANDLE Agent = MakeAgent("agentQ");
  // An open that is not BY_DRIVER has no driver to stop, so it shows whether such an open stands
  // in the way of the uninstall of B.
  Say("agentQ GET_PROTOCOL: %a", StatusName(OpenBy(Device, Agent, EFI_OPEN_PROTOCOL_GET_PROTOCOL, &Interface)));
  Say("A (not installed): %a",
      StatusName(gBS->UninstallProtocolInterface(Device, &gProbeDeviceProtocolGuid, &mDeviceInterfaceA)));
  Say("B: %a", StatusName(gBS->UninstallProtocolInterface(Device, &gProbeDeviceProtocolGuid, &mDeviceInterfaceB)));
  Interface = NULL;
  Say("handle protocol: %a", StatusName(gBS->HandleProtocol(Device, &gProbeDeviceProtocolGuid, &Interface)));
  Say("close agentQ: %a", StatusName(gBS->CloseProtocol(Device, &gProbeDeviceProtocolGuid, Agent, Device)));
  DestroyAgent(Agent);
  EndCase(&Device, 1);
}

// Puts the same device path on two handles and then looks handles up by path.
VOID DevicePathCases(VOID) {
  mProbeCase = "device-path-duplicate";
  EFI_HANDLE Device = MakeController("ctrl5", 5, &gProbeDeviceProtocolGuid, &mDeviceInterfaceA);
  EFI_DEVICE_PATH_PROTOCOL *Path = NULL;
  gBS->HandleProtocol(Device, &gEfiDevicePathProtocolGuid, (VOID **)&Path);
  // Same bytes at another address, which shows whether the firmware compares paths by content or
  // by pointer.
  EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(Path);
  EFI_HANDLE Second = NULL;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&Second, &gEfiDevicePathProtocolGuid, Copy, NULL);
  Say("install multiple: %a, handle %a", StatusName(Status), Second == NULL ? "not made" : "made");
  // Had the install gone through, it is undone here, so that the single install below starts from
  // a NULL handle again.
  if (!EFI_ERROR(Status)) {
    NameHandle(Second, "ctrl5-multi");
    gBS->UninstallMultipleProtocolInterfaces(Second, &gEfiDevicePathProtocolGuid, Copy, NULL);
    ForgetHandle(Second);
    Second = NULL;
  }
  Status = gBS->InstallProtocolInterface(&Second, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, Copy);
  Say("install one: %a", StatusName(Status));
  NameHandle(Second, "ctrl5-copy");
  // LocateDevicePath moves the pointer it is given past the part that matched. Each lookup gets a
  // fresh Walk, which leaves Path and Longer usable, the latter for its FreePool.
  EFI_DEVICE_PATH_PROTOCOL *Walk = Path;
  EFI_HANDLE Found = NULL;
  Status = gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Walk, &Found);
  CHAR8 Text[80];
  PathText(Walk, Text, sizeof(Text));
  Say("locate device path: %a, %a, rest %a", StatusName(Status), HandleName(Found), Text);
  Walk = Path;
  // ctrl5-copy carries the path but not the device protocol, so this lookup can match ctrl5 only.
  Status = gBS->LocateDevicePath(&gProbeDeviceProtocolGuid, &Walk, &Found);
  PathText(Walk, Text, sizeof(Text));
  Say("locate dev: %a, %a, rest %a", StatusName(Status), HandleName(Found), Text);
  EFI_DEVICE_PATH_PROTOCOL *Node = ChildNodePath(7);
  // No handle has this longer path, so the nearest match is ctrl5 and the rest should be the
  // appended node.
  EFI_DEVICE_PATH_PROTOCOL *Longer = AppendDevicePathNode(Path, Node);
  Walk = Longer;
  Status = gBS->LocateDevicePath(&gProbeDeviceProtocolGuid, &Walk, &Found);
  PathText(Walk, Text, sizeof(Text));
  Say("locate dev under it: %a, %a, rest %a", StatusName(Status), HandleName(Found), Text);
  Walk = Node;
  Found = NULL;
  Status = gBS->LocateDevicePath(&gProbeDeviceProtocolGuid, &Walk, &Found);
  Say("locate unknown path: %a, %a", StatusName(Status), HandleName(Found));
  FreePool(Longer);
  FreePool(Node);
  // The firmware points to Copy until this uninstall, so it is freed afterwards.
  gBS->UninstallProtocolInterface(Second, &gEfiDevicePathProtocolGuid, Copy);
  ForgetHandle(Second);
  FreePool(Copy);
  EndCase(&Device, 1);
}

}  // namespace

// The functions add six drivers between them, more than the four slots hold; this works because
// each one that adds drivers ends with EndCase.
VOID DriverModelCases(VOID) {
  BusCases();
  DriverListCases();
  OpenCases();
  ReinstallCases();
  DevicePathCases();
}

// Driver binding protocol: how a driver is tested against, started on and stopped from a controller.
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Protocol/DevicePath.h>

// Connects drivers to controllers through three entry points and some identity data. Supported is
// asked first; if it accepts, Start takes the controller over, and Stop later undoes that work.
// The same This pointer and controller handle run through all three calls.
#define EFI_DRIVER_BINDING_PROTOCOL_GUID \
  {0x18A031AB, 0xB443, 0x4D1A, {0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71}}

struct EFI_DRIVER_BINDING_PROTOCOL;

// Supported must leave the controller as it found it, closing whatever it opened for the test,
// because it may be called many times for one controller.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_SUPPORTED)(struct EFI_DRIVER_BINDING_PROTOCOL *This,
                                                         EFI_HANDLE ControllerHandle,
                                                         EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// A bus driver can use RemainingDevicePath to start only the child named there; null leaves the
// choice of children to the driver.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_START)(struct EFI_DRIVER_BINDING_PROTOCOL *This,
                                                     EFI_HANDLE ControllerHandle,
                                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// With NumberOfChildren zero the driver stops on the controller itself; otherwise it destroys those children.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_STOP)(struct EFI_DRIVER_BINDING_PROTOCOL *This,
                                                    EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                                                    EFI_HANDLE *ChildHandleBuffer);

typedef struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_DRIVER_BINDING_SUPPORTED Supported;
  EFI_DRIVER_BINDING_START Start;
  EFI_DRIVER_BINDING_STOP Stop;
  // Higher versions are tried first.
  UINT32 Version;
  // The image handle identifies the loaded driver, while DriverBindingHandle is where this
  // interface is installed; the two may differ when one image installs several bindings.
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
} EFI_DRIVER_BINDING_PROTOCOL;

static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, Version) == 24, "driver binding table layout");
// Version ends at byte 28, so four bytes of padding precede this 8-byte handle.
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, ImageHandle) == 32, "driver binding table layout");
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, DriverBindingHandle) == 40, "driver binding table layout");
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 48, "driver binding table layout");

inline constinit EFI_GUID gEfiDriverBindingProtocolGuid = EFI_DRIVER_BINDING_PROTOCOL_GUID;

// Service binding protocol: the common shape of every *_SERVICE_BINDING_PROTOCOL, which creates and destroys
// child handles that carry one instance of a service's protocol each.
#pragma once
#include <Uefi/UefiBaseType.h>

struct EFI_SERVICE_BINDING_PROTOCOL;

// *ChildHandle NULL: a new handle is made; otherwise the protocol is installed on that handle.
typedef EFI_STATUS(EFIAPI *EFI_SERVICE_BINDING_CREATE_CHILD)(struct EFI_SERVICE_BINDING_PROTOCOL *This,
                                                             EFI_HANDLE *ChildHandle);
typedef EFI_STATUS(EFIAPI *EFI_SERVICE_BINDING_DESTROY_CHILD)(struct EFI_SERVICE_BINDING_PROTOCOL *This,
                                                              EFI_HANDLE ChildHandle);

typedef struct EFI_SERVICE_BINDING_PROTOCOL {
  EFI_SERVICE_BINDING_CREATE_CHILD CreateChild;
  EFI_SERVICE_BINDING_DESTROY_CHILD DestroyChild;
} EFI_SERVICE_BINDING_PROTOCOL;

static_assert(sizeof(EFI_SERVICE_BINDING_PROTOCOL) == 16, "service binding layout");

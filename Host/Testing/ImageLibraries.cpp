/*
 * Runs the constructors of four linked libraries by hand with the phone's handle and system table;
 * each new phone needs a new call, since the libraries keep the pointers they were given.
 */
#include "ImageLibraries.h"

#include <Library/DxeServicesTableLib.h>
#include <Library/HobLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace korsim::testing {

void BindImageLibraries(Phone &phone) {
  EFI_SYSTEM_TABLE *st = phone.SystemTable();
  EFI_HANDLE handle = phone.PhoneHandle();
  UefiBootServicesTableLibConstructor(handle, st);
  UefiRuntimeServicesTableLibConstructor(handle, st);
  HobLibConstructor(handle, st);
  DxeServicesTableLibConstructor(handle, st);
}

}  // namespace korsim::testing

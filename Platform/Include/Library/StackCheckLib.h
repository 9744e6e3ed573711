// The stack-protector guard value of the running image.
#pragma once
#include <Uefi/UefiBaseType.h>

extern "C" UINTN __stack_chk_guard;
extern "C" [[noreturn]] VOID __stack_chk_fail(VOID);

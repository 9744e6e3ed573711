// Everything a UEFI image includes first.
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiServices.h>

// The UEFI information block an earlier stage leaves in memory.
#pragma once
#include <Uefi.h>

#define UEFI_INFO_BLOCK_HOB_GUID {0x90A49AFD, 0x422F, 0x08AE, {0x96, 0x11, 0xE7, 0x88, 0xD3, 0x80, 0x48, 0x45}}
inline EFI_GUID gUefiInfoBlockHobGuid = UEFI_INFO_BLOCK_HOB_GUID;

// Only the UART log buffer fields are read by the system.
typedef struct {
  UINT8 Reserved0[56];
  UINT64 UartLogBufferPtr;
  UINT64 UartLogBufferSize;
} UefiInfoBlock;
static_assert(offsetof(UefiInfoBlock, UartLogBufferPtr) == 56 && offsetof(UefiInfoBlock, UartLogBufferSize) == 64,
              "information block layout");

// The block named by its HOB, or NULL when the HOB is absent.
UefiInfoBlock *GetUefiInfoBlock(VOID);

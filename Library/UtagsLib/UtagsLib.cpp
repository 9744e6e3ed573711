// UtagsLib: binds to UtagsProtocol lazily, once per image. Out-parameters are locals initialised to 0, so a
// result the store does not write reads as 0; yes/no statuses become BOOLEAN, 0/-1 results keep only the
// error bit. Prints nothing.
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UtagsLib.h>

static UtagsProtocol *mProtocol = NULL;

// The assertion's origin is fixed: it names this library at line 26 whatever the layout of this file.
#define UTAGS_LIB_ASSERT_LINE 26

UtagsProtocol *UtagsGetProtocol(VOID) {
  if (mProtocol != NULL) {
    return mProtocol;
  }
  EFI_STATUS Status = gBS->LocateProtocol(&gUtagsProtocolGuid, NULL, (VOID **)&mProtocol);
  if (EFI_ERROR(Status) || mProtocol == NULL) {
    DebugAssert("UtagsLib", UTAGS_LIB_ASSERT_LINE, "!(((INTN)(RETURN_STATUS)(Status)) < 0) && mProtocol");
  }
  return mProtocol;
}

// An error status (bit 63 set) gives -1, anything else 0.
static INT32 StatusToResult(EFI_STATUS Status) { return (INT32)((INT64)Status >> 63); }

UINTN UtagsSetRaw(UINT32 Space, CHAR8 *Name, VOID *Data, UINTN Size) {
  UINT64 Stored = 0;
  UtagsGetProtocol()->SetUtag(&Stored, (INT32)Space, Name, Data, Size);
  return (UINTN)Stored;
}

UINTN UtagsGetRaw(UINT32 Space, CHAR8 *Name, VOID *Buffer, UINTN Size) {
  UINT64 Copied = 0;
  UtagsGetProtocol()->GetUtag(&Copied, (INT32)Space, Name, Buffer, Size);
  return (UINTN)Copied;
}

UINTN UtagsGetSize(UINT32 Space, CHAR8 *Name) {
  UINT64 Size = 0;
  UtagsGetProtocol()->GetUtagSize(&Size, (INT32)Space, Name);
  return (UINTN)Size;
}

INT32 UtagsDelete(UINT32 Space, CHAR8 *Name) {
  return StatusToResult(UtagsGetProtocol()->DeleteUtag((INT32)Space, Name));
}

UINTN UtagsSetString(UINT32 Space, CHAR8 *Name, CHAR8 *Value) {
  UINT64 Stored = 0;
  UtagsGetProtocol()->SetUtagString(&Stored, (INT32)Space, Name, Value);
  return (UINTN)Stored;
}

CHAR8 *UtagsGetString(UINT32 Space, CHAR8 *Name, CHAR8 *Buffer, UINTN Size) {
  CHAR8 *Result = NULL;
  UtagsGetProtocol()->GetUtagString(&Result, (INT32)Space, Name, Buffer, Size);
  return Result;
}

INT32 UtagsFlash(UINT32 Space) { return StatusToResult(UtagsGetProtocol()->flash_utags((INT32)Space)); }

BOOLEAN UtagsExists(UINT32 Space, CHAR8 *Name) {
  return EFI_ERROR(UtagsGetProtocol()->UtagExists((INT32)Space, Name)) ? FALSE : TRUE;
}

BOOLEAN UtagsHasDescriptor(UINT32 Space, CHAR8 *Name) {
  return EFI_ERROR(UtagsGetProtocol()->HasUtagDescriptor((INT32)Space, Name)) ? FALSE : TRUE;
}

INT32 UtagsRegisterDescriptor(UINT32 Space, CHAR8 *Name, CHAR8 *Description, UtagValidateFn Validate,
                              UtagFormatFn Format, VOID *Context) {
  return StatusToResult(
      UtagsGetProtocol()->RegisterUtagDescriptor((INT32)Space, Name, Description, Validate, Format, Context));
}

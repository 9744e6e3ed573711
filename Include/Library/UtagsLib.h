// Client of UtagsProtocol: binds to the utags store at the first use (assertion and power-off when it is
// missing) and turns the protocol's out-parameters and statuses into plain results. Space is 0 "config" or
// 1 "hw".
#pragma once
#include <Uefi.h>
#include <Protocol/Utags.h>

// The bound interface; located at the first call and kept.
UtagsProtocol *UtagsGetProtocol(VOID);
// Stored size, 0 when refused.
UINTN UtagsSetRaw(UINT32 Space, CHAR8 *Name, VOID *Data, UINTN Size);
// Bytes copied into Buffer, 0 when none.
UINTN UtagsGetRaw(UINT32 Space, CHAR8 *Name, VOID *Buffer, UINTN Size);
// The utag's size, 0 when it is missing.
UINTN UtagsGetSize(UINT32 Space, CHAR8 *Name);
// 0 deleted, -1 otherwise.
INT32 UtagsDelete(UINT32 Space, CHAR8 *Name);
// Stored size including the NUL, 0 when refused.
UINTN UtagsSetString(UINT32 Space, CHAR8 *Name, CHAR8 *Value);
// Buffer holding the text, or NULL.
CHAR8 *UtagsGetString(UINT32 Space, CHAR8 *Name, CHAR8 *Buffer, UINTN Size);
// 0 committed to storage, -1 otherwise.
INT32 UtagsFlash(UINT32 Space);
BOOLEAN UtagsExists(UINT32 Space, CHAR8 *Name);
BOOLEAN UtagsHasDescriptor(UINT32 Space, CHAR8 *Name);
// 0 registered, -1 otherwise.
INT32 UtagsRegisterDescriptor(UINT32 Space, CHAR8 *Name, CHAR8 *Description, UtagValidateFn Validate,
                              UtagFormatFn Format, VOID *Context);

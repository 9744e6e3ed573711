// Tagvault: publishes the utags store as UtagsProtocol and commits space "config" when boot services end.
// The protocol answers in its own forms: operations that deliver a value write it through their first
// parameter and return EFI_SUCCESS; the others answer yes/success with 0 and no/failure with
// UTAGS_STATUS_FAILURE, whatever the store's own code was.
#include <Uefi.h>

#include <Guid/EventGroup.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Utags.h>

#include "UtagImage.h"
#include "UtagStore.h"

// Adapts the store's C++ functions to the protocol's calling form and ties the store to the life
// of boot services. Each wrapper calls one store function and passes its result through a small
// helper that turns it into a status or writes it to the caller's output. The wrappers keep no
// state; the utags live in the store. Control enters at the driver entry, which prepares the
// spaces, arms the exit event and only then publishes the table of wrappers, so no protocol caller
// meets an unprepared store.
static EFI_STATUS Answer(BOOLEAN Yes) { return Yes ? UTAGS_STATUS_SUCCESS : UTAGS_STATUS_FAILURE; }
// For store functions that report by number: 0 is success, and every other value, positive or
// negative, collapses into the one failure status.
static EFI_STATUS AnswerResult(INT32 Result) { return Answer(Result == 0); }

// The store call has already run when its result arrives here, so a null Out discards only the
// value, not the operation. Callers name T explicitly, which lets the store's return type convert
// to the output's type instead of having to match it exactly.
template <typename T>
static EFI_STATUS Deliver(T *Out, T Value) {
  if (Out != NULL) {
    *Out = Value;
  }
  // The status says nothing about the value: a zero size or null pointer is delivered with success
  // too, so callers must look at the output.
  return UTAGS_STATUS_SUCCESS;
}

// ValidateUtag gives a truth value, so nonzero means accepted here, the reverse of the results
// that go through AnswerResult.
static EFI_STATUS ProtocolValidateUtag(INT32 SpaceId, CONST CHAR8 *Name, CONST VOID *Value, UINTN Size) {
  return Answer(ValidateUtag(SpaceId, Name, Value, Size));
}

// A caller that passes a null StoredSize still sets the utag but cannot learn from the status what
// the store made of it.
static EFI_STATUS ProtocolSetUtag(UINT64 *StoredSize, INT32 SpaceId, CONST CHAR8 *Name, CONST VOID *Value,
                                  UINTN Size) {
  return Deliver<UINT64>(StoredSize, SetUtag(SpaceId, Name, Value, Size));
}

static EFI_STATUS ProtocolGetUtag(UINT64 *Copied, INT32 SpaceId, CONST CHAR8 *Name, VOID *Buffer, UINTN Length) {
  return Deliver<UINT64>(Copied, GetUtag(SpaceId, Name, Buffer, Length));
}

static EFI_STATUS ProtocolGetUtagSize(UINT64 *Size, INT32 SpaceId, CONST CHAR8 *Name) {
  return Deliver<UINT64>(Size, GetUtagSize(SpaceId, Name));
}

static EFI_STATUS ProtocolDeleteUtag(INT32 SpaceId, CONST CHAR8 *Name) {
  return AnswerResult(DeleteUtag(SpaceId, Name));
}

static EFI_STATUS ProtocolSetUtagString(UINT64 *StoredSize, INT32 SpaceId, CONST CHAR8 *Name, CONST CHAR8 *Text) {
  return Deliver<UINT64>(StoredSize, SetUtagString(SpaceId, Name, Text));
}

static EFI_STATUS ProtocolGetUtagString(CHAR8 **Result, INT32 SpaceId, CONST CHAR8 *Name, CHAR8 *Buffer,
                                        UINTN Length) {
  return Deliver<CHAR8 *>(Result, GetUtagString(SpaceId, Name, Buffer, Length));
}

static EFI_STATUS ProtocolRegisterUtagNotify(INT32 SpaceId, CONST CHAR8 *Name, UtagNotifyFn Callback,
                                             VOID *Context) {
  return AnswerResult(RegisterUtagNotify(SpaceId, Name, Callback, Context));
}

static EFI_STATUS ProtocolForEachUtagDescriptor(INT32 SpaceId, UtagDescriptorVisitFn Callback, VOID *Context) {
  return AnswerResult(ForEachUtagDescriptor(SpaceId, Callback, Context));
}

// A nonzero result of the walk reaches the caller only as failure, so a visitor with more to
// report has to leave it in Context.
static EFI_STATUS ProtocolForEachUtag(INT32 SpaceId, UtagVisitFn Callback, VOID *Context) {
  return AnswerResult(ForEachUtag(SpaceId, Callback, Context));
}

static EFI_STATUS ProtocolFlashUtags(INT32 SpaceId) { return AnswerResult(flash_utags(SpaceId)); }

static EFI_STATUS ProtocolReloadUtags(INT32 SpaceId) { return AnswerResult(ReloadUtags(SpaceId)); }

// No length travels with FullName, so the caller must supply a buffer large enough for the
// complete name. The status is success in every case.
static EFI_STATUS ProtocolGetUtagFullName(INT32 SpaceId, CONST CHAR8 *Name, CHAR8 *FullName) {
  GetUtagFullName(SpaceId, Name, FullName);
  return UTAGS_STATUS_SUCCESS;
}

static EFI_STATUS ProtocolProtectUtag(INT32 SpaceId, CONST CHAR8 *Name) {
  return AnswerResult(ProtectUtag(SpaceId, Name));
}

static EFI_STATUS ProtocolUnprotectUtag(INT32 SpaceId, CONST CHAR8 *Name) {
  return AnswerResult(UnprotectUtag(SpaceId, Name));
}

// Failure here means "not protected"; the status has no separate value for an error.
static EFI_STATUS ProtocolIsUtagProtected(INT32 SpaceId, CONST CHAR8 *Name) {
  return Answer(IsUtagProtected(SpaceId, Name));
}

static EFI_STATUS ProtocolProtectUtagSpace(INT32 SpaceId) { return AnswerResult(ProtectUtagSpace(SpaceId)); }

static EFI_STATUS ProtocolUnprotectUtagSpace(INT32 SpaceId) { return AnswerResult(UnprotectUtagSpace(SpaceId)); }

static EFI_STATUS ProtocolIsUtagSpaceProtected(INT32 SpaceId) { return Answer(IsUtagSpaceProtected(SpaceId)); }

static EFI_STATUS ProtocolUtagExists(INT32 SpaceId, CONST CHAR8 *Name) { return Answer(UtagExists(SpaceId, Name)); }

static EFI_STATUS ProtocolHasUtagDescriptor(INT32 SpaceId, CONST CHAR8 *Name) {
  return Answer(HasUtagDescriptor(SpaceId, Name));
}

static EFI_STATUS ProtocolGetUtagType(UINT32 *Type, INT32 SpaceId, CONST CHAR8 *Name) {
  return Deliver<UINT32>(Type, GetUtagType(SpaceId, Name));
}

static EFI_STATUS ProtocolRegisterUtagDescriptor(INT32 SpaceId, CONST CHAR8 *Name, CONST CHAR8 *Description,
                                                 UtagValidateFn Validate, UtagFormatFn Format, VOID *Context) {
  return AnswerResult(RegisterUtagDescriptor(SpaceId, Name, Description, Validate, Format, Context));
}

static EFI_STATUS ProtocolUnregisterUtagDescriptor(INT32 SpaceId, CONST CHAR8 *Name) {
  return AnswerResult(UnregisterUtagDescriptor(SpaceId, Name));
}

static EFI_STATUS ProtocolFormatUtagValue(INT32 SpaceId, CONST CHAR8 *Name, CHAR8 *Buffer, UINTN Length) {
  return AnswerResult(FormatUtagValue(SpaceId, Name, Buffer, Length));
}

// Passes on the store's own pointer; no text is copied here.
static EFI_STATUS ProtocolGetUtagDescription(CONST CHAR8 **Description, INT32 SpaceId, CONST CHAR8 *Name) {
  return Deliver<CONST CHAR8 *>(Description, GetUtagDescription(SpaceId, Name));
}

static EFI_STATUS ProtocolDeleteUnprotectedUtags(INT32 SpaceId) {
  return AnswerResult(DeleteUnprotectedUtags(SpaceId));
}

static EFI_STATUS ProtocolGetUtagsName(CONST CHAR8 **Name, INT32 SpaceId) {
  return Deliver<CONST CHAR8 *>(Name, get_utags_name(SpaceId));
}

// An unknown name does not show in the status: whatever id the store returns for it is delivered
// with success.
static EFI_STATUS ProtocolGetUtagsId(INT32 *SpaceId, CONST CHAR8 *Name) {
  return Deliver<INT32>(SpaceId, get_utags_id(Name));
}

static EFI_STATUS ProtocolSetUtagSpaceText(INT32 SpaceId, CONST CHAR8 *Text) {
  SetUtagSpaceText(SpaceId, Text);
  return UTAGS_STATUS_SUCCESS;
}

static EFI_STATUS ProtocolGetUtagSpaceText(CHAR8 **Text, INT32 SpaceId) {
  return Deliver<CHAR8 *>(Text, GetUtagSpaceText(SpaceId));
}

// The entries are matched to UtagsProtocol's members by position. Several neighbours share a
// signature, such as protect, unprotect and is-protected, so swapping them would still compile and
// call the wrong operation. The table is static because the installed interface is this object
// itself, used long after the entry has returned.
static UtagsProtocol mUtagsProtocol = {
    UTAGS_PROTOCOL_REVISION,
    ProtocolValidateUtag,
    ProtocolSetUtag,
    ProtocolGetUtag,
    ProtocolGetUtagSize,
    ProtocolDeleteUtag,
    ProtocolSetUtagString,
    ProtocolGetUtagString,
    ProtocolRegisterUtagNotify,
    ProtocolForEachUtagDescriptor,
    ProtocolForEachUtag,
    ProtocolFlashUtags,
    ProtocolReloadUtags,
    ProtocolGetUtagFullName,
    ProtocolProtectUtag,
    ProtocolUnprotectUtag,
    ProtocolIsUtagProtected,
    ProtocolProtectUtagSpace,
    ProtocolUnprotectUtagSpace,
    ProtocolIsUtagSpaceProtected,
    ProtocolUtagExists,
    ProtocolHasUtagDescriptor,
    ProtocolGetUtagType,
    ProtocolRegisterUtagDescriptor,
    ProtocolUnregisterUtagDescriptor,
    ProtocolFormatUtagValue,
    ProtocolGetUtagDescription,
    ProtocolDeleteUnprotectedUtags,
    ProtocolGetUtagsName,
    ProtocolGetUtagsId,
    ProtocolSetUtagSpaceText,
    ProtocolGetUtagSpaceText,
    ProtocolIsUtagSpaceProtected,  // QueryUtagSpaceProtection answers as IsUtagSpaceProtected
};

// Space "config" is committed once more, changed or not. No memory may be allocated or freed here: the commit
// uses the buffers the space reserved when it was loaded.
static VOID EFIAPI CommitAtExitBootServices(EFI_EVENT Event, VOID *Context) {
  (VOID)Event;
  (VOID)Context;
  // The store has to know that boot services are ending before the commit starts, since the commit
  // must then do without the allocator.
  UtagsEnterExitBootServices();
  // A notify function has no way to return an error, so the result is dropped. Space "hw" is not
  // committed here; whoever changes it must flash it before ending boot services.
  flash_utags(UTAG_SPACE_CONFIG);
}

EFI_STATUS TagvaultEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  // Comes before the event and the protocol, because both lead to calls that work on the loaded
  // spaces.
  InitializeUtagSpaces();
  // The event comes first: when it cannot be made, nothing has been published that would have to be taken
  // back, and an installed protocol is never followed by a failing entry.
  EFI_EVENT Event = NULL;
  // Membership in the exit-boot-services group makes the firmware signal this event from within
  // ExitBootServices, without any call from this driver.
  EFI_STATUS Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CommitAtExitBootServices, NULL,
                                         &gEfiEventExitBootServicesGuid, &Event);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "%a: cannot create the exit-boot-services event: %r\n", "TagvaultEntry", Status));
    return Status;
  }
  // A null handle asks the firmware to create a new one for the protocol. The NULL that ends the
  // argument list below marks the end of the GUID and interface pairs.
  EFI_HANDLE Handle = NULL;
  Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gUtagsProtocolGuid, &mUtagsProtocol, NULL);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "%a: cannot install the utags protocol: %r\n", "TagvaultEntry", Status));
    // An image whose entry fails is unloaded, so an event left open would later call a notify
    // function that is no longer in memory.
    gBS->CloseEvent(Event);
    return Status;
  }
  return EFI_SUCCESS;
}

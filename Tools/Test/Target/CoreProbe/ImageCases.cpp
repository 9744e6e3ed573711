// Images as the probe's children meet them: loaded from a buffer and from a file system of the probe's own,
// started as applications and drivers that return, exit with data, stay, or leave a timer armed; Exit and
// UnloadImage of images never started; what the Loaded Image protocols say about each.
#include "CoreProbe.h"

#include <Guid/FileInfo.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/LoadFile.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>

#include "ChildImages.h"
#include "CoreProbeChild.h"

// Feeds embedded child images to the UEFI boot services and prints what comes back as text lines.
// Most cases follow one path: load an image, describe its Loaded Image protocols, start it with
// options, then ask whether its handle survived. Probe and child talk through one global options
// block, which is reset before a start and read again afterwards, so two children cannot use it at
// once. File system and Load File cases put the probe's own protocols on made-up controllers and
// let LoadImage call back into them. The damaged-image cases have their own entry point and are
// not part of the normal sequence.
CONST UINT8 *ChildAppImage(UINTN *Size) {
  *Size = sizeof(mChildApp);
  // The caller gets a pointer to the array itself, so it must neither free nor change it.
  return mChildApp;
}

// Looks the name up by position, so the table must keep the numeric order of EFI_MEMORY_TYPE: type
// 7 gives "EfiConventionalMemory". Type is unsigned and checked against the table's length, so an
// OEM type such as 0x70000001 becomes "another type" and does not index past the end.
CONST CHAR8 *MemoryTypeName(UINT32 Type) {
  static CONST CHAR8 *CONST Names[] = {
      "EfiReservedMemoryType", "EfiLoaderCode",          "EfiLoaderData",         "EfiBootServicesCode",
      "EfiBootServicesData",   "EfiRuntimeServicesCode", "EfiRuntimeServicesData", "EfiConventionalMemory",
      "EfiUnusableMemory",     "EfiACPIReclaimMemory",   "EfiACPIMemoryNVS",      "EfiMemoryMappedIO",
      "EfiMemoryMappedIOPortSpace", "EfiPalCode",        "EfiPersistentMemory",   "EfiUnacceptedMemoryType",
  };
  return Type < ARRAY_SIZE(Names) ? Names[Type] : "another type";
}

// Prints traits that stay the same between platforms, such as whether the base is page aligned or
// the size is nonzero, and leaves out raw addresses and sizes. The device path protocol is queried
// separately because it is a second interface on the same handle.
VOID SayLoadedImage(EFI_HANDLE Image) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  EFI_STATUS Status = gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  // Without the interface there is nothing to dereference, so the status is the whole report.
  if (EFI_ERROR(Status)) {
    Say("loaded image: %a", StatusName(Status));
    return;
  }
  CHAR8 Text[120];
  PathText(Loaded->FilePath, Text, sizeof(Text));
  Say("loaded image: revision 0x%x, parent %a, device %a, file path %a", Loaded->Revision,
      HandleName(Loaded->ParentHandle), HandleName(Loaded->DeviceHandle), Text);
  Say("loaded image: base on a page %a, size %a, code %a, data %a, unload %a",
      ((UINTN)Loaded->ImageBase & EFI_PAGE_MASK) == 0 ? "yes" : "no", Loaded->ImageSize != 0 ? "given" : "0",
      MemoryTypeName(Loaded->ImageCodeType), MemoryTypeName(Loaded->ImageDataType),
      Loaded->Unload != NULL ? "set" : "none");
  Say("loaded image: system table %a, load options %u bytes", Loaded->SystemTable == gST ? "gST" : "another",
      Loaded->LoadOptionsSize);
  EFI_DEVICE_PATH_PROTOCOL *Path = NULL;
  Status = gBS->HandleProtocol(Image, &gEfiLoadedImageDevicePathProtocolGuid, (VOID **)&Path);
  if (EFI_ERROR(Status)) {
    Say("loaded image device path: %a", StatusName(Status));
  } else {
    // Text is reused here; the file path it held has already been printed.
    PathText(Path, Text, sizeof(Text));
    // The lookup can succeed and still deliver a NULL interface, which is how UEFI marks an image
    // loaded without a device path. That is reported apart from a failed lookup.
    Say("loaded image device path: %a", Path == NULL ? "NULL interface" : Text);
  }
}

// Whether the image's handle is still there, after it ran or went.
VOID SayImageHandle(EFI_HANDLE Image) {
  VOID *Loaded = NULL;
  // The handle may be gone by now, so it is used just as a lookup key and nothing is read through
  // the interface. The status is the answer.
  EFI_STATUS Status = gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, &Loaded);
  Say("image handle afterwards: %a", EFI_ERROR(Status) ? StatusName(Status) : "still loaded");
}

// Lives in the probe, not in the child, so values the child leaves here, such as Runs and Event,
// can still be read after the child has been unloaded.
CORE_PROBE_CHILD_OPTIONS mChildOptions;

// Fills the shared block and hangs it on the image as its load options. It must run after
// LoadImage, which creates the protocol, and before StartImage, when the child gets control.
VOID SetChildOptions(EFI_HANDLE Image, UINT32 Mode, EFI_STATUS Status) {
  // Clears what the previous child left, so that Runs counts this start alone. It also wipes
  // Notify and Event, so a caller that needs Notify has to set it after this call.
  ZeroMem(&mChildOptions, sizeof(mChildOptions));
  mChildOptions.Signature = CORE_PROBE_CHILD_SIGNATURE;
  mChildOptions.Mode = Mode;
  mChildOptions.Status = Status;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  if (!EFI_ERROR(gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded))) {
    // The image receives a pointer, not a copy: what the child writes through it lands in
    // mChildOptions.
    Loaded->LoadOptions = &mChildOptions;
    Loaded->LoadOptionsSize = sizeof(mChildOptions);
  }
}

// Starts a child with its options and prints what StartImage gave back, the exit data as text and bytes.
VOID StartChild(EFI_HANDLE Image, UINT32 Mode, EFI_STATUS ChildStatus) {
  SetChildOptions(Image, Mode, ChildStatus);
  // Size and Data start with marker values that StartImage would hardly produce. If Data still
  // points at mChildOptions afterwards, the firmware did not touch it; a NULL there means the
  // firmware wrote NULL.
  UINTN Size = 12345;
  CHAR16 *Data = (CHAR16 *)&mChildOptions;
  EFI_STATUS Status = gBS->StartImage(Image, &Size, &Data);
  // NULL data or a zero size leaves nothing to decode, so this comes before any access through
  // Data.
  if (Data == NULL || Size == 0) {
    Say("start: %a, ran %u time(s), exit data %a, size %u", StatusName(Status), mChildOptions.Runs,
        Data == NULL ? "NULL" : "given", (UINT32)Size);
    return;
  }
  // The marker is still in place, so Data is not a pool block: it must be neither decoded as exit
  // data nor freed.
  if (Data == (CHAR16 *)&mChildOptions) {
    Say("start: %a, ran %u time(s), exit data left alone, size %u", StatusName(Status), mChildOptions.Runs,
        (UINT32)Size);
    return;
  }
  CHAR8 Text[64];
  UINTN Index = 0;
  // Copies the leading string, stopping at the end of the data, at the terminator or when Text is
  // full with one byte kept for its own terminator. Characters are narrowed to 8 bits, which suits
  // ASCII text.
  for (; Index < Size / sizeof(CHAR16) && Data[Index] != 0 && Index + 1 < sizeof(Text); Index++) {
    Text[Index] = (CHAR8)Data[Index];
  }
  Text[Index] = '\0';
  // UEFI lets binary data follow the terminated string. With Size 12 and the text "Hi", Index is
  // 2, Bytes starts at byte 6 and Rest is 6.
  CONST UINT8 *Bytes = (CONST UINT8 *)(Data + Index + 1);
  // The comparison comes before the subtraction because UINTN would wrap to a huge count when
  // nothing follows the text.
  UINTN Rest = Size > (Index + 1) * sizeof(CHAR16) ? Size - (Index + 1) * sizeof(CHAR16) : 0;
  CHAR8 Hex[40] = "";
  // Shows at most 8 bytes, two digits each, so 16 characters and a terminator fit well inside Hex.
  // The full count is still printed as Rest.
  for (UINTN Byte = 0; Byte < Rest && Byte < 8; Byte++) {
    AsciiSPrint(Hex + Byte * 2, sizeof(Hex) - Byte * 2, "%02x", Bytes[Byte]);
  }
  Say("start: %a, ran %u time(s), exit data \"%a\" then %u byte(s) %a, size %u", StatusName(Status),
      mChildOptions.Runs, Text, (UINT32)Rest, Hex, (UINT32)Size);
  // Exit data is a pool block that the caller of StartImage owns, so it is freed here, after the
  // text and bytes have been printed.
  Say("free exit data: %a", StatusName(gBS->FreePool(Data)));
}

namespace {

// Loads with no device path and the probe as parent. The cast drops CONST because LoadImage takes
// a plain VOID pointer. On failure the result is NULL, whatever LoadImage left in Image.
EFI_HANDLE LoadBuffer(CONST UINT8 *Bytes, UINTN Size, CONST CHAR8 *Name) {
  EFI_HANDLE Image = NULL;
  EFI_STATUS Status = gBS->LoadImage(FALSE, gImageHandle, NULL, (VOID *)Bytes, Size, &Image);
  Say("load %a from a buffer: %a", Name, StatusName(Status));
  if (!EFI_ERROR(Status)) {
    NameHandle(Image, Name);
  }
  return EFI_ERROR(Status) ? NULL : Image;
}

// The context of the child's timer points into the child, gone once it returns: this notify leaves it alone.
UINTN mTimerTicks = 0;
VOID EFIAPI ChildTimerNotify(EFI_EVENT Event, VOID *Context) {
  (VOID)Event;
  (VOID)Context;
  mTimerTicks++;
}

// Takes a fresh image for each start, because an application is unloaded when it ends and a driver
// is unloaded when it returns an error. mProbeCase is set before the first line of each group.
VOID BufferCases(VOID) {
  mProbeCase = "image-buffer";
  EFI_HANDLE Image = LoadBuffer(mChildApp, sizeof(mChildApp), "childApp");
  SayLoadedImage(Image);
  StartChild(Image, CoreProbeChildExit, EFI_ABORTED);
  SayImageHandle(Image);

  mProbeCase = "app-exit-success";
  Image = LoadBuffer(mChildApp, sizeof(mChildApp), "childApp");
  StartChild(Image, CoreProbeChildExit, EFI_SUCCESS);
  SayImageHandle(Image);

  mProbeCase = "app-return";
  // Covers success, an error, a warning and 0x80000000. The last has the error bit set on a 32-bit
  // build, but not on a 64-bit one, where the error bit is bit 63.
  static CONST EFI_STATUS Returns[] = {EFI_SUCCESS, EFI_NOT_READY, EFI_WARN_STALE_DATA, (EFI_STATUS)0x80000000u};
  for (UINTN Index = 0; Index < ARRAY_SIZE(Returns); Index++) {
    Image = LoadBuffer(mChildApp, sizeof(mChildApp), "childApp");
    StartChild(Image, CoreProbeChildReturn, Returns[Index]);
    SayImageHandle(Image);
  }

  mProbeCase = "driver-return";
  static CONST EFI_STATUS DriverReturns[] = {EFI_UNSUPPORTED, EFI_SUCCESS, (EFI_STATUS)0x80000000u};
  for (UINTN Index = 0; Index < ARRAY_SIZE(DriverReturns); Index++) {
    Image = LoadBuffer(mChildDriver, sizeof(mChildDriver), "childDriver");
    // The same driver image is loaded in each round, so it is described just once.
    if (Index == 0) {
      SayLoadedImage(Image);
    }
    StartChild(Image, CoreProbeChildReturn, DriverReturns[Index]);
    SayImageHandle(Image);
    // A driver that returns an error is unloaded by the firmware, while one that returns success
    // or a warning stays and has to be unloaded here. On a 64-bit build 0x80000000 counts as no
    // error and takes this branch too.
    if (!EFI_ERROR(DriverReturns[Index])) {
      Say("unload it: %a", StatusName(gBS->UnloadImage(Image)));
    }
  }

  mProbeCase = "driver-stays";
  Image = LoadBuffer(mChildDriver, sizeof(mChildDriver), "childDriver");
  StartChild(Image, CoreProbeChildStay, EFI_SUCCESS);
  SayImageHandle(Image);
  VOID *Interface = NULL;
  // Asks while the driver is still loaded whether the protocol sits on the image's own handle.
  Say("its protocol on its handle: %a", StatusName(gBS->HandleProtocol(Image, &gProbeStayProtocolGuid, &Interface)));
  UINTN Size = 0;
  CHAR16 *Data = NULL;
  // The image has run and is still loaded, so this shows how StartImage answers a second start. It
  // has to come before the unload, which ends the handle's use.
  Say("start again: %a", StatusName(gBS->StartImage(Image, &Size, &Data)));
  Say("unload it: %a", StatusName(gBS->UnloadImage(Image)));
  SayImageHandle(Image);

  mProbeCase = "exit-unstarted";
  Image = LoadBuffer(mChildApp, sizeof(mChildApp), "childApp");
  // Exit is called from outside on an image that never got control, so it returns to the probe
  // here instead of jumping back to a StartImage call.
  Say("exit: %a", StatusName(gBS->Exit(Image, EFI_SUCCESS, 0, NULL)));
  SayImageHandle(Image);

  mProbeCase = "unload-unstarted";
  Image = LoadBuffer(mChildApp, sizeof(mChildApp), "childApp");
  Say("unload: %a", StatusName(gBS->UnloadImage(Image)));
  SayImageHandle(Image);
  // The driver image repeats the unload case because the two image kinds are treated differently
  // once started; here neither has run.
  Image = LoadBuffer(mChildDriver, sizeof(mChildDriver), "childDriver");
  Say("unload a driver: %a", StatusName(gBS->UnloadImage(Image)));
  SayImageHandle(Image);

  mProbeCase = "app-leaves-timer";
  Image = LoadBuffer(mChildApp, sizeof(mChildApp), "childApp");
  // StartChild is not used here: it would call SetChildOptions itself and wipe the Notify set on
  // the next line.
  SetChildOptions(Image, CoreProbeChildArmTimer, EFI_SUCCESS);
  // The notify function lies in the probe, so the code a later tick jumps to still exists after
  // the child has been unloaded.
  mChildOptions.Notify = ChildTimerNotify;
  EFI_STATUS Status = gBS->StartImage(Image, NULL, NULL);
  Say("start: %a, ran %u time(s)", StatusName(Status), mChildOptions.Runs);
  SayImageHandle(Image);
  // Reset after the child has ended, so that ticks from its lifetime do not count.
  mTimerTicks = 0;
  // Stall takes microseconds, so the timer gets 30 ms to fire.
  gBS->Stall(30000);
  Say("its timer fired after it went: %a", mTimerTicks > 0 ? "yes" : "no");
  // The event is taken from the options block, which outlives the child, and closed so that the
  // timer does not run on into later cases.
  Say("close its timer: %a", StatusName(gBS->CloseEvent(mChildOptions.Event)));

}

// The probe's file system: a root folder with the child images, read-only. Every call is logged by name.
typedef struct {
  // Must stay the first member: the functions below cast the protocol pointer they receive
  // straight to PROBE_FILE.
  EFI_FILE_PROTOCOL File;
  // NULL marks the root folder. FsClose, FsRead and FsGetInfo all tell folder from file by this
  // field.
  CONST UINT8 *Data;
  UINTN Size;
  UINT64 Position;
  CONST CHAR16 *Name;
} PROBE_FILE;

// The calls since the last report, separated by single spaces. Text that no longer fits is cut off
// by AsciiSPrint.
CHAR8 mFsCalls[200];

// Compares the new call with the last word of the log. "OpenVolume Read" followed by "Read" stays
// as it is, while "Read Close" followed by "Read" grows. An entry must hold no space, or the last
// word would be just a part of it.
VOID LogFsCall(CONST CHAR8 *Call) {
  UINTN Length = AsciiStrLen(mFsCalls);
  // A call repeated at once is one entry: how the firmware splits its reads is its own business.
  CONST CHAR8 *Last = mFsCalls;
  for (CONST CHAR8 *Scan = mFsCalls; *Scan != '\0'; Scan++) {
    if (*Scan == ' ') {
      Last = Scan + 1;
    }
  }
  if (Length != 0 && AsciiStrCmp(Last, Call) == 0) {
    return;
  }
  AsciiSPrint(mFsCalls + Length, sizeof(mFsCalls) - Length, "%a%a", Length == 0 ? "" : " ", Call);
}

// Empties the log after printing, so each report covers the calls since the one before.
VOID SayFsCalls(VOID) {
  Say("file system calls: %a", mFsCalls[0] == '\0' ? "none" : mFsCalls);
  mFsCalls[0] = '\0';
}

// Compares without regard to ASCII case by folding both sides to upper case, so "DRIVER.EFI"
// matches "driver.efi". The mismatch test comes first, so reaching a zero in X means both strings
// ended together.
BOOLEAN SameName(CONST CHAR16 *A, CONST CHAR16 *B) {
  for (;; A++, B++) {
    CHAR16 X = (*A >= 'a' && *A <= 'z') ? (CHAR16)(*A - 32) : *A;
    CHAR16 Y = (*B >= 'a' && *B <= 'z') ? (CHAR16)(*B - 32) : *B;
    if (X != Y) return FALSE;
    if (X == 0) return TRUE;
  }
}

// Declared ahead because of a cycle: mRoot's table needs FsOpen, and FsOpen copies mRoot.
EFI_STATUS EFIAPI FsOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName, UINT64 Mode,
                         UINT64 Attributes);
EFI_STATUS EFIAPI FsClose(EFI_FILE_PROTOCOL *This) {
  LogFsCall("Close");
  PROBE_FILE *File = (PROBE_FILE *)This;
  // Opened files are pool copies and are freed; the root is a static object and must not be.
  if (File->Data != NULL) {
    FreePool(File);
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FsDelete(EFI_FILE_PROTOCOL *This) {
  LogFsCall("Delete");
  // UEFI's Delete closes the handle even when the file cannot be deleted, so the warning comes
  // with a handle that is no longer valid. The log gets "Delete" and "Close".
  FsClose(This);
  return EFI_WARN_DELETE_FAILURE;
}
EFI_STATUS EFIAPI FsRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  LogFsCall("Read");
  PROBE_FILE *File = (PROBE_FILE *)This;
  // Zero bytes from a folder means the end of its entries, so the root lists as empty although
  // files can be opened in it by name.
  if (File->Data == NULL) {
    *BufferSize = 0;
    return EFI_SUCCESS;
  }
  // A position at or past the end leaves 0 bytes instead of wrapping. With Size 1000 and Position
  // 900, a request for 512 bytes delivers 100.
  UINTN Left = File->Position < File->Size ? File->Size - (UINTN)File->Position : 0;
  UINTN Count = *BufferSize < Left ? *BufferSize : Left;
  CopyMem(Buffer, File->Data + File->Position, Count);
  File->Position += Count;
  *BufferSize = Count;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FsWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  (VOID)This;
  (VOID)BufferSize;
  (VOID)Buffer;
  LogFsCall("Write");
  return EFI_WRITE_PROTECTED;
}
EFI_STATUS EFIAPI FsGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  LogFsCall("GetPosition");
  *Position = ((PROBE_FILE *)This)->Position;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FsSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  LogFsCall("SetPosition");
  PROBE_FILE *File = (PROBE_FILE *)This;
  // UEFI reserves the all-ones position for "end of file". Other values are stored unchecked, and
  // FsRead copes with one past the end.
  File->Position = Position == MAX_UINT64 ? File->Size : Position;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FsGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer) {
  PROBE_FILE *File = (PROBE_FILE *)This;
  if (!CompareGuid(Type, &gEfiFileInfoGuid)) {
    LogFsCall("GetInfo(other)");
    return EFI_UNSUPPORTED;
  }
  LogFsCall("GetInfo(FileInfo)");
  CONST CHAR16 *Name = File->Name;
  // The name follows the fixed part with its terminator: "child.efi" adds 10 characters, or 20
  // bytes. A caller with too small a buffer gets this size back and can ask again.
  UINTN Needed = SIZE_OF_EFI_FILE_INFO + (StrLen(Name) + 1) * sizeof(CHAR16);
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  EFI_FILE_INFO *Info = (EFI_FILE_INFO *)Buffer;
  ZeroMem(Info, Needed);
  Info->Size = Needed;
  Info->FileSize = File->Size;
  Info->PhysicalSize = File->Size;
  Info->Attribute = File->Data == NULL ? EFI_FILE_DIRECTORY : EFI_FILE_READ_ONLY;
  CopyMem(Info->FileName, Name, (StrLen(Name) + 1) * sizeof(CHAR16));
  *BufferSize = Needed;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FsSetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN BufferSize, VOID *Buffer) {
  (VOID)This;
  (VOID)Type;
  (VOID)BufferSize;
  (VOID)Buffer;
  LogFsCall("SetInfo");
  return EFI_WRITE_PROTECTED;
}
EFI_STATUS EFIAPI FsFlush(EFI_FILE_PROTOCOL *This) {
  (VOID)This;
  LogFsCall("Flush");
  return EFI_SUCCESS;
}

// Serves as the root folder and as the template FsOpen copies for files. The four NULL members are
// the asynchronous calls, which the first protocol revision does not have.
PROBE_FILE mRoot = {
    {EFI_FILE_PROTOCOL_REVISION, FsOpen, FsClose, FsDelete, FsRead, FsWrite, FsGetPosition, FsSetPosition,
     FsGetInfo, FsSetInfo, FsFlush, NULL, NULL, NULL, NULL},
    NULL, 0, 0, u"\\"};

EFI_STATUS EFIAPI FsOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName, UINT64 Mode,
                         UINT64 Attributes) {
  (VOID)This;
  (VOID)Attributes;
  CHAR8 Call[64];
  CHAR8 Name[40];
  UINTN Index = 0;
  // Builds a printable name for the log, cut to 39 characters, with "?" for anything beyond ASCII.
  // The search below uses the full FileName.
  for (; FileName[Index] != 0 && Index + 1 < sizeof(Name); Index++) {
    Name[Index] = (CHAR8)(FileName[Index] < 0x80 ? FileName[Index] : '?');
  }
  Name[Index] = '\0';
  AsciiSPrint(Call, sizeof(Call), "Open(%a,%a)", Name, Mode == EFI_FILE_MODE_READ ? "read" : "write");
  LogFsCall(Call);
  // Drops one leading backslash, so "\child.efi" and "child.efi" name the same file. The folder in
  // This is not consulted.
  CONST CHAR16 *Bare = FileName[0] == '\\' ? FileName + 1 : FileName;
  static CONST struct {
    CONST CHAR16 *Name;
    CONST UINT8 *Data;
    UINTN Size;
  } Files[] = {{u"child.efi", mChildApp, sizeof(mChildApp)}, {u"driver.efi", mChildDriver, sizeof(mChildDriver)}};
  for (UINTN File = 0; File < ARRAY_SIZE(Files); File++) {
    if (SameName(Bare, Files[File].Name)) {
      // The name is matched first, so opening an unknown file for writing gives EFI_NOT_FOUND, not
      // a write-protection error.
      if (Mode != EFI_FILE_MODE_READ) {
        return EFI_WRITE_PROTECTED;
      }
      // The copy brings the function table and a zero position; the three fields set below turn it
      // from a folder into a file. It belongs to the opener until FsClose.
      PROBE_FILE *Open = (PROBE_FILE *)AllocateCopyPool(sizeof(mRoot), &mRoot);
      if (Open == NULL) {
        return EFI_OUT_OF_RESOURCES;
      }
      Open->Data = Files[File].Data;
      Open->Size = Files[File].Size;
      Open->Name = Files[File].Name;
      *NewHandle = &Open->File;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Hands out the same static root at each call, which works because the root keeps no state per
// opener that reading needs.
EFI_STATUS EFIAPI FsOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  (VOID)This;
  LogFsCall("OpenVolume");
  *Root = &mRoot.File;
  return EFI_SUCCESS;
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL mFileSystem = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, FsOpenVolume};

// FileDevicePath allocates the path, so the caller frees the result with FreePool.
EFI_DEVICE_PATH_PROTOCOL *FilePathOn(EFI_HANDLE Device, CONST CHAR16 *Name) {
  EFI_DEVICE_PATH_PROTOCOL *Path = FileDevicePath(Device, Name);
  return Path;
}

// Passes no source buffer, so the firmware has to find the image through Path. The caller keeps
// ownership of Path.
EFI_HANDLE LoadPath(BOOLEAN BootPolicy, EFI_DEVICE_PATH_PROTOCOL *Path, CONST CHAR8 *Label, CONST CHAR8 *Name) {
  EFI_HANDLE Image = NULL;
  EFI_STATUS Status = gBS->LoadImage(BootPolicy, gImageHandle, Path, NULL, 0, &Image);
  Say("load %a: %a", Label, StatusName(Status));
  if (EFI_ERROR(Status)) {
    return NULL;
  }
  NameHandle(Image, Name);
  return Image;
}

VOID FileSystemCases(VOID) {
  mProbeCase = "image-file-system";
  mFsCalls[0] = '\0';
  EFI_HANDLE Device = MakeController("fsdev", 0, &gProbeFileSystemGuid, NULL);
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Device, &gEfiSimpleFileSystemProtocolGuid, EFI_NATIVE_INTERFACE,
                                                    &mFileSystem);
  Say("file system installed: %a", StatusName(Status));
  EFI_DEVICE_PATH_PROTOCOL *Path = FilePathOn(Device, u"\\child.efi");
  EFI_HANDLE Image = LoadPath(FALSE, Path, "\\child.efi", "childApp");
  // Reported right after the load and before the start, so the list shows what loading alone
  // needed.
  SayFsCalls();
  SayLoadedImage(Image);
  if (Image != NULL) {
    StartChild(Image, CoreProbeChildExit, EFI_ABORTED);
    SayImageHandle(Image);
  }
  FreePool(Path);
  // The upper-case name relies on SameName's case folding, and this load asks with boot policy
  // TRUE.
  Path = FilePathOn(Device, u"\\DRIVER.EFI");
  Image = LoadPath(TRUE, Path, "\\DRIVER.EFI with boot policy", "childDriver");
  SayFsCalls();
  if (Image != NULL) {
    SayLoadedImage(Image);
    // The error status makes the firmware unload the driver, so no UnloadImage call follows.
    StartChild(Image, CoreProbeChildReturn, EFI_UNSUPPORTED);
    SayImageHandle(Image);
  }
  FreePool(Path);
  Path = FilePathOn(Device, u"\\missing.efi");
  LoadPath(FALSE, Path, "\\missing.efi", "missing");
  SayFsCalls();
  FreePool(Path);
  EFI_HANDLE Other = MakeController("nofs", 9, &gProbeDeviceProtocolGuid, NULL);
  Path = FilePathOn(Other, u"\\child.efi");
  LoadPath(FALSE, Path, "\\child.efi on a handle without a file system", "missing");
  FreePool(Path);
  Path = FilePathOn(Device, u"\\child.efi");
  EFI_HANDLE Both = NULL;
  // Path and buffer disagree on purpose: the path names the application, the buffer holds the
  // driver. The file system log and the printed memory types show which source was used.
  Status = gBS->LoadImage(FALSE, gImageHandle, Path, (VOID *)mChildDriver, sizeof(mChildDriver), &Both);
  Say("load with a path and a buffer: %a", StatusName(Status));
  SayFsCalls();
  if (!EFI_ERROR(Status)) {
    NameHandle(Both, "childDriver");
    SayLoadedImage(Both);
    Say("unload: %a", StatusName(gBS->UnloadImage(Both)));
  }
  FreePool(Path);
  DestroyController(Other);
  DestroyController(Device);
}

// The Load File 2 protocol has the Load File protocol's one call.
EFI_GUID mLoadFile2Guid = {0x4006C0C1, 0xFCB3, 0x403E, {0x99, 0x6D, 0x4A, 0x6C, 0x87, 0x24, 0xE0, 0x6D}};

typedef struct {
  // First member, so that ProbeLoadFile can cast This back to the whole record and print which of
  // the two instances was called.
  EFI_LOAD_FILE_PROTOCOL Protocol;
  CONST CHAR8 *Name;
} PROBE_LOAD_FILE;

// Answers the usual pair of calls: one without a buffer to learn the size, then one that copies
// the image.
EFI_STATUS EFIAPI ProbeLoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                UINTN *BufferSize, VOID *Buffer) {
  CHAR8 Text[80];
  PathText(FilePath, Text, sizeof(Text));
  EFI_STATUS Status = EFI_SUCCESS;
  // Tests the caller's size before the function overwrites it with the needed one at its end; the
  // other way round, a short buffer would pass.
  if (Buffer == NULL || *BufferSize < sizeof(mChildApp)) {
    Status = EFI_BUFFER_TOO_SMALL;
  } else {
    CopyMem(Buffer, mChildApp, sizeof(mChildApp));
  }
  Say("%a called, path %a, boot policy %a, buffer %a: %a", ((PROBE_LOAD_FILE *)This)->Name, Text,
      BootPolicy ? "TRUE" : "FALSE", Buffer == NULL ? "none" : "given", StatusName(Status));
  *BufferSize = sizeof(mChildApp);
  return Status;
}

PROBE_LOAD_FILE mLoadFile = {{ProbeLoadFile}, "LoadFile"};
PROBE_LOAD_FILE mLoadFile2 = {{ProbeLoadFile}, "LoadFile2"};

VOID LoadFileCases(VOID) {
  mProbeCase = "image-load-file";
  EFI_HANDLE Both = MakeController("lfdev", 2, &gProbeFileSystemGuid, NULL);
  gBS->InstallMultipleProtocolInterfaces(&Both, &gEfiLoadFileProtocolGuid, &mLoadFile, &mLoadFile2Guid, &mLoadFile2,
                                         NULL);
  EFI_HANDLE Only = MakeController("lf2dev", 3, &gProbeFileSystemGuid, NULL);
  gBS->InstallProtocolInterface(&Only, &mLoadFile2Guid, EFI_NATIVE_INTERFACE, &mLoadFile2);
  // Holds pointers to the two local handles, pairing each device with both boot policies. UEFI
  // reserves Load File 2 for loads that are not a boot selection, so the policy decides which
  // protocol may be used.
  CONST struct {
    EFI_HANDLE *Device;
    BOOLEAN BootPolicy;
    CONST CHAR8 *Label;
  } Loads[] = {{&Both, FALSE, "both protocols, boot policy FALSE"},
               {&Both, TRUE, "both protocols, boot policy TRUE"},
               {&Only, FALSE, "Load File 2 alone, boot policy FALSE"},
               {&Only, TRUE, "Load File 2 alone, boot policy TRUE"}};
  for (UINTN Index = 0; Index < ARRAY_SIZE(Loads); Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = FilePathOn(*Loads[Index].Device, u"\\net\\child.efi");
    EFI_HANDLE Image = LoadPath(Loads[Index].BootPolicy, Path, Loads[Index].Label, "childApp");
    // The load is over and the loop builds a new path each round, so this one is freed whether or
    // not the load worked.
    FreePool(Path);
    if (Image != NULL) {
      SayLoadedImage(Image);
      Say("unload: %a", StatusName(gBS->UnloadImage(Image)));
    }
  }
  // With no file node appended, nothing of the path remains after the device. DevicePathFromHandle
  // returns the path installed on the handle, so it is not freed.
  EFI_HANDLE Image = LoadPath(FALSE, DevicePathFromHandle(Only), "Load File 2 alone, the device's own path",
                              "childApp");
  if (Image != NULL) {
    SayLoadedImage(Image);
    Say("unload: %a", StatusName(gBS->UnloadImage(Image)));
  }
  DestroyController(Only);
  DestroyController(Both);
}

}  // namespace

// Damaged images come last: a loader that does not refuse them cleanly ends the run.
VOID ImageLoadErrorCases(VOID) {
  mProbeCase = "load-errors";
  static UINT8 Junk[512];
  // A run of 0x5A bytes contains neither the "MZ" nor the "PE" signature, so the loader has no
  // header to accept.
  SetMem(Junk, sizeof(Junk), 0x5A);
  EFI_HANDLE Bad = NULL;
  // Each call comes before the line that shows what it left: the order of a call's arguments is the compiler's.
  EFI_STATUS Status = gBS->LoadImage(FALSE, gImageHandle, NULL, Junk, sizeof(Junk), &Bad);
  Say("junk: %a, handle %a", StatusName(Status), Bad == NULL ? "none" : "made");
  Bad = NULL;
  // Offers the real application but states a length of 600 bytes, so the headers can look right
  // while the contents end early. This needs an mChildApp longer than that.
  Status = gBS->LoadImage(FALSE, gImageHandle, NULL, (VOID *)mChildApp, 600, &Bad);
  Say("cut short: %a, handle %a", StatusName(Status), Bad == NULL ? "none" : "made");
  Bad = NULL;
  // The handle is not printed here, so the call can stand among Say's arguments.
  Say("no path and no buffer: %a",
      StatusName(gBS->LoadImage(FALSE, gImageHandle, NULL, NULL, 0, &Bad)));
  Say("no parent: %a",
      StatusName(gBS->LoadImage(FALSE, NULL, NULL, (VOID *)mChildApp, sizeof(mChildApp), &Bad)));
  EFI_HANDLE Agent = MakeAgent("agentQ");
  Say("start a handle that is no image: %a", StatusName(gBS->StartImage(Agent, NULL, NULL)));
  DestroyAgent(Agent);
}

VOID ImageCases(VOID) {
  BufferCases();
  FileSystemCases();
  LoadFileCases();
}

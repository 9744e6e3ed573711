// Firmware volumes as the probe meets them: it writes a volume in memory (an application file with PE32 and
// UI sections, a freeform file with a raw section), hands it to ProcessFirmwareVolume, reads it back through
// the Firmware Volume 2 protocol on the handle it got, and loads the application by the volume's path and a
// firmware-file node.
#include "CoreProbe.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Pi/PiFirmwareFile.h>
#include <Pi/PiFirmwareVolume.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/FirmwareVolumeBlock.h>

#include "CoreProbeChild.h"

// Builds a firmware volume image byte by byte, registers it with the DXE core and prints what each
// service answers. VolumeCases runs the steps in order: WriteVolume lays out the headers and
// files, and the handle made from them supplies both the protocol that SayFiles and ReadBack query
// and the path that LoadFromVolume extends. The file GUIDs, UI name and raw text serve both the
// writer and the later checks, so a change to them shows on both sides. The run ends early if
// allocation, processing or the protocol lookup fails; otherwise the same bytes are processed
// again, then a damaged copy.
CONST UINT8 *ChildAppImage(UINTN *Size);
VOID SayLoadedImage(EFI_HANDLE Image);
VOID SayImageHandle(EFI_HANDLE Image);
VOID StartChild(EFI_HANDLE Image, UINT32 Mode, EFI_STATUS ChildStatus);

namespace {

CONST CHAR16 mUiName[] = u"CoreProbeChild";
CONST CHAR8 mRawText[] = "raw section of the probe";

// The header struct already holds one block map entry, so the added one is the map's terminator:
// 64 + 8 = 72 bytes.
constexpr UINTN kHeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);

// To must be a power of two, or the mask keeps the wrong bits. Align(92, 8) is 99 with its low
// three bits cleared, 96.
UINTN Align(UINTN Value, UINTN To) {
  return (Value + To - 1) & ~(To - 1);
}

// Stores the low 24 bits, lowest byte first: 0x012345 becomes 45 23 01. A value of 16 MiB or more
// would lose its upper bits.
VOID PutSize24(UINT8 *Size, UINTN Value) {
  Size[0] = (UINT8)Value;
  Size[1] = (UINT8)(Value >> 8);
  Size[2] = (UINT8)(Value >> 16);
}

// A section at Offset of the volume; returns the offset after it, 4-byte aligned.
UINTN PutSection(UINT8 *Volume, UINTN Offset, EFI_SECTION_TYPE Type, CONST VOID *Data, UINTN Size) {
  EFI_COMMON_SECTION_HEADER *Header = (EFI_COMMON_SECTION_HEADER *)(Volume + Offset);
  // The size counts the 4-byte header but not the padding after the data, so the 30-byte UI name
  // gives 34. The padding keeps the volume's 0xFF fill.
  PutSize24(Header->Size, sizeof(*Header) + Size);
  Header->Type = Type;
  CopyMem(Header + 1, Data, Size);
  return Align(Offset + sizeof(*Header) + Size, 4);
}

// Finishes the file whose header is at Offset and ends at End (sections written); returns where the next
// file goes.
UINTN CloseFile(UINT8 *Volume, UINTN Offset, UINTN End, CONST EFI_GUID *Name, EFI_FV_FILETYPE Type) {
  EFI_FFS_FILE_HEADER *File = (EFI_FFS_FILE_HEADER *)(Volume + Offset);
  CopyMem(&File->Name, Name, sizeof(EFI_GUID));
  File->Type = Type;
  File->Attributes = 0;
  PutSize24(File->Size, End - Offset);
  // The header checksum is defined with the state and the file checksum taken as zero, so both
  // must be cleared before the sum and filled in after it. A sum of 0x3C gives 0xC4, which brings
  // the total to 0x100, zero in eight bits.
  File->IntegrityCheck.Checksum16 = 0;
  File->State = 0;
  UINT8 Sum = 0;
  for (UINTN Index = 0; Index < sizeof(*File); Index++) {
    Sum = (UINT8)(Sum + ((UINT8 *)File)[Index]);
  }
  File->IntegrityCheck.Checksum.Header = (UINT8)(0x100 - Sum);
  // With no checksum attribute set, the file data is not summed and this fixed value is required
  // here.
  File->IntegrityCheck.Checksum.File = FFS_FIXED_CHECKSUM;
  // Erase polarity 1: the state bits that are set read as zeros.
  File->State = (UINT8)~(EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID);
  // The next file header must start on an 8-byte boundary; the gap is not part of this file's
  // size.
  return Align(End, 8);
}

EFI_GUID mRawFileGuid = {0x1C9F6D0B, 0x7A52, 0x4E1D, {0x8B, 0x43, 0x2F, 0x6E, 0x91, 0x0A, 0xD7, 0x35}};

// The volume, in pages of its own; *Size is its length.
UINT8 *WriteVolume(UINTN *Size) {
  UINTN ImageSize = 0;
  CONST UINT8 *Image = ChildAppImage(&ImageSize);
  // The spare 64 bytes cover what the sum leaves out: three 4-byte section headers, up to 3 bytes
  // of padding between sections and up to 7 between files.
  UINTN Needed = Align(kHeaderLength + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER), 8) + 2 * sizeof(EFI_FFS_FILE_HEADER) +
                 ImageSize + sizeof(mUiName) + sizeof(mRawText) + 64;
  UINTN Length = Align(Needed, EFI_PAGE_SIZE);
  UINT8 *Volume = (UINT8 *)AllocatePages(EFI_SIZE_TO_PAGES(Length));
  if (Volume == NULL) {
    return NULL;
  }
  // With erase polarity 1, 0xFF is what erased space reads as, so the padding and the room after
  // the last file count as free. This has to come before anything else is written.
  SetMem(Volume, Length, 0xFF);
  EFI_FIRMWARE_VOLUME_HEADER *Header = (EFI_FIRMWARE_VOLUME_HEADER *)Volume;
  ZeroMem(Header, kHeaderLength);
  CopyMem(&Header->FileSystemGuid, &gEfiFirmwareFileSystem2Guid, sizeof(EFI_GUID));
  Header->FvLength = Length;
  Header->Signature = EFI_FVH_SIGNATURE;
  Header->Attributes = EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_ERASE_POLARITY |
                       EFI_FVB2_MEMORY_MAPPED | EFI_FVB2_ALIGNMENT_8;
  Header->HeaderLength = (UINT16)kHeaderLength;
  Header->ExtHeaderOffset = (UINT16)kHeaderLength;
  Header->Revision = EFI_FVH_REVISION;
  Header->BlockMap[0].NumBlocks = (UINT32)(Length / EFI_PAGE_SIZE);
  Header->BlockMap[0].Length = EFI_PAGE_SIZE;
  // The map's terminating entry is the zeros after the first one.
  UINT16 Sum = 0;
  // Adds up the header as 36 16-bit words while its checksum field is still zero, so every header
  // field must be set by now. The extended header lies outside the sum.
  for (UINTN Index = 0; Index < kHeaderLength / 2; Index++) {
    Sum = (UINT16)(Sum + ((UINT16 *)Volume)[Index]);
  }
  Header->Checksum = (UINT16)(0x10000 - Sum);
  EFI_FIRMWARE_VOLUME_EXT_HEADER *Ext = (EFI_FIRMWARE_VOLUME_EXT_HEADER *)(Volume + kHeaderLength);
  CopyMem(&Ext->FvName, &gProbeVolumeNameGuid, sizeof(EFI_GUID));
  Ext->ExtHeaderSize = sizeof(*Ext);

  // The extended header ends at 72 + 20 = 92, so the first file starts at 96 and its first section
  // at 120.
  UINTN File = Align(kHeaderLength + sizeof(*Ext), 8);
  UINTN Offset = File + sizeof(EFI_FFS_FILE_HEADER);
  Offset = PutSection(Volume, Offset, EFI_SECTION_PE32, Image, ImageSize);
  UINTN End = PutSection(Volume, Offset, EFI_SECTION_USER_INTERFACE, mUiName, sizeof(mUiName));
  // The file ends with its last section's data, not its padding.
  End = Offset + sizeof(EFI_COMMON_SECTION_HEADER) + sizeof(mUiName);
  File = CloseFile(Volume, File, End, &gProbeVolumeFileGuid, EFI_FV_FILETYPE_APPLICATION);
  Offset = File + sizeof(EFI_FFS_FILE_HEADER);
  // The 25 bytes of text, terminator included, make a 29-byte section and, with the 24-byte file
  // header, a 53-byte file.
  End = Offset + sizeof(EFI_COMMON_SECTION_HEADER) + sizeof(mRawText);
  PutSection(Volume, Offset, EFI_SECTION_RAW, mRawText, sizeof(mRawText));
  CloseFile(Volume, File, End, &mRawFileGuid, EFI_FV_FILETYPE_FREEFORM);
  *Size = Length;
  return Volume;
}

CONST CHAR8 *FileName(CONST EFI_GUID *Guid) {
  if (CompareGuid(Guid, &gProbeVolumeFileGuid)) return "probe-file";
  if (CompareGuid(Guid, &mRawFileGuid)) return "probe-raw";
  return "another file";
}

VOID SayFiles(EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv) {
  // An all-zero key starts the listing at the first file; GetNextFile updates it, so the same
  // buffer must be passed to each call.
  VOID *Key = AllocateZeroPool(Fv->KeySize);
  for (UINTN Count = 0; Count < 8; Count++) {
    // Type is both filter and result: the call replaces it with the type found, so it has to be
    // set back to "all" each time round.
    EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_ALL;
    EFI_GUID Name;
    EFI_FV_FILE_ATTRIBUTES Attributes = 0;
    UINTN Size = 0;
    EFI_STATUS Status = Fv->GetNextFile(Fv, Key, &Type, &Name, &Attributes, &Size);
    if (EFI_ERROR(Status)) {
      Say("next file: %a", StatusName(Status));
      break;
    }
    BOOLEAN Raw = CompareGuid(&Name, &mRawFileGuid);
    CHAR8 SizeText[24] = "its image's";
    if (Raw) {
      AsciiSPrint(SizeText, sizeof(SizeText), "%u", (UINT32)Size);
    }
    Say("next file: %a type 0x%02x attributes 0x%x size %a", FileName(&Name), Type, Attributes, SizeText);
  }
  FreePool(Key);
}

// Each read passes a NULL buffer, which makes the protocol allocate one from pool that the caller
// frees. Buffer is cleared between reads because a leftover pointer would be taken as the caller's
// own buffer.
VOID ReadBack(EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv) {
  VOID *Buffer = NULL;
  UINTN Size = 0;
  UINT32 Authentication = 0;
  EFI_STATUS Status = Fv->ReadSection(Fv, &gProbeVolumeFileGuid, EFI_SECTION_USER_INTERFACE, 0, &Buffer, &Size,
                                      &Authentication);
  if (EFI_ERROR(Status)) {
    Say("read UI section: %a", StatusName(Status));
  } else {
    CHAR8 Text[40];
    UINTN Index = 0;
    // Stops at the section's end, at a terminator or after 39 characters, which leaves room for
    // the closing zero.
    for (; Index < Size / 2 && ((CHAR16 *)Buffer)[Index] != 0 && Index + 1 < sizeof(Text); Index++) {
      Text[Index] = (CHAR8)((CHAR16 *)Buffer)[Index];
    }
    Text[Index] = '\0';
    Say("read UI section: %a, \"%a\", %u bytes", StatusName(Status), Text, (UINT32)Size);
    FreePool(Buffer);
  }
  Buffer = NULL;
  Size = 0;
  Status = Fv->ReadSection(Fv, &gProbeVolumeFileGuid, EFI_SECTION_PE32, 0, &Buffer, &Size, &Authentication);
  UINTN ImageSize = 0;
  CONST UINT8 *Image = ChildAppImage(&ImageSize);
  // The status and size tests come first, so the comparison runs only on a filled buffer of the
  // image's own length.
  Say("read PE32 section: %a, the image: %a", StatusName(Status),
      !EFI_ERROR(Status) && Size == ImageSize && CompareMem(Buffer, Image, Size) == 0 ? "yes" : "no");
  if (!EFI_ERROR(Status)) {
    FreePool(Buffer);
  }
  Buffer = NULL;
  Size = 0;
  // Instances count from zero, so 1 asks for a second UI section, and the file was written with
  // one.
  Status = Fv->ReadSection(Fv, &gProbeVolumeFileGuid, EFI_SECTION_USER_INTERFACE, 1, &Buffer, &Size,
                           &Authentication);
  Say("read second UI section: %a", StatusName(Status));
  Buffer = NULL;
  Status = Fv->ReadSection(Fv, &mRawFileGuid, EFI_SECTION_RAW, 0, &Buffer, &Size, &Authentication);
  Say("read raw section: %a, %a", StatusName(Status),
      !EFI_ERROR(Status) && Size == sizeof(mRawText) && CompareMem(Buffer, mRawText, Size) == 0 ? "its text"
                                                                                                : "not its text");
  if (!EFI_ERROR(Status)) {
    FreePool(Buffer);
  }
  Buffer = NULL;
  EFI_FV_FILETYPE Type = 0;
  EFI_FV_FILE_ATTRIBUTES Attributes = 0;
  Status = Fv->ReadFile(Fv, &mRawFileGuid, &Buffer, &Size, &Type, &Attributes, &Authentication);
  Say("read raw file: %a, type 0x%02x, %u bytes", StatusName(Status), Type, (UINT32)Size);
  if (!EFI_ERROR(Status)) {
    FreePool(Buffer);
  }
  Buffer = NULL;
  Status = Fv->ReadSection(Fv, &gProbeChildNodeGuid, EFI_SECTION_RAW, 0, &Buffer, &Size, &Authentication);
  Say("read a missing file: %a", StatusName(Status));
}

VOID LoadFromVolume(EFI_HANDLE Volume) {
  EFI_DEVICE_PATH_PROTOCOL *VolumePath = DevicePathFromHandle(Volume);
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH Node;
  Node.Header.Type = MEDIA_DEVICE_PATH;
  Node.Header.SubType = MEDIA_PIWG_FW_FILE_DP;
  SetDevicePathNodeLength(&Node.Header, sizeof(Node));
  static CONST struct {
    CONST EFI_GUID *File;
    CONST CHAR8 *Label;
  } Files[] = {{&gProbeVolumeFileGuid, "probe-file"}, {&mRawFileGuid, "probe-raw (no PE32)"},
               {&gProbeChildNodeGuid, "a missing file"}};
  for (UINTN Index = 0; Index < ARRAY_SIZE(Files); Index++) {
    CopyMem(&Node.FvFileName, Files[Index].File, sizeof(EFI_GUID));
    // The append copies both parts into a new path, so Node can be reused for the next name and
    // Path freed after the load.
    EFI_DEVICE_PATH_PROTOCOL *Path = AppendDevicePathNode(VolumePath, &Node.Header);
    EFI_HANDLE Image = NULL;
    EFI_STATUS Status = gBS->LoadImage(FALSE, gImageHandle, Path, NULL, 0, &Image);
    Say("load %a: %a", Files[Index].Label, StatusName(Status));
    FreePool(Path);
    if (!EFI_ERROR(Status)) {
      NameHandle(Image, "childApp");
      SayLoadedImage(Image);
      StartChild(Image, CoreProbeChildExit, EFI_ABORTED);
      SayImageHandle(Image);
    }
  }
  // This path ends in a text file path node instead of a firmware file node. An image loaded this
  // way is unloaded without being started.
  EFI_DEVICE_PATH_PROTOCOL *Path = FileDevicePath(Volume, mUiName);
  EFI_HANDLE Image = NULL;
  EFI_STATUS Status = gBS->LoadImage(FALSE, gImageHandle, Path, NULL, 0, &Image);
  Say("load by the UI name as a file path: %a", StatusName(Status));
  if (!EFI_ERROR(Status)) {
    NameHandle(Image, "childApp");
    Say("unload: %a", StatusName(gBS->UnloadImage(Image)));
  }
  FreePool(Path);
}

}  // namespace

VOID VolumeCases(VOID) {
  mProbeCase = "volume";
  UINTN Size = 0;
  UINT8 *Bytes = WriteVolume(&Size);
  if (Bytes == NULL) {
    Say("no pages for the volume");
    return;
  }
  EFI_HANDLE Handle = NULL;
  EFI_STATUS Status = gDS->ProcessFirmwareVolume(Bytes, Size, &Handle);
  Say("process: %a", StatusName(Status));
  if (EFI_ERROR(Status)) {
    return;
  }
  NameHandle(Handle, "volume");
  CHAR8 Text[100];
  PathText(DevicePathFromHandle(Handle), Text, sizeof(Text));
  Say("volume device path: %a", Text);
  VOID *Block = NULL;
  Say("block protocol: %a", StatusName(gBS->HandleProtocol(Handle, &gEfiFirmwareVolumeBlockProtocolGuid, &Block)));
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = NULL;
  Status = gBS->HandleProtocol(Handle, &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Fv);
  Say("firmware volume 2 protocol: %a", StatusName(Status));
  if (EFI_ERROR(Status)) {
    return;
  }
  Say("parent handle: %a", HandleName(Fv->ParentHandle));
  SayFiles(Fv);
  ReadBack(Fv);
  mProbeCase = "image-volume";
  LoadFromVolume(Handle);

  mProbeCase = "volume-damaged";
  EFI_HANDLE Again = NULL;
  Status = gDS->ProcessFirmwareVolume(Bytes, Size, &Again);
  Say("process the same volume again: %a, handle %a", StatusName(Status),
      Again == NULL ? "none" : (Again == Handle ? "the first one" : "another"));
  // Another name (the extended header is not under the header's checksum), and a header checksum that fails.
  UINT8 *Damaged = (UINT8 *)AllocatePages(EFI_SIZE_TO_PAGES(Size));
  CopyMem(Damaged, Bytes, Size);
  ((EFI_FIRMWARE_VOLUME_EXT_HEADER *)(Damaged + kHeaderLength))->FvName.Data1 ^= 0xFFFF;
  ((EFI_FIRMWARE_VOLUME_HEADER *)Damaged)->Checksum ^= 0x0101;
  // Flipping bits in one word always changes the sum: a checksum of 0x1234 becomes 0x1335, and the
  // header now adds up to 0x0101 instead of zero.
  EFI_HANDLE Bad = NULL;
  Status = gDS->ProcessFirmwareVolume(Damaged, Size, &Bad);
  Say("process a volume with a bad header checksum: %a, handle %a", StatusName(Status), Bad == NULL ? "none" : "made");
  if (Bad != NULL) {
    NameHandle(Bad, "damaged-volume");
    VOID *Interface = NULL;
    Say("its block protocol: %a, its firmware volume 2 protocol: %a",
        StatusName(gBS->HandleProtocol(Bad, &gEfiFirmwareVolumeBlockProtocolGuid, &Interface)),
        StatusName(gBS->HandleProtocol(Bad, &gEfiFirmwareVolume2ProtocolGuid, &Interface)));
  } else {
    // The pages are given back only when no handle was made, since a handle may still refer to
    // them.
    FreePages(Damaged, EFI_SIZE_TO_PAGES(Size));
  }
}

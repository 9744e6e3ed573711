// Device paths: a run of variable-length nodes, each a 4-byte header (type, subtype, 16-bit little-endian
// length including the header), ended by an end-of-entire-path node. Nodes need not be aligned, so
// lengths are read and written byte by byte.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

constexpr UINTN kEndNodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL);
constexpr UINTN kMaxNodeLength = 0xFFFF;

CONST EFI_DEVICE_PATH_PROTOCOL mEndDevicePath = {
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {(UINT8)kEndNodeLength, 0}};

}  // namespace

UINT8 DevicePathType(CONST VOID *Node) { return ((CONST EFI_DEVICE_PATH_PROTOCOL *)Node)->Type; }

UINT8 DevicePathSubType(CONST VOID *Node) { return ((CONST EFI_DEVICE_PATH_PROTOCOL *)Node)->SubType; }

UINTN DevicePathNodeLength(CONST VOID *Node) {
  CONST EFI_DEVICE_PATH_PROTOCOL *Header = (CONST EFI_DEVICE_PATH_PROTOCOL *)Node;
  return (UINTN)Header->Length[0] | ((UINTN)Header->Length[1] << 8);
}

EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(CONST VOID *Node) {
  return (EFI_DEVICE_PATH_PROTOCOL *)((CONST UINT8 *)Node + DevicePathNodeLength(Node));
}

BOOLEAN IsDevicePathEndType(CONST VOID *Node) { return DevicePathType(Node) == END_DEVICE_PATH_TYPE ? TRUE : FALSE; }

BOOLEAN IsDevicePathEnd(CONST VOID *Node) {
  return (IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE) ? TRUE : FALSE;
}

UINT16 SetDevicePathNodeLength(VOID *Node, UINTN Length) {
  ASSERT(Length >= sizeof(EFI_DEVICE_PATH_PROTOCOL) && Length <= kMaxNodeLength);
  EFI_DEVICE_PATH_PROTOCOL *Header = (EFI_DEVICE_PATH_PROTOCOL *)Node;
  Header->Length[0] = (UINT8)(Length & 0xFF);
  Header->Length[1] = (UINT8)(Length >> 8);
  return (UINT16)Length;
}

VOID SetDevicePathEndNode(VOID *Node) { CopyMem(Node, &mEndDevicePath, sizeof(mEndDevicePath)); }

// Every node is at least a header long, the whole path with its end node lies within MaxSize bytes
// (0: no limit), and the end node is exactly a header.
BOOLEAN IsDevicePathValid(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize) {
  if (DevicePath == NULL) {
    return FALSE;
  }
  if (MaxSize == 0) {
    MaxSize = MAX_UINTN;
  }
  if (MaxSize < kEndNodeLength) {
    return FALSE;
  }
  // Size stays at most MaxSize less an end node, so the header of the node at Size is within bounds.
  UINTN Size = 0;
  CONST EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath;
  while (!IsDevicePathEnd(Node)) {
    UINTN NodeLength = DevicePathNodeLength(Node);
    if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return FALSE;
    }
    if (NodeLength > MaxSize - kEndNodeLength - Size) {
      return FALSE;
    }
    Size += NodeLength;
    Node = NextDevicePathNode(Node);
  }
  return DevicePathNodeLength(Node) == kEndNodeLength ? TRUE : FALSE;
}

UINTN GetDevicePathSize(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (!IsDevicePathValid(DevicePath, 0)) {
    return 0;
  }
  CONST EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath;
  while (!IsDevicePathEnd(Node)) {
    Node = NextDevicePathNode(Node);
  }
  return (UINTN)((CONST UINT8 *)Node - (CONST UINT8 *)DevicePath) + kEndNodeLength;
}

EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN Size = GetDevicePathSize(DevicePath);
  if (Size == 0) {
    return NULL;
  }
  return (EFI_DEVICE_PATH_PROTOCOL *)AllocateCopyPool(Size, DevicePath);
}

// A missing path counts as an empty one; an invalid one makes the result NULL.
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *First,
                                           CONST EFI_DEVICE_PATH_PROTOCOL *Second) {
  if (First == NULL && Second == NULL) {
    return DuplicateDevicePath(&mEndDevicePath);
  }
  if (First == NULL) {
    return DuplicateDevicePath(Second);
  }
  if (Second == NULL) {
    return DuplicateDevicePath(First);
  }
  UINTN FirstSize = GetDevicePathSize(First);
  UINTN SecondSize = GetDevicePathSize(Second);
  if (FirstSize == 0 || SecondSize == 0) {
    return NULL;
  }
  // The first path's end node gives way to the second path.
  UINTN FirstBody = FirstSize - kEndNodeLength;
  UINT8 *Result = (UINT8 *)AllocatePool(FirstBody + SecondSize);
  if (Result == NULL) {
    return NULL;
  }
  CopyMem(Result, First, FirstBody);
  CopyMem(Result + FirstBody, Second, SecondSize);
  return (EFI_DEVICE_PATH_PROTOCOL *)Result;
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                               CONST EFI_DEVICE_PATH_PROTOCOL *DevicePathNode) {
  if (DevicePathNode == NULL) {
    return DevicePath != NULL ? DuplicateDevicePath(DevicePath) : DuplicateDevicePath(&mEndDevicePath);
  }
  UINTN NodeLength = DevicePathNodeLength(DevicePathNode);
  if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return NULL;
  }
  // The node on its own, as a path, then joined like any two paths.
  UINT8 *NodePath = (UINT8 *)AllocatePool(NodeLength + kEndNodeLength);
  if (NodePath == NULL) {
    return NULL;
  }
  CopyMem(NodePath, DevicePathNode, NodeLength);
  SetDevicePathEndNode(NodePath + NodeLength);
  EFI_DEVICE_PATH_PROTOCOL *Result = AppendDevicePath(DevicePath, (EFI_DEVICE_PATH_PROTOCOL *)NodePath);
  FreePool(NodePath);
  return Result;
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathFromHandle(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = NULL;
  EFI_STATUS Status = gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, (VOID **)&DevicePath);
  return EFI_ERROR(Status) ? NULL : DevicePath;
}

// The device's path (none when Device is NULL) followed by a file-path node holding FileName.
EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(EFI_HANDLE Device, CONST CHAR16 *FileName) {
  ASSERT(FileName != NULL);
  UINTN NameSize = StrSize(FileName);
  UINTN NodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + NameSize;
  if (NodeLength > kMaxNodeLength) {
    return NULL;
  }
  UINT8 *FilePath = (UINT8 *)AllocateZeroPool(NodeLength + kEndNodeLength);
  if (FilePath == NULL) {
    return NULL;
  }
  EFI_DEVICE_PATH_PROTOCOL *Node = (EFI_DEVICE_PATH_PROTOCOL *)FilePath;
  Node->Type = MEDIA_DEVICE_PATH;
  Node->SubType = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(Node, NodeLength);
  CopyMem(FilePath + sizeof(EFI_DEVICE_PATH_PROTOCOL), FileName, NameSize);
  SetDevicePathEndNode(FilePath + NodeLength);

  EFI_DEVICE_PATH_PROTOCOL *DevicePath = NULL;
  if (Device != NULL) {
    DevicePath = DevicePathFromHandle(Device);
  }
  EFI_DEVICE_PATH_PROTOCOL *Result = AppendDevicePath(DevicePath, Node);
  FreePool(FilePath);
  return Result;
}

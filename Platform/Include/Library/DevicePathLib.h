// DevicePathLib: walking, measuring, copying and joining device paths.
#pragma once
#include <Uefi.h>

// Reads and builds device paths: chains of variable-length nodes closed by an end node. A walk
// uses each node's length to reach the next. The duplicate and append calls return a new pool
// buffer that the caller frees.
UINT8 DevicePathType(CONST VOID *Node);
UINT8 DevicePathSubType(CONST VOID *Node);
UINTN DevicePathNodeLength(CONST VOID *Node);
EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(CONST VOID *Node);
// Also true between two instances of a path; IsDevicePathEnd is true only at the end of it all.
BOOLEAN IsDevicePathEndType(CONST VOID *Node);
BOOLEAN IsDevicePathEnd(CONST VOID *Node);
// Length includes the 4-byte node header.
UINT16 SetDevicePathNodeLength(VOID *Node, UINTN Length);
VOID SetDevicePathEndNode(VOID *Node);
BOOLEAN IsDevicePathValid(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize);
UINTN GetDevicePathSize(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);  // bytes including the end node; 0 for NULL
EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *First,
                                           CONST EFI_DEVICE_PATH_PROTOCOL *Second);
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                               CONST EFI_DEVICE_PATH_PROTOCOL *DevicePathNode);
// Returns the handle's own path, so do not free it.
EFI_DEVICE_PATH_PROTOCOL *DevicePathFromHandle(EFI_HANDLE Handle);
EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(EFI_HANDLE Device, CONST CHAR16 *FileName);

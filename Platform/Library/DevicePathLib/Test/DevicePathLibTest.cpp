// DevicePathLib on small hand-built paths: node access, validity, sizes, duplication and joining, and
// paths taken from handles of the simulated phone.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>

#include "ImageLibraries.h"
#include "Phone.h"

namespace {

// A path built byte by byte: each node is (type, subtype, payload), and the end node comes last.
class PathBuilder {
 public:
  // The length field is computed from the payload plus the 4-byte header, low byte first: 300
  // payload bytes give 304 = 0x130, stored as 0x30, 0x01. Returning the builder lets calls be
  // chained in path order.
  PathBuilder &Node(UINT8 Type, UINT8 SubType, std::vector<UINT8> Payload = {}) {
    UINTN Length = 4 + Payload.size();
    Bytes_.insert(Bytes_.end(), {Type, SubType, (UINT8)(Length & 0xFF), (UINT8)(Length >> 8)});
    Bytes_.insert(Bytes_.end(), Payload.begin(), Payload.end());
    return *this;
  }
  // A node whose length field says Length whatever its real size.
  PathBuilder &RawNode(UINT8 Type, UINT8 SubType, UINT16 Length) {
    Bytes_.insert(Bytes_.end(), {Type, SubType, (UINT8)(Length & 0xFF), (UINT8)(Length >> 8)});
    return *this;
  }
  PathBuilder &End() { return RawNode(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4); }
  // Points into the vector, so adding another node may reallocate it and leave the pointer
  // dangling. Finish building first, and keep the builder alive while the path is in use.
  EFI_DEVICE_PATH_PROTOCOL *Path() { return (EFI_DEVICE_PATH_PROTOCOL *)Bytes_.data(); }
  const std::vector<UINT8> &Bytes() const { return Bytes_; }

 private:
  std::vector<UINT8> Bytes_;
};

// Reads Size bytes without looking at the nodes, so the caller must know that many exist.
std::vector<UINT8> BytesOf(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size) {
  const UINT8 *Raw = (const UINT8 *)Path;
  return std::vector<UINT8>(Raw, Raw + Size);
}

class DevicePathLibTest : public ::testing::Test {
 protected:
  // Runs before each test body, so that library calls such as DevicePathFromHandle, which goes
  // through gBS, meet this test's own phone.
  void SetUp() override { korsim::testing::BindImageLibraries(Phone_); }
  korsim::Phone Phone_;
};

TEST_F(DevicePathLibTest, NodeAccessors) {
  PathBuilder Builder;
  Builder.Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, std::vector<UINT8>(300, 0xAB)).End();
  EFI_DEVICE_PATH_PROTOCOL *Path = Builder.Path();
  EXPECT_EQ(DevicePathType(Path), HARDWARE_DEVICE_PATH);
  EXPECT_EQ(DevicePathSubType(Path), HW_VENDOR_DP);
  EXPECT_EQ(DevicePathNodeLength(Path), 304u);  // both length bytes count
  EFI_DEVICE_PATH_PROTOCOL *End = NextDevicePathNode(Path);
  EXPECT_EQ((UINT8 *)End, (UINT8 *)Path + 304);
  EXPECT_FALSE(IsDevicePathEnd(Path));
  EXPECT_TRUE(IsDevicePathEnd(End));

  UINT8 Node[8] = {};
  // Only the two length bytes are written, so the length may exceed the 8-byte array here.
  EXPECT_EQ(SetDevicePathNodeLength(Node, 0x1234), 0x1234);
  EXPECT_EQ(Node[2], 0x34);
  EXPECT_EQ(Node[3], 0x12);
  SetDevicePathEndNode(Node);
  EXPECT_TRUE(IsDevicePathEnd(Node));
  EXPECT_EQ(DevicePathNodeLength(Node), 4u);

  // An end-of-instance node is an end type but not the end of the path.
  UINT8 Instance[4] = {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0};
  EXPECT_TRUE(IsDevicePathEndType(Instance));
  EXPECT_FALSE(IsDevicePathEnd(Instance));
}

struct ValidityCase {
  const char *Name;
  // A plain function pointer, which the captureless lambdas in the table convert to; each run
  // builds its own bytes.
  PathBuilder (*Build)();
  UINTN MaxSize;
  bool Valid;
  UINTN Size;  // GetDevicePathSize (0 when invalid)
};

// The nodes take 4 + 20 = 24 and 4 + 16 = 20 bytes and the end node 4, so the path is 48 bytes
// long. The limit cases of 48 and 47 sit on either side of the boundary.
PathBuilder TwoNodes() {
  PathBuilder Builder;
  Builder.Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, std::vector<UINT8>(20, 1))
      .Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, std::vector<UINT8>(16, 2))
      .End();
  return Builder;
}

// Limits include the end node. With 47, the second node has 47 - 4 - 24 = 19 bytes left and needs
// 20, so the path is refused; with 48 it just fits. A limit of 3 is refused before any header is
// read.
const ValidityCase kValidityCases[] = {
    {"EndOnly", [] { return PathBuilder().End(); }, 0, true, 4},
    {"TwoNodesNoLimit", TwoNodes, 0, true, 24 + 20 + 4},
    {"TwoNodesExactLimit", TwoNodes, 48, true, 48},
    {"TwoNodesLimitTooSmall", TwoNodes, 47, false, 48},
    {"LimitBelowAnEndNode", [] { return PathBuilder().End(); }, 3, false, 4},
    {"EndOnlyWithinLimit", [] { return PathBuilder().End(); }, 4, true, 4},
    {"EndInstanceInside",
     [] {
       PathBuilder Builder;
       // The end-of-instance node in the middle must be walked over like any other node, so the
       // size covers both instances.
       Builder.Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {1, 2})
           .RawNode(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4)
           .Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {3, 4})
           .End();
       return Builder;
     },
     0, true, 6 + 4 + 6 + 4},
    {"NodeShorterThanHeader",
     [] {
       PathBuilder Builder;
       Builder.RawNode(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 3).End();
       return Builder;
     },
     0, false, 0},
    {"ZeroLengthNode",
     [] {
       PathBuilder Builder;
       // A zero length would keep the walk on the same node for ever, so it has to be refused
       // rather than followed.
       Builder.RawNode(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 0).End();
       return Builder;
     },
     0, false, 0},
    {"EndNodeTooLong",
     [] {
       PathBuilder Builder;
       // The walk stops at this node by its type and subtype; its length of 8 then fails the final
       // check for exactly 4.
       Builder.Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {0}).RawNode(END_DEVICE_PATH_TYPE,
                                                                     END_ENTIRE_DEVICE_PATH_SUBTYPE, 8);
       Builder.Node(0, 0, {});  // bytes the bad end node claims
       return Builder;
     },
     0, false, 0},
    {"NodeRunsPastLimit",
     [] {
       PathBuilder Builder;
       // No end node follows. The claimed 0xFFFF bytes exceed the 64 - 4 = 60 available, so the
       // walk must stop before it steps outside the vector.
       Builder.RawNode(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 0xFFFF);
       return Builder;
     },
     64, false, 0},
};

// Adds the table row as a parameter while keeping the phone set up by the base fixture.
class DevicePathValidity : public DevicePathLibTest, public ::testing::WithParamInterface<ValidityCase> {};

TEST_P(DevicePathValidity, ChecksLengthsAndLimit) {
  PathBuilder Builder = GetParam().Build();
  EXPECT_EQ(IsDevicePathValid(Builder.Path(), GetParam().MaxSize), GetParam().Valid ? TRUE : FALSE);
  // GetDevicePathSize takes no limit, so a path refused only for its MaxSize still has a size.
  // Those rows skip the check, which also keeps the unlimited walk away from the row that has no
  // end node.
  if (GetParam().MaxSize == 0) {
    EXPECT_EQ(GetDevicePathSize(Builder.Path()), GetParam().Size);
  } else if (GetParam().Valid) {
    EXPECT_EQ(GetDevicePathSize(Builder.Path()), GetParam().Size);
  }
}

// The row names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Paths, DevicePathValidity, ::testing::ValuesIn(kValidityCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(DevicePathLibTest, NullPaths) {
  EXPECT_FALSE(IsDevicePathValid(NULL, 0));
  EXPECT_EQ(GetDevicePathSize(NULL), 0u);
  EXPECT_EQ(DuplicateDevicePath(NULL), nullptr);
}

TEST_F(DevicePathLibTest, DuplicateCopiesTheWholePath) {
  PathBuilder Builder = TwoNodes();
  EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(Builder.Path());
  ASSERT_NE(Copy, nullptr);
  // The copy must be separate storage, since the caller releases it with FreePool while the
  // original lives on in the builder.
  EXPECT_NE(Copy, Builder.Path());
  EXPECT_EQ(BytesOf(Copy, 48), Builder.Bytes());
  FreePool(Copy);

  PathBuilder Bad;
  Bad.RawNode(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 2).End();
  EXPECT_EQ(DuplicateDevicePath(Bad.Path()), nullptr);
}

TEST_F(DevicePathLibTest, AppendJoinsAtTheFirstEndNode) {
  PathBuilder First;
  First.Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {1, 2, 3}).End();
  PathBuilder Second;
  Second.Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'a', 0, 0, 0}).End();
  PathBuilder Joined;
  Joined.Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {1, 2, 3}).Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'a', 0, 0, 0}).End();

  EFI_DEVICE_PATH_PROTOCOL *Result = AppendDevicePath(First.Path(), Second.Path());
  ASSERT_NE(Result, nullptr);
  // Asserted, not just expected, because the next line reads that many bytes from the result.
  ASSERT_EQ(GetDevicePathSize(Result), Joined.Bytes().size());
  EXPECT_EQ(BytesOf(Result, Joined.Bytes().size()), Joined.Bytes());
  FreePool(Result);

  // A missing half counts as empty; both missing give a lone end node.
  Result = AppendDevicePath(NULL, Second.Path());
  ASSERT_NE(Result, nullptr);
  EXPECT_EQ(BytesOf(Result, GetDevicePathSize(Result)), Second.Bytes());
  FreePool(Result);
  Result = AppendDevicePath(First.Path(), NULL);
  ASSERT_NE(Result, nullptr);
  EXPECT_EQ(BytesOf(Result, GetDevicePathSize(Result)), First.Bytes());
  FreePool(Result);
  Result = AppendDevicePath(NULL, NULL);
  ASSERT_NE(Result, nullptr);
  EXPECT_EQ(BytesOf(Result, GetDevicePathSize(Result)), PathBuilder().End().Bytes());
  FreePool(Result);

  // Appending to or from an end-only path changes nothing.
  PathBuilder EndOnly;
  EndOnly.End();
  // The first path's body is 4 - 4 = 0 bytes here, so the result consists of the second path
  // alone.
  Result = AppendDevicePath(EndOnly.Path(), First.Path());
  ASSERT_NE(Result, nullptr);
  EXPECT_EQ(BytesOf(Result, GetDevicePathSize(Result)), First.Bytes());
  FreePool(Result);

  PathBuilder Bad;
  Bad.RawNode(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 0).End();
  // An invalid path has size 0, which makes the join fail whichever side it is on.
  EXPECT_EQ(AppendDevicePath(First.Path(), Bad.Path()), nullptr);
  EXPECT_EQ(AppendDevicePath(Bad.Path(), First.Path()), nullptr);
}

TEST_F(DevicePathLibTest, AppendNodeAddsOneNode) {
  PathBuilder Path;
  Path.Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {7}).End();
  // The node is followed by unrelated bytes that must not be copied.
  PathBuilder Node;
  // No end node is needed, as the call takes one node by its own length, here 6 bytes.
  Node.Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {1, 2}).Node(0x55, 0x55, {9, 9, 9});
  PathBuilder Expected;
  Expected.Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {7}).Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {1, 2}).End();

  EFI_DEVICE_PATH_PROTOCOL *Result = AppendDevicePathNode(Path.Path(), Node.Path());
  ASSERT_NE(Result, nullptr);
  EXPECT_EQ(BytesOf(Result, GetDevicePathSize(Result)), Expected.Bytes());
  FreePool(Result);

  PathBuilder NodeAlone;
  NodeAlone.Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {1, 2}).End();
  // A NULL path counts as empty, so the node and a fresh end node make up the whole result.
  Result = AppendDevicePathNode(NULL, Node.Path());
  ASSERT_NE(Result, nullptr);
  EXPECT_EQ(BytesOf(Result, GetDevicePathSize(Result)), NodeAlone.Bytes());
  FreePool(Result);

  Result = AppendDevicePathNode(Path.Path(), NULL);
  ASSERT_NE(Result, nullptr);
  EXPECT_EQ(BytesOf(Result, GetDevicePathSize(Result)), Path.Bytes());
  FreePool(Result);

  PathBuilder Short;
  // A length of 2 cannot even cover the header, so the call returns before it allocates.
  Short.RawNode(MESSAGING_DEVICE_PATH, MSG_USB_DP, 2);
  EXPECT_EQ(AppendDevicePathNode(Path.Path(), Short.Path()), nullptr);
}

TEST_F(DevicePathLibTest, PathsFromHandles) {
  PathBuilder Device;
  Device.Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, std::vector<UINT8>(16, 0x42)).End();
  EFI_HANDLE Handle = NULL;
  ASSERT_EQ(Phone_.core().InstallProtocolInterface(&Handle, gEfiDevicePathProtocolGuid, Device.Path()), EFI_SUCCESS);
  // The very pointer that was installed comes back, not a copy: the caller must not free it, and
  // Device has to outlive its use.
  EXPECT_EQ(DevicePathFromHandle(Handle), Device.Path());
  EFI_HANDLE Bare = Phone_.core().NewHandle();
  EXPECT_EQ(DevicePathFromHandle(Bare), nullptr);

  const CHAR16 *Name = u"\\EFI\\BOOT\\A.EFI";
  // The node stores the terminator too: 15 characters and the null make 32 bytes, so the node is
  // 36 bytes long.
  UINTN NameSize = (std::char_traits<char16_t>::length(Name) + 1) * sizeof(CHAR16);
  std::vector<UINT8> NameBytes((const UINT8 *)Name, (const UINT8 *)Name + NameSize);
  PathBuilder Expected;
  Expected.Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, std::vector<UINT8>(16, 0x42))
      .Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, NameBytes)
      .End();
  // The result is a new allocation holding a copy of the device's nodes, so freeing it leaves the
  // installed path intact.
  EFI_DEVICE_PATH_PROTOCOL *File = FileDevicePath(Handle, Name);
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(BytesOf(File, GetDevicePathSize(File)), Expected.Bytes());
  FreePool(File);

  // Without a device (or one without a path) the result is the file node alone.
  PathBuilder FileOnly;
  FileOnly.Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, NameBytes).End();
  // NULL skips the handle lookup and Bare fails it; both leave the device path NULL, which the
  // join treats as empty.
  for (EFI_HANDLE Owner : {(EFI_HANDLE)NULL, Bare}) {
    File = FileDevicePath(Owner, Name);
    ASSERT_NE(File, nullptr);
    EXPECT_EQ(BytesOf(File, GetDevicePathSize(File)), FileOnly.Bytes());
    FreePool(File);
  }
}

}  // namespace

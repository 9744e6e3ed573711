// A test application for the dependencies an image links: zlib inflates a zlib stream and a gzip file and
// refuses the same streams cut short, and libfdt checks and walks a device tree, refuses it damaged, and
// applies an overlay to it (its label references resolved through the overlay's fixups). It
// prints each answer, so that the phone's build (zlib and libfdt compiled here) and the host's (Debian's
// builds of the same code) can be compared line by line.
#include <Uefi.h>

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <libfdt.h>
#include <zlib.h>

#include "ProbeData.h"
#include "ProbeLib.h"

// zlib allocates from the boot-services pool.
static voidpf ProbeZalloc(voidpf Opaque, uInt Items, uInt Size) {
  (VOID)Opaque;
  if (Size != 0 && Items > MAX_UINTN / Size) {
    return Z_NULL;
  }
  return AllocatePool((UINTN)Items * Size);
}

static VOID ProbeZfree(voidpf Opaque, voidpf Address) {
  (VOID)Opaque;
  FreePool(Address);
}

typedef struct {
  CONST CHAR8 *Name;
  CONST UINT8 *Stream;
  UINTN Length;
  INT32 WindowBits;
} InflateCase;

static UINT8 mText[PROBE_TEXT_LENGTH + 16];

static VOID ProbeInflate(CONST InflateCase *Case) {
  z_stream Stream = {};
  Stream.zalloc = ProbeZalloc;
  Stream.zfree = ProbeZfree;
  INT32 Status = inflateInit2(&Stream, Case->WindowBits);
  if (Status != Z_OK) {
    ProbePrint("%a: init %d", Case->Name, Status);
    return;
  }
  Stream.next_in = (Bytef *)Case->Stream;
  Stream.avail_in = (uInt)Case->Length;
  Stream.next_out = mText;
  Stream.avail_out = sizeof(mText);
  Status = inflate(&Stream, Z_FINISH);
  UINT32 Crc = 0;
  gBS->CalculateCrc32(mText, Stream.total_out, &Crc);
  ProbePrint("%a: status %d, %u bytes, crc32 %08x (expected %u bytes, %08x)", Case->Name, Status,
             (UINT32)Stream.total_out, Crc, (UINT32)PROBE_TEXT_LENGTH, PROBE_TEXT_CRC32);
  inflateEnd(&Stream);
}

// Every node with its depth and path, every property with its length, and the strings of the ones that
// hold text.
static VOID ProbeWalkTree(CONST VOID *Tree) {
  CHAR8 Path[64];
  INT32 Depth = 0;
  // The walk leaves the tree at the root's end, where the depth drops below zero.
  for (INT32 Node = 0; Node >= 0 && Depth >= 0; Node = fdt_next_node(Tree, Node, &Depth)) {
    INT32 Status = fdt_get_path(Tree, Node, Path, sizeof(Path));
    ProbePrint("node %d %a", Depth, Status == 0 ? Path : "?");
    INT32 Property;
    fdt_for_each_property_offset(Property, Tree, Node) {
      CONST CHAR8 *Name;
      INT32 Length;
      CONST CHAR8 *Value = (CONST CHAR8 *)fdt_getprop_by_offset(Tree, Property, &Name, &Length);
      BOOLEAN Text = Value != NULL && Length > 0 && Value[Length - 1] == '\0' &&
                     (Value[0] >= 'a' && Value[0] <= 'z');
      ProbePrint("  %a: %d bytes%a%a", Name, Length, Text ? ", " : "", Text ? Value : "");
    }
  }
  INT32 Memory = fdt_path_offset(Tree, "/memory@80000000");
  CONST fdt64_t *Reg = (CONST fdt64_t *)fdt_getprop(Tree, Memory, "reg", NULL);
  if (Reg != NULL) {
    ProbePrint("memory at %lx, %lx bytes", fdt64_to_cpu(Reg[0]), fdt64_to_cpu(Reg[1]));
  }
  ProbePrint("uart node %d", fdt_node_offset_by_compatible(Tree, -1, "kor,uart"));
}

// libfdt takes only trees at 8-byte aligned addresses.
static UINT8 mDamagedTree[sizeof(mDeviceTree)] __attribute__((aligned(8)));
static UINT8 mMergedTree[sizeof(mDeviceTree) + sizeof(mOverlay)] __attribute__((aligned(8)));
static UINT8 mOverlayCopy[sizeof(mOverlay)] __attribute__((aligned(8)));

// Applies the overlay to a copy of the tree; libfdt consumes the overlay, so it gets a copy too. With
// DamageFixup, the offset in the overlay's first fixup ("/fragment@0:target:0") is no number.
static VOID ProbeOverlay(CONST CHAR8 *Name, BOOLEAN DamageFixup) {
  CopyMem(mOverlayCopy, mOverlay, sizeof(mOverlay));
  if (DamageFixup) {
    INT32 Length;
    CHAR8 *Fixup = (CHAR8 *)fdt_getprop_w(mOverlayCopy, fdt_path_offset(mOverlayCopy, "/__fixups__"), "uart0",
                                         &Length);
    if (Fixup == NULL) {
      ProbePrint("%a: no fixup", Name);
      return;
    }
    Fixup[AsciiStrLen(Fixup) - 1] = 'x';
  }
  INT32 Status = fdt_open_into(mDeviceTree, mMergedTree, sizeof(mMergedTree));
  if (Status == 0) {
    Status = fdt_overlay_apply(mMergedTree, mOverlayCopy);
  }
  ProbePrint("%a: %a", Name, Status == 0 ? "applied" : fdt_strerror(Status));
  if (Status == 0) {
    ProbeWalkTree(mMergedTree);
    CONST fdt32_t *Console = (CONST fdt32_t *)fdt_getprop(mMergedTree, fdt_path_offset(mMergedTree, "/chosen"),
                                                          "console", NULL);
    ProbePrint("console phandle %u, uart phandle %u", Console != NULL ? fdt32_to_cpu(*Console) : 0,
               fdt_get_phandle(mMergedTree, fdt_node_offset_by_compatible(mMergedTree, -1, "kor,uart")));
  }
}

EFI_STATUS DependencyProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  CONST InflateCase Cases[] = {
      {"zlib", mZlibStream, sizeof(mZlibStream), MAX_WBITS},
      {"gzip", mGzipStream, sizeof(mGzipStream), MAX_WBITS + 16},
      {"zlib cut short", mZlibStream, sizeof(mZlibStream) / 2, MAX_WBITS},
      {"gzip without its trailer", mGzipStream, sizeof(mGzipStream) - 8, MAX_WBITS + 16},
      {"gzip read as zlib", mGzipStream, sizeof(mGzipStream), MAX_WBITS},
  };
  for (UINTN Index = 0; Index < sizeof(Cases) / sizeof(Cases[0]); Index++) {
    ProbeInflate(&Cases[Index]);
  }

  ProbePrint("tree: header %d, %u bytes", fdt_check_header(mDeviceTree), fdt_totalsize(mDeviceTree));
  ProbeWalkTree(mDeviceTree);
  // A damaged magic, and a size beyond the buffer.
  CopyMem(mDamagedTree, mDeviceTree, sizeof(mDeviceTree));
  mDamagedTree[0] ^= 0xFF;
  ProbePrint("tree with a bad magic: %a", fdt_strerror(fdt_check_header(mDamagedTree)));
  CopyMem(mDamagedTree, mDeviceTree, sizeof(mDeviceTree));
  fdt_set_size_dt_strings(mDamagedTree, 0x10000);
  ProbePrint("tree with strings past its end: %a", fdt_strerror(fdt_check_header(mDamagedTree)));
  ProbeOverlay("overlay", FALSE);
  ProbeOverlay("overlay with a damaged fixup", TRUE);
  ProbePrint("done");
  return EFI_SUCCESS;
}

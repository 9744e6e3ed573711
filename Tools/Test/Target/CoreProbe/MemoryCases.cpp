// The memory map and the memory space as drivers meet them. The probe finds its own free conventional
// memory in the map and its own non-existent space in the memory-space map first, so that every case means
// the same on every platform, and prints only what it finds relative to them, never an address or a size
// of the platform's.
#include "CoreProbe.h"

#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/LoadedImage.h>

// Watches how page allocations and frees change the UEFI memory map, then does the same for small
// MMIO ranges in the DXE memory space. The map cases run first because they choose the free
// address that the space cases reuse; it stays 0 when no range is large enough, and the work that
// depends on it is skipped. Map reports take a new snapshot each time, since an earlier one goes
// stale with the next allocation. Cases build on what earlier ones allocated or added, so their
// order matters.
CONST CHAR8 *MemoryTypeName(UINT32 Type);

namespace {

// Size counts bytes, not entries. DescriptorSize is the stride the firmware reports, which may
// exceed sizeof(EFI_MEMORY_DESCRIPTOR).
typedef struct {
  EFI_MEMORY_DESCRIPTOR *Map;
  UINTN Size;
  UINTN DescriptorSize;
} MEMORY_MAP;

// Steps in bytes, because indexing the array by its C type would use the wrong stride. With a
// stride of 48, entry 3 starts at byte 144.
EFI_MEMORY_DESCRIPTOR *Descriptor(CONST MEMORY_MAP *Map, UINTN Index) {
  return (EFI_MEMORY_DESCRIPTOR *)((UINT8 *)Map->Map + Index * Map->DescriptorSize);
}

UINTN Count(CONST MEMORY_MAP *Map) {
  // A stride of 0 counts as an empty map and avoids a division by zero.
  return Map->DescriptorSize == 0 ? 0 : Map->Size / Map->DescriptorSize;
}

// On success the caller owns Map->Map and must free it; on failure no buffer is left to free.
EFI_STATUS ReadMap(MEMORY_MAP *Map) {
  UINTN Key = 0;
  UINT32 Version = 0;
  Map->Size = 0;
  Map->Map = NULL;
  // A call with size 0 is expected to fail with EFI_BUFFER_TOO_SMALL and report the size; another
  // status means there is no size to go on.
  EFI_STATUS Status = gBS->GetMemoryMap(&Map->Size, NULL, &Key, &Map->DescriptorSize, &Version);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  // Allocating the buffer can itself split descriptors and lengthen the map, so there is room for
  // 8 more entries than reported.
  Map->Size += 8 * Map->DescriptorSize;
  Map->Map = (EFI_MEMORY_DESCRIPTOR *)AllocatePool(Map->Size);
  if (Map->Map == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gBS->GetMemoryMap(&Map->Size, Map->Map, &Key, &Map->DescriptorSize, &Version);
  if (EFI_ERROR(Status)) {
    FreePool(Map->Map);
    Map->Map = NULL;
  }
  return Status;
}

// The result points into the map's buffer and is valid until that is freed.
EFI_MEMORY_DESCRIPTOR *Containing(CONST MEMORY_MAP *Map, EFI_PHYSICAL_ADDRESS Address) {
  for (UINTN Index = 0; Index < Count(Map); Index++) {
    EFI_MEMORY_DESCRIPTOR *Entry = Descriptor(Map, Index);
    // The first test keeps the subtraction from wrapping, and subtracting avoids an overflowing
    // end address. For 2 pages at 0x100000, 0x101FFF is inside and 0x102000 is not.
    if (Address >= Entry->PhysicalStart && Address - Entry->PhysicalStart < EFI_PAGES_TO_SIZE(Entry->NumberOfPages)) {
      return Entry;
    }
  }
  return NULL;
}

// Reads the map anew, so it shows the state after the call just made.
VOID SayDescriptorAt(CONST CHAR8 *Label, EFI_PHYSICAL_ADDRESS Address) {
  MEMORY_MAP Map;
  if (EFI_ERROR(ReadMap(&Map))) {
    Say("%a: no map", Label);
    return;
  }
  EFI_MEMORY_DESCRIPTOR *Entry = Containing(&Map, Address);
  if (Entry == NULL) {
    Say("%a: in no descriptor", Label);
  } else {
    // Only small descriptors are the probe's own making; the size of a larger one is the platform's.
    CHAR8 Size[24] = "many pages";
    if (Entry->NumberOfPages <= 32) {
      AsciiSPrint(Size, sizeof(Size), "%u page(s)", (UINT32)Entry->NumberOfPages);
    }
    Say("%a: %a, starts there %a, %a", Label, MemoryTypeName(Entry->Type),
        Entry->PhysicalStart == Address ? "yes" : "no", Size);
  }
  // Freed last because Entry points into this buffer.
  FreePool(Map.Map);
}

CONST CHAR8 *YesNo(BOOLEAN Value) {
  return Value ? "yes" : "no";
}

// The lowest free conventional range of at least 64 pages, 16 pages in: the allocations below stay well
// inside it.
EFI_PHYSICAL_ADDRESS mFree = 0;

VOID MapCases(VOID) {
  mProbeCase = "memory-map";
  UINTN Size = 0;
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  EFI_STATUS Status = gBS->GetMemoryMap(&Size, NULL, &Key, &DescriptorSize, &Version);
  Say("size query: %a, size given %a, descriptor size at least %u: %a, version %u", StatusName(Status),
      YesNo(Size != 0), (UINT32)sizeof(EFI_MEMORY_DESCRIPTOR), YesNo(DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR)),
      Version);
  MEMORY_MAP Map;
  Status = ReadMap(&Map);
  Say("read: %a", StatusName(Status));
  if (EFI_ERROR(Status)) {
    return;
  }
  BOOLEAN OnPages = TRUE;
  BOOLEAN Separate = TRUE;
  BOOLEAN Conventional = FALSE;
  for (UINTN Index = 0; Index < Count(&Map); Index++) {
    EFI_MEMORY_DESCRIPTOR *Entry = Descriptor(&Map, Index);
    // The flag is part of its own condition, so one bad descriptor keeps it FALSE for the rest of
    // the loop.
    OnPages = OnPages && (Entry->PhysicalStart & EFI_PAGE_MASK) == 0 && Entry->NumberOfPages != 0;
    // The map's order is the firmware's; only overlaps are faults.
    for (UINTN Other = 0; Other < Index; Other++) {
      EFI_MEMORY_DESCRIPTOR *Before = Descriptor(&Map, Other);
      // Two ranges are apart when either one ends at or before the start of the other. Comparing
      // with the earlier entries covers each pair once, without relying on sorted order.
      Separate = Separate && (Before->PhysicalStart + EFI_PAGES_TO_SIZE(Before->NumberOfPages) <= Entry->PhysicalStart ||
                              Entry->PhysicalStart + EFI_PAGES_TO_SIZE(Entry->NumberOfPages) <= Before->PhysicalStart);
    }
    // Takes the first match in map order; the flag keeps later ranges from replacing it.
    if (Entry->Type == EfiConventionalMemory && Entry->NumberOfPages >= 64 && !Conventional) {
      Conventional = TRUE;
      // Leaves 16 pages in front and at least 48 from here on. The furthest use is the 64 KiB
      // case: rounding up moves at most 15 pages, to page 31 of the range, and 16 pages from there
      // end with page 46.
      mFree = Entry->PhysicalStart + EFI_PAGES_TO_SIZE(16);
    }
  }
  Say("every descriptor starts on a page and has pages: %a; none overlap: %a", YesNo(OnPages), YesNo(Separate));
  Say("a free conventional range of 64 pages: %a", YesNo(Conventional));
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  EFI_MEMORY_DESCRIPTOR *Own = Containing(&Map, (UINTN)Loaded->ImageBase);
  Say("the probe's own image lies in %a", Own == NULL ? "no descriptor" : MemoryTypeName(Own->Type));
  // The snapshot was taken before this block was allocated, so the type printed is the one its
  // memory had then.
  VOID *Pool = AllocatePool(24);
  EFI_MEMORY_DESCRIPTOR *PoolEntry = Containing(&Map, (UINTN)Pool);
  Say("a pool block lies in %a", PoolEntry == NULL ? "no descriptor (yet)" : MemoryTypeName(PoolEntry->Type));
  FreePool(Pool);
  FreePool(Map.Map);
  if (!Conventional) {
    return;
  }

  mProbeCase = "allocate-address";
  // Address is both input and output of AllocatePages, so it is set again before each call.
  EFI_PHYSICAL_ADDRESS Address = mFree;
  Status = gBS->AllocatePages(AllocateAddress, EfiBootServicesData, 4, &Address);
  Say("4 pages in free memory: %a, at the address asked: %a", StatusName(Status), YesNo(Address == mFree));
  SayDescriptorAt("the map there", mFree);
  Address = mFree;
  Say("the same again: %a", StatusName(gBS->AllocatePages(AllocateAddress, EfiBootServicesData, 4, &Address)));
  // Pages 0 to 3 are taken, and this asks for pages 2 to 5: half occupied, half free.
  Address = mFree + EFI_PAGES_TO_SIZE(2);
  Say("overlapping its end: %a", StatusName(gBS->AllocatePages(AllocateAddress, EfiBootServicesData, 4, &Address)));
  // Page 8 is clear of the 4 allocated pages, so the odd offset is the one thing wrong with the
  // request.
  Address = mFree + EFI_PAGES_TO_SIZE(8) + 0x123;
  Status = gBS->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Address);
  Say("at an address off a page: %a", StatusName(Status));
  if (!EFI_ERROR(Status)) {
    gBS->FreePages(Address, 1);
  }
  Address = (UINTN)Loaded->ImageBase;
  Say("over the probe's own image: %a",
      StatusName(gBS->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Address)));
  // Frees pages 0 and 1 of the 4, so the firmware has to split its record; pages 2 and 3 follow in
  // a separate call.
  Say("free half of it: %a", StatusName(gBS->FreePages(mFree, 2)));
  SayDescriptorAt("the map at the freed half", mFree);
  Say("free the rest: %a", StatusName(gBS->FreePages(mFree + EFI_PAGES_TO_SIZE(2), 2)));
  // Both halves are free by now, so this frees memory that is not allocated.
  Say("free it again: %a", StatusName(gBS->FreePages(mFree, 4)));
  Say("free off a page: %a", StatusName(gBS->FreePages(mFree + 0x10, 1)));
  SayDescriptorAt("the map there", mFree);
  // Runtime memory at a 64 KiB boundary of the range, so that any rounding of the firmware's stays inside it.
  EFI_PHYSICAL_ADDRESS Runtime = (mFree + 0xFFFF) & ~(EFI_PHYSICAL_ADDRESS)0xFFFF;
  Address = Runtime;
  Say("1 page as runtime data at 64 KiB: %a",
      StatusName(gBS->AllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &Address)));
  SayDescriptorAt("the map there", Runtime);
  // 16 pages are 64 KiB, so this is the next boundary. It shows whether the single-page request
  // reached beyond its own 64 KiB block.
  SayDescriptorAt("the map 16 pages on", Runtime + EFI_PAGES_TO_SIZE(16));
  Say("free that page: %a", StatusName(gBS->FreePages(Runtime, 1)));
  SayDescriptorAt("the map there", Runtime);
  // Tries the size that the allocation would have had if the firmware had rounded one page up to
  // 64 KiB.
  Say("free 16 pages there: %a", StatusName(gBS->FreePages(Runtime, 16)));
  SayDescriptorAt("the map there", Runtime);
  // One page past the boundary: aligned for 4 KiB pages but not for 64 KiB ones.
  Address = Runtime + EFI_PAGES_TO_SIZE(1);
  Status = gBS->AllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &Address);
  Say("1 page as runtime data off 64 KiB: %a", StatusName(Status));
  if (!EFI_ERROR(Status)) {
    Say("free it: %a", StatusName(gBS->FreePages(Address, 1)));
  }
  Address = mFree;
  // EfiConventionalMemory is the type of free memory, so it makes no sense as the type of an
  // allocation.
  Say("as conventional memory: %a",
      StatusName(gBS->AllocatePages(AllocateAddress, EfiConventionalMemory, 1, &Address)));
  Address = mFree;
  Say("as an OEM type: %a", StatusName(gBS->AllocatePages(AllocateAddress, (EFI_MEMORY_TYPE)0x70000001, 1, &Address)));
  if (Address == mFree) {
    SayDescriptorAt("the map there", mFree);
    gBS->FreePages(mFree, 1);
  }
  Address = mFree;
  Say("no pages: %a", StatusName(gBS->AllocatePages(AllocateAddress, EfiBootServicesData, 0, &Address)));

  mProbeCase = "allocate-max-address";
  // The maximum is inclusive, so it names the last byte of the 32nd page: mFree is 16 pages into
  // the range and this adds 16 more.
  Address = mFree + EFI_PAGES_TO_SIZE(16) - 1;
  Status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 2, &Address);
  if (EFI_ERROR(Status)) {
    Say("2 pages below the range's 32nd page: %a", StatusName(Status));
  } else if (Address >= mFree && Address < mFree + EFI_PAGES_TO_SIZE(16)) {
    // The 16 turns an offset from mFree into one from the range's start: an address 14 pages past
    // mFree is page 30.
    Say("2 pages below the range's 32nd page: %a, at page %u of the range", StatusName(Status),
        (UINT32)((Address - mFree) / EFI_PAGE_SIZE) + 16);
    gBS->FreePages(Address, 2);
  } else {
    // The firmware may choose any address up to the maximum, so a block below the range is a valid
    // result, reported without its address.
    Say("2 pages below the range's 32nd page: %a, %a", StatusName(Status),
        Address < mFree ? "below the range" : "above the maximum");
    gBS->FreePages(Address, 2);
  }
  // 4095 is the last byte of page 0, so no page other than page 0 could satisfy the request.
  Address = EFI_PAGE_SIZE - 1;
  Say("below the first page: %a",
      StatusName(gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &Address)));
  // The maximum falls inside the page 16 pages past mFree. That page would end at offset 0xFFF,
  // beyond 0x7FF, so the highest whole page that fits is the one 15 pages past mFree.
  Address = mFree + EFI_PAGES_TO_SIZE(16) + 0x7FF;
  Status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &Address);
  Say("below a maximum off a page: %a%a", StatusName(Status),
      EFI_ERROR(Status) ? "" : (Address == mFree + EFI_PAGES_TO_SIZE(15) ? ", the page under it" : ", elsewhere"));
  if (!EFI_ERROR(Status)) {
    gBS->FreePages(Address, 1);
  }
  Address = 0;
  // MaxAllocateType is the end marker of the enumeration, not a way to allocate.
  Say("bad allocate type: %a", StatusName(gBS->AllocatePages(MaxAllocateType, EfiBootServicesData, 1, &Address)));
}

CONST CHAR8 *GcdTypeName(EFI_GCD_MEMORY_TYPE Type) {
  static CONST CHAR8 *CONST Names[] = {"NonExistent", "Reserved",   "SystemMemory", "MemoryMappedIo",
                                       "Persistent",  "MoreReliable", "Unaccepted"};
  // Indexed by the enumeration's value; the cast to UINTN makes a negative value large, so it
  // fails the range check.
  return (UINTN)Type < ARRAY_SIZE(Names) ? Names[Type] : "another type";
}

// Base is the address to look up; Start and Length are the range the descriptor is expected to
// have. Callers that pass 0 for both expect no match and get "another range", which keeps the
// platform's own layout out of the output.
VOID SaySpaceAt(CONST CHAR8 *Label, EFI_PHYSICAL_ADDRESS Base, EFI_PHYSICAL_ADDRESS Start, UINT64 Length) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor;
  EFI_STATUS Status = gDS->GetMemorySpaceDescriptor(Base, &Descriptor);
  if (EFI_ERROR(Status)) {
    Say("%a: %a", Label, StatusName(Status));
    return;
  }
  Say("%a: %a, %a, capabilities 0x%lx, attributes 0x%lx", Label, GcdTypeName(Descriptor.GcdMemoryType),
      Descriptor.BaseAddress == Start && Descriptor.Length == Length ? "just the range" : "another range",
      Descriptor.Capabilities, Descriptor.Attributes);
}

VOID SpaceCases(VOID) {
  mProbeCase = "memory-space";
  if (mFree != 0) {
    EFI_PHYSICAL_ADDRESS Address = mFree;
    gBS->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Address);
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor;
    EFI_STATUS Status = gDS->GetMemorySpaceDescriptor(mFree, &Descriptor);
    // The descriptor may be far larger than the one page, so the check is that it covers the page,
    // not that it equals it.
    Say("allocated pages: %a, %a, covers them %a, write-back capable %a, allocated to %a", StatusName(Status),
        GcdTypeName(Descriptor.GcdMemoryType),
        YesNo(Descriptor.BaseAddress <= mFree && mFree + EFI_PAGE_SIZE <= Descriptor.BaseAddress + Descriptor.Length),
        YesNo((Descriptor.Capabilities & EFI_MEMORY_WB) != 0), HandleName(Descriptor.ImageHandle));
    gBS->FreePages(mFree, 1);
  }
  // These locals hide the map helpers Count and Descriptor inside this function.
  UINTN Count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Map = NULL;
  EFI_STATUS Status = gDS->GetMemorySpaceMap(&Count, &Map);
  EFI_PHYSICAL_ADDRESS Base = 0;
  BOOLEAN Found = FALSE;
  for (UINTN Index = 0; !EFI_ERROR(Status) && Index < Count && !Found; Index++) {
    // Rounds up to 64 KiB: a base of 0x80001000 gives 0x80010000, and the range must then reach
    // 0x80020000 to qualify. A start of 0 is refused, which also covers a rounding that wraps.
    EFI_PHYSICAL_ADDRESS Start = (Map[Index].BaseAddress + 0xFFFF) & ~(EFI_PHYSICAL_ADDRESS)0xFFFF;
    if (Map[Index].GcdMemoryType == EfiGcdMemoryTypeNonExistent && Start != 0 &&
        Start + 0x10000 <= Map[Index].BaseAddress + Map[Index].Length) {
      Base = Start;
      Found = TRUE;
    }
  }
  Say("memory-space map: %a, a non-existent range of 64 KiB: %a", StatusName(Status), YesNo(Found));
  // GetMemorySpaceMap allocates the array and leaves it to the caller to free.
  if (Map != NULL) {
    FreePool(Map);
  }
  if (!Found) {
    return;
  }
  // Records the state before anything is added, for comparison with the same lookup after the
  // removals.
  SaySpaceAt("there", Base, 0, 0);
  Say("add 2 pages of MMIO: %a", StatusName(gDS->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, Base, 0x2000,
                                                                 EFI_MEMORY_UC)));
  SaySpaceAt("its descriptor", Base, Base, 0x2000);
  // Looks up the second page but expects the descriptor to start at Base, since both pages were
  // added as one range.
  SaySpaceAt("its second page", Base + 0x1000, Base, 0x2000);
  Say("add them again: %a", StatusName(gDS->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, Base, 0x2000,
                                                            EFI_MEMORY_UC)));
  // The extra WC capability keeps this range distinct from its neighbour, so the two should not be
  // merged into one descriptor. The attribute cases below need them apart.
  Say("add the next 2 pages, UC and WC: %a",
      StatusName(gDS->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, Base + 0x2000, 0x2000,
                                     EFI_MEMORY_UC | EFI_MEMORY_WC)));
  SaySpaceAt("their descriptor", Base + 0x2000, Base + 0x2000, 0x2000);
  Say("add a length off a page: %a",
      StatusName(gDS->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, Base + 0x4000, 0x1001, EFI_MEMORY_UC)));
  SaySpaceAt("after it", Base + 0x4000, Base + 0x4000, 0x1001);
  // Run whatever the add returned, so that a firmware that accepts the odd length leaves nothing
  // behind for later cases.
  gDS->RemoveMemorySpace(Base + 0x4000, 0x1001);
  // Starts at 0x6010, clear of the earlier attempt at 0x4000, and ends at 0x7010, still inside the
  // 64 KiB found above.
  Say("add at a base off a page: %a",
      StatusName(gDS->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, Base + 0x6010, 0x1000, EFI_MEMORY_UC)));
  gDS->RemoveMemorySpace(Base + 0x6010, 0x1000);
  Say("add nothing: %a", StatusName(gDS->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, Base + 0x8000, 0, EFI_MEMORY_UC)));
  Say("set UC, a length off a page: %a", StatusName(gDS->SetMemorySpaceAttributes(Base, 0x1001, EFI_MEMORY_UC)));
  SaySpaceAt("the first descriptor", Base, Base, 0x2000);
  // The first range was added with UC as its sole capability, so this asks for an attribute it
  // does not offer.
  Say("set WC where only UC is capable: %a", StatusName(gDS->SetMemorySpaceAttributes(Base, 0x2000, EFI_MEMORY_WC)));
  // 0x4000 bytes span both descriptors, and UC is a capability of both.
  Say("set UC over both descriptors: %a", StatusName(gDS->SetMemorySpaceAttributes(Base, 0x4000, EFI_MEMORY_UC)));
  SaySpaceAt("the first descriptor", Base, Base, 0x2000);
  SaySpaceAt("the second descriptor", Base + 0x2000, Base + 0x2000, 0x2000);
  // Changes half of the second range, so its descriptor has to split; the two lookups that follow
  // expect one page each.
  Say("set WC on the second's first page: %a",
      StatusName(gDS->SetMemorySpaceAttributes(Base + 0x2000, 0x1000, EFI_MEMORY_WC)));
  SaySpaceAt("that page", Base + 0x2000, Base + 0x2000, 0x1000);
  SaySpaceAt("the page after it", Base + 0x3000, Base + 0x3000, 0x1000);
  // The range is now MMIO, not system memory, so the page allocator should have nothing to give
  // out there.
  EFI_PHYSICAL_ADDRESS Address = Base;
  Say("allocate pages in the MMIO: %a",
      StatusName(gBS->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Address)));
  Say("remove the first 2 pages: %a", StatusName(gDS->RemoveMemorySpace(Base, 0x2000)));
  // Covers the two pages that the WC case gave different attributes, so one removal spans more
  // than one descriptor.
  Say("remove the next 2 pages: %a", StatusName(gDS->RemoveMemorySpace(Base + 0x2000, 0x2000)));
  SaySpaceAt("there now", Base, 0, 0);
  // Both ranges have been removed, so this asks to remove space that is already gone.
  Say("remove non-existent space: %a", StatusName(gDS->RemoveMemorySpace(Base, 0x2000)));
  Say("descriptor without a record: %a", StatusName(gDS->GetMemorySpaceDescriptor(Base, NULL)));
}

}  // namespace

VOID MemoryCases(VOID) {
  MapCases();
  SpaceCases();
}

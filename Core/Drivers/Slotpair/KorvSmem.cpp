// KorvSmem: the named-item store in SMEM item 136. The store header begins at the item's address rounded up to
// 8; the item area follows it, the data grows upward from store offset 512 and nothing is ever removed.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

#include "KorvSmem.h"
#include "smem.h"

// Header values written at creation that this system never reads.
#define KORV_SMEM_RESERVED0 256
#define KORV_SMEM_RESERVED1 32
#define KORV_SMEM_RESERVED2 32

static UINT64 RoundUp8(UINT64 Value) { return (Value + 7) & ~7ull; }

// A store found with its magic is used only while its header and items stay inside the store: the count within
// the item area, the free range inside the data area, every item's data below the free offset.
static BOOLEAN StoreIsSound(CONST KorvSmemHeader *Header, UINT32 StoreSize) {
  if (Header->Count > KORV_SMEM_MAX_ITEMS || Header->FreeOffset < KORV_SMEM_DATA_START ||
      Header->FreeOffset > StoreSize || Header->FreeBytes > StoreSize - Header->FreeOffset) {
    return FALSE;
  }
  CONST KorvSmemItem *Items = (CONST KorvSmemItem *)(Header + 1);
  for (UINT32 Index = 0; Index < Header->Count; Index++) {
    if (Items[Index].Offset < KORV_SMEM_DATA_START ||
        (UINT64)Items[Index].Offset + Items[Index].Size > Header->FreeOffset) {
      return FALSE;
    }
  }
  return TRUE;
}

VOID *KorvSmemGetItem(CONST CHAR8 *Name, UINT32 *Size, UINT32 Flags, UINT32 Align) {
  UINT8 *Region = (UINT8 *)smem_alloc(KORV_SMEM_ITEM_TYPE, KORV_SMEM_ITEM_SIZE);
  if (Region == NULL) {
    return NULL;
  }
  UINTN Skip = (8 - ((UINTN)Region & 7)) & 7;
  UINT8 *Store = Region + Skip;
  UINT32 StoreSize = KORV_SMEM_ITEM_SIZE - (UINT32)Skip;
  KorvSmemHeader *Header = (KorvSmemHeader *)Store;
  if (AsciiStrnCmp(Header->Magic, KORV_SMEM_MAGIC, sizeof(Header->Magic)) != 0) {
    ZeroMem(Store, KORV_SMEM_DATA_START);
    CopyMem(Header->Magic, KORV_SMEM_MAGIC, sizeof(Header->Magic));
    Header->Reserved0 = KORV_SMEM_RESERVED0;
    Header->Reserved1 = KORV_SMEM_RESERVED1;
    Header->Count = 0;
    Header->Reserved2 = KORV_SMEM_RESERVED2;
    Header->FreeOffset = KORV_SMEM_DATA_START;
    // A store moved up to its alignment gives up a whole 8 bytes of its data area.
    Header->FreeBytes = KORV_SMEM_ITEM_SIZE - KORV_SMEM_DATA_START - (Skip != 0 ? 8 : 0);
  }
  if (Name == NULL || !StoreIsSound(Header, StoreSize)) {
    return NULL;
  }
  KorvSmemItem *Items = (KorvSmemItem *)(Header + 1);
  for (UINT32 Index = 0; Index < Header->Count; Index++) {
    if (AsciiStrnCmp(Items[Index].Name, Name, KORV_SMEM_NAME_SIZE) != 0) {
      continue;
    }
    if (Size != NULL && *Size == 0) {
      *Size = Items[Index].Size;
    } else if (Size != NULL && *Size != Items[Index].Size) {
      return NULL;  // an item is never reused with another size
    }
    return Store + Items[Index].Offset;
  }
  if ((Flags & KORV_SMEM_CREATE) == 0) {
    return NULL;
  }
  UINTN NameLength = AsciiStrnLenS(Name, KORV_SMEM_NAME_SIZE);
  if (NameLength == 0 || NameLength >= KORV_SMEM_NAME_SIZE || Size == NULL || *Size == 0 ||
      Header->Count >= KORV_SMEM_MAX_ITEMS) {
    return NULL;
  }
  UINT64 Rounded = RoundUp8(*Size);
  if (Header->FreeBytes < Rounded) {
    return NULL;
  }
  if (Align != 0) {
    if ((Align & (Align - 1)) != 0) {
      return NULL;
    }
    UINT64 Address = (UINT64)(UINTN)Store + Header->FreeOffset;
    UINT64 Padding = ((Address + Align - 1) & ~((UINT64)Align - 1)) - Address;
    if (Header->FreeBytes < Padding || Header->FreeBytes < Padding + Rounded) {
      return NULL;
    }
    Header->FreeOffset += (UINT32)Padding;
    Header->FreeBytes -= (UINT32)Padding;
  }
  KorvSmemItem *Item = &Items[Header->Count];
  ZeroMem(Item->Name, sizeof(Item->Name));
  CopyMem(Item->Name, Name, NameLength);
  Item->Size = *Size;
  Item->Offset = Header->FreeOffset;
  Header->Count++;
  Header->FreeOffset += (UINT32)Rounded;
  Header->FreeBytes -= (UINT32)Rounded;
  return Store + Item->Offset;
}

UINT32 KorvSmemSetItem(CONST CHAR8 *Name, CONST VOID *Data, UINT32 Size) {
  // Data holds Size bytes: nothing is copied beyond them, so a size of 0 copies nothing and fails.
  if (Size == 0 || Data == NULL) {
    return 0;
  }
  UINT32 Length = Size;
  VOID *Address = KorvSmemGetItem(Name, &Length, KORV_SMEM_CREATE, 0);
  if (Address == NULL) {
    return 0;
  }
  CopyMem(Address, Data, Length);
  return Length;
}

UINT32 KorvSmemGetItemSize(CONST CHAR8 *Name) {
  UINT32 Length = 0;
  KorvSmemGetItem(Name, &Length, 0, 0);
  return Length;
}

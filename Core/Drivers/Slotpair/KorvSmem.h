// KorvSmem: named binary items kept in one SMEM item (136) for the next boot stage. The store's layout is shared
// with the earlier and later boot stages. No operation prints or asserts: a refusal is a NULL or 0 result.
#pragma once
#include <Uefi.h>

#define KORV_SMEM_ITEM_TYPE 136
#define KORV_SMEM_ITEM_SIZE 40960
#define KORV_SMEM_MAGIC "KORVSMEM"
#define KORV_SMEM_MAX_ITEMS 15
#define KORV_SMEM_NAME_SIZE 24  // at most 23 characters and a NUL
#define KORV_SMEM_DATA_START 512

// Flags of KorvSmemGetItem.
#define KORV_SMEM_CREATE 0x1

#pragma pack(push, 1)
typedef struct {
  CHAR8 Magic[8];  // "KORVSMEM", no terminator
  UINT32 Reserved0;  // 256 at creation
  UINT32 Reserved1;  // 32 at creation
  UINT32 Count;
  UINT32 Reserved2;  // 32 at creation
  UINT32 FreeOffset;  // from the start of the store
  UINT32 FreeBytes;
} KorvSmemHeader;

typedef struct {
  CHAR8 Name[KORV_SMEM_NAME_SIZE];
  UINT32 Size;    // as requested at creation
  UINT32 Offset;  // of the data, from the start of the store
} KorvSmemItem;
#pragma pack(pop)

static_assert(sizeof(KorvSmemHeader) == 32 && offsetof(KorvSmemHeader, Count) == 16 &&
                  offsetof(KorvSmemHeader, FreeOffset) == 24 && offsetof(KorvSmemHeader, FreeBytes) == 28,
              "KorvSmemHeader layout");
static_assert(sizeof(KorvSmemItem) == 32 && offsetof(KorvSmemItem, Size) == 24 &&
                  offsetof(KorvSmemItem, Offset) == 28,
              "KorvSmemItem layout");
static_assert(sizeof(KorvSmemHeader) + KORV_SMEM_MAX_ITEMS * sizeof(KorvSmemItem) == KORV_SMEM_DATA_START,
              "the item area ends where the data begins");

// The item's data: found (with *Size 0 it receives the item's size; otherwise it must equal it), or created when
// Flags has KORV_SMEM_CREATE, with Align (0 or a power of two) for the data's address. NULL when it can be
// neither, or when the store is damaged.
VOID *KorvSmemGetItem(CONST CHAR8 *Name, UINT32 *Size, UINT32 Flags, UINT32 Align);
// Writes Size bytes of Data into the item, creating it when absent; the bytes written, 0 on failure.
UINT32 KorvSmemSetItem(CONST CHAR8 *Name, CONST VOID *Data, UINT32 Size);
// The item's stored size, 0 when it is absent.
UINT32 KorvSmemGetItemSize(CONST CHAR8 *Name);

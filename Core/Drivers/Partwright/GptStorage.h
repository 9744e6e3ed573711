// GptStorage: the GPT back end of the partition service over the phone's physical storage units (one eMMC
// user area, or UFS logical units 0 to 7). Internal interfaces shared by the back end's files.
#pragma once
#include <Uefi.h>
#include <Protocol/BlockIo.h>
#include <Protocol/CardInfo.h>
#include <Protocol/DiskIo.h>
#include <Protocol/EraseBlock.h>
#include <Protocol/GptStorage.h>
#include <Protocol/KorPartition.h>
#include <Protocol/StorageFirmwareUpdate.h>

#include "Gptable.h"
#include "PartitionWatchers.h"

#define GPT_BACK_END_ID 0x10010

struct DiffRecord;

// The back end's state of one unit.
typedef struct {
  BOOLEAN Present;
  UINT64 SizeBytes;  // block count x block size
  EFI_HANDLE Handle;
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  EFI_DISK_IO_PROTOCOL *DiskIo;  // refreshed before every access
  CardInfoProtocol *CardInfo;
  EFI_ERASE_BLOCK_PROTOCOL *EraseBlock;
  VOID *WriteProtect;
  StorageFirmwareUpdateProtocol *FirmwareOp;
  INT32 TxDepth;               // transaction nesting depth
  INT32 Generation;            // generation of the current table
  INT32 CandidateGeneration;   // generation the next or open pending table carries
  INT32 CurrentGpt;            // table handle, -1 when none
  INT32 CandidateGpt;          // pending table of an open transaction, -1 outside
  struct DiffRecord *Diff;     // a vetoed commit's difference, until the cancel
} LuEntry;

// The storage context as the back end keeps it: the published part first.
typedef struct {
  StorageContext Public;
  LuEntry Lu[GPT_STORAGE_MAX_UNITS];
} GptStorageState;

// One announcement of a commit's difference: the change and the watcher slots that heard and accepted it.
typedef struct {
  INT32 From;
  INT32 To;
  UINT32 Heard;
} DiffAnnouncement;

// Difference of a commit: every partition before (Old) and after (New), each list ended by -1, and what was
// announced of it, in order, with who heard it (so that an undo tells exactly them the reverse).
typedef struct DiffRecord {
  INT32 *Old;
  INT32 OldCount;
  INT32 *New;
  INT32 NewCount;
  DiffAnnouncement *Told;  // room for OldCount + NewCount announcements, the most a walk makes
  INT32 ToldCount;
  WatcherAudience Audience;
} DiffRecord;

// Frees a difference record and detaches it from every unit.
VOID FreeDiff(DiffRecord *Diff);

// Discovery (once; again after a failure). NULL when no unit can be found.
GptStorageState *InitStorage(VOID);
// The state when discovery has succeeded, without starting one.
GptStorageState *GetStorageState(VOID);
INT32 GetUnitCount(VOID);
LuEntry *GetLuEntry(INT32 Lun);
LuEntry *GetLuEntryByPd(PartitionDescriptor Pd);
BOOLEAN IsRangeInside(UINT64 Offset, UINT64 Length, UINT64 Start, UINT64 Size);
BOOLEAN IsGoodPd(PartitionDescriptor Pd);
// The entry record a good descriptor names (current or pending table); NULL otherwise.
GptEntryRecord *GptGetEntryByPd(PartitionDescriptor Pd);
PartitionDescriptor MakePd(UINT32 Index, UINT32 Lun, INT32 Generation);

StorageContext *GetStorageInfo(VOID);
EFI_STATUS ReadStorage(INT32 Lun, VOID *Buffer, UINT64 Offset, UINT64 Size);
EFI_STATUS WriteStorage(INT32 Lun, VOID *Buffer, UINT64 Offset, UINT64 Size);
EFI_STATUS EraseStorage(INT32 Lun, UINT64 Offset, UINT64 Size);
EFI_STATUS StorageFirmwareUpdate(VOID *Image, UINT32 Size);
CHAR8 *Md5Storage(INT32 Lun, UINT64 Offset, UINT64 Size);

// Transactions: Lun -1 selects every unit below the unit count, another value that unit only.
INT32 BeginTransaction(INT32 Lun);
INT32 CommitTransaction(INT32 Lun);
VOID CancelTransaction(INT32 Lun);
// The back end's transaction slots: every unit at once.
EFI_STATUS GptBeginStorageTransaction(VOID);
EFI_STATUS GptCommitStorageTransaction(VOID);
EFI_STATUS GptCancelStorageTransaction(VOID);
BOOLEAN GptIsInStorageTransaction(VOID);

// The back end's operation table (registered with the dispatcher) and its slot 25.
extern KorPartitionProtocol gGptBackEnd;
EFI_STATUS GptProtocolInit(VOID);

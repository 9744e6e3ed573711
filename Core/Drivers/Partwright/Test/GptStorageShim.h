// Test double of the storage side of the GPT back end, for the table-object tests: the storage context and
// unit-relative reads and writes over units of bytes that the test holds, with injected failures, torn writes
// and a record of every write. It defines the GptStorage functions that Gptable calls, so exactly one test
// file includes it, in place of GptStorage.cpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "GptStorage.h"

namespace gptable_test {

struct FakeWrite {
  int32_t lun;
  uint64_t offset;
  uint64_t length;
  bool operator==(const FakeWrite &) const = default;
};

struct FakeStorage {
  bool hasState = true;  // GetStorageState answers NULL when false
  GptStorageState state{};
  std::vector<uint8_t> units[GPT_STORAGE_MAX_UNITS];  // empty: the unit is not there
  uint64_t reads = 0;   // calls so far
  uint64_t writes = 0;
  uint64_t failRead = 0;   // this read call (counted from 1) fails with EFI_DEVICE_ERROR; 0: none
  uint64_t failWrite = 0;  // the same for writes
  // This write call is torn: only its first tearKeep blocks reach the unit, and the power is gone from then
  // on (every later read and write fails) until the test clears powerLost, as a new boot would.
  uint64_t tearWrite = 0;
  uint64_t tearKeep = 0;
  bool powerLost = false;
  std::vector<FakeWrite> written;  // every write that reached a unit, in order (a torn one with its full length)
};

inline FakeStorage gFake;

inline void ResetFake(uint32_t blockSize) {
  gFake = FakeStorage{};
  gFake.state.Public.BlockSize = blockSize;
}

inline void SetUnit(int32_t lun, std::vector<uint8_t> bytes) {
  uint32_t blockSize = gFake.state.Public.BlockSize;
  gFake.state.Public.LuBlocks[lun] = blockSize == 0 ? 0 : bytes.size() / blockSize;
  gFake.units[lun] = std::move(bytes);
}

// The unit's bytes at [offset, offset + size), or nullptr with the status a real unit would give.
inline uint8_t *FakeRange(INT32 lun, UINT64 offset, UINT64 size, EFI_STATUS *status) {
  if (lun < 0 || lun >= GPT_STORAGE_MAX_UNITS || gFake.units[lun].empty()) {
    *status = EFI_NOT_FOUND;
    return nullptr;
  }
  if (!IsRangeInside(offset, size, 0, gFake.units[lun].size())) {
    *status = EFI_ACCESS_DENIED;
    return nullptr;
  }
  *status = EFI_SUCCESS;
  return gFake.units[lun].data() + offset;
}

}  // namespace gptable_test

GptStorageState *GetStorageState(VOID) { return gptable_test::gFake.hasState ? &gptable_test::gFake.state : NULL; }

BOOLEAN IsRangeInside(UINT64 Offset, UINT64 Length, UINT64 Start, UINT64 Size) {
  if (Start + Size < Start || Offset + Length < Offset) {
    return FALSE;
  }
  return Offset >= Start && Offset + Length <= Start + Size;
}

EFI_STATUS ReadStorage(INT32 Lun, VOID *Buffer, UINT64 Offset, UINT64 Size) {
  using gptable_test::gFake;
  if (gFake.powerLost || ++gFake.reads == gFake.failRead) {
    return EFI_DEVICE_ERROR;
  }
  EFI_STATUS status;
  uint8_t *bytes = gptable_test::FakeRange(Lun, Offset, Size, &status);
  if (bytes != nullptr) {
    std::memcpy(Buffer, bytes, Size);
  }
  return status;
}

EFI_STATUS WriteStorage(INT32 Lun, VOID *Buffer, UINT64 Offset, UINT64 Size) {
  using gptable_test::gFake;
  if (gFake.powerLost || ++gFake.writes == gFake.failWrite) {
    return EFI_DEVICE_ERROR;
  }
  EFI_STATUS status;
  uint8_t *bytes = gptable_test::FakeRange(Lun, Offset, Size, &status);
  if (bytes == nullptr) {
    return status;
  }
  gFake.written.push_back({Lun, Offset, Size});
  uint64_t length = Size;
  if (gFake.writes == gFake.tearWrite) {
    gFake.powerLost = true;
    length = std::min<uint64_t>(Size, gFake.tearKeep * gFake.state.Public.BlockSize);
  }
  std::memcpy(bytes, Buffer, length);
  return gFake.powerLost ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

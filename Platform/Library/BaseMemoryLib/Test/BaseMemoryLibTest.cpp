// BaseMemoryLib: overlapping copies, pattern fills, comparisons, scans and GUID helpers.
#include <gtest/gtest.h>

#include <cstring>

#include <Library/BaseMemoryLib.h>

namespace {

// Runs the memory primitives on small stack buffers and compares the outcome with literal bytes or
// values. The cases share no state, but within a case later calls work on what earlier ones left
// in the buffer. Several checks look at data beside the requested range, so a call that goes too
// far is noticed.
TEST(CopyMem, HandlesOverlapInBothDirections) {
  UINT8 Buffer[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(CopyMem(Buffer + 2, Buffer, 6), Buffer + 2);
  const UINT8 Up[10] = {0, 1, 0, 1, 2, 3, 4, 5, 8, 9};
  EXPECT_EQ(memcmp(Buffer, Up, sizeof(Up)), 0);
  // Works on the shifted bytes, not the initial ones: indexes 3 to 9 move down to 0 to 6, and the
  // last three stay 5, 8, 9.
  CopyMem(Buffer, Buffer + 3, 7);
  const UINT8 Down[10] = {1, 2, 3, 4, 5, 8, 9, 5, 8, 9};
  EXPECT_EQ(memcmp(Buffer, Down, sizeof(Down)), 0);
  EXPECT_EQ(CopyMem(Buffer, NULL, 0), Buffer);
}

TEST(SetMem, FillsWithPatternsOfEachWidth) {
  UINT8 Buffer[18];
  memset(Buffer, 0xEE, sizeof(Buffer));
  SetMem(Buffer, 16, 0x5A);
  for (UINTN Index = 0; Index < 16; Index++) {
    ASSERT_EQ(Buffer[Index], 0x5A);
  }
  EXPECT_EQ(Buffer[16], 0xEE);

  UINT16 Words[4] = {};
  SetMem16(Words, sizeof(Words), 0xBEEF);
  for (UINT16 Word : Words) {
    EXPECT_EQ(Word, 0xBEEF);
  }
  UINT32 Longs[4] = {};
  // The length counts bytes, not elements: 12 bytes fill three longs and leave the fourth at zero.
  SetMem32(Longs, 3 * sizeof(UINT32), 0xCAFEF00Du);
  EXPECT_EQ(Longs[2], 0xCAFEF00Du);
  EXPECT_EQ(Longs[3], 0u);
  UINT64 Quads[2] = {};
  SetMem64(Quads, sizeof(Quads), 0x0123456789ABCDEFull);
  EXPECT_EQ(Quads[0], 0x0123456789ABCDEFull);
  EXPECT_EQ(Quads[1], 0x0123456789ABCDEFull);
  ZeroMem(Quads, sizeof(UINT64));
  EXPECT_EQ(Quads[0], 0u);
  EXPECT_EQ(Quads[1], 0x0123456789ABCDEFull);
}

TEST(CompareMem, GivesTheDifferenceOfTheFirstUnequalBytes) {
  const UINT8 A[4] = {1, 2, 3, 0x80};
  const UINT8 B[4] = {1, 2, 5, 0x01};
  EXPECT_EQ(CompareMem(A, B, 2), 0);
  EXPECT_EQ(CompareMem(A, B, 4), 3 - 5);
  // Bytes compare as unsigned: 128 - 1 is 127, where signed bytes would give a negative result.
  EXPECT_EQ(CompareMem(A + 3, B + 3, 1), 0x80 - 0x01);
  EXPECT_EQ(CompareMem(A, B, 0), 0);
}

TEST(ScanMem8, FindsTheFirstMatchWithinLength) {
  const UINT8 Buffer[6] = {9, 8, 7, 8, 7, 6};
  EXPECT_EQ(ScanMem8(Buffer, sizeof(Buffer), 7), Buffer + 2);
  // The first 7 is at index 2, just beyond a two-byte scan.
  EXPECT_EQ(ScanMem8(Buffer, 2, 7), nullptr);
  EXPECT_EQ(ScanMem8(Buffer, 0, 9), nullptr);
}

TEST(GuidHelpers, CopyCompareAndZero) {
  const GUID Source = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
  GUID Copy = {};
  EXPECT_TRUE(IsZeroGuid(&Copy));
  EXPECT_FALSE(CompareGuid(&Copy, &Source));
  EXPECT_EQ(CopyGuid(&Copy, &Source), &Copy);
  EXPECT_TRUE(CompareGuid(&Copy, &Source));
  EXPECT_FALSE(IsZeroGuid(&Copy));
  Copy.Data4[7] ^= 1;  // the last byte counts too
  EXPECT_FALSE(CompareGuid(&Copy, &Source));
}

}  // namespace

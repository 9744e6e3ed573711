// Tests of the partition driver's MD5: RFC 1321's test suite, OpenSSL and md5sum as outside references,
// the shared digest text and the bit count.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Md5.h"

namespace {

std::string Hex(const unsigned char *bytes, size_t length) {
  std::string text;
  char two[3];
  for (size_t i = 0; i < length; i++) {
    std::snprintf(two, sizeof(two), "%02X", bytes[i]);
    text += two;
  }
  return text;
}

// OpenSSL's MD5 of the bytes, as upper-case text.
std::string OpenSslMd5(const void *data, size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr), 1);
  EXPECT_EQ(size, static_cast<unsigned>(MD5_DIGEST_SIZE));
  return Hex(digest, size);
}

// Finishes a digest through the shared buffer, as the storage digest does, and copies the text.
std::string FinishText(Md5Context *context) {
  Md5Final(context, Md5DigestBuffer());
  return std::string(Md5DigestText());
}

// Our MD5 of the bytes in one update.
std::string OurMd5(const void *data, size_t length) {
  Md5Context context;
  Md5Init(&context);
  Md5Update(&context, data, static_cast<INT32>(length));
  return FinishText(&context);
}

std::vector<unsigned char> RandomBytes(std::mt19937 &random, size_t length) {
  std::vector<unsigned char> bytes(length);
  for (auto &b : bytes) {
    b = static_cast<unsigned char>(random());
  }
  return bytes;
}

uint64_t BitCount(const Md5Context &context) {
  return (static_cast<uint64_t>(context.Count[1]) << 32) | context.Count[0];
}

// ---------------------------------------------------------------------------------------------------
// RFC 1321 test suite

struct Vector {
  const char *message;
  const char *digest;
};

// RFC 1321, appendix A.5.
const Vector kRfc1321Suite[] = {
    {"", "D41D8CD98F00B204E9800998ECF8427E"},
    {"a", "0CC175B9C0F1B6A831C399E269772661"},
    {"abc", "900150983CD24FB0D6963F7D28E17F72"},
    {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57EDF4A22BE3C955AC49DA2E2107B67A"},
};

TEST(Md5Rfc1321, SuiteInOneUpdate) {
  for (const Vector &v : kRfc1321Suite) {
    EXPECT_EQ(OurMd5(v.message, std::strlen(v.message)), v.digest) << '"' << v.message << '"';
  }
}

TEST(Md5Rfc1321, SuiteOneByteAtATime) {
  for (const Vector &v : kRfc1321Suite) {
    Md5Context context;
    Md5Init(&context);
    for (const char *p = v.message; *p != '\0'; p++) {
      Md5Update(&context, p, 1);
    }
    EXPECT_EQ(FinishText(&context), v.digest) << '"' << v.message << '"';
  }
}

// The block function alone, on "abc" padded by hand (0x80, zeros, the bit count 24 little-endian).
TEST(Md5Rfc1321, TransformOfOnePaddedBlock) {
  alignas(4) UINT8 block[MD5_BLOCK_SIZE] = {'a', 'b', 'c', 0x80};
  block[56] = 24;
  Md5Context context;
  Md5Init(&context);
  Md5Transform(context.State, block);
  unsigned char digest[MD5_DIGEST_SIZE];
  std::memcpy(digest, context.State, sizeof(digest));  // the host is little-endian, as the targets are
  EXPECT_EQ(Hex(digest, sizeof(digest)), kRfc1321Suite[2].digest);
}

TEST(Md5Rfc1321, InitStartsFromAnyContext) {
  Md5Context context;
  std::memset(&context, 0xA5, sizeof(context));
  Md5Init(&context);
  EXPECT_EQ(BitCount(context), 0u);
  EXPECT_EQ(FinishText(&context), kRfc1321Suite[0].digest);
}

// ---------------------------------------------------------------------------------------------------
// Against OpenSSL

// Every padding case (1 to 64 padding bytes, one or two final blocks) and the storage chunk size around.
TEST(Md5MatchesOpenSsl, EdgeLengthsInOneUpdate) {
  const size_t kLengths[] = {0,   1,   3,   55,  56,  57,   63,   64,         65,         119,
                             120, 121, 127, 128, 129, 4095, 4096, 512 * 1024 - 1, 512 * 1024, 512 * 1024 + 1};
  std::mt19937 random(1);
  for (size_t length : kLengths) {
    std::vector<unsigned char> data = RandomBytes(random, length);
    EXPECT_EQ(OurMd5(data.data(), data.size()), OpenSslMd5(data.data(), data.size())) << "length " << length;
  }
}

// The same messages placed at every alignment: unaligned blocks go through the aligned copy.
TEST(Md5MatchesOpenSsl, EveryStartAlignment) {
  const size_t kLengths[] = {64, 65, 200, 4096 + 7};
  std::mt19937 random(2);
  for (size_t length : kLengths) {
    std::vector<unsigned char> storage = RandomBytes(random, length + 8);
    for (size_t shift = 0; shift < 8; shift++) {
      const unsigned char *message = storage.data() + shift;
      EXPECT_EQ(OurMd5(message, length), OpenSslMd5(message, length)) << "length " << length << " shift " << shift;
    }
  }
}

// Random messages fed in random uneven slices, so that partial blocks are completed from every position
// and blocks start at every alignment; empty and negative slices in between are ignored.
TEST(Md5MatchesOpenSsl, RandomMessagesInUnevenSlices) {
  std::mt19937 random(3);
  std::uniform_int_distribution<size_t> lengthOf(0, 20000);
  std::uniform_int_distribution<int> shiftOf(0, 3);
  for (int round = 0; round < 300; round++) {
    size_t length = lengthOf(random);
    size_t shift = static_cast<size_t>(shiftOf(random));
    std::vector<unsigned char> storage = RandomBytes(random, length + shift);
    const unsigned char *message = storage.data() + shift;
    // Mostly small slices, now and then one of several blocks.
    std::uniform_int_distribution<int> sliceOf(round % 2 == 0 ? -2 : 0, round % 3 == 0 ? 700 : 130);

    Md5Context context;
    Md5Init(&context);
    size_t done = 0;
    while (done < length) {
      int slice = sliceOf(random);
      if (slice > static_cast<int>(length - done)) {
        slice = static_cast<int>(length - done);
      }
      Md5Update(&context, message + done, slice);
      if (slice > 0) {
        done += static_cast<size_t>(slice);
      }
    }
    EXPECT_EQ(BitCount(context), 8u * length);
    ASSERT_EQ(FinishText(&context), OpenSslMd5(message, length)) << "round " << round << " length " << length;
  }
}

// The storage digest reads 512 KiB chunks: 512 KiB + 1 bytes are two updates, one message.
TEST(Md5MatchesOpenSsl, StorageChunksMakeOneMessage) {
  const size_t kChunk = 512 * 1024;
  const size_t kLengths[] = {kChunk + 1, 2 * kChunk, 3 * kChunk - 5};
  std::mt19937 random(4);
  for (size_t length : kLengths) {
    std::vector<unsigned char> data = RandomBytes(random, length);
    Md5Context context;
    Md5Init(&context);
    for (size_t offset = 0; offset < length; offset += kChunk) {
      Md5Update(&context, data.data() + offset, static_cast<INT32>(std::min(kChunk, length - offset)));
    }
    EXPECT_EQ(FinishText(&context), OpenSslMd5(data.data(), length)) << "length " << length;
  }
}

// ---------------------------------------------------------------------------------------------------
// Against md5sum

TEST(Md5MatchesMd5sum, LargeBufferInATemporaryFile) {
  std::mt19937 random(5);
  std::vector<unsigned char> data = RandomBytes(random, 3 * 1024 * 1024 + 13);
  char path[] = "/tmp/Md5TestXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);

  std::string command = std::string("md5sum ") + path;
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
  int status = pclose(pipe);
  unlink(path);
  ASSERT_TRUE(read);
  ASSERT_EQ(status, 0) << "md5sum failed";

  std::string expected(line, strnlen(line, 32));
  ASSERT_EQ(expected.size(), 32u) << line;
  for (char &c : expected) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(OurMd5(data.data(), data.size()), expected);
}

// ---------------------------------------------------------------------------------------------------
// The digest text

// Every byte value in every position of the digest: 32 upper-case digits, high nibble first, then NUL.
TEST(Md5DigestText, EveryByteValueInPlace) {
  for (int start = 0; start < 256; start += 3) {
    unsigned char digest[MD5_DIGEST_SIZE];
    for (int i = 0; i < MD5_DIGEST_SIZE; i++) {
      digest[i] = static_cast<unsigned char>(start + 17 * i);
    }
    UINT8 *buffer = Md5DigestBuffer();
    std::memset(buffer, 'x', MD5_DIGEST_TEXT_SIZE);
    std::memcpy(buffer, digest, sizeof(digest));
    CHAR8 *text = Md5DigestText();
    ASSERT_EQ(static_cast<void *>(text), static_cast<void *>(buffer));
    EXPECT_EQ(text[2 * MD5_DIGEST_SIZE], '\0');
    EXPECT_EQ(std::string(text), Hex(digest, sizeof(digest))) << "start " << start;
  }
}

TEST(Md5DigestText, FinalWritesTheDigestIntoTheSharedBuffer) {
  const Vector &v = kRfc1321Suite[3];
  Md5Context context;
  Md5Init(&context);
  Md5Update(&context, v.message, static_cast<INT32>(std::strlen(v.message)));
  Md5Final(&context, Md5DigestBuffer());
  EXPECT_EQ(Hex(Md5DigestBuffer(), MD5_DIGEST_SIZE), v.digest);
}

TEST(Md5DigestText, TwoConversionsOverwriteTheSameBuffer) {
  const Vector &first = kRfc1321Suite[1];
  const Vector &second = kRfc1321Suite[2];
  Md5Context context;
  Md5Init(&context);
  Md5Update(&context, first.message, 1);
  Md5Final(&context, Md5DigestBuffer());
  CHAR8 *firstText = Md5DigestText();
  EXPECT_STREQ(firstText, first.digest);

  Md5Init(&context);
  Md5Update(&context, second.message, 3);
  Md5Final(&context, Md5DigestBuffer());
  CHAR8 *secondText = Md5DigestText();
  EXPECT_EQ(secondText, firstText);
  EXPECT_STREQ(firstText, second.digest);
}

// ---------------------------------------------------------------------------------------------------
// Lengths and the bit count

// A length of 0 or below leaves the context as it was, whatever the data pointer.
TEST(Md5Update, NonPositiveLengthChangesNothing) {
  const INT32 kLengths[] = {0, -1, -55, -64, -65, INT32_MIN};
  std::mt19937 random(6);
  std::vector<unsigned char> data = RandomBytes(random, 37);
  for (INT32 length : kLengths) {
    for (const void *pointer : {static_cast<const void *>(data.data()), static_cast<const void *>(nullptr)}) {
      Md5Context context;
      Md5Init(&context);
      Md5Update(&context, data.data(), static_cast<INT32>(data.size()));
      Md5Context before = context;
      Md5Update(&context, pointer, length);
      EXPECT_EQ(std::memcmp(&context, &before, sizeof(context)), 0) << "length " << length;
      EXPECT_EQ(FinishText(&context), OpenSslMd5(data.data(), data.size())) << "length " << length;
    }
  }
}

// The low word carries into the high word when it wraps.
TEST(Md5Update, BitCountCarriesIntoTheHighWord) {
  struct Case {
    uint64_t start;  // a whole number of blocks, so nothing is pending
    INT32 length;
  };
  const Case kCases[] = {
      {0xFFFFFE00u, 64},                    // wraps to exactly 0
      {0xFFFFFE00u, 65},                    // wraps past 0
      {0xFFFFFE00u, 63},                    // stops just below the wrap
      {(5ull << 32) | 0xFFFFF000u, 1000},   // a carry onto a high word already counting
  };
  std::vector<unsigned char> data(1000, 0x5A);
  for (const Case &c : kCases) {
    Md5Context context;
    Md5Init(&context);
    context.Count[0] = static_cast<UINT32>(c.start);
    context.Count[1] = static_cast<UINT32>(c.start >> 32);
    Md5Update(&context, data.data(), c.length);
    EXPECT_EQ(BitCount(context), c.start + 8ull * static_cast<uint64_t>(c.length)) << std::hex << c.start;
  }
}

// A single update of 2^29 bytes or more counts the bits shifted out of Length x 8 in the high word; the
// digest of such a message still matches OpenSSL's. Zero pages keep the buffer cheap.
TEST(Md5Update, LengthOfHalfAGibibyteInOneUpdate) {
  const size_t kLength = (size_t{1} << 29) + 3;
  void *map = mmap(nullptr, kLength, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  Md5Context context;
  Md5Init(&context);
  Md5Update(&context, map, static_cast<INT32>(kLength));
  EXPECT_EQ(BitCount(context), 8ull * kLength);
  EXPECT_EQ(FinishText(&context), OpenSslMd5(map, kLength));
  munmap(map, kLength);
}

}  // namespace

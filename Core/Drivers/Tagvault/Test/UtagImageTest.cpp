// The record image of a utag space in memory: the firmware's parser and serialiser against the host's own
// builder and reader (Host/UtagImages), written apart from them, on exact-size buffers so that the sanitizer
// build sees any read past an image.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ImageLibraries.h"
#include "TestProfiles.h"
#include "UtagImage.h"
#include "UtagImages.h"

namespace korsim {
namespace {

// The result is in list order, so for a parsed image front() is the head record, back() is the
// tail record and utag i of the space sits at index i + 1.
std::vector<UtagNode *> Nodes(UtagNode *head) {
  std::vector<UtagNode *> out;
  for (UtagNode *n = head; n != nullptr; n = n->Next) out.push_back(n);
  return out;
}

// Next is read before the node is freed, because the link goes away with the node. The list must
// end in NULL and hold no node that is freed elsewhere.
void FreeList(UtagNode *head) {
  while (head != nullptr) {
    UtagNode *next = head->Next;
    FreeUtagNode(head);
    head = next;
  }
}

std::vector<uint8_t> Payload(const UtagNode *n) {
  const auto *p = static_cast<const uint8_t *>(n->Payload);
  return p == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(p, p + n->Size);
}

// Parses `image` as an exact-size heap buffer.
INT32 Parse(const std::vector<uint8_t> &image, UtagNode **head) {
  // A vector that was cut shorter by resize keeps its old capacity, and a read past the image
  // would land there unnoticed. The copy drops that slack, so the allocation ends where the image
  // ends.
  std::vector<uint8_t> exact(image);
  exact.shrink_to_fit();
  return ParseUtagImage(exact.data(), exact.size(), head);
}

class UtagImageTest : public ::testing::Test {
 protected:
  void SetUp() override { phone_ = testing::StartBoundPhone(testing::BarePhone()); }
  // The memory checks of the phone are read while it still exists, and they cover the whole test:
  // a bad pool operation fails the test that made it even when its own expectations held.
  void TearDown() override {
    EXPECT_TRUE(phone_->memory().Errors().empty()) << ::testing::PrintToString(phone_->memory().Errors());
    phone_.reset();
  }
  std::unique_ptr<Phone> phone_;
};

// A random space: names of up to 31 characters with and without type suffixes, payloads of 0 to 300 bytes
// (every padding length), flags with the protected bit and other bits.
UtagSpaceImage RandomSpace(std::mt19937 &rng) {
  static const char *kSuffixes[] = {"", ":str", ":bool", ":ulong", ":llong", ":char", ":a:b:str", ":"};
  UtagSpaceImage space;
  // Either no flags at all or a value with the lowest bit forced on, so the second half of the
  // cases never falls back to zero.
  space.headFlags = rng() % 2 == 0 ? 0 : (rng() | 1);
  int count = static_cast<int>(rng() % 12);
  for (int i = 0; i < count; i++) {
    // The index keeps the names distinct. The longest one is 3 + 2 + 19 + 8 = 32 characters, so
    // the cut below to 31 can take off the last character of a suffix.
    std::string name = "tag" + std::to_string(i) + std::string(rng() % 20, 'x') + kSuffixes[rng() % 8];
    name.resize(std::min<size_t>(name.size(), 31));
    // One payload in seven is forced to be empty, since a random length up to 300 would rarely hit
    // the case in which the parser allocates nothing.
    std::vector<uint8_t> payload(rng() % 7 == 0 ? 0 : rng() % 301);
    for (uint8_t &b : payload) b = static_cast<uint8_t>(rng());
    space.utags.push_back({name, payload, rng() % 3 == 0 ? static_cast<uint32_t>(rng()) : 0});
  }
  return space;
}

TEST_F(UtagImageTest, HostImagesParseToTheSameUtagsAndSerialiseBackByteForByte) {
  // The fixed seed makes every run build the same spaces, so the round named by a failing trace
  // can be reproduced.
  std::mt19937 rng(20260101);
  for (int round = 0; round < 300; round++) {
    UtagSpaceImage space = RandomSpace(rng);
    uint32_t blockSize = (const uint32_t[]){0, 512, 4096}[round % 3];
    std::vector<uint8_t> image = BuildUtagImage(space, blockSize);
    SCOPED_TRACE("round " + std::to_string(round) + ", block size " + std::to_string(blockSize));

    UtagNode *head = nullptr;
    ASSERT_EQ(Parse(image, &head), 0);
    std::vector<UtagNode *> nodes = Nodes(head);
    // The list carries the head and tail records as nodes of their own, hence two more than the
    // utags.
    ASSERT_EQ(nodes.size(), space.utags.size() + 2);
    EXPECT_STREQ(nodes.front()->Name, "__UTAG_HEAD__");
    EXPECT_EQ(nodes.front()->Flags, space.headFlags);
    EXPECT_STREQ(nodes.back()->Name, "__UTAG_TAIL__");
    for (size_t i = 0; i < space.utags.size(); i++) {
      const UtagNode *n = nodes[i + 1];
      EXPECT_EQ(std::string(n->Name), space.utags[i].name);
      EXPECT_EQ(n->Size, space.utags[i].payload.size());
      EXPECT_EQ(n->Flags, space.utags[i].flags);
      // The parser does not copy this field out of the record, so the zero comes from the node as
      // it was allocated.
      EXPECT_EQ(n->Reserved, 0u);
      EXPECT_EQ(Payload(n), space.utags[i].payload);
      EXPECT_EQ(n->Payload == nullptr, n->Size == 0);
    }

    UINT64 records = 0;
    ASSERT_EQ(MeasureUtagList(head, &records), 0);
    // Built without a block size, the host image has no fill behind its tail and its size is just
    // the sum of the record lengths.
    EXPECT_EQ(records, BuildUtagImage(space, 0).size());
    UINT64 length = UtagImageLength(records, blockSize);
    EXPECT_EQ(length, image.size());
    // The buffer starts out non-zero so that any padding, reserved field or block fill the
    // serialiser failed to clear would differ from the host's image.
    std::vector<uint8_t> written(length, 0xA5);
    SerializeUtagList(head, written.data(), written.size());
    EXPECT_EQ(written, image);
    FreeList(head);
  }
}

TEST_F(UtagImageTest, RecordLengthsPadPayloadsToFourBytesWithoutWrapping) {
  EXPECT_EQ(UtagRecordLength(0), 44u);
  EXPECT_EQ(UtagRecordLength(5), 52u);
  EXPECT_EQ(UtagRecordLength(8), 52u);
  // Adding 3 gives 0x100000002 and masking leaves 0x100000000. In 32 bits the sum would wrap and
  // the record would look as short as an empty one.
  EXPECT_EQ(UtagRecordLength(0xFFFFFFFFull), 44u + 0x100000000ull);
  EXPECT_EQ(UtagImageLength(88, 4096), 4096u);
  EXPECT_EQ(UtagImageLength(4097, 4096), 8192u);
  EXPECT_EQ(UtagImageLength(140, 0), 140u);  // no block size: never shorter than the records
}

// Hand-made images: header fields written raw.
struct RawRecord {
  std::string name;  // up to 32 characters, written without terminator at 32
  uint32_t size;
  uint32_t flags;
  std::vector<uint8_t> payload;  // written as given (may differ from size)
};

// A total of 0 leaves the records at their own length; otherwise the image is zero-filled or cut
// to it, as when 87 takes the last byte off an 88-byte head and tail. Nothing is checked against
// the declared sizes, which is what lets a case lie about them.
std::vector<uint8_t> Raw(const std::vector<RawRecord> &records, size_t total = 0) {
  std::vector<uint8_t> out;
  for (const RawRecord &r : records) {
    uint8_t name[32] = {};
    std::memcpy(name, r.name.data(), std::min<size_t>(r.name.size(), 32));
    out.insert(out.end(), name, name + 32);
    // The three header numbers go out highest byte first, and the last of them is the reserved
    // field.
    for (uint32_t v : {r.size, r.flags, 0u}) {
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
    }
    out.insert(out.end(), r.payload.begin(), r.payload.end());
    // Rounding the whole length pads each record correctly because every header is 44 bytes,
    // itself a multiple of 4.
    out.resize((out.size() + 3) / 4 * 4, 0);
  }
  if (total != 0) out.resize(total, 0);
  return out;
}

const RawRecord kHead{"__UTAG_HEAD__", 0, 0, {}};
const RawRecord kTail{"__UTAG_TAIL__", 0, 0, {}};

TEST_F(UtagImageTest, DamagedImagesGetTheirCodesAndNoList) {
  struct Case {
    const char *label;
    std::vector<uint8_t> image;
    INT32 code;
  };
  // The head ends at offset 44. A payload of 4096 - 88 - 40 = 3968 bytes puts the next header at
  // 44 + 44 + 3968 = 4056, where 44 more bytes would reach 4100, past the window. A tail in first
  // place gives the no-head code, because the record at offset 0 is compared with the head name
  // only.
  const Case cases[] = {
      {"64 bytes", std::vector<uint8_t>(64, 0), UTAG_IMAGE_TOO_SHORT},
      {"87 bytes of a valid image", Raw({kHead, kTail}, 87), UTAG_IMAGE_TOO_SHORT},
      {"erased", std::vector<uint8_t>(4096, 0), UTAG_IMAGE_NO_HEAD},
      {"first record not the head", Raw({{"imei:str", 0, 0, {}}, kTail}), UTAG_IMAGE_NO_HEAD},
      {"head of size 4", Raw({{"__UTAG_HEAD__", 4, 0, {1, 2, 3, 4}}, kTail}), UTAG_IMAGE_NO_HEAD},
      {"head name with more after it", Raw({{"__UTAG_HEAD__x", 0, 0, {}}, kTail}), UTAG_IMAGE_NO_HEAD},
      {"tail first", Raw({kTail, kTail}), UTAG_IMAGE_NO_HEAD},
      {"tail of size 4", Raw({kHead, {"__UTAG_TAIL__", 4, 0, {}}}, 4096), UTAG_IMAGE_BAD_TAIL},
      // The zeros after the record read as nameless records of size 0 until no header fits.
      {"no tail before the end", Raw({kHead, {"a", 4, 0, {1, 2, 3, 4}}}, 4096), UTAG_IMAGE_OVERFLOW},
      {"record running past the end", Raw({kHead, {"a", 4000, 0, {}}}, 4096), UTAG_IMAGE_OVERFLOW},
      {"record ending where no tail fits", Raw({kHead, {"a", 4096 - 88 - 40, 0, {}}}, 4096), UTAG_IMAGE_OVERFLOW},
      // In 32 bits, 44 + 0xFFFFFFF8 padded wraps to 36: the next header would land inside this one.
      {"size that wraps 32 bits", Raw({kHead, {"a", 0xFFFFFFF8u, 0, {}}, kTail}, 4096), UTAG_IMAGE_OVERFLOW},
      {"size 0xFFFFFFFF", Raw({kHead, {"a", 0xFFFFFFFFu, 0, {}}, kTail}, 4096), UTAG_IMAGE_OVERFLOW},
      {"size reaching to the byte after the window", Raw({kHead, {"a", 4096 - 88, 0, {}}}, 4096),
       UTAG_IMAGE_OVERFLOW},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Starting from a non-null pointer proves that the parser itself clears the result on failure.
    UtagNode *head = reinterpret_cast<UtagNode *>(0x1);
    EXPECT_EQ(Parse(c.image, &head), c.code);
    EXPECT_EQ(head, nullptr);
  }
}

TEST_F(UtagImageTest, AFailedParseFreesEveryNodeAndPayloadItMade) {
  // The bad tail comes last, so two utags with payloads have already been converted when the parse
  // gives up and has to release them.
  std::vector<uint8_t> image = Raw({kHead, {"a:str", 3, 0, {'h', 'i', 0}}, {"b", 8, 0, std::vector<uint8_t>(8, 7)},
                                    {"__UTAG_TAIL__", 4, 0, {}}},
                                   4096);
  size_t before = phone_->memory().Live().size();
  UtagNode *head = nullptr;
  EXPECT_EQ(Parse(image, &head), UTAG_IMAGE_BAD_TAIL);
  EXPECT_EQ(phone_->memory().Live().size(), before);
}

TEST_F(UtagImageTest, OutOfMemoryWhileConvertingGivesCode4AndFreesWhatWasMade) {
  std::vector<uint8_t> image = BuildUtagImage(DefaultConfigUtags(), 4096);
  size_t before = phone_->memory().Live().size();
  // Each pass moves the failing allocation further along, so the parse breaks off with a different
  // partial list. Nodes and payloads share one code, so it does not matter which of them a given
  // number hits.
  for (unsigned nth = 1; nth <= 8; nth++) {
    phone_->memory().FailPoolAllocation(nth);
    UtagNode *head = nullptr;
    EXPECT_EQ(Parse(image, &head), UTAG_IMAGE_CONVERT) << nth;
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(phone_->memory().Live().size(), before) << nth;
  }
  phone_->memory().FailPoolAllocation(0);
}

TEST_F(UtagImageTest, NamesOfThirtyTwoCharactersReadBackAsThirtyOne) {
  // With all 32 bytes of the field in use there is no terminator to stop at; the copy has to stop
  // by count and leave the node's last byte zero.
  std::vector<uint8_t> image = Raw({kHead, {std::string(32, 'n'), 1, 0x80000006u, {9}}, kTail});
  UtagNode *head = nullptr;
  ASSERT_EQ(Parse(image, &head), 0);
  EXPECT_EQ(std::string(head->Next->Name), std::string(31, 'n'));
  EXPECT_EQ(head->Next->Flags, 0x80000006u);  // bits without meaning to the store are kept
  FreeList(head);
}

TEST_F(UtagImageTest, BytesAfterTheTailAreNeverLookedAt) {
  std::vector<uint8_t> image = Raw({kHead, {"a", 2, 1, {5, 6}}, kTail}, 4096);
  // The records take 44 + 48 + 44 = 136 bytes, so the noise lies wholly behind the tail, where the
  // parser has already stopped.
  for (size_t i = 140; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 7 + 1);
  UtagNode *head = nullptr;
  ASSERT_EQ(Parse(image, &head), 0);
  ASSERT_EQ(Nodes(head).size(), 3u);
  EXPECT_EQ(Payload(head->Next), (std::vector<uint8_t>{5, 6}));
  FreeList(head);
}

TEST_F(UtagImageTest, RandomDamageNeverReadsOutsideTheImage) {
  // Every parse either succeeds with a list whose records all lie inside the image, or fails with a code.
  std::mt19937 rng(77);
  for (int round = 0; round < 2000; round++) {
    std::vector<uint8_t> image = BuildUtagImage(RandomSpace(rng), round % 2 ? 512 : 0);
    int flips = 1 + static_cast<int>(rng() % 6);
    for (int f = 0; f < flips; f++) {
      size_t at = rng() % image.size();
      // Half of the damage replaces a byte and half flips a single bit, which leaves names and
      // sizes close to valid ones.
      image[at] = (rng() % 2) ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(image[at] ^ (1u << (rng() % 8)));
    }
    // An image has at least 88 bytes, so the divisor is at least 1 and the cut length stays
    // between 88 and the full size.
    if (round % 5 == 0) image.resize(88 + rng() % (image.size() - 87));
    UtagNode *head = nullptr;
    INT32 code = Parse(image, &head);
    if (code == 0) {
      UINT64 records = 0;
      ASSERT_EQ(MeasureUtagList(head, &records), 0);
      EXPECT_LE(records, image.size());
      FreeList(head);
    } else {
      // The out-of-memory code 4 is not accepted, because no allocation is made to fail here.
      EXPECT_TRUE(code == 3 || code == 5 || code == 6 || code == 7) << code;
      EXPECT_EQ(head, nullptr);
    }
  }
}

TEST_F(UtagImageTest, ListsWithoutTheirMarkersCannotBeMeasured) {
  UtagNode *head = nullptr;
  ASSERT_EQ(Parse(BuildUtagImage(DefaultHwUtags(), 0), &head), 0);
  std::vector<UtagNode *> nodes = Nodes(head);
  UINT64 records = 0;
  EXPECT_EQ(MeasureUtagList(nullptr, &records), UTAG_IMAGE_NO_HEAD);
  // Measuring has to start at the head node; the first utag is refused although a proper tail
  // follows it.
  EXPECT_EQ(MeasureUtagList(nodes[1], &records), UTAG_IMAGE_NO_HEAD);

  UtagNode *extra = AllocateUtagNode();
  ASSERT_NE(extra, nullptr);
  std::strcpy(extra->Name, "late");
  nodes.back()->Next = extra;  // a node after the tail
  EXPECT_EQ(MeasureUtagList(head, &records), UTAG_IMAGE_BAD_TAIL);
  // The extra node is unlinked again because it is freed on its own below, and FreeList would
  // otherwise reach it a second time.
  nodes.back()->Next = nullptr;
  std::strcpy(nodes.back()->Name, "not the tail");  // no tail at all
  EXPECT_EQ(MeasureUtagList(head, &records), UTAG_IMAGE_BAD_TAIL);
  FreeUtagNode(extra);
  FreeList(head);
}

}  // namespace
}  // namespace korsim

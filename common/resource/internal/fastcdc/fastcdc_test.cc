/*
 * Checks the chunker's cut points against hand-worked lengths, size bounds and a plain
 * byte-at-a-time reference. Lengths is the shared driver: it runs a chunker to the end of its
 * reader, checks that offsets and sizes join up, and returns the chunk lengths for comparison. The
 * reference search has the sizes and masks of the Fixed options built in, so the two must change
 * together. Further tests cover seeding, reader errors and option checks.
 */
#include "common/resource/internal/fastcdc/fastcdc.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

namespace kelto::fastcdc {
namespace {

// The minimum and maximum equal what New would derive from the average; normalization is left at 0
// and becomes 2.
Options Fixed() {
  Options o;
  o.average_size = 16384;
  o.min_size = 4096;
  o.max_size = 65536;
  return o;
}

// Hands out at most `step` bytes per read, so refills happen mid-chunk.
class DribbleReader final : public Reader {
 public:
  // step must not be 0, since a read of no bytes means the end of the input.
  DribbleReader(std::string_view d, size_t step) : d_(d), step_(step) {}
  xerrors::Error Read(std::span<char> out, size_t* n) override {
    *n = std::min({out.size(), d_.size(), step_});
    std::copy_n(d_.data(), *n, out.data());
    d_.remove_prefix(*n);
    return {};
  }

 private:
  std::string_view d_;
  size_t step_;
};

class FailingReader final : public Reader {
 public:
  xerrors::Error Read(std::span<char>, size_t*) override { return xerrors::New("disk on fire"); }
};

std::vector<int64_t> Lengths(Reader* rd, Options o = Fixed()) {
  std::unique_ptr<Chunker> c;
  EXPECT_FALSE(Chunker::New(rd, o, &c));
  std::vector<int64_t> out;
  int64_t offset = 0;
  for (;;) {
    Chunk ch;
    xerrors::Error err = c->Next(&ch);
    if (xerrors::Is(err, EndOfInput())) break;
    EXPECT_FALSE(err) << err.Message();
    // EXPECT_FALSE records the failure but carries on, so a reader that keeps failing would loop
    // here without this break.
    if (err) break;
    EXPECT_EQ(ch.offset, offset);
    EXPECT_EQ(static_cast<int64_t>(ch.data.size()), ch.length);
    offset += ch.length;
    out.push_back(ch.length);
  }
  return out;
}

std::string Random(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(GearTable, FixedFirstEntryAndDistinctValues) {
  EXPECT_EQ(GearTable()[0], 0xe80e8d55032474b3ULL);
  // A set drops duplicates, so a size of 256 means that no two entries are equal.
  EXPECT_EQ(std::set<uint64_t>(GearTable().begin(), GearTable().end()).size(), 256u);
}

// The gear value for byte 0 is odd, and twice the hash plus an odd value is odd again. Both masks
// include the lowest bit, so no position matches and chunks end at 65,536 bytes or at the end of
// the data: 65,537 zeros give 65,536 and 1.
TEST(Chunker, ZeroBytesNeverMatchAMask) {
  struct Case {
    size_t size;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {4097, {4097}},
      {65536, {65536}},
      {65537, {65536, 1}},
      {3 * 65536 + 10, {65536, 65536, 65536, 10}},
  };
  for (const Case& c : cases) {
    const std::string zeros(c.size, '\0');
    MemReader rd(zeros);
    EXPECT_EQ(Lengths(&rd), c.want) << c.size;
  }
}

TEST(Chunker, RandomDataChunksStayWithinBoundsAndDoNotDependOnReadSizes) {
  const std::string data = Random(8 << 20, 1);
  MemReader whole(data);
  const std::vector<int64_t> lens = Lengths(&whole);
  ASSERT_GT(lens.size(), 100u);
  int64_t sum = 0;
  for (size_t i = 0; i < lens.size(); ++i) {
    sum += lens[i];
    if (i + 1 < lens.size()) {
      EXPECT_GE(lens[i], 4097) << i;
      EXPECT_LE(lens[i], 65536) << i;
    }
  }
  EXPECT_EQ(sum, static_cast<int64_t>(data.size()));
  const double avg = static_cast<double>(sum) / static_cast<double>(lens.size());
  EXPECT_GT(avg, 8000);
  EXPECT_LT(avg, 24000);

  // Reads of 777 bytes force many reads per refill; the lengths must match those from whole-buffer
  // reads.
  DribbleReader dribble(data, 777);
  EXPECT_EQ(Lengths(&dribble), lens);
}

TEST(Chunker, ALocalEditMovesOnlyNearbyBoundaries) {
  std::string data = Random(2 << 20, 2);
  MemReader a(data);
  const std::vector<int64_t> before = Lengths(&a);
  // Edited after the first run, because the reader holds a view of data and not a copy. The edit
  // keeps the length, so offsets before and after can be compared directly.
  data[1 << 20] ^= 0x55;
  MemReader b(data);
  const std::vector<int64_t> after = Lengths(&b);
  // Boundaries far from the edit are the same set of offsets.
  auto cuts = [](const std::vector<int64_t>& l) {
    std::set<int64_t> s;
    int64_t o = 0;
    for (int64_t x : l) s.insert(o += x);
    return s;
  };
  size_t common = 0;
  for (int64_t c : cuts(before)) common += cuts(after).count(c);
  // Up to four of the original cuts may be lost around the edit.
  EXPECT_GE(common + 4, before.size());
}

// The cut-point search written straight from its definition, one byte at a
// time, for the fixed options.
std::vector<int64_t> ReferenceLengths(std::string_view data) {
  std::vector<int64_t> out;
  const uint64_t* table = GearTable().data();
  while (!data.empty()) {
    size_t len = data.size();
    if (len > 4096) {
      const size_t n = std::min<size_t>(len, 65536);
      uint64_t fp = 0;
      size_t i = 4096, cut = n;
      for (; i < n; ++i) {
        fp = 2 * fp + table[static_cast<unsigned char>(data[i])];
        // The 16 and 12 mask bits follow from log2(16384) = 14 plus and minus 2. i is the index of
        // the byte just hashed, so a match at index 4096 gives a chunk of 4097 bytes.
        if ((fp & (i < 16384 ? 0xFFFF : 0x0FFF)) == 0) {
          cut = i + 1;
          break;
        }
      }
      len = cut;
    }
    out.push_back(static_cast<int64_t>(len));
    data.remove_prefix(len);
  }
  return out;
}

TEST(Chunker, MatchesTheByteAtATimeDefinition) {
  for (uint32_t seed = 10; seed < 16; ++seed) {
    std::string data = Random(3 << 20, seed);
    // Stretches of one byte value and of few values reach the long cuts
    // and the end-of-window cases.
    std::fill_n(data.begin() + (1 << 20), 200000, '\x07');
    for (size_t k = 0; k < 100000; ++k) data[(2 << 20) + k] = static_cast<char>(k % 3);
    MemReader rd(data);
    EXPECT_EQ(Lengths(&rd), ReferenceLengths(data)) << seed;
  }
}

TEST(Chunker, SeedChangesTheCuts) {
  const std::string data = Random(1 << 20, 3);
  MemReader a(data), b(data);
  Options seeded = Fixed();
  seeded.seed = 0x1234;
  EXPECT_NE(Lengths(&a), Lengths(&b, seeded));
}

TEST(Chunker, ReadErrorsPassThrough) {
  FailingReader rd;
  std::unique_ptr<Chunker> c;
  ASSERT_FALSE(Chunker::New(&rd, Fixed(), &c));
  Chunk ch;
  // Next hands the reader's error on without a prefix.
  EXPECT_EQ(c->Next(&ch).Message(), "disk on fire");
}

TEST(Options, Validation) {
  struct Case {
    const char* name;
    Options o;
    const char* want;  // empty: accepted
  };
  auto with = [](auto f) {
    Options o;
    o.average_size = 16384;
    f(o);
    return o;
  };
  const Case cases[] = {
      {"average required", Options{}, "option AverageSize is required"},
      {"defaults", with([](Options&) {}), ""},
      {"min too small", with([](Options& o) { o.min_size = 32; }), "option MinSize must be in range 64B to 1GiB"},
      {"max too large", with([](Options& o) { o.max_size = (int64_t{1} << 30) + 1; }),
       "option MaxSize must be in range 64B to 1GiB"},
      {"min not below max", with([](Options& o) {
         // The average of 16384 is also below this minimum; the comparison of minimum and maximum
         // runs first and decides the message.
         o.min_size = 65536;
         o.max_size = 65536;
       }),
       "option MinSize must be less than option MaxSize"},
      {"average outside", with([](Options& o) {
         o.min_size = 20000;
         o.max_size = 40000;
       }),
       "option AverageSize must be between MinSize and MaxSize"},
      {"normalization 4", with([](Options& o) { o.normalization = 4; }), "option Normalization must be 0, 1, 2 or 3"},
      {"normalization 4 disabled", with([](Options& o) {
         // With normalization disabled the value is neither checked nor used.
         o.normalization = 4;
         o.disable_normalization = true;
       }),
       ""},
      {"buffer below max", with([](Options& o) { o.buf_size = 65535; }),
       "option BufSize, if specified, must be at least MaxSize"},
      {"buffer equal to max", with([](Options& o) { o.buf_size = 65536; }), ""},
  };
  for (const Case& c : cases) {
    // New does not read, so an empty reader is enough.
    MemReader rd("");
    std::unique_ptr<Chunker> ch;
    xerrors::Error err = Chunker::New(&rd, c.o, &ch);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
}

}  // namespace
}  // namespace kelto::fastcdc

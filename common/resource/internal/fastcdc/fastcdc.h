// Content-defined chunking (FastCDC with normalised chunking): cut points
// depend on the bytes around them, so an edit in a large value changes only
// the chunks near it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/xerrors/errors.h"

namespace kelto::fastcdc {

// A byte source. Read blocks until it can hand over at least one byte, and
// sets *n to 0 with no error only at the end of the input.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual xerrors::Error Read(std::span<char> out, size_t* n) = 0;
};

// A reader over bytes held by the caller.
class MemReader final : public Reader {
 public:
  explicit MemReader(std::string_view data) : data_(data) {}
  xerrors::Error Read(std::span<char> out, size_t* n) override;

 private:
  std::string_view data_;
};

// Returned by Chunker::Next once the input is exhausted ("EOF").
const xerrors::Error& EndOfInput();

struct Options {
  int64_t average_size = 0;   // required
  int64_t min_size = 0;       // 0: average_size / 4
  int64_t max_size = 0;       // 0: 4 * average_size
  int64_t normalization = 0;  // 0: 2, unless disabled
  bool disable_normalization = false;
  uint64_t seed = 0;     // non-zero: XOR-ed into every gear value
  int64_t buf_size = 0;  // 0: 2 * max_size
};

struct Chunk {
  int64_t offset = 0;
  int64_t length = 0;
  // A view into the chunker's buffer, valid until the next call to Next.
  std::string_view data;
  uint64_t fingerprint = 0;  // rolling hash at the cut; 0 when not hashed
};

// The gear values, indexed by byte value.
const std::array<uint64_t, 256>& GearTable();

class Chunker {
 public:
  // Fails with the first option that does not validate. The chunker never
  // closes or outlives its use of rd.
  static xerrors::Error New(Reader* rd, Options opts, std::unique_ptr<Chunker>* out);

  // The next chunk, EndOfInput() when the input is exhausted, or the
  // reader's error.
  xerrors::Error Next(Chunk* out);

 private:
  Chunker() = default;
  xerrors::Error FillBuffer();
  size_t NextChunk(const unsigned char* p, size_t len, uint64_t* fp) const;

  size_t min_size_ = 0;
  size_t max_size_ = 0;
  size_t norm_size_ = 0;
  uint64_t mask_s_ = 0;
  uint64_t mask_l_ = 0;
  Reader* rd_ = nullptr;
  std::vector<char> buf_;  // capacity: the buffer size
  size_t len_ = 0;         // valid bytes in buf_
  size_t cursor_ = 0;
  int64_t offset_ = 0;
  bool eof_ = false;
  std::array<uint64_t, 256> table_{};
};

}  // namespace kelto::fastcdc

/*
 * Cuts a byte stream into chunks at points chosen by a rolling hash of the content. New resolves
 * defaults, validates them and derives two masks and a private copy of the gear table. Each Next
 * tops up the buffer, finds one chunk length from the cursor and steps past it. Unread bytes are
 * those between cursor_ and len_; a refill moves them to the front, which ends the life of the
 * view handed out before.
 */
#include "common/resource/internal/fastcdc/fastcdc.h"

#include <cmath>
#include <cstring>

namespace kelto::fastcdc {
namespace {

constexpr std::array<uint64_t, 256> kGear = {
#include "common/resource/internal/fastcdc/gear_table.inc"
};

constexpr int64_t kMinLimit = 64;
constexpr int64_t kMaxLimit = int64_t{1} << 30;

// Runs after New has put in the defaults. A zero average is checked first because the limits
// derived from it would be 0 too and draw a misleading message.
xerrors::Error Validate(const Options& o) {
  if (o.average_size == 0) return xerrors::New("option AverageSize is required");
  if (o.min_size < kMinLimit || o.min_size > kMaxLimit) {
    return xerrors::New("option MinSize must be in range 64B to 1GiB");
  }
  if (o.max_size < kMinLimit || o.max_size > kMaxLimit) {
    return xerrors::New("option MaxSize must be in range 64B to 1GiB");
  }
  if (o.min_size >= o.max_size) return xerrors::New("option MinSize must be less than option MaxSize");
  if (o.average_size < o.min_size || o.average_size > o.max_size) {
    return xerrors::New("option AverageSize must be between MinSize and MaxSize");
  }
  if (!o.disable_normalization && (o.normalization < 1 || o.normalization > 3)) {
    return xerrors::New("option Normalization must be 0, 1, 2 or 3");
  }
  if (o.buf_size < o.max_size) return xerrors::New("option BufSize, if specified, must be at least MaxSize");
  return {};
}

uint64_t Mask(int64_t bits) {
  if (bits >= 64) return ~uint64_t{0};
  return (uint64_t{1} << bits) - 1;
}

}  // namespace

xerrors::Error MemReader::Read(std::span<char> out, size_t* n) {
  *n = std::min(out.size(), data_.size());
  std::memcpy(out.data(), data_.data(), *n);
  data_.remove_prefix(*n);
  return {};
}

const xerrors::Error& EndOfInput() {
  static const xerrors::Error e = xerrors::Sentinel("EOF");
  return e;
}

const std::array<uint64_t, 256>& GearTable() {
  return kGear;
}

// For an average of 16384 and the rest 0: min 4096, max 65536, buffer 131072, normalization 2.
// max_size is settled before buf_size, which derives from it.
xerrors::Error Chunker::New(Reader* rd, Options o, std::unique_ptr<Chunker>* out) {
  if (o.min_size == 0) o.min_size = o.average_size / 4;
  if (o.max_size == 0) o.max_size = 4 * o.average_size;
  if (o.buf_size == 0) o.buf_size = 2 * o.max_size;
  if (o.normalization == 0 && !o.disable_normalization) o.normalization = 2;
  if (xerrors::Error err = Validate(o)) return err;

  auto c = std::unique_ptr<Chunker>(new Chunker());
  const int64_t bits = std::llround(std::log2(static_cast<double>(o.average_size)));
  const int64_t n = o.disable_normalization ? 0 : o.normalization;
  c->min_size_ = static_cast<size_t>(o.min_size);
  c->max_size_ = static_cast<size_t>(o.max_size);
  c->norm_size_ = static_cast<size_t>(o.average_size);
  // log2 of 16384 is 14, so with normalization 2 the masks have 16 and 12 bits. The stricter one
  // applies before the average size and the looser one after it, which pulls lengths towards the
  // average.
  c->mask_s_ = Mask(bits + n);
  c->mask_l_ = Mask(bits - n);
  c->rd_ = rd;
  c->buf_.resize(static_cast<size_t>(o.buf_size));
  c->len_ = c->buf_.size();
  c->cursor_ = c->buf_.size();
  c->table_ = kGear;
  if (o.seed != 0) {
    for (uint64_t& v : c->table_) v ^= o.seed;
  }
  *out = std::move(c);
  return {};
}

// Makes at least max_size_ unread bytes available unless the input ends first. After a read error
// the bytes already fetched stay counted in len_, so a later call resumes behind them.
xerrors::Error Chunker::FillBuffer() {
  const size_t n = len_ - cursor_;
  if (n >= max_size_) return {};
  std::memmove(buf_.data(), buf_.data() + cursor_, n);
  cursor_ = 0;
  len_ = n;
  // The move above has to come before this return: Next recognises the end by len_ reaching 0.
  if (eof_) return {};
  // Short reads are repeated until the buffer is full, so the cuts do not depend on how the reader
  // splits its data.
  while (len_ < buf_.size()) {
    size_t got = 0;
    if (xerrors::Error err = rd_->Read(std::span<char>(buf_.data() + len_, buf_.size() - len_), &got)) {
      return err;
    }
    if (got == 0) {
      eof_ = true;
      break;
    }
    len_ += got;
  }
  return {};
}

namespace {

// Hashes p[i..end) one byte at a time in effect (fp = 2 * fp + table[byte],
// every position tested against mask), but four bytes per step: the four
// fingerprints are each computed from the step's starting value, so the
// chain from one step to the next is a single shift and add.
inline bool Scan(const unsigned char* p, size_t& i, size_t end, uint64_t mask, const uint64_t* table, uint64_t& fp) {
  while (i + 4 <= end) {
    const uint64_t a = table[p[i]];
    const uint64_t b = table[p[i + 1]];
    const uint64_t c = table[p[i + 2]];
    const uint64_t d = table[p[i + 3]];
    const uint64_t ab = (a << 1) + b;
    const uint64_t abc = (ab << 1) + c;
    const uint64_t f1 = (fp << 1) + a;
    const uint64_t f2 = (fp << 2) + ab;
    const uint64_t f3 = (fp << 3) + abc;
    const uint64_t f4 = (fp << 4) + (abc << 1) + d;
    if ((((f1 & mask) == 0) | ((f2 & mask) == 0) | ((f3 & mask) == 0) | ((f4 & mask) == 0))) [[unlikely]] {
      // The earliest match has to win, as it would byte by byte.
      if ((f1 & mask) == 0) {
        fp = f1;
        i += 1;
      } else if ((f2 & mask) == 0) {
        fp = f2;
        i += 2;
      } else if ((f3 & mask) == 0) {
        fp = f3;
        i += 3;
      } else {
        fp = f4;
        i += 4;
      }
      return true;
    }
    fp = f4;
    i += 4;
  }
  for (; i < end; ++i) {
    fp = (fp << 1) + table[p[i]];
    if ((fp & mask) == 0) {
      ++i;
      return true;
    }
  }
  return false;
}

}  // namespace

// The first min_size_ bytes are not hashed, so with a minimum of 4096 the earliest cut gives 4097
// bytes. An input no longer than the minimum comes back whole.
size_t Chunker::NextChunk(const unsigned char* p, size_t len, uint64_t* out_fp) const {
  *out_fp = 0;
  if (len <= min_size_) return len;
  const size_t n = std::min(len, max_size_);
  const size_t norm = std::max(min_size_, std::min(norm_size_, n));
  uint64_t fp = 0;
  // After a match, i is the chunk's length (the cut follows the matching
  // byte).
  size_t i = min_size_;
  // i and fp carry over, so the second scan goes on at norm with the hash built so far.
  if (Scan(p, i, norm, mask_s_, table_.data(), fp) || Scan(p, i, n, mask_l_, table_.data(), fp)) {
    *out_fp = fp;
    return i;
  }
  *out_fp = fp;
  return n;
}

xerrors::Error Chunker::Next(Chunk* out) {
  if (xerrors::Error err = FillBuffer()) return err;
  if (len_ == 0) return EndOfInput();
  uint64_t fp = 0;
  const size_t length = NextChunk(reinterpret_cast<const unsigned char*>(buf_.data() + cursor_), len_ - cursor_, &fp);
  out->offset = offset_;
  out->length = static_cast<int64_t>(length);
  out->data = std::string_view(buf_.data() + cursor_, length);
  out->fingerprint = fp;
  // offset_ counts over the whole input, while cursor_ is relative to the buffer.
  cursor_ += length;
  offset_ += static_cast<int64_t>(length);
  return {};
}

}  // namespace kelto::fastcdc

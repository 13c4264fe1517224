#include "common/resource/chunk.h"

#include <openssl/sha.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/core/format.h"

namespace kelto::resource {
namespace {

// An in-process pipe between the encoder thread and the chunker. The writer
// blocks while the pipe is full; closing the read end makes further writes
// fail at once.
class Pipe {
 public:
  bool Write(std::string_view d) {
    std::unique_lock lock(mu_);
    while (!d.empty()) {
      cv_.wait(lock, [&] { return read_closed_ || buf_.size() - off_ < kCapacity; });
      if (read_closed_) return false;
      const size_t n = std::min(d.size(), kCapacity - (buf_.size() - off_));
      buf_.append(d.data(), n);
      d.remove_prefix(n);
      cv_.notify_all();
    }
    return true;
  }

  void CloseWrite(xerrors::Error err) {
    std::lock_guard lock(mu_);
    write_closed_ = true;
    write_err_ = std::move(err);
    cv_.notify_all();
  }

  void CloseRead() {
    std::lock_guard lock(mu_);
    read_closed_ = true;
    cv_.notify_all();
  }

  xerrors::Error Read(std::span<char> out, size_t* n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return buf_.size() > off_ || write_closed_; });
    if (buf_.size() == off_) {
      *n = 0;
      return write_err_;
    }
    *n = std::min(out.size(), buf_.size() - off_);
    std::memcpy(out.data(), buf_.data() + off_, *n);
    off_ += *n;
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    cv_.notify_all();
    return {};
  }

 private:
  static constexpr size_t kCapacity = 256 * 1024;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  size_t off_ = 0;
  bool write_closed_ = false;
  bool read_closed_ = false;
  xerrors::Error write_err_;
};

class PipeReader final : public fastcdc::Reader {
 public:
  explicit PipeReader(Pipe& p) : p_(p) {}
  xerrors::Error Read(std::span<char> out, size_t* n) override { return p_.Read(out, n); }

 private:
  Pipe& p_;
};

}  // namespace

fastcdc::Options ChunkerOptions() {
  fastcdc::Options o;
  o.average_size = 16 * 1024;
  o.min_size = 4 * 1024;
  o.max_size = 64 * 1024;
  return o;
}

std::string CalculateChunkKey(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key = "v0:";
  key.reserve(3 + 2 * SHA256_DIGEST_LENGTH);
  for (unsigned char c : md) {
    key.push_back(kDigits[c >> 4]);
    key.push_back(kDigits[c & 15]);
  }
  return key;
}

xerrors::Error EncodeChunks(const std::function<void(CborWriter&)>& write, std::vector<std::string>* keys,
                            ChunkMap* chunks) {
  Pipe pipe;
  std::thread writer([&] {
    CborWriter w([&](std::string_view d) { return pipe.Write(d); });
    write(w);
    pipe.CloseWrite(w.Flush() ? xerrors::Error() : xerrors::New("read pipe abandoned"));
  });
  // The writer never outlives this call: closing the read end makes its
  // next write fail at once.
  struct Join {
    Pipe& p;
    std::thread& t;
    ~Join() {
      p.CloseRead();
      t.join();
    }
  } join{pipe, writer};

  PipeReader rd(pipe);
  std::unique_ptr<fastcdc::Chunker> chunker;
  if (xerrors::Error err = fastcdc::Chunker::New(&rd, ChunkerOptions(), &chunker)) {
    return xerrors::Newf("chunker: %w", err);
  }
  std::vector<std::string> out_keys;
  ChunkMap out_chunks;
  for (;;) {
    fastcdc::Chunk c;
    xerrors::Error err = chunker->Next(&c);
    if (xerrors::Is(err, fastcdc::EndOfInput())) break;
    if (err) return xerrors::Newf("cbor encode: %w", err);
    std::string key = CalculateChunkKey(c.data);
    if (out_chunks.find(key) == out_chunks.end()) out_chunks.emplace(key, Bytes(std::string(c.data)));
    out_keys.push_back(std::move(key));
  }
  *keys = std::move(out_keys);
  *chunks = std::move(out_chunks);
  return {};
}

xerrors::Error ChunkReader::New(const std::vector<std::string>& keys, const ChunkMap& chunks,
                                std::unique_ptr<ChunkReader>* out) {
  auto r = std::make_unique<ChunkReader>();
  r->parts_.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = chunks.find(keys[i]);
    if (it == chunks.end()) return xerrors::Newf("chunk key %q at position %d missing data", keys[i], i);
    r->parts_.push_back(it->second.view());
    r->total_ += it->second.size();
  }
  *out = std::move(r);
  return {};
}

xerrors::Error ChunkReader::Read(std::span<char> out, size_t* n) {
  *n = 0;
  while (*n < out.size() && part_ < parts_.size()) {
    const std::string_view p = parts_[part_];
    const size_t take = std::min(out.size() - *n, p.size() - off_);
    // An empty chunk's view may have no data pointer at all.
    if (take > 0) std::memcpy(out.data() + *n, p.data() + off_, take);
    *n += take;
    off_ += take;
    if (off_ == p.size()) {
      ++part_;
      off_ = 0;
    }
  }
  return {};
}

}  // namespace kelto::resource

#include "common/resource/chunk.h"

#include <openssl/sha.h>

#include <cstring>

#include "common/core/format.h"

namespace kelto::resource {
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
  // The encoding is built whole and chunked from memory: the chunks keep a
  // copy of every distinct part of it anyway, so streaming it through a
  // second thread saved at most one copy and cost a thread per call.
  CborWriter w;
  write(w);
  fastcdc::MemReader rd(w.buffer());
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

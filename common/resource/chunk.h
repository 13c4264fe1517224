// Values as chunks: the CBOR of a value streamed through the content-defined
// chunker, each chunk named "v0:" + the hex SHA-256 of its bytes; and the way
// back, the concatenation of the chunks a key list names.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/resource/cbor.h"
#include "common/resource/container.h"
#include "common/resource/internal/fastcdc/fastcdc.h"

namespace kelto::resource {

// The options every encoder of this system uses; chunk keys only agree
// between encoders that share them.
fastcdc::Options ChunkerOptions();

// "v0:" followed by the lower-case hex SHA-256 of data (67 characters).
std::string CalculateChunkKey(std::string_view data);

// Writes a value through write and chunks the encoding on the calling thread.
// keys lists every chunk in order; chunks holds each distinct one once.
xerrors::Error EncodeChunks(const std::function<void(CborWriter&)>& write, std::vector<std::string>* keys,
                            ChunkMap* chunks);

// The concatenation of the chunks keys name, in order; fails naming the
// first key without an entry ("chunk key %q at position %d missing data").
class ChunkReader final : public fastcdc::Reader {
 public:
  static xerrors::Error New(const std::vector<std::string>& keys, const ChunkMap& chunks,
                            std::unique_ptr<ChunkReader>* out);
  xerrors::Error Read(std::span<char> out, size_t* n) override;
  // Total bytes the stream yields.
  size_t size() const { return total_; }

 private:
  std::vector<std::string_view> parts_;
  size_t part_ = 0;
  size_t off_ = 0;
  size_t total_ = 0;
};

}  // namespace kelto::resource

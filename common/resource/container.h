// The resource container: typed resources that name their content-addressed
// chunks by key, plus one shared map from chunk key to chunk bytes, with its
// binary (CBOR), JSON, YAML and log forms.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"
#include "common/xlog/field.h"

namespace YAML {
class Node;
}

namespace kelto::resource {

// Chunk data. The bytes never change once made, so copies share them; a
// chunk may also be a view into a larger shared buffer.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string s) {
    auto p = std::make_shared<const std::string>(std::move(s));
    data_ = p->data();
    size_ = p->size();
    owner_ = std::move(p);
  }
  // n bytes of buf from off, keeping buf alive.
  static Bytes View(std::shared_ptr<const std::string> buf, size_t off, size_t n) {
    Bytes b;
    b.data_ = buf->data() + off;
    b.size_ = n;
    b.owner_ = std::move(buf);
    return b;
  }

  std::string_view view() const { return std::string_view(data_, size_); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Empty and absent bytes are equal.
  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const void> owner_;
  const char* data_ = nullptr;
  size_t size_ = 0;
};

using ChunkMap = std::map<std::string, Bytes, std::less<>>;

struct Metadata {
  std::string kind;
  std::string version;
  std::vector<std::string> chunk_keys;  // a key may repeat

  friend bool operator==(const Metadata&, const Metadata&) = default;
  xerrors::Error MarshalLogObject(xlog::ObjectEncoder& enc) const;
};

// Sentinels of resource synchronisation, matched through any wrapping.
const xerrors::Error& ErrNotFound();         // "not found"
const xerrors::Error& ErrAborted();          // "aborted"
const xerrors::Error& ErrMalformed();        // "malformed"
const xerrors::Error& ErrUnknownResource();  // "resource unknown"

// Resources of some kinds, with the chunks they reference.
class Source {
 public:
  virtual ~Source() = default;
  virtual xerrors::Error GetResources(const xcontext::Context& ctx, const std::vector<std::string>& kinds,
                                      std::vector<Metadata>* resources, ChunkMap* chunks) const = 0;
};

// The chunk keys of one resource and a map that holds every one of them.
class Decodable {
 public:
  virtual ~Decodable() = default;
  // *chunks points into this object and lives as long as it.
  virtual xerrors::Error GetChunks(std::string_view kind, std::string_view version, std::vector<std::string>* keys,
                                   const ChunkMap** chunks) const = 0;
};

// Upper bounds on input that decoding accepts, so that hostile input cannot
// exhaust memory.
inline constexpr size_t kMaxDecodeSize = size_t{256} << 20;  // container, text or binary
inline constexpr size_t kMaxTextNodes = 1'000'000;           // YAML nodes after alias expansion

class Container final : public Source, public Decodable {
 public:
  std::vector<Metadata> resources;
  ChunkMap chunk_data;

  // Core deterministic CBOR. Errors are wrapped "CBOR marshal".
  xerrors::Error MarshalBinary(std::string* out) const;
  // Fills this container from any well-formed CBOR of the layout; errors
  // are wrapped "CBOR unmarshal" and leave the container unchanged.
  xerrors::Error UnmarshalBinary(std::string_view in);
  // The object shape; "{}" for an empty container.
  std::string MarshalJSON() const;
  // The object shape, or the list shape of typed values when the input
  // begins with "[". A failure leaves the container unchanged.
  xerrors::Error UnmarshalJSON(std::string_view in);
  // Either shape from a parsed YAML node (a sequence is the list shape).
  xerrors::Error UnmarshalYAML(const YAML::Node* node);

  xerrors::Error GetResources(const xcontext::Context& ctx, const std::vector<std::string>& kinds,
                              std::vector<Metadata>* resources, ChunkMap* chunks) const override;
  xerrors::Error GetChunks(std::string_view kind, std::string_view version, std::vector<std::string>* keys,
                           const ChunkMap** chunks) const override;

  // Absent (null) equals only absent; an empty chunk map equals an absent one.
  bool Equal(const Container* other) const;
  static bool Equal(const Container* a, const Container* b);
  // New lists and map; the chunk bytes are shared.
  std::shared_ptr<Container> ShallowClone() const { return std::make_shared<Container>(*this); }
  // "kind.version" per resource, in order.
  std::vector<std::string> Schemas() const;
  // Resources with their chunk keys, and every chunk's size (never its bytes).
  xerrors::Error MarshalLogObject(xlog::ObjectEncoder& enc) const;

  // Appends the resource and merges the chunks, a given chunk replacing one
  // with the same key.
  void Insert(Metadata md, ChunkMap chunks);
};

// Standard Base64 with padding (the encoder is core::Base64Encode); the
// error names the first illegal byte.
xerrors::Error Base64Decode(std::string_view text, std::string* out);

}  // namespace kelto::resource

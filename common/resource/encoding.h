// Typed resources: a record type with a kind and a version, its chunked
// encoding, decoding from anything that holds its chunks, and the
// process-wide registry from kind and version to type.
//
// A resource type T provides
//   static constexpr std::string_view kKind, kVersion;
// and, found by argument-dependent lookup,
//   void EncodeCbor(const T&, CborWriter&);
//   xerrors::Error DecodeCbor(CborReader&, T*);
//   xerrors::Error DecodeJSON(const nlohmann::json&, T*);
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/resource/cbor.h"
#include "common/resource/chunk.h"
#include "common/resource/container.h"

namespace kelto::resource {

// A value of some registered type, as the list shape of the text forms
// builds it.
class AnyResource {
 public:
  virtual ~AnyResource() = default;
  virtual void EncodeCbor(CborWriter& w) const = 0;
  virtual xerrors::Error DecodeJSON(const nlohmann::json& v) = 0;
};

struct ResourceType {
  std::string name;  // the record type's name, for the duplicate message
  std::function<std::unique_ptr<AnyResource>()> make;
};

// Adds a type during start-up. A kind and version registered twice is a
// programming error and stops the process with
// "resource %s/%s already registered for type %s".
void RegisterType(std::string_view kind, std::string_view version, ResourceType type);

namespace detail {
template <class T>
void EncodeValue(const T& v, CborWriter& w) {
  EncodeCbor(v, w);
}
template <class T>
xerrors::Error DecodeValueJSON(const nlohmann::json& j, T* v) {
  return DecodeJSON(j, v);
}
}  // namespace detail

template <class T>
class TypedResource final : public AnyResource {
 public:
  void EncodeCbor(CborWriter& w) const override { detail::EncodeValue(value, w); }
  xerrors::Error DecodeJSON(const nlohmann::json& v) override { return detail::DecodeValueJSON(v, &value); }
  T value;
};

template <class T>
void Register(std::string_view type_name) {
  RegisterType(T::kKind, T::kVersion, ResourceType{std::string(type_name), [] {
                                                     return std::unique_ptr<AnyResource>(new TypedResource<T>());
                                                   }});
}

// A new empty value of the type registered for kind and version, or
// ErrUnknownResource ("resource unknown: kind/version").
xerrors::Error NewResource(std::string_view kind, std::string_view version, std::unique_ptr<AnyResource>* out);

// Reads the value of kind and version from d: its chunks (errors wrapped
// "decodable"), their concatenation ("chunks: %w"), and one CBOR item given
// to decode (errors wrapped "decode").
xerrors::Error DecodeFrom(const Decodable& d, std::string_view kind, std::string_view version,
                          const std::function<xerrors::Error(CborReader&)>& decode);

// The chunked form of one typed value.
template <class T>
class Encoding final : public Source, public Decodable {
 public:
  std::vector<std::string> keys;
  ChunkMap data;

  std::string_view Kind() const { return T::kKind; }
  std::string_view Version() const { return T::kVersion; }

  xerrors::Error GetChunks(std::string_view kind, std::string_view version, std::vector<std::string>* out_keys,
                           const ChunkMap** chunks) const override {
    if (kind != T::kKind || version != T::kVersion) {
      return xerrors::Newf("%w: resource %s/%s not in %s/%s encoding", ErrNotFound(), kind, version, T::kKind,
                           T::kVersion);
    }
    *out_keys = keys;
    *chunks = &data;
    return {};
  }

  xerrors::Error GetResources(const xcontext::Context&, const std::vector<std::string>& kinds,
                              std::vector<Metadata>* resources, ChunkMap* chunks) const override {
    resources->clear();
    chunks->clear();
    for (const std::string& k : kinds) {
      if (k == T::kKind) {
        resources->push_back(Metadata{std::string(T::kKind), std::string(T::kVersion), keys});
        *chunks = data;
        break;
      }
    }
    return {};
  }
};

template <class T>
xerrors::Error Encode(const T& v, Encoding<T>* out) {
  return EncodeChunks([&](CborWriter& w) { EncodeCbor(v, w); }, &out->keys, &out->data);
}

// Fills *v only on success.
template <class T>
xerrors::Error Decode(const Decodable& d, T* v) {
  T fresh;
  if (xerrors::Error err = DecodeFrom(d, T::kKind, T::kVersion, [&](CborReader& r) { return DecodeCbor(r, &fresh); })) {
    return err;
  }
  *v = std::move(fresh);
  return {};
}

}  // namespace kelto::resource

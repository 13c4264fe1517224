/*
 * Keeps typed values as a list of metadata entries plus one table of chunks they share, and
 * converts the pair to and from CBOR, JSON and YAML. Text input has two shapes: an object
 * mirroring the CBOR fields, or a list of typed values, each built through the type registry,
 * decoded, encoded to CBOR and chunked. Decoding fills a fresh container that replaces the old
 * contents only on success. To read a value back, DecodeFrom looks up its keys, joins the chunks
 * and gives the caller a CBOR reader. The registry is process-wide and has no lock, so types must
 * be registered before threads look them up.
 */
#include "common/resource/container.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/core/base64.h"
#include "common/resource/cbor.h"
#include "common/resource/encoding.h"
#include "common/resource/textform.h"

namespace kelto::resource {

// The sentinels are single shared objects. GetChunks and NewResource wrap theirs with %w, so
// callers can still recognise them under the added text.
const xerrors::Error& ErrNotFound() {
  static const xerrors::Error e = xerrors::Sentinel("not found");
  return e;
}
const xerrors::Error& ErrAborted() {
  static const xerrors::Error e = xerrors::Sentinel("aborted");
  return e;
}
const xerrors::Error& ErrMalformed() {
  static const xerrors::Error e = xerrors::Sentinel("malformed");
  return e;
}
const xerrors::Error& ErrUnknownResource() {
  static const xerrors::Error e = xerrors::Sentinel("resource unknown");
  return e;
}

// ---- Base64 ----

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Turns each four characters into three bytes; padding is required and line breaks are refused.
// "TWE=" has values 19, 22 and 4, which make 0x4d6100, and one pad drops the last byte, leaving
// "Ma". Empty text gives empty output, and *out is set only on success.
xerrors::Error Base64Decode(std::string_view text, std::string* out) {
  static const auto kRev = [] {
    std::array<int8_t, 256> r;
    // Characters outside the alphabet keep -1. That includes '=', so padding in a wrong place
    // fails the same test as any other bad character.
    r.fill(-1);
    for (int k = 0; k < 64; ++k) r[static_cast<unsigned char>(kB64[k])] = static_cast<int8_t>(k);
    return r;
  }();
  std::string res;
  res.reserve(text.size() / 4 * 3);
  const size_t n = text.size();
  for (size_t i = 0; i < n; i += 4) {
    int v[4];
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (i + k >= n) return xerrors::Newf("illegal base64 data at input byte %d", i + k > 0 ? i : 0);
      const char c = text[i + k];
      // Padding counts only as the third or fourth character of the last group. i + 4 == n also
      // guarantees that text[i + 3] exists for the next check.
      if (c == '=' && k >= 2 && i + 4 == n) {
        if (k == 2 && text[i + 3] != '=') return xerrors::Newf("illegal base64 data at input byte %d", i + 3);
        pad = static_cast<int>(4 - k);
        v[k] = 0;
        // The break leaves the fourth value unset, so it is filled here.
        if (k == 2) v[3] = 0;
        break;
      }
      v[k] = kRev[static_cast<unsigned char>(c)];
      if (v[k] < 0) return xerrors::Newf("illegal base64 data at input byte %d", i + k);
    }
    const uint32_t w = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                       static_cast<uint32_t>(pad >= 2 ? 0 : v[2]) << 6 | static_cast<uint32_t>(pad >= 1 ? 0 : v[3]);
    res.push_back(static_cast<char>(w >> 16));
    // Two pads leave one byte of the group and one pad leaves two.
    if (pad < 2) res.push_back(static_cast<char>(w >> 8));
    if (pad < 1) res.push_back(static_cast<char>(w));
  }
  *out = std::move(res);
  return {};
}

// ---- registry ----

namespace {
std::map<std::pair<std::string, std::string>, ResourceType, std::less<>>& Registry() {
  // Built on first use, so RegisterType can be called from static initialisers in other files,
  // whatever order they run in.
  static std::map<std::pair<std::string, std::string>, ResourceType, std::less<>> r;
  return r;
}
}  // namespace

void RegisterType(std::string_view kind, std::string_view version, ResourceType type) {
  // try_emplace leaves an existing entry alone, so the message below can name the type that
  // already holds the pair. A second registration ends the process instead of replacing the first.
  auto [it, added] = Registry().try_emplace({std::string(kind), std::string(version)}, std::move(type));
  if (!added) {
    std::fprintf(stderr, "resource %.*s/%.*s already registered for type %s\n", static_cast<int>(kind.size()),
                 kind.data(), static_cast<int>(version.size()), version.data(), it->second.name.c_str());
    std::abort();
  }
}

xerrors::Error NewResource(std::string_view kind, std::string_view version, std::unique_ptr<AnyResource>* out) {
  // Kind and version must both match exactly; there is no fallback to another version.
  auto it = Registry().find(std::pair<std::string, std::string>(kind, version));
  if (it == Registry().end()) return xerrors::Newf("%w: %s/%s", ErrUnknownResource(), kind, version);
  *out = it->second.make();
  return {};
}

// Joins the chunks of one value into a single buffer and runs decode over it. Both the chunk table
// and the reader's views are borrowed from d, so d must not change before the bytes are copied.
xerrors::Error DecodeFrom(const Decodable& d, std::string_view kind, std::string_view version,
                          const std::function<xerrors::Error(CborReader&)>& decode) {
  std::vector<std::string> keys;
  const ChunkMap* chunks = nullptr;
  if (xerrors::Error err = d.GetChunks(kind, version, &keys, &chunks)) return xerrors::Wrap(err, "decodable");
  std::unique_ptr<ChunkReader> rd;
  if (xerrors::Error err = ChunkReader::New(keys, *chunks, &rd)) return xerrors::Newf("chunks: %w", err);
  // Tested before the buffer is allocated. A key list may name one chunk many times, so the joined
  // size can far exceed the table's: a 1 MiB chunk named 1000 times gives 1000 MiB.
  if (rd->size() > kMaxDecodeSize) {
    return xerrors::Wrap(xerrors::Newf("value of %d bytes is larger than %d", rd->size(), kMaxDecodeSize), "decode");
  }
  std::string bytes(rd->size(), '\0');
  size_t n = 0;
  // One call is enough, because ChunkReader::Read continues until the buffer is full or the parts
  // run out, and the buffer has exactly the total size.
  if (xerrors::Error err = rd->Read(bytes, &n)) return xerrors::Wrap(err, "decode");
  CborReader r(bytes);
  if (xerrors::Error err = decode(r)) return xerrors::Wrap(err, "decode");
  return {};
}

// ---- Metadata and Container ----

xerrors::Error Metadata::MarshalLogObject(xlog::ObjectEncoder& enc) const {
  enc.AddString("kind", kind);
  enc.AddString("version", version);
  if (xerrors::Error err = enc.AddArray("chunkKeys", xlog::ArrayFunc([&](xlog::ArrayEncoder& a) {
                                          for (const std::string& k : chunk_keys) a.AppendString(k);
                                          return xerrors::Error();
                                        }))) {
    return xerrors::Wrap(err, "encode chunkKeys field");
  }
  return {};
}

namespace {

void WriteMetadata(CborWriter& w, const Metadata& md) {
  // The count must use the same conditions as the blocks below, or a reader would take the wrong
  // number of entries. With kind and version but no chunk keys it is 2. Keys are written in
  // ascending order, as the deterministic encoding needs.
  w.Map(static_cast<uint64_t>(!md.kind.empty()) + !md.version.empty() + !md.chunk_keys.empty());
  if (!md.kind.empty()) {
    w.UInt(1);
    w.Text(md.kind);
  }
  if (!md.version.empty()) {
    w.UInt(2);
    w.Text(md.version);
  }
  if (!md.chunk_keys.empty()) {
    w.UInt(3);
    w.Array(md.chunk_keys.size());
    for (const std::string& k : md.chunk_keys) w.Text(k);
  }
}

// Indexed by CBOR key minus one when errors are wrapped, so the order must follow the key numbers.
constexpr std::string_view kMetadataFields[] = {"kind", "version", "chunkKeys"};

xerrors::Error ReadMetadata(CborReader& r, Metadata* md) {
  // A null leaves *md as it was, which is how a null list element becomes an empty entry in
  // ReadContainer.
  if (r.ReadNull()) return {};
  return r.ForEachMapEntry([&](bool is_num, uint64_t key, std::string&) -> xerrors::Error {
    xerrors::Error err;
    if (is_num && key == 1) {
      if (!r.ReadNull()) err = r.ReadText(&md->kind);
    } else if (is_num && key == 2) {
      if (!r.ReadNull()) err = r.ReadText(&md->version);
    } else if (is_num && key == 3) {
      if (!r.ReadNull()) {
        err = r.ForEachElement([&]() -> xerrors::Error {
          std::string k;
          xerrors::Error e;
          // A null key is kept as an empty string, so the positions of the keys after it do not
          // shift.
          if (!r.ReadNull()) e = r.ReadText(&k);
          md->chunk_keys.push_back(std::move(k));
          return e;
        });
      }
    } else {
      // Unknown keys are skipped with their values, so input with additional fields still decodes.
      err = r.Skip();
    }
    // Wrap is called on success too, so it has to pass an empty error through. The range test
    // protects the index into kMetadataFields.
    return is_num && key >= 1 && key <= 3 ? xerrors::Wrap(err, kMetadataFields[key - 1]) : err;
  });
}

xerrors::Error ReadContainer(CborReader& r, Container* c) {
  if (r.ReadNull()) return {};
  return r.ForEachMapEntry([&](bool is_num, uint64_t key, std::string&) -> xerrors::Error {
    xerrors::Error err;
    if (is_num && key == 1) {
      if (!r.ReadNull()) {
        err = r.ForEachElement([&]() -> xerrors::Error {
          Metadata md;
          xerrors::Error e = ReadMetadata(r, &md);
          // Stored even when e is set; that does no harm, as UnmarshalBinary discards the whole
          // container on an error.
          c->resources.push_back(std::move(md));
          return e;
        });
      }
    } else if (is_num && key == 2) {
      if (!r.ReadNull()) {
        err = r.ForEachTextKey("chunk key of type string", [&](std::string& ck) -> xerrors::Error {
          std::string data;
          xerrors::Error e;
          // A null in place of the bytes gives an empty chunk, so the key still exists in the
          // table.
          if (!r.ReadNull()) e = r.ReadBytes(&data);
          c->chunk_data.insert_or_assign(std::move(ck), Bytes(std::move(data)));
          return e;
        });
      }
    } else {
      err = r.Skip();
    }
    return is_num && (key == 1 || key == 2) ? xerrors::Wrap(err, key == 1 ? "resources" : "chunkData") : err;
  });
}

// The object shape from a JSON value.
xerrors::Error ContainerFromJSON(const nlohmann::json& v, Container* c) {
  // Members with other names are ignored, as unknown keys are in the CBOR form.
  return ForEachMember(v, "container", [&](const std::string& name, const nlohmann::json& m) -> xerrors::Error {
    if (name == "resources") {
      if (m.is_null()) return {};
      if (!m.is_array()) return TextMismatch(m, "field resources of type []Metadata");
      for (const auto& e : m) {
        Metadata md;
        xerrors::Error err = ForEachMember(e, "Metadata", [&](const std::string& f, const nlohmann::json& fv) {
          if (f == "kind") return TextField(fv, "kind", &md.kind);
          if (f == "version") return TextField(fv, "version", &md.version);
          if (f == "chunkKeys") {
            std::optional<std::vector<std::string>> keys;
            xerrors::Error e2 = TextField(fv, "chunkKeys", &keys);
            // When TextField leaves keys unset, the entry simply has no chunk keys.
            if (keys) md.chunk_keys = std::move(*keys);
            return e2;
          }
          return xerrors::Error();
        });
        if (err) return err;
        c->resources.push_back(std::move(md));
      }
      return {};
    }
    if (name == "chunkData") {
      return ForEachMember(m, "field chunkData of type map[string]Bytes",
                           [&](const std::string& key, const nlohmann::json& b) -> xerrors::Error {
                             std::string data;
                             // As in the CBOR form, null stands for an empty chunk; anything else
                             // must be a base64 string.
                             if (!b.is_null()) {
                               if (!b.is_string()) return TextMismatch(b, "Bytes");
                               if (xerrors::Error err = Base64Decode(b.get_ref<const std::string&>(), &data)) {
                                 return err;
                               }
                             }
                             c->chunk_data.insert_or_assign(key, Bytes(std::move(data)));
                             return {};
                           });
    }
    return {};
  });
}

// The list shape: typed values, each encoded and inserted. decode_phrase is
// the text-form specific wrapping of a value that fails to decode.
xerrors::Error ContainerFromList(const nlohmann::json& list, std::string_view decode_phrase, Container* c) {
  Container fresh;
  for (size_t i = 0; i < list.size(); ++i) {
    const nlohmann::json& e = list[i];
    // A null element passes this test and is then reported as missing its kind. Past the kind
    // check e is therefore certain to be an object.
    if (!e.is_null() && !e.is_object()) return TextMismatch(e, "typed resource element");
    std::string kind, version;
    if (e.is_object()) {
      if (auto it = e.find("kind"); it != e.end()) {
        if (xerrors::Error err = TextField(*it, "kind", &kind)) return err;
      }
      if (auto it = e.find("version"); it != e.end()) {
        if (xerrors::Error err = TextField(*it, "version", &version)) return err;
      }
    }
    if (kind.empty()) return xerrors::Newf("element %d missing kind", i);
    if (version.empty()) return xerrors::Newf("element %d missing version", i);
    auto vit = e.find("value");
    // Only an absent value is refused here; an explicit null goes to the type's DecodeJSON.
    if (vit == e.end()) return xerrors::Newf("element %d missing value", i);
    std::unique_ptr<AnyResource> res;
    if (xerrors::Error err = NewResource(kind, version, &res)) return xerrors::Wrapf(err, "element %d: new", i);
    if (xerrors::Error err = res->DecodeJSON(*vit)) return xerrors::Wrapf(err, "element %d: %s", i, decode_phrase);
    Metadata md{kind, version, {}};
    ChunkMap chunks;
    // Chunk keys come from the CBOR of the decoded value and not from the input text, so spacing
    // or member order in the text does not reach them directly.
    if (xerrors::Error err = EncodeChunks([&](CborWriter& w) { res->EncodeCbor(w); }, &md.chunk_keys, &chunks)) {
      return xerrors::Wrapf(err, "element %d: encode", i);
    }
    // Insert merges by chunk key, so a chunk shared by several elements is stored once.
    fresh.Insert(std::move(md), std::move(chunks));
  }
  c->resources = std::move(fresh.resources);
  c->chunk_data = std::move(fresh.chunk_data);
  return {};
}

}  // namespace

xerrors::Error Container::MarshalBinary(std::string* out) const {
  CborWriter w;
  size_t total = 16;
  for (const auto& [k, v] : chunk_data) total += k.size() + v.size() + 16;
  // Only a reservation hint: a low estimate costs a reallocation and does not affect the output. A
  // 67-character chunk key with its two-byte head takes 69 bytes, within the 70 counted.
  for (const Metadata& md : resources) total += md.kind.size() + md.version.size() + 70 * md.chunk_keys.size() + 8;
  w.buffer().reserve(total);
  // Empty sections are left out, so an empty container is the single byte 0xa0. As in
  // WriteMetadata, the count must agree with the conditions below.
  w.Map(static_cast<uint64_t>(!resources.empty()) + !chunk_data.empty());
  if (!resources.empty()) {
    w.UInt(1);
    w.Array(resources.size());
    for (const Metadata& md : resources) WriteMetadata(w, md);
  }
  if (!chunk_data.empty()) {
    w.UInt(2);
    w.Map(chunk_data.size());
    // The map is ordered bytewise; the deterministic order puts shorter keys
    // first, which differs only when key lengths differ.
    std::vector<const ChunkMap::value_type*> order;
    order.reserve(chunk_data.size());
    for (const auto& e : chunk_data) order.push_back(&e);
    // For keys "aa" and "b" the map yields "aa" first, but "b" has to be written first because its
    // encoded head carries the smaller length. Sorting pointers avoids copying the chunks.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto* a, const auto* b) { return TextKeyLess(a->first, b->first); });
    for (const auto* e : order) {
      w.Text(e->first);
      w.Bytes(e->second.view());
    }
  }
  *out = std::move(w.buffer());
  return {};
}

xerrors::Error Container::UnmarshalBinary(std::string_view in) {
  // Refused before any parsing, so oversized input costs no decoding work.
  if (in.size() > kMaxDecodeSize) {
    return xerrors::Wrap(xerrors::Newf("input of %d bytes is larger than %d", in.size(), kMaxDecodeSize),
                         "CBOR unmarshal");
  }
  CborReader r(in);
  Container fresh;
  if (xerrors::Error err = ReadContainer(r, &fresh)) return xerrors::Wrap(err, "CBOR unmarshal");
  resources = std::move(fresh.resources);
  chunk_data = std::move(fresh.chunk_data);
  return {};
}

std::string Container::MarshalJSON() const {
  // The ordered type keeps members in the order they are added, so the output is stable. An empty
  // container becomes {}.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!resources.empty()) {
    // The reference is used only until the next member is added, because ordered_json keeps its
    // members in a vector that may move them.
    auto& arr = j["resources"] = nlohmann::ordered_json::array();
    for (const Metadata& md : resources) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      if (!md.kind.empty()) o["kind"] = md.kind;
      if (!md.version.empty()) o["version"] = md.version;
      if (!md.chunk_keys.empty()) o["chunkKeys"] = md.chunk_keys;
      arr.push_back(std::move(o));
    }
  }
  if (!chunk_data.empty()) {
    auto& m = j["chunkData"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : chunk_data) m[k] = core::Base64Encode(v.view());
  }
  // dump throws on strings that are not valid UTF-8, so kinds, versions and chunk keys must be
  // UTF-8 text.
  return j.dump();
}

xerrors::Error Container::UnmarshalJSON(std::string_view in) {
  nlohmann::json v;
  if (xerrors::Error err = ParseJSON(in, &v)) return err;
  // ContainerFromList replaces the contents itself once all elements have succeeded, so no fresh
  // container is needed on this path.
  if (!in.empty() && in[0] == '[') return ContainerFromList(v, "unmarshal", this);
  Container fresh;
  if (xerrors::Error err = ContainerFromJSON(v, &fresh)) return err;
  resources = std::move(fresh.resources);
  chunk_data = std::move(fresh.chunk_data);
  return {};
}

xerrors::Error Container::UnmarshalYAML(const YAML::Node* node) {
  if (node == nullptr) return xerrors::New("invoked with nil node value");
  nlohmann::json v;
  if (node->IsSequence()) {
    // YAML is turned into a JSON value first, so both text forms share the same decoders and
    // differ only in error wording.
    if (xerrors::Error err = YAMLToJSON(*node, &v)) return xerrors::Wrap(err, "decoding container elements");
    // The sequence is read as a whole into elements of text "kind" and
    // "version" and any "value" first; what does not fit that shape, in any
    // element, fails this first step.
    for (const auto& e : v) {
      if (!e.is_null() && !e.is_object()) {
        return xerrors::Wrap(TextMismatch(e, "typed resource element"), "decoding container elements");
      }
      if (e.is_null()) continue;
      // The text read here is thrown away; the pass only fixes which error wins. If the first
      // element has an unregistered kind and the second a malformed version, the second is
      // reported. ContainerFromList then reads both fields again.
      for (const char* field : {"kind", "version"}) {
        std::string text;
        if (auto it = e.find(field); it != e.end()) {
          if (xerrors::Error err = TextField(*it, field, &text))
            return xerrors::Wrap(err, "decoding container elements");
        }
      }
    }
    return ContainerFromList(v, "decode", this);
  }
  Container fresh;
  xerrors::Error err = YAMLToJSON(*node, &v);
  // Runs only if the conversion succeeded; a failure in either step gets the same wrapping.
  if (!err) err = ContainerFromJSON(v, &fresh);
  if (err) return xerrors::Wrap(err, "decoding container");
  resources = std::move(fresh.resources);
  chunk_data = std::move(fresh.chunk_data);
  return {};
}

xerrors::Error Container::GetResources(const xcontext::Context&, const std::vector<std::string>& kinds,
                                       std::vector<Metadata>* out, ChunkMap* chunks) const {
  // Cleared first, so results of an earlier call do not mix in. An empty kinds list therefore
  // yields empty outputs.
  out->clear();
  chunks->clear();
  for (const Metadata& md : resources) {
    if (std::find(kinds.begin(), kinds.end(), md.kind) == kinds.end()) continue;
    out->push_back(md);
    for (const std::string& k : md.chunk_keys) {
      auto it = chunk_data.find(k);
      // A key without data is still listed, with empty bytes, and is not an error here. Chunks
      // shared by several matching entries appear once.
      chunks->insert_or_assign(k, it == chunk_data.end() ? Bytes() : it->second);
    }
  }
  return {};
}

xerrors::Error Container::GetChunks(std::string_view kind, std::string_view version, std::vector<std::string>* keys,
                                    const ChunkMap** chunks) const {
  // Searches from the back, so when a kind and version occur twice, the entry inserted last wins.
  for (auto it = resources.rbegin(); it != resources.rend(); ++it) {
    if (it->kind == kind && it->version == version) {
      *keys = it->chunk_keys;
      *chunks = &chunk_data;
      return {};
    }
  }
  return xerrors::Newf("%w: %s/%s", ErrNotFound(), kind, version);
}

bool Container::Equal(const Container* a, const Container* b) {
  // Two null pointers are equal, and a null never equals a container.
  if (a == nullptr || b == nullptr) return a == b;
  // The order of the resources counts: the same entries in another order compare as different.
  return a->resources == b->resources && a->chunk_data == b->chunk_data;
}

bool Container::Equal(const Container* other) const {
  return Equal(this, other);
}

std::vector<std::string> Container::Schemas() const {
  std::vector<std::string> out;
  out.reserve(resources.size());
  // One name per entry in list order, repeats included; kind "a" with version "v1" gives "a.v1".
  for (const Metadata& md : resources) out.push_back(md.kind + "." + md.version);
  return out;
}

xerrors::Error Container::MarshalLogObject(xlog::ObjectEncoder& enc) const {
  xerrors::Error res_err = enc.AddArray("resources", xlog::ArrayFunc([&](xlog::ArrayEncoder& a) -> xerrors::Error {
                                          for (const Metadata& md : resources) {
                                            if (xerrors::Error err = a.AppendObject(md)) {
                                              return xerrors::Wrap(err, "encode resource element");
                                            }
                                          }
                                          return {};
                                        }));
  xerrors::Error data_err = enc.AddObject("chunkData", xlog::ObjectFunc([&](xlog::ObjectEncoder& o) {
                                            for (const auto& [k, v] : chunk_data) {
                                              // Logs the size of each chunk in place of its bytes,
                                              // which keeps values out of the log.
                                              o.AddInt64(k, static_cast<int64_t>(v.size()));
                                            }
                                            return xerrors::Error();
                                          }));
  // Both sections are attempted even if the first fails, and the errors are returned together.
  return xerrors::Join(res_err, data_err);
}

void Container::Insert(Metadata md, ChunkMap chunks) {
  // No check for an existing kind and version: the older entry stays in the list, but GetChunks
  // will find this one.
  resources.push_back(std::move(md));
  if (chunk_data.empty()) {
    chunk_data = std::move(chunks);
    return;
  }
  // Keys made by CalculateChunkKey are hashes of the content, so an entry overwritten under such a
  // key gets the same bytes. The map's keys are const, so they are copied while the data is moved.
  for (auto& [k, v] : chunks) chunk_data.insert_or_assign(k, std::move(v));
}

}  // namespace kelto::resource

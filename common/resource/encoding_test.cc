/*
 * Drives a small byte-string type through chunked encoding and back, and checks what is refused on
 * the way. A namespace-scope constant registers the type before the tests run, which the
 * list-shape and registry tests depend on. Values reach the decoder by two routes: encoded
 * straight into an Encoding, or parsed from JSON or YAML text into a Container. The failure tables
 * compare whole error texts, so a changed prefix or wrapper fails here.
 */
#include "common/resource/encoding.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <random>

#include "common/resource/textform.h"

namespace kelto::resource {
namespace {

// A resource type of the tests: one byte string, or a failing encoder.
struct Blob {
  static constexpr std::string_view kKind = "blob";
  static constexpr std::string_view kVersion = "v1";
  std::string data;
  friend bool operator==(const Blob&, const Blob&) = default;
};
// Writes a map of one entry under the number 1; DecodeCbor matches on that same number, so the two
// must change together.
void EncodeCbor(const Blob& b, CborWriter& w) {
  w.Map(1);
  w.UInt(1);
  w.Bytes(b.data);
}
// Walks the map until Next reports no more entries. Entries under other keys are skipped rather
// than refused, which keeps the reader in step for the entry after them. If key 1 is absent, *b
// keeps what it held.
xerrors::Error DecodeCbor(CborReader& r, Blob* b) {
  CborReader::Seq s;
  if (xerrors::Error err = r.EnterMap(&s)) return err;
  for (;;) {
    bool more, is_num;
    uint64_t key;
    std::string name;
    if (xerrors::Error err = r.Next(&s, &more)) return err;
    if (!more) return {};
    if (xerrors::Error err = r.ReadKey(&s, &is_num, &key, &name)) return err;
    if (xerrors::Error err = is_num && key == 1 ? r.ReadBytes(&b->data) : r.Skip()) return err;
  }
}
xerrors::Error DecodeJSON(const nlohmann::json& j, Blob* b) {
  return ForEachMember(j, "Blob", [&](const std::string& name, const nlohmann::json& v) {
    return name == "data" ? TextField(v, "data", &b->data) : xerrors::Error();
  });
}
// The comma operator runs Register for its side effect during static initialisation and then
// yields true. The name given here is the one the duplicate message quotes in the Registry test.
const bool kRegistered = (Register<Blob>("resource.Blob"), true);

std::string Random(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(ChunkKey, Form) {
  EXPECT_EQ(CalculateChunkKey(""), "v0:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string k = CalculateChunkKey("abc");
  EXPECT_EQ(k, "v0:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(EncodeChunks, ShapesOfTheKeyList) {
  struct Case {
    const char* name;
    std::string data;
    size_t want_keys;  // 0: only check the bounds
    size_t want_distinct;
  };
  // The repeated case is five times 65,536 zeros behind a 7-byte head (map 1, key 1, byte-string
  // head 5), 327,687 bytes in all. That gives five full chunks and a 7-byte tail, so 6 keys. The
  // first chunk carries the head, the next four are identical zeros sharing one key, and the tail
  // is the third distinct one.
  const Case cases[] = {
      // map head, key, byte-string head (3 bytes), 4,090 bytes: 4,097 in all.
      {"4097 bytes of CBOR", std::string(4090, 'x'), 1, 1},
      {"repeated content", std::string(5 * 65536, '\0'), 6, 3},
      {"random", Random(1 << 20, 7), 0, 0},
  };
  for (const Case& c : cases) {
    Encoding<Blob> enc;
    ASSERT_FALSE(Encode(Blob{c.data}, &enc)) << c.name;
    if (c.want_keys) {
      EXPECT_EQ(enc.keys.size(), c.want_keys) << c.name;
      EXPECT_EQ(enc.data.size(), c.want_distinct) << c.name;
    }
    size_t total = 0;
    for (size_t i = 0; i < enc.keys.size(); ++i) {
      const Bytes& b = enc.data.at(enc.keys[i]);
      EXPECT_EQ(CalculateChunkKey(b.view()), enc.keys[i]);
      // The prefix v0: takes 3 characters and the hex digits 64.
      EXPECT_EQ(enc.keys[i].size(), 67u);
      if (i + 1 < enc.keys.size()) {
        EXPECT_GE(b.size(), 4097u) << c.name;
        EXPECT_LE(b.size(), 65536u) << c.name;
      }
      total += b.size();
    }
    std::string whole;
    CborWriter w;
    EncodeCbor(Blob{c.data}, w);
    EXPECT_EQ(total, w.buffer().size()) << c.name;

    // Encoding the same value again has to give the same keys in the same order, or equal values
    // would not share chunks.
    Encoding<Blob> again;
    ASSERT_FALSE(Encode(Blob{c.data}, &again));
    EXPECT_EQ(again.keys, enc.keys) << c.name;

    Blob back;
    ASSERT_FALSE(Decode(enc, &back)) << c.name;
    EXPECT_EQ(back.data, c.data) << c.name;
  }
}

TEST(ChunkReader, ConcatenatesAndNamesTheMissingKey) {
  ChunkMap m{{"a", Bytes("12")}, {"b", Bytes()}, {"c", Bytes("3")}};
  std::unique_ptr<ChunkReader> rd;
  ASSERT_FALSE(ChunkReader::New({}, m, &rd));
  EXPECT_EQ(rd->size(), 0u);
  // Key a is listed twice and b is empty: 12, nothing, 3 and 12 again join to 12312, five bytes
  // from a single Read into a 16-byte buffer.
  ASSERT_FALSE(ChunkReader::New({"a", "b", "c", "a"}, m, &rd));
  std::string out(16, '\0');
  size_t n = 0;
  ASSERT_FALSE(rd->Read(out, &n));
  EXPECT_EQ(out.substr(0, n), "12312");
  // A missing key is reported by New, before any read, and the position counts from 0, so the
  // third key is position 2.
  EXPECT_EQ(ChunkReader::New({"a", "b", "zz"}, m, &rd).Message(), "chunk key \"zz\" at position 2 missing data");
}

TEST(Encoding, Queries) {
  Encoding<Blob> enc;
  ASSERT_FALSE(Encode(Blob{"x"}, &enc));
  std::vector<std::string> keys;
  const ChunkMap* chunks = nullptr;
  ASSERT_FALSE(enc.GetChunks("blob", "v1", &keys, &chunks));
  EXPECT_EQ(keys, enc.keys);
  xerrors::Error err = enc.GetChunks("blob", "v2", &keys, &chunks);
  EXPECT_TRUE(xerrors::Is(err, ErrNotFound()));
  EXPECT_EQ(err.Message(), "not found: resource blob/v2 not in blob/v1 encoding");

  std::vector<Metadata> res;
  ChunkMap got;
  ASSERT_FALSE(enc.GetResources(xcontext::Context(), {"agent", "blob"}, &res, &got));
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0], (Metadata{"blob", "v1", enc.keys}));
  EXPECT_EQ(got, enc.data);
  // Reusing res and got from the successful call shows that old results are cleared when no kind
  // matches.
  ASSERT_FALSE(enc.GetResources(xcontext::Context(), {"agent"}, &res, &got));
  EXPECT_TRUE(res.empty());
}

TEST(Decode, FailuresLeaveTheTargetAlone) {
  Encoding<Blob> enc;
  ASSERT_FALSE(Encode(Blob{"payload"}, &enc));
  Container with_blob;
  with_blob.Insert(Metadata{"blob", "v1", enc.keys}, enc.data);
  // Copied after the Insert, so it lists the keys of a real encoding but holds none of the chunks.
  Container missing_chunk = with_blob;
  missing_chunk.chunk_data.clear();
  Container only_other;
  only_other.resources.push_back(Metadata{"agent", "v1", {}});
  Container garbage;
  garbage.resources.push_back(Metadata{"blob", "v1", {"k"}});
  // One map entry with key 1 and a one-character text string, where DecodeCbor asks for bytes. The
  // escape \x61 ends before the x because x is not a hex digit.
  garbage.chunk_data.emplace("k", Bytes("\xa1\x01\x61x"));

  struct Case {
    const char* name;
    const Container* c;
    std::string want;
    bool not_found;
  };
  // The cases fail in the three stages of DecodeFrom in turn: finding the chunks, joining them and
  // decoding the item. The first alone must still match ErrNotFound through its wrapping.
  const Case cases[] = {
      {"no resource", &only_other, "decodable: not found: blob/v1", true},
      {"missing chunk", &missing_chunk, "chunks: chunk key \"" + enc.keys[0] + "\" at position 0 missing data", false},
      {"wrong type", &garbage, "decode: cbor: cannot unmarshal UTF-8 text string into byte string", false},
  };
  for (const Case& c : cases) {
    Blob b{"before"};
    xerrors::Error err = Decode(*c.c, &b);
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(xerrors::Is(err, ErrNotFound()), c.not_found) << c.name;
    EXPECT_EQ(b.data, "before") << c.name;
  }
  Blob b;
  ASSERT_FALSE(Decode(with_blob, &b));
  EXPECT_EQ(b.data, "payload");
}

TEST(ListShape, JSONAndYAML) {
  Container c;
  ASSERT_FALSE(c.UnmarshalJSON(R"([{"kind":"blob","version":"v1","value":{"data":"one"}},
                                  {"kind":"blob","version":"v1","value":null}])"));
  ASSERT_EQ(c.resources.size(), 2u);
  Blob b;
  ASSERT_FALSE(Decode(c, &b));
  EXPECT_EQ(b.data, "");  // the later of two equal kinds wins

  const YAML::Node n = YAML::Load("- kind: blob\n  version: v1\n  value:\n    data: one\n");
  Container y;
  ASSERT_FALSE(y.UnmarshalYAML(&n));
  ASSERT_FALSE(Decode(y, &b));
  EXPECT_EQ(b.data, "one");

  Container empty;
  ASSERT_FALSE(empty.UnmarshalJSON("[]"));
  EXPECT_TRUE(empty.resources.empty());
  EXPECT_TRUE(empty.chunk_data.empty());
}

TEST(ListShape, Refusals) {
  struct Case {
    const char* name;
    std::string json;
    std::string yaml;
    const char* want;
  };
  // Each case fills either json or yaml, and an empty json picks the YAML route below. Element
  // numbers count from 0: in the missing value case the first element is well formed and the
  // second is named as element 1.
  const Case cases[] = {
      {"missing kind", R"([{"version":"v1","value":{}}])", "", "element 0 missing kind"},
      {"missing version", R"([{"kind":"blob","value":{}}])", "", "element 0 missing version"},
      {"missing value", R"([{"kind":"blob","version":"v1","value":{}},{"kind":"blob","version":"v1"}])", "",
       "element 1 missing value"},
      {"unknown kind", R"([{"kind":"agent","version":"v2","value":{}}])", "",
       "element 0: new: resource unknown: agent/v2"},
      {"bad value", R"([{"kind":"blob","version":"v1","value":{"data":5}}])", "",
       "element 0: unmarshal: json: cannot unmarshal number into field data of type string"},
      {"yaml bad value", "", "- kind: blob\n  version: v1\n  value: {data: [1]}\n",
       "element 0: decode: json: cannot unmarshal array into field data of type string"},
      {"yaml missing value", "", "- kind: blob\n  version: v1\n", "element 0 missing value"},
      {"yaml scalar element", "", "- 5\n",
       "decoding container elements: json: cannot unmarshal number into typed resource element"},
      {"yaml kind not text", "", "- kind: [blob]\n  version: v1\n  value: {}\n",
       "decoding container elements: json: cannot unmarshal array into field kind of type string"},
      {"yaml version not text", "", "- kind: blob\n  version: {a: b}\n  value: {}\n",
       "decoding container elements: json: cannot unmarshal object into field version of type string"},
      // The whole sequence is read before any element is looked at.
      {"yaml later element misshapen", "", "- version: v1\n  value: {}\n- kind: [blob]\n",
       "decoding container elements: json: cannot unmarshal array into field kind of type string"},
  };
  for (const Case& c : cases) {
    Container got;
    got.resources.push_back(Metadata{"keep", "v1", {}});
    xerrors::Error err;
    if (!c.json.empty()) {
      err = got.UnmarshalJSON(c.json);
    } else {
      const YAML::Node n = YAML::Load(c.yaml);
      err = got.UnmarshalYAML(&n);
    }
    EXPECT_EQ(err.Message(), c.want) << c.name;
    // A refused list must leave the container as it was: the keep entry remains and nothing is
    // appended, not even the good first element of the missing value case.
    ASSERT_EQ(got.resources.size(), 1u) << c.name;
    EXPECT_TRUE(xerrors::Is(err, ErrUnknownResource()) == (std::string_view(c.name) == "unknown kind")) << c.name;
  }
}

// Plain YAML scalars resolve to numbers by their form alone, in one pass
// whatever their length: a number of 200,000 digits once exhausted the stack.
TEST(YAMLScalars, NumbersOfAnyLength) {
  const std::string digits(200'000, '7');
  struct Case {
    std::string scalar;
    nlohmann::json want;
  };
  const Case cases[] = {
      {"12", 12},
      {"-0.5e+3", -500.0},
      {"0", 0},
      {"01", "01"},
      {"1e", "1e"},
      {"+-1", "+-1"},
      {"0x1f", "0x1f"},
      {"12abc", "12abc"},
      // Too large for any number: text, as when the number does not parse.
      {digits, digits},
      {"-" + digits + "e" + digits, "-" + digits + "e" + digits},
      {"0." + digits, 0.7777777777777778},
  };
  for (const Case& c : cases) {
    nlohmann::json got;
    ASSERT_FALSE(YAMLToJSON(YAML::Load("v: " + c.scalar), &got)) << c.scalar.substr(0, 20);
    EXPECT_EQ(got["v"], c.want) << c.scalar.substr(0, 20);
  }

  // Through a container's list shape, into a text field.
  const YAML::Node n = YAML::Load("- kind: blob\n  version: v1\n  value: {data: " + digits + "}\n");
  Container y;
  ASSERT_FALSE(y.UnmarshalYAML(&n));
  Blob b;
  ASSERT_FALSE(Decode(y, &b));
  // The digits arrive as text because they fit no number; a JSON number in this field would be
  // refused, as the bad value case shows.
  EXPECT_EQ(b.data, digits);
}

TEST(Registry, NewResourceAndDuplicates) {
  std::unique_ptr<AnyResource> r;
  ASSERT_FALSE(NewResource("blob", "v1", &r));
  EXPECT_TRUE(xerrors::Is(NewResource("blob", "v9", &r), ErrUnknownResource()));
  // EXPECT_DEATH runs the statement in a child process, so the registry of this one is untouched.
  // The message names the first registration, resource.Blob, and not the rejected other.Blob.
  EXPECT_DEATH(Register<Blob>("other.Blob"), "resource blob/v1 already registered for type resource.Blob");
}

}  // namespace
}  // namespace kelto::resource

/*
 * Pins down the container's encodings and queries by building small containers, encoding or
 * decoding them and comparing the result with exact bytes, text or error messages. Most encoding
 * tests share one fixture resource, whose expected form is assembled by hand from the same key
 * string, so fixture and literals must change together. Binary cases run from strict output to
 * lenient input and then to refusals; text and log cases follow the same fixture through JSON,
 * YAML and a captured log line. Refusal tests decode into an already filled container, so that a
 * partial write would show up as a difference.
 */
#include "common/resource/container.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "common/resource/cbor.h"
#include "common/xlog/logger.h"
#include "common/xlog/sink.h"

namespace kelto::resource {
namespace {

using namespace std::string_literals;

// Both keys are 67 bytes long (3 + 64), which is the length that the TextHead(67) calls below
// encode. Changing the prefix or the fill count breaks those byte strings.
const std::string kKeyA = "v0:" + std::string(64, 'a');
const std::string kKeyB = "v0:" + std::string(64, 'b');

// Iterating as unsigned char matters: with a signed char, a byte such as 0xa2 would be negative
// and b[c >> 4]-style indexing would read before the digit table.
std::string Hex(std::string_view b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) out += std::string{d[c >> 4], d[c & 15]};
  return out;
}

// The short form holds the length in the head byte, so 2 gives 62. From 24 on, 0x78 is followed by
// one length byte, so 67 gives 78 43.
std::string TextHead(size_t n) {  // text string head for n < 256
  return n < 24 ? std::string(1, static_cast<char>(0x60 + n)) : "\x78"s + static_cast<char>(n);
}

// The two chunk bytes reappear in each expected form: 42 01 02 in CBOR, "AQI=" in Base64 and the
// size 2 in the log.
Container OneResource() {
  Container c;
  c.resources.push_back(Metadata{"agent", "v1", {kKeyA}});
  c.chunk_data.emplace(kKeyA, Bytes("\x01\x02"s));
  return c;
}

TEST(ContainerBinary, GoldenBytes) {
  std::string out;
  ASSERT_FALSE(Container().MarshalBinary(&out));
  EXPECT_EQ(Hex(out), "a0");

  // {1: [{1: "agent", 2: "v1", 3: [K]}], 2: {K: h'0102'}}
  const std::string want =
      "\xa2\x01\x81\xa3\x01\x65"
      "agent"
      "\x02\x62"
      "v1"
      "\x03\x81"s +
      TextHead(67) + kKeyA + "\x02\xa1"s + TextHead(67) + kKeyA + "\x42\x01\x02"s;
  // The string still holds "a0" from the empty container, so this also requires MarshalBinary to
  // replace the output rather than append to it.
  ASSERT_FALSE(OneResource().MarshalBinary(&out));
  EXPECT_EQ(Hex(out), Hex(want));

  // Empty fields of a resource are left out.
  Container bare;
  // With kind and chunk keys empty, the resource shrinks to a one-entry map, a1 02 62 "v1". The
  // container's own map likewise has one entry, since it holds no chunks.
  bare.resources.push_back(Metadata{"", "v1", {}});
  ASSERT_FALSE(bare.MarshalBinary(&out));
  EXPECT_EQ(Hex(out), "a10181a10262" + Hex("v1"));
}

// The chunk map iterates "aa" before "b", so writing it in iteration order would fail here.
// Encoded, the keys are 62 61 61 and 61 62, and the bytewise comparison puts 61 first.
TEST(ContainerBinary, KeyOrderIsThatOfTheEncodedKeys) {
  // "b" sorts before "aa": a shorter text key has the smaller head.
  Container one, two;
  one.chunk_data.emplace("aa", Bytes("2"));
  one.chunk_data.emplace("b", Bytes("1"));
  two.chunk_data.emplace("b", Bytes("1"));
  two.chunk_data.emplace("aa", Bytes("2"));
  std::string a, b;
  ASSERT_FALSE(one.MarshalBinary(&a));
  ASSERT_FALSE(two.MarshalBinary(&b));
  EXPECT_EQ(Hex(a),
            "a102a2"
            "6162"
            "4131"
            "626161"
            "4132");
  EXPECT_EQ(a, b);
}

TEST(ContainerBinary, DecodingIsPermissive) {
  const Container want = OneResource();
  const std::string k = TextHead(67) + kKeyA;
  struct Case {
    const char* name;
    std::string in;
  };
  // Literals are split after escapes such as \x65 because a following "a" would be read as another
  // hex digit. The s suffix keeps embedded zero bytes, which would otherwise end the string. The
  // indefinite case also puts chunk data ahead of resources and joins "ag" and "ent" into one
  // kind, while the long-head case spells small numbers in up to eight bytes, so neither order nor
  // head width may affect the result.
  const Case cases[] = {
      {"deterministic",
       "\xa2\x01\x81\xa3\x01\x65"
       "agent"
       "\x02\x62"
       "v1"
       "\x03\x81"s +
           k + "\x02\xa1"s + k + "\x42\x01\x02"s},
      {"indefinite maps, arrays and strings", "\xbf\x02\xbf"s + k +
                                                  "\x5f\x41\x01\x41\x02\xff"
                                                  "\xff"
                                                  "\x01\x9f\xbf\x03\x9f"s +
                                                  k +
                                                  "\xff\x01\x7f\x62"
                                                  "ag"
                                                  "\x63"
                                                  "ent"
                                                  "\xff\x02\x62"
                                                  "v1"
                                                  "\xff\xff\xff"s},
      {"long heads",
       "\xb9\x00\x02\x18\x01\x9a\x00\x00\x00\x01\xa3\x19\x00\x01\x65"
       "agent"
       "\x1b\0\0\0\0\0\0\0\x02"s +
           "\x62v1\x03\x81"s + k + "\x02\xa1"s + k + "\x5a\x00\x00\x00\x02\x01\x02"s},
      {"unknown keys and tags",
       "\xa4\x07\x82\x01\xfb\x40\x09\x21\xfb\x54\x44\x2d\x18\x63"
       "odd"
       "\xf6\x01\x81\xa4\x01\x65"
       "agent"
       "\x02\x62"
       "v1"
       "\x09\xa0\x03\x81"s +
           k + "\x02\xc1\xa1"s + k + "\xd8\x18\x42\x01\x02"s},
  };
  for (const Case& c : cases) {
    Container got;
    xerrors::Error err = got.UnmarshalBinary(c.in);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_TRUE(got.Equal(&want)) << c.name;
  }
}

TEST(ContainerBinary, MalformedInputIsRefusedAndLeavesTheContainerAlone) {
  // Two hundred one-element arrays around a single integer, well past the limit of 64. The case
  // places them under the unknown key 7, so the depth limit must hold for skipped values too.
  std::string deep = std::string(200, '\x81') + "\x01";
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  };
  // Messages carry the path to the failing field, as in "resources: kind:". Duplicates are judged
  // by value, so 01 and 18 01 are both key 1, and unknown keys count as well. The oversized length
  // claims 2^36 array elements with nothing after it and must end as a plain unexpected EOF.
  const Case cases[] = {
      {"empty", "", "CBOR unmarshal: cbor: unexpected EOF"},
      {"truncated",
       "\xa1\x01\x81\xa1\x01\x65"
       "age"s,
       "CBOR unmarshal: resources: kind: cbor: unexpected EOF"},
      {"repeated key", "\xa2\x01\x80\x01\x80"s, "CBOR unmarshal: cbor: found duplicate map key 1"},
      {"repeated key, longer head", "\xa2\x01\x80\x18\x01\x80"s, "CBOR unmarshal: cbor: found duplicate map key 1"},
      {"repeated chunk key", "\xa1\x02\xa2\x61x\x40\x61x\x40"s,
       "CBOR unmarshal: chunkData: cbor: found duplicate map key \"x\""},
      {"repeated unknown text key", "\xa2\x61q\x01\x61q\x02"s, "CBOR unmarshal: cbor: found duplicate map key \"q\""},
      {"chunk as text", "\xa1\x02\xa1\x61x\x61y"s,
       "CBOR unmarshal: chunkData: cbor: cannot unmarshal UTF-8 text string into byte string"},
      {"chunk key not text", "\xa1\x02\xa1\x01\x40"s,
       "CBOR unmarshal: chunkData: cbor: cannot unmarshal positive integer into chunk key of type string"},
      {"resources not a list", "\xa1\x01\xa0"s, "CBOR unmarshal: resources: cbor: cannot unmarshal map into array"},
      {"kind not text", "\xa1\x01\x81\xa1\x01\x01"s,
       "CBOR unmarshal: resources: kind: cbor: cannot unmarshal positive integer into text string"},
      {"invalid UTF-8", "\xa1\x01\x81\xa1\x01\x62\xc3\x28"s,
       "CBOR unmarshal: resources: kind: cbor: invalid UTF-8 string"},
      {"top level not a map", "\x80"s, "CBOR unmarshal: cbor: cannot unmarshal array into map"},
      {"nesting too deep", "\xa1\x07"s + deep, "CBOR unmarshal: cbor: exceeded max nested level 64"},
      {"length beyond input", "\xa1\x01\x9b\x00\x00\x00\x10\x00\x00\x00\x00"s,
       "CBOR unmarshal: resources: cbor: unexpected EOF"},
      {"reserved head", "\xa1\x07\x1c"s, "CBOR unmarshal: cbor: invalid additional information 28 for type 0"},
      {"break outside", "\xa1\x07\xff"s, "CBOR unmarshal: cbor: unexpected \"break\" code"},
      {"mixed indefinite string", "\xa1\x01\x81\xa1\x01\x7f\x41x\xff"s,
       "CBOR unmarshal: resources: kind: cbor: wrong element type 2 for indefinite-length UTF-8 text string"},
  };
  for (const Case& c : cases) {
    Container got = OneResource();
    xerrors::Error err = got.UnmarshalBinary(c.in);
    EXPECT_EQ(err.Message(), c.want) << c.name;
    // The cast turns the temporary into something whose address can be taken. It lives until the
    // end of the full expression, which covers the call to Equal but nothing later.
    EXPECT_TRUE(got.Equal(&(const Container&)OneResource())) << c.name;
  }
}

TEST(Container, Queries) {
  Container c;
  c.resources = {Metadata{"agent", "v1", {kKeyA}}, Metadata{"workloadconfig", "v1", {kKeyB}},
                 Metadata{"agent", "v1", {kKeyB, kKeyB}}};
  c.chunk_data.emplace(kKeyA, Bytes("a"));

  std::vector<std::string> keys;
  const ChunkMap* chunks = nullptr;
  ASSERT_FALSE(c.GetChunks("agent", "v1", &keys, &chunks));
  EXPECT_EQ(keys, (std::vector<std::string>{kKeyB, kKeyB}));  // the later one wins
  // The map is handed out by pointer to the container's own member, not copied.
  EXPECT_EQ(chunks, &c.chunk_data);

  // The sentinel is found through the wrapping, while the message adds the kind and version that
  // were asked for.
  xerrors::Error err = c.GetChunks("agent", "v2", &keys, &chunks);
  EXPECT_TRUE(xerrors::Is(err, ErrNotFound()));
  EXPECT_EQ(err.Message(), "not found: agent/v2");

  std::vector<Metadata> res;
  ChunkMap got;
  ASSERT_FALSE(c.GetResources(xcontext::Context(), {"workloadconfig"}, &res, &got));
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].kind, "workloadconfig");
  ASSERT_EQ(got.size(), 1u);  // referenced but lacking: empty bytes
  EXPECT_TRUE(got.at(kKeyB).empty());

  // Both outputs still hold the previous result, so a query that matches nothing must clear them.
  ASSERT_FALSE(c.GetResources(xcontext::Context(), {"other"}, &res, &got));
  EXPECT_TRUE(res.empty());
  EXPECT_TRUE(got.empty());

  // Repeated kinds are kept, one entry per resource.
  EXPECT_EQ(c.Schemas(), (std::vector<std::string>{"agent.v1", "workloadconfig.v1", "agent.v1"}));
  EXPECT_TRUE(Container().Schemas().empty());
}

TEST(Container, EqualityAndClones) {
  Container a = OneResource();
  // The two containers hold the same resources in opposite order, and that alone makes them
  // unequal.
  Container reordered;
  reordered.resources = {Metadata{"x", "v1", {}}, a.resources[0]};
  Container swapped;
  swapped.resources = {a.resources[0], Metadata{"x", "v1", {}}};
  EXPECT_FALSE(reordered.Equal(&swapped));
  EXPECT_TRUE(Container::Equal(nullptr, nullptr));
  EXPECT_FALSE(Container::Equal(&a, nullptr));
  EXPECT_TRUE(Container().Equal(&(const Container&)Container()));
  Container empty_bytes = a;
  // One chunk has a null data pointer and the other points to a zero-length string. Comparison
  // goes through the views, so only length and content count.
  empty_bytes.chunk_data[kKeyA] = Bytes();
  Container absent_bytes = a;
  absent_bytes.chunk_data[kKeyA] = Bytes(std::string());
  EXPECT_TRUE(empty_bytes.Equal(&absent_bytes));
  EXPECT_FALSE(empty_bytes.Equal(&a));

  auto clone = a.ShallowClone();
  EXPECT_TRUE(clone->Equal(&a));
  EXPECT_EQ(clone->chunk_data.at(kKeyA).view().data(), a.chunk_data.at(kKeyA).view().data());  // shared bytes
  // Editing the clone's key list and map must leave the original alone, since only the chunk bytes
  // are shared.
  clone->resources[0].chunk_keys.push_back(kKeyB);
  clone->chunk_data.erase(kKeyA);
  EXPECT_EQ(a.resources[0].chunk_keys.size(), 1u);
  EXPECT_EQ(a.chunk_data.size(), 1u);
}

TEST(ContainerText, ObjectShapeInJSONAndYAML) {
  const Container c = OneResource();
  EXPECT_EQ(Container().MarshalJSON(), "{}");
  const std::string json = c.MarshalJSON();
  // The text is compared exactly, so member order and the absence of whitespace are part of the
  // expectation. Bytes 01 02 become "AQI=", with one padding character.
  EXPECT_EQ(json, R"({"resources":[{"kind":"agent","version":"v1","chunkKeys":[")" + kKeyA + R"("]}],"chunkData":{")" +
                      kKeyA + R"(":"AQI="}})");
  Container back;
  ASSERT_FALSE(back.UnmarshalJSON(json));
  EXPECT_TRUE(back.Equal(&c));

  const YAML::Node node = YAML::Load("resources:\n- kind: agent\n  version: v1\n  chunkKeys: [\"" + kKeyA +
                                     "\"]\n  extra: ignored\nchunkData:\n  \"" + kKeyA + "\": AQI=\n");
  Container from_yaml;
  ASSERT_FALSE(from_yaml.UnmarshalYAML(&node));
  EXPECT_TRUE(from_yaml.Equal(&c));
}

TEST(ContainerText, RefusalsLeaveTheContainerAlone) {
  struct Case {
    const char* name;
    std::string json;  // empty: use yaml
    std::string yaml;
    const char* want;
  };
  // In "AQ=I" the padding starts at index 2, so the first illegal byte is the "I" at index 3. YAML
  // errors carry the "decoding container:" prefix and JSON errors do not. A null expected message
  // means that only failure is checked, not the wording.
  const Case cases[] = {
      {"bad base64", R"({"chunkData":{"k":"AQ=I"}})", "", "illegal base64 data at input byte 3"},
      {"repeated member", R"({"resources":[],"resources":[]})", "", "json: duplicate member \"resources\""},
      {"wrong type", R"({"resources":{}})", "",
       "json: cannot unmarshal object into field resources of type []Metadata"},
      {"not JSON", R"({"resources":)", "", nullptr},
      {"yaml repeated key", "", "chunkData: {}\nchunkData: {}\n",
       "decoding container: yaml: mapping key \"chunkData\" already defined"},
      {"yaml bad base64", "", "chunkData:\n  k: '%%%'\n", "decoding container: illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    Container got = OneResource();
    xerrors::Error err;
    if (!c.json.empty()) {
      err = got.UnmarshalJSON(c.json);
    } else {
      // Loading accepts the repeated key and keeps both entries; the refusal comes from
      // UnmarshalYAML.
      const YAML::Node n = YAML::Load(c.yaml);
      err = got.UnmarshalYAML(&n);
    }
    ASSERT_TRUE(err) << c.name;
    if (c.want) {
      EXPECT_EQ(err.Message(), c.want) << c.name;
    }
    EXPECT_TRUE(got.Equal(&(const Container&)OneResource())) << c.name;
  }
  Container c;
  EXPECT_EQ(c.UnmarshalYAML(nullptr).Message(), "invoked with nil node value");
  // The nesting sits under an unknown member, so even ignored JSON counts towards the depth limit.
  std::string deep = std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(c.UnmarshalJSON("{\"x\":" + deep + "}").Message(), "json: exceeded max depth of 64");
}

TEST(ContainerText, YAMLAliasesCannotInflateWithoutBound) {
  // Each level doubles the node count through aliases.
  std::string doc = "a0: &a0 [x, x]\n";
  // Level i expands to 2^(i+1) scalars: a1 has 4, and a19 alone has 1,048,576, already above
  // kMaxTextNodes. The document itself stays at 30 short lines, so the bound must count nodes
  // after expansion, not text size.
  for (int i = 1; i < 30; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
           std::to_string(i - 1) + "]\n";
  }
  const YAML::Node n = YAML::Load(doc);
  Container c;
  EXPECT_EQ(c.UnmarshalYAML(&n).Message(), "decoding container: yaml: document is too large");
}

TEST(Container, LogFormCarriesSizesNotBytes) {
  auto sink = std::make_shared<xlog::CaptureSink>();
  xlog::Options o;
  o.sink = sink;
  xlog::ContextLogger log = xlog::New(o);
  Container c = OneResource();
  log.Info(xcontext::Context(), "m", {xlog::Object("container", c)});
  const auto line = nlohmann::json::parse(sink->Lines().at(0));
  // Parsed values are compared, so member order does not matter here. The chunk's entry is the
  // number 2, its size, where the JSON form would have "AQI=".
  EXPECT_EQ(line["container"], nlohmann::json::parse(R"({"resources":[{"kind":"agent","version":"v1","chunkKeys":[")" +
                                                     kKeyA + R"("]}],"chunkData":{")" + kKeyA + R"(":2}})"));
}

}  // namespace
}  // namespace kelto::resource

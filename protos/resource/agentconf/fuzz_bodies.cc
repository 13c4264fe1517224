/*
 * Runs the same bytes through a binary reader and then a JSON reader, each filling a target that
 * starts as a non-empty sentinel. After a refusal the target must still equal the sentinel; after
 * an acceptance the value is encoded, decoded into an empty target and checked again. The first
 * broken property is returned at once, so the JSON half runs only when the binary half held.
 */
#include "protos/resource/agentconf/fuzz_bodies.h"

#include "common/resource/container.h"
#include "protos/resource/agentconf/v1.h"

namespace kelto::agentconf::fuzz {
namespace {

// Holds one resource and its chunk, so a reader that empties or half fills its target before
// refusing is noticed; an empty container would hide the former.
resource::Container Sentinel() {
  resource::Container c;
  c.resources.push_back(resource::Metadata{"sentinel", "v0", {"k"}});
  c.chunk_data.emplace("k", resource::Bytes("x"));
  return c;
}

V1 SentinelV1() {
  V1 v;
  v.config_version = "sentinel";
  v.workload_attestation.emplace().linux.emplace().enabled = false;
  return v;
}

// substr stops at the end of s, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

}  // namespace

std::string CheckContainer(std::string_view data) {
  const resource::Container sentinel = Sentinel();
  resource::Container c = sentinel;
  if (xerrors::Error err = c.UnmarshalBinary(data)) {
    if (!c.Equal(&sentinel)) return "a refused binary input changed the container";
    if (!StartsWith(err.Message(), "CBOR unmarshal: ")) return "binary refusal without its context: " + err.Message();
  } else {
    std::string once, twice;
    if (c.MarshalBinary(&once)) return "an accepted container did not encode";
    resource::Container back;
    if (xerrors::Error e = back.UnmarshalBinary(once)) return "own encoding refused: " + e.Message();
    if (!back.Equal(&c)) return "own encoding read back different";
    if (back.MarshalBinary(&twice) || twice != once) return "encoding is not deterministic";
  }

  resource::Container j = sentinel;
  if (j.UnmarshalJSON(data)) {
    if (!j.Equal(&sentinel)) return "a refused JSON input changed the container";
  } else {
    resource::Container back;
    if (xerrors::Error e = back.UnmarshalJSON(j.MarshalJSON())) return "own JSON refused: " + e.Message();
    if (!back.Equal(&j)) return "own JSON read back different";
  }
  return {};
}

std::string CheckV1(std::string_view data) {
  const V1 sentinel = SentinelV1();
  V1 v = sentinel;
  if (UnmarshalCbor(data, &v)) {
    if (v != sentinel) return "a refused CBOR input changed the record";
  } else {
    const std::string once = MarshalCbor(v);
    V1 back;
    if (xerrors::Error e = UnmarshalCbor(once, &back)) return "own encoding refused: " + e.Message();
    // Compares bytes, not records, because encoding leaves out an empty list: a decoded filters []
    // is written as nothing and reads back as absent, so the records differ while their bytes
    // agree.
    if (MarshalCbor(back) != once) return "encoding of a decoded record is not stable";
  }
  V1 j = sentinel;
  if (UnmarshalJSON(data, &j)) {
    if (j != sentinel) return "a refused JSON input changed the record";
  } else {
    // The JSON record is checked through its CBOR encoding.
    const std::string once = MarshalCbor(j);
    V1 back;
    if (xerrors::Error e = UnmarshalCbor(once, &back)) return "encoding of a JSON record refused: " + e.Message();
    if (MarshalCbor(back) != once) return "encoding of a JSON record is not stable";
  }
  return {};
}

}  // namespace kelto::agentconf::fuzz

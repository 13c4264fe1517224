/*
 * Connects the agent configuration record to the shared record codec and to the resource registry.
 * The stream-level functions hand the field walk to that codec, while the whole-input functions
 * parse, decode into a fresh record and move it to the caller last.
 */
#include "protos/resource/agentconf/v1.h"

#include <nlohmann/json.hpp>

#include "protos/resource/commonconf/codec.h"

namespace kelto::agentconf {

namespace {
// The kind registry learns the record at start, before anything is pulled.
const bool kRegistered = [] {
  resource::Register<V1>("agentconf.V1");
  return true;
}();
}  // namespace

void EncodeCbor(const V1& v, resource::CborWriter& w) {
  commonconf::codec::PutRecord(w, v);
}

xerrors::Error DecodeCbor(resource::CborReader& r, V1* out) {
  (void)kRegistered;
  return commonconf::codec::GetRecord(r, out);
}

xerrors::Error DecodeJSON(const nlohmann::json& j, V1* out) {
  return commonconf::codec::GetTextRecord(j, out);
}

std::string MarshalCbor(const V1& v) {
  resource::CborWriter w;
  EncodeCbor(v, w);
  return std::move(w.buffer());
}

xerrors::Error UnmarshalCbor(std::string_view in, V1* out) {
  // Checked before the reader is built, so an oversized input costs no decoding.
  if (in.size() > resource::kMaxDecodeSize) return xerrors::New("cbor: input is too large");
  resource::CborReader r(in);
  // Decoding into a fresh record leaves *out untouched on an error, and on success resets fields
  // the input doesn't mention instead of merging with old values.
  V1 fresh;
  if (xerrors::Error err = DecodeCbor(r, &fresh)) return err;
  *out = std::move(fresh);
  return {};
}

xerrors::Error UnmarshalJSON(std::string_view in, V1* out) {
  nlohmann::json j;
  if (xerrors::Error err = resource::ParseJSON(in, &j)) return err;
  V1 fresh;
  if (xerrors::Error err = DecodeJSON(j, &fresh)) return err;
  *out = std::move(fresh);
  return {};
}

xerrors::Error UnmarshalYAML(const YAML::Node& node, V1* out) {
  nlohmann::json j;
  if (xerrors::Error err = resource::YAMLToJSON(node, &j)) return err;
  V1 fresh;
  if (xerrors::Error err = DecodeJSON(j, &fresh)) return err;
  *out = std::move(fresh);
  return {};
}

}  // namespace kelto::agentconf

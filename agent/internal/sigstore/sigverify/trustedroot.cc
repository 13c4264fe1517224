/*
 * Turns the JSON text of a trusted root into a TrustedRoot with its keys and certificates already
 * decoded, and looks up transparency logs in it by key ID. ParseTrustedRoot checks the outer
 * document, then gives each of the four lists to ParseList, which runs ParseLog or ParseCA on the
 * elements. Those two share Bytes for Base64 fields and ParseRange for validity periods. One bad
 * element fails the whole document.
 */
#include "agent/internal/sigstore/sigverify/trustedroot.h"

#include <nlohmann/json.hpp>

namespace kelto::sigstore::sigverify {
namespace {

using json = nlohmann::json;

// The end is optional: a missing or null end leaves out->end unset, which TimeRange::Contains
// treats as open-ended. An end that is present but unreadable is an error, so a bad limit never
// turns into no limit.
xerrors::Error ParseRange(const json& j, TimeRange* out) {
  if (!j.is_object()) return xerrors::New("validFor is not an object");
  auto s = j.find("start");
  if (s == j.end() || !s->is_string() || !ParseRFC3339(s->get<std::string>(), &out->start)) {
    return xerrors::New("validFor has no valid start");
  }
  if (auto e = j.find("end"); e != j.end() && !e->is_null()) {
    int64_t end = 0;
    if (!e->is_string() || !ParseRFC3339(e->get<std::string>(), &end))
      return xerrors::New("validFor has an invalid end");
    out->end = end;
  }
  return {};
}

xerrors::Error Bytes(const json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string() || !Base64Decode(it->get<std::string>(), out)) {
    return xerrors::Newf("%s is missing or not Base64", key);
  }
  return {};
}

xerrors::Error ParseLog(const json& j, TransparencyLog* out) {
  if (!j.is_object()) return xerrors::New("log is not an object");
  if (auto u = j.find("baseUrl"); u != j.end() && u->is_string()) out->base_url = u->get<std::string>();
  auto pk = j.find("publicKey");
  if (pk == j.end() || !pk->is_object()) return xerrors::New("log has no public key");
  std::string der;
  if (auto err = Bytes(*pk, "rawBytes", &der)) return xerrors::Wrap(err, "log public key");
  out->key = ParsePublicKeyDER(der);
  if (!out->key) return xerrors::New("log public key is not a valid DER public key");
  auto vf = pk->find("validFor");
  if (vf == pk->end()) return xerrors::New("log public key has no validity period");
  if (auto err = ParseRange(*vf, &out->valid_for)) return xerrors::Wrap(err, "log public key");
  auto id = j.find("logId");
  if (id == j.end() || !id->is_object()) return xerrors::New("log has no logId");
  if (auto err = Bytes(*id, "keyId", &out->key_id)) return xerrors::Wrap(err, "logId");
  return {};
}

xerrors::Error ParseCA(const json& j, CertificateAuthority* out) {
  if (!j.is_object()) return xerrors::New("authority is not an object");
  if (auto u = j.find("uri"); u != j.end() && u->is_string()) out->uri = u->get<std::string>();
  auto chain = j.find("certChain");
  if (chain == j.end() || !chain->is_object()) return xerrors::New("authority has no certChain");
  auto certs = chain->find("certificates");
  if (certs == chain->end() || !certs->is_array() || certs->empty())
    return xerrors::New("authority has no certificates");
  // Certificates keep their document order, which the chain field depends on; the order itself is
  // not checked here.
  for (const auto& c : *certs) {
    if (!c.is_object()) return xerrors::New("certificate is not an object");
    std::string der;
    if (auto err = Bytes(c, "rawBytes", &der)) return xerrors::Wrap(err, "certificate");
    auto cert = ParseCertDER(der);
    if (!cert) return xerrors::New("certificate is not valid DER");
    out->chain.push_back(std::move(cert));
  }
  auto vf = j.find("validFor");
  if (vf == j.end()) return xerrors::New("authority has no validity period");
  return ParseRange(*vf, &out->valid_for);
}

template <class T, class F>
xerrors::Error ParseList(const json& j, const char* key, std::vector<T>* out, F parse) {
  auto it = j.find(key);
  // A missing or null list counts as empty, so a root without, say, ctlogs still parses.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return xerrors::Newf("%s is not a list", key);
  for (const auto& e : *it) {
    T v;
    if (auto err = parse(e, &v)) return xerrors::Wrapf(err, "%s", key);
    out->push_back(std::move(v));
  }
  return {};
}

}  // namespace

// Searches tlogs only, not ctlogs, and the first match wins. The result points into the vector, so
// it is valid only while this TrustedRoot lives and its tlogs stay unchanged; an unknown ID gives
// null.
const TransparencyLog* TrustedRoot::FindTLog(std::string_view key_id) const {
  for (const auto& l : tlogs) {
    if (l.key_id == key_id) return &l;
  }
  return nullptr;
}

xerrors::Error ParseTrustedRoot(std::string_view text, TrustedRoot* out) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line tests.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return xerrors::New("trusted root is not a JSON object");
  if (auto mt = j.find("mediaType"); mt != j.end()) {
    // rfind with position 0 is a prefix test, so any version suffix after the name passes. A
    // document with no mediaType at all is accepted too.
    if (!mt->is_string() || mt->get<std::string>().rfind("application/vnd.dev.sigstore.trustedroot", 0) != 0) {
      return xerrors::New("trusted root has an unsupported media type");
    }
  }
  // Filled locally and moved out at the end, so a failure leaves *out as it was.
  TrustedRoot r;
  if (auto err = ParseList(j, "tlogs", &r.tlogs, ParseLog)) return err;
  if (auto err = ParseList(j, "ctlogs", &r.ctlogs, ParseLog)) return err;
  if (auto err = ParseList(j, "certificateAuthorities", &r.certificate_authorities, ParseCA)) return err;
  if (auto err = ParseList(j, "timestampAuthorities", &r.timestamp_authorities, ParseCA)) return err;
  *out = std::move(r);
  return {};
}

}  // namespace kelto::sigstore::sigverify

/*
 * Turns one byte string into one decoder run and reports the first broken property as text.
 * CheckInput takes the selector byte off the front and hands the rest to a decoder; selectors 0 to
 * 3 go through CheckAnswer, which wraps it as a challenge to an attestor built on real keys. Those
 * attestors live in one Keys object that K makes on first use and later inputs share. A decoder
 * that refuses its input with an error normally counts as a pass, so the checks bear mainly on
 * accepted input.
 */
#include "agent/internal/loginattestor/fuzz/fuzz_bodies.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "agent/internal/loginattestor/agentextension/fuzz_bodies.h"
#include "agent/internal/loginattestor/httpdns/fuzz_bodies.h"
#include "agent/internal/loginattestor/sshpop/sshpop.h"
#include "agent/internal/loginattestor/statickey/statickey.h"
#include "agent/internal/loginattestor/x509pop/x509pop.h"
#include "agent/internal/loginattestor/attestorconfig/attestorconfig.h"
#include "common/pemutil/pem.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::loginattestor::fuzz {
namespace {

namespace s = ::com::kelto::agent::v1::session;
using nlohmann::json;

// Takes ownership of raw, so a key generator's result can be passed straight in; a failed
// generation arrives as null and aborts here.
std::string WriteKey(const std::string& dir, const std::string& name, EVP_PKEY* raw) {
  const pemutil::EvpPkeyPtr k(raw);
  std::string pem;
  if (!k || pemutil::EncodePKCS8PrivateKey(k.get(), &pem)) std::abort();
  const std::string path = dir + "/" + name;
  // The temporary stream closes at the end of this statement, so the file is written out before an
  // attestor's New is given its path.
  std::ofstream(path) << pem;
  return path;
}

// Keys in a private directory, made once per process.
struct Keys {
  std::shared_ptr<loginattestor::LoginAttestor> static_key, x509_rsa, x509_ec, ssh;
  std::string dir;
  ~Keys() { std::filesystem::remove_all(dir); }
  Keys() {
    // mkdtemp writes the generated name over the Xs, so this has to be a writable array.
    char tmpl[] = "/tmp/kelto-attest-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    xlog::ContextLogger log;
    const std::string ed = WriteKey(dir, "ed.key", EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    // The call is variadic and reads the RSA bit count as a size_t, hence the explicit type; a
    // plain int could be read at the wrong width.
    const std::string rsa = WriteKey(dir, "rsa.key", EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
    const std::string ec = WriteKey(dir, "ec.key", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    // The answers read only the key; the certificate path just has to exist.
    if (statickey::New(&log, {{"privateKeyPath", ed}}, &static_key) ||
        x509pop::New(&log, {{"privateKeyPath", rsa}, {"certificatePath", rsa}}, &x509_rsa) ||
        x509pop::New(&log, {{"privateKeyPath", ec}, {"certificatePath", ec}}, &x509_ec) ||
        sshpop::New(&log, {{"hostKeyPath", ec}}, &ssh)) {
      std::abort();
    }
  }
};

Keys& K() {
  static Keys k;
  return k;
}

// Validate accepts everything, which leaves the decoding of the six bound fields as the source of
// errors in selector 4.
struct Settings {
  std::string Text;
  std::vector<std::string> List;
  int64_t Int = 0;
  bool Bool = false;
  std::chrono::nanoseconds Duration{0};
  std::map<std::string, std::string> Map;
  void Bind(attestorconfig::Binder& b) {
    b.Text("text", &Text);
    b.TextList("list", &List);
    b.Int("int", &Int);
    b.Bool("bool", &Bool);
    b.Duration("duration", &Duration);
    b.TextMap("map", &Map);
  }
  xerrors::Error Validate() const { return {}; }
};

// Type and version are set to values the attestor expects, so the fuzzed bytes get as far as the
// payload decoder. An error from the attestor returns "" at once; only an answer is examined
// further.
std::string CheckAnswer(const std::shared_ptr<loginattestor::LoginAttestor>& a, const std::string& type,
                        std::string_view payload, std::initializer_list<const char*> members) {
  s::Challenge c;
  c.set_type(type);
  c.mutable_data()->set_version("1.0");
  c.mutable_data()->set_data(std::string(payload));
  s::ChallengeResponse r;
  if (a->RespondToChallenge(xcontext::Context::Background(), c, &r)) return "";
  if (r.type() != type || r.data().version() != "1.0") return "answer of the wrong type or version";
  // The ordered variant keeps members in the order they were written. The plain json type sorts
  // them by name, and the dump below would then differ from a correct answer.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(r.data().data(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "answer is not a JSON object";
  if (j.dump() != r.data().data()) return "answer is not compact JSON";
  for (const char* m : members) {
    if (!j.contains(m)) return std::string("answer lacks ") + m;
  }
  return "";
}

}  // namespace

std::string CheckInput(std::string_view data) {
  if (data.empty()) return "";
  // The cast keeps bytes from 0x80 up positive where char is signed. The character '0' is 48, and
  // 48 % 9 = 3 picks the ssh_pop challenge.
  const unsigned char which = static_cast<unsigned char>(data[0]) % 9;
  data.remove_prefix(1);
  switch (which) {
    case 0:
      return CheckAnswer(K().static_key, "static_key", data, {"agent_nonce", "signature"});
    case 1:
      return CheckAnswer(K().x509_rsa, "x509pop", data, {"rsa_signature", "ecdsa_signature"});
    case 2:
      return CheckAnswer(K().x509_ec, "x509pop", data, {"rsa_signature", "ecdsa_signature"});
    case 3:
      return CheckAnswer(K().ssh, "ssh_pop", data, {"nonce", "signature"});
    case 4: {
      json j = json::parse(data, nullptr, false);
      if (j.is_discarded()) return "";
      Settings out;
      xerrors::Error err = attestorconfig::ParseAndValidate(j, &out);
      if (err && err.Message().empty()) return "decoding failed without a message";
      return "";
    }
    case 5: {
      std::string type, blob;
      if (!sshpop::ParseAuthorizedKey(data, &type, &blob) && type.empty()) return "a key without a type";
      return "";
    }
    case 6: {
      pemutil::KeyPtr key;
      // Success has to come with a key. The signature's result is ignored: signing with whatever
      // key was parsed merely has to return.
      if (!sshpop::ParsePrivateKey(data, &key) && !key) return "a parsed key that is not there";
      if (key) {
        std::string wire;
        (void)sshpop::Sign(key.get(), "message", &wire);
      }
      return "";
    }
    case 7:
      return agentextension::fuzz::CheckResponseReader(data);
    case 8:
      return httpdns::fuzz::CheckChallenge(data);
  }
  return "";
}

}  // namespace kelto::loginattestor::fuzz

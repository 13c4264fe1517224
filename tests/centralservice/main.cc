// kelto-test-central: the test central service as a program, for tests that
// run it as a child process and for trying the agent by hand. Never installed.
//
// It prints "listening <endpoint> <address>" per endpoint and then "ready",
// reads control commands (see control.h) from standard input, one per line,
// and runs until SIGINT or SIGTERM.
#include <pthread.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <iterator>

#include "common/resource/encoding.h"
#include "protos/resource/agentconf/v1.h"
#include "tests/centralservice/central.h"
#include "tests/centralservice/control.h"
#include "tests/centralservice/credentials.h"

namespace {

using kelto::centralservice::CentralService;
using kelto::centralservice::Options;
using kelto::centralservice::ProviderChallenge;

constexpr char kUsage[] =
    "usage: kelto-test-central --listen ADDRESS [--listen ADDRESS ...] [options]\n"
    "  --listen ADDRESS          unix:/path, 127.0.0.1:PORT or [::1]:PORT (PORT 0 picks one)\n"
    "  --tls-dir DIR             serve TLS; write the test CA (ca.pem) and the server\n"
    "                            certificate (server.pem) to DIR\n"
    "  --tls-server-name NAME    extra DNS name of the server certificate\n"
    "  --psat-token TOKEN        accept this projected service-account token\n"
    "  --cluster-version-id ID   require this cluster version ID at login\n"
    "  --cluster-version-key ID=FILE\n"
    "                            accept key-proof logins of ID signed by the Ed25519\n"
    "                            key in FILE (PEM, public or private key)\n"
    "  --trust-domain NAME       trust domain of the sessions (example.org)\n"
    "  --deployment NAME         deployment name of the sessions (test-deployment)\n"
    "  --server-version TEXT     version of the sessions (test)\n"
    "  --session-lifetime DUR    lifetime of new sessions (1h)\n"
    "  --provider-challenge KIND none, local or aws (none)\n"
    "  --credentials             answer the credential API with real bundles and\n"
    "                            mints (test keys made at start)\n"
    "  --reflect-own-keys        with --credentials: answer a mint that carries the\n"
    "                            workload's private key with a key pair of its own\n"
    "  --mint-rate N             with --credentials: answer about N X.509 and WIT mints\n"
    "                            a second (0: at once)\n"
    "  --agent-config FILE       with --credentials: the agent configuration served\n"
    "                            (JSON; an empty one, all defaults, without it)\n"
    "  --expect-attestor TYPE[=FILE]\n"
    "                            accept attestor-list logins with this attestor:\n"
    "                            static_key, x509pop, ssh_pop, tpm_devid and tpm_ek are\n"
    "                            challenged and\n"
    "                            checked against FILE (registered key, CA certificates,\n"
    "                            CA public key line); http_dns is challenged and its\n"
    "                            challenge fetched back from the agent; azure_imds is\n"
    "                            challenged with a nonce its attested document must\n"
    "                            carry (FILE: the tenant domain); other types'\n"
    "                            proofs must equal FILE's content (any proof without FILE)\n";

// Keeps a group of output lines together: Print holds it for one line, the command thread for a
// command's whole answer.
std::mutex out_mu;
std::vector<std::pair<std::string, std::string>> expected_attestors;  // type, FILE content

// The agent configuration resource as the pull protocol serves it.
kelto::xerrors::Error AgentConfigSet(const std::string& json, kelto::centralservice::ResourceSet* out) {
  // Parses the JSON into the typed configuration and encodes that into chunks, so a bad file is
  // reported by the first failing step and out stays untouched.
  kelto::agentconf::V1 v;
  if (auto err = kelto::agentconf::UnmarshalJSON(json, &v)) return err;
  kelto::resource::Encoding<kelto::agentconf::V1> enc;
  if (auto err = v.Encode(&enc)) return err;
  com::kelto::private_::common::api::resource::v1::ResourceMetadata md;
  // ResourceSource::Serve sends a resource only to streams that list its kind, and looks up each
  // chunk key named here in out->chunks.
  md.set_kind(std::string(kelto::agentconf::V1::kKind));
  md.set_version(std::string(kelto::agentconf::V1::kVersion));
  for (const auto& k : enc.keys) md.add_chunk_keys(k);
  out->resources = {md};
  // The bytes are copied into strings because enc, which the views come from, ends with this
  // function.
  for (const auto& [k, b] : enc.data) out->chunks.emplace(k, std::string(b.view()));
  return {};
}

void Print(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << '\n' << std::flush;
}

// Exits with status 2, which tells bad arguments or input files from a failed Start, where main
// returns 1. Callers rely on it not returning and go on without an else branch.
[[noreturn]] void Usage(const std::string& error) {
  std::cerr << "kelto-test-central: " << error << "\n" << kUsage;
  std::exit(2);
}

// ParseFlags fills these globals because they do not belong to Options; main reads the other three
// only when credentials is set.
bool credentials = false;
bool reflect_own_keys = false;
double mint_rate = 0;
std::string agent_config_file;

// The raw 32-byte public key of an Ed25519 key in a PEM file (a private key
// gives its public half).
bool ReadEd25519PublicKey(const std::string& path, std::string* raw) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  if (!key) {
    // The failed attempt has read through the file looking for a private key, so the public key
    // search must start again from the top. Its error is also dropped from OpenSSL's queue for
    // this thread.
    std::rewind(f);
    ERR_clear_error();
    key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  }
  std::fclose(f);
  if (!key) return false;
  unsigned char buf[32];
  size_t len = sizeof buf;
  // The type is checked by name because the length alone does not settle it: an X25519 key has 32
  // raw bytes too.
  bool ok = EVP_PKEY_is_a(key, "ED25519") && EVP_PKEY_get_raw_public_key(key, buf, &len) == 1 && len == 32;
  EVP_PKEY_free(key);
  if (ok) raw->assign(reinterpret_cast<const char*>(buf), len);
  return ok;
}

Options ParseFlags(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    // Flags without a value must be handled before the next argument is taken. Otherwise
    // "--credentials --listen ADDRESS" would consume "--listen" as the value of --credentials.
    if (flag == "--credentials") {
      credentials = true;
      continue;
    }
    if (flag == "--reflect-own-keys") {
      reflect_own_keys = true;
      continue;
    }
    if (i + 1 >= argc) Usage("missing value for " + flag);
    // The next argument is taken as it stands, even if it starts with dashes. The increment makes
    // the loop go on after the value.
    const std::string value = argv[++i];
    if (flag == "--agent-config") {
      agent_config_file = value;
    } else if (flag == "--mint-rate") {
      try {
        mint_rate = std::stod(value);
      } catch (const std::exception&) {
        Usage("--mint-rate wants a number");
      }
    } else if (flag == "--listen") {
      options.listen.push_back(value);
    } else if (flag == "--tls-dir") {
      options.tls_dir = value;
    } else if (flag == "--tls-server-name") {
      options.tls_server_names.push_back(value);
    } else if (flag == "--psat-token") {
      options.projected_tokens.push_back(value);
    } else if (flag == "--cluster-version-id") {
      options.cluster_version_id = value;
    } else if (flag == "--cluster-version-key") {
      // Only the first '=' separates, so the file name may contain more of them: "v1=/tmp/a=b.pem"
      // gives the ID "v1" and the file "/tmp/a=b.pem". Giving an ID again replaces its key.
      auto eq = value.find('=');
      if (eq == std::string::npos) Usage("--cluster-version-key wants ID=FILE");
      std::string raw;
      if (!ReadEd25519PublicKey(value.substr(eq + 1), &raw))
        Usage("cannot read an Ed25519 key from " + value.substr(eq + 1));
      options.cluster_version_keys[value.substr(0, eq)] = raw;
    } else if (flag == "--expect-attestor") {
      // Without '=', eq is npos and substr(0, eq) below yields the whole value as the type, with
      // empty content. An empty FILE therefore looks the same as no FILE.
      const auto eq = value.find('=');
      std::string content;
      if (eq != std::string::npos) {
        std::ifstream f(value.substr(eq + 1), std::ios::binary);
        if (!f) Usage("cannot read " + value.substr(eq + 1));
        content.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      }
      // Held back until main has built the CentralService, whose attestor list login takes them.
      expected_attestors.emplace_back(value.substr(0, eq), std::move(content));
    } else if (flag == "--trust-domain") {
      options.settings.trust_domain = value;
    } else if (flag == "--deployment") {
      options.settings.deployment = value;
    } else if (flag == "--server-version") {
      options.settings.version = value;
    } else if (flag == "--session-lifetime") {
      if (!kelto::centralservice::ParseDuration(value, &options.settings.session_lifetime)) {
        Usage("bad duration \"" + value + "\"");
      }
    } else if (flag == "--provider-challenge") {
      if (value == "none") {
        options.settings.provider_challenge = ProviderChallenge::kNone;
      } else if (value == "local") {
        options.settings.provider_challenge = ProviderChallenge::kLocal;
      } else if (value == "aws") {
        options.settings.provider_challenge = ProviderChallenge::kAWS;
      } else {
        Usage("unknown provider challenge \"" + value + "\"");
      }
    } else {
      Usage("unknown flag " + flag);
    }
  }
  // Checked after the loop, since --listen may stand anywhere among the arguments.
  if (options.listen.empty()) Usage("at least one --listen is required");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseFlags(argc, argv);

  // Every thread, gRPC's included, inherits the blocked signals; only the
  // main thread takes them, with sigwait.
  sigset_t signals;
  // This has to come before the CentralService and the command thread, because a thread takes over
  // the signal mask of its creator at the moment it is created.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  CentralService central(std::move(options));
  // Expectations and the backend are set before Start, so the first login or call already meets
  // the full configuration.
  for (const auto& [type, content] : expected_attestors) {
    central.attestor_list_login().Expect(type, kelto::centralservice::AttestorListLogin::FromFlag(type, content));
  }
  if (credentials) {
    auto creds = std::make_shared<kelto::centralservice::CredentialBackend>(central.state());
    creds->SetReflectOwnKeys(reflect_own_keys);
    creds->SetMintRate(mint_rate);
    // Agents wait for their first configuration before they serve
    // workloads: serve one from the start.
    std::string json = "{}";
    // Without a file the literal "{}" goes through the same parsing and encoding as a file's
    // content would.
    if (!agent_config_file.empty()) {
      std::ifstream f(agent_config_file);
      if (!f) Usage("cannot read " + agent_config_file);
      json.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    kelto::centralservice::ResourceSet set;
    if (auto err = AgentConfigSet(json, &set)) Usage("--agent-config: " + err.Message());
    // The first publication makes the generation 1, which differs from the 0 a new stream starts
    // with, so a stream's first session is answered without waiting.
    creds->resources().Publish(std::move(set));
    central.state().SetBackend(creds);
  }
  // A plain return is possible here, unlike at the end of main, because the command thread does
  // not exist yet and cannot use central while it is destroyed.
  if (grpc::Status s = central.Start(); !s.ok()) {
    std::cerr << "kelto-test-central: " << s.error_message() << "\n";
    return 1;
  }
  // Addresses are read after Start because a port chosen by the system is known only once the
  // listener is bound.
  for (size_t i = 0; i < central.endpoint_count(); ++i) {
    Print("listening " + central.endpoint(i).name() + " " + central.endpoint(i).address());
  }
  // A parent process can wait for this line: by then each endpoint has been printed. Commands
  // written earlier stay in standard input until the thread below reads them.
  Print("ready");

  // Commands until standard input ends; the service keeps running after that.
  std::thread([&central] {
    std::string line;
    while (std::getline(std::cin, line)) {
      // Blank lines, also those holding just a carriage return, get no answer, so a parent that
      // counts answers must not count them.
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      std::vector<std::string> data_lines;
      const kelto::xerrors::Error err = kelto::centralservice::RunCommand(central, line, &data_lines);
      // The lock is taken after RunCommand, so a slow command does not hold up other output. It
      // then covers the data lines and the closing status line, and a reader can take everything
      // up to "ok" or "error: ..." as one answer.
      std::lock_guard lock(out_mu);
      for (const auto& data : data_lines) std::cout << data << '\n';
      std::cout << (err ? "error: " + err.Message() : "ok") << '\n' << std::flush;
    }
  }).detach();

  int sig = 0;
  // A signal that arrived during startup is still pending, because it was blocked, and makes this
  // return at once.
  sigwait(&signals, &sig);
  central.Stop();
  // std::_Exit does not flush streams, so anything still buffered would be lost without this.
  std::cout << std::flush;
  // The command thread may still be blocked reading; leave without running
  // destructors under it.
  std::_Exit(0);
}

// The "http_dns" agent attestor: proves that the agent answers HTTP on a
// host name and port of its own. The proof names them; each challenge's
// bytes are placed on the attestor's own HTTP server under a fresh random
// identifier, which is the answer, and whoever holds the answer can fetch
// the bytes back once from
// "http://<host>:<port>/.well-known/tavrino/agentattestation/http_challenge/<64 hex>".
//
// The store is bounded in entries, bytes and time: an unfetched challenge
// is dropped after kChallengeTTL, and at kMaxChallenges entries or
// kMaxStoredBytes bytes the oldest go first, so challenges nobody fetches
// cannot grow the agent's memory. A challenge over kMaxChallengeBytes is
// refused outright: the central service's challenges are nonces of a few
// dozen bytes.
//
// The challenge server serves a look-up per request on its one I/O thread
// and admits new clients by closing the oldest connection waiting on its
// client (common/httpserver), so clients that flood it with requests, or
// hold connections without reading, cost at most that thread and cannot
// keep the central service's fetch out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/internal/loginattestor/attestor.h"
#include "agent/internal/loginattestor/attestorconfig/attestorconfig.h"
#include "agent/internal/loginattestor/envelope/envelope.h"
#include "common/clock/clock.h"
#include "common/httpserver/httpserver.h"

namespace kelto::httpdns {

namespace sessionapi = loginattestor::sessionapi;

inline constexpr std::string_view kTypeName = "http_dns";
inline constexpr std::string_view kChallengePrefix = "/.well-known/tavrino/agentattestation/http_challenge/";
inline constexpr clock::Duration kChallengeTTL = std::chrono::minutes(5);
inline constexpr size_t kMaxChallenges = 1024;
inline constexpr size_t kMaxChallengeBytes = 64 * 1024;
inline constexpr size_t kMaxStoredBytes = 1024 * 1024;
inline constexpr std::chrono::seconds kReadTimeout{10};
inline constexpr std::chrono::seconds kWriteTimeout{10};
inline constexpr size_t kMaxConnections = 64;

struct Config {
  // Advertised in the proof; empty: the system's host name.
  std::string Hostname;
  // Listened on, on every local address; 1..1024 (negative values fail to
  // listen).
  int64_t Port = 0;
  // Advertised in the proof; 0: the port actually bound.
  int64_t AdvertisedPort = 0;

  void Bind(attestorconfig::Binder& b) {
    b.Text("hostname", &Hostname);
    b.Int("port", &Port);
    b.Int("advertisedPort", &AdvertisedPort);
  }
  // "port is required", "port %d is not a privileged port (must be <=1024)".
  xerrors::Error Validate() const;
};

// The attestor from an entry's settings: "parse config: %w", or Create's
// errors.
xerrors::Error New(const nlohmann::json& settings, std::shared_ptr<loginattestor::LoginAttestor>* out);

// The challenges waiting to be fetched.
class ChallengeStore {
 public:
  explicit ChallengeStore(clock::Clock clk) : clk_(std::move(clk)) {}
  // Files content under id, replacing an entry of that id, and drops the
  // oldest entries until the bounds hold. Content over kMaxChallengeBytes
  // is the caller's to refuse.
  void Set(const std::string& id, std::string content);
  // Removes and returns the entry of id; false when there is none (or it
  // expired).
  bool Take(std::string_view id, std::string* content);
  size_t Size() const;
  // The content bytes held.
  size_t Bytes() const;

 private:
  struct Entry {
    std::string content;
    clock::MonoTime added;
    uint64_t seq;
  };
  void EvictLocked(clock::MonoTime now);
  // Removes the entry and returns its content.
  std::string EraseLocked(std::map<std::string, Entry, std::less<>>::iterator it);

  clock::Clock clk_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  // The entries' ids by age, the oldest first.
  std::map<uint64_t, std::string> order_;
  size_t bytes_ = 0;
  uint64_t next_seq_ = 0;
};

// The fetch handler over a store: prefix + known id answers 200 with the
// bytes and "Cache-Control: no-store" (and forgets them); anything else
// below the prefix 404 with no body; other paths the router's 404.
void ServeChallenge(ChallengeStore& store, const httpserver::Request& req, httpserver::Response& rsp);

class Attestor final : public envelope::Attestor {
 public:
  struct Options {
    clock::Clock clock;
  };
  // Opens the listener and starts serving; the server stops when the
  // attestor goes.
  static xerrors::Error Create(Config cfg, std::unique_ptr<Attestor>* out, Options opts);
  static xerrors::Error Create(Config cfg, std::unique_ptr<Attestor>* out) { return Create(std::move(cfg), out, {}); }
  ~Attestor() override;

  xerrors::Error ProvideProof(const xcontext::Context& ctx, sessionapi::Proof* out) override;
  xerrors::Error RespondToChallenge(const xcontext::Context& ctx, const sessionapi::Challenge& challenge,
                                    sessionapi::ChallengeResponse* out) override;

  // The port the listener bound.
  uint16_t ListenPort() const { return server_->Port(); }
  const std::string& hostname() const { return hostname_; }
  int64_t advertised_port() const { return advertised_port_; }
  ChallengeStore& store() { return *store_; }

 private:
  Attestor() : envelope::Attestor(kTypeName) {}

  std::string hostname_;
  int64_t advertised_port_ = 0;
  std::unique_ptr<ChallengeStore> store_;
  // Declared after the store its handler uses, so it stops first.
  std::unique_ptr<httpserver::Server> server_;
  std::thread serving_;
};

// The checks on a challenge, in order, before anything is stored: "challenge
// is nil" is the caller's (no challenge at all); the type, data, version and
// content, and its size ("challenge data is too large: %d bytes, at most
// %d"). Shared with the fuzz body.
xerrors::Error CheckChallenge(const sessionapi::Challenge& challenge);

}  // namespace kelto::httpdns

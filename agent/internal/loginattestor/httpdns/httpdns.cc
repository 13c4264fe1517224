/*
 * Answers a challenge by making its bytes available over HTTP. RespondToChallenge files them in
 * the ChallengeStore under a random identifier, and ServeChallenge, running on the server's side,
 * takes them out again when that identifier is requested. The store is the state both sides share,
 * and its mutex guards the two maps and the byte count, which must change together. Create builds
 * the store, then the server, then the serving thread; the destructor closes the server before
 * joining the thread.
 */
#include "agent/internal/loginattestor/httpdns/httpdns.h"

#include <errno.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

#include "agent/internal/loginattestor/challengeutil/challengeutil.h"
#include "agent/internal/loginattestor/payload/payload.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::httpdns {

xerrors::Error Config::Validate() const {
  if (Port == 0) return xerrors::New("port is required");
  if (Port > 1024) return xerrors::Newf("port %d is not a privileged port (must be <=1024)", Port);
  return {};
}

xerrors::Error New(const nlohmann::json& settings, std::shared_ptr<loginattestor::LoginAttestor>* out) {
  Config cfg;
  if (auto err = attestorconfig::ParseAndValidate(settings, &cfg)) return xerrors::Wrap(err, "parse config");
  std::unique_ptr<Attestor> a;
  if (auto err = Attestor::Create(std::move(cfg), &a)) return err;
  *out = std::move(a);
  return {};
}

void ChallengeStore::Set(const std::string& id, std::string content) {
  std::lock_guard lk(mu_);
  // Read under the lock, so that entries are added in time order.
  const clock::MonoTime now = clk_.MonoNow();
  // Expired entries go first, so that live ones are dropped below only if the bounds still require
  // it.
  EvictLocked(now);
  // The old entry's bytes and slot are released before the bounds are checked, so replacing an
  // entry in a full store need not push out another.
  if (auto it = entries_.find(id); it != entries_.end()) EraseLocked(it);
  // Makes room before inserting: at 1024 entries one goes, so the count returns to 1024. With
  // contents of 64 KiB, 16 fill the 1 MiB, and the 17th drops the oldest.
  while (!order_.empty() && (entries_.size() >= kMaxChallenges || bytes_ + content.size() > kMaxStoredBytes)) {
    EraseLocked(entries_.find(order_.begin()->second));
  }
  bytes_ += content.size();
  order_.emplace(next_seq_, id);
  entries_.emplace(id, Entry{std::move(content), now, next_seq_++});
}

bool ChallengeStore::Take(std::string_view id, std::string* content) {
  std::lock_guard lk(mu_);
  const clock::MonoTime now = clk_.MonoNow();
  // Eviction comes before the look-up, so an expired entry is not handed out even if nothing has
  // touched the store since it expired.
  EvictLocked(now);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  *content = EraseLocked(it);
  return true;
}

size_t ChallengeStore::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

size_t ChallengeStore::Bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

// The one place where entries leave the store, keeping entries_, order_ and bytes_ in step.
// Content and seq are read before the entry is erased, as the iterator is invalid afterwards.
// Callers hold mu_.
std::string ChallengeStore::EraseLocked(std::map<std::string, Entry, std::less<>>::iterator it) {
  std::string content = std::move(it->second.content);
  bytes_ -= content.size();
  order_.erase(it->second.seq);
  entries_.erase(it);
  return content;
}

// Entries are added in time order, so the expired ones are the oldest.
void ChallengeStore::EvictLocked(clock::MonoTime now) {
  // Stops at the first entry still in time, since those after it are no older. An entry aged
  // exactly five minutes is kept.
  while (!order_.empty()) {
    auto it = entries_.find(order_.begin()->second);
    if (now - it->second.added <= kChallengeTTL) break;
    EraseLocked(it);
  }
}

void ServeChallenge(ChallengeStore& store, const httpserver::Request& req, httpserver::Response& rsp) {
  if (!req.path.starts_with(kChallengePrefix)) {
    httpserver::Error(rsp, 404, "404 page not found");
    return;
  }
  const std::string_view id = std::string_view(req.path).substr(kChallengePrefix.size());
  std::string content;
  // An unknown, expired or already fetched identifier gets the same bare 404, so the reply does
  // not tell them apart.
  if (id.empty() || !store.Take(id, &content)) {
    rsp.status = 404;
    rsp.body.clear();
    return;
  }
  rsp.status = 200;
  rsp.SetHeader("Cache-Control", "no-store");
  rsp.body = std::move(content);
}

xerrors::Error CheckChallenge(const sessionapi::Challenge& challenge) {
  if (challenge.type() != kTypeName)
    return xerrors::Newf("unexpected challenge type %q, expected %q", challenge.type(), kTypeName);
  // Has to precede the version check: protobuf returns an empty default for unset data, which
  // would be reported as a wrong version.
  if (!challenge.has_data()) return xerrors::New("challenge.Data is nil");
  if (challenge.data().version() != envelope::kVersion) {
    return xerrors::Newf("unexpected challenge version %q, expected %q", challenge.data().version(),
                         envelope::kVersion);
  }
  if (challenge.data().data().empty()) return xerrors::New("challenge data is empty");
  if (challenge.data().data().size() > kMaxChallengeBytes) {
    return xerrors::Newf("challenge data is too large: %d bytes, at most %d", challenge.data().data().size(),
                         kMaxChallengeBytes);
  }
  return {};
}

xerrors::Error Attestor::Create(Config cfg, std::unique_ptr<Attestor>* out, Options opts) {
  if (auto err = cfg.Validate()) return xerrors::Wrap(err, "parse config");
  std::unique_ptr<Attestor> a(new Attestor());
  a->hostname_ = cfg.Hostname;
  if (a->hostname_.empty()) {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte is left out of the length and stays zero, so the name is terminated even if
    // the system truncates it.
    if (::gethostname(name, sizeof name - 1) != 0)
      return xerrors::Wrap(xerrors::New(std::strerror(errno)), "get hostname");
    a->hostname_ = name;
  }
  a->store_ = std::make_unique<ChallengeStore>(opts.clock);
  // The port goes into the address as the signed number it is: a negative
  // one fails to listen rather than wrapping round to a valid port.
  httpserver::Options sopts;
  sopts.address = ":" + std::to_string(cfg.Port);
  // The handler holds a plain pointer to the store, which therefore has to exist before the server
  // and outlive it.
  sopts.handler = [store = a->store_.get()](const httpserver::Request& req, httpserver::Response& rsp) {
    ServeChallenge(*store, req, rsp);
  };
  sopts.read_header_timeout = kReadTimeout;
  sopts.idle_timeout = kWriteTimeout;
  sopts.max_connections = kMaxConnections;
  sopts.handler_never_blocks = true;
  sopts.clock = opts.clock;
  a->server_ = std::make_unique<httpserver::Server>(std::move(sopts));
  // Listening happens here and not on the thread, so a port that cannot be bound is an error of
  // Create, and the bound port is known for the next line.
  if (auto err = a->server_->Listen()) return xerrors::Wrap(err, "listen");
  a->advertised_port_ = cfg.AdvertisedPort != 0 ? cfg.AdvertisedPort : a->server_->Port();
  a->serving_ = std::thread([srv = a->server_.get()] {
    // Serving ends only when the attestor closes the server.
    (void)srv->Serve();
  });
  *out = std::move(a);
  return {};
}

// Also runs for an attestor that Create gave up on, where the server may be null and the thread
// not started; hence both conditions. Closing comes first because the join waits for Serve to
// return.
Attestor::~Attestor() {
  if (server_) (void)server_->Close();  // the only way serving ends; nothing to report
  if (serving_.joinable()) serving_.join();
}

xerrors::Error Attestor::ProvideProof(const xcontext::Context&, sessionapi::Proof* out) {
  payload::Writer w;
  w["hostname"] = hostname_;
  w["port"] = advertised_port_;
  out->Clear();
  return SealProof(w, "marshal proof", out);
}

xerrors::Error Attestor::RespondToChallenge(const xcontext::Context&, const sessionapi::Challenge& challenge,
                                            sessionapi::ChallengeResponse* out) {
  if (auto err = CheckChallenge(challenge)) return err;
  std::string raw;
  if (auto err = challengeutil::GenerateNonce(&raw)) return xerrors::Wrap(err, "generate correlation ID");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * raw.size());
  // Each byte gives two digits, leading zero included: 0x0f becomes "0f". The identifier is thus
  // twice as long as the nonce, and different nonces cannot give the same text.
  for (unsigned char b : raw) id += {kHex[b >> 4], kHex[b & 15]};
  // Stored before the answer is sealed, so the bytes can be fetched by the time anyone holds the
  // answer. The store is keyed by the hex text, while the answer is made from the raw nonce.
  store_->Set(id, challenge.data().data());
  out->Clear();
  SealAnswer(std::move(raw), out);
  return {};
}

}  // namespace kelto::httpdns

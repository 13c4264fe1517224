/*
 * Keeps a key's bytes between the two halves of a login. ProveWithPendingAK draws an ID, runs make
 * and files the result; TakePending later removes it, so an entry can be taken only once. mu_
 * guards the map, and stale entries go only when another is stored.
 */
#include "agent/internal/loginattestor/tpmprovider/tpmprovider.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "common/procenv/procenv.h"

namespace kelto::tpmprovider {

xerrors::Error ProveWithPendingAK(
    Provider& provider,
    const std::function<xerrors::Error(const std::string& session_id, std::string* ak_bytes)>& make) {
  std::string session_id;
  if (auto err = provider.NewSessionID(&session_id)) return xerrors::Wrap(err, "generate session ID");
  std::string ak_bytes;
  if (auto err = make(session_id, &ak_bytes)) return err;
  // Reached with no lock held during make, so a slow make does not block other users of the
  // provider.
  provider.StorePending(session_id, std::move(ak_bytes));
  return {};
}

xerrors::Error TPMProvider::NewSessionID(std::string* out) {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return xerrors::Wrap(xerrors::Newf("random source: %s", ERR_reason_error_string(ERR_get_error())),
                         "generating session ID");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * sizeof raw);
  // The high half comes first: byte 0xA7 becomes "a7".
  for (unsigned char b : raw) id += {kHex[b >> 4], kHex[b & 15]};
  *out = std::move(id);
  return {};
}

void TPMProvider::StorePending(const std::string& session_id, std::string ak_bytes) {
  const clock::MonoTime now = clk_.MonoNow();
  std::lock_guard lk(mu_);
  EvictStaleLocked();
  pending_.insert_or_assign(session_id, PendingEntry{std::move(ak_bytes), now});
}

bool TPMProvider::TakePending(const std::string& session_id, std::string* ak_bytes) {
  std::lock_guard lk(mu_);
  auto it = pending_.find(session_id);
  if (it == pending_.end()) {
    // Clears whatever the caller's string held, so a miss cannot pass for an old key.
    ak_bytes->clear();
    return false;
  }
  *ak_bytes = std::move(it->second.ak_bytes);
  pending_.erase(it);
  return true;
}

size_t TPMProvider::PendingCount() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

// The caller must hold mu_; locking it again here would be undefined for a std::mutex. The
// comparison is strict, so an entry exactly kStaleAfter old stays.
void TPMProvider::EvictStaleLocked() {
  const clock::MonoTime cutoff = clk_.MonoNow() - kStaleAfter;
  std::erase_if(pending_, [&](const auto& kv) { return kv.second.created_at < cutoff; });
}

std::shared_ptr<Provider> NewProvider() {
  return NewProvider(std::string(procenv::Environ::Process().Get("KELTO_TPM_TCTI")));
}

std::shared_ptr<Provider> NewProvider(std::string transport) {
  return std::make_shared<TPMProvider>(clock::Clock(), std::move(transport));
}

}  // namespace kelto::tpmprovider

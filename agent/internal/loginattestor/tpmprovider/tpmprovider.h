// The TPM session provider: one per attestor-list login, shared by every
// TPM attestor that login's registry builds. A TPM proof creates an
// attestation key whose serialized form must survive until the challenge of
// the same login; it is filed here under a random session ID that travels in
// the proof and comes back in the challenge.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock/clock.h"
#include "common/xerrors/errors.h"

namespace kelto::tpmprovider {

// Entries older than this are dropped by the next StorePending: their login
// failed after the proof and its challenge will never come.
inline constexpr clock::Duration kStaleAfter = std::chrono::minutes(5);

class Provider {
 public:
  virtual ~Provider() = default;
  // 32 lower-case hexadecimal characters from 16 random bytes.
  virtual xerrors::Error NewSessionID(std::string* out) = 0;
  // Files the key's bytes under the session ID, replacing an entry of the
  // same ID, after dropping stale entries.
  virtual void StorePending(const std::string& session_id, std::string ak_bytes) = 0;
  // Removes and returns the entry of the session ID, whatever its age;
  // false when there is none.
  virtual bool TakePending(const std::string& session_id, std::string* ak_bytes) = 0;
  // The TPM the attestors open: a TCTI configuration such as
  // "swtpm:host=127.0.0.1,port=2321", or empty for the local device.
  virtual const std::string& Transport() const = 0;
};

class TPMProvider final : public Provider {
 public:
  explicit TPMProvider(clock::Clock clk, std::string transport = "")
      : clk_(std::move(clk)), transport_(std::move(transport)) {}
  xerrors::Error NewSessionID(std::string* out) override;
  void StorePending(const std::string& session_id, std::string ak_bytes) override;
  bool TakePending(const std::string& session_id, std::string* ak_bytes) override;
  const std::string& Transport() const override { return transport_; }
  size_t PendingCount() const;

 private:
  struct PendingEntry {
    std::string ak_bytes;
    clock::MonoTime created_at;
  };
  void EvictStaleLocked();

  clock::Clock clk_;
  const std::string transport_;
  mutable std::mutex mu_;
  std::map<std::string, PendingEntry, std::less<>> pending_;
};

// A proof that leaves its AK waiting for the answer: a new session ID
// ("generate session ID: %w"), then make, which writes the proof for that ID
// and gives the AK's bytes; the AK is filed under the ID only when make
// succeeds, and make's error is returned as it is.
xerrors::Error ProveWithPendingAK(
    Provider& provider,
    const std::function<xerrors::Error(const std::string& session_id, std::string* ak_bytes)>& make);

// The provider on real time, for the TPM that KELTO_TPM_TCTI names in the
// process environment (the local device when it is unset).
std::shared_ptr<Provider> NewProvider();
// The provider on real time for the given transport.
std::shared_ptr<Provider> NewProvider(std::string transport);

}  // namespace kelto::tpmprovider

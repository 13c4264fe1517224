// The TPM work of the tpm_devid attestor: one open connection to the TPM
// (TPM), a DevID key loaded through it (DevIDKey) and an attestation key
// (AK). Every object this layer makes is transient and is flushed before the
// call that made it returns, or by the key's Close; nothing stays loaded.
//
// The device is /dev/tpmrm0, else /dev/tpm0, unless a transport (a TCTI
// configuration such as "swtpm:host=127.0.0.1,port=2321") names another.
//
// Every command, opening included, is bounded by the context: a TPM that
// does not answer in time fails the call with "context deadline exceeded",
// a cancelled context with "context canceled". Flushes still run after the
// context ended, each bounded on its own (esys.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::tpmdevid {

// Authorisation values from the attestor's settings. Never logged.
struct Passwords {
  std::string owner;
  std::string endorsement;
  std::string devid_key;
};

class AK {
 public:
  virtual ~AK() = default;
  // The credential value that TPM2_ActivateCredential releases for the EK
  // of the proof's algorithm (credential and secret without size fields).
  virtual xerrors::Error ActivateCredential(const std::string& credential, const std::string& secret,
                                            std::string* out) = 0;
  virtual void Close() = 0;
  // The serialized AK ({"pub","priv","password","ekAlg"}); stays in process.
  virtual xerrors::Error Marshal(std::string* out) = 0;
  virtual const std::string& Public() const = 0;  // TPMT_PUBLIC
};

class DevIDKey {
 public:
  virtual ~DevIDKey() = default;
  // TPM2_Certify of this key by the AK: the TPMS_ATTEST and the
  // TPMT_SIGNATURE, TPM encoding.
  virtual xerrors::Error CertifyWith(AK* ak, std::string* attest, std::string* sig) = 0;
  virtual void Close() = 0;
  virtual const std::string& Pub() const = 0;  // TPMT_PUBLIC
  // The packed signature over SHA-256 of the nonce message.
  virtual xerrors::Error Sign(const std::string& nonce, std::string* out) = 0;
};

class TPM {
 public:
  virtual ~TPM() = default;
  virtual xerrors::Error Close() = 0;
  // The EK certificate's DER from NV (RSA index first, then ECC); empty when
  // the TPM holds neither. Chooses the EK algorithm for what follows.
  virtual xerrors::Error GetEKCert(std::string* der) = 0;
  virtual xerrors::Error GetEKPub(std::string* pub) = 0;
  virtual xerrors::Error LoadAK(const std::string& serialized, std::unique_ptr<AK>* out) = 0;
  virtual xerrors::Error LoadDevIDKey(const std::string& pub, const std::string& priv,
                                      std::unique_ptr<DevIDKey>* out) = 0;
  virtual xerrors::Error NewAK(std::unique_ptr<AK>* out) = 0;
};

// Opens the device ("open TPM: ..."), or the TPM that transport names when
// it is not empty; ctx bounds every command of the handle.
xerrors::Error OpenTPM(const xcontext::Context& ctx, const std::string& transport, const Passwords& pw,
                       std::unique_ptr<TPM>* out);

}  // namespace kelto::tpmdevid

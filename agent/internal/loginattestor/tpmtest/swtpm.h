// A software TPM (swtpm) for tests and benchmarks: started as a child
// process on two free loopback ports with a fresh state directory, stopped
// with the object. Provisioning and independent checks run tpm2-tools
// against it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "tests/testutil/tempdir.h"

namespace kelto::tpmtest {

// A free loopback port whose successor is free too (swtpm's command and
// control channels).
int FreePortPair();

class SoftwareTPM {
 public:
  SoftwareTPM();
  ~SoftwareTPM();
  SoftwareTPM(const SoftwareTPM&) = delete;
  SoftwareTPM& operator=(const SoftwareTPM&) = delete;

  bool ok() const { return ok_; }
  // The TCTI configuration that reaches it ("swtpm:host=...,port=...").
  const std::string& Tcti() const { return tcti_; }
  // A folder for the test's files.
  const std::filesystem::path& Dir() const { return dir_; }
  // Runs a shell command with tpm2-tools pointed at this TPM; its standard
  // output, or "" with *ok false when it exits non-zero.
  std::string Sh(const std::string& cmd, bool* ok = nullptr) const;
  // The lines of "tpm2_getcap handles-transient": empty when nothing is
  // loaded.
  std::string TransientHandles() const;
  // The lines of "tpm2_getcap handles-loaded-session": empty when no
  // session is loaded.
  std::string LoadedSessions() const;
  // Stops and resumes the simulator (SIGSTOP, SIGCONT): while stopped, the
  // kernel still completes connections and takes commands, and nothing
  // answers.
  void Pause() const;
  void Resume() const;
  int Port() const { return port_; }

  struct DevID {
    std::string cert_path, pub_path, priv_path, ca_path;
    // The qualified name of the storage root key the key was made under.
    std::string parent_qualified_name;
    // The CA certificate followed by the line the test central service
    // reads the parent's qualified name from.
    std::string trust_path;
  };
  // A DevID key created under a storage root key of the given template
  // (1: zero-filled unique, 2: empty unique) with a certificate from a test
  // CA. kind "rsa" or "ecc"; hash "sha256" or another for failure cases;
  // prefixed: the files keep their 2-byte size fields.
  DevID MakeDevID(const std::string& kind, int srk_template, const std::string& password, bool prefixed,
                  const std::string& hash = "sha256") const;

  // Defines the EK certificate index of the kind ("rsa": 0x01C00002, "ecc":
  // 0x01C0000A) holding a certificate for that EK, followed by pad zero
  // bytes; written = false leaves the index defined but never written.
  // Returns the certificate's DER.
  std::string WriteEKCert(const std::string& kind, size_t pad = 0, bool written = true) const;

 private:
  kelto::testutil::TempDir tmp_{"kelto-swtpm"};
  std::filesystem::path dir_;
  std::string tcti_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace kelto::tpmtest

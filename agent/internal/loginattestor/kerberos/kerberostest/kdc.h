// A real MIT KDC for tests and benchmarks: its database, configuration and
// log live in a temporary directory, it listens on a loopback port, and its
// tools see their configuration only through the environment of their own
// child processes.
//
//   kerberostest::Kdc kdc("EXAMPLE.ORG");
//   kdc.AddPrincipal("kelto/central.example");
//   kdc.Keytab("kelto/central.example", dir.Path("svc.keytab"));
//   kdc.Start();
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/testutil/tempdir.h"

namespace kelto::kerberostest {

class Kdc {
 public:
  // Makes the realm's database. Throws std::runtime_error when a tool fails.
  explicit Kdc(std::string realm);
  ~Kdc();
  Kdc(const Kdc&) = delete;
  Kdc& operator=(const Kdc&) = delete;

  const std::string& realm() const { return realm_; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_.path(); }

  // addprinc -randkey, or with a password (cross-realm keys must agree).
  void AddPrincipal(const std::string& name);
  void AddPrincipalWithPassword(const std::string& name, const std::string& password);
  // Appends the principal's keys to the keytab (ktadd -norandkey).
  void Keytab(const std::string& name, const std::string& keytab_path);
  void Run(const std::string& kadmin_query);

  // Starts krb5kdc and waits until it answers on its port; Stop kills it.
  void Start();
  void Stop();
  bool Running() const { return pid_ > 0; }

  // The AS exchanges the KDC has answered with a ticket so far.
  int AsIssued() const;
  std::string Log() const;

  // A [realms] entry for a client's krb5.conf.
  std::string RealmEntry() const;

 private:
  std::string Env() const;
  testutil::TempDir dir_;
  std::string realm_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace kelto::kerberostest

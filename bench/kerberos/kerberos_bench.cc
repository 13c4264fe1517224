// The "kerberos" agent attestor against an MIT KDC on loopback: a proof with
// a cached session (service ticket from the MEMORY cache, a fresh
// authenticator; no KDC round trip), and the first proof of a new attestor
// (keytab and krb5.conf read, AS and TGS exchanges).
#include <benchmark/benchmark.h>

#include "agent/internal/loginattestor/kerberos/kerberos.h"
#include "agent/internal/loginattestor/kerberos/kerberostest/kdc.h"
#include "protos/agent/v1/sessionapi/api.pb.h"
#include "tests/testutil/tempdir.h"

namespace kelto::kerberos {
namespace {

struct Realm {
  testutil::TempDir dir{"kerberos-bench"};
  kerberostest::Kdc kdc{"A.EXAMPLE"};
  Realm() {
    kdc.AddPrincipal("kelto/central.a.example");
    kdc.AddPrincipal("host/node1.a.example");
    kdc.Keytab("host/node1.a.example", dir.Path("krb5.keytab"));
    dir.Write("krb5.conf",
              "[libdefaults]\n default_realm = A.EXAMPLE\n dns_lookup_kdc = false\n[realms]\n" + kdc.RealmEntry());
    kdc.Start();
  }
  nlohmann::json Settings() const {
    return {{"spn", "kelto/central.a.example"},
            {"keytabPath", dir.Path("krb5.keytab")},
            {"krb5ConfPath", dir.Path("krb5.conf")}};
  }
};

Realm& TheRealm() {
  static Realm r;  // its KDC is stopped when the process exits
  return r;
}

void BM_ProofCachedSession(benchmark::State& state) {
  Realm& r = TheRealm();
  const xlog::ContextLogger log;
  std::shared_ptr<loginattestor::LoginAttestor> a;
  if (New(&log, r.Settings(), &a)) return state.SkipWithError("new");
  com::kelto::agent::v1::session::Proof p;
  if (a->ProvideProof(xcontext::Context::Background(), &p)) return state.SkipWithError("first proof");
  const int as_before = r.kdc.AsIssued();
  for (auto _ : state) {
    if (a->ProvideProof(xcontext::Context::Background(), &p)) return state.SkipWithError("proof");
    benchmark::DoNotOptimize(p);
  }
  state.counters["as_exchanges"] = r.kdc.AsIssued() - as_before;
}
BENCHMARK(BM_ProofCachedSession)->UseRealTime();

void BM_FirstLogin(benchmark::State& state) {
  Realm& r = TheRealm();
  const xlog::ContextLogger log;
  for (auto _ : state) {
    std::shared_ptr<loginattestor::LoginAttestor> a;
    if (New(&log, r.Settings(), &a)) return state.SkipWithError("new");
    com::kelto::agent::v1::session::Proof p;
    if (a->ProvideProof(xcontext::Context::Background(), &p)) return state.SkipWithError("proof");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_FirstLogin)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelto::kerberos

BENCHMARK_MAIN();

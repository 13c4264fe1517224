/*
 * Drives StreamProcessor by hand in place of a real driver: a test feeds requests and update
 * items, then looks at which holders are open and what would be sent. Harness supplies the
 * certificates, records the open and close calls, and builds both kinds of request. The usual
 * order is OnRequest, an update item, then Flush, which evaluates and marks the outcome as sent.
 * Later steps in a test build on the nonce, version and sent set left by earlier ones.
 */
#include "agent/internal/endpoints/sdsv3/processor.h"

#include <gtest/gtest.h>

#include "common/spiffe/spiffetest/spiffetest.h"

namespace kelto::sdsv3 {
namespace {

using Holder = StreamProcessor::Holder;
using spiffe::RequireIDFromString;
using spiffe::RequireTrustDomainFromString;

// A processor with a recorded driver: which holders are open, and the
// updates it can feed.
struct Harness {
  spiffetest::CA ca = spiffetest::CA::New(RequireTrustDomainFromString("example.org"));
  std::vector<std::pair<Holder, bool>> toggles;
  // The callback captures this, so a Harness must stay where it was built: a copy's processor
  // would record into the original's toggles.
  StreamProcessor p{xlog::NewNop(), false, [this](Holder h, bool open) { toggles.emplace_back(h, open); }};
  xcontext::Context ctx;

  // Each call makes a new key and certificate, so OnTLSItem never takes a second item for an
  // unchanged one and rebuilds the resource.
  updatestream::UpdateOrErr<credrecords::X509SVIDUpdate> SVID() {
    credrecords::X509SVIDUpdate u;
    u.X509SVID.ID = RequireIDFromString("spiffe://example.org/envoy");
    u.X509SVID.PrivateKey = spiffetest::NewKey();
    u.X509SVID.Certificates = {ca.IssueSVID(u.X509SVID.ID, u.X509SVID.PrivateKey)};
    return {u, {}};
  }
  // Each call builds a new set object, but from the authority's one certificate. Two calls with
  // the same CA therefore differ in pointer and agree in content.
  updatestream::UpdateOrErr<credrecords::X509BundlesUpdate> Bundles(const spiffetest::CA& authority) {
    auto set = std::make_shared<spiffe::X509BundleSet>();
    set->Add(
        std::make_shared<spiffe::X509Bundle>(authority.trust_domain(), std::vector<spiffe::CertPtr>{authority.cert()}));
    return {credrecords::X509BundlesUpdate{set}, {}};
  }
  static RequestView Sotw(std::vector<std::string> names, std::string_view nonce = "",
                          std::string_view type = kSecretTypeURL) {
    // A state-of-the-world request restates the whole subscription, hence the clear before the
    // insert. The names are copied into the closure, but nonce and type are only views, so the
    // caller's strings must live until OnRequest has run.
    return {type, nonce, [names](NameSet& s) {
              s.clear();
              s.insert(names.begin(), names.end());
            }};
  }
  static RequestView Delta(std::vector<std::string> sub, std::vector<std::string> unsub, std::string_view nonce) {
    return {kSecretTypeURL, nonce,
            [sub, unsub](NameSet& s) {
              // Erasing comes first, so a name in both lists ends up subscribed.
              for (const auto& n : unsub) s.erase(n);
              s.insert(sub.begin(), sub.end());
            },
            true, sub};
  }
  // Evaluates and, when there is something, marks it sent.
  std::optional<Outgoing> Flush() {
    // Evaluate leaves this empty when nothing is needed or removed. Without the Sent call that
    // follows, the next Evaluate would offer the same resources again and the version would not
    // advance.
    std::optional<Outgoing> o;
    EXPECT_FALSE(p.Evaluate(ctx, &o));
    if (o) p.Sent(*o);
    return o;
  }
};

std::vector<std::string> Keys(const ResourceMap& m) {
  std::vector<std::string> out;
  // The map is sorted by byte value, so capitals come first: "ROOTCA" precedes "default" in the
  // expected lists.
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(StreamProcessorTest, DefaultSetWantsEverythingAndVersionsCount) {
  Harness h;
  EXPECT_FALSE(h.p.IsOpen(Holder::kTLSCertificate)) << "nothing opens before the first request";
  // An empty list leaves the subscription set empty before any name was ever given, so the
  // wildcard default still applies and both holders open.
  ASSERT_FALSE(h.p.OnRequest(h.ctx, Harness::Sotw({})));
  EXPECT_TRUE(h.p.IsOpen(Holder::kTLSCertificate));
  EXPECT_TRUE(h.p.IsOpen(Holder::kValidationContext));
  EXPECT_FALSE(h.Flush()) << "nothing to send before an update";

  ASSERT_FALSE(h.p.OnValidationItem(h.ctx, h.Bundles(h.ca)));
  auto first = h.Flush();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->version, "1");
  EXPECT_EQ(Keys(first->result.all), std::vector<std::string>{"ROOTCA"});
  EXPECT_EQ(first->nonce.size(), 8u);
  EXPECT_EQ(first->nonce.find_first_not_of("0123456789abcdef"), std::string::npos);

  ASSERT_FALSE(h.p.OnTLSItem(h.ctx, h.SVID()));
  auto second = h.Flush();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->version, "2");
  EXPECT_EQ(Keys(second->result.all), (std::vector<std::string>{"ROOTCA", "default"}));
  // The full set lists both secrets, but "ROOTCA" already went out in its current version, so only
  // "default" is needed.
  EXPECT_EQ(Keys(second->result.need), std::vector<std::string>{"default"});

  // The same bundles again: same version, nothing on the wire.
  ASSERT_FALSE(h.p.OnValidationItem(h.ctx, h.Bundles(h.ca)));
  EXPECT_FALSE(h.Flush());
}

TEST(StreamProcessorTest, RootCAOnlyNeverOpensTheCertificateStream) {
  Harness h;
  ASSERT_FALSE(h.p.OnRequest(h.ctx, Harness::Sotw({"ROOTCA"})));
  EXPECT_FALSE(h.p.IsOpen(Holder::kTLSCertificate));
  EXPECT_TRUE(h.p.IsOpen(Holder::kValidationContext));
  // EnsureOpen returns early when the state does not change. The certificate holder starts closed
  // and stays so, which leaves a single recorded call.
  EXPECT_EQ(h.toggles, (std::vector<std::pair<Holder, bool>>{{Holder::kValidationContext, true}}));
}

TEST(StreamProcessorTest, NoncesTypeURLsAndRemoval) {
  Harness h;
  // The type URL is checked before anything else, so this refused request leaves the processor
  // unchanged and the test can go on with it.
  RequestView empty_type = Harness::Sotw({}, "", "");
  xerrors::Error err = h.p.OnRequest(h.ctx, empty_type);
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kInvalidArgument);
  EXPECT_NE(err.String().find("unexpected typeUrl \"\""), std::string::npos);

  ASSERT_FALSE(h.p.OnRequest(h.ctx, Harness::Sotw({"default", "ROOTCA"})));
  ASSERT_FALSE(h.p.OnTLSItem(h.ctx, h.SVID()));
  ASSERT_FALSE(h.p.OnValidationItem(h.ctx, h.Bundles(h.ca)));
  auto sent = h.Flush();
  ASSERT_TRUE(sent);

  // A stale nonce changes nothing.
  ASSERT_FALSE(h.p.OnRequest(h.ctx, Harness::Sotw({"ROOTCA"}, "00000000")));
  EXPECT_TRUE(h.p.IsOpen(Holder::kTLSCertificate));
  EXPECT_FALSE(h.Flush());

  // The current nonce: "default" is dropped and removed.
  ASSERT_FALSE(h.p.OnRequest(h.ctx, Harness::Sotw({"ROOTCA"}, sent->nonce)));
  EXPECT_FALSE(h.p.IsOpen(Holder::kTLSCertificate));
  auto dropped = h.Flush();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(Keys(dropped->result.all), std::vector<std::string>{"ROOTCA"});
  // A removal alone is enough to produce a response. Closing the holder dropped its resource while
  // the sent set still named "default", which puts it in the remove list.
  EXPECT_TRUE(dropped->result.need.empty());
  EXPECT_EQ(dropped->result.remove, std::vector<std::string>{"default"});

  // Unsubscribing everything: nothing wanted, both closed, all removed; the
  // default set does not come back.
  ASSERT_FALSE(h.p.OnRequest(h.ctx, Harness::Delta({}, {"ROOTCA"}, dropped->nonce)));
  // The first non-empty subscription switched the default off for good, so an empty set now means
  // that nothing is wanted.
  EXPECT_FALSE(h.p.IsOpen(Holder::kValidationContext));
  auto none = h.Flush();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->result.all.empty());
  EXPECT_EQ(none->result.remove, std::vector<std::string>{"ROOTCA"});
}

TEST(StreamProcessorTest, IncrementalSubscriptionsAreNeverLostOrStale) {
  Harness h;
  ASSERT_FALSE(h.p.OnRequest(h.ctx, Harness::Delta({"ROOTCA"}, {}, "")));
  ASSERT_FALSE(h.p.OnValidationItem(h.ctx, h.Bundles(h.ca)));
  auto first = h.Flush();
  ASSERT_TRUE(first);

  // A subscription change carries no nonce: applied, not taken for stale.
  ASSERT_FALSE(h.p.OnRequest(h.ctx, Harness::Delta({"default"}, {}, "")));
  EXPECT_TRUE(h.p.IsOpen(Holder::kTLSCertificate));

  // Subscribing again to what was sent is answered although unchanged.
  ASSERT_FALSE(h.p.OnRequest(h.ctx, Harness::Delta({"ROOTCA"}, {}, first->nonce)));
  // Naming "ROOTCA" in the request erased it from the sent set, so Evaluate sees it as never sent.
  // "default" is wanted too but has had no item yet.
  auto again = h.Flush();
  ASSERT_TRUE(again);
  EXPECT_EQ(Keys(again->result.need), std::vector<std::string>{"ROOTCA"});

  // Unsubscribe, bundles change meanwhile elsewhere, subscribe again: the
  // old value is never sent; the new one arrives with the next update.
  ASSERT_FALSE(h.p.OnRequest(h.ctx, Harness::Delta({}, {"ROOTCA"}, again->nonce)));
  auto removed = h.Flush();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->result.remove, std::vector<std::string>{"ROOTCA"});
  ASSERT_FALSE(h.p.OnRequest(h.ctx, Harness::Delta({"ROOTCA"}, {}, removed->nonce)));
  EXPECT_FALSE(h.Flush()) << "nothing until the reopened stream delivers";
  // The same trust domain with a new authority: only the certificate differs, and that must be
  // enough to change the version.
  spiffetest::CA other = spiffetest::CA::New(RequireTrustDomainFromString("example.org"));
  ASSERT_FALSE(h.p.OnValidationItem(h.ctx, h.Bundles(other)));
  auto fresh = h.Flush();
  ASSERT_TRUE(fresh);
  ASSERT_EQ(Keys(fresh->result.need), std::vector<std::string>{"ROOTCA"});
  EXPECT_NE(fresh->result.need.at("ROOTCA").version(), first->result.all.at("ROOTCA").version());
}

// Names of n bytes each, distinct by a prefix from start on.
std::vector<std::string> Names(size_t count, size_t n, size_t start = 0) {
  std::vector<std::string> out;
  for (size_t i = start; i < start + count; ++i) {
    std::string name = std::to_string(i) + "-";
    // Padding never cuts into the prefix, which keeps the names distinct: with n = 4, index 7
    // gives "7-xx" and index 4096 stays "4096-", five bytes long.
    name.resize(std::max(n, name.size()), 'x');
    out.push_back(std::move(name));
  }
  return out;
}

TEST(StreamProcessorTest, SubscriptionsAreBoundedInCountLengthAndBytes) {
  struct Case {
    const char* name;
    std::vector<RequestView> requests;
    const char* want;  // the last request's error; null: all accepted
  };
  // The cases sit at or just past a bound. 4000 + 97 names make 4097, one too many, while 4096 -
  // 96 + 96 stays at 4096 because the bounds are checked after the whole change. Each 2000-byte
  // name counts as 2064 with its overhead: 400 of them come to 825600 and pass, 520 come to
  // 1073280 and exceed 1048576.
  const Case cases[] = {
      {"longest name", {Harness::Delta(Names(1, kMaxResourceNameLength), {}, "")}, nullptr},
      {"name too long",
       {Harness::Delta(Names(1, kMaxResourceNameLength + 1), {}, "")},
       "resource name longer than 2048 bytes"},
      {"too many names over requests",
       {Harness::Delta(Names(4000, 8), {}, ""), Harness::Delta(Names(97, 8, 4000), {}, "")},
       "more than 4096 subscribed resource names"},
      {"unsubscribed names make room",
       {Harness::Delta(Names(4096, 8), {}, ""), Harness::Delta(Names(96, 8, 4096), Names(96, 8), "")},
       nullptr},
      {"too many bytes over requests",
       {Harness::Delta(Names(400, 2000), {}, ""), Harness::Delta(Names(120, 2000, 400), {}, "")},
       "subscribed resource names exceed 1048576 bytes"},
      {"state of the world too", {Harness::Sotw(Names(4097, 4))}, "more than 4096 subscribed resource names"},
  };
  for (const Case& c : cases) {
    // A new processor for each case, since subscriptions add up over a stream's life.
    Harness h;
    xerrors::Error err;
    for (size_t i = 0; i < c.requests.size(); ++i) {
      err = h.p.OnRequest(h.ctx, c.requests[i]);
      // Earlier requests must be accepted, so that an expected error can only come from the last
      // one.
      if (i + 1 < c.requests.size()) {
        ASSERT_FALSE(err) << c.name << ": " << err.String();
      }
    }
    if (!c.want) {
      EXPECT_FALSE(err) << c.name << ": " << err.String();
      continue;
    }
    EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kInvalidArgument) << c.name;
    EXPECT_NE(err.String().find(c.want), std::string::npos) << c.name << ": " << err.String();
  }
}

TEST(StreamProcessorTest, ErrorItemsEndTheStream) {
  Harness h;
  ASSERT_FALSE(h.p.OnRequest(h.ctx, Harness::Sotw({})));
  xerrors::Error cause = xerrors::Status(xerrors::Code::kUnauthenticated, "attest workload: gone");
  // The item carries no update. OnTLSItem returns the error before it reads the update, so the
  // missing value is never dereferenced.
  EXPECT_TRUE(xerrors::Is(h.p.OnTLSItem(h.ctx, {std::nullopt, cause}), cause));
}

TEST(StreamProcessorTest, LegacyRootCA) {
  Harness h;
  // The harness's own processor has legacy validation off, so this test builds another and borrows
  // only the context and the bundles. A null SetOpen is allowed: EnsureOpen tests it before
  // calling.
  StreamProcessor legacy(xlog::NewNop(), true, nullptr);
  ASSERT_FALSE(legacy.OnRequest(h.ctx, Harness::Sotw({"ROOTCA"})));
  ASSERT_FALSE(legacy.OnValidationItem(h.ctx, h.Bundles(h.ca)));
  std::optional<Outgoing> o;
  ASSERT_FALSE(legacy.Evaluate(h.ctx, &o));
  ASSERT_TRUE(o);
  envoy::extensions::transport_sockets::tls::v3::Secret s;
  ASSERT_TRUE(o->result.all.at("ROOTCA").resource().UnpackTo(&s));
  EXPECT_TRUE(s.validation_context().has_trusted_ca());
}

}  // namespace
}  // namespace kelto::sdsv3

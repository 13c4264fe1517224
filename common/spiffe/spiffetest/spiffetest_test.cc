#include "common/spiffe/spiffetest/spiffetest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kelto::spiffetest {
namespace {

// The leaf written out without a parsed key in between is the same
// certificate as the one made the usual way: it parses, carries the key,
// verifies against the CA and has the SVID's name and usage.
TEST(SpiffeTestCA, LeafDERMatchesTheUsualLeaf) {
  const auto td = spiffe::RequireTrustDomainFromString("example.org");
  const auto id = spiffe::RequireIDFromString("spiffe://example.org/workload");
  const CA root = CA::New(td);
  const CA inter = root.NewIntermediate();
  for (auto kind : {KeyKind::kEC256, KeyKind::kEC384, KeyKind::kRSA2048, KeyKind::kEd25519}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const KeyPtr key = NewKey(kind);
    const std::string der = inter.IssueSVIDDER(id, key);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    CertPtr leaf(d2i_X509(nullptr, &p, static_cast<long>(der.size())), pemutil::X509Deleter());
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(leaf.get()), key.get()), 1);
    EXPECT_EQ(X509_verify(leaf.get(), inter.key().get()), 1);
    EXPECT_EQ(X509_check_issued(inter.cert().get(), leaf.get()), X509_V_OK);

    const CertPtr usual = inter.IssueSVID(id, key);
    EXPECT_EQ(X509_get_key_usage(leaf.get()), X509_get_key_usage(usual.get()));
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_subject_key_id(leaf.get()), X509_get0_subject_key_id(usual.get())), 0);
    GENERAL_NAMES* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
    ASSERT_EQ(name->type, GEN_URI);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.uniformResourceIdentifier))),
              id.String());
    GENERAL_NAMES_free(names);
  }
}

}  // namespace
}  // namespace kelto::spiffetest

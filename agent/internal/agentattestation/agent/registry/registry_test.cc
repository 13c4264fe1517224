/*
 * Asks the registry for the attestor of a type that the attestor-type table knows, and expects a
 * refusal naming the type and an output pointer left null.
 */
#include "agent/internal/agentattestation/agent/registry/registry.h"

#include <gtest/gtest.h>

namespace kelto::registry {
namespace {

TEST(RegistryTest, RefusesTypesItCannotBuild) {
  Registry reg(xlog::NewNop(), tpmprovider::NewProvider());
  std::shared_ptr<agent::LoginAttestor> out;
  xerrors::Error err = reg.NewAttestor(attestortype::Type("tpm_ek"), nlohmann::json::object(), &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unsupported attestor type: tpm_ek");
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace kelto::registry

#include "agent/internal/credrecords/credrecords.h"

namespace kelto::credrecords {
namespace {

class StreamLocalStore final : public X509SVIDStore {
 public:
  bool Load(const xcontext::Context&, X509SVIDCredential*) override { return false; }
  void Store(const xcontext::Context&, const X509SVIDCredential&) override {}
};

}  // namespace

std::shared_ptr<X509SVIDStore> NewStreamLocalStore() {
  return std::make_shared<StreamLocalStore>();
}

}  // namespace kelto::credrecords

#include "agent/internal/loginattestor/k8stoken/k8stoken.h"

#include "common/fileutil/fileutil.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::k8stoken {
namespace {

constexpr char kType[] = "k8s_token";

class Attestor final : public loginattestor::LoginAttestor {
 public:
  explicit Attestor(std::string path) : path_(std::move(path)) {}

  xerrors::Error ProvideProof(const xcontext::Context&, loginattestor::sessionapi::Proof* out) override {
    std::string token;
    if (auto err = fileutil::ReadFile(path_, &token, 1u << 20)) {
      return xerrors::Wrap(err, "failed to read service account token");
    }
    if (token.empty()) return xerrors::Newf("%q is empty", path_);
    out->set_type(kType);
    out->mutable_data()->set_version("1.0");
    out->mutable_data()->set_proof(std::move(token));
    return {};
  }

  xerrors::Error RespondToChallenge(const xcontext::Context&, const loginattestor::sessionapi::Challenge&,
                                    loginattestor::sessionapi::ChallengeResponse*) override {
    return xerrors::New("challenge-response not supported by k8s_token attestor");
  }

  attestortype::Type Type() const override { return attestortype::Type(kType); }

 private:
  const std::string path_;
};

}  // namespace

std::shared_ptr<loginattestor::LoginAttestor> New(std::string token_path) {
  return std::make_shared<Attestor>(std::move(token_path));
}

}  // namespace kelto::k8stoken

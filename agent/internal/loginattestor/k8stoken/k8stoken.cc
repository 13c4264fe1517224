/*
 * Reads a token file afresh for each proof and seals its bytes in the shared proof envelope, so a
 * token replaced on disk is picked up by the next call. The base class is given the message that
 * refuses challenges.
 */
#include "agent/internal/loginattestor/k8stoken/k8stoken.h"

#include "agent/internal/loginattestor/envelope/envelope.h"
#include "common/fileutil/fileutil.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::k8stoken {
namespace {

constexpr char kType[] = "k8s_token";

class Attestor final : public envelope::Attestor {
 public:
  explicit Attestor(std::string path)
      : envelope::Attestor(kType, "challenge-response not supported by k8s_token attestor"), path_(std::move(path)) {}

  xerrors::Error ProvideProof(const xcontext::Context&, loginattestor::sessionapi::Proof* out) override {
    std::string token;
    // Reading is limited to 1 MiB (1u << 20).
    if (auto err = fileutil::ReadFile(path_, &token, 1u << 20)) {
      return xerrors::Wrap(err, "failed to read service account token");
    }
    if (token.empty()) return xerrors::Newf("%q is empty", path_);
    SealProof(std::move(token), out);
    return {};
  }

 private:
  const std::string path_;
};

}  // namespace

std::shared_ptr<loginattestor::LoginAttestor> New(std::string token_path) {
  return std::make_shared<Attestor>(std::move(token_path));
}

}  // namespace kelto::k8stoken

/*
 * Proves an EC2 instance by the signature its metadata service hands out. ProvideProof has Fetch
 * load the AWS configuration, request the signature and read its body, then seals the text as a
 * one-field payload. Each step wraps its error with its own words, so a message tells where the
 * proof stopped.
 */
#include "agent/internal/loginattestor/awsiid/awsiid.h"

#include "agent/internal/loginattestor/awsapi/config.h"
#include "agent/internal/loginattestor/envelope/envelope.h"
#include "agent/internal/loginattestor/payload/payload.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::awsiid {
namespace {

constexpr char kType[] = "aws_iid";

class Attestor final : public envelope::Attestor {
 public:
  Attestor(std::string endpoint, procenv::Environ env)
      : envelope::Attestor(kType), endpoint_(std::move(endpoint)), env_(std::move(env)) {}

  xerrors::Error ProvideProof(const xcontext::Context& ctx, loginattestor::sessionapi::Proof* out) override {
    std::string sig;
    if (auto err = Fetch(ctx, &sig)) return xerrors::Wrap(err, "fetch metadata");
    payload::Writer w;
    w["rsa2048"] = sig;
    return SealProof(w, "marshal attestation data", out);
  }

 private:
  xerrors::Error Fetch(const xcontext::Context& ctx, std::string* sig) const {
    // The configuration and a client per proof: nothing is shared between
    // calls.
    awsapi::Config cfg;
    // The client below is built from the endpoint alone; loading cfg matters for its failure,
    // which ends the proof before any request is made.
    if (auto err = awsapi::LoadDefaultConfig(env_, {}, &cfg)) return xerrors::Wrap(err, "load IMDS config");
    const awsapi::IMDSClient imds(endpoint_);
    awsapi::IMDSBody body;
    if (auto err = imds.GetDynamicData(ctx, "instance-identity/rsa2048", &body)) {
      return xerrors::Wrap(err, "get instance identity signature");
    }
    // A 200 answer can still break off or grow too large, so reading the body is a separate step
    // with its own message.
    if (auto err = body.Read(sig)) return xerrors::Newf("read instance identity signature: %w", err);
    if (sig->empty()) return xerrors::New("signature is empty");
    return {};
  }

  const std::string endpoint_;
  const procenv::Environ env_;
};

}  // namespace

std::shared_ptr<loginattestor::LoginAttestor> New(std::string ec2_metadata_endpoint, procenv::Environ env) {
  return std::make_shared<Attestor>(std::move(ec2_metadata_endpoint), std::move(env));
}

}  // namespace kelto::awsiid

// The "aws_token" agent attestor: its proof is a web identity token (a
// signed JWT) that AWS STS issues for the machine's AWS credentials, for an
// audience of the central service. A token is reused until 30 s before its
// expiry. Answers no challenge.
//
// Settings: audience (default "urn:tavrino:security:server"),
// signingAlgorithm ("ES384", the default, or "RS256"), requestTags (a map).
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "agent/internal/loginattestor/attestor.h"
#include "agent/internal/loginattestor/awsapi/sts.h"
#include "common/clock/clock.h"
#include "common/procenv/procenv.h"

namespace kelto::awstoken {

struct Options {
  // Where the AWS configuration is read from.
  procenv::Environ env = procenv::Environ::Process();
  clock::Clock clock;
  // Replaces the STS client built from the configuration.
  std::shared_ptr<awsapi::STSClient> sts;
};

// Decoding failures read "parse config: ..."; a configuration that cannot
// be loaded "loading AWS config: ...". Loads the configuration from local
// files only: no network I/O.
xerrors::Error New(const nlohmann::json& settings, std::shared_ptr<loginattestor::LoginAttestor>* out,
                   Options opts = {});

}  // namespace kelto::awstoken

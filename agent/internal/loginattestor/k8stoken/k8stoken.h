// The "k8s_token" agent attestor: sends the projected Kubernetes
// service-account token, exactly as read (not trimmed), as the proof. It
// reads no settings and answers no challenge.
#pragma once

#include <memory>
#include <string>

#include "agent/internal/loginattestor/attestor.h"

namespace kelto::k8stoken {

// Where the token is projected into the agent's pod.
inline constexpr char kDefaultTokenPath[] = "/var/run/secrets/tokens/kelto-agent-attestation";

// The attestor reading token_path; the registry passes kDefaultTokenPath.
std::shared_ptr<loginattestor::LoginAttestor> New(std::string token_path = kDefaultTokenPath);

}  // namespace kelto::k8stoken

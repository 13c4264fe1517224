// The "aws_iid" agent attestor: its proof is the instance identity
// signature (PKCS #7, base64 text) that the EC2 instance metadata service
// issues, read after the service's session-token exchange. It reads no
// settings, keeps no state and answers no challenge.
#pragma once

#include <memory>
#include <string>

#include "agent/internal/loginattestor/attestor.h"
#include "agent/internal/loginattestor/awsapi/imds.h"
#include "common/procenv/procenv.h"

namespace kelto::awsiid {

// The attestor asking the metadata service at ec2_metadata_endpoint (only
// its scheme, host and port count); the registry passes the service's
// link-local address. Each proof loads the AWS configuration from env
// afresh ("load IMDS config": a profile named in AWS_PROFILE must exist).
std::shared_ptr<loginattestor::LoginAttestor> New(std::string ec2_metadata_endpoint = awsapi::kDefaultIMDSEndpoint,
                                                  procenv::Environ env = procenv::Environ::Process());

}  // namespace kelto::awsiid

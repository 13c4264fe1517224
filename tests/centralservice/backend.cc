/*
 * Gives every credential and resource call the Unimplemented status, so a service without a
 * backend of its own still ends each call with a clear answer. The methods touch neither their
 * arguments nor any state, so a derived class can override one and leave the rest.
 */
#include "tests/centralservice/backend.h"

#include "protos/unimplemented.h"

namespace kelto::centralservice {

using kelto::protos::MethodNotImplemented;

grpc::Status Backend::SyncTrustBundles(const CallContext&, const agent::SyncTrustBundlesRequest&,
                                       StreamWriter<agent::SyncTrustBundlesResponse>&) {
  return MethodNotImplemented("SyncTrustBundles");
}

grpc::Status Backend::MintX509SVID(const CallContext&, const agent::MintX509SVIDRequest&,
                                   agent::MintX509SVIDResponse*) {
  return MethodNotImplemented("MintX509SVID");
}

grpc::Status Backend::MintJWTSVID(const CallContext&, const agent::MintJWTSVIDRequest&, agent::MintJWTSVIDResponse*) {
  return MethodNotImplemented("MintJWTSVID");
}

grpc::Status Backend::MintWITSVID(const CallContext&, const agent::MintWITSVIDRequest&, agent::MintWITSVIDResponse*) {
  return MethodNotImplemented("MintWITSVID");
}

// Returns without reading or sending, so the client gets only the final status.
grpc::Status Backend::PullResources(const CallContext&, BidiStream<resource::SourceResponse, resource::SinkRequest>&) {
  return MethodNotImplemented("PullResources");
}

}  // namespace kelto::centralservice

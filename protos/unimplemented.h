// Base classes for the services the agent serves (SPIFFE Broker API and the
// resource Source). A method that an implementation leaves out answers with
// status Unimplemented and "method <Name> not implemented"; grpc++'s generated
// bases answer with an empty message instead.
//
// Derive from the synchronous or the callback flavour and override the methods
// you implement.
#ifndef KELTO_PROTOS_UNIMPLEMENTED_H_
#define KELTO_PROTOS_UNIMPLEMENTED_H_

#include <string_view>

#include <grpcpp/grpcpp.h>

#include "protos/agent/v1/brokerapi/api.grpc.pb.h"
#include "protos/private/common/api/resource/v1/api.grpc.pb.h"

namespace kelto::protos {

// Status Unimplemented with the text "method <method> not implemented".
grpc::Status MethodNotImplemented(std::string_view method);

namespace resourcev1 = ::com::kelto::private_::common::api::resource::v1;

class BrokerService : public ::spiffe::broker::API::Service {
 public:
  grpc::Status SubscribeToX509SVID(grpc::ServerContext* context,
                                   const ::spiffe::broker::SubscribeToX509SVIDRequest* request,
                                   grpc::ServerWriter<::spiffe::broker::SubscribeToX509SVIDResponse>* writer) override;
  grpc::Status SubscribeToX509Bundles(
      grpc::ServerContext* context, const ::spiffe::broker::SubscribeToX509BundlesRequest* request,
      grpc::ServerWriter<::spiffe::broker::SubscribeToX509BundlesResponse>* writer) override;
  grpc::Status FetchJWTSVID(grpc::ServerContext* context, const ::spiffe::broker::FetchJWTSVIDRequest* request,
                            ::spiffe::broker::FetchJWTSVIDResponse* response) override;
  grpc::Status SubscribeToJWTBundles(
      grpc::ServerContext* context, const ::spiffe::broker::SubscribeToJWTBundlesRequest* request,
      grpc::ServerWriter<::spiffe::broker::SubscribeToJWTBundlesResponse>* writer) override;
};

class BrokerCallbackService : public ::spiffe::broker::API::CallbackService {
 public:
  grpc::ServerWriteReactor<::spiffe::broker::SubscribeToX509SVIDResponse>* SubscribeToX509SVID(
      grpc::CallbackServerContext* context, const ::spiffe::broker::SubscribeToX509SVIDRequest* request) override;
  grpc::ServerWriteReactor<::spiffe::broker::SubscribeToX509BundlesResponse>* SubscribeToX509Bundles(
      grpc::CallbackServerContext* context, const ::spiffe::broker::SubscribeToX509BundlesRequest* request) override;
  grpc::ServerUnaryReactor* FetchJWTSVID(grpc::CallbackServerContext* context,
                                         const ::spiffe::broker::FetchJWTSVIDRequest* request,
                                         ::spiffe::broker::FetchJWTSVIDResponse* response) override;
  grpc::ServerWriteReactor<::spiffe::broker::SubscribeToJWTBundlesResponse>* SubscribeToJWTBundles(
      grpc::CallbackServerContext* context, const ::spiffe::broker::SubscribeToJWTBundlesRequest* request) override;
};

class SourceService : public resourcev1::Source::Service {
 public:
  grpc::Status PullResources(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<resourcev1::SourceResponse, resourcev1::SinkRequest>* stream) override;
};

class SourceCallbackService : public resourcev1::Source::CallbackService {
 public:
  grpc::ServerBidiReactor<resourcev1::SinkRequest, resourcev1::SourceResponse>* PullResources(
      grpc::CallbackServerContext* context) override;
};

}  // namespace kelto::protos

#endif  // KELTO_PROTOS_UNIMPLEMENTED_H_

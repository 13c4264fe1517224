/*
 * Answers every method of the broker and source services with the same kind of UNIMPLEMENTED
 * status, in a synchronous and a callback flavour. The synchronous methods simply return the
 * status, which ends the call. The callback methods must hand gRPC a reactor instead: streaming
 * calls get a heap-allocated one that is already finished, and the unary call uses the reactor its
 * context provides. No request is read and no response is written, and the classes keep no state
 * of their own.
 */
#include "protos/unimplemented.h"

#include <string>
#include <utility>

namespace kelto::protos {
namespace {

namespace broker = ::spiffe::broker;

// A reactor that ends its call with a fixed status as soon as it is created
// and deletes itself when the call is done.
template <class Base>
class FinishingReactor : public Base {
 public:
  // Finish may be called before gRPC has bound the reactor to its call; the library holds the
  // operation back until the method has returned the reactor. `this->` is needed because Base is a
  // template parameter.
  explicit FinishingReactor(grpc::Status status) { this->Finish(std::move(status)); }
  // OnDone is the last callback a reactor gets, so deleting here is sound, but only for objects
  // made with plain `new`.
  void OnDone() override { delete this; }
};

// The default reactor belongs to the call's context, so it is neither allocated nor deleted here,
// unlike FinishingReactor.
grpc::ServerUnaryReactor* FinishUnary(grpc::CallbackServerContext* context, std::string_view method) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(MethodNotImplemented(method));
  return reactor;
}

}  // namespace

grpc::Status MethodNotImplemented(std::string_view method) {
  std::string text = "method ";
  // Appended because std::string has no operator+ for a string_view before C++26.
  text.append(method);
  text.append(" not implemented");
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::move(text));
}

// Returning without using the writer ends the stream with the status and no messages.
grpc::Status BrokerService::SubscribeToX509SVID(grpc::ServerContext*, const broker::SubscribeToX509SVIDRequest*,
                                                grpc::ServerWriter<broker::SubscribeToX509SVIDResponse>*) {
  return MethodNotImplemented("SubscribeToX509SVID");
}

grpc::Status BrokerService::SubscribeToX509Bundles(grpc::ServerContext*, const broker::SubscribeToX509BundlesRequest*,
                                                   grpc::ServerWriter<broker::SubscribeToX509BundlesResponse>*) {
  return MethodNotImplemented("SubscribeToX509Bundles");
}

grpc::Status BrokerService::FetchJWTSVID(grpc::ServerContext*, const broker::FetchJWTSVIDRequest*,
                                         broker::FetchJWTSVIDResponse*) {
  return MethodNotImplemented("FetchJWTSVID");
}

grpc::Status BrokerService::SubscribeToJWTBundles(grpc::ServerContext*, const broker::SubscribeToJWTBundlesRequest*,
                                                  grpc::ServerWriter<broker::SubscribeToJWTBundlesResponse>*) {
  return MethodNotImplemented("SubscribeToJWTBundles");
}

grpc::ServerWriteReactor<broker::SubscribeToX509SVIDResponse>* BrokerCallbackService::SubscribeToX509SVID(
    grpc::CallbackServerContext*, const broker::SubscribeToX509SVIDRequest*) {
  // Ownership passes to the reactor itself: gRPC keeps only the pointer, and OnDone frees the
  // object.
  return new FinishingReactor<grpc::ServerWriteReactor<broker::SubscribeToX509SVIDResponse>>(
      MethodNotImplemented("SubscribeToX509SVID"));
}

grpc::ServerWriteReactor<broker::SubscribeToX509BundlesResponse>* BrokerCallbackService::SubscribeToX509Bundles(
    grpc::CallbackServerContext*, const broker::SubscribeToX509BundlesRequest*) {
  return new FinishingReactor<grpc::ServerWriteReactor<broker::SubscribeToX509BundlesResponse>>(
      MethodNotImplemented("SubscribeToX509Bundles"));
}

grpc::ServerUnaryReactor* BrokerCallbackService::FetchJWTSVID(grpc::CallbackServerContext* context,
                                                              const broker::FetchJWTSVIDRequest*,
                                                              broker::FetchJWTSVIDResponse*) {
  // Only this callback method needs its context, to obtain the default reactor.
  return FinishUnary(context, "FetchJWTSVID");
}

grpc::ServerWriteReactor<broker::SubscribeToJWTBundlesResponse>* BrokerCallbackService::SubscribeToJWTBundles(
    grpc::CallbackServerContext*, const broker::SubscribeToJWTBundlesRequest*) {
  return new FinishingReactor<grpc::ServerWriteReactor<broker::SubscribeToJWTBundlesResponse>>(
      MethodNotImplemented("SubscribeToJWTBundles"));
}

grpc::Status SourceService::PullResources(
    grpc::ServerContext*, grpc::ServerReaderWriter<resourcev1::SourceResponse, resourcev1::SinkRequest>*) {
  // Ends both directions at once, without reading what the client sent.
  return MethodNotImplemented("PullResources");
}

grpc::ServerBidiReactor<resourcev1::SinkRequest, resourcev1::SourceResponse>* SourceCallbackService::PullResources(
    grpc::CallbackServerContext*) {
  // The reactor's template arguments are the request type, then the response type, the reverse of
  // the synchronous ServerReaderWriter above.
  return new FinishingReactor<grpc::ServerBidiReactor<resourcev1::SinkRequest, resourcev1::SourceResponse>>(
      MethodNotImplemented("PullResources"));
}

}  // namespace kelto::protos

// Test support: the test service served through a ServerChain, a gRPC server
// on a Unix socket in a fresh directory, and a logger whose lines tests read.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/grpcruntime/client.h"
#include "common/grpcruntime/server.h"
#include "common/xlog/logger.h"
#include "testdata/test.grpc.pb.h"
#include "tests/testutil/captured_log.h"

namespace kelto::grpcruntime::testing {

namespace pb = ::kelto::middleware::test;

inline constexpr char kUnary[] = "/kelto.middleware.test.TestService/Unary";
inline constexpr char kServerStream[] = "/kelto.middleware.test.TestService/ServerStream";
inline constexpr char kClientStream[] = "/kelto.middleware.test.TestService/ClientStream";
inline constexpr char kBidi[] = "/kelto.middleware.test.TestService/Bidi";

// The handlers of the test service's methods. The defaults:
//  - Unary echoes the text and returns the incoming "traceparent" values;
//  - ServerStream sends `count` responses;
//  - ClientStream joins the texts it receives;
//  - Bidi answers every request with its text.
// TestService serves its streams with the callback-form handlers (the
// *_async ones), SyncTestService with the blocking ones.
struct Handlers {
  Handlers();
  UnaryFn<pb::Request, pb::Response> unary;
  ClientStreamingFn<pb::Request, pb::Response> client_stream;
  ServerStreamingFn<pb::Request, pb::Response> server_stream;
  BidiStreamingFn<pb::Request, pb::Response> bidi;
  ServerStreamingAsyncFn<pb::Request, pb::Response> server_stream_async;
  BidiStreamingAsyncFn<pb::Request, pb::Response> bidi_async;
  std::atomic<int> calls{0};
};

// The test service as the agent serves its methods: Unary (and ClientStream,
// which the agent does not serve) synchronous, ServerStream and Bidi in the
// callback form.
class TestService final : public pb::TestService::WithCallbackMethod_ServerStream<
                              pb::TestService::WithCallbackMethod_Bidi<pb::TestService::Service>> {
 public:
  TestService(ServerChain& chain, Handlers& h) : chain_(chain), h_(h) {}

  grpc::Status Unary(grpc::ServerContext* c, const pb::Request* req, pb::Response* resp) override;
  grpc::ServerWriteReactor<pb::Response>* ServerStream(grpc::CallbackServerContext* c, const pb::Request* req) override;
  grpc::Status ClientStream(grpc::ServerContext* c, grpc::ServerReader<pb::Request>* reader,
                            pb::Response* resp) override;
  grpc::ServerBidiReactor<pb::Request, pb::Response>* Bidi(grpc::CallbackServerContext* c) override;

 private:
  ServerChain& chain_;
  Handlers& h_;
};

// The test service with every method on the synchronous API.
class SyncTestService final : public pb::TestService::Service {
 public:
  SyncTestService(ServerChain& chain, Handlers& h) : chain_(chain), h_(h) {}

  grpc::Status Unary(grpc::ServerContext* c, const pb::Request* req, pb::Response* resp) override;
  grpc::Status ServerStream(grpc::ServerContext* c, const pb::Request* req,
                            grpc::ServerWriter<pb::Response>* writer) override;
  grpc::Status ClientStream(grpc::ServerContext* c, grpc::ServerReader<pb::Request>* reader,
                            pb::Response* resp) override;
  grpc::Status Bidi(grpc::ServerContext* c, grpc::ServerReaderWriter<pb::Response, pb::Request>* stream) override;

 private:
  ServerChain& chain_;
  Handlers& h_;
};

// Ends a callback-form stream when its call's context ends, with end()'s
// error, as a blocking handler waiting on the context would.
void EndWithContext(const xcontext::Context& ctx, StreamDone done, std::function<xerrors::Error()> end);

// A gRPC server on "unix:<fresh dir>/s.sock".
class UnixServer {
 public:
  explicit UnixServer(std::vector<grpc::Service*> services,
                      std::function<void(grpc::ServerBuilder&)> configure = nullptr);
  ~UnixServer();
  bool ok() const { return server_ != nullptr; }
  const std::string& target() const { return target_; }
  std::shared_ptr<grpc::Channel> Channel(const grpc::ChannelArguments& args = {}) const;
  // Stops taking calls, cancels the running ones after grace, and waits for
  // their handlers.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  std::string dir_;
  std::string target_;
  std::unique_ptr<grpc::Server> server_;
};

using ::kelto::testutil::CapturedLog;

}  // namespace kelto::grpcruntime::testing

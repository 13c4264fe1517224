// Real gRPC calls over a Unix socket, made by the exact full method names, to
// servers built on the generated service bases.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "protos/agent/v1/agentapi/api.grpc.pb.h"
#include "protos/agent/v1/brokerapi/api.grpc.pb.h"
#include "protos/agent/v1/sessionapi/api.grpc.pb.h"
#include "protos/private/common/api/resource/v1/api.grpc.pb.h"
#include "protos/unimplemented.h"
#include "tests/centralservice/raw_stream.h"
#include "tests/testutil/tempdir.h"

namespace {

namespace session = ::com::kelto::agent::v1::session;
namespace agent = ::com::kelto::agent::v1::agent;
namespace broker = ::spiffe::broker;
namespace resource = ::com::kelto::private_::common::api::resource::v1;
using grpc::ServerContext;
using grpc::Status;
using kelto::centralservice::RawStream;

// Returns a copy of one request header as the server sees it, or an empty string if it is absent,
// so a caller cannot tell a missing header from an empty one. The value is a view with no
// terminating zero, hence the explicit size. gRPC metadata keys are lower case, and so must the
// key be.
std::string Metadata(const ServerContext* context, const std::string& key) {
  auto it = context->client_metadata().find(key);
  if (it == context->client_metadata().end()) return "";
  return std::string(it->second.data(), it->second.size());
}

// Plays a fixed exchange of login, challenge, authorization and session. Each answer carries a
// value from the request just read, so the client can tell that both directions were decoded. The
// override is private, but gRPC reaches it through the base class.
class Session : public session::API::Service {
  Status NewSession(
      ServerContext*,
      grpc::ServerReaderWriter<session::NewSessionResponse, session::NewSessionRequest>* stream) override {
    session::NewSessionRequest request;
    // Read returns false once the client has finished writing or the call is broken. Either that
    // or a first message other than a login ends the call with INVALID_ARGUMENT.
    if (!stream->Read(&request) || !request.has_login()) {
      return Status(grpc::StatusCode::INVALID_ARGUMENT, "want a login");
    }
    session::NewSessionResponse response;
    response.mutable_challenge()->set_server_nonce(request.login().agent_id());
    stream->Write(response);
    if (!stream->Read(&request) || !request.has_authorization()) {
      return Status(grpc::StatusCode::INVALID_ARGUMENT, "want an authorization");
    }
    // The challenge and the session share one oneof, so setting the session drops the challenge
    // from the reused response and no Clear is needed.
    response.mutable_session()->set_token(request.authorization().provider_identity_data());
    stream->Write(response);
    return Status::OK;
  }
};

class Credentials : public agent::API::Service {
  // Sends two batches: the first echoes the authorization header and the second echoes the hash
  // the request holds under "td". The client can thus check metadata, a map field and message
  // order in one call. The request must contain that key.
  Status SyncTrustBundles(ServerContext* context, const agent::SyncTrustBundlesRequest* request,
                          grpc::ServerWriter<agent::SyncTrustBundlesResponse>* writer) override {
    agent::SyncTrustBundlesResponse response;
    response.add_removed(Metadata(context, "authorization"));
    response.set_more_init(true);
    writer->Write(response);
    // The response object is reused. Without this, "tok" would remain at index 0 of the second
    // batch, ahead of the hash, and more_init would still be true.
    response.Clear();
    response.add_removed(request->bundle_hashes().at("td"));
    writer->Write(response);
    return Status::OK;
  }
  Status MintX509SVID(ServerContext* context, const agent::MintX509SVIDRequest* request,
                      agent::MintX509SVIDResponse* response) override {
    // Index 0 must exist, so the request needs at least one workload attribute. Its value comes
    // back as the SPIFFE ID, and the header comes back as the region.
    response->mutable_svid()->set_spiffe_id(request->workload_attributes(0).value());
    response->set_region(Metadata(context, "authorization"));
    return Status::OK;
  }
  Status MintJWTSVID(ServerContext*, const agent::MintJWTSVIDRequest* request,
                     agent::MintJWTSVIDResponse* response) override {
    response->mutable_svid()->set_token(request->audience(0));
    return Status::OK;
  }
  Status MintWITSVID(ServerContext*, const agent::MintWITSVIDRequest* request,
                     agent::MintWITSVIDResponse* response) override {
    // The two echoes come from different request fields and land in different response fields, so
    // a mix-up of either pair would show in the client's checks.
    response->mutable_svid()->set_token(request->confirmation_jwk());
    response->set_key_set_id(request->workload_attributes(0).value());
    return Status::OK;
  }
};

// Implements two of the four methods; the others keep the base's answer.
class PartialBroker : public kelto::protos::BrokerService {
  Status SubscribeToX509SVID(ServerContext*, const broker::SubscribeToX509SVIDRequest* request,
                             grpc::ServerWriter<broker::SubscribeToX509SVIDResponse>* writer) override {
    broker::WorkloadPIDReference pid;
    if (!request->reference().reference().UnpackTo(&pid)) {
      return Status(grpc::StatusCode::INVALID_ARGUMENT, "not a pid reference");
    }
    broker::SubscribeToX509SVIDResponse response;
    response.add_svids()->set_spiffe_id("spiffe://td/pid/" + std::to_string(pid.pid()));
    writer->Write(response);
    return Status::OK;
  }
  Status FetchJWTSVID(ServerContext*, const broker::FetchJWTSVIDRequest* request,
                      broker::FetchJWTSVIDResponse* response) override {
    response->add_svids()->set_svid(request->audience(0));
    return Status::OK;
  }
};

class EchoSource : public kelto::protos::SourceService {
  Status PullResources(ServerContext*,
                       grpc::ServerReaderWriter<resource::SourceResponse, resource::SinkRequest>* stream) override {
    resource::SinkRequest request;
    // One response goes out for each request, before the next request is read. The loop ends when
    // the client half-closes its side, and only then does the call finish with OK.
    while (stream->Read(&request)) {
      // Declared inside the loop so that each answer starts empty and holds only the kinds of its
      // own request.
      resource::SourceResponse response;
      for (const auto& kind : request.supported_kinds()) response.add_resources()->set_kind(kind);
      stream->Write(response);
    }
    return Status::OK;
  }
};

// Gives each test its own server and socket. A test builds its service, passes it to Serve and
// makes its calls on the returned channel; TearDown then stops the server.
class RoundTrip : public ::testing::Test {
 protected:
  void TearDown() override {
    // The pointer is null if a test never called Serve or if the server could not start.
    if (server_) server_->Shutdown();
  }

  // Serves the services on a fresh Unix socket and returns a channel to it.
  std::shared_ptr<grpc::Channel> Serve(std::vector<grpc::Service*> services) {
    // The socket lives in this test's own directory, so no port has to be chosen. Unix socket
    // paths are limited to roughly a hundred bytes, so a long directory or file name here could
    // keep the server from binding.
    const std::string address = "unix:" + dir_ + "/s";
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    for (auto* s : services) builder.RegisterService(s);
    server_ = builder.BuildAndStart();
    // BuildAndStart returns null on failure, for example if the address cannot be bound. The check
    // is not fatal because this function returns a value, and creating the channel does not
    // connect yet, so the calls would fail afterwards.
    EXPECT_NE(server_, nullptr);
    return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  }

  // Order matters for these three members. dir_ is initialised from tmp_, so tmp_ must come first,
  // and destruction runs backwards, so the server goes before the directory object.
  kelto::testutil::TempDir tmp_{"kelto-protos"};
  std::string dir_ = tmp_.path();
  std::unique_ptr<grpc::Server> server_;
};

// One request, then every response until the end of the stream.
template <class Req, class Resp>
Status Call(std::shared_ptr<grpc::Channel> channel, const std::string& method, const Req& request,
            std::vector<Resp>* responses, const std::string& token = "") {
  // Serves unary methods as well as server streams, because on the wire a unary call is also one
  // message each way. For a unary method the caller therefore expects exactly one response.
  RawStream<Req, Resp> call(channel, method);
  // Metadata and deadline belong to the start of the call, so both are set before Start. An empty
  // token means no authorization header at all.
  if (!token.empty()) call.context().AddMetadata("authorization", token);
  // Bounds the whole call: a server that never answers makes the test fail after ten seconds
  // instead of hanging it.
  call.context().set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  // The first step that fails skips the rest, reading included. The failure is not reported here,
  // since the status from Finish tells why the call ended, for instance when the server rejects
  // the method before the request is written.
  if (call.Start() && call.Write(request) && call.WritesDone()) {
    Resp response;
    while (call.Read(&response)) responses->push_back(response);
  }
  return call.Finish();
}

TEST_F(RoundTrip, SessionAPI) {
  Session service;
  auto channel = Serve({&service});
  // Driven by hand rather than through Call, because the second request may only follow the first
  // response.
  RawStream<session::NewSessionRequest, session::NewSessionResponse> stream(
      channel, "/com.kelto.agent.v1.session.API/NewSession");
  ASSERT_TRUE(stream.Start());
  session::NewSessionRequest request;
  request.mutable_login()->set_agent_id("agent-1");
  ASSERT_TRUE(stream.Write(request));
  session::NewSessionResponse response;
  ASSERT_TRUE(stream.Read(&response));
  ASSERT_TRUE(response.has_challenge());
  EXPECT_EQ(response.challenge().server_nonce(), "agent-1");
  // Selecting the authorization clears the login, as both are in the same oneof. The server
  // therefore sees only the second step, though the request object is reused.
  request.mutable_authorization()->set_provider_identity_data("proof");
  ASSERT_TRUE(stream.Write(request));
  ASSERT_TRUE(stream.Read(&response));
  ASSERT_TRUE(response.has_session());
  EXPECT_EQ(response.session().token(), "proof");
  // The handler has returned after its second write, so this read meets the end of the stream
  // rather than a third message.
  EXPECT_FALSE(stream.Read(&response));
  EXPECT_TRUE(stream.Finish().ok());
}

TEST_F(RoundTrip, CredentialAPI) {
  Credentials service;
  auto channel = Serve({&service});

  agent::SyncTrustBundlesRequest sync;
  (*sync.mutable_bundle_hashes())["td"] = "hash";
  std::vector<agent::SyncTrustBundlesResponse> batches;
  // "tok" travels as the authorization header, not in the request, and comes back in the first
  // batch. The size check that follows is fatal because both batches are then indexed.
  ASSERT_TRUE(Call(channel, "/com.kelto.agent.v1.agent.API/SyncTrustBundles", sync, &batches, "tok").ok());
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].removed(0), "tok");
  EXPECT_TRUE(batches[0].more_init());
  EXPECT_EQ(batches[1].removed(0), "hash");

  agent::MintX509SVIDRequest x509;
  x509.add_workload_attributes()->set_value("spiffe://td/w");
  std::vector<agent::MintX509SVIDResponse> x509_out;
  ASSERT_TRUE(Call(channel, "/com.kelto.agent.v1.agent.API/MintX509SVID", x509, &x509_out, "tok").ok());
  ASSERT_EQ(x509_out.size(), 1u);
  EXPECT_EQ(x509_out[0].svid().spiffe_id(), "spiffe://td/w");
  EXPECT_EQ(x509_out[0].region(), "tok");

  agent::MintJWTSVIDRequest jwt;
  jwt.add_audience("aud");
  std::vector<agent::MintJWTSVIDResponse> jwt_out;
  // No token is passed here or in the WIT call below, since neither handler looks at the metadata.
  ASSERT_TRUE(Call(channel, "/com.kelto.agent.v1.agent.API/MintJWTSVID", jwt, &jwt_out).ok());
  ASSERT_EQ(jwt_out.size(), 1u);
  EXPECT_EQ(jwt_out[0].svid().token(), "aud");

  agent::MintWITSVIDRequest wit;
  wit.set_confirmation_jwk("{}");
  wit.add_workload_attributes()->set_value("v");
  std::vector<agent::MintWITSVIDResponse> wit_out;
  ASSERT_TRUE(Call(channel, "/com.kelto.agent.v1.agent.API/MintWITSVID", wit, &wit_out).ok());
  ASSERT_EQ(wit_out.size(), 1u);
  EXPECT_EQ(wit_out[0].svid().token(), "{}");
  EXPECT_EQ(wit_out[0].key_set_id(), "v");
}

TEST_F(RoundTrip, BrokerAPI) {
  PartialBroker service;
  auto channel = Serve({&service});

  broker::SubscribeToX509SVIDRequest x509;
  broker::WorkloadPIDReference pid;
  pid.set_pid(42);
  // PackFrom serialises the message and writes its type URL, the default prefix plus the full
  // message name. The server's UnpackTo matches on that name, so renaming the message or its
  // package would break the exchange.
  x509.mutable_reference()->mutable_reference()->PackFrom(pid);
  EXPECT_EQ(x509.reference().reference().type_url(), "type.googleapis.com/spiffe.broker.WorkloadPIDReference");
  std::vector<broker::SubscribeToX509SVIDResponse> svids;
  ASSERT_TRUE(Call(channel, "/spiffe.broker.API/SubscribeToX509SVID", x509, &svids).ok());
  ASSERT_EQ(svids.size(), 1u);
  EXPECT_EQ(svids[0].svids(0).spiffe_id(), "spiffe://td/pid/42");

  broker::FetchJWTSVIDRequest jwt;
  jwt.add_audience("aud");
  std::vector<broker::FetchJWTSVIDResponse> jwts;
  ASSERT_TRUE(Call(channel, "/spiffe.broker.API/FetchJWTSVID", jwt, &jwts).ok());
  ASSERT_EQ(jwts.size(), 1u);
  EXPECT_EQ(jwts[0].svids(0).svid(), "aud");

  std::vector<broker::SubscribeToJWTBundlesResponse> bundles;
  // PartialBroker does not override this method, so the answer comes from BrokerService. The two
  // calls above show that overriding some methods leaves the inherited ones in place.
  Status status =
      Call(channel, "/spiffe.broker.API/SubscribeToJWTBundles", broker::SubscribeToJWTBundlesRequest(), &bundles);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method SubscribeToJWTBundles not implemented");
}

TEST_F(RoundTrip, ResourceSource) {
  EchoSource service;
  auto channel = Serve({&service});
  RawStream<resource::SinkRequest, resource::SourceResponse> stream(
      channel, "/com.kelto.private.common.api.resource.v1.Source/PullResources");
  ASSERT_TRUE(stream.Start());
  // Each response is read before the next request is written. This shows that the server answers
  // message by message and does not wait for the client to finish.
  for (const char* kind : {"agent", "workloadconfig"}) {
    resource::SinkRequest request;
    request.add_supported_kinds(kind);
    ASSERT_TRUE(stream.Write(request));
    resource::SourceResponse response;
    ASSERT_TRUE(stream.Read(&response));
    ASSERT_EQ(response.resources_size(), 1);
    EXPECT_EQ(response.resources(0).kind(), kind);
  }
  // Ends the server's read loop. Without it the handler would stay in Read and Finish would have
  // no status to return.
  ASSERT_TRUE(stream.WritesDone());
  EXPECT_TRUE(stream.Finish().ok());
}

// Every method a server leaves out answers Unimplemented with its own text,
// in both the synchronous and the callback flavour.
TEST_F(RoundTrip, UnimplementedMethodTexts) {
  kelto::protos::BrokerCallbackService broker_callback;
  kelto::protos::SourceCallbackService source_callback;
  // Both callback services share one server, since a request is routed by its full method name.
  auto channel = Serve({&broker_callback, &source_callback});
  struct Case {
    std::string method;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/spiffe.broker.API/SubscribeToX509SVID", "method SubscribeToX509SVID not implemented"},
      {"/spiffe.broker.API/SubscribeToX509Bundles", "method SubscribeToX509Bundles not implemented"},
      {"/spiffe.broker.API/FetchJWTSVID", "method FetchJWTSVID not implemented"},
      {"/spiffe.broker.API/SubscribeToJWTBundles", "method SubscribeToJWTBundles not implemented"},
      {"/com.kelto.private.common.api.resource.v1.Source/PullResources", "method PullResources not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Every request of these methods encodes an empty message as no bytes, so
    // one empty message serves all.
    std::vector<broker::FetchJWTSVIDResponse> out;
    // The response type is a placeholder too: no message should arrive before the error status, so
    // nothing is ever decoded as FetchJWTSVIDResponse.
    Status status = Call(channel, c.method, broker::FetchJWTSVIDRequest(), &out);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), c.text);
    EXPECT_TRUE(out.empty());
  }
}

// The synchronous counterpart of the last case above, using the same base class as EchoSource but
// with nothing overridden. The base answers without any request being needed, so the client's
// write may lose the race, and the status is still what Finish returns.
TEST_F(RoundTrip, UnimplementedSyncSource) {
  kelto::protos::SourceService source;
  auto channel = Serve({&source});
  std::vector<resource::SourceResponse> out;
  Status status =
      Call(channel, "/com.kelto.private.common.api.resource.v1.Source/PullResources", resource::SinkRequest(), &out);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method PullResources not implemented");
}

}  // namespace

#include "common/grpcruntime/testing.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "common/grpcruntime/metadata.h"

namespace kelto::grpcruntime::testing {

Handlers::Handlers() {
  unary = [](const xcontext::Context& ctx, const pb::Request& req, pb::Response* resp) {
    resp->set_text(req.text());
    if (const Metadata* md = IncomingMetadata(ctx)) {
      for (auto v : md->Get("traceparent")) resp->add_values(std::string(v));
    }
    return xerrors::Error();
  };
  server_stream = [](const pb::Request& req, ServerWriter<pb::Response>& w) {
    for (int i = 0; i < req.count(); ++i) {
      pb::Response r;
      r.set_text(req.text() + std::to_string(i));
      if (xerrors::Error err = w.Send(r)) return err;
    }
    return xerrors::Error();
  };
  client_stream = [](ServerReader<pb::Request>& r, pb::Response* resp) {
    pb::Request req;
    xerrors::Error err;
    std::string all;
    while (!(err = r.Recv(&req))) all += req.text();
    if (!xerrors::Is(err, EndOfStream())) return err;
    resp->set_text(all);
    return xerrors::Error();
  };
  bidi = [](ServerReaderWriter<pb::Request, pb::Response>& s) {
    pb::Request req;
    xerrors::Error err;
    while (!(err = s.Recv(&req))) {
      pb::Response r;
      r.set_text(req.text());
      if ((err = s.Send(r))) return err;
    }
    return xerrors::Is(err, EndOfStream()) ? xerrors::Error() : err;
  };
}

grpc::ServerUnaryReactor* TestService::Unary(grpc::CallbackServerContext* c, const pb::Request* req,
                                             pb::Response* resp) {
  ++h_.calls;
  return chain_.Unary(c, req, resp, kUnary, h_.unary);
}

grpc::ServerWriteReactor<pb::Response>* TestService::ServerStream(grpc::CallbackServerContext* c,
                                                                  const pb::Request* req) {
  ++h_.calls;
  return chain_.ServerStreaming<pb::Request, pb::Response>(c, req, kServerStream, h_.server_stream);
}

grpc::ServerReadReactor<pb::Request>* TestService::ClientStream(grpc::CallbackServerContext* c, pb::Response* resp) {
  ++h_.calls;
  return chain_.ClientStreaming<pb::Request, pb::Response>(c, resp, kClientStream, h_.client_stream);
}

grpc::ServerBidiReactor<pb::Request, pb::Response>* TestService::Bidi(grpc::CallbackServerContext* c) {
  ++h_.calls;
  return chain_.BidiStreaming<pb::Request, pb::Response>(c, kBidi, h_.bidi);
}

grpc::Status MixedTestService::Unary(grpc::ServerContext* c, const pb::Request* req, pb::Response* resp) {
  ++h_.calls;
  return chain_.Unary(c, req, resp, kUnary, h_.unary);
}

grpc::ServerWriteReactor<pb::Response>* MixedTestService::ServerStream(grpc::CallbackServerContext* c,
                                                                       const pb::Request* req) {
  ++h_.calls;
  return chain_.ServerStreaming<pb::Request, pb::Response>(c, req, kServerStream, h_.server_stream);
}

grpc::ServerReadReactor<pb::Request>* MixedTestService::ClientStream(grpc::CallbackServerContext* c,
                                                                     pb::Response* resp) {
  ++h_.calls;
  return chain_.ClientStreaming<pb::Request, pb::Response>(c, resp, kClientStream, h_.client_stream);
}

grpc::ServerBidiReactor<pb::Request, pb::Response>* MixedTestService::Bidi(grpc::CallbackServerContext* c) {
  ++h_.calls;
  return chain_.BidiStreaming<pb::Request, pb::Response>(c, kBidi, h_.bidi);
}

grpc::Status SyncTestService::Unary(grpc::ServerContext* c, const pb::Request* req, pb::Response* resp) {
  ++h_.calls;
  return chain_.Unary(c, req, resp, kUnary, h_.unary);
}

grpc::Status SyncTestService::ServerStream(grpc::ServerContext* c, const pb::Request* req,
                                           grpc::ServerWriter<pb::Response>* writer) {
  ++h_.calls;
  return chain_.ServerStreaming(c, req, writer, kServerStream, h_.server_stream);
}

grpc::Status SyncTestService::ClientStream(grpc::ServerContext* c, grpc::ServerReader<pb::Request>* reader,
                                           pb::Response* resp) {
  ++h_.calls;
  return chain_.ClientStreaming(c, reader, resp, kClientStream, h_.client_stream);
}

grpc::Status SyncTestService::Bidi(grpc::ServerContext* c,
                                   grpc::ServerReaderWriter<pb::Response, pb::Request>* stream) {
  ++h_.calls;
  return chain_.BidiStreaming(c, stream, kBidi, h_.bidi);
}

UnixServer::UnixServer(std::vector<grpc::Service*> services, std::function<void(grpc::ServerBuilder&)> configure) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "mwtest.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return;
  dir_ = tmpl;
  target_ = "unix:" + dir_ + "/s.sock";
  grpc::ServerBuilder b;
  b.AddListeningPort(target_, grpc::InsecureServerCredentials());
  for (auto* s : services) b.RegisterService(s);
  if (configure) configure(b);
  server_ = b.BuildAndStart();
}

UnixServer::~UnixServer() {
  Shutdown();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void UnixServer::Shutdown(std::chrono::milliseconds grace) {
  if (!server_) return;
  server_->Shutdown(std::chrono::system_clock::now() + grace);
  server_->Wait();
  server_.reset();
}

std::shared_ptr<grpc::Channel> UnixServer::Channel(const grpc::ChannelArguments& args) const {
  return grpc::CreateCustomChannel(target_, grpc::InsecureChannelCredentials(), args);
}

}  // namespace kelto::grpcruntime::testing

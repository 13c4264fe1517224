/*
 * Provides a small echo service for tests and a gRPC server that runs it on a Unix socket in a
 * temporary directory. Each service method counts the call, then passes it with the matching
 * handler to the interceptor chain, which yields the status or reactor. One service runs its
 * response-streaming methods in callback form, the other runs every method in blocking form.
 * Services are registered by raw pointer, so they must outlive the server.
 */
#include "common/grpcruntime/testing.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "common/grpcruntime/metadata.h"

namespace kelto::grpcruntime::testing {

namespace {

// Sends `count` responses one after the other, then ends the stream.
class Counter : public std::enable_shared_from_this<Counter> {
 public:
  Counter(const pb::Request& req, AsyncServerWriter<pb::Response> w, StreamDone done)
      : text_(req.text()), count_(req.count()), w_(w), done_(std::move(done)) {}
  // With text "m" and count 2 this sends "m0" and "m1"; the third entry finds sent_ at 2 and ends
  // the stream. A count of 0 ends it without a response.
  void Next() {
    if (sent_ == count_) return done_({});
    resp_.set_text(text_ + std::to_string(sent_++));
    // The captured pointer keeps this object, and so resp_, alive until the send completes. The
    // next send starts only from that completion, so resp_ never changes under a write in flight.
    w_.Send(resp_, [self = shared_from_this()](xerrors::Error err) {
      if (err) return self->done_(std::move(err));
      self->Next();
    });
  }

 private:
  const std::string text_;
  const int count_;
  AsyncServerWriter<pb::Response> w_;
  StreamDone done_;
  int sent_ = 0;
  pb::Response resp_;
};

// Answers every request with its text until the client finishes sending.
class Echo : public std::enable_shared_from_this<Echo> {
 public:
  Echo(AsyncServerReaderWriter<pb::Request, pb::Response> s, StreamDone done) : s_(s), done_(std::move(done)) {}
  void Read() {
    s_.Recv(&req_, [self = shared_from_this()](xerrors::Error err) {
      // The end of the client's requests arrives as an error too, so it must be told apart first,
      // or a normal finish would fail the call.
      if (xerrors::Is(err, EndOfStream())) return self->done_({});
      if (err) return self->done_(std::move(err));
      self->resp_.set_text(self->req_.text());
      // The next read is posted only once this send completes, so one request is handled at a time
      // and both buffers can be reused.
      self->s_.Send(self->resp_, [self](xerrors::Error err) {
        if (err) return self->done_(std::move(err));
        self->Read();
      });
    });
  }

 private:
  AsyncServerReaderWriter<pb::Request, pb::Response> s_;
  StreamDone done_;
  pb::Request req_;
  pb::Response resp_;
};

}  // namespace

Handlers::Handlers() {
  unary = [](const xcontext::Context& ctx, const pb::Request& req, pb::Response* resp) {
    resp->set_text(req.text());
    if (const Metadata* md = IncomingMetadata(ctx)) {
      for (auto v : md->Get("traceparent")) resp->add_values(std::string(v));
    }
    return xerrors::Error();
  };
  client_stream = [](ServerReader<pb::Request>& r, pb::Response* resp) {
    pb::Request req;
    xerrors::Error err;
    std::string all;
    while (!(err = r.Recv(&req))) all += req.text();
    // The loop leaves only on an error. After requests "a" and "b" and a normal end, the response
    // is "ab"; another error discards the text gathered.
    if (!xerrors::Is(err, EndOfStream())) return err;
    resp->set_text(all);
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
  server_stream_async = [](const pb::Request& req, AsyncServerWriter<pb::Response> w, StreamDone done) {
    // Shared ownership is required by shared_from_this. The temporary pointer goes when this
    // statement ends; from then on the pending completion owns the object.
    std::make_shared<Counter>(req, w, std::move(done))->Next();
  };
  bidi_async = [](AsyncServerReaderWriter<pb::Request, pb::Response> s, StreamDone done) {
    std::make_shared<Echo>(s, std::move(done))->Read();
  };
}

grpc::Status TestService::Unary(grpc::ServerContext* c, const pb::Request* req, pb::Response* resp) {
  // Counted before the chain runs, so a call that an interceptor turns away counts as well.
  ++h_.calls;
  return chain_.Unary(c, req, resp, kUnary, h_.unary);
}

grpc::ServerWriteReactor<pb::Response>* TestService::ServerStream(grpc::CallbackServerContext* c,
                                                                  const pb::Request* req) {
  ++h_.calls;
  return chain_.ServerStreamingAsync<pb::Request, pb::Response>(c, req, kServerStream, h_.server_stream_async);
}

grpc::Status TestService::ClientStream(grpc::ServerContext* c, grpc::ServerReader<pb::Request>* reader,
                                       pb::Response* resp) {
  ++h_.calls;
  return chain_.ClientStreaming(c, reader, resp, kClientStream, h_.client_stream);
}

grpc::ServerBidiReactor<pb::Request, pb::Response>* TestService::Bidi(grpc::CallbackServerContext* c) {
  ++h_.calls;
  return chain_.BidiStreamingAsync<pb::Request, pb::Response>(c, kBidi, h_.bidi_async);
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
  // grpc++ names the written type first in this stream's template, hence Response before Request,
  // the reverse of the handler's order.
  ++h_.calls;
  return chain_.BidiStreaming(c, stream, kBidi, h_.bidi);
}

// Calls end only when the context is over, so it can report the reason the context ended rather
// than its state at registration.
void EndWithContext(const xcontext::Context& ctx, StreamDone done, std::function<xerrors::Error()> end) {
  // The registration is kept: the call's context always ends, with the call
  // at the latest.
  ctx.AfterFunc([done = std::move(done), end = std::move(end)] { done(end()); }).Release();
}

UnixServer::UnixServer(std::vector<grpc::Service*> services, std::function<void(grpc::ServerBuilder&)> configure) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "mwtest.XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl then holds the real path. On failure server_ stays
  // null and Shutdown does nothing.
  if (!mkdtemp(tmpl.data())) return;
  dir_ = tmpl;
  target_ = "unix:" + dir_ + "/s.sock";
  grpc::ServerBuilder b;
  b.AddListeningPort(target_, grpc::InsecureServerCredentials());
  for (auto* s : services) b.RegisterService(s);
  // Runs last before the start, so a test can add to or override the builder's settings.
  if (configure) configure(b);
  server_ = b.BuildAndStart();
}

UnixServer::~UnixServer() {
  Shutdown();
  if (!dir_.empty()) {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void UnixServer::Shutdown(std::chrono::milliseconds grace) {
  if (!server_) return;
  // Calls still running when the grace period ends are cancelled; Wait then blocks until their
  // handlers finish.
  server_->Shutdown(std::chrono::system_clock::now() + grace);
  server_->Wait();
  // Makes a repeated call return early, as when a test shuts down before the destructor does.
  server_.reset();
}

std::shared_ptr<grpc::Channel> UnixServer::Channel(const grpc::ChannelArguments& args) const {
  return grpc::CreateCustomChannel(target_, grpc::InsecureChannelCredentials(), args);
}

}  // namespace kelto::grpcruntime::testing

// A client call by full method name, step by step, on any channel. Tests use
// it to speak to a server exactly as the wire sees it: the method string is
// the one given (not the generated stub's), and unary, server-streaming and
// bidirectional calls all look alike (a unary call is one Write, WritesDone,
// one Read).
#ifndef KELTO_TESTS_CENTRALSERVICE_RAW_STREAM_H_
#define KELTO_TESTS_CENTRALSERVICE_RAW_STREAM_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>  // serialisation of protobuf messages
#include <grpcpp/grpcpp.h>

namespace kelto::centralservice {

template <class Request, class Response>
class RawStream {
 public:
  // The call starts with Start(); set metadata and a deadline on context()
  // before that.
  RawStream(std::shared_ptr<grpc::Channel> channel, std::string method)
      : channel_(std::move(channel)), method_(std::move(method)) {}

  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;

  ~RawStream() {
    if (started_ && !finished_) {
      context_.TryCancel();
      Finish();
    }
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  grpc::ClientContext& context() { return context_; }

  // Starts the call; false when the channel cannot start it.
  bool Start() {
    grpc::TemplatedGenericStub<Request, Response> stub(channel_);
    call_ = stub.PrepareCall(&context_, method_, &cq_);
    started_ = true;
    call_->StartCall(Tag());
    return Wait();
  }

  bool Write(const Request& request) {
    call_->Write(request, Tag());
    return Wait();
  }

  bool WritesDone() {
    call_->WritesDone(Tag());
    return Wait();
  }

  // False at the end of the stream (then call Finish for the status).
  bool Read(Response* response) {
    call_->Read(response, Tag());
    return Wait();
  }

  grpc::Status Finish() {
    if (!call_) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "call not started");
    if (finished_) return status_;
    finished_ = true;
    call_->Finish(&status_, Tag());
    Wait();
    return status_;
  }

 private:
  void* Tag() { return reinterpret_cast<void*>(++next_tag_); }

  // One operation is outstanding at a time; wait for it.
  bool Wait() {
    void* tag;
    bool ok = false;
    if (!cq_.Next(&tag, &ok)) return false;
    return ok;
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::string method_;
  grpc::ClientContext context_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<Request, Response>> call_;
  grpc::Status status_;
  bool started_ = false;
  bool finished_ = false;
  std::uintptr_t next_tag_ = 0;
};

// One unary call by full method name. Metadata pairs are added to the call;
// the deadline bounds the whole call.
template <class Request, class Response>
grpc::Status RawUnaryCall(std::shared_ptr<grpc::Channel> channel, const std::string& method, const Request& request,
                          Response* response, const std::vector<std::pair<std::string, std::string>>& metadata = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  RawStream<Request, Response> call(std::move(channel), method);
  for (const auto& [key, value] : metadata) call.context().AddMetadata(key, value);
  call.context().set_deadline(std::chrono::system_clock::now() + timeout);
  if (call.Start() && call.Write(request) && call.WritesDone()) {
    call.Read(response);
  }
  return call.Finish();
}

}  // namespace kelto::centralservice

#endif  // KELTO_TESTS_CENTRALSERVICE_RAW_STREAM_H_

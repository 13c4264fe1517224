/*
 * Answers reflection queries from the descriptors linked into the process. Each stream runs Serve,
 * which reads a request, turns it into the v1 form if needed, has an Answerer fill in the response
 * and sends it back in the version of the stream. The v1 and v1alpha services differ only in their
 * types and paths. Both point to the one ServiceSet inside ReflectionServices, which must
 * therefore outlive every call, and Register completes that set before it builds them.
 */
#include "agent/internal/grpcreflection/reflectionv1/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <deque>

#include "protos/grpc/reflection/v1/reflection.grpc.pb.h"
#include "protos/grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace kelto::reflectionv1 {
namespace {

namespace v1 = ::grpc::reflection::v1;
namespace v1alpha = ::grpc::reflection::v1alpha;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// The gRPC status code NOT_FOUND. It travels inside an error response and is not the status of the
// stream.
constexpr int kNotFound = 5;

// Answers the requests of one stream. Serve makes one for each stream on its own stack, so the
// record of files already sent needs no lock and ends with the stream.
class Answerer {
 public:
  explicit Answerer(const ServiceSet* s) : s_(s) {}

  // One answer; a request of no known kind ends the stream.
  xerrors::Error Answer(const v1::ServerReflectionRequest& req, v1::ServerReflectionResponse* out) {
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    // The response repeats the host and the whole request, so a client with several requests under
    // way can tell which one is answered.
    out->set_valid_host(req.host());
    *out->mutable_original_request() = req;
    switch (req.message_request_case()) {
      case v1::ServerReflectionRequest::kFileByFilename: {
        const FileDescriptor* fd = pool->FindFileByName(req.file_by_filename());
        if (fd == nullptr) return NotFound(out, "file not found");
        AddFiles(fd, out);
        return {};
      }
      case v1::ServerReflectionRequest::kFileContainingSymbol: {
        const FileDescriptor* fd = pool->FindFileContainingSymbol(req.file_containing_symbol());
        if (fd == nullptr) return NotFound(out, "symbol not found");
        AddFiles(fd, out);
        return {};
      }
      case v1::ServerReflectionRequest::kFileContainingExtension: {
        const auto& ext = req.file_containing_extension();
        const auto* type = pool->FindMessageTypeByName(ext.containing_type());
        // An unknown containing type gives a null field too, so both misses end in the same
        // answer.
        const auto* field = type ? pool->FindExtensionByNumber(type, ext.extension_number()) : nullptr;
        if (field == nullptr) return NotFound(out, "extension not found");
        AddFiles(field->file(), out);
        return {};
      }
      case v1::ServerReflectionRequest::kAllExtensionNumbersOfType: {
        const auto* type = pool->FindMessageTypeByName(req.all_extension_numbers_of_type());
        // An unknown type is an error response, whereas a known type without extensions gets its
        // name and an empty list of numbers.
        if (type == nullptr) return NotFound(out, "type not found");
        std::vector<const google::protobuf::FieldDescriptor*> exts;
        pool->FindAllExtensions(type, &exts);
        auto* resp = out->mutable_all_extension_numbers_response();
        resp->set_base_type_name(type->full_name());
        for (const auto* f : exts) resp->add_extension_number(f->number());
        return {};
      }
      case v1::ServerReflectionRequest::kListServices: {
        auto* resp = out->mutable_list_services_response();
        for (const std::string& name : s_->GetServiceInfo()) resp->add_service()->set_name(name);
        return {};
      }
      // Also reached when the request has no query set. The error makes Serve return, unlike a
      // failed lookup, after which the stream goes on.
      default:
        return xerrors::Status(xerrors::Code::kInvalidArgument, "invalid MessageRequest");
    }
  }

 private:
  // Returns no error on purpose: the miss is written into the response, which Serve then sends
  // before it reads the next request.
  static xerrors::Error NotFound(v1::ServerReflectionResponse* out, const char* msg) {
    out->mutable_error_response()->set_error_code(kNotFound);
    out->mutable_error_response()->set_error_message(msg);
    return {};
  }

  // The file, then those of its dependencies not sent on this stream yet.
  void AddFiles(const FileDescriptor* fd, v1::ServerReflectionResponse* out) {
    auto* resp = out->mutable_file_descriptor_response();
    // Walks the imports breadth first. Say a imports b and c, and b imports c: a request for a
    // sends a, b and c, and the second c in the queue is dropped. A later request for b on the
    // same stream sends b again but not c.
    std::deque<const FileDescriptor*> queue{fd};
    bool first = true;
    while (!queue.empty()) {
      const FileDescriptor* f = queue.front();
      queue.pop_front();
      // The requested file goes out even if it was sent before, so a successful lookup does not
      // give an empty answer. For that file the insert on this line is skipped, which is why the
      // next line inserts the name again.
      if (first || sent_.insert(f->name()).second) {
        sent_.insert(f->name());
        google::protobuf::FileDescriptorProto proto;
        f->CopyTo(&proto);
        proto.SerializeToString(resp->add_file_descriptor_proto());
        // Imports are queued only for a file that is sent. Those of a dropped file were queued
        // when it was first sent, so nothing is missed and the walk ends.
        for (int i = 0; i < f->dependency_count(); ++i) queue.push_back(f->dependency(i));
      }
      first = false;
    }
  }

  const ServiceSet* s_;
  std::set<std::string> sent_;
};

// One stream of either version: messages are read and written in the v1
// form, which has the same encoding as v1alpha.
template <class Req, class Resp>
xerrors::Error Serve(const ServiceSet* s, grpcruntime::ServerReaderWriter<Req, Resp>& rw) {
  Answerer a(s);
  for (;;) {
    Req in;
    xerrors::Error err = rw.Recv(&in);
    // The client has finished sending, which is the normal end of a stream and gives an OK status.
    // Other receive errors become the result of the call.
    if (xerrors::Is(err, grpcruntime::EndOfStream())) return {};
    if (err) return err;
    v1::ServerReflectionRequest req;
    if constexpr (std::is_same_v<Req, v1::ServerReflectionRequest>) {
      req = std::move(in);
    } else {
      // The two versions are unrelated C++ types, so the message is converted by way of its
      // encoded bytes.
      req.ParseFromString(in.SerializeAsString());
    }
    v1::ServerReflectionResponse resp;
    // On an error the response is dropped unsent, and the client sees only the status.
    if (xerrors::Error e = a.Answer(req, &resp)) return e;
    if constexpr (std::is_same_v<Resp, v1::ServerReflectionResponse>) {
      if (xerrors::Error e = rw.Send(resp)) return e;
    } else {
      Resp alpha;
      alpha.ParseFromString(resp.SerializeAsString());
      if (xerrors::Error e = rw.Send(alpha)) return e;
    }
  }
}

class V1Service final : public v1::ServerReflection::Service {
 public:
  V1Service(grpcruntime::ServerChain& chain, const ServiceSet* s) : chain_(chain), s_(s) {}
  // This is the synchronous form of the service, so Serve may block in Recv and Send for as long
  // as the client keeps the stream open.
  grpc::Status ServerReflectionInfo(
      grpc::ServerContext* c,
      grpc::ServerReaderWriter<v1::ServerReflectionResponse, v1::ServerReflectionRequest>* stream) override {
    return chain_.BidiStreaming(c, stream, "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                                [this](auto& rw) { return Serve(s_, rw); });
  }

 private:
  grpcruntime::ServerChain& chain_;
  const ServiceSet* s_;
};

class V1AlphaService final : public v1alpha::ServerReflection::Service {
 public:
  V1AlphaService(grpcruntime::ServerChain& chain, const ServiceSet* s) : chain_(chain), s_(s) {}
  grpc::Status ServerReflectionInfo(
      grpc::ServerContext* c,
      grpc::ServerReaderWriter<v1alpha::ServerReflectionResponse, v1alpha::ServerReflectionRequest>* stream) override {
    return chain_.BidiStreaming(c, stream, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                [this](auto& rw) { return Serve(s_, rw); });
  }

 private:
  grpcruntime::ServerChain& chain_;
  const ServiceSet* s_;
};

class ReflectionServices final : public Reflection {
 public:
  ReflectionServices(grpcserver::Server& srv, ServiceSet s)
      : s_(std::move(s)), v1_(srv.chain(), &s_), v1alpha_(srv.chain(), &s_) {}
  // The server owns both services through self, so a reflection call still
  // running after a hard stop keeps them.
  static void RegisterOn(grpcserver::Server& srv, const std::shared_ptr<ReflectionServices>& self) {
    // Each pointer aliases self: it points to a member but counts as an owner of the whole object,
    // so the ServiceSet stays alive along with the service.
    srv.RegisterService(std::shared_ptr<grpc::Service>(self, &self->v1_));
    srv.RegisterService(std::shared_ptr<grpc::Service>(self, &self->v1alpha_));
  }
  std::vector<std::string> ListServices() const override { return s_.GetServiceInfo(); }

 private:
  // Declared before the two services because they hold its address: it is built before them and
  // destroyed after them.
  ServiceSet s_;
  V1Service v1_;
  V1AlphaService v1alpha_;
};

}  // namespace

std::vector<std::string> ServiceSet::GetServiceInfo() const {
  // Works on a copy, so the stored order stays as it was. unique removes only neighbouring
  // duplicates and so needs the sort first: {b, a, b} becomes {a, b, b} and then {a, b}.
  std::vector<std::string> out = services_;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::shared_ptr<Reflection> Register(grpcserver::Server& srv, std::vector<std::string> services) {
  // The reflection names go in before the set moves into ReflectionServices, which offers no way
  // to add more. A name the caller already listed does no harm, since GetServiceInfo drops
  // duplicates.
  ServiceSet s(std::move(services));
  s.Add(kV1Service);
  s.Add(kV1AlphaService);
  auto r = std::make_shared<ReflectionServices>(srv, std::move(s));
  ReflectionServices::RegisterOn(srv, r);
  return r;
}

}  // namespace kelto::reflectionv1

// gRPC server reflection, both "grpc.reflection.v1.ServerReflection" and
// "grpc.reflection.v1alpha.ServerReflection", answered from the process-wide
// pool of generated descriptors. grpc++ ships only v1alpha; the two versions
// share one wire format, so one implementation serves both.
//
// Reflection calls run through the server's middleware chain like any other
// call, so the server's own admission checks apply to them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/internal/grpcserver/server.h"

namespace kelto::reflectionv1 {

inline constexpr const char* kV1Service = "grpc.reflection.v1.ServerReflection";
inline constexpr const char* kV1AlphaService = "grpc.reflection.v1alpha.ServerReflection";

// The services of a server, as reflection lists them.
class ServiceSet {
 public:
  explicit ServiceSet(std::vector<std::string> services) : services_(std::move(services)) {}
  // The service names, sorted, each once.
  std::vector<std::string> GetServiceInfo() const;
  void Add(const std::string& name) { services_.push_back(name); }

 private:
  std::vector<std::string> services_;
};

// What Register leaves behind: the two services, which the gRPC server they
// are registered on owns too.
class Reflection {
 public:
  virtual ~Reflection() = default;
  virtual std::vector<std::string> ListServices() const = 0;
};

// Registers both reflection services on srv (before it serves). services
// are the names of the server's other services; the reflection services
// list themselves too.
std::shared_ptr<Reflection> Register(grpcserver::Server& srv, std::vector<std::string> services);

}  // namespace kelto::reflectionv1

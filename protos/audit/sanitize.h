// Audit sanitizers: the copy of a management-plane message that an audit
// record may hold, with every field marked audit_exempt (secrets, tokens,
// key proofs) cleared at any depth.
//
// Sanitize exists only for the types that can hold such a field; on any
// other type it does not compile, so no caller relies on a sanitizer that
// has nothing to clear. A test derives the set from the annotations and
// compares it with the table below.
//
// Besides singular message fields and set oneof members, the sanitizer also
// descends into repeated and map fields: none leads to an exempt field
// today, and one that later does is then cleared without a change here. The
// copy keeps the input's unknown fields.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <google/protobuf/message.h>

#include "protos/api/v1/sessionapi/api.pb.h"

namespace kelto::audit {

// The sanitizable types: those holding an audit-exempt field directly, or
// through a message field whose type is sanitizable.
#define KELTO_AUDIT_SANITIZABLE_TYPES(X)                             \
  X(com::kelto::api::v1::session::LoginRequest)                      \
  X(com::kelto::api::v1::session::LoginResponse)                     \
  X(com::kelto::api::v1::session::StartLoginResponse)                \
  X(com::kelto::api::v1::session::FinishLoginRequest)                \
  X(com::kelto::api::v1::session::FinishLoginResponse)               \
  X(com::kelto::api::v1::session::FinishLoginResponse_Completed)     \
  X(com::kelto::api::v1::session::AuthenticateServiceAccountRequest) \
  X(com::kelto::api::v1::session::ServiceAccountKeyAuthorization)    \
  X(com::kelto::api::v1::session::ServiceAccountKeyProof)            \
  X(com::kelto::api::v1::session::ExchangeTokenRequest)              \
  X(com::kelto::api::v1::session::ExchangeTokenResponse)

template <class M>
struct IsSanitizable : std::false_type {};

#define KELTO_AUDIT_SANITIZABLE_TRAIT(T) \
  template <>                            \
  struct IsSanitizable<T> : std::true_type {};
KELTO_AUDIT_SANITIZABLE_TYPES(KELTO_AUDIT_SANITIZABLE_TRAIT)
#undef KELTO_AUDIT_SANITIZABLE_TRAIT

template <class M>
concept Sanitizable = IsSanitizable<M>::value;

// The full protobuf names of the sanitizable types.
std::vector<std::string> SanitizableTypeNames();

namespace internal {
// Clears every audit-exempt field of m, at any depth.
void ClearAuditExempt(google::protobuf::Message& m);
}  // namespace internal

// A copy of msg with every audit-exempt field cleared; null for null. msg
// itself is only read, so several threads may sanitize one message at once.
template <Sanitizable M>
std::unique_ptr<M> Sanitize(const M* msg) {
  if (msg == nullptr) return nullptr;
  auto copy = std::make_unique<M>(*msg);
  internal::ClearAuditExempt(*copy);
  return copy;
}

// Sanitize, typed as a generic message, for callers that hold messages of
// many types behind one interface.
template <Sanitizable M>
std::unique_ptr<google::protobuf::Message> SanitizeProto(const M* msg) {
  return Sanitize(msg);
}

}  // namespace kelto::audit

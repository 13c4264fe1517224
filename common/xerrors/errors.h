// Error values: a message chain with wrapped causes reachable for matching,
// joined lists, a stack trace per layer, and an optional gRPC status carried
// by any layer. Errors are returned, never thrown across components.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/format.h"

namespace kelto::xerrors {

// gRPC status codes, numbered as on the wire.
enum class Code : int {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};
// "OK", "Canceled", ..., or "Code(N)" for other values.
std::string CodeName(Code c);

// Where an error layer was made: the calling function's source location and
// the raw return addresses, symbolised only when printed.
struct Stack {
  std::source_location where;
  std::vector<void*> frames;
  // One "function\n\tfile:line" pair per frame, the caller first.
  std::string Format() const;
};

// Typed payload of one error layer, found again with As<T>.
class Detail {
 public:
  virtual ~Detail() = default;
};

// A status carried by an error: what a gRPC peer sees.
struct StatusDetail final : Detail {
  Code code = Code::kUnknown;
  std::string message;
  // google.rpc.Status details, each an encoded google.protobuf.Any.
  std::vector<std::string> details;
};

class Error;
namespace internal {
struct Node;
}

// An error or nothing. Copies share one immutable chain. A dropped error is
// a compiler warning: handle it, return it, or say why not with
// "(void)" and a comment.
class [[nodiscard]] Error {
 public:
  Error() noexcept = default;

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The full message ("outer: inner: cause"); empty for nothing.
  const std::string& Message() const noexcept;
  std::string String() const { return node_ ? Message() : std::string("<nil>"); }
  // The message followed by the stack trace of every layer ("%+v").
  std::string Detailed() const;

  // Direct causes: one for a wrap, every member for a join.
  std::vector<Error> Unwrap() const;
  const Stack* StackTrace() const;  // this layer's stack, if any
  const Detail* LayerDetail() const;
  bool IsJoin() const;

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  friend struct internal::Node;
  friend class Builder;
  explicit Error(std::shared_ptr<const internal::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const internal::Node> node_;
};

// A format string that remembers the caller's source location.
struct Fmt {
  std::string_view text;
  std::source_location where;
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Fmt(const S& s, std::source_location w = std::source_location::current()) : text(s), where(w) {}
};

// Low-level constructor used by the helpers below and by packages that need
// typed layers (status errors, sentinels).
class Builder {
 public:
  static Error Make(std::string message, std::vector<Error> causes, bool join, bool with_stack,
                    const std::source_location& where, std::shared_ptr<const Detail> detail = nullptr);
};

Error New(std::string_view message, std::source_location where = std::source_location::current());

namespace internal {
Error NewfV(const Fmt& f, std::span<const core::FmtArg> args, std::span<const Error* const> errs);
template <class T>
const Error* AsErrorPtr(const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>)
    return &v;
  else
    return nullptr;
}
}  // namespace internal

// The helpers below are always inlined, so that their caller is the first
// frame of the stack an error records.

// Formats with Go's verbs; an error argument of "%w" stays reachable as a
// cause.
template <class... A>
[[gnu::always_inline]] inline Error Newf(Fmt f, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return internal::NewfV(f, {}, {});
  } else {
    const core::FmtArg arr[] = {core::FmtArg(args)...};
    const Error* errs[] = {internal::AsErrorPtr(args)...};
    return internal::NewfV(f, arr, errs);
  }
}

// Nothing for nothing; else "phrase: cause" with the cause kept.
Error Wrap(const Error& err, std::string_view phrase, std::source_location where = std::source_location::current());

template <class... A>
[[gnu::always_inline]] inline Error Wrapf(const Error& err, Fmt f, const A&... args) {
  if (!err) return {};
  return Wrap(err, core::Sprintf(f.text, args...), f.where);
}

// Nothing for nothing; else the same message with a stack trace added.
Error WithStack(const Error& err, std::source_location where = std::source_location::current());

// Drops nothings; nothing when none remain; else one error whose message is
// the members' messages separated by line feeds.
Error JoinList(std::vector<Error> errs, std::source_location where = std::source_location::current());
template <class... E>
  requires(std::same_as<std::decay_t<E>, Error> && ...)
[[gnu::always_inline]] inline Error Join(const E&... errs) {
  return JoinList(std::vector<Error>{errs...});
}

// A sentinel: a fixed error without a stack, compared by identity.
Error Sentinel(std::string_view message);

// True when target is err or reachable from it through wraps and joins.
bool Is(const Error& err, const Error& target);

// The first layer (depth first, wraps before later join members) whose
// detail is a T.
template <class T>
const T* As(const Error& err);

// An ordered collection of errors joined at the end.
class Group {
 public:
  void Add(Error err) { errs_.push_back(std::move(err)); }
  [[gnu::always_inline]] Error Join(std::source_location where = std::source_location::current()) const {
    return JoinList(errs_, where);
  }
  bool empty() const { return errs_.empty(); }

 private:
  std::vector<Error> errs_;
};

// Status errors. The message of a status error is gRPC's
// "rpc error: code = <Name> desc = <message>".
Error Status(Code code, std::string_view message, std::vector<std::string> details = {},
             std::source_location where = std::source_location::current());
template <class... A>
[[gnu::always_inline]] inline Error Statusf(Code code, Fmt f, const A&... args) {
  return Status(code, core::Sprintf(f.text, args...), {}, f.where);
}
// The status of the first error in the chain or joined list that carries
// one; OK for nothing; nullptr when none carries one.
const StatusDetail* FindStatus(const Error& err);
// Code of FindStatus, Unknown when none carries one, OK for nothing.
Code StatusCode(const Error& err);

// The error-reporting event of an error: its message, and one exception per
// layer with that layer's stack, outermost first.
struct ReportException {
  std::string type;
  std::string value;
  const Stack* stack = nullptr;
};
struct Report {
  std::string message;
  std::vector<ReportException> exceptions;
  std::vector<std::pair<std::string, std::string>> extra;
};
Report BuildSentryReport(const Error& err);

// ---- implementation details ----
namespace internal {
struct Node {
  std::string message;
  std::vector<Error> causes;
  bool join = false;
  std::unique_ptr<Stack> stack;
  std::shared_ptr<const Detail> detail;
};
const Detail* FindDetail(const Error& err, const void* (*probe)(const Detail*));
}  // namespace internal

template <class T>
const T* As(const Error& err) {
  const Detail* d = internal::FindDetail(err, [](const Detail* x) -> const void* { return dynamic_cast<const T*>(x); });
  return static_cast<const T*>(static_cast<const void*>(d ? dynamic_cast<const T*>(d) : nullptr));
}

}  // namespace kelto::xerrors

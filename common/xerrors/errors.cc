/*
 * Builds errors as trees of nodes, each with a message, its causes and optionally a stack and a
 * typed detail, and reads them back. The functions that make errors all end in Builder::Make,
 * which captures the stack on request. The readers walk the tree through Unwrap: Is and FindDetail
 * search it depth first, Detailed prints its stacks, and BuildSentryReport flattens it into a
 * list. An empty Error has no node and means success, so wrapping or joining nothing gives an
 * empty Error again.
 */
#include "common/xerrors/errors.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <array>
#include <cstdlib>

// The functions of this file that make errors live in a section of their
// own, so a captured stack can drop their frames however many of them lie
// between the capture and the function that made the error (the templates
// of the header are always inlined into that function). The linker marks
// the section's bounds.
#define KELTO_XERRORS_FRAME [[gnu::noinline, gnu::section("kelto_xerrors_text")]]
extern "C" {
// Weak, so that a link without the section still succeeds: both addresses are then null and
// OwnFrame answers false for every frame.
extern const char __start_kelto_xerrors_text[] __attribute__((weak));
extern const char __stop_kelto_xerrors_text[] __attribute__((weak));
}

namespace kelto::xerrors {
namespace {

constexpr int kMaxFrames = 32;
// Room for the frames of this file above the caller.
constexpr int kOwnFrames = 8;

bool OwnFrame(void* pc) {
  const auto* p = static_cast<const char*>(pc);
  return __start_kelto_xerrors_text && p >= __start_kelto_xerrors_text && p < __stop_kelto_xerrors_text;
}

KELTO_XERRORS_FRAME std::unique_ptr<Stack> CaptureStack(const std::source_location& where) {
  auto s = std::make_unique<Stack>();
  s->where = where;
  std::array<void*, kMaxFrames + kOwnFrames> buf;
  int n = backtrace(buf.data(), static_cast<int>(buf.size()));
  // A sanitizer's wrapper of backtrace may come before this file's frames.
  int first = 0;
  while (first < n && first < 4 && !OwnFrame(buf[first])) ++first;
  if (first < n && OwnFrame(buf[first])) {
    while (first < n && OwnFrame(buf[first])) ++first;
  } else {
    // Without the section bounds: CaptureStack, Builder::Make and one helper.
    first = std::min(n, 3);
  }
  // Keeps at most kMaxFrames after the skipped ones: with 40 frames captured and first at 3,
  // frames 3 to 34 are kept.
  const int end = std::min(n, first + kMaxFrames);
  s->frames.assign(buf.begin() + first, buf.begin() + end);
  return s;
}

// Message returns a reference, so an empty Error needs a string that outlives the call.
const std::string kEmpty;

// out receives a pointer into keep, so keep must have spare capacity: a reallocation would leave
// the earlier pointers dangling.
void Collect(const Error& e, std::vector<const Error*>& out, std::vector<Error>& keep) {
  keep.push_back(e);
  out.push_back(&keep.back());
}

}  // namespace

std::string CodeName(Code c) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  int v = static_cast<int>(c);
  if (v >= 0 && v <= 16) return kNames[v];
  return "Code(" + std::to_string(v) + ")";
}

std::string Stack::Format() const {
  std::string out;
  out.append(where.function_name());
  out.append("\n\t");
  out.append(where.file_name());
  out.push_back(':');
  out.append(std::to_string(where.line()));
  for (void* f : frames) {
    Dl_info info{};
    out.push_back('\n');
    // dladdr can succeed without finding a symbol, as for a static function, so the name is
    // checked as well.
    if (dladdr(f, &info) && info.dli_sname) {
      int status = 0;
      // Fails for names that are not mangled C++, such as main, and the raw name is printed then.
      // The result is malloc'ed, hence the free below, which accepts null.
      char* d = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      out.append(status == 0 && d ? d : info.dli_sname);
      std::free(d);
    } else {
      out.append("??");
    }
    out.append("\n\t");
    out.append(info.dli_fname ? info.dli_fname : "??");
    // An offset from the module's load base stays the same wherever the module is loaded. If
    // dladdr found nothing the base is null and this is the full address.
    out.append(core::Sprintf("+%#x", reinterpret_cast<uintptr_t>(f) - reinterpret_cast<uintptr_t>(info.dli_fbase)));
  }
  return out;
}

const std::string& Error::Message() const noexcept {
  return node_ ? node_->message : kEmpty;
}

std::vector<Error> Error::Unwrap() const {
  return node_ ? node_->causes : std::vector<Error>{};
}
const Stack* Error::StackTrace() const {
  return node_ ? node_->stack.get() : nullptr;
}
const Detail* Error::LayerDetail() const {
  return node_ ? node_->detail.get() : nullptr;
}
bool Error::IsJoin() const {
  return node_ && node_->join;
}

std::string Error::Detailed() const {
  if (!node_) return "<nil>";
  std::string out = node_->message;
  // Every layer's stack, outermost first, depth first.
  std::vector<const Error*> todo{this};
  std::vector<Error> keep;
  keep.reserve(64);
  while (!todo.empty()) {
    const Error* e = todo.back();
    todo.pop_back();
    if (const Stack* s = e->StackTrace()) {
      out.push_back('\n');
      out.append(s->Format());
    }
    auto causes = e->Unwrap();
    for (auto it = causes.rbegin(); it != causes.rend(); ++it) {
      if (keep.size() == keep.capacity()) break;  // bounded: pathological depth
      Collect(*it, todo, keep);
    }
  }
  return out;
}

KELTO_XERRORS_FRAME Error Builder::Make(std::string message, std::vector<Error> causes, bool join, bool with_stack,
                                        const std::source_location& where, std::shared_ptr<const Detail> detail) {
  auto n = std::make_shared<internal::Node>();
  n->message = std::move(message);
  n->causes = std::move(causes);
  n->join = join;
  if (with_stack) n->stack = CaptureStack(where);
  n->detail = std::move(detail);
  return Error(std::move(n));
}

KELTO_XERRORS_FRAME Error New(std::string_view message, std::source_location where) {
  return Builder::Make(std::string(message), {}, false, true, where);
}

KELTO_XERRORS_FRAME Error internal::NewfV(const Fmt& f, std::span<const core::FmtArg> args,
                                          std::span<const Error* const> errs) {
  std::vector<size_t> wrapped;
  std::string msg = core::SprintfV(f.text, args, &wrapped);
  std::vector<Error> causes;
  // wrapped holds argument indexes. Those that lead to no error, or to an empty one, add text to
  // the message but no cause.
  for (size_t i : wrapped) {
    if (i < errs.size() && errs[i] && *errs[i]) causes.push_back(*errs[i]);
  }
  return Builder::Make(std::move(msg), std::move(causes), false, true, f.where);
}

KELTO_XERRORS_FRAME Error Wrap(const Error& err, std::string_view phrase, std::source_location where) {
  if (!err) return {};
  std::string msg;
  // The 2 is for the colon and the space.
  msg.reserve(phrase.size() + 2 + err.Message().size());
  msg.append(phrase);
  msg.append(": ");
  msg.append(err.Message());
  return Builder::Make(std::move(msg), {err}, false, true, where);
}

KELTO_XERRORS_FRAME Error WithStack(const Error& err, std::source_location where) {
  if (!err) return {};
  return Builder::Make(err.Message(), {err}, false, true, where);
}

KELTO_XERRORS_FRAME Error JoinList(std::vector<Error> errs, std::source_location where) {
  std::vector<Error> kept;
  kept.reserve(errs.size());
  for (auto& e : errs) {
    if (!e) continue;
    // A member without a stack, such as a sentinel, gets a layer with the same text that has one.
    // The original becomes its cause, so Is still finds it.
    if (!e.StackTrace()) e = Builder::Make(e.Message(), {e}, false, true, where);
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  std::string msg;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) msg.push_back('\n');
    msg.append(kept[i].Message());
  }
  // Two layers: the join node holds the members and no stack, and the layer around it carries the
  // stack. msg is copied here because the next line moves it.
  Error joined = Builder::Make(msg, std::move(kept), true, false, where);
  return Builder::Make(std::move(msg), {joined}, false, true, where);
}

Error Sentinel(std::string_view message) {
  // No stack: a sentinel is made once and compared by Is, so the place where it was made says
  // nothing about a failure. The location passed is ignored.
  return Builder::Make(std::string(message), {}, false, false, std::source_location::current());
}

bool Is(const Error& err, const Error& target) {
  // With an empty error on either side there is nothing to search for, so the two are only
  // compared directly.
  if (!err || !target) return err == target;
  if (err == target) return true;
  for (const auto& c : err.Unwrap()) {
    if (Is(c, target)) return true;
  }
  return false;
}

const Detail* internal::FindDetail(const Error& err, const void* (*probe)(const Detail*)) {
  if (!err) return nullptr;
  // The outermost matching detail wins. It belongs to a node that err keeps alive, so the pointer
  // outlives the copies Unwrap makes below but must not be used after err is gone.
  if (const Detail* d = err.LayerDetail(); d && probe(d)) return d;
  for (const auto& c : err.Unwrap()) {
    if (const Detail* d = FindDetail(c, probe)) return d;
  }
  return nullptr;
}

KELTO_XERRORS_FRAME Error Status(Code code, std::string_view message, std::vector<std::string> details,
                                 std::source_location where) {
  auto d = std::make_shared<StatusDetail>();
  d->code = code;
  d->message = std::string(message);
  d->details = std::move(details);
  std::string text = "rpc error: code = " + CodeName(code) + " desc = " + std::string(message);
  return Builder::Make(std::move(text), {}, false, true, where, std::move(d));
}

const StatusDetail* FindStatus(const Error& err) {
  return As<StatusDetail>(err);
}

Code StatusCode(const Error& err) {
  if (!err) return Code::kOK;
  const StatusDetail* s = FindStatus(err);
  // An error without a status anywhere in its tree counts as kUnknown, so a failure is not
  // mistaken for kOK.
  return s ? s->code : Code::kUnknown;
}

Report BuildSentryReport(const Error& err) {
  Report r;
  if (!err) return r;
  r.message = err.Message();
  // One exception per layer along the first-cause chain, outermost first;
  // the members of a join are listed after it.
  std::vector<Error> todo{err};
  // Bounds the walk to 256 layers; a cause reachable by two paths is visited, and counted, twice.
  size_t guard = 0;
  while (!todo.empty() && guard++ < 256) {
    Error e = todo.front();
    todo.erase(todo.begin());
    // A join node adds no exception of its own, but its members are still queued below.
    if (!e.IsJoin()) {
      ReportException ex;
      if (const StatusDetail* s = dynamic_cast<const StatusDetail*>(e.LayerDetail())) {
        ex.type = "StatusError";
        r.extra.emplace_back("grpc.code", CodeName(s->code));
      } else {
        ex.type = e.Unwrap().empty() ? "Error" : "WrappedError";
      }
      ex.value = e.Message();
      ex.stack = e.StackTrace();
      // Layers without a stack are left out: a wrapped sentinel yields just the wrapper, whose
      // value already contains the sentinel's text. The stack pointer belongs to the error's node,
      // so the report must not outlive err.
      if (ex.stack) r.exceptions.push_back(std::move(ex));
    }
    // Appended at the back and taken from the front, so layers come out level by level: joined A
    // and B are both listed before the causes of either.
    for (auto& c : e.Unwrap()) todo.push_back(c);
  }
  return r;
}

}  // namespace kelto::xerrors

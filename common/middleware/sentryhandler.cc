/*
 * Traces each gRPC call with a span and reports failed calls. TagRPC starts the span and stores
 * it, with the hub and method name, in the context it returns; HandleEnd must get that context to
 * report the error and finish the span. The trace crosses processes in the "sentry-trace" header,
 * which TagRPC writes on clients and UpdateFromSentryTrace parses into a new span.
 * SkipSentryException is a ready-made filter that is passed in by whoever builds the handler.
 */
#include "common/middleware/sentryhandler.h"

namespace kelto::middleware {

using grpcruntime::AppendToOutgoingContext;
using grpcruntime::CallInfo;
using grpcruntime::IncomingMetadata;
using grpcruntime::Metadata;
using grpcruntime::StatsHandler;
namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that IsHexDigit accepted; for others the result is meaningless.
uint8_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}

bool AllHex(std::string_view s) {
  for (char c : s) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

// The per-call state, stored in the call's context.
struct RPCStat {
  std::shared_ptr<sentryapp::Span> span;
  std::shared_ptr<sentryapp::Hub> hub;
  std::string full_method;
};
const xcontext::Key<std::shared_ptr<RPCStat>> kRPCStatKey{"sentry-rpc-stat"};

class SentryStatsHandler final : public StatsHandler {
 public:
  SentryStatsHandler(bool client, UnreportedErrorFunc unreported)
      : client_(client), unreported_(std::move(unreported)) {}

  xcontext::Context TagRPC(const xcontext::Context& ctx, const CallInfo& info) override {
    xcontext::Context c = ctx;
    std::shared_ptr<sentryapp::Hub> hub = sentryapp::HubFromContext(c);
    // A context without a hub gets its own clone, so that concurrent calls don't work on the
    // shared current hub.
    if (!hub) {
      hub = sentryapp::CurrentHub()->Clone();
      c = sentryapp::SetHubOnContext(c, hub);
    }
    // The method name brings its own slash: "/a.B/C" gives "handle/a.B/C" on a server and
    // "invoke/a.B/C" on a client.
    std::string op = (client_ ? "invoke" : "handle") + info.full_method();
    // The option is null when the metadata has no single "sentry-trace" value; the span then
    // starts without a remote parent.
    auto started = sentryapp::StartSpan(c, op, {ContinueFromGrpcMetadata(IncomingMetadata(c))});
    c = started.ctx;
    // Needs the started span, since the header carries that span's own identity for the server to
    // continue.
    if (client_) c = AppendToOutgoingContext(c, {{"sentry-trace", started.span->ToSentryTrace()}});
    return xcontext::WithValue(c, kRPCStatKey,
                               std::make_shared<RPCStat>(RPCStat{started.span, hub, info.full_method()}));
  }

  void HandleEnd(const xcontext::Context& ctx, const CallInfo&, const xerrors::Error& err) override {
    const auto* st = ctx.Value(kRPCStatKey);
    // A context that did not come from TagRPC has no span to finish.
    if (!st || !*st) return;
    const RPCStat& s = **st;
    xerrors::Code code = xerrors::StatusCode(err);
    if (err && !(unreported_ && unreported_(s.full_method, err))) {
      s.hub->WithScope([&](sentryapp::Hub& h) {
        // The tags are set within WithScope, so they apply to this report and don't stay on the
        // hub for later ones.
        h.ConfigureScope([&](sentryapp::Scope& scope) {
          scope.SetTag("rpc.method", s.full_method);
          scope.SetTag("rpc.grpc.status_code", xerrors::CodeName(code));
        });
        return h.CaptureException(err);
      });
    }
    // A client that cancels is no failure of the server, so the server's span ends as OK; the
    // client's own span still shows Canceled.
    if (code == xerrors::Code::kCanceled && !client_) {
      s.span->SetStatus(sentryapp::SpanStatus::kOK);
    } else {
      s.span->SetStatus(ToSpanStatus(code));
    }
    s.span->Finish();
  }

 private:
  bool client_;
  UnreportedErrorFunc unreported_;
};

}  // namespace

sentryapp::SpanStatus ToSpanStatus(xerrors::Code code) {
  using S = sentryapp::SpanStatus;
  switch (code) {
    case xerrors::Code::kOK:
      return S::kOK;
    case xerrors::Code::kCanceled:
      return S::kCanceled;
    case xerrors::Code::kUnknown:
      return S::kUnknown;
    case xerrors::Code::kInvalidArgument:
      return S::kInvalidArgument;
    case xerrors::Code::kDeadlineExceeded:
      return S::kDeadlineExceeded;
    case xerrors::Code::kNotFound:
      return S::kNotFound;
    case xerrors::Code::kAlreadyExists:
      return S::kAlreadyExists;
    case xerrors::Code::kPermissionDenied:
      return S::kPermissionDenied;
    case xerrors::Code::kResourceExhausted:
      return S::kResourceExhausted;
    case xerrors::Code::kFailedPrecondition:
      return S::kFailedPrecondition;
    case xerrors::Code::kAborted:
      return S::kAborted;
    case xerrors::Code::kOutOfRange:
      return S::kOutOfRange;
    case xerrors::Code::kUnimplemented:
      return S::kUnimplemented;
    case xerrors::Code::kInternal:
      return S::kInternalError;
    case xerrors::Code::kUnavailable:
      return S::kUnavailable;
    case xerrors::Code::kDataLoss:
      return S::kDataLoss;
    case xerrors::Code::kUnauthenticated:
      return S::kUnauthenticated;
  }
  return S::kUndefined;
}

void UpdateFromSentryTrace(sentryapp::Span& span, std::string_view h) {
  // "^([[:xdigit:]]{32})-([[:xdigit:]]{16})(?:-([01]))?$"
  if (h.size() != 49 && h.size() != 51) return;
  // With the length known, the offsets are fixed: 32 digits, a hyphen at 32, 16 digits from 33 to
  // 48. The longer form adds a hyphen at 49 and the flag at 50, hence 49 or 51 characters.
  std::string_view trace = h.substr(0, 32), sid = h.substr(33, 16);
  if (h[32] != '-' || !AllHex(trace) || !AllHex(sid)) return;
  // Stays unset when the header has no flag, which differs from "-0": the span's own sampling is
  // then left alone.
  std::optional<bool> sampled;
  if (h.size() == 51) {
    if (h[49] != '-' || (h[50] != '0' && h[50] != '1')) return;
    sampled = h[50] == '1';
  }
  // The header has passed every check by now, so a malformed one never changes the span in part.
  // Two digits make a byte: "4b" becomes 4 << 4 | 11, which is 75.
  tracing::TraceID128 tid{};
  for (size_t i = 0; i < 16; ++i)
    tid[i] = static_cast<uint8_t>(HexValue(trace[2 * i]) << 4 | HexValue(trace[2 * i + 1]));
  uint64_t parent = 0;
  // Sixteen digits of four bits fill the 64-bit number exactly, so no digit is shifted out.
  for (char c : sid) parent = parent << 4 | HexValue(c);
  span.SetTraceID(tid);
  span.SetParentSpanID(parent);
  if (sampled) span.SetSampled(sampled);
}

sentryapp::SpanOption ContinueFromGrpcMetadata(const Metadata* md) {
  if (!md) return nullptr;
  std::vector<std::string_view> v = md->Get("sentry-trace");
  // A repeated header is ambiguous and is ignored as a whole, rather than one value being picked.
  if (v.size() != 1 || v[0].empty()) return nullptr;
  // Copied, because the option runs later and must not depend on a view into the metadata.
  std::string header(v[0]);
  return [header](sentryapp::Span& span) { UpdateFromSentryTrace(span, header); };
}

// A true result only suppresses the report; HandleEnd sets the span's status and finishes it
// either way.
bool SkipSentryException(std::string_view full_method, const xerrors::Error& err) {
  const xerrors::Code code = xerrors::StatusCode(err);
  if (full_method == "/grpc.health.v1.Health/Check") return true;
  if (full_method == "/com.kelto.agent.v1.agent.API/SyncTrustBundles" && code == xerrors::Code::kCanceled) return true;
  if (code == xerrors::Code::kUnauthenticated) return true;
  if ((full_method == "/com.kelto.api.v1.session.API/StartLogin" ||
       full_method == "/com.kelto.api.v1.session.API/FinishLogin") &&
      code == xerrors::Code::kUnimplemented) {
    return true;
  }
  if (full_method == "/com.kelto.agent.v1.session.API/NewSession") {
    // The message is compared as well, so that Unavailable for another reason, such as a refused
    // connection, is still reported.
    const xerrors::StatusDetail* st = xerrors::FindStatus(err);
    return st != nullptr && st->code == xerrors::Code::kUnavailable &&
           st->message == "cluster configuration not yet available";
  }
  return false;
}

std::shared_ptr<StatsHandler> NewSentryGRPCStatsHandler(bool client, UnreportedErrorFunc unreported) {
  return std::make_shared<SentryStatsHandler>(client, std::move(unreported));
}

}  // namespace kelto::middleware

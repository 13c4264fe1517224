// The spans a context may carry, as far as the logger needs them: the
// error-reporting span of a gRPC call and the distributed-tracing span. The
// components that start spans store them under these keys; the context logger
// reads their identifiers only when it writes an entry.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "common/xcontext/context.h"

namespace kelto::tracing {

using TraceID128 = std::array<uint8_t, 16>;

// An error-reporting span: logged as "sentryTraceID".
class ErrorReportingSpan {
 public:
  virtual ~ErrorReportingSpan() = default;
  virtual TraceID128 TraceID() const = 0;
};

// A distributed-tracing span: logged as "dd.span_id" and "dd.trace_id" unless
// its trace identifier is zero.
class DistributedSpan {
 public:
  virtual ~DistributedSpan() = default;
  virtual uint64_t SpanID() const = 0;
  virtual TraceID128 TraceID() const = 0;
};

inline const xcontext::Key<std::shared_ptr<const ErrorReportingSpan>> kErrorReportingSpanKey{"error-reporting-span"};
inline const xcontext::Key<std::shared_ptr<const DistributedSpan>> kDistributedSpanKey{"distributed-tracing-span"};

}  // namespace kelto::tracing

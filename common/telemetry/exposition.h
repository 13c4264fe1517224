// The Prometheus exposition formats: the text format (version 0.0.4) and
// the protocol-buffer formats of the client data model, chosen from the
// scraper's Accept header, gzip-compressed when the scraper accepts it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/telemetry/registry.h"
#include "common/xerrors/errors.h"

namespace kelto::telemetry {

enum class ExpositionFormat {
  kText,            // text/plain; version=0.0.4
  kProtoDelimited,  // length-delimited MetricFamily messages
  kProtoText,       // protocol-buffer text format
  kProtoCompact,    // protocol-buffer text format, one line per family
};

// The format a scraper asks for: the first entry of the Accept header, by
// quality, that names the client model's protocol buffers (with a known
// encoding) or text/plain (version 0.0.4 or none); text otherwise.
ExpositionFormat NegotiateFormat(std::string_view accept);
std::string_view ContentType(ExpositionFormat f);

// Appends one family in the format; on error nothing is appended.
xerrors::Error EncodeFamily(const MetricFamily& mf, ExpositionFormat f, std::string* out);

// Go's shortest float form ('g', -1): "0.005", "1e+06", "+Inf", "NaN".
std::string FormatFloat(double v);

// Whether an Accept-Encoding header lists gzip.
bool GzipAccepted(std::string_view accept_encoding);
// gzip (RFC 1952) of in.
xerrors::Error GzipCompress(std::string_view in, std::string* out);

struct MetricsResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One scrape: gathers, encodes every family, compresses when accepted.
// Gathering errors do not fail the scrape unless nothing was gathered
// (then status 500, "An error has occurred while serving metrics:\n\n" and
// the error); they and encoding errors go to error_log as one line each
// ("error gathering metrics: ...", "error encoding and sending metric
// family: ...").
MetricsResponse ServeMetrics(const Gatherer& g, std::string_view accept, std::string_view accept_encoding,
                             const std::function<void(const std::string&)>& error_log);

}  // namespace kelto::telemetry

/*
 * Reads the EC2 instance metadata service, getting a session token before each read.
 * GetDynamicData and GetMetadata add their path prefix and go through Get, which calls Token and
 * then sends the request; both requests pass through Do, where an optional trace span is opened
 * and closed. A body that fails after a 200 is kept in IMDSBody and reported by Read, apart from
 * failures of the request itself. The client holds no token between calls.
 */
#include "agent/internal/loginattestor/awsapi/imds.h"

#include <strings.h>

#include "common/core/truncate.h"
#include "common/datadog/datadog.h"
#include "common/procenv/procenv.h"

namespace kelto::awsapi {
namespace {

constexpr char kTokenPath[] = "/latest/api/token";
constexpr char kTokenTTLHeader[] = "X-aws-ec2-metadata-token-ttl-seconds";
constexpr char kTokenHeader[] = "X-aws-ec2-metadata-token";
// Six hours, the longest the service grants.
constexpr char kTokenTTL[] = "21600";

// The same limit covers connecting and the whole exchange, so a host without a metadata service is
// given up on within kIMDSTimeout per request.
httpclient::Options ClientOptions() {
  httpclient::Options o;
  o.timeout = kIMDSTimeout;
  o.connect_timeout = kIMDSTimeout;
  o.max_response_bytes = kIMDSMaxBody;
  return o;
}

bool Disabled(const procenv::Environ& env) {
  const auto v = env.Lookup("AWS_EC2_METADATA_DISABLED");
  // The length is checked first because the comparison covers four characters only: "TRUE"
  // disables access, while "true1" or an empty value does not.
  return v && v->size() == 4 && ::strncasecmp(v->data(), "true", 4) == 0;
}

}  // namespace

std::string Origin(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t path = url.find_first_of("/?#", host_start);
  std::string out(url.substr(0, path));
  if (scheme == std::string_view::npos) out = "http://" + out;
  return out;
}

// Moves the data out, so the content can be read once; a stored error is returned on each call and
// leaves *out alone.
xerrors::Error IMDSBody::Read(std::string* out) {
  if (err_) return err_;
  *out = std::move(data_);
  return {};
}

IMDSClient::IMDSClient(std::string_view endpoint, bool traced)
    : base_(Origin(endpoint)),
      http_(ClientOptions()),
      traced_(traced),
      disabled_(Disabled(procenv::Environ::Process())) {}

xerrors::Error IMDSClient::Do(const xcontext::Context& ctx, std::string_view operation, const httpclient::Request& req,
                              httpclient::Response* resp) const {
  // Stays null when tracing is off or no tracer runs, and the call then goes out with the caller's
  // context unchanged.
  std::shared_ptr<datadog::Span> span;
  if (traced_ && datadog::TracerRunning()) {
    datadog::StartSpanOptions so;
    so.operation = "aws.request";
    so.resource = "ec2imds." + std::string(operation);
    so.span_kind = "client";
    so.parent = datadog::SpanFromContext(ctx);
    so.tags = {{"aws.service", std::string("ec2imds")},
               {"aws.operation", std::string(operation)},
               {"http.method", req.method},
               {"http.url", core::TruncateValue(req.url)}};
    span = datadog::GlobalTracer()->StartSpan(so);
  }
  xerrors::Error err = http_.Do(span ? datadog::ContextWithSpan(ctx, span) : ctx, req, resp);
  if (span) {
    // The status can be set even when err is, if the answer began and then failed; it is tagged in
    // that case too.
    if (resp->status > 0) span->SetTag("http.status_code", static_cast<double>(resp->status));
    // A refusal fails the call as a transport failure does, even where the
    // caller goes on (a service without the token API).
    span->Finish(err || resp->status < 400 ? err : xerrors::Newf("status %d", resp->status));
  }
  return err;
}

xerrors::Error IMDSClient::Token(const xcontext::Context& ctx, std::string* token) const {
  httpclient::Request req;
  req.method = "PUT";
  req.url = base_ + kTokenPath;
  req.headers = {{kTokenTTLHeader, kTokenTTL}};
  httpclient::Response resp;
  if (auto err = Do(ctx, "GetToken", req, &resp)) return xerrors::Wrap(err, "get IMDS session token");
  // A service without the token API answers these; it is then read
  // without a token.
  if (resp.status == 403 || resp.status == 404 || resp.status == 405) {
    // An empty token is the sign for Get to leave out the token header. Other failures are
    // returned and stop the read.
    token->clear();
    return {};
  }
  if (resp.status != 200) return xerrors::Newf("get IMDS session token: unexpected status %d", resp.status);
  if (resp.body.empty()) return xerrors::New("get IMDS session token: empty token");
  *token = std::move(resp.body);
  return {};
}

xerrors::Error IMDSClient::Get(const xcontext::Context& ctx, std::string_view operation, const std::string& path,
                               IMDSBody* body) const {
  // Tested before the token request, so a disabled client sends nothing at all.
  if (disabled_) return xerrors::New("access disabled to EC2 IMDS via \"AWS_EC2_METADATA_DISABLED\"");
  std::string token;
  if (auto err = Token(ctx, &token)) return err;
  httpclient::Request req;
  req.url = base_ + path;
  if (!token.empty()) req.headers = {{kTokenHeader, token}};
  httpclient::Response resp;
  xerrors::Error err = Do(ctx, operation, req, &resp);
  // A 200 whose body then failed was answered: the failure is the body
  // read's, not the request's.
  if (err && resp.status != 200) return err;
  if (resp.status != 200) {
    return xerrors::Newf("GET %q: unexpected status %d", core::TruncateValue(req.url), resp.status);
  }
  *body = IMDSBody{};
  // Get still succeeds when the body broke off; the caller learns of it from Read, which then
  // withholds the partial data.
  body->err_ = std::move(err);
  body->data_ = std::move(resp.body);
  return {};
}

xerrors::Error IMDSClient::GetDynamicData(const xcontext::Context& ctx, std::string_view path, IMDSBody* body) const {
  return Get(ctx, "GetDynamicData", "/latest/dynamic/" + std::string(path), body);
}

// Joins the two stages for callers that do not need to tell them apart: a failed request and a
// failed body both come back as the one error.
xerrors::Error IMDSClient::GetMetadata(const xcontext::Context& ctx, std::string_view path, std::string* out) const {
  IMDSBody body;
  if (auto err = Get(ctx, "GetMetadata", "/latest/meta-data/" + std::string(path), &body)) return err;
  return body.Read(out);
}

}  // namespace kelto::awsapi

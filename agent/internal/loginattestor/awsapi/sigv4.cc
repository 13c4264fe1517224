/*
 * Signs an outgoing HTTP request in place with AWS Signature Version 4. SignV4 reduces the request
 * to one canonical text, built by the helpers from its URL, headers and body, then signs a hash of
 * that text with a key derived from the secret, day, region and service. Method, URL, body and
 * headers must be final before the call, since a later change to a signed part no longer matches
 * the signature. No state is kept between calls.
 */
#include "agent/internal/loginattestor/awsapi/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <vector>

#include "common/httpclient/client.h"

namespace kelto::awsapi {
namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Returns the raw digest, 32 bytes that may include NULs, hence the explicit length. It can serve
// directly as the key of the next HMAC.
std::string HMAC256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Header values are signed in this form: "  a   b " becomes "a b". Only spaces are merged inside
// the value; a tab there stays.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // Inner runs of blanks count as one.
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ') {
      if (!blank) out += c;
      blank = true;
    } else {
      out += c;
      blank = false;
    }
  }
  return out;
}

struct URLParts {
  std::string host, path, query;
};

URLParts Split(std::string_view url) {
  URLParts p;
  size_t at = url.find("://");
  at = at == std::string_view::npos ? 0 : at + 3;
  const size_t path = url.find_first_of("/?", at);
  p.host = std::string(url.substr(at, path - at));
  if (path == std::string_view::npos) {
    p.path = "/";
    return p;
  }
  const size_t q = url.find('?', path);
  p.path = std::string(url.substr(path, q - path));
  if (p.path.empty()) p.path = "/";
  if (q != std::string_view::npos) p.query = std::string(url.substr(q + 1));
  return p;
}

// The path as AWS services (other than S3) sign it: dot segments resolved,
// runs of "/" taken as one, and the result URI-encoded (a "%" of the path
// becomes "%25"), as botocore does.
std::string CanonicalPath(std::string_view path) {
  // For example, "/a//b/../c/" keeps the segments a and c and gives "/a/c/". A ".." with nothing
  // before it is dropped.
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view s = path.substr(start, end - start);
    if (s == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!s.empty() && s != ".") {
      segments.push_back(s);
    }
    start = end + 1;
  }
  std::string joined = path.starts_with('/') ? "/" : "";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) joined += '/';
    joined += segments[i];
  }
  // Splitting loses a closing slash, so it is put back; with no segments left the result is "/"
  // already.
  if (path.ends_with('/') && !segments.empty()) joined += '/';
  if (joined.empty()) return "/";
  return httpclient::PercentEscape(joined, "/");
}

// The query's pairs sorted by escaped name, then value; the pairs are
// taken as already escaped.
std::string CanonicalQuery(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(start, end - start);
    const size_t eq = item.find('=');
    // A name without "=" is signed with an empty value, and only the first "=" splits: "b=2&a&b=1"
    // ends as "a=&b=1&b=2".
    if (!item.empty()) pairs.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
    start = end + 1;
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

}  // namespace

std::string SHA256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return Hex(d, sizeof d);
}

void SignV4(httpclient::Request* req, const Credentials& creds, std::string_view region, std::string_view service,
            std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Both stamps come from one UTC time, so the day in the scope agrees with X-Amz-Date. The
  // buffers hold 16 and 8 characters plus the NUL.
  char amz_date[17], date[9];
  std::strftime(amz_date, sizeof amz_date, "%Y%m%dT%H%M%SZ", &tm);
  std::strftime(date, sizeof date, "%Y%m%d", &tm);

  const URLParts url = Split(req->url);
  // These headers are added before the map below is filled, so that they are signed too.
  if (!httpclient::FindHeader(req->headers, "Host")) req->headers.emplace_back("Host", url.host);
  req->headers.emplace_back("X-Amz-Date", amz_date);
  if (!creds.session_token.empty()) req->headers.emplace_back("X-Amz-Security-Token", creds.session_token);

  // The map sorts the names, as the canonical form requires. Folding case first makes repeated
  // headers meet in one entry, their values joined by commas in request order.
  std::map<std::string, std::string> headers;  // lower-case name -> value(s)
  for (const auto& [k, v] : req->headers) {
    std::string name = k;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    auto [it, fresh] = headers.emplace(name, Trim(v));
    if (!fresh) it->second += "," + Trim(v);
  }
  std::string canonical_headers, signed_headers;
  for (const auto& [k, v] : headers) {
    canonical_headers += k + ":" + v + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += k;
  }
  // canonical_headers already ends in a newline, so the extra one leaves the blank line that the
  // format has before the signed names.
  const std::string canonical = req->method + "\n" + CanonicalPath(url.path) + "\n" + CanonicalQuery(url.query) + "\n" +
                                canonical_headers + "\n" + signed_headers + "\n" + SHA256Hex(req->body);
  const std::string scope =
      std::string(date) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string to_sign = std::string("AWS4-HMAC-SHA256\n") + amz_date + "\n" + scope + "\n" + SHA256Hex(canonical);
  // Each HMAC is the key of the next, so the last key holds only for this day, region and service.
  // The order has to follow that of the scope.
  std::string key = HMAC256("AWS4" + creds.secret_access_key, date);
  key = HMAC256(key, region);
  key = HMAC256(key, service);
  key = HMAC256(key, "aws4_request");
  const std::string sig = HMAC256(key, to_sign);
  // Authorization is added last because it carries the signature and cannot be part of what is
  // signed.
  req->headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" + scope +
                                                 ", SignedHeaders=" + signed_headers + ", Signature=" +
                                                 Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()));
}

}  // namespace kelto::awsapi

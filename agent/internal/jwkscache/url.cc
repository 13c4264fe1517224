/*
 * Takes URLs apart, resolves references and swaps hosts through libcurl's URL handles. Parse turns
 * the text into a handle, the public functions read or change that handle, and Part copies the
 * wanted piece out. Outputs are written only after parsing has succeeded, so a rejected URL leaves
 * them alone.
 */
#include "agent/internal/jwkscache/url.h"

#include <curl/curl.h>

#include "common/httpclient/curlptr.h"

namespace kelto::jwkscache {
namespace {

using URLPtr = httpclient::CurlPtr<CURLU>;

std::string Part(CURLU* u, CURLUPart what) {
  char* p = nullptr;
  if (curl_url_get(u, what, &p, 0) != CURLUE_OK) return "";
  // The text from curl_url_get belongs to the caller, so owned holds it while the copy is made.
  const httpclient::CurlPtr<char> owned(p);
  return std::string(p);
}

xerrors::Error Parse(std::string_view url, URLPtr* out) {
  URLPtr u(curl_url());
  if (!u) return xerrors::New("out of memory");
  // Only absolute URLs with a scheme; host names may be empty (checked by
  // the callers).
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return xerrors::Newf("parse %q: %s", url, curl_url_strerror(rc));
  *out = std::move(u);
  return {};
}

}  // namespace

xerrors::Error ParseURL(std::string_view url, URLParts* out) {
  URLPtr u;
  if (auto err = Parse(url, &u)) return err;
  out->scheme = Part(u.get(), CURLUPART_SCHEME);
  out->host = Part(u.get(), CURLUPART_HOST);
  out->port = Part(u.get(), CURLUPART_PORT);
  return {};
}

xerrors::Error ResolveReference(std::string_view base, std::string_view ref, std::string* out) {
  URLPtr u;
  if (auto err = Parse(base, &u)) return err;
  // Setting a URL on a handle that already holds one resolves it against the old: base path /x/y
  // with ref z gives /x/z.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(ref).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return xerrors::Newf("parse %q: %s", ref, curl_url_strerror(rc));
  *out = Part(u.get(), CURLUPART_URL);
  return {};
}

xerrors::Error ReplaceHost(std::string_view url, std::string_view host, std::string* out) {
  URLPtr u;
  if (auto err = Parse(url, &u)) return err;
  // A null value clears the part, so the old host's port is not carried over to the new one.
  if (curl_url_set(u.get(), CURLUPART_HOST, std::string(host).c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_PORT, nullptr, 0) != CURLUE_OK)
    return xerrors::Newf("replace host of %q", url);
  *out = Part(u.get(), CURLUPART_URL);
  return {};
}

}  // namespace kelto::jwkscache

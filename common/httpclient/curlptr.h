// Owners for the libcurl handles and strings this project holds, so that
// every way out of a function releases them: CurlPtr<CURLU>, CurlPtr<CURL>
// (an easy handle), CurlPtr<curl_slist>, CurlPtr<char> (a string curl
// allocated, such as a URL part).
#pragma once

#include <curl/curl.h>

#include <memory>

namespace kelto::httpclient {

struct CurlFree {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
  void operator()(char* s) const noexcept { curl_free(s); }
};

template <class T>
using CurlPtr = std::unique_ptr<T, CurlFree>;

}  // namespace kelto::httpclient

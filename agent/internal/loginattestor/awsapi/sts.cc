/*
 * Obtains a web identity token from STS with one signed form POST. A call fetches credentials,
 * builds the URL and body, signs, sends, and then picks elements out of the XML answer by name.
 * Every failure returns under the same operation prefix and leaves the caller's output as it was.
 */
#include "agent/internal/loginattestor/awsapi/sts.h"

#include "common/core/truncate.h"
#include "common/httpclient/client.h"

namespace kelto::awsapi {
namespace {

class Client final : public STSClient {
 public:
  explicit Client(Config cfg)
      : cfg_(std::move(cfg)), http_([] {
          httpclient::Options o;
          o.timeout = std::chrono::seconds(5);
          o.connect_timeout = std::chrono::seconds(5);
          o.max_response_bytes = 1 << 20;
          return o;
        }()) {}

  xerrors::Error GetWebIdentityToken(const xcontext::Context& ctx, const GetWebIdentityTokenInput& in,
                                     GetWebIdentityTokenOutput* out) override {
    Credentials creds;
    // Credentials are asked for on each call; the client itself keeps no copy between calls.
    if (auto err = cfg_.credentials->Retrieve(ctx, &creds)) return Op(err);
    httpclient::Request req;
    req.method = "POST";
    req.url = RequestURL(STSEndpoint(cfg_));
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    req.body = GetWebIdentityTokenBody(in);
    // Signing comes after the URL, Content-Type and body are set, because the signature covers all
    // three.
    SignV4(&req, creds, cfg_.region, "sts", cfg_.clock.Now());
    httpclient::Response resp;
    if (auto err = http_.Do(ctx, req, &resp)) return Op(err);
    if (resp.status != 200) {
      std::string code, message;
      XMLText(resp.body, "Code", &code);
      XMLText(resp.body, "Message", &message);
      // The server's texts, bounded: a service that echoes the request
      // would otherwise put it, signature and session token included,
      // into every log line.
      return Op(xerrors::Newf("https response error StatusCode: %d, api error %s: %s", resp.status,
                              core::TruncateValue(code), core::TruncateValue(message)));
    }
    // A missing element or a timestamp that does not parse is no error here: the field stays
    // unset, and the caller has to check it.
    GetWebIdentityTokenOutput o;
    std::string text;
    if (XMLText(resp.body, "WebIdentityToken", &text)) o.web_identity_token = text;
    if (XMLText(resp.body, "Expiration", &text)) {
      std::chrono::system_clock::time_point t;
      if (ParseTimestamp(text, &t)) o.expiration = t;
    }
    *out = std::move(o);
    return {};
  }

 private:
  static xerrors::Error Op(const xerrors::Error& err) {
    return xerrors::Wrap(err, "operation error STS: GetWebIdentityToken");
  }
  Config cfg_;
  httpclient::Client http_;
};

}  // namespace

// With audience "a" and the tag env=prod the body is
// Action=GetWebIdentityToken&Audience.member.1=a&Tags.member.1.Key=env&Tags.member.1.Value=prod&Version=2011-06-15.
// List members count from 1, hence i + 1, and an empty signing algorithm is left out.
std::string GetWebIdentityTokenBody(const GetWebIdentityTokenInput& in) {
  auto esc = [](std::string_view s) { return httpclient::PercentEscape(s); };
  std::string body = "Action=GetWebIdentityToken";
  for (size_t i = 0; i < in.audience.size(); ++i) {
    body += "&Audience.member." + std::to_string(i + 1) + "=" + esc(in.audience[i]);
  }
  if (!in.signing_algorithm.empty()) body += "&SigningAlgorithm=" + esc(in.signing_algorithm);
  for (size_t i = 0; i < in.tags.size(); ++i) {
    const std::string p = "&Tags.member." + std::to_string(i + 1);
    body += p + ".Key=" + esc(in.tags[i].first) + p + ".Value=" + esc(in.tags[i].second);
  }
  body += "&Version=2011-06-15";
  return body;
}

std::shared_ptr<STSClient> NewSTSClient(Config cfg) {
  return std::make_shared<Client>(std::move(cfg));
}

}  // namespace kelto::awsapi

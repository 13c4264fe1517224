/*
 * Loads certificates from one key of a Kubernetes secret, retrying until a read succeeds, fails
 * for good or runs out of time. LoadFromSecret only builds the client and hands over to
 * LoadFromSecretWithClient, which owns the retry loop. Each pass makes one read, whose permanent
 * flag tells the loop whether to wait and read again.
 */
#include "agent/internal/supplementalroots/supplementalroots.h"

#include <memory>

#include "common/core/duration.h"
#include "common/pemutil/pem.h"

namespace kelto::supplementalroots {

namespace {

// One attempt. On failure *permanent tells whether trying again can help.
xerrors::Error readAndParseCert(const xcontext::Context& ctx, const k8shelper::Client& client, std::string_view ns,
                                std::string_view name, std::string_view key, std::vector<pemutil::CertPtr>* out,
                                bool* permanent) {
  *permanent = false;
  // Any GetSecret error leaves *permanent false and is retried, whatever its cause.
  k8shelper::Secret secret;
  if (auto err = client.GetSecret(ctx, ns, name, &secret)) {
    return xerrors::Wrapf(err, "failed to get secret %s/%s", ns, name);
  }
  *permanent = true;
  // The secret was read, so failures from here on concern its content and end the loop at once.
  auto it = secret.data.find(std::string(key));
  if (it == secret.data.end()) return xerrors::Newf("key %q not found in secret %s/%s", key, ns, name);
  if (it->second.empty()) return xerrors::Newf("key %q in secret %s/%s is empty", key, ns, name);
  // Parsed into a local so that *out changes only on success.
  std::vector<pemutil::CertPtr> certs;
  if (auto err = pemutil::ParseCertificates(it->second, &certs)) {
    return xerrors::Wrapf(err, "failed to parse PEM certificates from secret %s/%s key %q", ns, name, key);
  }
  *permanent = false;
  *out = std::move(certs);
  return {};
}

}  // namespace

xerrors::Error LoadFromSecret(const xcontext::Context& ctx, std::string_view ns, std::string_view name,
                              std::string_view key, std::vector<pemutil::CertPtr>* out, const procenv::Environ& env,
                              const k8shelper::InClusterSettings& settings) {
  k8shelper::Config cfg;
  if (auto err = k8shelper::InClusterConfig(env, &cfg, settings)) {
    return xerrors::Wrap(err, "failed to create in-cluster Kubernetes config");
  }
  std::unique_ptr<k8shelper::Client> client;
  if (auto err = k8shelper::Client::New(std::move(cfg), &client)) {
    return xerrors::Wrap(err, "failed to create Kubernetes client");
  }
  // Uses the default RetrySettings: waits based on 100 ms that double, under a 60 s bound.
  return LoadFromSecretWithClient(ctx, *client, ns, name, key, out);
}

xerrors::Error LoadFromSecretWithClient(const xcontext::Context& ctx, const k8shelper::Client& client,
                                        std::string_view ns, std::string_view name, std::string_view key,
                                        std::vector<pemutil::CertPtr>* out, const RetrySettings& retry) {
  const clock::MonoTime start = retry.clock.MonoNow();
  // Reads and waits share this context, so the bound covers both.
  auto [wctx, cancel] = xcontext::WithTimeout(ctx, retry.max_wait);
  core::RetryPolicy policy(retry.backoff);

  xerrors::Error err;
  while (true) {
    bool permanent = false;
    err = readAndParseCert(wctx, client, ns, name, key, out, &permanent);
    if (!err) {
      cancel();
      return {};
    }
    if (permanent) break;
    std::optional<core::Duration> wait = policy.Failed();
    // Without a further wait, or when the sleep is cut short, the loop ends.
    if (!wait || !retry.clock.Sleep(wctx, *wait)) {
      // The deadline or the caller's context ended the retries: that is the
      // cause, not the last failed read.
      if (auto cerr = wctx.Err()) err = cerr;
      break;
    }
  }
  cancel();
  // Rounded down to whole seconds: 2.9 s is reported as 2 s.
  const auto spent = std::chrono::floor<std::chrono::seconds>(retry.clock.Since(start));
  return xerrors::Wrapf(err, "failed to load CA certificate from secret %s/%s (key %q) after %v", ns, name, key,
                        core::FormatDuration(spent));
}

}  // namespace kelto::supplementalroots

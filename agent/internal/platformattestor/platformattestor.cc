/*
 * Builds the bytes that tell the central service which platform an agent runs on. GetProducer
 * fills a Sources from the process and passes it to GetProducerFrom, which picks a Producer by
 * provider type; fetching is left to Produce. The AWS producer asks the instance metadata service
 * for a signed identity document, while the local one reads two labels of the pod named in
 * AUTH_NAME or falls back to fixed defaults. Both finish in payload::Compact, which fills the
 * caller's string.
 */
#include "agent/internal/platformattestor/platformattestor.h"

#include <map>

#include <nlohmann/json.hpp>

#include "agent/internal/loginattestor/awsapi/config.h"
#include "agent/internal/loginattestor/awsapi/imds.h"
#include "agent/internal/loginattestor/payload/payload.h"
#include "common/fileutil/fileutil.h"
#include "common/procsettings/procsettings.h"

namespace kelto::platformattestor {
namespace {

constexpr char kTenantLabel[] = "keltoTenantID";
constexpr char kTrustDomainLabel[] = "keltoTrustDomainID";

// A log field's text: the labels come from outside, so bytes that are not
// UTF-8 are replaced here rather than refused.
std::string LogText(const std::map<std::string, std::string>& labels) {
  // The default strict handler of dump throws on invalid UTF-8, so a bad label would turn a debug
  // line into an exception. The indent of -1 keeps the text on one line.
  return nlohmann::json(labels).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class AWSProducer final : public Producer {
 public:
  AWSProducer(const xlog::ContextLogger& log, awsapi::Config cfg, std::string endpoint)
      : log_(log), cfg_(std::move(cfg)), endpoint_(std::move(endpoint)) {}

  xerrors::Error Produce(const xcontext::Context& ctx, std::string* out) override {
    log_.Debug(ctx, "aws provider Produce called");
    const awsapi::IMDSClient imds(endpoint_, cfg_.traced);
    awsapi::IMDSBody answer;
    // Asking and reading the body are separate steps with separate error texts, so a refused
    // request can be told from an answer that broke off.
    if (auto err = imds.GetDynamicData(ctx, "instance-identity/rsa2048", &answer)) {
      return xerrors::Newf("failed to fetch aws metadata: %w",
                           xerrors::Wrap(err, "failed to get AWS EC2 instance identity document"));
    }
    std::string body;
    if (auto err = answer.Read(&body)) {
      return xerrors::Newf("failed to fetch aws metadata: %w",
                           xerrors::Newf("failed to read AWS EC2 instance identity document: %w", err));
    }
    payload::Writer doc;
    // The service answers with bare base64, so the PEM lines are added here. A body of "MIAG"
    // becomes the BEGIN line, "MIAG" and the END line, and line breaks inside the body are kept.
    doc["pkcs7"] = "-----BEGIN PKCS7-----\n" + body + "\n-----END PKCS7-----";
    // Both keys are sent empty rather than left out, and the keys go out in the order they are
    // assigned here.
    doc["document"] = "";
    doc["signature"] = "";
    return payload::Compact(doc, out);
  }

 private:
  xlog::ContextLogger log_;
  const awsapi::Config cfg_;
  std::string endpoint_;
};

class LocalProducer final : public Producer {
 public:
  LocalProducer(const xlog::ContextLogger& log, Sources src) : log_(log), src_(std::move(src)) {}

  xerrors::Error Produce(const xcontext::Context& ctx, std::string* out) override {
    log_.Debug(ctx, "localProducer.Produce called");
    // The environment is tested on each Produce, not on construction, so a local producer can be
    // built anywhere but yields bytes only where ENV is exactly "local".
    if (src_.env_type != "local") {
      static const char* const kKnown[] = {"dev", "staging", "prod", "test", "perf-test"};
      std::string name = "unknown";
      for (const char* k : kKnown) {
        // Only names from the list are echoed in the error; any other value, the empty one
        // included, is reported as "unknown".
        if (src_.env_type == k) name = k;
      }
      return xerrors::Newf("running in unexpected environment: %s", name);
    }
    std::map<std::string, std::string> labels = FetchK8sLabels(ctx);
    log_.Debug(ctx, "got k8s labels", {xlog::String("labels", LogText(labels))});
    // An empty map means the fetch failed. A pod that was found but lacks the labels gives two
    // entries with empty values, which are sent as they are and not replaced by the defaults.
    if (labels.empty()) {
      labels = {{kTenantLabel, "t_zelm"}, {kTrustDomainLabel, "td-zelm-local"}};
      log_.Debug(ctx, "using default Tilt labels (not running in K8s)", {xlog::String("labels", LogText(labels))});
    }
    payload::Writer doc = payload::Writer::object();
    doc["ExtraLabels"] = labels;
    return payload::Compact(doc, out);
  }

 private:
  // Every failure is only logged: the development defaults are sent then.
  std::map<std::string, std::string> FetchK8sLabels(const xcontext::Context& ctx) const {
    const std::string name(src_.env.Lookup("AUTH_NAME").value_or(""));
    if (name.empty()) {
      log_.Debug(ctx, "AUTH_NAME is not set, this is not a td-server, not fetching labels");
      return {};
    }
    k8shelper::Config cfg;
    if (auto err = k8shelper::InClusterConfig(src_.env, &cfg, src_.in_cluster)) {
      log_.Debug(ctx, "failed to get in-cluster config", {xlog::String("error", err.Message())});
      return {};
    }
    // Produce waits for this call, so its time and its answer's size are bounded, at 5 seconds and
    // 1 << 20 = 1048576 bytes.
    cfg.timeout = std::chrono::seconds(5);
    cfg.max_response_bytes = 1 << 20;
    std::unique_ptr<k8shelper::Client> client;
    if (auto err = k8shelper::Client::New(std::move(cfg), &client)) {
      log_.Debug(ctx, "failed to create k8s client", {xlog::String("error", err.Message())});
      return {};
    }
    std::string ns;
    // An error is true when it holds a failure, so "default" is used when the namespace file
    // cannot be read.
    if (fileutil::ReadFile(src_.namespace_file, &ns, 4096)) ns = "default";
    k8shelper::Pod pod;
    if (auto err = client->GetPod(ctx, ns, name, &pod)) {
      log_.Debug(ctx, "failed to get pod", {xlog::String("error", err.Message())});
      return {};
    }
    auto label = [&](const char* key) {
      auto it = pod.metadata.labels.find(key);
      return it == pod.metadata.labels.end() ? std::string() : it->second;
    };
    // Both keys are present even when a label is missing, which keeps this result distinct from
    // the empty map of a failure. The pod's other labels are dropped.
    return {{kTenantLabel, label(kTenantLabel)}, {kTrustDomainLabel, label(kTrustDomainLabel)}};
  }

  xlog::ContextLogger log_;
  // A copy taken on construction, so the caller's Sources need not outlive the producer.
  Sources src_;
};

}  // namespace

std::string String(ProviderType t) {
  switch (t) {
    case ProviderType::kNone:
      return "";
    case ProviderType::kAWS:
      return "aws";
    case ProviderType::kLocal:
      return "local";
  }
  // Reached by a value that is no enumerator, such as 7 cast to ProviderType.
  return "unknown";
}

// On failure *out is left untouched, so callers must check the error before using it.
xerrors::Error GetProducerFrom(const xlog::ContextLogger& log, ProviderType type, const Sources& src,
                               std::unique_ptr<Producer>* out) {
  switch (type) {
    case ProviderType::kAWS: {
      awsapi::Config cfg;
      // Loaded here rather than in Produce, so a missing profile fails when the producer is made.
      if (auto err = awsapi::LoadDefaultConfig(src.env, {}, &cfg))
        return xerrors::Wrap(err, "failed to load AWS config");
      // Its metadata calls are traced like the agent's other outgoing calls.
      cfg.traced = true;
      // The AWS default configuration's override of the metadata service.
      std::string endpoint(src.env.Lookup("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or(""));
      if (endpoint.empty()) endpoint = awsapi::kDefaultIMDSEndpoint;
      *out = std::make_unique<AWSProducer>(log, std::move(cfg), std::move(endpoint));
      return {};
    }
    case ProviderType::kLocal:
      *out = std::make_unique<LocalProducer>(log, src);
      return {};
    default:
      return xerrors::Newf("no platform producer for provider: %q", String(type));
  }
}

xerrors::Error GetProducer(const xcontext::Context&, const xlog::ContextLogger& log, ProviderType type,
                           std::unique_ptr<Producer>* out) {
  Sources src;
  // The one field of Sources with no default of its own to fill it from the process.
  src.env_type = procsettings::Config().Env;
  return GetProducerFrom(log, type, src, out);
}

}  // namespace kelto::platformattestor

/*
 * Turns a trusted root loader and platform settings into a function that makes an image verifier
 * for a given configuration, passing its measurements on to the manager's metric handler.
 */
#include "agent/internal/sigstore/verifier/builder.h"

namespace kelto::sigstore::verifier {
namespace {

// The manager's metric handler behind the verifier's recording interface.
class HandlerMetrics final : public Metrics {
 public:
  explicit HandlerMetrics(std::shared_ptr<MetricHandler> h) : h_(std::move(h)) {}
  void Record(const xerrors::Error& err, double seconds) override { h_->Record(err, seconds); }
  void RecordCacheLookup(bool hit) override { h_->RecordCacheLookup(hit); }
  void RecordSignatureCount(int count) override { h_->RecordSignatureCount(count); }

 private:
  std::shared_ptr<MetricHandler> h_;
};

}  // namespace

VerifierBuilder NewBuilder(TrustedRootFn trusted_root, Options platform) {
  return [trusted_root = std::move(trusted_root), platform = std::move(platform)](
             const Config& cfg, const xlog::ContextLogger& log, const std::shared_ptr<MetricHandler>& metrics,
             std::shared_ptr<ImageVerifier>* out) -> xerrors::Error {
    std::shared_ptr<Metrics> m;
    // Without a handler m stays null, and the verifier then records nothing.
    if (metrics) m = std::make_shared<HandlerMetrics>(metrics);
    std::unique_ptr<ImageVerifier> v;
    // trusted_root and platform are copied here, not moved, so the builder can be called again. On
    // error *out is left as it was.
    if (auto err = NewVerifierWithOptions(cfg, log, trusted_root, std::move(m), platform, &v)) return err;
    *out = std::move(v);
    return {};
  };
}

}  // namespace kelto::sigstore::verifier

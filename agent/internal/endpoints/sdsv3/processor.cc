#include "agent/internal/endpoints/sdsv3/processor.h"

#include <openssl/rand.h>

#include "common/core/truncate.h"

namespace kelto::sdsv3 {
namespace {

const NameSet& DefaultSet() {
  static const NameSet set{std::string(kWildcard)};
  return set;
}

bool Wants(const NameSet& wanted, std::string_view name) {
  return wanted.count(kWildcard) > 0 || wanted.count(name) > 0;
}

template <class Map>
std::vector<std::string> Names(const Map& m) {
  std::vector<std::string> out;
  for (const auto& [name, r] : m) out.emplace_back(name);
  return out;
}

// A peer's subscriptions are held for the stream's life: their number,
// each name's length and their bytes are bounded, so that requests that
// keep subscribing cannot grow the stream without end.
xerrors::Error NameTooLong() {
  return xerrors::Statusf(xerrors::Code::kInvalidArgument, "resource name longer than %d bytes",
                          kMaxResourceNameLength);
}

xerrors::Error CheckSubscriptionBounds(const NameSet& subs) {
  if (subs.size() > kMaxSubscribedNames) {
    return xerrors::Statusf(xerrors::Code::kInvalidArgument, "more than %d subscribed resource names",
                            kMaxSubscribedNames);
  }
  size_t bytes = 0;
  for (const std::string& name : subs) {
    if (name.size() > kMaxResourceNameLength) return NameTooLong();
    bytes += name.size() + kSubscriptionOverhead;
  }
  if (bytes > kMaxSubscriptionBytes) {
    return xerrors::Statusf(xerrors::Code::kInvalidArgument, "subscribed resource names exceed %d bytes",
                            kMaxSubscriptionBytes);
  }
  return xerrors::Error();
}

}  // namespace

xerrors::Error NextNonce(std::string* out) {
  unsigned char b[4];
  if (RAND_bytes(b, sizeof b) != 1)
    return xerrors::Wrap(xerrors::New("random source failed"), "failed to generate nonce");
  static const char hex[] = "0123456789abcdef";
  out->clear();
  for (unsigned char c : b) {
    out->push_back(hex[c >> 4]);
    out->push_back(hex[c & 0xf]);
  }
  return xerrors::Error();
}

StreamProcessor::StreamProcessor(xlog::ContextLogger log, bool legacy_validation, SetOpen set_open)
    : log_(std::move(log)), legacy_(legacy_validation), set_open_(std::move(set_open)) {}

const NameSet& StreamProcessor::Wanted() const {
  return use_default_ ? DefaultSet() : subs_;
}

void StreamProcessor::EnsureOpen(Holder h, bool wanted) {
  bool& open = h == Holder::kTLSCertificate ? tls_open_ : vc_open_;
  if (wanted == open) return;
  open = wanted;
  if (!wanted) {
    if (h == Holder::kTLSCertificate) {
      tls_resources_.clear();
      built_key_ = nullptr;
      built_chain_.clear();
    } else {
      vc_resources_.reset();
    }
  }
  if (set_open_) set_open_(h, wanted);
}

void StreamProcessor::CloseAll() {
  EnsureOpen(Holder::kTLSCertificate, false);
  EnsureOpen(Holder::kValidationContext, false);
}

xerrors::Error StreamProcessor::OnRequest(const xcontext::Context& ctx, const RequestView& req) {
  if (req.type_url != kSecretTypeURL) {
    return xerrors::Statusf(xerrors::Code::kInvalidArgument, "unexpected typeUrl %q",
                            core::TruncateValue(req.type_url));
  }
  const bool stale = !last_nonce_.empty() && req.response_nonce != last_nonce_;
  auto warn_stale = [&] {
    log_.Warn(ctx, "Unexpected response nonce; ignoring request",
              {xlog::String("responseNonce", core::TruncateValue(req.response_nonce)),
               xlog::String("expectedNonce", last_nonce_)});
  };
  // A state-of-the-world request restates the whole subscription, so one
  // that answers an older response is outdated and is dropped. An
  // incremental request carries changes that are never sent again: they
  // apply whatever its nonce, which only tells an ACK from a NACK.
  if (stale && !req.incremental) {
    warn_stale();
    return xerrors::Error();
  }
  // A name past the length bound is refused before it is copied into the
  // set.
  for (const std::string& name : req.subscribed) {
    if (name.size() > kMaxResourceNameLength) return NameTooLong();
  }
  std::optional<NameSet> before;
  if (stale && !req.response_nonce.empty()) before = subs_;
  if (req.update_subs) req.update_subs(subs_);
  if (before && req.subscribed.empty() && *before == subs_) warn_stale();
  if (xerrors::Error err = CheckSubscriptionBounds(subs_)) return err;
  if (!subs_.empty()) use_default_ = false;
  for (const std::string& name : req.subscribed) sent_.erase(name);
  const NameSet& wanted = Wanted();
  EnsureOpen(Holder::kTLSCertificate, Wants(wanted, kDefaultSecretName));
  EnsureOpen(Holder::kValidationContext, Wants(wanted, kRootCASecretName));
  return xerrors::Error();
}

xerrors::Error StreamProcessor::OnTLSItem(const xcontext::Context& ctx,
                                          const updatestream::UpdateOrErr<credrecords::X509SVIDUpdate>& item) {
  log_.Debug(ctx, "TlsCertificate updated", {xlog::Err(item.Err)});
  if (item.Err) return item.Err;
  // An update that only carries other bundles holds the same key and
  // chain: what was built from them stands, and encoding the key is the
  // costly part of a build.
  const spiffe::X509SVID& svid = item.Update->X509SVID;
  const std::shared_ptr<const std::string>& der = item.Update->PrivateKeyDER;
  if ((built_key_ || built_key_der_) && svid.PrivateKey == built_key_ && der == built_key_der_ &&
      svid.Certificates == built_chain_) {
    return xerrors::Error();
  }
  Resources built;
  if (xerrors::Error err = BuildTLSCertificateResources(*item.Update, &built); err) return err;
  tls_resources_ = std::move(built);
  built_key_ = svid.PrivateKey;
  built_key_der_ = der;
  built_chain_ = svid.Certificates;
  return xerrors::Error();
}

xerrors::Error StreamProcessor::OnValidationItem(
    const xcontext::Context& ctx, const updatestream::UpdateOrErr<credrecords::X509BundlesUpdate>& item) {
  log_.Debug(ctx, "ValidationContext updated", {xlog::Err(item.Err)});
  if (item.Err) return item.Err;
  std::shared_ptr<const Resources> built;
  if (xerrors::Error err = SharedValidationContextResources(*item.Update, legacy_, &built); err) return err;
  vc_resources_ = std::move(built);
  return xerrors::Error();
}

xerrors::Error StreamProcessor::Evaluate(const xcontext::Context& ctx, std::optional<Outgoing>* out) {
  out->reset();
  // What the holders have now. A holder closed by a request has dropped
  // what it built, so a later subscription never sees a stale value.
  std::map<std::string_view, const envoy::service::discovery::v3::Resource*> have;
  for (const auto& r : tls_resources_) have[r.name()] = &r;
  if (vc_resources_) {
    for (const auto& r : *vc_resources_) have[r.name()] = &r;
  }
  const NameSet& wanted = Wanted();
  Result res;
  for (const auto& [name, r] : have) {
    if (!Wants(wanted, name)) continue;
    res.all.emplace(name, *r);
    auto s = sent_.find(name);
    if (s == sent_.end() || s->second != r->version()) res.need.emplace(name, *r);
  }
  for (const auto& [name, version] : sent_) {
    if (have.count(name) == 0 || !Wants(wanted, name)) res.remove.push_back(name);
  }
  if (log_.Level() <= xlog::Level::kDebug) {
    const core::TruncatedList want = core::TruncateList(wanted);
    log_.Debug(
        ctx, "State evaluated",
        {xlog::Strings("want", want.entries), xlog::ListCount("wantCount", want), xlog::Strings("have", Names(have)),
         xlog::Strings("sent", Names(sent_)), xlog::Strings("all", Names(res.all)),
         xlog::Strings("need", Names(res.need)), xlog::Strings("remove", res.remove)});
  }
  if (res.need.empty() && res.remove.empty()) return xerrors::Error();
  Outgoing o;
  if (xerrors::Error err = NextNonce(&o.nonce); err) return err;
  last_nonce_ = o.nonce;
  o.version = std::to_string(version_);
  o.result = std::move(res);
  *out = std::move(o);
  return xerrors::Error();
}

void StreamProcessor::Sent(const Outgoing& o) {
  sent_.clear();
  for (const auto& [name, r] : o.result.all) sent_.emplace(name, r.version());
  version_++;
}

}  // namespace kelto::sdsv3

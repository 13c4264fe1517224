/*
 * Serves the X.509, JWT and WIT bundle streams from one template, whose parameters choose how a
 * state becomes a set and which update field holds it. Opening a stream subscribes to the bundle
 * cache; each wake leads to a Turn, which drains the subscription and sends one update per state
 * received. A source and its streams share one Shared record, so a stream can outlive the source
 * object that opened it.
 */
#include "agent/internal/credstream/bundle_sources.h"

#include <functional>
#include <string_view>

#include "agent/internal/credstream/internal.h"

namespace kelto::credstream {

namespace {

// One source kind: how a state becomes the update's set, how the update
// holds it, and the "svid_type" it counts under (empty: counts nothing).
template <class Update, class Set, auto Derive, auto Field>
class BundlesSource final : public updatestream::Source<Update> {
 public:
  // svid_type is kept as a view, so the text behind it must outlive the source and its streams.
  BundlesSource(std::shared_ptr<bundlecache::Cache> cache, std::shared_ptr<CacheMetrics> metrics,
                std::string_view svid_type)
      : shared_(std::make_shared<Shared>()) {
    shared_->cache = std::move(cache);
    shared_->metrics = std::move(metrics);
    shared_->svid_type = svid_type;
  }

  std::pair<updatestream::Stream<Update>, updatestream::CloseFunc> OpenUpdateStream(
      const xcontext::Context& ctx) override {
    // The lambda captures the shared record and not this, which leaves open streams independent of
    // the source's lifetime.
    return updatestream::OpenEvented<Update>(
        ctx,
        [shared = shared_](const xcontext::Context&,
                           const updatestream::WakeFunc& wake) -> std::unique_ptr<updatestream::EventProducer<Update>> {
          if (!shared->cache) {
            return std::make_unique<internal::EndAtOnce<Update>>(
                xerrors::New("bundle stream source has no bundle cache"));
          }
          return std::make_unique<Stream>(shared, wake);
        });
  }

 private:
  struct Shared {
    std::shared_ptr<bundlecache::Cache> cache;
    std::shared_ptr<CacheMetrics> metrics;
    std::string_view svid_type;
    // Shared by the source's streams, so that they can reuse a set already derived for the same
    // state.
    internal::PerStateMemo<Set> sets;
  };

  // Sends each bundle state the subscription delivers, as the set of its
  // kind; wakes on the subscription alone.
  class Stream final : public updatestream::EventProducer<Update> {
   public:
    // The initializers depend on the member order: sub_ reads src_, and watch_ observes the handle
    // in sub_. Reordering the members would use one before it is built.
    Stream(std::shared_ptr<Shared> src, const updatestream::WakeFunc& wake)
        : src_(std::move(src)), sub_(src_->cache->Subscribe()), watch_(xcontext::OnReady(*sub_, wake)) {}

    std::optional<xerrors::Error> Turn(const xcontext::Context& ctx,
                                       const updatestream::SendFunc<Update>& send) override {
      // One wake may stand for several changes, so the loop runs until nothing is pending.
      // Returning nullopt leaves the stream open for the next wake; returning an error ends it.
      for (;;) {
        if (auto err = ctx.Err()) return err;
        std::optional<bundlecache::StatePtr> state = sub_->TryRecv();
        if (!state) {
          // Asked only after TryRecv came back empty, so a state still pending is sent before the
          // stream ends.
          if (sub_->Closed()) return xerrors::New("bundle cache subscription ended");
          return std::nullopt;
        }
        Update u;
        u.*Field = src_->sets.Get(*state, [](const bundlecache::State& s) { return Derive(*s.Bundles); });
        // Counted per state and stream: two JWT streams that each send the same state add 2 to
        // "jwt".
        if (!src_->svid_type.empty()) BundleUpdate(src_->metrics.get()).Inc({src_->svid_type});
        send(std::move(u));
      }
    }

   private:
    std::shared_ptr<Shared> src_;
    bundlecache::SubscriptionHandle sub_;
    // Goes before the subscription it watches.
    xcontext::Registration watch_;
  };

  std::shared_ptr<Shared> shared_;
};

using X509Impl = BundlesSource<credrecords::X509BundlesUpdate, spiffe::X509BundleSet, &spiffe::X509BundlesOf,
                               &credrecords::X509BundlesUpdate::X509Bundles>;
using JWTImpl = BundlesSource<credrecords::JWTBundlesUpdate, spiffe::JWTBundleSet, &spiffe::JWTBundlesOf,
                              &credrecords::JWTBundlesUpdate::JWTBundles>;
using WITImpl = BundlesSource<credrecords::WITBundlesUpdate, spiffe::WITBundleSet, &spiffe::WITBundlesOf,
                              &credrecords::WITBundlesUpdate::WITBundles>;

}  // namespace

std::shared_ptr<X509BundlesSource> NewX509BundlesSource(std::shared_ptr<bundlecache::Cache> cache) {
  return std::make_shared<X509Impl>(std::move(cache), nullptr, "");
}

std::shared_ptr<JWTBundlesSource> NewJWTBundlesSource(std::shared_ptr<bundlecache::Cache> cache,
                                                      std::shared_ptr<CacheMetrics> cache_metrics) {
  return std::make_shared<JWTImpl>(std::move(cache), std::move(cache_metrics), kSVIDTypeJWT);
}

std::shared_ptr<WITBundlesSource> NewWITBundlesSource(std::shared_ptr<bundlecache::Cache> cache,
                                                      std::shared_ptr<CacheMetrics> cache_metrics) {
  return std::make_shared<WITImpl>(std::move(cache), std::move(cache_metrics), kSVIDTypeWIT);
}

}  // namespace kelto::credstream

// A value derived from an X.509 bundle set, kept while the same set is asked
// for again. A set is immutable, so the same set (the same object, still
// alive) always derives the same value; a set that is gone never matches,
// even when a new one takes its address. A bundle change reaches thousands
// of streams with one set, and each would otherwise derive it again.
#pragma once

#include <memory>
#include <mutex>

#include "common/spiffe/bundle.h"
#include "common/xerrors/errors.h"

namespace kelto::spiffe {

template <class V>
class BundleSetMemo {
 public:
  // The value for set (which may be null), derived by build(V*) when set is
  // not the one last derived from. Building runs under the memo's lock: of
  // the streams a change reaches at once, one builds and the others wait
  // for it. A failed build keeps nothing.
  template <class Build>
  xerrors::Error Get(const std::shared_ptr<const X509BundleSet>& set, Build&& build, std::shared_ptr<const V>* out) {
    std::lock_guard lk(mu_);
    if (built_ && (set ? from_.lock() == set : built_from_null_)) {
      *out = built_;
      return {};
    }
    auto v = std::make_shared<V>();
    if (xerrors::Error err = build(v.get())) return err;
    from_ = set;
    built_from_null_ = !set;
    built_ = v;
    *out = std::move(v);
    return {};
  }

 private:
  std::mutex mu_;
  std::weak_ptr<const X509BundleSet> from_;  // guarded by mu_
  bool built_from_null_ = false;             // guarded by mu_
  std::shared_ptr<const V> built_;           // guarded by mu_
};

}  // namespace kelto::spiffe

// Array marshallers for log fields over lists:
//
//   log.Info(ctx, "Updated", {xlog::Array("svids", zaputil::MarshalObjectPtrArray(svids)),
//                             xlog::Array("names", zaputil::MarshalStrings(names))});
//
// The marshallers refer to the list; use them within the log call (or With,
// which encodes at once).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "common/xerrors/errors.h"
#include "common/xlog/field.h"

namespace kelto::zaputil {

namespace internal {
template <class T>
concept PointerLike = requires(const T& p) {
  *p;
  static_cast<bool>(p);
};
}  // namespace internal

// Writes the items in order, each as an object. Items are objects that log
// themselves or pointers (raw or smart) to such objects. The first item that
// fails (or a null pointer) ends the array, and its error is returned wrapped
// with "encode array element".
template <class T>
class ObjectPtrArray {
 public:
  explicit ObjectPtrArray(std::span<const T> items) : items_(items) {}

  xerrors::Error MarshalLogArray(xlog::ArrayEncoder& enc) const {
    for (const T& item : items_) {
      xerrors::Error err;
      if constexpr (internal::PointerLike<T>) {
        if (!item) return xerrors::Wrap(xerrors::New("nil element"), "encode array element");
        err = enc.AppendObject(*item);
      } else {
        err = enc.AppendObject(item);
      }
      if (err) return xerrors::Wrap(err, "encode array element");
    }
    return {};
  }

 private:
  std::span<const T> items_;
};

template <class T>
ObjectPtrArray<T> MarshalObjectPtrArray(std::span<const T> items) {
  return ObjectPtrArray<T>(items);
}
template <class T>
ObjectPtrArray<T> MarshalObjectPtrArray(const std::vector<T>& items) {
  return ObjectPtrArray<T>(std::span<const T>(items));
}

// Writes the texts in order.
class StringArray {
 public:
  explicit StringArray(std::span<const std::string> items) : items_(items) {}
  xerrors::Error MarshalLogArray(xlog::ArrayEncoder& enc) const {
    for (const std::string& s : items_) enc.AppendString(s);
    return {};
  }

 private:
  std::span<const std::string> items_;
};

inline StringArray MarshalStrings(std::span<const std::string> items) { return StringArray(items); }

}  // namespace kelto::zaputil

// The values that the tags of a SPIFFE ID template render to: flat values by
// attribute name (kubernetes.pod.name, or kubernetes.pod.label."a/b" for a
// label key that is not a bare name segment) and map-valued attributes by
// name prefix and key (kubernetes.pod.label -> {app: web}).
//
// A set is two plain maps without a lock: several threads may read it only
// while nobody adds to it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/xerrors/errors.h"

namespace kelto::spiffeidtmpl {

using ValueMap = std::map<std::string, std::string, std::less<>>;

class Attributes {
 public:
  Attributes() = default;

  // Copies the entries into the flat values. Fails with "<name> is an
  // existing attribute" and adds nothing when a given name is already there;
  // of several such names the first in name order is reported.
  xerrors::Error Add(const ValueMap& entries);
  // Adds a map-valued attribute under a name prefix; fails, adding nothing,
  // when the prefix already holds one.
  xerrors::Error AddMap(std::string prefix, const ValueMap& entries);

  // The value of a tag name into *value, and true; false when there is none.
  // A subscript name prefix[key] reads
  // the key of the map-valued attribute of that prefix when there is one
  // (and nothing else); without one it reads the flat value named
  // prefix + "." + the key as one segment of the dotted name form.
  bool Get(std::string_view name, std::string* value) const;

  const ValueMap& Flat() const { return flat_; }

 private:
  ValueMap flat_;
  std::map<std::string, ValueMap, std::less<>> maps_;
};

inline Attributes NewAttributes() {
  return Attributes();
}

}  // namespace kelto::spiffeidtmpl

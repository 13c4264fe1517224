// The library's configuration profile, parsed from text held in a private
// memory file: the prepared krb5.conf never touches the disk and no
// process-wide environment variable points the library at it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/xerrors/errors.h"

struct _profile_t;

namespace kelto::kerberos {

class Profile {
 public:
  Profile() = default;
  ~Profile();
  Profile(Profile&& o) noexcept;
  Profile& operator=(Profile&& o) noexcept;
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  // The library's parse of the text, or its failure.
  static xerrors::Error Parse(const std::string& text, Profile* out);

  // The relations of a top-level section; relations of one name keep their
  // file order.
  std::vector<std::pair<std::string, std::string>> Relations(const char* section) const;

  _profile_t* get() const { return profile_; }

 private:
  void Reset() noexcept;
  // The library may look at its file again while the profile lives, so the
  // memory file stays open until the profile is released.
  int fd_ = -1;
  _profile_t* profile_ = nullptr;
};

}  // namespace kelto::kerberos

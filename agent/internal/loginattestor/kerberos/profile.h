// The library's configuration profile, parsed from text held in a private
// memory file: the prepared krb5.conf never touches the disk and no
// process-wide environment variable points the library at it.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/xerrors/errors.h"

struct _profile_t;

namespace kelto::kerberos {

// The lines of a text that the library's parser is given: those that are
// neither blank nor comments. The parser files each entry after its
// siblings by walking their list, so its work grows with the square of a
// section's length: 16,384 entries of one section took a second, a million
// most of a minute; this many take a few tens of milliseconds.
inline constexpr size_t kMaxProfileLines = 4096;

class Profile {
 public:
  Profile() = default;
  ~Profile();
  Profile(Profile&& o) noexcept;
  Profile& operator=(Profile&& o) noexcept;
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  // The library's parse of the text, or its failure; a text of more than
  // kMaxProfileLines entry lines fails before the library sees it.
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

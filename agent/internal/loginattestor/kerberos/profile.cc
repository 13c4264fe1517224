/*
 * Turns configuration text into a library profile by writing it to a memory file and letting the
 * library open that file by path. Parse refuses oversized text, then builds the result in a local
 * Profile that replaces the caller's only on success. Each Profile owns a descriptor and a library
 * handle, which moves hand over and Reset releases. Relations reads a section back out of a parsed
 * profile.
 */
#include "agent/internal/loginattestor/kerberos/profile.h"

#include <krb5/krb5.h>
#include <profile.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "common/fileutil/fileutil.h"

namespace kelto::kerberos {
namespace {

// Lines that are neither blank nor comments.
size_t EntryLines(const std::string& text) {
  // Section headers and closing braces count too. For example, "a=b\n  # note\n\n ;x\n" gives 1:
  // the first character that is not blank decides for its line.
  size_t n = 0;
  bool blank_so_far = true;
  for (char c : text) {
    if (c == '\n') {
      blank_so_far = true;
    } else if (blank_so_far && c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') {
      blank_so_far = false;
      if (c != '#' && c != ';') ++n;
    }
  }
  return n;
}

std::string LibraryText(long code) {
  const char* m = krb5_get_error_message(nullptr, static_cast<krb5_error_code>(code));
  // Copied before the library's string is freed.
  std::string s = m ? m : "unknown error " + std::to_string(code);
  krb5_free_error_message(nullptr, m);
  return s;
}

}  // namespace

Profile::~Profile() {
  Reset();
}

// The source is left with -1 and null, so its destructor releases nothing.
Profile::Profile(Profile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), profile_(std::exchange(o.profile_, nullptr)) {}

Profile& Profile::operator=(Profile&& o) noexcept {
  if (this != &o) {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
    profile_ = std::exchange(o.profile_, nullptr);
  }
  return *this;
}

void Profile::Reset() noexcept {
  // The profile goes first because the library may still read through the descriptor. The resets
  // make a second call do nothing.
  if (profile_) profile_release(profile_);
  profile_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

xerrors::Error Profile::Parse(const std::string& text, Profile* out) {
  if (const size_t lines = EntryLines(text); lines > kMaxProfileLines)
    return xerrors::Newf("%d lines, more than the %d allowed", lines, kMaxProfileLines);
  Profile p;
  p.fd_ = ::memfd_create("krb5.conf", MFD_CLOEXEC);
  if (p.fd_ < 0) return xerrors::Newf("memfd_create: %s", fileutil::ErrnoText(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(p.fd_, text.data() + done, text.size() - done);
    // An interrupted write is retried and a short one continues from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return xerrors::Newf("write krb5.conf: %s", fileutil::ErrnoText(errno));
    done += static_cast<size_t>(n);
  }
  // Opening this path gives the library its own file position at the start, so the descriptor
  // needs no rewind after the writes.
  const std::string path = "/proc/self/fd/" + std::to_string(p.fd_);
  if (long code = profile_init_path(path.c_str(), &p.profile_)) {
    p.profile_ = nullptr;
    return xerrors::New(LibraryText(code));
  }
  // The parser is lazy about some syntax errors: ask for a value so that the
  // whole file has been read.
  char* ignored = nullptr;
  // With a null default, a missing default_realm is no error and leaves ignored null.
  if (long code = profile_get_string(p.profile_, "libdefaults", "default_realm", nullptr, nullptr, &ignored)) {
    return xerrors::New(LibraryText(code));
  }
  profile_release_string(ignored);
  *out = std::move(p);
  return {};
}

std::vector<std::pair<std::string, std::string>> Profile::Relations(const char* section) const {
  std::vector<std::pair<std::string, std::string>> out;
  const char* names[] = {section, nullptr};
  void* it = nullptr;
  if (profile_iterator_create(profile_, names, PROFILE_ITER_LIST_SECTION | PROFILE_ITER_RELATIONS_ONLY, &it))
    return out;
  while (true) {
    char* name = nullptr;
    char* value = nullptr;
    // A null name marks the end. An error also ends the loop, and the relations gathered so far
    // are returned.
    if (profile_iterator(&it, &name, &value) || !name) break;
    if (value) out.emplace_back(name, value);
    profile_release_string(name);
    profile_release_string(value);
  }
  profile_iterator_free(&it);
  return out;
}

}  // namespace kelto::kerberos

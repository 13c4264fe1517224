// Preparing the host's krb5.conf before the Kerberos library parses it:
// include and includedir directives are replaced by the files they name
// (ten levels deep at most, each file once), repeated sections are merged
// under one header, lines setting dns_canonicalize_hostname to fallback are
// removed, and KDC lookup through DNS is switched on unless some line sets
// dns_lookup_kdc. Only an unreadable main file or text the library rejects
// stops the load; every skipped include is a warning.
//
// A load is bounded: it reads regular files only (opening never waits, so a
// FIFO is refused), a file is read once whatever links or paths name it, the
// files together stay within kMaxConfBytes, and the load ends with the
// caller's context. Past a bound, or once the context has ended, the load
// fails rather than go on with part of the configuration.
//
//   Krb5Conf conf;
//   if (auto err = LoadKrb5Conf(ctx, log, "/etc/krb5.conf", &conf)) ...
//   conf.SetHostRealm("db.example", "EXAMPLE.ORG");
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"
#include "common/xlog/logger.h"

namespace kelto::kerberos {

inline constexpr int kMaxIncludeDepth = 10;
// The main file and its includes together. krb5.conf files are a few
// kilobytes; the library's parser grows slow long before this.
inline constexpr size_t kMaxConfBytes = 1u << 20;

// One load's progress: what it has expanded and what it may still read.
struct IncludeState {
  // The cleaned paths expanded (or skipped as too deep: never added).
  std::set<std::string> seen;
  // The files read, by device and inode: a second path to one of them, a
  // symbolic or hard link, is skipped as already expanded.
  std::set<std::pair<dev_t, ino_t>> files;
  // Bytes the load may still read.
  size_t budget = kMaxConfBytes;
  // Why the load stops: the files exceed kMaxConfBytes, or the context
  // ended. Nothing more is read once it is set.
  xerrors::Error err;
};

// Go's path.Clean: repeated and trailing "/" removed, "." and ".." resolved
// in the text; symbolic links are not looked at.
std::string CleanPath(std::string_view path);

// The text with every directive line replaced by the expansions of its
// files; state holds what this load has expanded and read. Once state->err
// is set the text is incomplete and the load must fail.
std::string ExpandIncludes(const xcontext::Context& ctx, const xlog::ContextLogger& log, std::string_view text,
                           IncludeState* state, int depth);

// The files an include (one) or includedir (the qualifying entries in byte
// order) directive names.
std::vector<std::string> IncludedFiles(const xcontext::Context& ctx, const xlog::ContextLogger& log, bool is_dir,
                                       const std::string& path);

// One header per section, in order of first appearance; lines before the
// first header are dropped.
std::string GroupSections(std::string_view text);

// The prepared configuration text, checked by the Kerberos library's parser.
class Krb5Conf {
 public:
  // The text the library parses.
  const std::string& Text() const { return text_; }
  // The same before KDC lookup through DNS was switched on.
  const std::string& Prepared() const { return prepared_; }
  // The realm the host-to-realm map gives: the exact host, then "." and each
  // parent domain from the longest; case-sensitive. One trailing "." of the
  // host is dropped.
  std::optional<std::string> HostRealm(std::string_view host) const;
  // Maps exactly this host to the realm, ahead of any mapping of the name.
  void SetHostRealm(std::string_view host, std::string_view realm);

 private:
  friend xerrors::Error LoadKrb5Conf(const xcontext::Context&, const xlog::ContextLogger&, const std::string&,
                                     Krb5Conf*);
  friend xerrors::Error ParseKrb5Conf(std::string text, Krb5Conf* out);
  std::string text_;
  std::string prepared_;
  // [domain_realm] as parsed, in file order.
  std::vector<std::pair<std::string, std::string>> domain_realm_;
};

// Parses prepared text with the library's parser ("parse krb5.conf: ...")
// and switches DNS KDC lookup on unless a line sets dns_lookup_kdc.
xerrors::Error ParseKrb5Conf(std::string text, Krb5Conf* out);

// Reads, prepares and parses the file: "read krb5.conf %q: ...",
// "krb5.conf and its includes exceed %d bytes", the context's error, or
// "parse krb5.conf: ...".
xerrors::Error LoadKrb5Conf(const xcontext::Context& ctx, const xlog::ContextLogger& log, const std::string& path,
                            Krb5Conf* out);

// The same preparation over text already read (the main file's cleaned path
// starts the seen set); no parsing, and an incomplete text when a bound
// stops the load. For the loader's fuzz driver and tests.
std::string PrepareKrb5ConfText(const xcontext::Context& ctx, const xlog::ContextLogger& log, std::string_view text,
                                const std::string& path);

}  // namespace kelto::kerberos

/*
 * Turns a process id into attributes by reading the process's entries under a /proc root and the
 * system's user and group databases. Attest builds one process view for each call, takes the user,
 * group and supplementary ids from its status text, and looks up names for them. A missing user or
 * group name costs only that attribute, while a failed id lookup, path lookup or digest fails the
 * whole call. Create fills in the process and lookup functions the configuration leaves unset, so
 * a caller can replace each of them separately.
 */
#include "agent/internal/workloadattestor/linux/attestor.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

#include "agent/internal/attribute/attribute.h"
#include "agent/internal/attributes/attributes.h"
#include "common/core/fd.h"
#include "common/fileutil/fileutil.h"

namespace kelto::workloadattestor::linux {
namespace {

// The error number is a parameter so that callers read errno in the call itself, before formatting
// the message can change it.
xerrors::Error errnoError(std::string_view op, const std::string& path, int e) {
  return xerrors::Newf("%s %s: %s", op, path, fileutil::ErrnoText(e));
}

// The result is a view into the caller's text. The casts matter because std::isspace is undefined
// for negative char values, which bytes above 127 can be.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The decimal unsigned 32-bit numbers among the white-space separated
// tokens of s; other tokens are skipped.
std::vector<uint32_t> parseIDs(std::string_view s) {
  std::vector<uint32_t> ids;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // Blanks at the end of s leave i and j equal, and that empty token is skipped.
    if (j > i) {
      uint32_t v;
      auto [p, ec] = std::from_chars(s.data() + i, s.data() + j, v);
      // Both tests are needed: "12x" parses as 12 but stops before the token's end, and
      // 99999999999 is well formed but out of range for 32 bits.
      if (ec == std::errc() && p == s.data() + j) ids.push_back(v);
    }
    i = j;
  }
  return ids;
}

// getpwuid_r and getgrgid_r fail with ERANGE when the entry does not fit the
// buffer (a group with many members, a long comment field): look again with
// twice the room, up to kMaxEntryBuffer, past which the name is given up.
template <class Entry, class Fn>
int lookupEntry(Fn fn, size_t start, Entry* entry, Entry** res, std::vector<char>* buf) {
  for (size_t size = start;; size *= 2) {
    // From 16384 bytes it takes six doublings to reach kMaxEntryBuffer, from 65536 four. The
    // entry's strings point into buf, so the caller owns it and must keep it until they are
    // copied.
    buf->resize(std::min(size, kMaxEntryBuffer));
    const int rc = fn(entry, buf->data(), buf->size(), res);
    // At the cap ERANGE itself is returned, which the callers report as a failed lookup.
    if (rc != ERANGE || buf->size() >= kMaxEntryBuffer) return rc;
  }
}

xerrors::Error lookupUser(const std::string& uid, User* out) {
  uint32_t id;
  if (std::from_chars(uid.data(), uid.data() + uid.size(), id).ec != std::errc()) {
    return xerrors::Newf("user: invalid userid %s", uid);
  }
  passwd pw{}, *res = nullptr;
  std::vector<char> buf;
  const int rc = lookupEntry([id](passwd* e, char* b, size_t n, passwd** r) { return ::getpwuid_r(id, e, b, n, r); },
                             16384, &pw, &res, &buf);
  if (rc != 0) return xerrors::Newf("user: lookup userid %s: %s", uid, fileutil::ErrnoText(rc));
  // A return code of zero with a null result means the database was read and has no such entry, as
  // opposed to a lookup that failed.
  if (!res) return xerrors::Newf("user: unknown userid %s", uid);
  // This copies the name out of buf, which dies with this function.
  out->Username = pw.pw_name;
  return {};
}

xerrors::Error lookupGroup(const std::string& gid, Group* out) {
  uint32_t id;
  if (std::from_chars(gid.data(), gid.data() + gid.size(), id).ec != std::errc()) {
    return xerrors::Newf("group: invalid groupid %s", gid);
  }
  group gr{}, *res = nullptr;
  std::vector<char> buf;
  const int rc = lookupEntry([id](group* e, char* b, size_t n, group** r) { return ::getgrgid_r(id, e, b, n, r); },
                             65536, &gr, &res, &buf);
  if (rc != 0) return xerrors::Newf("group: lookup groupid %s: %s", gid, fileutil::ErrnoText(rc));
  if (!res) return xerrors::Newf("group: unknown groupid %s", gid);
  out->Name = gr.gr_name;
  return {};
}

// The id the attestor describes: the only one, or the effective one.
xerrors::Error pick(const char* what, xerrors::Error err, const std::vector<uint32_t>& ids, uint32_t* out) {
  // Taking the lookup's own error as a parameter lets one call cover both a failed read and an
  // empty list. With the ids 1, 100, 3, 4 the result is 100, the effective id; a list of one gives
  // that one.
  if (err) return xerrors::Statusf(xerrors::Code::kInternal, "%s lookup: %v", what, err);
  if (ids.empty()) return xerrors::Statusf(xerrors::Code::kInternal, "%s lookup: no %s for process", what, what);
  *out = ids.size() == 1 ? ids[0] : ids[1];
  return {};
}

// Takes the next line (without its newline) off the front of rest; false
// once rest is empty.
bool NextLine(std::string_view* rest, std::string_view* line) {
  // A last line without a newline is still returned, since find then gives npos and substr takes
  // all that is left. A text that ends in a newline yields no extra empty line.
  if (rest->empty()) return false;
  const size_t nl = rest->find('\n');
  *line = rest->substr(0, nl);
  *rest = nl == std::string_view::npos ? std::string_view() : rest->substr(nl + 1);
  return true;
}

}  // namespace

// ---- the process view ----

std::string PSProcessInfo::Entry(const std::string& e) const {
  // Normalizing removes doubled slashes and dots that come with the root: "/host//proc/" with pid
  // 7 and "exe" gives "/host/proc/7/exe".
  return (std::filesystem::path(root_) / std::to_string(pid_) / e).lexically_normal().string();
}

// The digest opens this link rather than the path Exe reads from it. On a real /proc the kernel
// resolves the link to the running file itself, even where the link's text names nothing, or
// another file, in the agent's own mount namespace.
std::string PSProcessInfo::NamespacedExe() {
  return Entry("exe");
}

xerrors::Error PSProcessInfo::Exe(std::string* out) {
  const std::string path = Entry("exe");
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink(path, ec);
  if (ec) return xerrors::Newf("readlink %s: %s", path, ec.message());
  *out = target.string();
  return {};
}

// The status entry is read once per view: the three id lookups of one
// attestation describe the same moment of the process, and reading a /proc
// entry costs a path walk and the kernel's formatting each time.
xerrors::Error PSProcessInfo::Status(std::string_view* out) {
  if (!status_) {
    std::string text;
    if (xerrors::Error err = fileutil::ReadFile(Entry("status"), &text)) return err;
    // Stored only after a successful read, so a failure is not remembered and the next call tries
    // again. Once set, the text is not replaced, which keeps the views handed out valid for as
    // long as this object lives.
    status_ = std::move(text);
  }
  *out = *status_;
  return {};
}

xerrors::Error PSProcessInfo::StatusIDs(const char* key, std::vector<uint32_t>* out) {
  std::string_view rest;
  if (xerrors::Error err = Status(&rest)) return err;
  const std::string_view want = key;
  for (std::string_view line; NextLine(&rest, &line);) {
    // The colon must follow the key directly, so a longer key that merely starts with "Uid" does
    // not match. The size test comes first to keep the index in range.
    if (line.starts_with(want) && line.size() > want.size() && line[want.size()] == ':') {
      *out = parseIDs(line.substr(want.size() + 1));
      return {};
    }
  }
  // A missing line is an empty list and not an error here; pick later turns it into "no UIDs for
  // process".
  out->clear();
  return {};
}

xerrors::Error PSProcessInfo::Uids(std::vector<uint32_t>* out) {
  return StatusIDs("Uid", out);
}
xerrors::Error PSProcessInfo::Gids(std::vector<uint32_t>* out) {
  return StatusIDs("Gid", out);
}

// Looser than StatusIDs about the key: blanks around it and its case are ignored, so " GROUPS :"
// matches too. The first matching line decides.
xerrors::Error PSProcessInfo::SupplementalGroups(std::vector<uint32_t>* out) {
  const std::string path = Entry("status");
  std::string_view rest;
  if (xerrors::Error err = Status(&rest)) return xerrors::Wrapf(err, "open %s", path);
  for (std::string_view line; NextLine(&rest, &line);) {
    // The bound applies to each line met before the match, whatever its key.
    if (line.size() > 64 * 1024) return xerrors::Newf("scan %s: token too long", path);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(trim(line.substr(0, colon)));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key != "groups") continue;
    *out = parseIDs(line.substr(colon + 1));
    return {};
  }
  // Without a groups line the process simply has no supplementary groups, and Attest goes on.
  out->clear();
  return {};
}

// ---- digest ----

namespace {

// The lower-case hexadecimal SHA-256 of the file at path; a positive limit
// refuses larger files. Without a limit the file may be of any size (a huge
// sparse one reads as zeros for as long as it lasts), so the caller's context
// is asked between reads and ends the work.
xerrors::Error digest(const xcontext::Context& ctx, const std::string& path, int64_t limit, std::string* out) {
  // Asked before the open as well, so a call that has already ended does not touch the file.
  if (xerrors::Error err = ctx.Err()) return xerrors::Wrap(err, "SHA256 digest");
  const core::UniqueFd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!owned) return xerrors::Wrap(errnoError("open", path, errno), "SHA256 digest");
  const int fd = owned.get();
  if (limit > 0) {
    struct stat st {};
    // The size is taken from the open descriptor, so it belongs to the same file that is read
    // below, even if the path changes meaning in between.
    if (::fstat(fd, &st) != 0) return xerrors::Wrap(errnoError("stat", path, errno), "SHA256 digest");
    if (st.st_size > limit) {
      return xerrors::Newf("SHA256 digest: workload %s exceeds size limit (%d > %d)", path, int64_t(st.st_size), limit);
    }
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return xerrors::New("SHA256 digest: init");
  std::vector<char> buf(1 << 16);
  for (;;) {
    if (xerrors::Error err = ctx.Err()) return xerrors::Wrap(err, "SHA256 digest");
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read goes back to the top of the loop, where the context is asked again
      // before the next try.
      if (errno == EINTR) continue;
      return xerrors::Wrap(errnoError("read", path, errno), "SHA256 digest");
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  out->clear();
  for (unsigned int i = 0; i < len; ++i) {
    // The high four bits come first: the byte 0xaf gives 'a' (10) and then 'f' (15). The 32 bytes
    // of the sum become 64 characters.
    out->push_back(kHex[sum[i] >> 4]);
    out->push_back(kHex[sum[i] & 15]);
  }
  return {};
}

}  // namespace

// ---- the attestor ----

xerrors::Error Attestor::Create(const xcontext::Context&, Config cfg, std::unique_ptr<Attestor>* out) {
  std::string root = "/proc";
  // An empty "HOST_PROC" counts as unset and leaves "/proc".
  if (auto v = cfg.Env.Lookup("HOST_PROC"); v && !v->empty()) root = std::string(*v);
  if (!cfg.newProcess) {
    // root is captured by value because the function outlives this call. The stat reports a
    // missing process here, with its own message, before any entry is read.
    cfg.newProcess = [root](int32_t pid, std::unique_ptr<ProcessInfo>* out) -> xerrors::Error {
      const std::string dir = (std::filesystem::path(root) / std::to_string(pid)).string();
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0) {
        return xerrors::Wrapf(errno == ENOENT ? xerrors::New("process does not exist") : errnoError("stat", dir, errno),
                              "new process for pid %d", pid);
      }
      *out = std::make_unique<PSProcessInfo>(root, pid);
      return {};
    };
  }
  if (!cfg.lookupUserByID) cfg.lookupUserByID = lookupUser;
  if (!cfg.lookupGroupByID) cfg.lookupGroupByID = lookupGroup;
  out->reset(new Attestor(std::move(cfg)));
  return {};
}

xerrors::Error Attestor::Attest(const xcontext::Context& ctx, int pid, attribute::Attributes* out) {
  static const attribute::Origin kOrigin("linux");
  const attributes::BuildLinuxBuilder build(kOrigin);
  std::unique_ptr<ProcessInfo> proc;
  if (xerrors::Error err = config_.newProcess(pid, &proc)) {
    return xerrors::Statusf(xerrors::Code::kInternal, "failed to get process: %v", err);
  }
  // Attributes gather in this local set and reach out only at the end, so a failed attestation
  // leaves the caller's value as it was.
  attribute::Set set;

  std::vector<uint32_t> ids;
  uint32_t uid = 0;
  xerrors::Error err = proc->Uids(&ids);
  if (xerrors::Error e = pick("UIDs", err, ids, &uid)) return e;
  set.Merge(build.User_Id(uid));
  User user;
  // A uid without a name is normal enough, for instance in a container with its own user database,
  // so this logs a warning and keeps the id.
  if (xerrors::Error e = config_.lookupUserByID(std::to_string(uid), &user)) {
    config_.Log.Warn(ctx, "Failed to lookup username for UID", {xlog::Uint32("uid", uid)});
  } else {
    set.Merge(build.User_Name(user.Username));
  }

  uint32_t gid = 0;
  err = proc->Gids(&ids);
  // ids still holds the user ids if Gids fails before writing to it; pick looks at err first, so
  // they are not taken for group ids.
  if (xerrors::Error e = pick("GIDs", err, ids, &gid)) return e;
  set.Merge(build.Group_Id(gid));
  Group group;
  if (xerrors::Error e = config_.lookupGroupByID(std::to_string(gid), &group)) {
    config_.Log.Warn(ctx, "Failed to lookup group name for GID", {xlog::Uint32("gid", gid)});
  } else {
    set.Merge(build.Group_Name(group.Name));
  }

  std::vector<uint32_t> supp;
  if (xerrors::Error e = proc->SupplementalGroups(&supp)) {
    return xerrors::Statusf(xerrors::Code::kInternal, "supplementary GIDs lookup: %v", e);
  }
  // One attribute per name: the last group's id, and the name of the last
  // group whose name was found.
  for (uint32_t g : supp) {
    set.Merge(build.SuppGroup_Id(g));
    Group sg;
    // Unlike the primary group, a supplementary group without a name is passed over without a
    // warning.
    if (!config_.lookupGroupByID(std::to_string(g), &sg)) set.Merge(build.SuppGroup_Name(sg.Name));
  }

  // The function is tested before it is called because calling an empty std::function throws.
  if (config_.DiscoverWorkloadPath && config_.DiscoverWorkloadPath()) {
    std::string exe;
    if (xerrors::Error e = proc->Exe(&exe)) {
      return xerrors::Statusf(xerrors::Code::kInternal, "path lookup: %v", e);
    }
    set.Merge(build.Binary_Path(exe));
    if (config_.WorkloadSizeLimit >= 0) {
      std::string sum;
      if (xerrors::Error e = digest(ctx, proc->NamespacedExe(), config_.WorkloadSizeLimit, &sum)) {
        return xerrors::Status(xerrors::Code::kInternal, e.Message());
      }
      set.Merge(build.Binary_Sha256(sum));
    }
  }
  *out = set.Take();
  return {};
}

}  // namespace kelto::workloadattestor::linux

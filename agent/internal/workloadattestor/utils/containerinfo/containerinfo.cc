#include "agent/internal/workloadattestor/utils/containerinfo/containerinfo.h"

#include <cctype>
#include <fstream>
#include <optional>
#include <vector>

#include "agent/internal/cgroups/cgroups.h"
#include "common/core/format.h"

namespace kelto::containerinfo {
namespace {

using core::Sprintf;

// The underscore counts as a word character, so an ID glued to a name by "_" is rejected, while
// one set off by "-" or "." is accepted. The cast is needed because isalnum is undefined for
// negative char values.
bool IsWord(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}
bool IsHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Whether s[pos, pos+n) are hex digits.
bool HexRun(std::string_view s, size_t pos, size_t n) {
  // Callers need not check the length first: FindPodUID relies on this when the text breaks off
  // inside a UUID.
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i)
    if (!IsHex(s[i])) return false;
  return true;
}

// A word boundary before s[pos] and after s[end-1], given that both are word
// characters.
bool Bounded(std::string_view s, size_t pos, size_t end) {
  return (pos == 0 || !IsWord(s[pos - 1])) && (end == s.size() || !IsWord(s[end]));
}

// The leftmost run of exactly 64 hex digits standing alone as a word.
std::optional<size_t> FindContainerID(std::string_view s) {
  // A run of 65 digits matches nowhere: at its first digit the character after the 64 is a word
  // character, and at its second digit the one before them is.
  for (size_t i = 0; i + 64 <= s.size(); ++i) {
    if (HexRun(s, i, 64) && Bounded(s, i, i + 64)) return i;
  }
  return std::nullopt;
}

// The leftmost "pod" followed by a UUID whose groups are joined by "-" or
// "_", standing alone as a word; the UUID with "-" only.
std::optional<std::string> FindPodUID(std::string_view s) {
  // Digits per group of the 8-4-4-4-12 UUID form.
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s.substr(i, 3) != "pod") continue;
    size_t p = i + 3;
    std::string uid;
    bool ok = true;
    for (size_t g = 0; g < 5 && ok; ++g) {
      if (g > 0) {
        // Both separators are accepted but "-" is stored, so the spelling in a systemd slice name
        // and the one in a plain cgroup directory compare equal when Extractor merges paths.
        if (p >= s.size() || (s[p] != '-' && s[p] != '_')) {
          ok = false;
          break;
        }
        uid += '-';
        ++p;
      }
      if (!HexRun(s, p, kGroups[g])) {
        ok = false;
        break;
      }
      uid.append(s.substr(p, kGroups[g]));
      p += kGroups[g];
    }
    // After a failed match the search goes on one character later, so a further "pod" in the same
    // text can still be found. In "xpod" plus a UUID, the "x" makes Bounded fail.
    if (ok && Bounded(s, i, p)) return uid;
  }
  return std::nullopt;
}

// Keeps empty pieces, because ExtractFromPath stops at them: "/a/b" gives "", "a", "b", a trailing
// slash adds an empty last piece, and an empty path gives a single empty piece. The views point
// into path, whose text must outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// The user id of a "user-<digits>.slice/" in the path (the leftmost one),
// or 0.
int64_t RootlessUID(std::string_view path) {
  for (size_t at = path.find("/user-"); at != std::string_view::npos; at = path.find("/user-", at + 1)) {
    // 6 is the length of "/user-". In "/user.slice/user-1000.slice/session-3.scope" the first
    // element does not match, since "." follows "user", and the second gives 1000.
    size_t p = at + 6, digits = p;
    while (p < path.size() && std::isdigit(static_cast<unsigned char>(path[p]))) ++p;
    // The slash after ".slice" is part of the test, so a user slice that ends the path does not
    // count.
    if (p == digits || path.substr(p).substr(0, 7) != ".slice/") continue;
    int64_t uid = 0;
    // Adding digits stops once the value reaches 2^40, which keeps a long digit string from
    // overflowing int64_t.
    for (size_t i = digits; i < p && uid < (int64_t{1} << 40); ++i) uid = uid * 10 + (path[i] - '0');
    return uid;
  }
  return 0;
}

// The uid of an element "user@<digits>.service", the cgroup subtree that
// systemd delegates to that user's own manager, or -1.
int64_t DelegatedOwner(std::string_view elem) {
  if (!elem.starts_with("user@") || !elem.ends_with(".service")) return -1;
  std::string_view digits = elem.substr(5, elem.size() - 5 - 8);
  // Ten digits hold the largest 32-bit user ID, 4294967295, and cannot overflow int64_t.
  if (digits.empty() || digits.size() > 10) return -1;
  int64_t uid = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
    uid = uid * 10 + (c - '0');
  }
  return uid;
}

// The IDs gathered over the paths of one scan.
class Extractor {
 public:
  explicit Extractor(bool extract_pod_uid) : extract_pod_uid_(extract_pod_uid) {}

  // Merges one path into the state; the order of the checks is the rule. A path with a pod
  // outranks those without one, whichever comes first, and only paths of equal rank can conflict.
  // On a conflict the IDs gathered so far stay as they were.
  xerrors::Error Extract(const xcontext::Context& ctx, std::string_view path, const xlog::ContextLogger& log) {
    std::string p, c;
    int64_t delegated = -1;
    internal::ExtractFromPath(path, extract_pod_uid_, &p, &c, &delegated);
    // Needs a container ID in the same path, and only the first such path counts, so the mark and
    // the user ID come from one path. This runs before the merge, so it also covers paths whose
    // IDs are ignored below.
    if (!c.empty() && !is_podman_ && path.find("libpod") != std::string_view::npos) {
      is_podman_ = true;
      rootless_uid_ = RootlessUID(path);
    }
    // Once a pod is known, a path without one is skipped, even if it names another container.
    if (!pod_uid_.empty() && p.empty()) return {};
    // The first pod replaces a container ID found without a pod, together with its delegated
    // owner, and raises no conflict.
    if (pod_uid_.empty() && !p.empty()) {
      pod_uid_ = std::move(p);
      container_id_ = std::move(c);
      delegated_uid_ = delegated;
      return {};
    }
    if (!p.empty() && p != pod_uid_) {
      log.Warn(ctx, "Workload pod UID conflict", {xlog::String("previous", pod_uid_), xlog::String("current", p)});
      return xerrors::Statusf(xerrors::Code::kFailedPrecondition, "multiple pod UIDs found (%q, %q)", pod_uid_, p);
    }
    // An empty c also conflicts with a known ID, but not the other way round: an ID followed by a
    // path without one fails, while a path without one followed by an ID passes.
    if (!container_id_.empty() && c != container_id_) {
      log.Warn(ctx, "Workload container ID conflict",
               {xlog::String("previous", container_id_), xlog::String("current", c)});
      return xerrors::Statusf(xerrors::Code::kFailedPrecondition, "multiple container IDs found (%q, %q)",
                              container_id_, c);
    }
    // The same ID seen both inside and outside a delegated subtree stays
    // delegated: one forgeable sighting is enough to distrust it.
    if (c.empty() || c != container_id_) {
      delegated_uid_ = delegated;
    } else if (delegated >= 0 && delegated_uid_ < 0) {
      delegated_uid_ = delegated;
    }
    pod_uid_ = std::move(p);
    container_id_ = std::move(c);
    return {};
  }

  const std::string& pod_uid() const { return pod_uid_; }
  const std::string& container_id() const { return container_id_; }
  bool is_podman() const { return is_podman_; }
  int64_t rootless_uid() const { return rootless_uid_; }
  int64_t delegated_uid() const { return delegated_uid_; }

 private:
  bool extract_pod_uid_;
  // Non-empty only together with container_id_, because ExtractFromPath looks for a pod only after
  // it has found a container.
  std::string pod_uid_;
  std::string container_id_;
  bool is_podman_ = false;
  // 0 means no user slice was found, which GetRuntimeInfo takes as the rootful engine.
  int64_t rootless_uid_ = 0;
  // -1 and not 0 for none, as 0 is a valid user ID.
  int64_t delegated_uid_ = -1;
};

struct Mount {
  std::string root;
  std::string fstype;
};

// Undoes the octal escapes ("\040" for a space) of mount table fields.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A first digit of at most 3 keeps the value within one byte: "\040" gives 0*64 + 4*8 + 0 =
    // 32, a space. A backslash that starts no full escape is copied as it is.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
        s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Parses /proc/<pid>/mountinfo (proc(5)): "id parent major:minor root
// mount-point options [optional fields...] - fstype source super-options".
xerrors::Error ParseMountInfo(std::istream& in, std::vector<Mount>* out) {
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    std::vector<std::string_view> f;
    std::string_view rest = line;
    while (!rest.empty()) {
      // Splits at every single space, so two spaces in a row give an empty field and the indexes
      // of later fields do not shift.
      size_t sp = rest.find(' ');
      f.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    // Fields 0 to 5 are fixed and the number of optional ones varies, so the type can only be
    // located from the "-". The shortest valid line has 6 fields, the "-" and 3 more, which is 10.
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (f.size() < 10 || sep + 3 >= f.size()) {
      return xerrors::Newf("line %d: not enough fields (%d): %q", n, f.size(), line);
    }
    out->push_back({Unescape(f[3]), std::string(f[sep + 1])});
  }
  // getline also fails at the normal end of the file; only bad() tells a read error from that.
  if (in.bad()) return xerrors::New("read error");
  return {};
}

}  // namespace

namespace internal {

xerrors::Error ValidatePodmanSocketPathTemplate(std::string_view tmpl) {
  int placeholders = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '%') continue;
    if (i + 1 == tmpl.size()) return xerrors::New("trailing % at end of template");
    if (tmpl[i + 1] == 'd')
      ++placeholders;
    else if (tmpl[i + 1] != '%')
      return xerrors::New("template only supports %% or the %d UID placeholder");
    // Skips the second character of the pair, so "%%d" reads as a literal percent sign and a plain
    // "d", not as a placeholder.
    ++i;
  }
  // GetRuntimeInfo passes exactly one argument, the user ID, when it formats the template.
  if (placeholders != 1) return xerrors::New("template must contain exactly one %d UID placeholder");
  return {};
}

void ExtractFromPath(std::string_view path, bool extract_pod_uid, std::string* pod_uid, std::string* container_id,
                     int64_t* delegated_uid) {
  pod_uid->clear();
  container_id->clear();
  if (delegated_uid) *delegated_uid = -1;
  const std::vector<std::string_view> elems = SplitPath(path);
  // Walks from the last element to the first, so the innermost container wins and trailing
  // elements without an ID, as in "libpod-ID.scope/container", are passed over.
  for (size_t i = elems.size(); i-- > 0;) {
    std::string_view e = elems[i];
    // An empty element ends the search. It is the piece before the leading slash, but also a
    // trailing slash or a "//", beyond which nothing is looked at.
    if (e.empty()) return;
    std::optional<size_t> at = FindContainerID(e);
    if (!at) continue;
    *container_id = std::string(e.substr(*at, 64));
    if (delegated_uid) {
      // The outermost delegation counts: whatever lies below it is written
      // by that user.
      for (size_t j = 0; j < i; ++j) {
        if (int64_t uid = DelegatedOwner(elems[j]); uid >= 0) {
          *delegated_uid = uid;
          break;
        }
      }
    }
    if (!extract_pod_uid) return;
    // The pod may stand in the same element, before the ID; only that part is searched.
    if (*at > 0) {
      if (auto uid = FindPodUID(e.substr(0, *at))) {
        *pod_uid = *uid;
        return;
      }
    }
    // Otherwise the nearest element above that names a pod wins, so an outer pod is ignored when
    // an inner one is there.
    for (size_t j = i; j-- > 0;) {
      if (elems[j].empty()) return;
      if (auto uid = FindPodUID(elems[j])) {
        *pod_uid = *uid;
        return;
      }
    }
    return;
  }
}

}  // namespace internal

xerrors::Error NewHelper(std::string root_dir, std::string podman_socket_path, std::string podman_socket_path_template,
                         Helper* out) {
  if (podman_socket_path.empty()) podman_socket_path = kDefaultPodmanSocketPath;
  if (podman_socket_path_template.empty()) podman_socket_path_template = kDefaultPodmanSocketPathTemplate;
  if (auto err = internal::ValidatePodmanSocketPathTemplate(podman_socket_path_template)) {
    return xerrors::Newf("invalid podmanSocketPathTemplate: %w", err);
  }
  // Filled separately and moved at the end, so out keeps its old value when the template is
  // refused.
  Helper h;
  h.root_dir_ = std::move(root_dir);
  h.podman_socket_path_ = std::move(podman_socket_path);
  h.podman_socket_path_template_ = std::move(podman_socket_path_template);
  *out = std::move(h);
  return {};
}

// The result of one Scan, before a lookup applies its own rule for delegated subtrees.
struct Helper::Found {
  std::string pod_uid;
  std::string container_id;
  bool is_podman = false;
  int64_t rootless_uid = 0;
  int64_t delegated_uid = -1;
};

// Returns the ID whether or not it lies in a delegated subtree. On an error container_id is left
// untouched.
xerrors::Error Helper::GetContainerID(const xcontext::Context& ctx, int pid, const xlog::ContextLogger& log,
                                      std::string* container_id) const {
  Found f;
  auto err = Scan(ctx, pid, log, false, false, &f);
  if (err) return err;
  *container_id = std::move(f.container_id);
  return {};
}

xerrors::Error Helper::GetPodUIDAndContainerID(const xcontext::Context& ctx, int pid, const xlog::ContextLogger& log,
                                               std::string* pod_uid, std::string* container_id) const {
  Found f;
  auto err = Scan(ctx, pid, log, true, false, &f);
  if (err) return err;
  // Cleared before the delegation check, so a refusal leaves both outputs empty; an error from
  // Scan leaves them unchanged.
  pod_uid->clear();
  container_id->clear();
  if (f.delegated_uid >= 0) {
    // A user can create any cgroup below its own delegated subtree, so an ID
    // found there proves nothing about a pod: never match it against the
    // kubelet's list.
    if (!f.pod_uid.empty()) {
      log.Warn(ctx, "Pod UID found inside a user-delegated cgroup subtree; refusing it",
               {xlog::String("podUID", f.pod_uid), xlog::String("containerID", f.container_id),
                xlog::Int("delegatedUID", f.delegated_uid)});
      return xerrors::Statusf(xerrors::Code::kPermissionDenied,
                              "pod UID %q found inside the delegated cgroup subtree of user %d", f.pod_uid,
                              f.delegated_uid);
    }
    log.Debug(ctx, "Container ID found inside a user-delegated cgroup subtree; not a Kubernetes pod",
              {xlog::String("containerID", f.container_id), xlog::Int("delegatedUID", f.delegated_uid)});
    return {};
  }
  *pod_uid = std::move(f.pod_uid);
  *container_id = std::move(f.container_id);
  return {};
}

xerrors::Error Helper::GetRuntimeInfo(const xcontext::Context& ctx, int pid, const xlog::ContextLogger& log,
                                      RuntimeInfo* out) const {
  Found f;
  auto err = Scan(ctx, pid, log, false, true, &f);
  if (err) return err;
  *out = RuntimeInfo{};
  // No container: the defaults stand, with an empty address and -1 for both users.
  if (f.container_id.empty()) return {};
  out->ContainerID = std::move(f.container_id);
  if (f.delegated_uid >= 0) {
    // Only the owner's own rootless engine may be asked about an ID the
    // owner could have made up; the user slices and "libpod" marks inside
    // the subtree are that user's to write and are not trusted.
    out->DelegatedUID = f.delegated_uid;
    out->SocketPath = Sprintf(podman_socket_path_template_, f.delegated_uid);
    out->EngineUID = f.delegated_uid;
  } else if (f.is_podman && f.rootless_uid > 0) {
    out->SocketPath = Sprintf(podman_socket_path_template_, f.rootless_uid);
    out->EngineUID = f.rootless_uid;
  } else if (f.is_podman) {
    out->SocketPath = podman_socket_path_;
  }
  return {};
}

// Reads the mount table first and the cgroup file only if the former names no container. A missing
// file counts as an empty one, since the process may have exited; other failures to open or parse
// end the scan. out is written only on success.
xerrors::Error Helper::Scan(const xcontext::Context& ctx, int pid, const xlog::ContextLogger& log, bool extract_pod_uid,
                            bool single_extractor, Found* out) const {
  const cgroups::DirFS fs(root_dir_);
  auto take = [out](const Extractor& e) {
    out->pod_uid = e.pod_uid();
    out->container_id = e.container_id();
    out->is_podman = e.is_podman();
    out->rootless_uid = e.rootless_uid();
    out->delegated_uid = e.container_id().empty() ? -1 : e.delegated_uid();
  };

  // The cgroup mounts of the process's mount table.
  Extractor mounts(extract_pod_uid);
  {
    const std::string path = fs.Join(Sprintf("/proc/%d/mountinfo", pid));
    std::unique_ptr<std::istream> in;
    std::vector<Mount> entries;
    xerrors::Error err = cgroups::OSFileSystem().Open(path, &in);
    if (!err) err = ParseMountInfo(*in, &entries);
    if (err && !xerrors::Is(err, cgroups::ErrNotExist())) {
      return xerrors::Statusf(xerrors::Code::kInternal, "failed to parse mount info at %q: %v", path, err.Message());
    }
    // The level is tested in the loop condition, so no log fields are built when debug output is
    // off.
    for (size_t i = 0; log.Enabled(xlog::Level::kDebug) && i < entries.size(); ++i) {
      log.Debug(
          ctx, "PID mount enumerated",
          {xlog::Int("index", static_cast<int64_t>(i + 1)), xlog::Int("total", static_cast<int64_t>(entries.size())),
           xlog::String("type", entries[i].fstype), xlog::String("root", entries[i].root)});
    }
    for (const auto& m : entries) {
      // Roots of other file systems are ordinary directories, and a hash-like name in one says
      // nothing about the process's cgroup.
      if (m.fstype != "cgroup" && m.fstype != "cgroup2") continue;
      if (auto err = mounts.Extract(ctx, m.root, log.With({xlog::String("mountInfoRoot", m.root)}))) return err;
    }
  }
  if (!mounts.container_id().empty()) {
    take(mounts);
    return {};
  }

  // The cgroup file; the runtime information keeps gathering into the same
  // extractor, the ID lookups start afresh.
  Extractor fresh(extract_pod_uid);
  // Reached only when mounts holds no container ID, and so no pod UID either; both choices
  // therefore start with empty IDs.
  Extractor& groups = single_extractor ? mounts : fresh;
  std::vector<cgroups::Cgroup> entries;
  if (auto err = cgroups::GetCgroups(pid, fs, &entries)) {
    if (!xerrors::Is(err, cgroups::ErrNotExist())) {
      return xerrors::Statusf(xerrors::Code::kInternal, "unable to obtain cgroups: %v", err.Message());
    }
    // Drops whatever was read before the file turned out to be gone.
    entries.clear();
  }
  for (size_t i = 0; log.Enabled(xlog::Level::kDebug) && i < entries.size(); ++i) {
    log.Debug(ctx, "PID cgroup enumerated",
              {xlog::Int("index", static_cast<int64_t>(i + 1)),
               xlog::Int("total", static_cast<int64_t>(entries.size())), xlog::String("path", entries[i].GroupPath)});
  }
  for (const auto& cg : entries) {
    if (auto err = groups.Extract(ctx, cg.GroupPath, log.With({xlog::String("cgroupPath", cg.GroupPath)}))) return err;
  }
  take(groups);
  return {};
}

}  // namespace kelto::containerinfo

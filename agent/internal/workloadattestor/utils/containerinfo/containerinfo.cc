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

bool IsWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whether s[pos, pos+n) are hex digits.
bool HexRun(std::string_view s, size_t pos, size_t n) {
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
  for (size_t i = 0; i + 64 <= s.size(); ++i) {
    if (HexRun(s, i, 64) && Bounded(s, i, i + 64)) return i;
  }
  return std::nullopt;
}

// The leftmost "pod" followed by a UUID whose groups are joined by "-" or
// "_", standing alone as a word; the UUID with "-" only.
std::optional<std::string> FindPodUID(std::string_view s) {
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s.substr(i, 3) != "pod") continue;
    size_t p = i + 3;
    std::string uid;
    bool ok = true;
    for (size_t g = 0; g < 5 && ok; ++g) {
      if (g > 0) {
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
    if (ok && Bounded(s, i, p)) return uid;
  }
  return std::nullopt;
}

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

// The IDs gathered over the paths of one scan.
class Extractor {
 public:
  explicit Extractor(bool extract_pod_uid) : extract_pod_uid_(extract_pod_uid) {}

  xerrors::Error Extract(const xcontext::Context& ctx, std::string_view path, const xlog::ContextLogger& log) {
    std::string p, c;
    internal::ExtractFromPath(path, extract_pod_uid_, &p, &c);
    if (!pod_uid_.empty() && p.empty()) return {};
    if (pod_uid_.empty() && !p.empty()) {
      pod_uid_ = std::move(p);
      container_id_ = std::move(c);
      return {};
    }
    if (!p.empty() && p != pod_uid_) {
      log.Warn(ctx, "Workload pod UID conflict", {xlog::String("previous", pod_uid_), xlog::String("current", p)});
      return xerrors::Statusf(xerrors::Code::kFailedPrecondition, "multiple pod UIDs found (%q, %q)", pod_uid_, p);
    }
    if (!container_id_.empty() && c != container_id_) {
      log.Warn(ctx, "Workload container ID conflict",
               {xlog::String("previous", container_id_), xlog::String("current", c)});
      return xerrors::Statusf(xerrors::Code::kFailedPrecondition, "multiple container IDs found (%q, %q)",
                              container_id_, c);
    }
    pod_uid_ = std::move(p);
    container_id_ = std::move(c);
    return {};
  }

  const std::string& pod_uid() const { return pod_uid_; }
  const std::string& container_id() const { return container_id_; }

 private:
  bool extract_pod_uid_;
  std::string pod_uid_;
  std::string container_id_;
};

struct Mount {
  std::string root;
  std::string fstype;
};

// Undoes the octal escapes ("\040" for a space) of mount table fields.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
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
      size_t sp = rest.find(' ');
      f.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (f.size() < 10 || sep + 3 >= f.size()) {
      return xerrors::Newf("line %d: not enough fields (%d): %q", n, f.size(), line);
    }
    out->push_back({Unescape(f[3]), std::string(f[sep + 1])});
  }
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
    ++i;
  }
  if (placeholders != 1) return xerrors::New("template must contain exactly one %d UID placeholder");
  return {};
}

void ExtractFromPath(std::string_view path, bool extract_pod_uid, std::string* pod_uid, std::string* container_id) {
  pod_uid->clear();
  container_id->clear();
  const std::vector<std::string_view> elems = SplitPath(path);
  for (size_t i = elems.size(); i-- > 0;) {
    std::string_view e = elems[i];
    if (e.empty()) return;
    std::optional<size_t> at = FindContainerID(e);
    if (!at) continue;
    *container_id = std::string(e.substr(*at, 64));
    if (!extract_pod_uid) return;
    if (*at > 0) {
      if (auto uid = FindPodUID(e.substr(0, *at))) {
        *pod_uid = *uid;
        return;
      }
    }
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
  Helper h;
  h.root_dir_ = std::move(root_dir);
  h.podman_socket_path_ = std::move(podman_socket_path);
  h.podman_socket_path_template_ = std::move(podman_socket_path_template);
  *out = std::move(h);
  return {};
}

xerrors::Error Helper::GetContainerID(const xcontext::Context& ctx, int pid, const xlog::ContextLogger& log,
                                      std::string* container_id) const {
  std::string pod_uid;
  return ExtractInfo(ctx, pid, log, false, &pod_uid, container_id);
}

xerrors::Error Helper::GetPodUIDAndContainerID(const xcontext::Context& ctx, int pid, const xlog::ContextLogger& log,
                                               std::string* pod_uid, std::string* container_id) const {
  return ExtractInfo(ctx, pid, log, true, pod_uid, container_id);
}

xerrors::Error Helper::ExtractInfo(const xcontext::Context& ctx, int pid, const xlog::ContextLogger& log,
                                   bool extract_pod_uid, std::string* pod_uid, std::string* container_id) const {
  const cgroups::DirFS fs(root_dir_);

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
    for (size_t i = 0; i < entries.size(); ++i) {
      log.Debug(
          ctx, "PID mount enumerated",
          {xlog::Int("index", static_cast<int64_t>(i + 1)), xlog::Int("total", static_cast<int64_t>(entries.size())),
           xlog::String("type", entries[i].fstype), xlog::String("root", entries[i].root)});
    }
    for (const auto& m : entries) {
      if (m.fstype != "cgroup" && m.fstype != "cgroup2") continue;
      if (auto err = mounts.Extract(ctx, m.root, log.With({xlog::String("mountInfoRoot", m.root)}))) return err;
    }
  }
  if (!mounts.container_id().empty()) {
    *pod_uid = mounts.pod_uid();
    *container_id = mounts.container_id();
    return {};
  }

  // The cgroup file.
  Extractor groups(extract_pod_uid);
  std::vector<cgroups::Cgroup> entries;
  if (auto err = cgroups::GetCgroups(pid, fs, &entries)) {
    if (!xerrors::Is(err, cgroups::ErrNotExist())) {
      return xerrors::Statusf(xerrors::Code::kInternal, "unable to obtain cgroups: %v", err.Message());
    }
    entries.clear();
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    log.Debug(ctx, "PID cgroup enumerated",
              {xlog::Int("index", static_cast<int64_t>(i + 1)),
               xlog::Int("total", static_cast<int64_t>(entries.size())), xlog::String("path", entries[i].GroupPath)});
  }
  for (const auto& cg : entries) {
    if (auto err = groups.Extract(ctx, cg.GroupPath, log.With({xlog::String("cgroupPath", cg.GroupPath)}))) return err;
  }
  *pod_uid = groups.pod_uid();
  *container_id = groups.container_id();
  return {};
}

}  // namespace kelto::containerinfo

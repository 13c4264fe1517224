/*
 * Turns a krb5.conf with includes into one flat text and hands it to Profile for parsing.
 * LoadKrb5Conf reads the main file, Prepare expands, groups and filters it, and ParseKrb5Conf adds
 * the DNS default and keeps the host-to-realm pairs. ExpandIncludes and ExpandIncludedFile call
 * each other, one level deeper per file, and share an IncludeState that stops repeats and carries
 * the byte budget. An unusable include is logged and skipped, while an error in state->err ends
 * the expansion and fails LoadKrb5Conf.
 */
#include "agent/internal/loginattestor/kerberos/krb5conf.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include "agent/internal/loginattestor/kerberos/profile.h"
#include "common/core/fd.h"
#include "common/fileutil/fileutil.h"

namespace kelto::kerberos {
namespace {

xerrors::Error OverBudget() {
  return xerrors::Newf("krb5.conf and its includes exceed %d bytes", kMaxConfBytes);
}

// Reads one file of the load into *out, charging it to the budget. Opening
// never waits (a FIFO is refused, not waited on) and only regular files are
// read. A file the load has read before leaves *out empty and sets *again.
// Past the budget, state->err is set too: the load ends there.
xerrors::Error ReadConfFile(const std::string& path, IncludeState* state, std::string* out, bool* again) {
  out->clear();
  *again = false;
  const core::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!f) return xerrors::Newf("open %s: %s", path, fileutil::ErrnoText(errno));
  struct stat st {};
  // The checks use the open descriptor, so they apply to the very file that is read even if the
  // path is replaced meanwhile.
  if (::fstat(f.get(), &st) != 0) return xerrors::Newf("read %s: %s", path, fileutil::ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) return xerrors::Newf("read %s: %s", path, fileutil::ErrnoText(EISDIR));
  if (!S_ISREG(st.st_mode)) return xerrors::Newf("read %s: not a regular file", path);
  if (!state->files.insert({st.st_dev, st.st_ino}).second) {
    *again = true;
    return {};
  }
  auto over = [&] {
    out->clear();
    state->err = OverBudget();
    return state->err;
  };
  // The comparison is strict, so a file may use up the budget exactly: after a main file of
  // 1,000,000 bytes, 48,576 remain, and an include of 48,577 ends the load before any of it is
  // read.
  if (static_cast<unsigned long long>(st.st_size) > state->budget) return over();
  // The file may grow while it is read: the budget holds for what is read.
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      const int e = errno;
      out->clear();
      return xerrors::Newf("read %s: %s", path, fileutil::ErrnoText(e));
    }
    if (n == 0) return {};
    // Checked before the subtraction, because budget is unsigned and would wrap to a huge value.
    if (static_cast<size_t>(n) > state->budget) return over();
    state->budget -= static_cast<size_t>(n);
    out->append(buf, static_cast<size_t>(n));
  }
}

const RE2& DirectiveRe() {
  // A directive must start in the first column. Blanks and a carriage return after the path are
  // left out, while blanks inside it are kept: "include /etc/my krb.conf \r" gives "/etc/my
  // krb.conf".
  static const RE2 re(R"(^(include|includedir)[ \t]+(\S.*?)[ \t]*\r?$)");
  return re;
}
const RE2& HeaderRe() {
  static const RE2 re(R"(^[ \t]*\[([^\]]+)\])");
  return re;
}
const RE2& DirEntryRe() {
  static const RE2 re(R"(^[A-Za-z0-9_-]+$)");
  return re;
}
const RE2& FallbackRe() {
  // The match takes in the line feed, so a removal leaves no blank line. A trailing comment is
  // allowed; other values, such as true, do not match.
  static const RE2 re(R"((?mi)^[ \t]*dns_canonicalize_hostname[ \t]*=[ \t]*fallback[ \t]*(?:[#;].*)?\r?$\n?)");
  return re;
}
const RE2& LookupKdcRe() {
  // The section and the value do not matter, but a line commented out with # does not match.
  static const RE2 re(R"((?mi)^[ \t]*dns_lookup_kdc[ \t]*=)");
  return re;
}

std::string_view TrimBlank(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f on every line: the text between line feeds, and a final line after
// the last line feed (empty when the text ends with one).
template <class F>
void ForEachLine(std::string_view text, F&& f) {
  // The text "a\n" gives two calls, "a" and "". ExpandIncludes ends each line it copies with a
  // line feed, so its result for that text is "a\n\n".
  while (true) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      f(text);
      return;
    }
    f(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
}

std::string ExpandIncludedFile(const xcontext::Context& ctx, const xlog::ContextLogger& log, const std::string& raw,
                               IncludeState* state, int depth) {
  if (state->err) return {};
  if (ctx.Done()) {
    state->err = ctx.Err();
    return {};
  }
  std::string path = CleanPath(raw);
  // A relative path is taken from the process's working directory, not from the directory of the
  // including file.
  if (!path.empty() && path.front() != '/') {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (!ec) path = CleanPath(cwd.string() + "/" + path);
  }
  // Checked before the path enters seen, so a file too deep here can still be expanded by a
  // shallower include. Includes of the main file arrive with depth 1, so a chain of ten files
  // passes and the eleventh, at 11, is skipped.
  if (depth > kMaxIncludeDepth) {
    log.Warn(ctx, "krb5.conf includes nested too deeply, skipping",
             {xlog::String("path", path), xlog::Int("maxDepth", kMaxIncludeDepth)});
    return {};
  }
  // Inserted before the file's own includes are expanded, so a file that includes itself, directly
  // or through others, stops at the second visit.
  if (!state->seen.insert(path).second) {
    log.Warn(ctx, "krb5.conf include already expanded, skipping", {xlog::String("path", path)});
    return {};
  }
  std::string text;
  bool again = false;
  if (auto err = ReadConfFile(path, state, &text, &again)) {
    if (state->err) return {};
    log.Warn(ctx, "skipping unreadable krb5.conf include", {xlog::String("path", path), xlog::Err(err)});
    return {};
  }
  if (again) {
    log.Warn(ctx, "krb5.conf include already expanded, skipping", {xlog::String("path", path)});
    return {};
  }
  return ExpandIncludes(ctx, log, text, state, depth + 1);
}

std::string Prepare(const xcontext::Context& ctx, const xlog::ContextLogger& log, std::string_view text,
                    IncludeState* state) {
  // Grouping comes after expansion, so a header in an included file also governs the lines that
  // follow the directive: if the file ends inside [realms], those lines land under [realms] until
  // the next header.
  std::string grouped = GroupSections(ExpandIncludes(ctx, log, text, state, 1));
  RE2::GlobalReplace(&grouped, FallbackRe(), "");
  return grouped;
}

// Inserts the line right after the section's header, or adds the section.
void InsertInSection(std::string* text, std::string_view section, std::string_view line) {
  const std::string header = "[" + std::string(section) + "]\n";
  size_t at = 0;
  while (true) {
    at = text->find(header, at);
    if (at == std::string::npos) break;
    // Only a header at the start of a line counts. The search expects the bare "[name]" line that
    // GroupSections writes; with another spelling a new section is added at the end.
    if (at == 0 || (*text)[at - 1] == '\n') {
      text->insert(at + header.size(), std::string(line) + "\n");
      return;
    }
    at += header.size();
  }
  if (!text->empty() && text->back() != '\n') text->push_back('\n');
  *text += header;
  *text += line;
  *text += "\n";
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." removes the element before it, is dropped at the root, and is kept at the front of
      // a relative path: "/a/../../b" gives "/b", and "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string ExpandIncludes(const xcontext::Context& ctx, const xlog::ContextLogger& log, std::string_view text,
                           IncludeState* state, int depth) {
  std::string out;
  ForEachLine(text, [&](std::string_view line) {
    // ForEachLine cannot be stopped early, so the remaining lines are passed over here.
    if (state->err) return;
    std::string kind, path;
    if (RE2::PartialMatch(line, DirectiveRe(), &kind, &path)) {
      for (const std::string& f : IncludedFiles(ctx, log, kind == "includedir", path)) {
        out += ExpandIncludedFile(ctx, log, f, state, depth);
        if (state->err) return;
      }
      return;
    }
    out.append(line);
    out.push_back('\n');
  });
  return out;
}

std::vector<std::string> IncludedFiles(const xcontext::Context& ctx, const xlog::ContextLogger& log, bool is_dir,
                                       const std::string& path) {
  if (!is_dir) return {path};
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    std::error_code sec;
    // The link itself is examined, so a link to a directory stays in the list and ReadConfFile
    // refuses it later.
    if (it->symlink_status(sec).type() == std::filesystem::file_type::directory) continue;
    // "10-site.conf" and "site_a" qualify, while "site.conf~" and "site.bak" do not.
    const bool conf = name.size() >= 5 && name.compare(name.size() - 5, 5, ".conf") == 0;
    if (conf || RE2::FullMatch(name, DirEntryRe())) names.push_back(name);
  }
  // An error partway through also discards the names gathered so far, so a directory is listed
  // whole or not at all.
  if (ec) {
    log.Warn(
        ctx, "skipping unreadable krb5.conf includedir",
        {xlog::String("path", path), xlog::String("error", "open " + path + ": " + fileutil::ErrnoText(ec.value()))});
    return {};
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(path + "/" + n);
  return out;
}

std::string GroupSections(std::string_view text) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string_view>> lines;
  std::optional<std::string> current;
  ForEachLine(text, [&](std::string_view line) {
    std::string name;
    if (RE2::PartialMatch(line, HeaderRe(), &name)) {
      // Trimming makes "[ realms ]" and "[realms]" one section. Text after the closing bracket of
      // a header line is dropped.
      name = std::string(TrimBlank(name));
      if (lines.find(name) == lines.end()) {
        order.push_back(name);
        lines[name];
      }
      current = name;
      return;
    }
    if (!current || current->empty()) return;
    lines[*current].push_back(line);
  });
  std::string out;
  for (const auto& name : order) {
    out += "[" + name + "]\n";
    for (std::string_view l : lines[name]) {
      out.append(l);
      out.push_back('\n');
    }
  }
  return out;
}

std::string PrepareKrb5ConfText(const xcontext::Context& ctx, const xlog::ContextLogger& log, std::string_view text,
                                const std::string& path) {
  IncludeState state;
  state.seen.insert(CleanPath(path));
  // Capped so that a text larger than the budget leaves zero instead of wrapping.
  state.budget -= std::min(state.budget, text.size());
  return Prepare(ctx, log, text, &state);
}

xerrors::Error ParseKrb5Conf(std::string text, Krb5Conf* out) {
  // Copied before the DNS line may be added, so Prepared() shows the text without it.
  std::string prepared = text;
  if (!RE2::PartialMatch(text, LookupKdcRe())) InsertInSection(&text, "libdefaults", "\tdns_lookup_kdc = true");
  Profile profile;
  if (auto err = Profile::Parse(text, &profile)) return xerrors::Wrap(err, "parse krb5.conf");
  Krb5Conf conf;
  conf.domain_realm_ = profile.Relations("domain_realm");
  conf.text_ = std::move(text);
  conf.prepared_ = std::move(prepared);
  *out = std::move(conf);
  return {};
}

xerrors::Error LoadKrb5Conf(const xcontext::Context& ctx, const xlog::ContextLogger& log, const std::string& path,
                            Krb5Conf* out) {
  IncludeState state;
  state.seen.insert(CleanPath(path));
  std::string text;
  bool again = false;
  if (auto err = ReadConfFile(path, &state, &text, &again)) {
    return state.err ? state.err : xerrors::Wrapf(err, "read krb5.conf %q", path);
  }
  std::string prepared = Prepare(ctx, log, text, &state);
  if (state.err) return state.err;
  // ExpandIncludedFile looks at the context only when there is an include, so a context that ended
  // without one is caught here.
  if (ctx.Done()) return ctx.Err();
  return ParseKrb5Conf(std::move(prepared), out);
}

std::optional<std::string> Krb5Conf::HostRealm(std::string_view host) const {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto find = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : domain_realm_)
      if (k == name) return v;
    return std::nullopt;
  };
  if (auto r = find(host)) return r;
  // Each parent key keeps its leading dot: for "db.eu.example" the order is "db.eu.example",
  // ".eu.example", ".example", and the first match wins.
  for (size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
    if (auto r = find(host.substr(dot))) return r;
  }
  return std::nullopt;
}

void Krb5Conf::SetHostRealm(std::string_view host, std::string_view realm) {
  // All pairs for the host go, but older lines in text_ stay; the new line is placed ahead of
  // them, right after the header. prepared_ is left as it was.
  std::erase_if(domain_realm_, [&](const auto& kv) { return kv.first == host; });
  domain_realm_.insert(domain_realm_.begin(), {std::string(host), std::string(realm)});
  // The library sees the mapping too; a name that is not a plain host name
  // stays out of the text rather than changing its structure.
  const auto plain = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
             c == '_';
    });
  };
  if (plain(host) && plain(realm)) {
    InsertInSection(&text_, "domain_realm", "\t" + std::string(host) + " = " + std::string(realm));
  }
}

}  // namespace kelto::kerberos

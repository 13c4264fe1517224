/*
 * Looks up the login for a container registry in Docker-style JSON configuration files and, where
 * these name one, through an external credential helper. DefaultKeychain picks the candidate files
 * from the environment, and Resolve hands the text of each readable one to ResolveFromConfig until
 * one yields credentials. Within a file, a helper set for the registry comes first, then a stored
 * login, then the general helper. Finding no login is a success with an empty result; errors are
 * kept for broken configuration and failing helpers.
 */
#include "agent/internal/sigstore/oci/keychain.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/childproc/childproc.h"
#include "common/childproc/runonce.h"
#include "common/core/base64.h"
#include "common/fileutil/fileutil.h"

namespace kelto::sigstore::oci {
namespace {

using json = nlohmann::json;

constexpr std::chrono::seconds kHelperTimeout{10};
// An answer is a name and a secret; anything near this is not one.
constexpr size_t kMaxHelperOutput = 1u << 20;

// Program names come from a file other programs write; only plain names
// may select a program, never a path.
bool SafeHelperName(const std::string& s) {
  // The name becomes part of a file name, so "ecr-login" passes while "../x" fails at its slash.
  // The length check also ensures that s[0] exists below.
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast.
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  }
  return s[0] != '.';
}

// Splits the decoded text at the first colon, so a password may contain colons: "user:a:b" gives
// "user" and "a:b". The credentials are untouched when decoding fails or there is no colon.
bool DecodeAuth(const std::string& b64, Credentials* c) {
  std::string buf;
  if (!core::Base64Decode(b64, &buf)) return false;
  auto colon = buf.find(':');
  if (colon == std::string::npos) return false;
  c->username = buf.substr(0, colon);
  c->password = buf.substr(colon + 1);
  return true;
}

// Registry keys in config files are written with or without a scheme and
// path ("https://index.docker.io/v1/").
std::string HostOfKey(std::string key) {
  // The scheme has to go first, or the search for a slash would stop inside "://" and leave
  // "https:". A port is kept, so "localhost:5000/v2" becomes "localhost:5000".
  if (auto p = key.find("://"); p != std::string::npos) key = key.substr(p + 3);
  if (auto p = key.find('/'); p != std::string::npos) key = key.substr(0, p);
  return key;
}

bool SameRegistry(const std::string& key, const std::string& registry) {
  auto h = HostOfKey(key);
  auto norm = [](const std::string& s) {
    return (s == "docker.io" || s == "registry-1.docker.io") ? std::string("index.docker.io") : s;
  };
  return norm(h) == norm(registry);
}

// The credential program on the search path. Only absolute directories
// count: an empty or relative entry would let whoever writes the working
// directory choose the program.
std::optional<std::string> FindProgram(const std::string& prog, const procenv::Environ& env) {
  // The search uses the PATH of the given environment, not the process's own. The default applies
  // only when PATH is missing; a PATH that is set but empty finds nothing.
  const auto path = env.Lookup("PATH");
  const std::string search = path ? std::string(*path) : "/bin:/usr/bin";
  size_t start = 0;
  // The last entry sets start to one past the size, which ends the loop. Equality still enters it,
  // for the empty entry after a trailing colon.
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    const std::string dir = search.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir + "/" + prog;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

class DefaultKeychainImpl final : public Keychain {
 public:
  DefaultKeychainImpl(std::vector<std::string> files, const procenv::Environ& env)
      : files_(std::move(files)), env_(env) {}
  xerrors::Error Resolve(const xcontext::Context& ctx, const std::string& registry,
                         std::optional<Credentials>* out) const override {
    out->reset();
    for (const auto& f : files_) {
      std::string text;
      // A file that cannot be read is passed over, since the candidates are only guesses at where
      // a login may be. One that can be read but not resolved ends the search with an error, so a
      // later file does not hide the problem.
      if (fileutil::ReadFile(f, &text)) continue;
      if (auto err = ResolveFromConfig(ctx, text, registry, env_, out)) return xerrors::Wrapf(err, "reading %s", f);
      if (*out) return {};
    }
    return {};
  }

 private:
  std::vector<std::string> files_;
  // A copy, because Resolve needs the environment long after the reference given to the
  // constructor may be gone.
  const procenv::Environ env_;
};

}  // namespace

// Yields at most one file of each kind, Docker's first. DOCKER_CONFIG replaces the home directory
// and REGISTRY_AUTH_FILE replaces the runtime directory, even if the file they lead to does not
// exist. With none of the variables set, the keychain resolves nothing.
std::shared_ptr<Keychain> DefaultKeychain(const procenv::Environ& env) {
  std::vector<std::string> files;
  if (auto d = env.Lookup("DOCKER_CONFIG"); d && !d->empty()) {
    files.push_back(std::string(*d) + "/config.json");
  } else if (auto h = env.Lookup("HOME"); h && !h->empty()) {
    files.push_back(std::string(*h) + "/.docker/config.json");
  }
  if (auto f = env.Lookup("REGISTRY_AUTH_FILE"); f && !f->empty()) {
    files.push_back(std::string(*f));
  } else if (auto x = env.Lookup("XDG_RUNTIME_DIR"); x && !x->empty()) {
    files.push_back(std::string(*x) + "/containers/auth.json");
  }
  return std::make_shared<DefaultKeychainImpl>(std::move(files), env);
}

xerrors::Error ResolveFromConfig(const xcontext::Context& ctx, const std::string& config_json,
                                 const std::string& registry, const procenv::Environ& env,
                                 std::optional<Credentials>* out) {
  out->reset();
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line turns into an error.
  json j = json::parse(config_json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return xerrors::New("registry login configuration is not a JSON object");
  if (auto it = j.find("credHelpers"); it != j.end() && it->is_object()) {
    for (auto& [k, v] : it->items()) {
      // The first match decides: whatever the helper answers is returned, including no
      // credentials, and "auths" is not consulted.
      if (SameRegistry(k, registry) && v.is_string())
        return RunCredentialHelper(ctx, v.get<std::string>(), registry, env, out);
    }
  }
  if (auto it = j.find("auths"); it != j.end() && it->is_object()) {
    for (auto& [k, v] : it->items()) {
      if (!SameRegistry(k, registry) || !v.is_object()) continue;
      Credentials c;
      if (auto a = v.find("auth"); a != v.end() && a->is_string() && !a->get<std::string>().empty()) {
        if (!DecodeAuth(a->get<std::string>(), &c)) return xerrors::Newf("invalid auth entry for %q", k);
      }
      // Separate fields are read after "auth" and win over the name and password decoded from it.
      if (auto u = v.find("username"); u != v.end() && u->is_string()) c.username = u->get<std::string>();
      if (auto p = v.find("password"); p != v.end() && p->is_string()) c.password = p->get<std::string>();
      if (auto t = v.find("identitytoken"); t != v.end() && t->is_string()) c.identity_token = t->get<std::string>();
      // An entry without any login, such as an empty object, does not count as a match, so the
      // search can still reach "credsStore".
      if (c.username.empty() && c.password.empty() && c.identity_token.empty()) continue;
      *out = std::move(c);
      return {};
    }
  }
  // This helper is not tied to a registry, so it is asked only after the specific entries gave
  // nothing.
  if (auto it = j.find("credsStore"); it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
    return RunCredentialHelper(ctx, it->get<std::string>(), registry, env, out);
  }
  return {};
}

xerrors::Error RunCredentialHelper(const xcontext::Context& ctx, const std::string& helper, const std::string& registry,
                                   const procenv::Environ& env, std::optional<Credentials>* out) {
  out->reset();
  // The name is checked before it goes into a program name, so a name with a slash never reaches
  // the path search.
  if (!SafeHelperName(helper)) return xerrors::Newf("invalid credential helper name %q", helper);
  std::string prog = "docker-credential-" + helper;
  const std::optional<std::string> path = FindProgram(prog, env);
  if (!path) return xerrors::Newf("running %s: %s", prog, std::string(strerror(ENOENT)));
  childproc::Program program;
  if (auto err = childproc::Program::Open(*path, env, &program)) return xerrors::Newf("running %s: %w", prog, err);
  // The helper gets kHelperTimeout, within the caller's context; its
  // complaints are not the agent's to print.
  auto [limit, end_limit] = xcontext::WithTimeout(ctx, kHelperTimeout);
  childproc::RunResult run;
  // The helper is called with the argument "get" and reads the registry from its standard input.
  xerrors::Error run_err = childproc::RunOnce(
      limit, program, {prog, "get"}, procenv::Envp(env),
      {.input = registry, .max_stdout = kMaxHelperOutput, .max_stderr = 0, .err = childproc::Stderr::kDiscard}, &run);
  // Read before end_limit() ends the context, so that it tells how the run ended and not that it
  // was cleaned up.
  const bool timed_out = static_cast<bool>(limit.Err());
  end_limit();
  if (run_err) {
    // The limit ends together with the caller's context, so the caller's own error is looked at
    // first; otherwise a cancelled call would be reported as a helper timeout.
    if (auto err = ctx.Err()) return xerrors::Newf("running %s: %w", prog, err);
    if (timed_out) return xerrors::Newf("running %s: timed out", prog);
    return xerrors::Newf("running %s: %w", prog, run_err);
  }
  const std::string& output = run.out;
  const int status = run.status;
  // Must come before the exit status check: helpers give this answer with a failing status, and it
  // means no login rather than an error.
  if (output.find("credentials not found") != std::string::npos) return {};
  // The exit code is meaningful only for a process that exited by itself, so one killed by a
  // signal is caught by the first test.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return xerrors::Newf("running %s: failed", prog);
  json j = json::parse(output, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return xerrors::Newf("running %s: answer is not a JSON object", prog);
  Credentials c;
  if (auto u = j.find("Username"); u != j.end() && u->is_string()) c.username = u->get<std::string>();
  if (auto s = j.find("Secret"); s != j.end() && s->is_string()) c.password = s->get<std::string>();
  // By the helper protocol this user name marks the secret as an identity token. It is copied
  // before the password is cleared, and the placeholder name is not passed on as a login.
  if (c.username == "<token>") {
    c.identity_token = c.password;
    c.username.clear();
    c.password.clear();
  }
  *out = std::move(c);
  return {};
}

}  // namespace kelto::sigstore::oci

#include "agent/internal/sigstore/oci/keychain.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include <openssl/evp.h>

#include "common/childproc/childproc.h"
#include "common/core/base64.h"
#include "common/core/fd.h"
#include "common/fileutil/fileutil.h"

namespace kelto::sigstore::oci {
namespace {

using json = nlohmann::json;

// Program names come from a file other programs write; only plain names
// may select a program, never a path.
bool SafeHelperName(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  }
  return s[0] != '.';
}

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
  const auto path = env.Lookup("PATH");
  const std::string search = path ? std::string(*path) : "/bin:/usr/bin";
  size_t start = 0;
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
      if (fileutil::ReadFile(f, &text)) continue;
      if (auto err = ResolveFromConfig(ctx, text, registry, env_, out)) return xerrors::Wrapf(err, "reading %s", f);
      if (*out) return {};
    }
    return {};
  }

 private:
  std::vector<std::string> files_;
  const procenv::Environ env_;
};

}  // namespace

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
  json j = json::parse(config_json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return xerrors::New("registry login configuration is not a JSON object");
  if (auto it = j.find("credHelpers"); it != j.end() && it->is_object()) {
    for (auto& [k, v] : it->items()) {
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
      if (auto u = v.find("username"); u != v.end() && u->is_string()) c.username = u->get<std::string>();
      if (auto p = v.find("password"); p != v.end() && p->is_string()) c.password = p->get<std::string>();
      if (auto t = v.find("identitytoken"); t != v.end() && t->is_string()) c.identity_token = t->get<std::string>();
      if (c.username.empty() && c.password.empty() && c.identity_token.empty()) continue;
      *out = std::move(c);
      return {};
    }
  }
  if (auto it = j.find("credsStore"); it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
    return RunCredentialHelper(ctx, it->get<std::string>(), registry, env, out);
  }
  return {};
}

xerrors::Error RunCredentialHelper(const xcontext::Context& ctx, const std::string& helper, const std::string& registry,
                                   const procenv::Environ& env, std::optional<Credentials>* out) {
  out->reset();
  if (!SafeHelperName(helper)) return xerrors::Newf("invalid credential helper name %q", helper);
  std::string prog = "docker-credential-" + helper;
  const std::optional<std::string> path = FindProgram(prog, env);
  if (!path) return xerrors::Newf("running %s: %s", prog, std::string(strerror(ENOENT)));
  const procenv::Envp envp(env);
  core::UniqueFd in_pipe[2], out_pipe[2];
  if (!core::OpenPipe(in_pipe) || !core::OpenPipe(out_pipe)) return xerrors::New("credential helper: pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0].get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1].get(), 1);
  char* argv[] = {prog.data(), const_cast<char*>("get"), nullptr};
  pid_t pid = 0;
  int rc = 0;
  // Registered as the agent's own child, so that no sweep of orphans takes
  // it for one.
  childproc::Track([&] {
    rc = posix_spawn(&pid, path->c_str(), &fa, nullptr, argv, envp.data());
    return rc == 0 ? pid : -1;
  });
  posix_spawn_file_actions_destroy(&fa);
  in_pipe[0].reset();
  out_pipe[1].reset();
  if (rc != 0) {
    return xerrors::Newf("running %s: %s", prog, std::string(strerror(rc)));
  }
  {
    // A program that exits without reading must not end this process with
    // SIGPIPE: block it on this thread for the write and drop a pending one.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t w = write(in_pipe[1].get(), registry.data(), registry.size());
    if (w < 0 && errno == EPIPE) {
      timespec zero{0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  in_pipe[1].reset();
  std::string output;
  // The helper gets 10 s, within the caller's context.
  auto [limit, end_limit] = xcontext::WithTimeout(ctx, std::chrono::seconds(10));
  bool timed_out = false;
  while (true) {
    if (limit.Done()) {
      timed_out = true;
      break;
    }
    pollfd p{out_pipe[0].get(), POLLIN, 0};
    int pr = poll(&p, 1, 100);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_pipe[0].get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
    if (output.size() > (1 << 20)) break;
  }
  end_limit();
  out_pipe[0].reset();
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  childproc::Forget(pid);
  if (timed_out) {
    if (auto err = ctx.Err()) return xerrors::Newf("running %s: %w", prog, err);
    return xerrors::Newf("running %s: timed out", prog);
  }
  if (output.find("credentials not found") != std::string::npos) return {};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return xerrors::Newf("running %s: failed", prog);
  json j = json::parse(output, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return xerrors::Newf("running %s: answer is not a JSON object", prog);
  Credentials c;
  if (auto u = j.find("Username"); u != j.end() && u->is_string()) c.username = u->get<std::string>();
  if (auto s = j.find("Secret"); s != j.end() && s->is_string()) c.password = s->get<std::string>();
  if (c.username == "<token>") {
    c.identity_token = c.password;
    c.username.clear();
    c.password.clear();
  }
  *out = std::move(c);
  return {};
}

}  // namespace kelto::sigstore::oci

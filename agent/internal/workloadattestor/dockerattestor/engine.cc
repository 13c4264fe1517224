#include "agent/internal/workloadattestor/dockerattestor/engine.h"

#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "common/core/format.h"
#include "common/httpclient/client.h"

namespace kelto::dockerattestor {
namespace {

using json = nlohmann::json;

// Both details are empty: the type alone carries the meaning, and xerrors::As finds it again.
struct NotFound final : xerrors::Detail {};
struct NotOwned final : xerrors::Detail {};

// The listener's credentials, as the kernel recorded them when it called
// listen(): a link or a hard link to another user's socket cannot change
// them.
xerrors::Error CheckPeerUID(int fd, const std::string& path, int64_t want) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
    return xerrors::Builder::Make(core::Sprintf("engine socket %q: cannot read its peer credentials", path), {}, false,
                                  true, std::source_location::current(), std::make_shared<NotOwned>());
  }
  // The kernel's uid is unsigned, so it is widened before the comparison: 4294967295 stays that
  // number and does not match a want of -1.
  if (static_cast<int64_t>(cred.uid) != want) {
    return xerrors::Builder::Make(core::Sprintf("engine socket %q is served by uid %d, not by uid %d", path,
                                                static_cast<int64_t>(cred.uid), want),
                                  {}, false, true, std::source_location::current(), std::make_shared<NotOwned>());
  }
  return {};
}

// A missing key and a value of another type both read as an empty string. Callers pass a JSON
// object.
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class EngineClient final : public DockerClient {
 public:
  EngineClient(std::string base, httpclient::Options opts) : base_(std::move(base)), http_(std::move(opts)) {}

  xerrors::Error Close() override { return {}; }

  xerrors::Error ContainerInspect(const xcontext::Context& ctx, const std::string& id, ContainerJSON* out) override {
    json j;
    if (auto err = Get(ctx, "/containers/" + httpclient::PercentEscape(id, ":@") + "/json", &j)) return err;
    ContainerJSON c;
    c.Image = Str(j, "Image");
    // Config stays unset when the answer has no such object, which differs from a Config whose
    // fields are empty.
    if (auto it = j.find("Config"); it != j.end() && it->is_object()) {
      ContainerConfig cfg;
      cfg.Image = Str(*it, "Image");
      if (auto l = it->find("Labels"); l != it->end() && l->is_object()) {
        // Entries that are not strings are skipped, so one odd label does not fail the whole
        // inspection.
        for (const auto& [k, v] : l->items())
          if (v.is_string()) cfg.Labels.emplace_back(k, v.get<std::string>());
      }
      if (auto e = it->find("Env"); e != it->end() && e->is_array()) {
        for (const auto& v : *e)
          if (v.is_string()) cfg.Env.push_back(v.get<std::string>());
      }
      c.Config = std::move(cfg);
    }
    *out = std::move(c);
    return {};
  }

  xerrors::Error ImageInspect(const xcontext::Context& ctx, const std::string& ref, ImageJSON* out) override {
    json j;
    if (auto err = Get(ctx, "/images/" + httpclient::PercentEscape(ref, ":@") + "/json", &j)) return err;
    ImageJSON img;
    img.ID = Str(j, "Id");
    if (auto it = j.find("RepoDigests"); it != j.end() && it->is_array()) {
      for (const auto& v : *it)
        if (v.is_string()) img.RepoDigests.push_back(v.get<std::string>());
    }
    *out = std::move(img);
    return {};
  }

 private:
  xerrors::Error Get(const xcontext::Context& ctx, const std::string& path, json* out) {
    httpclient::Response resp;
    if (auto err = http_.Do(ctx, {.url = base_ + path, .headers = {{"Accept", "application/json"}}}, &resp)) {
      return err;
    }
    // With exceptions off, a body that is not JSON gives a discarded value for which is_object()
    // is false. An HTML page sent with status 500 is therefore reported as "engine answered 500".
    json j = json::parse(resp.body, nullptr, false);
    if (resp.status != 200) {
      std::string msg = j.is_object() ? Str(j, "message") : std::string();
      if (msg.empty()) msg = core::Sprintf("engine answered %d", resp.status);
      // Only this status gets the NotFound detail; other failures remain plain errors.
      if (resp.status == 404) {
        return xerrors::Builder::Make("Error response from daemon: " + msg, {}, false, true,
                                      std::source_location::current(), std::make_shared<NotFound>());
      }
      return xerrors::Newf("Error response from daemon: %s", msg);
    }
    if (!j.is_object()) return xerrors::Newf("decode engine answer for %s: not a JSON object", path);
    *out = std::move(j);
    return {};
  }

  std::string base_;
  httpclient::Client http_;
};

}  // namespace

bool IsErrNotFound(const xerrors::Error& err) {
  return xerrors::As<NotFound>(err) != nullptr;
}
bool IsErrEngineNotOwned(const xerrors::Error& err) {
  return xerrors::As<NotOwned>(err) != nullptr;
}

xerrors::Error NewClientWithOpts(const ClientOptions& opts, std::unique_ptr<DockerClient>* out) {
  const std::string host = opts.Host.empty() ? std::string(kDefaultDockerHost) : opts.Host;
  // An answer may take 30 seconds and hold 8 << 20 = 8388608 bytes.
  httpclient::Options o{.timeout = std::chrono::seconds(30), .max_response_bytes = 8 << 20};
  std::string base;
  if (host.starts_with("unix://")) {
    o.unix_socket_path = host.substr(7);
    if (o.unix_socket_path.empty()) return xerrors::Newf("create docker client: unable to parse docker host %q", host);
    // The connection goes to the socket path, but the URL still needs a host part.
    base = "http://localhost";
    if (opts.PeerUID) {
      // The path and uid are captured by value because the client keeps this callback after opts
      // is gone.
      o.check_peer = [path = o.unix_socket_path, uid = *opts.PeerUID](int fd) { return CheckPeerUID(fd, path, uid); };
    }
  } else if (opts.PeerUID) {
    // Only a Unix socket tells who serves it.
    return xerrors::Newf("create docker client: engine %q must be a unix:// address to check its user", host);
  } else if (host.starts_with("tcp://")) {
    base = "http://" + host.substr(6);
  } else if (host.starts_with("http://")) {
    base = host;
  } else {
    return xerrors::Newf("create docker client: unable to parse docker host %q", host);
  }
  while (base.ends_with('/')) base.pop_back();
  *out = std::make_unique<EngineClient>(std::move(base), std::move(o));
  return {};
}

}  // namespace kelto::dockerattestor

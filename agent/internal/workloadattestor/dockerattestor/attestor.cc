/*
 * Turns a process id into Docker attributes in stages: the runtime info names the container and
 * perhaps a socket, the engine behind that socket (or the default one) is inspected with retries,
 * and the image signature is checked when a verifier is available. Create runs configure before
 * handing out an object, since Attest needs the client made there. With a non-negative EngineUID
 * the engine has to be served by that user, and its image claims are not used for signatures. An
 * empty success covers both a process outside a container and a container the engine does not
 * know.
 */
#include "agent/internal/workloadattestor/dockerattestor/attestor.h"

#include "agent/internal/attributes/attributes.h"

namespace kelto::dockerattestor {
namespace {

using std::chrono_literals::operator""ms;
using xerrors::Code;

// Ten attempts have nine waits between them, because the last failure returns without sleeping:
// about 900 ms of waiting plus the time of the requests.
constexpr int kMaxAttempts = 10;
constexpr clock::Duration kRetryInterval = 100ms;

attributes::BuildDockerBuilder B() {
  return attributes::BuildDockerBuilder(attribute::Origin("docker"));
}

// Matches by prefix: "APP_" admits APP_MODE and APP_ itself but not APPLE. An empty entry admits
// every name, an empty list none.
bool Included(std::string_view name, const std::vector<std::string>& include) {
  for (const auto& p : include)
    if (name.starts_with(p)) return true;
  return false;
}

}  // namespace

xerrors::Error ConvertErr(const xerrors::Error& err) {
  if (!err || xerrors::FindStatus(err)) return err;
  return xerrors::Status(Code::kInternal, err.Message());
}

xerrors::Error Attestor::Create(const xcontext::Context& ctx, Config cfg, std::unique_ptr<Attestor>* out) {
  if (!cfg.log) return xerrors::New("logger is required");
  // The default has to be in place before the move below, because configure calls the factory
  // without checking it.
  if (!cfg.newDockerClient) cfg.newDockerClient = NewClientWithOpts;
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Attestor> a(new Attestor(std::move(cfg)));
  if (auto err = a->configure(ctx)) return err;
  *out = std::move(a);
  return {};
}

// opts_ is declared before log_ and sigstore_manager_, so it is already filled when they read from
// it. Dereferencing opts_.log relies on the check in Create.
Attestor::Attestor(Config opts)
    : opts_(std::move(opts)), log_(*opts_.log), sigstore_manager_(log_, opts_.metrics, opts_.verifierBuilder) {}

xerrors::Error Attestor::configure(const xcontext::Context& ctx) {
  if (!opts_.getRuntimeInfo) {
    // Shared, because std::function needs a copyable callable; the lambda below holds the helper
    // and keeps it alive as long as the attestor's options.
    auto helper = std::make_shared<containerinfo::Helper>();
    if (auto err = containerinfo::NewHelper(opts_.rootDir, opts_.podmanSocketPath, opts_.podmanSocketPathTemplate,
                                            helper.get())) {
      return xerrors::Statusf(Code::kInternal, "initialize container info helper: %v", err.Message());
    }
    opts_.getRuntimeInfo = [helper](const xcontext::Context& c, int pid, const xlog::ContextLogger& l,
                                    containerinfo::RuntimeInfo* info) {
      return helper->GetRuntimeInfo(c, pid, l, info);
    };
  }
  std::unique_ptr<DockerClient> client;
  if (auto err = opts_.newDockerClient(ClientOptions{.Host = opts_.dockerSocketPath}, &client)) {
    return xerrors::Statusf(Code::kInternal, "initialize docker client: %v", err.Message());
  }
  docker_client_ = std::move(client);
  if (auto err = sigstore_manager_.Initialize(ctx, opts_.sigstoreStaticCfg, opts_.sigstoreProvider)) {
    return xerrors::Newf("initializing Sigstore verifier: %w", err);
  }
  return {};
}

xerrors::Error Attestor::Attest(const xcontext::Context& ctx, int pid, attribute::Attributes* out) {
  // Cleared first, so that a failure or an empty success leaves nothing from an earlier call in
  // the caller's list.
  out->clear();
  if (!docker_client_) return xerrors::Status(Code::kUnavailable, "docker attestor is not configured");
  auto log = log_.With({xlog::Int("pid", pid)});
  containerinfo::RuntimeInfo info;
  if (auto err = opts_.getRuntimeInfo(ctx, pid, log, &info)) return ConvertErr(err);
  if (info.ContainerID.empty()) {
    log.Debug(ctx, "No container ID found, not a Docker workload");
    return {};
  }
  log = log.With({xlog::String("containerID", info.ContainerID)});
  log.Debug(ctx, "Resolved container runtime info", {xlog::String("socketPath", info.SocketPath)});

  // A borrowed pointer: it refers either to the long-lived default client or to the podman client,
  // which lives for this call only.
  DockerClient* client = docker_client_.get();
  std::unique_ptr<DockerClient> podman;
  if (!info.SocketPath.empty()) {
    ClientOptions co{.Host = info.SocketPath};
    // A user's rootless engine is believed only when that user runs it: the
    // socket's path is the user's to point anywhere, also at a rootful
    // engine that knows the container ID the user named their cgroup after.
    if (info.EngineUID >= 0) co.PeerUID = info.EngineUID;
    if (auto err = opts_.newDockerClient(co, &podman)) {
      return xerrors::Statusf(Code::kInternal, "create Podman client for socket %q: %v", info.SocketPath,
                              err.Message());
    }
    client = podman.get();
  }
  // Closes the per-call client on every way out. It is declared after podman and log, so it is
  // destroyed before them and may still use both; the default client is left open.
  struct Closer {
    const xcontext::Context& ctx;
    const xlog::ContextLogger& log;
    std::unique_ptr<DockerClient>& c;
    ~Closer() {
      if (!c) return;
      if (auto err = c->Close()) log.Warn(ctx, "Failed to close Podman client", {xlog::Err(err)});
    }
  } closer{ctx, log, podman};

  // A provider replaces the static list entirely, even when it returns nothing.
  const std::vector<std::string> include =
      opts_.includeEnvVarsProvider ? opts_.includeEnvVarsProvider() : opts_.includeEnvVars;
  return getContainerAttributes(ctx, *client, info.ContainerID, log, include, info.EngineUID >= 0, out);
}

xerrors::Error Attestor::getContainerAttributes(const xcontext::Context& ctx, DockerClient& client,
                                                const std::string& container_id, const xlog::ContextLogger& base_log,
                                                const std::vector<std::string>& include, bool users_engine,
                                                attribute::Attributes* out) {
  const auto log =
      base_log.With({xlog::Int("maxAttempts", kMaxAttempts), xlog::Duration("retryInterval", kRetryInterval)});
  // Leaves on success, cancellation, a refused engine or an unknown container; other errors are
  // retried until the attempts run out.
  for (int attempt = 1;; ++attempt) {
    const auto alog = log.With({xlog::Int("attempt", attempt)});
    alog.Debug(ctx, "Inspecting docker container");
    ContainerJSON container;
    auto err = client.ContainerInspect(ctx, container_id, &container);
    if (!err) {
      // The image: as the engine reports it, else as configured.
      std::string image = container.Image;
      // This text serves the image inspection and the signature check only. The image attribute
      // below keeps the engine's own value, even when that is empty.
      if (image.empty() && container.Config) image = container.Config->Image;
      std::optional<ImageJSON> image_inspect;
      if (!image.empty()) {
        ImageJSON img;
        // A failure here is not fatal and not retried: the attestation goes on without the config
        // digest and the signature attributes.
        if (auto ierr = client.ImageInspect(ctx, image, &img)) {
          alog.Warn(ctx, "Failed to inspect image for config digest", {xlog::String("image", image), xlog::Err(ierr)});
        } else {
          image_inspect = std::move(img);
        }
      }
      const auto b = B();
      attribute::Set set;
      set.Merge(b.Container_Image(container.Image));
      if (container.Config) {
        for (const auto& [k, v] : container.Config->Labels) set.Merge(b.Container_Label(k, v));
        for (const auto& entry : container.Config->Env) {
          // Splits at the first '=' only: "APP_MODE=again=1" gives the value "again=1". Without
          // '=' eq is npos, so substr takes the whole entry as the name and the value stays empty.
          // "=v" has an empty name and is skipped, which an empty include entry would otherwise
          // let in.
          const size_t eq = entry.find('=');
          const std::string_view name = std::string_view(entry).substr(0, eq);
          const std::string_view value =
              eq == std::string::npos ? std::string_view() : std::string_view(entry).substr(eq + 1);
          if (name.empty() || !Included(name, include)) continue;
          set.Merge(b.Container_Env(name, value));
        }
      }
      if (image_inspect && !image_inspect->ID.empty()) set.Merge(b.Container_ImageConfigDigest(image_inspect->ID));
      // The verifier is fetched anew for each attestation, so a change in the Sigstore settings
      // takes effect without a new attestor. Without the image inspection there is no digest to
      // verify.
      if (auto verifier = sigstore_manager_.Get(ctx); verifier && image_inspect) {
        if (users_engine) {
          // The user's engine says which image runs, and nothing checks that
          // claim: a signature verified for the digest it names would vouch
          // for an image the container may not run.
          alog.Debug(ctx, "Skipping Sigstore verification: the image is reported by a user's own engine",
                     {xlog::String("image", image)});
        } else {
          attemptToAddImageSignatureAttributes(ctx, &set, image, *image_inspect, *verifier);
        }
      }
      *out = set.Take();
      return {};
    }
    // Has to come before the retry: a cancelled request would otherwise be treated as a busy
    // engine.
    if (xerrors::Is(err, xcontext::Canceled())) return xerrors::Status(Code::kCanceled, "attestation canceled");
    if (IsErrEngineNotOwned(err)) {
      // Not the user's engine: asking again would not change who serves it.
      alog.Warn(ctx, "Refusing a container engine that does not belong to the container's user", {xlog::Err(err)});
      return xerrors::Statusf(Code::kPermissionDenied, "container engine refused: %v", err.Message());
    }
    // A definite answer, so it is not retried. The list cleared by Attest stays empty and the
    // caller sees success.
    if (IsErrNotFound(err)) {
      alog.Warn(ctx, "Docker container not found", {xlog::String("containerID", container_id)});
      return {};
    }
    alog.Debug(ctx, "Failed to inspect container", {xlog::Err(err)});
    if (attempt >= kMaxAttempts) {
      alog.Error(ctx, "Timed out locating docker container attributes");
      return xerrors::Status(Code::kDeadlineExceeded, "no attributes found after max poll attempts");
    }
    // Sleep returns false when the context ends during the wait, so a departed caller does not
    // hold this loop for the remaining attempts.
    if (!opts_.clock.Sleep(ctx, kRetryInterval)) return xerrors::Status(Code::kCanceled, "attestation canceled");
  }
}

// Returns nothing because a missing or failed signature does not fail the attestation; it only
// leaves the signature attributes out of the set.
void Attestor::attemptToAddImageSignatureAttributes(const xcontext::Context& ctx, attribute::Set* set,
                                                    const std::string& image, const ImageJSON& inspect,
                                                    sigstore::ImageVerifier& verifier) {
  if (inspect.RepoDigests.empty()) {
    log_.Debug(ctx, "Skipping Sigstore verification: no repo digest available", {xlog::String("image", image)});
    return;
  }
  const auto start = opts_.clock.Now();
  // Only the first repo digest is tried, even if the engine lists several.
  const std::string& digest_ref = inspect.RepoDigests.front();
  std::string verified_ref = digest_ref;
  sigstore::ImageVerificationResult result;
  auto err = verifier.Verify(ctx, digest_ref, &result);
  // For "reg.example/shop/web@sha256:plat" the part after '@', "sha256:plat", is the digest that
  // the tag has to contain. The fallback runs only for an unsigned image; other verification
  // errors go straight to the warning below.
  const size_t at = digest_ref.find('@');
  if (err && xerrors::Is(err, sigstore::ErrImageNotSigned()) && !image.empty() &&
      image.find('@') == std::string::npos && at != std::string::npos) {
    // Signatures are often made for the index, not the platform manifest the
    // engine pulled: try the tag, and remember the answer for the digest.
    // The tag counts only while it still holds the running digest; what it
    // names after a push is another image.
    log_.Debug(ctx, "No signatures found for platform manifest digest; retrying with tag reference",
               {xlog::String("image", image), xlog::String("platformDigest", digest_ref)});
    // Drops whatever the failed call may have written, so the tag's result starts empty.
    result = {};
    err = verifier.VerifyTagContaining(ctx, image, digest_ref.substr(at + 1), &result);
    if (!err) {
      // Stored under the digest reference, because that is what the next attestation of this image
      // asks for first.
      verifier.PrimeCache(digest_ref, result);
      verified_ref = image;
    }
  }
  if (err) {
    log_.Warn(ctx, "Image signature verification failed; omitting Sigstore attributes",
              {xlog::String("image", image), xlog::String("imageRef", digest_ref),
               xlog::Duration("duration", opts_.clock.Since(start)), xlog::Err(err)});
    return;
  }
  log_.Debug(ctx, "Image signature verification completed",
             {xlog::String("image", image), xlog::String("imageRef", verified_ref),
              xlog::String("issuer", result.Issuer), xlog::Duration("duration", opts_.clock.Since(start))});
  attribute::Attributes sig;
  sigstore::AppendImageSignatureAttributes("docker", result, &sig);
  set->Merge(std::move(sig));
}

}  // namespace kelto::dockerattestor

/*
 * Fetches an operator-supplied token and seals it as the proof, as plain text rather than JSON.
 * New binds and checks the settings and keeps only their Config part in the Attestor. For each
 * proof the token is read from the file or from RunCommand's output, then TrimSpace strips it and
 * an empty result is an error. Validate lets through exactly one source, and ProvideProof relies
 * on that when it picks between them.
 */
#include "agent/internal/loginattestor/custjwt/custjwt.h"

#include "agent/internal/loginattestor/attestorconfig/attestorconfig.h"
#include "agent/internal/loginattestor/envelope/envelope.h"
#include "common/childproc/childproc.h"
#include "common/childproc/runonce.h"
#include "common/fileutil/fileutil.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::custjwt {
namespace {

constexpr char kType[] = "custom_jwt";

struct Settings : Config {
  void Bind(attestorconfig::Binder& b) {
    b.Text("tokenPath", &TokenPath);
    b.TextList("tokenCommand", &TokenCommand);
  }
  xerrors::Error Validate() const {
    // An empty text or list counts as not set, so an empty tokenCommand alone is refused here.
    if (TokenPath.empty() && TokenCommand.empty()) return xerrors::New("one of tokenPath or tokenCommand is required");
    if (!TokenPath.empty() && !TokenCommand.empty()) {
      return xerrors::New("only one of tokenPath or tokenCommand may be specified");
    }
    return {};
  }
};

// White space as Unicode defines it, for the ASCII and Latin-1 range and
// the common multi-byte spaces written in UTF-8.
size_t SpaceAt(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // substr shortens near the end of s, so a sequence cut off there compares unequal instead of
  // being read past the end.
  auto has = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (has("\xc2\x85") || has("\xc2\xa0")) return 2;
  if (has("\xe1\x9a\x80") || has("\xe2\x80\xa8") || has("\xe2\x80\xa9") || has("\xe2\x80\xaf") || has("\xe2\x81\x9f") ||
      has("\xe3\x80\x80"))
    return 3;
  // U+2000 to U+200A, whose third byte runs from 0x80 to 0x8a. U+200B, with 0x8b, is not taken as
  // a space.
  if (s.substr(i, 2) == "\xe2\x80" && i + 2 < s.size() && static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
      static_cast<unsigned char>(s[i + 2]) <= 0x8a)
    return 3;
  return 0;
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = SpaceAt(s, b);
    if (!n) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Try the longest trailing space first.
    size_t n = 0;
    // A length counts only if SpaceAt finds a space of exactly that length ending at e. For
    // "x\n\t", length 3 finds none at "x", length 2 finds a space of 1 at "\n", and length 1
    // matches the tab.
    for (size_t len = 3; len >= 1 && !n; --len) {
      if (e - b >= len && SpaceAt(s, e - len) == len) n = len;
    }
    if (!n) break;
    e -= n;
  }
  return std::string(s.substr(b, e - b));
}

class Attestor final : public envelope::Attestor {
 public:
  explicit Attestor(Config c)
      : envelope::Attestor(kType, "challenge-response not supported by custom_jwt attestor"), config_(std::move(c)) {}

  xerrors::Error ProvideProof(const xcontext::Context& ctx, loginattestor::sessionapi::Proof* out) override {
    std::string raw;
    if (!config_.TokenPath.empty()) {
      if (auto err = fileutil::ReadFile(config_.TokenPath, &raw, kMaxStdout)) {
        return xerrors::Newf("read token file %q: %w", config_.TokenPath, err);
      }
    } else if (auto err = RunCommand(ctx, config_.TokenCommand, &raw)) {
      return xerrors::Newf("run token command: %w", err);
    }
    std::string token = TrimSpace(raw);
    if (token.empty()) return xerrors::New("token is empty");
    SealProof(std::move(token), out);
    return {};
  }

 private:
  const Config config_;
};

}  // namespace

xerrors::Error RunCommand(const xcontext::Context& ctx, const std::vector<std::string>& argv, std::string* out) {
  // Cleared first, so a failed run does not leave an earlier token in out.
  out->clear();
  auto fail = [](xerrors::Error cause, const std::string& err_text) {
    if (!err_text.empty()) return xerrors::Wrap(cause, "command stderr: " + err_text);
    return xerrors::Wrap(cause, "running attestation command");
  };
  if (argv.empty()) return fail(xerrors::New("no command"), "");
  const procenv::Environ& env = procenv::Environ::Process();
  childproc::Program prog;
  if (auto err = childproc::Program::Open(argv[0], env, &prog)) return fail(err, "");
  // The command reads nothing: its standard input ends at once.
  childproc::RunResult run;
  xerrors::Error cause = childproc::RunOnce(ctx, prog, argv, procenv::Envp(env),
                                            {.max_stdout = kMaxStdout, .max_stderr = kMaxStderr}, &run);
  // RunOnce's own error, such as a deadline or the output cap, wins; the exit status counts only
  // when the run itself went through.
  if (!cause) cause = childproc::ExitError(run.status);
  // Output already written is dropped on failure, and the error text goes in untrimmed: "boom\n"
  // with exit 1 reads "command stderr: boom\n: exit status 1".
  if (cause) return fail(cause, run.err);
  *out = std::move(run.out);
  return {};
}

xerrors::Error New(const nlohmann::json& settings, std::shared_ptr<loginattestor::LoginAttestor>* out) {
  Settings s;
  if (auto err = attestorconfig::ParseAndValidate(settings, &s)) return xerrors::Newf("parse config: %w", err);
  *out = std::make_shared<Attestor>(static_cast<Config>(s));
  return {};
}

}  // namespace kelto::custjwt

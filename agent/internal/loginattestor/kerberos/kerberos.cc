#include "agent/internal/loginattestor/kerberos/kerberos.h"

#include <krb5/krb5.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "agent/internal/loginattestor/envelope/envelope.h"
#include "agent/internal/loginattestor/kerberos/kdctransport.h"
#include "agent/internal/loginattestor/kerberos/krb5conf.h"
#include "agent/internal/loginattestor/kerberos/profile.h"
#include "agent/internal/loginattestor/attestorconfig/attestorconfig.h"
#include "agent/internal/loginattestor/krb5apreq/apreq.h"
#include "common/clock/clock.h"
#include "common/core/fd.h"
#include "common/core/format.h"
#include "common/fileutil/fileutil.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::kerberos {
namespace {

constexpr char kType[] = "kerberos";
// A keytab holds a few keys per principal, some hundred bytes each.
constexpr size_t kMaxKeytabBytes = 1u << 20;

struct Settings : Config {
  void Bind(attestorconfig::Binder& b) {
    b.Text("spn", &SPN);
    b.Text("clientPrincipal", &ClientPrincipal);
    b.Text("keytabPath", &KeytabPath);
    b.Text("krb5ConfPath", &Krb5ConfPath);
    b.Text("serverRealm", &ServerRealm);
  }
  xerrors::Error Validate() const { return kerberos::Validate(*this); }
};

bool HasBlank(const std::string& s) {
  return s.find_first_of(" \t") != std::string::npos;
}

std::vector<std::string> SplitSlash(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    const size_t j = s.find('/', i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) return out;
    i = j + 1;
  }
}

std::string JoinSlash(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

xerrors::Error ValidatePathOverride(const char* key, const std::string& v) {
  if (v.empty()) return {};
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  if (ws(v.front()) || ws(v.back())) return xerrors::Newf("%s %q must not have leading or trailing whitespace", key, v);
  if (v.front() != '/') return xerrors::Newf("%s %q must be an absolute path", key, v);
  return {};
}

// The KDC error codes that a fresh login cannot cure, with the standard
// names they are reported under.
struct KdcCode {
  krb5_error_code code;
  int number;
  const char* name;
};
constexpr KdcCode kPermanent[] = {
    {KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN, 7, "KDC_ERR_S_PRINCIPAL_UNKNOWN"},
    {KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN, 6, "KDC_ERR_C_PRINCIPAL_UNKNOWN"},
    {KRB5KDC_ERR_POLICY, 12, "KDC_ERR_POLICY"},
    {KRB5KDC_ERR_PATH_NOT_ACCEPTED, 28, "KDC_ERR_PATH_NOT_ACCEPTED"},
    {KRB5KDC_ERR_WRONG_REALM, 68, "KDC_ERR_WRONG_REALM"},
};

bool PermanentKdcError(krb5_error_code code) {
  for (const auto& p : kPermanent)
    if (p.code == code) return true;
  return false;
}

// The library's text of a failure; for the KDC's verdicts that end an
// operation, prefixed by the code's standard "(n) NAME" so logs can be
// matched on it.
std::string LibraryText(krb5_context ctx, krb5_error_code code) {
  const char* m = krb5_get_error_message(ctx, code);
  std::string text = m ? m : "unknown error " + std::to_string(code);
  krb5_free_error_message(ctx, m);
  for (const auto& p : kPermanent) {
    if (p.code == code) return core::Sprintf("(%d) %s %s", p.number, p.name, text);
  }
  return text;
}

// The context every KDC exchange of the current call keeps: the library
// takes none, so its send hook finds this thread's.
thread_local const xcontext::Context* t_call_ctx = nullptr;

class CallScope {
 public:
  explicit CallScope(const xcontext::Context& ctx) : prev_(std::exchange(t_call_ctx, &ctx)) {}
  ~CallScope() { t_call_ctx = prev_; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  const xcontext::Context* prev_;
};

// The failure of a library call. The send hook stops an exchange with
// ETIMEDOUT when the call's context is over, and the context's own error is
// the reason then; a KDC's verdict keeps its code and text.
xerrors::Error CallFailure(const xcontext::Context& ctx, krb5_context kctx, krb5_error_code code) {
  if (code == ETIMEDOUT && CallEnded(ctx)) return ctx.Done() ? ctx.Err() : xcontext::DeadlineExceeded();
  return xerrors::New(LibraryText(kctx, code));
}

// A logged-in client. Shared by reference: a reset only drops the cached
// pointer, and the library objects go with the last user.
struct Session {
  Session() = default;
  ~Session() {
    if (server) krb5_free_principal(ctx, server);
    if (client) krb5_free_principal(ctx, client);
    if (cc) krb5_cc_destroy(ctx, cc);
    if (kt) krb5_kt_close(ctx, kt);  // the last handle frees a MEMORY keytab
    if (ctx) krb5_free_context(ctx);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One library context is not safe for concurrent use: every call on it
  // holds this.
  std::mutex mu;
  Profile profile;     // outlives ctx (declared before it)
  clock::Clock clock;  // the KDC exchanges' waits
  krb5_context ctx = nullptr;
  krb5_keytab kt = nullptr;
  krb5_ccache cc = nullptr;
  krb5_principal client = nullptr;
  krb5_principal server = nullptr;

  krb5apreq::PrincipalName cname;
  std::string realm;
  std::string svc_realm;
  std::string svc_realm_source;
};

// Carries the exchange with our own transport, so that no wait outlasts the
// call's context; the library then uses the reply and contacts no KDC.
krb5_error_code KRB5_CALLCONV SendHook(krb5_context kctx, void* data, const krb5_data* realm, const krb5_data* message,
                                       krb5_data**, krb5_data** reply_out) {
  const xcontext::Context* ctx = t_call_ctx;
  if (!ctx) return 0;
  if (CallEnded(*ctx)) return ETIMEDOUT;
  const auto* s = static_cast<const Session*>(data);
  std::string reply;
  const krb5_error_code code = SendToKdc(kctx, s->profile, s->clock, *ctx, std::string_view(realm->data, realm->length),
                                         std::string_view(message->data, message->length), &reply);
  if (code == kLeaveToLibrary) return 0;
  const std::string r(realm->data, realm->length);
  if (code == KRB5_KDC_UNREACH) {
    krb5_set_error_message(kctx, code, "Cannot contact any KDC for realm '%s'", r.c_str());
    return code;
  }
  if (code == KRB5_REALM_UNKNOWN) {
    krb5_set_error_message(kctx, code, "Cannot find KDC for realm \"%s\"", r.c_str());
    return code;
  }
  if (code) return code;
  krb5_data d{};
  d.data = reply.data();
  d.length = static_cast<unsigned>(reply.size());
  // Copied so that the library can free it as its own.
  return krb5_copy_data(kctx, &d, reply_out);
}

// The keytab's entries between reading the file and filling the session's
// MEMORY keytab.
struct KeytabCopy {
  krb5_context ctx = nullptr;
  std::vector<krb5_keytab_entry> entries;
  KeytabCopy() = default;
  KeytabCopy(const KeytabCopy&) = delete;
  KeytabCopy& operator=(const KeytabCopy&) = delete;
  ~KeytabCopy() {
    for (auto& e : entries) krb5_free_keytab_entry_contents(ctx, &e);
    if (ctx) krb5_free_context(ctx);
  }
};

// A failure and the KDC's code, when one is behind it.
struct Failure {
  xerrors::Error err;
  krb5_error_code code = 0;
};

class Attestor final : public envelope::Attestor {
 public:
  Attestor(xlog::ContextLogger log, Config c)
      : envelope::Attestor(kType), log_(std::move(log)), config_(std::move(c)) {}

  xerrors::Error ProvideProof(const xcontext::Context& ctx, loginattestor::sessionapi::Proof* out) override {
    std::string apreq;
    if (auto err = BuildAPReq(ctx, nullptr, &apreq)) return err;
    SealProof(std::move(apreq), out);
    return {};
  }

  xerrors::Error RespondToChallenge(const xcontext::Context& ctx, const loginattestor::sessionapi::Challenge& challenge,
                                    loginattestor::sessionapi::ChallengeResponse* out) override {
    if (auto err = CheckTypeThenVersion(challenge)) return err;
    if (challenge.data().data().empty()) return xerrors::New("no kerberos challenge nonce received from signer");
    std::string apreq;
    if (auto err = BuildAPReq(ctx, &challenge.data().data(), &apreq)) return err;
    SealAnswer(std::move(apreq), out);
    return {};
  }

 private:
  xerrors::Error BuildAPReq(const xcontext::Context& ctx, const std::string* nonce, std::string* out) {
    std::shared_ptr<Session> used;
    Failure f = Attempt(ctx, nonce, out, &used);
    if (!f.err) return {};
    if (CallEnded(ctx) || PermanentKdcError(f.code)) return f.err;
    log_.Warn(ctx, "kerberos AP-REQ attempt failed, reloading keytab and retrying", {xlog::Err(f.err)});
    Reset(used);
    used.reset();
    return Attempt(ctx, nonce, out, &used).err;
  }

  Failure Attempt(const xcontext::Context& ctx, const std::string* nonce, std::string* out,
                  std::shared_ptr<Session>* used) {
    std::shared_ptr<Session> s;
    if (Failure f = GetSession(ctx, &s); f.err) return f;
    *used = s;
    std::lock_guard lock(s->mu);
    CallScope scope(ctx);
    krb5_creds in{};
    in.client = s->client;
    in.server = s->server;
    krb5_creds* creds = nullptr;
    if (krb5_error_code code = krb5_get_credentials(s->ctx, 0, s->cc, &in, &creds)) {
      xerrors::Error cause = ExplainTicketError(CallFailure(ctx, s->ctx, code), code, *s);
      return {xerrors::Wrapf(cause, "get service ticket for %q in realm %s (%s)", config_.SPN, s->svc_realm,
                             s->svc_realm_source),
              code};
    }
    xerrors::Error err = krb5apreq::BuildAPReq(s->ctx, std::string_view(creds->ticket.data, creds->ticket.length),
                                               creds->keyblock, s->cname, s->realm, nonce, clock_.Now(), out);
    krb5_free_creds(s->ctx, creds);
    return {err, 0};
  }

  // The two situations whose library text alone does not say what to change.
  // With this library a missing trust path is the KDC's "principal unknown"
  // for the cross-realm ticket-granting ticket, a permanent failure already
  // named by its code; only the unknown realm needs words.
  static xerrors::Error ExplainTicketError(xerrors::Error err, krb5_error_code code, const Session& s) {
    if (code == KRB5_REALM_UNKNOWN) {
      return xerrors::Newf(
          "%w (add a [realms] entry for %s to krb5.conf, or ensure its KDC is discoverable by DNS SRV lookup)", err,
          s.svc_realm);
    }
    return err;
  }

  Failure GetSession(const xcontext::Context& ctx, std::shared_ptr<Session>* out) {
    std::lock_guard lock(mu_);
    if (cur_) {
      *out = cur_;
      return {};
    }
    std::shared_ptr<Session> s;
    Failure f = MakeSession(ctx, &s);
    if (f.err) return f;
    cur_ = s;
    *out = std::move(s);
    return {};
  }

  Failure MakeSession(const xcontext::Context& ctx, std::shared_ptr<Session>* out) {
    auto s = std::make_shared<Session>();
    CallScope scope(ctx);
    // The keytab: its entries are copied, so this session never reads the
    // file again.
    std::vector<KeytabEntry> entries;
    KeytabCopy copy;
    if (auto err = LoadKeytab(&copy, &entries)) return {xerrors::Wrapf(err, "load keytab %q", config_.KeytabPath)};

    Krb5Conf conf;
    if (auto err = LoadKrb5Conf(ctx, log_, config_.Krb5ConfPath, &conf)) {
      return {xerrors::Newf("load krb5.conf %q: %w", config_.Krb5ConfPath, err)};
    }
    const std::vector<std::string> spn = SplitSlash(config_.SPN);
    const std::string& host = spn.back();
    if (!config_.ServerRealm.empty()) conf.SetHostRealm(host, config_.ServerRealm);

    const KeytabEntry* chosen = nullptr;
    if (auto err = PrincipalFromKeytab(entries, config_.ClientPrincipal, &chosen)) return {err};
    const std::string user = JoinSlash(chosen->components);

    // The context reads the prepared text from its own profile; the
    // process's environment and default files play no part.
    if (auto err = Profile::Parse(conf.Text(), &s->profile)) {
      return {xerrors::Newf("load krb5.conf %q: %w", config_.Krb5ConfPath, xerrors::Wrap(err, "parse krb5.conf"))};
    }
    if (krb5_error_code code = krb5_init_context_profile(s->profile.get(), KRB5_INIT_CONTEXT_SECURE, &s->ctx)) {
      return {xerrors::Wrap(xerrors::New(LibraryText(nullptr, code)), "kerberos login"), code};
    }
    s->clock = clock_;
    krb5_set_kdc_send_hook(s->ctx, SendHook, s.get());
    if (krb5_error_code code = Login(*s, copy, *chosen)) {
      return {xerrors::Wrap(CallFailure(ctx, s->ctx, code), "kerberos login"), code};
    }
    s->cname.type = KRB5_NT_PRINCIPAL;
    s->cname.components = chosen->components;
    s->realm = chosen->realm;

    // The service realm: where the ticket is asked for, and what messages
    // and the log name.
    if (auto realm = conf.HostRealm(host)) {
      s->svc_realm = *realm;
      s->svc_realm_source = config_.ServerRealm.empty() ? "krb5.conf [domain_realm]" : "the serverRealm config key";
    } else {
      std::string lower = host;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower != host) {
        if (auto r = conf.HostRealm(lower)) {
          return {
              xerrors::Newf("krb5.conf [domain_realm] maps %q to %s but the spn spells the host %q, and the "
                            "lookup is case-sensitive: spell the host in the spn in lowercase, or set serverRealm",
                            lower, *r, host)};
        }
      }
      s->svc_realm = s->realm;
      s->svc_realm_source = "the agent's own realm; krb5.conf has no [domain_realm] entry for the spn's host";
    }
    if (krb5_error_code code = MakePrincipal(s->ctx, spn, s->svc_realm, &s->server)) {
      return {xerrors::New(LibraryText(s->ctx, code)), code};
    }

    log_.Info(
        ctx, "kerberos session established",
        {xlog::String("clientPrincipal", user), xlog::String("clientRealm", s->realm), xlog::String("spn", config_.SPN),
         xlog::String("serviceRealm", s->svc_realm), xlog::String("serviceRealmSource", s->svc_realm_source)});
    *out = std::move(s);
    return {};
  }

  // A KRB_NT_PRINCIPAL name from its components, taken as they are (no
  // parsing, so no character in them is special).
  static krb5_error_code MakePrincipal(krb5_context ctx, const std::vector<std::string>& comps,
                                       const std::string& realm, krb5_principal* out) {
    std::vector<krb5_data> data(comps.size());
    for (size_t i = 0; i < comps.size(); ++i) {
      data[i].data = const_cast<char*>(comps[i].data());
      data[i].length = static_cast<unsigned>(comps[i].size());
    }
    krb5_principal_data tmp{};
    tmp.type = KRB5_NT_PRINCIPAL;
    tmp.realm.data = const_cast<char*>(realm.data());
    tmp.realm.length = static_cast<unsigned>(realm.size());
    tmp.data = data.data();
    tmp.length = static_cast<krb5_int32>(data.size());
    return krb5_copy_principal(ctx, &tmp, out);
  }

  // Reads every entry of the keytab file with a context of its own: the
  // session's context needs the krb5.conf that is read after the keytab.
  // The file is read here, and the library parses a private copy of it: the
  // library's own open would wait on a FIFO for ever, and nothing would
  // bound what it reads.
  xerrors::Error LoadKeytab(KeytabCopy* copy, std::vector<KeytabEntry>* entries) {
    std::string bytes;
    if (auto err = fileutil::ReadFile(config_.KeytabPath, &bytes, kMaxKeytabBytes)) return err;
    const core::UniqueFd mem(::memfd_create("keytab", MFD_CLOEXEC));
    if (!mem) return xerrors::Newf("memfd_create: %s", fileutil::ErrnoText(errno));
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::pwrite(mem.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return xerrors::Newf("copy keytab: %s", fileutil::ErrnoText(errno));
      done += static_cast<size_t>(n);
    }
    if (krb5_error_code code = krb5_init_secure_context(&copy->ctx)) return xerrors::New(LibraryText(nullptr, code));
    krb5_keytab file = nullptr;
    const std::string name = "FILE:/proc/self/fd/" + std::to_string(mem.get());
    if (krb5_error_code code = krb5_kt_resolve(copy->ctx, name.c_str(), &file)) {
      return xerrors::New(LibraryText(copy->ctx, code));
    }
    krb5_kt_cursor cursor;
    if (krb5_error_code code = krb5_kt_start_seq_get(copy->ctx, file, &cursor)) {
      std::string text = LibraryText(copy->ctx, code);
      krb5_kt_close(copy->ctx, file);
      return xerrors::New(text);
    }
    krb5_keytab_entry e;
    krb5_error_code code = 0;
    while ((code = krb5_kt_next_entry(copy->ctx, file, &e, &cursor)) == 0) {
      KeytabEntry k;
      for (krb5_int32 i = 0; i < e.principal->length; ++i) {
        k.components.emplace_back(e.principal->data[i].data, e.principal->data[i].length);
      }
      k.realm.assign(e.principal->realm.data, e.principal->realm.length);
      entries->push_back(std::move(k));
      copy->entries.push_back(e);
    }
    krb5_kt_end_seq_get(copy->ctx, file, &cursor);
    krb5_kt_close(copy->ctx, file);
    if (code != KRB5_KT_END) return xerrors::New(LibraryText(copy->ctx, code));
    return {};
  }

  // The AS exchange with the keytab's key, into the session's own MEMORY
  // credential cache.
  krb5_error_code Login(Session& s, KeytabCopy& copy, const KeytabEntry& chosen) {
    static std::atomic<uint64_t> serial{0};
    const std::string mem = "MEMORY:kelto-kerberos-" + std::to_string(++serial);
    if (krb5_error_code code = krb5_kt_resolve(s.ctx, mem.c_str(), &s.kt)) return code;
    for (auto& e : copy.entries) {
      if (krb5_error_code code = krb5_kt_add_entry(s.ctx, s.kt, &e)) return code;
    }
    if (krb5_error_code code = MakePrincipal(s.ctx, chosen.components, chosen.realm, &s.client)) return code;
    if (krb5_error_code code = krb5_cc_new_unique(s.ctx, "MEMORY", nullptr, &s.cc)) return code;
    krb5_get_init_creds_opt* opt = nullptr;
    if (krb5_error_code code = krb5_get_init_creds_opt_alloc(s.ctx, &opt)) return code;
    krb5_get_init_creds_opt_set_out_ccache(s.ctx, opt, s.cc);
    krb5_creds creds{};
    krb5_error_code code = krb5_get_init_creds_keytab(s.ctx, &creds, s.client, s.kt, 0, nullptr, opt);
    krb5_get_init_creds_opt_free(s.ctx, opt);
    if (code == 0) krb5_free_cred_contents(s.ctx, &creds);
    return code;
  }

  void Reset(const std::shared_ptr<Session>& failed) {
    std::lock_guard lock(mu_);
    if (failed && cur_ == failed) cur_.reset();
  }

  const xlog::ContextLogger log_;
  const Config config_;
  // The authenticator's time.
  const clock::Clock clock_;
  std::mutex mu_;
  std::shared_ptr<Session> cur_;
};

}  // namespace

xerrors::Error Validate(const Config& c) {
  if (c.SPN.empty()) return xerrors::New("spn is required");
  if (HasBlank(c.SPN)) return xerrors::Newf("spn %q must not contain whitespace", c.SPN);
  if (const size_t at = c.SPN.find('@'); at != std::string::npos) {
    return xerrors::Newf("spn %q must not include a realm; use %q", c.SPN, c.SPN.substr(0, at));
  }
  for (const auto& part : SplitSlash(c.SPN)) {
    if (part.empty()) return xerrors::Newf("spn %q has an empty component", c.SPN);
  }
  if (!c.ServerRealm.empty()) {
    if (HasBlank(c.ServerRealm)) return xerrors::Newf("serverRealm %q must not contain whitespace", c.ServerRealm);
    if (c.ServerRealm.find_first_of("@/") != std::string::npos) {
      return xerrors::Newf("serverRealm %q must be a bare realm name, without \"@\" or \"/\"", c.ServerRealm);
    }
  }
  if (auto err = ValidatePathOverride("keytabPath", c.KeytabPath)) return err;
  return ValidatePathOverride("krb5ConfPath", c.Krb5ConfPath);
}

xerrors::Error PrincipalFromKeytab(const std::vector<KeytabEntry>& entries, const std::string& client_principal,
                                   const KeytabEntry** chosen) {
  if (!client_principal.empty()) {
    for (const auto& e : entries) {
      if (JoinSlash(e.components) == client_principal) {
        *chosen = &e;
        return {};
      }
    }
    return xerrors::Newf("principal %q not found in keytab", client_principal);
  }
  for (const auto& e : entries) {
    if (e.components.size() == 1 && !e.components[0].empty() && e.components[0].back() == '$') {
      *chosen = &e;
      return {};
    }
  }
  for (const auto& e : entries) {
    if (!e.components.empty() && e.components[0] == "host") {
      *chosen = &e;
      return {};
    }
  }
  for (const auto& e : entries) {
    if (!JoinSlash(e.components).empty()) {
      *chosen = &e;
      return {};
    }
  }
  return xerrors::New("keytab is empty");
}

xerrors::Error New(const xlog::ContextLogger* log, const nlohmann::json& settings,
                   std::shared_ptr<loginattestor::LoginAttestor>* out) {
  if (!log) return xerrors::New("logger is required");
  Settings s;
  if (auto err = attestorconfig::ParseAndValidate(settings, &s)) return xerrors::Wrap(err, "parse kerberos config");
  Config c = s;
  if (c.KeytabPath.empty()) c.KeytabPath = kDefaultKeytabPath;
  if (c.Krb5ConfPath.empty()) c.Krb5ConfPath = kDefaultKrb5ConfPath;
  *out = std::make_shared<Attestor>(*log, std::move(c));
  return {};
}

}  // namespace kelto::kerberos

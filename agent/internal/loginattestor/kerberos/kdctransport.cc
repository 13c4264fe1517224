/*
 * Finds the KDCs of a realm and carries one request to them over UDP and TCP, in place of the
 * Kerberos library's own sending, so that the wait ends with the caller's context. SendToKdc takes
 * its list from LocateKdcs, which reads the profile first and DNS SRV records second, then
 * resolves each entry when its turn comes. An Exchange holds the sockets for the whole call and
 * polls them together, so a slow server may still answer while a later one is being tried.
 * Lookups, waits and sends check the context between steps and report its end as ETIMEDOUT.
 */
#include "agent/internal/loginattestor/kerberos/kdctransport.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <profile.h>
#include <resolv.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "common/core/fd.h"
#include "common/xcontext/executor.h"

namespace kelto::kerberos {
namespace {

constexpr char kDefaultPort[] = "88";
// Used when the profile sets no limit, a negative one or one that does not parse.
constexpr int kDefaultUdpLimit = 1465;
// The largest message the library itself ever sends over UDP.
constexpr int kHardUdpLimit = 32700;
// KRB-ERROR codes of the protocol that say "ask someone else".
constexpr krb5_ui_4 kErrResponseTooBig = 52;
constexpr krb5_ui_4 kErrSvcUnavailable = 29;
// Larger than any UDP payload, so a datagram is never cut short by the buffer.
constexpr size_t kMaxDatagram = 65536;

// Returns a view into the caller's text, so it is valid only as long as that text is.
std::string_view Trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Only s is folded to lower case, so p must already be lower case or it never matches.
bool HasPrefixNoCase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
  }
  return true;
}

// Milliseconds for poll, rounded up so that a wait never ends just short of
// its time and spins.
int PollMillis(clock::Duration d) {
  if (d <= clock::Duration::zero()) return 0;
  // For example, 1.2 ms becomes 2.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  // The cap also keeps the value inside an int. A longer wait is not lost: Wait sees poll time
  // out, works out the time left and polls again.
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

// Holds either address family; only the first len bytes count, both for connect and for comparing.
struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

enum class Resolved { kOk, kFailed, kEnded };

void Collect(const addrinfo* ai, std::vector<Address>* out) {
  for (; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    // A repeated address would otherwise get a connection and a full wait of its own in each pass.
    const bool dup = std::any_of(out->begin(), out->end(), [&](const Address& b) {
      return b.len == a.len && std::memcmp(&b.addr, &a.addr, a.len) == 0;
    });
    if (!dup) out->push_back(a);
  }
}

// Tries the host as a numeric address first, which needs no lookup and so cannot block. A name
// goes to the executor, and kEnded means that the context ended before the lookup did, while
// kFailed means that this entry gives no address.
Resolved Resolve(const xcontext::Context& ctx, const KdcEntry& e, std::vector<Address>* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // The socket type only limits duplicates in the result; the addresses serve for TCP as well.
  hints.ai_socktype = SOCK_DGRAM;  // one result per address
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(e.host.c_str(), e.port.c_str(), &hints, &res) == 0) {
    Collect(res, out);
    ::freeaddrinfo(res);
    return Resolved::kOk;
  }

  // The lookup itself cannot be bounded, so it runs on the shared executor
  // and this call stops waiting for it at the context's end; the lookup
  // then finishes alone (within the resolver's own time-outs) and frees
  // what it shares.
  struct Lookup {
    // Guards all the fields below, which the lookup, the cancel callback and the waiting call
    // share through a shared_ptr; whichever finishes last frees them.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ended = false;
    int rc = 0;
    std::vector<Address> addrs;
  };
  auto l = std::make_shared<Lookup>();
  // Host and port are copied because the lookup can outlive this call and with it the entry.
  xcontext::Executor::Shared().Post([l, host = e.host, port = e.port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    std::vector<Address> addrs;
    if (rc == 0) Collect(res, &addrs);
    if (res) ::freeaddrinfo(res);
    // Taken only after the slow lookup is over, so that neither the waiting call nor the cancel
    // callback is held up by it.
    std::lock_guard lk(l->mu);
    l->rc = rc;
    l->addrs = std::move(addrs);
    l->done = true;
    l->cv.notify_all();
  });
  // Declared before the lock below, so on return the lock is released first and a callback waiting
  // for the mutex can go on.
  const xcontext::Registration on_end = ctx.AfterFunc([l] {
    std::lock_guard lk(l->mu);
    l->ended = true;
    l->cv.notify_all();
  });
  std::unique_lock lk(l->mu);
  while (!l->done && !l->ended) {
    const auto left = xcontext::TimeLeft(ctx);
    if (!left) {
      // No deadline, so only the lookup or a cancel can end this wait.
      l->cv.wait(lk);
    } else if (*left <= clock::Duration::zero()) {
      break;
    } else {
      l->cv.wait_for(lk, *left);
    }
  }
  // Tests done rather than ended, so a result that arrived together with the context's end is
  // still used.
  if (!l->done) return Resolved::kEnded;
  *out = std::move(l->addrs);
  return l->rc == 0 && !out->empty() ? Resolved::kOk : Resolved::kFailed;
}

// The SRV records of `name`, ordered by priority, then heavier first. The
// resolver's per-try wait is the time left, so the lookup ends about when
// the deadline does.
void LookupSrv(const xcontext::Context& ctx, const std::string& name, KdcEntry::Proto proto,
               std::vector<KdcEntry>* out) {
  // A private resolver state, so the time-outs set below do not touch other lookups in the
  // process.
  struct __res_state res;
  std::memset(&res, 0, sizeof res);
  if (::res_ninit(&res) != 0) return;
  if (auto left = xcontext::TimeLeft(ctx)) {
    // 2.7 s left gives a wait of 2 s, and 0.4 s is raised to 1 s because the field counts whole
    // seconds.
    res.retrans = static_cast<int>(std::max<int64_t>(1, std::chrono::floor<std::chrono::seconds>(*left).count()));
    res.retry = 1;
  }
  std::vector<unsigned char> buf(65536);
  const int n = ::res_nquery(&res, name.c_str(), ns_c_in, ns_t_srv, buf.data(), static_cast<int>(buf.size()));
  ::res_nclose(&res);
  if (n <= 0) return;
  // The reported length may exceed the buffer when an answer was cut off, hence the clamp.
  ParseSrvAnswer(buf.data(), std::min(n, static_cast<int>(buf.size())), proto, out);
}

// One socket to one KDC address.
struct Conn {
  // UDP goes from kIdle to kReading. TCP passes through kConnecting, unless connect finishes at
  // once, then kSending and kReading. kDead is final: the socket is closed and the connection is
  // never started again.
  enum class State { kIdle, kConnecting, kSending, kReading, kDead };
  Address to;
  bool tcp = false;
  // A TCP fallback of a UDP server: started only in the last pass.
  bool deferred = false;
  State state = State::kIdle;
  core::UniqueFd fd;
  std::string out;  // TCP: the framed message
  // How much of out has gone, since a non-blocking send may take only a part.
  size_t sent = 0;
  std::string in;  // TCP: the reply read so far, prefix included
};

enum class Waited { kReply, kTimeout, kEnded };

// Keeps the connections of one request across all passes. It stores only references to the clock
// and context and a view of the message, so these must outlive it.
class Exchange {
 public:
  Exchange(krb5_context kctx, const clock::Clock& clock, const xcontext::Context& ctx, std::string_view message)
      : kctx_(kctx), clock_(clock), ctx_(ctx), message_(message) {
    // Lets a cancel on another thread interrupt poll. If it cannot be created the exchange still
    // works, but notices a cancel only when poll next returns.
    wake_ = std::make_shared<core::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (*wake_) {
      // The descriptor is shared with the callback, which may still run on
      // the cancelling thread after this exchange is gone.
      on_end_ = ctx_.AfterFunc([w = wake_] {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(w->get(), &one, sizeof one);
      });
    }
  }

  // A connection to `to`; its index.
  size_t Add(const Address& to, bool tcp, bool deferred) {
    auto c = std::make_unique<Conn>();
    c->to = to;
    c->tcp = tcp;
    c->deferred = deferred;
    // Each Conn has its own allocation so that pointers to it stay valid when the vector grows.
    // Serve adds a connection while Wait still holds such pointers.
    conns_.push_back(std::move(c));
    return conns_.size() - 1;
  }

  // Sends (UDP) or starts sending (TCP) to one connection in this pass;
  // false when there is nothing to wait for from it.
  bool Kick(size_t i, bool last_pass) {
    Conn& c = *conns_[i];
    if (c.state == Conn::State::kDead) return false;
    if (c.deferred && !last_pass) return false;
    // A datagram is sent again in every pass, which is the retransmission UDP needs, whereas a TCP
    // connection already under way is just waited for.
    if (!c.tcp) return SendDatagram(c);
    if (c.state == Conn::State::kIdle) return StartTcp(c);
    return true;
  }

  // Serves every live connection until a reply, `until`, or the context's
  // end. Returns early with kTimeout when no connection is left alive.
  Waited Wait(clock::MonoTime until) {
    std::vector<pollfd> fds;
    std::vector<Conn*> who;
    while (true) {
      if (CallEnded(ctx_)) return Waited::kEnded;
      fds.clear();
      who.clear();
      for (auto& c : conns_) {
        short ev = 0;
        switch (c->state) {
          case Conn::State::kConnecting:
          case Conn::State::kSending:
            ev = POLLOUT;
            break;
          case Conn::State::kReading:
            ev = POLLIN;
            break;
          default:
            break;
        }
        // Idle and dead connections have no events and are left out.
        if (!ev) continue;
        fds.push_back({c->fd.get(), ev, 0});
        who.push_back(c.get());
      }
      if (fds.empty()) return Waited::kTimeout;
      // Added after the connections so that fds[k] and who[k] stay in step. The descriptor is
      // never read, so once signalled it remains readable.
      if (*wake_) fds.push_back({wake_->get(), POLLIN, 0});
      clock::Duration wait = until - clock_.MonoNow();
      if (auto left = xcontext::TimeLeft(ctx_)) wait = std::min(wait, *left);
      if (wait <= clock::Duration::zero()) return CallEnded(ctx_) ? Waited::kEnded : Waited::kTimeout;
      const int n = ::poll(fds.data(), fds.size(), PollMillis(wait));
      if (n < 0 && errno != EINTR) return Waited::kTimeout;
      // A timed-out or interrupted poll goes back to the top, where the context and the remaining
      // time are checked again.
      if (n <= 0) continue;
      for (size_t k = 0; k < who.size(); ++k) {
        // Any connection may deliver the reply, including one started for an earlier server.
        if (fds[k].revents && Serve(*who[k])) return Waited::kReply;
      }
    }
  }

  bool Ended() const { return CallEnded(ctx_); }
  std::string TakeReply() { return std::move(reply_); }

 private:
  void Kill(Conn& c) {
    c.fd.reset();
    c.state = Conn::State::kDead;
  }

  bool SendDatagram(Conn& c) {
    if (c.state == Conn::State::kIdle) {
      c.fd.reset(::socket(c.to.addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      // Connecting a UDP socket makes the kernel pass on only datagrams from this address, and
      // lets errors such as a refused port show up in send and recv.
      if (!c.fd || ::connect(c.fd.get(), reinterpret_cast<const sockaddr*>(&c.to.addr), c.to.len) != 0) {
        Kill(c);
        return false;
      }
      c.state = Conn::State::kReading;
    }
    // A full socket buffer counts as sent: the datagram is lost like any other and the next pass
    // repeats it.
    if (::send(c.fd.get(), message_.data(), message_.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN &&
        errno != EWOULDBLOCK) {
      Kill(c);
      return false;
    }
    return true;
  }

  bool StartTcp(Conn& c) {
    c.fd.reset(::socket(c.to.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!c.fd) {
      Kill(c);
      return false;
    }
    // The length goes out in network byte order: a message of 300 bytes is preceded by 00 00 01
    // 2c.
    const uint32_t len = static_cast<uint32_t>(message_.size());
    const char prefix[4] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                            static_cast<char>(len)};
    c.out.assign(prefix, 4);
    c.out.append(message_);
    // connect may finish at once or report EINPROGRESS; in both cases Wait then polls for
    // writability before anything is sent.
    if (::connect(c.fd.get(), reinterpret_cast<const sockaddr*>(&c.to.addr), c.to.len) == 0) {
      c.state = Conn::State::kSending;
    } else if (errno == EINPROGRESS) {
      c.state = Conn::State::kConnecting;
    } else {
      Kill(c);
      return false;
    }
    return true;
  }

  // Whether the reply is a KRB-ERROR that sends the client elsewhere: too
  // big for UDP, or the KDC not serving now. Sets *too_big for the first.
  bool Deflects(std::string_view r, bool* too_big) {
    // Only a view for the decoder. The tag tested below is 0x40 (application class) + 0x20
    // (constructed) + 30 = 0x7e, which spares other replies the decoding.
    krb5_data d{};
    d.data = const_cast<char*>(r.data());
    d.length = static_cast<unsigned>(r.size());
    *too_big = false;
    // KRB-ERROR is [APPLICATION 30].
    if (r.empty() || static_cast<unsigned char>(r.front()) != 0x7e) return false;
    krb5_error* err = nullptr;
    if (krb5_rd_error(kctx_, &d, &err) != 0) return false;
    // Copied out before the error is freed. A KRB-ERROR with any other code is a real answer and
    // goes back to the caller.
    const krb5_ui_4 code = err->error;
    krb5_free_error(kctx_, err);
    *too_big = code == kErrResponseTooBig;
    return *too_big || code == kErrSvcUnavailable;
  }

  // Handles the events of one connection; true when its reply is complete.
  bool Serve(Conn& c) {
    if (!c.tcp) {
      std::string buf(kMaxDatagram, '\0');
      const ssize_t n = ::recv(c.fd.get(), buf.data(), buf.size(), 0);
      if (n < 0) {
        // An error such as a refused port rules this server out, while "nothing to read yet" keeps
        // it alive.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Kill(c);
        return false;
      }
      buf.resize(static_cast<size_t>(n));
      bool too_big = false;
      if (Deflects(buf, &too_big)) {
        Kill(c);
        if (too_big) {
          // Ask the same KDC again over TCP, at once.
          const size_t i = Add(c.to, true, false);
          Conn& t = *conns_[i];
          StartTcp(t);
        }
        return false;
      }
      reply_ = std::move(buf);
      return true;
    }
    if (c.state == Conn::State::kConnecting) {
      // Writability only says that the connect attempt is over; SO_ERROR says whether it
      // succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(c.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        Kill(c);
        return false;
      }
      c.state = Conn::State::kSending;
    }
    if (c.state == Conn::State::kSending) {
      while (c.sent < c.out.size()) {
        const ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
          Kill(c);
          return false;
        }
        c.sent += static_cast<size_t>(n);
      }
      // The whole message is out, so the next poll has to wait for input instead.
      c.out.clear();
      c.state = Conn::State::kReading;
      return false;
    }
    // Reading: the 4-byte length, then exactly that many bytes.
    char buf[16384];
    while (true) {
      // Two stages: 4 bytes for the length, then 4 + length. A reply of 300 bytes is complete at
      // 304.
      size_t want = 4;
      if (c.in.size() >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(c.in.data());
        const uint32_t len = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        // Checked before the length is used, so a peer cannot make the buffer grow past
        // kMaxKdcReply.
        if (len > kMaxKdcReply) {
          Kill(c);
          return false;
        }
        want = 4 + len;
      }
      // A length of zero keeps want at 4 and so never counts as a reply.
      if (c.in.size() == want && want > 4) break;
      // Never asks for more than is missing, so in cannot pass want.
      const ssize_t n = ::recv(c.fd.get(), buf, std::min(sizeof buf, want - c.in.size()), 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
        Kill(c);
        return false;
      }
      // The peer closed before the reply was complete, and a partial reply is dropped.
      if (n == 0) {
        Kill(c);
        return false;
      }
      c.in.append(buf, static_cast<size_t>(n));
    }
    std::string r = c.in.substr(4);
    Kill(c);
    bool too_big = false;
    // Over TCP there is no larger transport to turn to, so either code simply leaves this server
    // dead and the others get their turn.
    if (Deflects(r, &too_big)) return false;
    reply_ = std::move(r);
    return true;
  }

  krb5_context kctx_;
  const clock::Clock& clock_;
  const xcontext::Context& ctx_;
  std::string_view message_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::string reply_;
  std::shared_ptr<core::UniqueFd> wake_;
  xcontext::Registration on_end_;
};

// The size above which a message goes over TCP first. With the default, 1465 bytes still go by UDP
// and 1466 do not; a limit of 0 sends every non-empty message by TCP.
int UdpLimit(const Profile& profile) {
  int limit = kDefaultUdpLimit;
  if (profile_get_integer(profile.get(), "libdefaults", "udp_preference_limit", nullptr, kDefaultUdpLimit, &limit)) {
    limit = kDefaultUdpLimit;
  }
  if (limit < 0) limit = kDefaultUdpLimit;
  return std::min(limit, kHardUdpLimit);
}

}  // namespace

bool CallEnded(const xcontext::Context& ctx) {
  if (ctx.Done()) return true;
  // The deadline is compared too, so a call counts as over even if the context has not yet been
  // marked done.
  auto left = xcontext::TimeLeft(ctx);
  return left && *left <= clock::Duration::zero();
}

// Accepts an optional tcp/ or udp/, then a host with an optional port; an IPv6 address needs
// brackets only when a port follows. *out is written only on success.
bool ParseKdcEntry(std::string_view text, KdcEntry* out) {
  std::string_view s = Trim(text);
  KdcEntry e;
  if (HasPrefixNoCase(s, "tcp/")) {
    e.proto = KdcEntry::Proto::kTcp;
    s.remove_prefix(4);
  } else if (HasPrefixNoCase(s, "udp/")) {
    e.proto = KdcEntry::Proto::kUdp;
    s.remove_prefix(4);
  }
  std::string_view host = s;
  std::string_view port;
  bool has_port = false;
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    host = s.substr(1, close - 1);
    const std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      has_port = true;
    }
  } else if (const size_t colon = s.find(':');
             colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    // Exactly one colon separates host and port. Text with two or more is taken as a bare IPv6
    // address and gets the default port.
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    has_port = true;
  }
  if (host.empty()) return false;
  if (has_port) {
    // At most five digits, so the sum below cannot overflow; to_string then drops leading zeros,
    // turning "0750" into "750".
    if (port.empty() || port.size() > 5) return false;
    unsigned v = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + static_cast<unsigned>(ch - '0');
    }
    if (v == 0 || v > 65535) return false;
    e.port = std::to_string(v);
  } else {
    e.port = kDefaultPort;
  }
  e.host = std::string(host);
  *out = std::move(e);
  return true;
}

void ParseSrvAnswer(const unsigned char* answer, int len, KdcEntry::Proto proto, std::vector<KdcEntry>* out) {
  ns_msg msg;
  if (len <= 0 || ::ns_initparse(answer, len, &msg) != 0) return;
  struct Record {
    uint16_t priority;
    uint16_t weight;
    KdcEntry entry;
  };
  std::vector<Record> records;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (::ns_parserr(&msg, ns_s_an, i, &rr) != 0) continue;
    // The fixed part is 6 bytes, two each for priority, weight and port, and the target needs at
    // least one more.
    if (ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
    const unsigned char* rd = ns_rr_rdata(rr);
    char target[NS_MAXDNAME];
    // The target may be compressed, so expanding it needs the bounds of the whole message and not
    // just of this record.
    if (::dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target) < 0) continue;
    // "." says the realm offers no KDC over this transport.
    if (target[0] == '\0' || std::strcmp(target, ".") == 0) continue;
    Record r{static_cast<uint16_t>(ns_get16(rd)), static_cast<uint16_t>(ns_get16(rd + 2)), {}};
    r.entry.host = target;
    r.entry.port = std::to_string(ns_get16(rd + 4));
    r.entry.proto = proto;
    records.push_back(std::move(r));
  }
  // Priority and weight pairs (10,5), (10,60), (0,1) come out as (0,1), (10,60), (10,5); equal
  // pairs keep the order of the answer.
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
  });
  for (auto& r : records) out->push_back(std::move(r.entry));
}

// Expects *out to be empty, since anything in it counts as a configured KDC and skips DNS.
// Configured entries that do not parse are passed over, and if none is left DNS is asked.
krb5_error_code LocateKdcs(const Profile& profile, const xcontext::Context& ctx, std::string_view realm,
                           std::vector<KdcEntry>* out) {
  const std::string r(realm);
  const char* names[] = {"realms", r.c_str(), "kdc", nullptr};
  char** values = nullptr;
  if (profile_get_values(profile.get(), names, &values) == 0 && values) {
    bool url = false;
    for (char** v = values; *v; ++v) {
      const std::string_view text = Trim(*v);
      if (text.find("://") != std::string_view::npos) {
        url = true;
        break;
      }
      KdcEntry e;
      if (ParseKdcEntry(text, &e)) out->push_back(std::move(e));
    }
    profile_free_list(values);
    if (url) {
      // One URL hands the whole realm to the library, so the plain entries collected before it are
      // dropped.
      out->clear();
      return kLeaveToLibrary;
    }
  }
  if (!out->empty()) return 0;
  int dns = 1;
  // DNS is used unless the profile says no; a value that cannot be read also turns it off.
  if (profile_get_boolean(profile.get(), "libdefaults", "dns_lookup_kdc", nullptr, 1, &dns)) dns = 0;
  if (dns && !r.empty()) {
    // The final dot marks the name as complete; a realm that already ends in one gets no second.
    const std::string abs = r.back() == '.' ? r : r + ".";
    LookupSrv(ctx, "_kerberos._udp." + abs, KdcEntry::Proto::kAny, out);
    if (!CallEnded(ctx)) LookupSrv(ctx, "_kerberos._tcp." + abs, KdcEntry::Proto::kTcp, out);
    // Reported even if the first lookup found servers, as there is no time left to contact them.
    if (CallEnded(ctx)) return ETIMEDOUT;
  }
  return out->empty() ? KRB5_REALM_UNKNOWN : 0;
}

krb5_error_code SendToKdc(krb5_context kctx, const Profile& profile, const clock::Clock& clock,
                          const xcontext::Context& ctx, std::string_view realm, std::string_view message,
                          std::string* reply, const KdcSendOptions& options) {
  if (CallEnded(ctx)) return ETIMEDOUT;
  std::vector<KdcEntry> entries;
  if (krb5_error_code code = LocateKdcs(profile, ctx, realm, &entries)) return code;
  const bool big = message.size() > static_cast<size_t>(UdpLimit(profile));

  Exchange ex(kctx, clock, ctx, message);
  // The connections of each entry, made when the entry's turn first comes.
  std::vector<std::vector<size_t>> servers(entries.size());
  std::vector<bool> resolved(entries.size(), false);
  for (int pass = 0; pass < options.passes; ++pass) {
    const bool last = pass == options.passes - 1;
    // Doubles with each pass: a first wait of 1 s is followed by 2 s and 4 s. The shift stops at
    // 20 to keep the product from growing without bound.
    const clock::Duration wait = options.first_wait * (int64_t{1} << std::min(pass, 20));
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!resolved[i]) {
        // Set before the lookup, so an entry that failed to resolve is not looked up again in
        // later passes.
        resolved[i] = true;
        std::vector<Address> addrs;
        if (Resolve(ctx, entries[i], &addrs) == Resolved::kEnded) return ETIMEDOUT;
        const KdcEntry::Proto p = entries[i].proto;
        const bool tcp = p == KdcEntry::Proto::kTcp || (p == KdcEntry::Proto::kAny && big);
        for (const Address& a : addrs) {
          servers[i].push_back(ex.Add(a, tcp, false));
          // Gives an entry without a fixed transport a TCP twin, which Kick holds back until the
          // last pass, for networks where UDP gets no answer.
          if (!tcp && p == KdcEntry::Proto::kAny) servers[i].push_back(ex.Add(a, true, true));
        }
      }
      for (size_t c : servers[i]) {
        if (ex.Ended()) return ETIMEDOUT;
        if (!ex.Kick(c, last)) continue;
        // The wait starts anew for each connection, but all those already started are served
        // during it.
        switch (ex.Wait(clock.MonoNow() + wait)) {
          case Waited::kReply:
            *reply = ex.TakeReply();
            return 0;
          case Waited::kEnded:
            return ETIMEDOUT;
          case Waited::kTimeout:
            // Leaves only the switch; the loop goes on to the next connection while this one stays
            // open.
            break;
        }
      }
    }
  }
  return ex.Ended() ? ETIMEDOUT : KRB5_KDC_UNREACH;
}

}  // namespace kelto::kerberos

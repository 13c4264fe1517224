/*
 * Carries TPM commands and answers over a TCP socket behind the TCTI function table: ESAPI calls
 * the static functions through that table, and From turns its opaque pointer back into the object.
 * TransmitFn sends one command and sets awaiting_; ReceiveFn gathers the answer in rx_, over
 * several calls if need be, and then clears awaiting_, so commands and answers strictly alternate.
 * Waiting is done in Wait, which polls the socket under a bound. There is no lock, so one thread
 * at a time must drive a transport; the bound's callback touches only Wake.
 */
#include "agent/internal/loginattestor/tpmesys/sockettcti.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace kelto::tpmesys {
namespace {

constexpr uint64_t kMagic = 0x6b656c746f736f63ULL;  // identifies this transport's context
// The simulator's own framing (its platform and TPM channels).
constexpr uint32_t kSimPowerOn = 1;
constexpr uint32_t kSimSendCommand = 8;
constexpr uint32_t kSimNvOn = 11;
constexpr uint32_t kSimSessionEnd = 20;
// No TPM answer is larger; a bigger size field is a peer that is not a TPM.
constexpr uint32_t kMaxAnswer = 64 * 1024;
// How long handing a command to a connected peer may take, whatever the
// bound: a command is a few KiB, which a socket takes at once.
constexpr std::chrono::seconds kSendBound{2};

// Big-endian, as in TPM headers and the simulator's framing: 8 becomes 00 00 00 08.
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

// The eventfd that the bound's end writes to. Shared with the callback, which
// may still run on another thread while the transport closes: the descriptor
// is closed only when both have let go of it.
struct SocketTcti::Wake {
  int fd = -1;  // set before any callback is registered, then fixed
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
  // The eventfd stays readable until Clear, so a signal sent before the poll begins is not lost.
  void Signal() const {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  // Reading resets the counter to zero; when it is already zero, the non-blocking descriptor
  // returns at once.
  void Clear() const {
    uint64_t v = 0;
    (void)!::read(fd, &v, sizeof v);
  }
};

// The cast works because common is the first member of Glue and so shares its address. The magic
// is compared before self is used.
SocketTcti* SocketTcti::From(TSS2_TCTI_CONTEXT* t) {
  auto* g = reinterpret_cast<Glue*>(t);
  if (g == nullptr || g->common.v1.magic != kMagic) return nullptr;
  return g->self;
}

// Only the first colon ends the name, so "swtpm:host=::1,port=2321" gives "swtpm", host "::1" and
// port 2321. Any other transport name is no error: is_socket stays false and out is untouched. out
// is written only after the last setting has passed; a repeated key keeps its last value.
xerrors::Error ParseSocketTcti(const std::string& conf, bool* is_socket, SocketTctiConfig* out) {
  const size_t colon = conf.find(':');
  const std::string name = conf.substr(0, colon);
  *is_socket = false;
  SocketTctiConfig c;
  if (name == "swtpm" || name == "libtss2-tcti-swtpm.so.0") {
    c.protocol = SocketTctiConfig::Protocol::kSwtpm;
  } else if (name == "mssim" || name == "libtss2-tcti-mssim.so.0") {
    c.protocol = SocketTctiConfig::Protocol::kMssim;
  } else {
    return {};
  }
  *is_socket = true;
  std::string rest = colon == std::string::npos ? "" : conf.substr(colon + 1);
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t end = rest.find(',', pos);
    if (end == std::string::npos) end = rest.size();
    const std::string kv = rest.substr(pos, end - pos);
    // After the last setting this passes rest.size() and ends the loop. One trailing comma is
    // accepted, but an empty setting between two commas has no '=' and is an error.
    pos = end + 1;
    const size_t eq = kv.find('=');
    if (eq == std::string::npos) return xerrors::Newf("malformed TPM transport setting %q", kv);
    const std::string key = kv.substr(0, eq), value = kv.substr(eq + 1);
    if (key == "host") {
      c.host = value == "localhost" ? "127.0.0.1" : value;
      in6_addr a6{};
      in_addr a4{};
      if (::inet_pton(AF_INET, c.host.c_str(), &a4) != 1 && ::inet_pton(AF_INET6, c.host.c_str(), &a6) != 1) {
        return xerrors::Newf("TPM transport host %q is not an IP address", value);
      }
    } else if (key == "port") {
      char* e = nullptr;
      const long p = std::strtol(value.c_str(), &e, 10);
      // 65535 is refused too: the platform port is port + 1, which would wrap to 0 in 16 bits. A
      // number that overflows long comes back as LONG_MAX and fails the same test.
      if (value.empty() || *e != '\0' || p <= 0 || p >= 65535) {
        return xerrors::Newf("TPM transport port %q is not a port number", value);
      }
      c.port = static_cast<uint16_t>(p);
    } else {
      return xerrors::Newf("unknown TPM transport setting %q", key);
    }
  }
  *out = c;
  return {};
}

SocketTcti::SocketTcti() : wake_(std::make_shared<Wake>()) {
  glue_.self = this;
  auto& c = glue_.common;
  c.v1.magic = kMagic;
  c.v1.version = 2;
  c.v1.transmit = TransmitFn;
  c.v1.receive = ReceiveFn;
  c.v1.finalize = FinalizeFn;
  c.v1.cancel = CancelFn;
  c.v1.getPollHandles = GetPollHandlesFn;
  c.v1.setLocality = SetLocalityFn;
  c.makeSticky = MakeStickyFn;
}

SocketTcti::~SocketTcti() {
  // Unregisters first; a callback still running holds its own reference to Wake and never touches
  // this object.
  bound_watch_ = {};
  if (config_.protocol == SocketTctiConfig::Protocol::kMssim) {
    // Tells the simulator the session ends; never waits for it.
    uint8_t end[4];
    PutU32(end, kSimSessionEnd);
    for (int fd : {side_fd_, tpm_fd_}) {
      if (fd >= 0) (void)!::send(fd, end, sizeof end, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  }
  CloseFd(&tpm_fd_);
  CloseFd(&side_fd_);
}

xerrors::Error SocketTcti::Open(const SocketTctiConfig& config, const xcontext::Context& bound,
                                std::unique_ptr<SocketTcti>* out) {
  // Until the final move t owns everything, so an early return runs the destructor, which closes
  // the sockets opened so far.
  std::unique_ptr<SocketTcti> t(new SocketTcti());
  t->config_ = config;
  const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return xerrors::Newf("create eventfd: %s", std::strerror(errno));
  t->wake_->fd = efd;
  // Must follow the eventfd's creation: SetBound drains that descriptor and registers a callback
  // that writes to it.
  t->SetBound(bound);
  if (bound.Done()) return t->BoundErr();
  // swtpm serves one connection at a time: like the library's transport,
  // this one holds a connection only from a command to its answer.
  if (config.protocol == SocketTctiConfig::Protocol::kMssim) {
    if (auto err = t->Connect(config.port, &t->tpm_fd_)) return err;
    if (auto err = t->Connect(static_cast<uint16_t>(config.port + 1), &t->side_fd_)) return err;
    if (auto err = t->PlatformCommand(kSimPowerOn)) return err;
    if (auto err = t->PlatformCommand(kSimNvOn)) return err;
  }
  *out = std::move(t);
  return {};
}

// The old registration goes first, then its leftover signal is drained, and only then is the new
// callback registered. Draining after registration could swallow the signal of a bound that has
// already ended.
void SocketTcti::SetBound(const xcontext::Context& bound) {
  bound_watch_ = {};
  wake_->Clear();
  bound_ = bound;
  bound_watch_ = bound.AfterFunc([w = wake_] { w->Signal(); });
}

// Wait goes by the time left as well, so it can stop just before the context is marked ended; Err
// is then still empty and the deadline is reported.
xerrors::Error SocketTcti::BoundErr() const {
  if (auto err = bound_.Err()) return err;
  return xcontext::DeadlineExceeded();
}

TSS2_RC SocketTcti::Ready() {
  if (broken_) return TSS2_TCTI_RC_IO_ERROR;
  if (tpm_fd_ >= 0) return TSS2_RC_SUCCESS;
  if (auto err = Connect(config_.port, &tpm_fd_)) {
    // A socket left here after a failed connect would make the next call take it for a live
    // connection. The transport is not marked broken, so Ready may be tried again.
    CloseFd(&tpm_fd_);
    auto left = xcontext::TimeLeft(bound_);
    return bound_.Done() || (left && left->count() <= 0) ? TSS2_TCTI_RC_TRY_AGAIN : TSS2_TCTI_RC_IO_ERROR;
  }
  return TSS2_RC_SUCCESS;
}

// Loops because a poll may end early, on a signal or on a capped time, with neither the bound nor
// timeout_ms used up. With a bound passed in, the eventfd is left out of the poll, and that
// bound's deadline alone limits the sleep.
SocketTcti::WaitResult SocketTcti::Wait(int fd, short events, int timeout_ms, const xcontext::Context* bound) {
  // Only the current bound's end signals the eventfd.
  const bool own = bound == nullptr;
  const xcontext::Context& b = own ? bound_ : *bound;
  for (;;) {
    if (b.Done()) return WaitResult::kBoundEnded;
    int ms = timeout_ms;
    if (auto left = xcontext::TimeLeft(b)) {
      if (left->count() <= 0) return WaitResult::kBoundEnded;
      // Rounded up so that a remainder under 1 ms does not become a busy loop of zero timeouts.
      // The cap keeps the value within int; a longer bound simply goes round the loop again.
      const auto bound_ms =
          std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(*left).count(), 1, int64_t{1} << 30);
      ms = ms < 0 ? static_cast<int>(bound_ms) : static_cast<int>(std::min<int64_t>(ms, bound_ms));
    }
    pollfd p[2] = {{fd, events, 0}, {wake_->fd, POLLIN, 0}};
    const int n = ::poll(p, own ? 2 : 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return WaitResult::kBoundEnded;
    // Tested before the bound, so an answer that arrives together with the bound's end still
    // counts. Errors and hang-ups land here too, and the caller's next socket call reports them.
    if (p[0].revents != 0) return WaitResult::kReady;
    if ((own && p[1].revents != 0) || b.Done()) return WaitResult::kBoundEnded;
    // Holds only if the caller's timeout was the shorter one. With timeout_ms 100 and 30.4 ms
    // left, ms is 31; the poll's expiry then goes round again and ends as kBoundEnded.
    if (n == 0 && timeout_ms >= 0 && ms == timeout_ms) return WaitResult::kTimedOut;
  }
}

// On failure *fd may hold an open socket, which the caller must close.
xerrors::Error SocketTcti::Connect(uint16_t port, int* fd, const xcontext::Context* bound) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, config_.host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    len = sizeof *a4;
  } else if (::inet_pton(AF_INET6, config_.host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    len = sizeof *a6;
  } else {
    return xerrors::Newf("TPM transport host %q is not an IP address", config_.host);
  }
  *fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (*fd < 0) return xerrors::Newf("create socket: %s", std::strerror(errno));
  const int one = 1;
  ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string where = config_.host + ":" + std::to_string(port);
  if (::connect(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return xerrors::Newf("connect to TPM at %s: %s", where, std::strerror(errno));
    if (Wait(*fd, POLLOUT, -1, bound) != WaitResult::kReady) return BoundErr();
    // POLLOUT only says that the attempt is over; SO_ERROR tells whether it succeeded.
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    ::getsockopt(*fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len);
    if (so_error != 0) return xerrors::Newf("connect to TPM at %s: %s", where, std::strerror(so_error));
  }
  return {};
}

// A short send moves data forward and carries on with the rest. MSG_NOSIGNAL makes a closed peer
// an error return instead of a SIGPIPE. After false, part of the data may already have gone out.
bool SocketTcti::WriteAll(int fd, const uint8_t* data, size_t n, const xcontext::Context* bound) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w > 0) {
      data += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Wait(fd, POLLOUT, -1, bound) != WaitResult::kReady) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Sends the 4-byte code and reads a 4-byte status into the same buffer; zero means accepted. The
// status may arrive in pieces, hence got.
xerrors::Error SocketTcti::PlatformCommand(uint32_t code) {
  uint8_t buf[4];
  PutU32(buf, code);
  if (!WriteAll(side_fd_, buf, sizeof buf)) {
    if (bound_.Done()) return BoundErr();
    return xerrors::New("TPM simulator closed its platform channel");
  }
  size_t got = 0;
  while (got < sizeof buf) {
    if (Wait(side_fd_, POLLIN, -1) != WaitResult::kReady) return BoundErr();
    const ssize_t r = ::recv(side_fd_, buf + got, sizeof buf - got, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (r <= 0) return xerrors::New("TPM simulator closed its platform channel");
    got += static_cast<size_t>(r);
  }
  if (GetU32(buf) != 0) return xerrors::Newf("TPM simulator refused platform command %d", static_cast<int>(code));
  return {};
}

// Never reads past want, so the bytes that follow stay in the socket. The timeout applies to each
// wait, not to the whole read. A return of 0 from recv means the peer closed, and falls through to
// broken_.
TSS2_RC SocketTcti::ReadUpTo(size_t want, int32_t timeout) {
  uint8_t buf[4096];
  while (rx_.size() < want) {
    const ssize_t r = ::recv(tpm_fd_, buf, std::min(sizeof buf, want - rx_.size()), MSG_DONTWAIT);
    if (r > 0) {
      rx_.insert(rx_.end(), buf, buf + r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Wait(tpm_fd_, POLLIN, timeout < 0 ? -1 : timeout) != WaitResult::kReady) return TSS2_TCTI_RC_TRY_AGAIN;
      continue;
    }
    broken_ = true;
    return TSS2_TCTI_RC_IO_ERROR;
  }
  return TSS2_RC_SUCCESS;
}

TSS2_RC SocketTcti::TransmitFn(TSS2_TCTI_CONTEXT* t, size_t size, const uint8_t* command) {
  SocketTcti* s = From(t);
  if (s == nullptr || command == nullptr) return TSS2_TCTI_RC_BAD_REFERENCE;
  if (s->broken_) return TSS2_TCTI_RC_IO_ERROR;
  if (s->awaiting_) return TSS2_TCTI_RC_BAD_SEQUENCE;
  // A TPM command begins with a 2-byte tag, a 4-byte size and a 4-byte code: hence at least 10
  // bytes, with the size at offset 2. If that field differed from size, the peer would lose track
  // of where the command ends.
  if (size < 10 || size > kMaxAnswer || GetU32(command + 2) != size) return TSS2_TCTI_RC_BAD_VALUE;
  std::vector<uint8_t> frame;
  if (s->config_.protocol == SocketTctiConfig::Protocol::kMssim) {
    // Four bytes of code, one of locality and four of length. A 12-byte command thus goes out as
    // 21 bytes, beginning 00 00 00 08, the locality, 00 00 00 0C.
    frame.resize(9);
    PutU32(frame.data(), kSimSendCommand);
    frame[4] = s->locality_;
    PutU32(frame.data() + 5, static_cast<uint32_t>(size));
  }
  frame.insert(frame.end(), command, command + size);
  // Based on Background rather than bound_, so the end of the current bound cannot cut a command
  // in half.
  auto [send_bound, stop] = xcontext::WithTimeout(xcontext::Context::Background(), kSendBound);
  // ESAPI sends the second command of a two-step call (reading an object's
  // public area first) from inside its finish step: swtpm's connection,
  // closed after the first answer, is opened again here.
  if (s->tpm_fd_ < 0 && s->Connect(s->config_.port, &s->tpm_fd_, &send_bound)) {
    CloseFd(&s->tpm_fd_);
    return TSS2_TCTI_RC_IO_ERROR;
  }
  const bool sent = s->WriteAll(s->tpm_fd_, frame.data(), frame.size(), &send_bound);
  stop();
  if (!sent) {
    // Part of a command may be on its way: nothing after it could be framed.
    s->broken_ = true;
    return TSS2_TCTI_RC_IO_ERROR;
  }
  s->awaiting_ = true;
  s->rx_.clear();
  return TSS2_RC_SUCCESS;
}

// May be called repeatedly for one answer. A null response only asks for the size, and a buffer
// that is too small gets the needed size back; both leave rx_ and awaiting_ as they are, so the
// next call resumes from the bytes already read.
TSS2_RC SocketTcti::ReceiveFn(TSS2_TCTI_CONTEXT* t, size_t* size, uint8_t* response, int32_t timeout) {
  SocketTcti* s = From(t);
  if (s == nullptr || size == nullptr) return TSS2_TCTI_RC_BAD_REFERENCE;
  if (s->broken_) return TSS2_TCTI_RC_IO_ERROR;
  if (!s->awaiting_) return TSS2_TCTI_RC_BAD_SEQUENCE;
  const bool sim = s->config_.protocol == SocketTctiConfig::Protocol::kMssim;
  // The simulator frames an answer with its size before and four zero bytes
  // after; swtpm sends the bare answer, whose header holds the size.
  const size_t head = sim ? 4 : 10;
  if (TSS2_RC rc = s->ReadUpTo(head, timeout)) return rc;
  const uint32_t answer = sim ? GetU32(s->rx_.data()) : GetU32(s->rx_.data() + 2);
  if (answer < 10 || answer > kMaxAnswer) {
    s->broken_ = true;
    return TSS2_TCTI_RC_MALFORMED_RESPONSE;
  }
  if (response == nullptr) {
    *size = answer;
    return TSS2_RC_SUCCESS;
  }
  if (*size < answer) {
    *size = answer;
    return TSS2_TCTI_RC_INSUFFICIENT_BUFFER;
  }
  // For a 10-byte simulator answer this is 18. The trailing four bytes must be consumed, or the
  // next answer would take them for its size.
  const size_t total = sim ? 4 + answer + 4 : answer;
  if (TSS2_RC rc = s->ReadUpTo(total, timeout)) return rc;
  std::memcpy(response, s->rx_.data() + (sim ? 4 : 0), answer);
  *size = answer;
  s->rx_.clear();
  s->awaiting_ = false;
  if (!sim) CloseFd(&s->tpm_fd_);
  return TSS2_RC_SUCCESS;
}

void SocketTcti::FinalizeFn(TSS2_TCTI_CONTEXT*) {
  // The owner closes the transport by destroying it.
}

TSS2_RC SocketTcti::CancelFn(TSS2_TCTI_CONTEXT*) {
  return TSS2_TCTI_RC_NOT_IMPLEMENTED;
}

// A null handles asks only for the count. For swtpm the descriptor is -1 while no connection is
// open.
TSS2_RC SocketTcti::GetPollHandlesFn(TSS2_TCTI_CONTEXT* t, TSS2_TCTI_POLL_HANDLE* handles, size_t* n) {
  SocketTcti* s = From(t);
  if (s == nullptr || n == nullptr) return TSS2_TCTI_RC_BAD_REFERENCE;
  if (handles != nullptr) {
    if (*n < 1) return TSS2_TCTI_RC_INSUFFICIENT_BUFFER;
    handles[0].fd = s->tpm_fd_;
    handles[0].events = POLLIN;
  }
  *n = 1;
  return TSS2_RC_SUCCESS;
}

TSS2_RC SocketTcti::SetLocalityFn(TSS2_TCTI_CONTEXT* t, uint8_t locality) {
  SocketTcti* s = From(t);
  if (s == nullptr) return TSS2_TCTI_RC_BAD_REFERENCE;
  // swtpm changes locality on its control channel, which this transport
  // does not use: only the default is offered there.
  if (s->config_.protocol == SocketTctiConfig::Protocol::kSwtpm && locality != 0) return TSS2_TCTI_RC_NOT_IMPLEMENTED;
  // Takes effect with the next simulator command, whose frame carries it.
  s->locality_ = locality;
  return TSS2_RC_SUCCESS;
}

TSS2_RC SocketTcti::MakeStickyFn(TSS2_TCTI_CONTEXT*, TPM2_HANDLE*, uint8_t) {
  return TSS2_TCTI_RC_NOT_IMPLEMENTED;
}

}  // namespace kelto::tpmesys

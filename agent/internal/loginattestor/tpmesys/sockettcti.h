// The transport to a software TPM on a socket ("swtpm:" and "mssim:" TCTI
// configurations), written here rather than loaded from the TSS: the
// library's socket transports connect and wait for the simulator's first
// answer inside Tss2_TctiLdr_Initialize with blocking calls, so a TPM that
// stops answering would hold the caller (and the login lock above it) for
// ever. Here every wait, connecting included, is a poll bounded by a
// context: its deadline ends the wait, and so does its end, which wakes the
// poll at once through an eventfd.
//
// A wait for an answer that the bound ends returns TSS2_TCTI_RC_TRY_AGAIN and
// keeps what was read, so the caller can collect the answer later under
// another bound (to learn, and flush, what a late command made). A command
// cut off half-written, or a peer that closed, leaves the transport broken:
// every later call fails with TSS2_TCTI_RC_IO_ERROR. swtpm serves one
// connection at a time, so its connection lasts from a command to its
// answer, as with the library's transport; the simulator's lasts as long as
// the transport.
#pragma once

#include <tss2/tss2_tcti.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::tpmesys {

struct SocketTctiConfig {
  enum class Protocol { kSwtpm, kMssim };
  Protocol protocol = Protocol::kSwtpm;
  // A numeric address or "localhost": resolving a name could block without
  // bound.
  std::string host = "127.0.0.1";
  // The command port; the control (swtpm) or platform (mssim) port is the
  // next one.
  uint16_t port = 2321;
};

// Whether conf ("name" or "name:key=value,...") names a socket transport;
// *out holds its settings. A socket transport with a malformed configuration
// is an error.
xerrors::Error ParseSocketTcti(const std::string& conf, bool* is_socket, SocketTctiConfig* out);

class SocketTcti {
 public:
  // Connects (and powers the simulator on), every wait bounded by bound; a
  // bound that ends first gives its cause.
  static xerrors::Error Open(const SocketTctiConfig& config, const xcontext::Context& bound,
                             std::unique_ptr<SocketTcti>* out);
  ~SocketTcti();
  SocketTcti(const SocketTcti&) = delete;
  SocketTcti& operator=(const SocketTcti&) = delete;

  TSS2_TCTI_CONTEXT* tcti() { return reinterpret_cast<TSS2_TCTI_CONTEXT*>(&glue_.common); }
  // The context that bounds every wait for an answer from now on.
  void SetBound(const xcontext::Context& bound);
  // Makes sure a connection is up before a command is handed over, bounded
  // by the current bound: ESAPI cannot take another command after its
  // transport failed to send one, so sending itself must not fail on the
  // bound (it is bounded by kSendBound of its own). The bound's end gives
  // TSS2_TCTI_RC_TRY_AGAIN.
  TSS2_RC Ready();
  bool broken() const { return broken_; }

 private:
  struct Wake;
  enum class WaitResult { kReady, kTimedOut, kBoundEnded };

  // What ESAPI holds: the function table first, then the way back here.
  struct Glue {
    TSS2_TCTI_CONTEXT_COMMON_V2 common;
    SocketTcti* self;
  };

  SocketTcti();
  static SocketTcti* From(TSS2_TCTI_CONTEXT* t);
  static TSS2_RC TransmitFn(TSS2_TCTI_CONTEXT* t, size_t size, const uint8_t* command);
  static TSS2_RC ReceiveFn(TSS2_TCTI_CONTEXT* t, size_t* size, uint8_t* response, int32_t timeout);
  static void FinalizeFn(TSS2_TCTI_CONTEXT* t);
  static TSS2_RC CancelFn(TSS2_TCTI_CONTEXT* t);
  static TSS2_RC GetPollHandlesFn(TSS2_TCTI_CONTEXT* t, TSS2_TCTI_POLL_HANDLE* handles, size_t* n);
  static TSS2_RC SetLocalityFn(TSS2_TCTI_CONTEXT* t, uint8_t locality);
  static TSS2_RC MakeStickyFn(TSS2_TCTI_CONTEXT* t, TPM2_HANDLE* handle, uint8_t sticky);

  xerrors::Error Connect(uint16_t port, int* fd, const xcontext::Context* bound = nullptr);
  xerrors::Error PlatformCommand(uint32_t code);
  // Waits until fd is ready for events; timeout_ms < 0: only the bound.
  // bound: the current bound when null.
  WaitResult Wait(int fd, short events, int timeout_ms, const xcontext::Context* bound = nullptr);
  // Writes all of data; false when the bound ended or the peer failed.
  bool WriteAll(int fd, const uint8_t* data, size_t n, const xcontext::Context* bound = nullptr);
  // Reads until rx_ holds want bytes.
  TSS2_RC ReadUpTo(size_t want, int32_t timeout);
  xerrors::Error BoundErr() const;

  Glue glue_{};
  SocketTctiConfig config_;
  int tpm_fd_ = -1;
  int side_fd_ = -1;  // the simulator's platform channel; unused for swtpm
  std::shared_ptr<Wake> wake_;
  xcontext::Context bound_;
  xcontext::Registration bound_watch_;
  uint8_t locality_ = 0;
  bool awaiting_ = false;  // a command was sent and its answer not yet taken
  bool broken_ = false;
  std::vector<uint8_t> rx_;  // the answer so far, framing included
};

}  // namespace kelto::tpmesys

// The agent's connection to the central service: one current gRPC connection
// to one endpoint of an ordered list, chosen by the standard health check,
// replaced when a maximum age runs out and early after Unavailable calls.
// Replaced connections drain in the background; the streams opened on them
// end at the swap.
//
//   std::unique_ptr<grpcfallback::ClientConn> cc;
//   err = grpcfallback::ClientConn::NewClientConn(clk, {"central-a:443", "central-b:443"},
//                                                 30min, dial_opts, {}, &cc);
//   err = cc->Invoke(ctx, method, req, &resp);
//   cc->Close();
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock/clock.h"
#include "common/core/duration.h"
#include "common/grpcfallback/conn.h"
#include "common/xcontext/chan.h"
#include "common/xcontext/context.h"

namespace kelto::grpcfallback {

namespace internal {
class RefcountClientConn;

// Background threads that Wait joins; finished ones are reaped as new ones
// start.
class TaskSet {
 public:
  ~TaskSet() { Wait(); }
  void Go(std::function<void()> fn);
  // Joins every task, those started while waiting included.
  void Wait();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;
};
}  // namespace internal

class ClientConn final : public Conn {
 public:
  // endpoints: targets ("host:port", "dns:///host:port", "unix:/path") in
  // order of preference. max_age <= 0: the connection is never replaced.
  // server_name_overrides: endpoint -> authority (TLS server name).
  // Fails with "one or more endpoints are required" or
  // "failed to make a gRPC conn: creating gRPC client: ...".
  static xerrors::Error NewClientConn(clock::Clock clk, std::vector<std::string> endpoints, core::Duration max_age,
                                      DialOptions dial_opts, std::map<std::string, std::string> server_name_overrides,
                                      std::unique_ptr<ClientConn>* out);
  // As above; when start ends before an endpoint has answered the first
  // health checks, fails with "failed to make a gRPC conn" wrapping start's
  // error instead of waiting for them.
  static xerrors::Error NewClientConn(const xcontext::Context& start, clock::Clock clk,
                                      std::vector<std::string> endpoints, core::Duration max_age, DialOptions dial_opts,
                                      std::map<std::string, std::string> server_name_overrides,
                                      std::unique_ptr<ClientConn>* out);
  ~ClientConn() override;
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // Runs the call on the current connection; an Unavailable result asks for
  // an early redial. The error is returned unchanged.
  xerrors::Error Invoke(const xcontext::Context& ctx, std::string_view method, const Message& request,
                        Message* reply) override;
  // As Invoke, without holding a thread while the call is out when every
  // unary interceptor of the middleware has the callback form.
  void StartInvoke(const xcontext::Context& ctx, std::string_view method, const Message& request, Message* reply,
                   UnaryDone done) override;
  // Opens the stream on the current connection; it also ends when the
  // connection is replaced or closed.
  xerrors::Error NewStream(const xcontext::Context& ctx, const StreamDesc& desc, std::string_view method,
                           std::unique_ptr<ClientStream>* out) override;
  // Closes the current connection at once (calls in flight end), stops the
  // redial loop and waits for every drain. Never fails; later calls fail with
  // Canceled.
  void Close();

  // The endpoint of the current connection.
  std::string CurrentEndpoint() const;

 private:
  friend struct ClientConnTestPeer;
  using ConnPtr = std::shared_ptr<internal::RefcountClientConn>;
  ClientConn(clock::Clock clk, std::vector<std::string> endpoints, core::Duration max_age, DialOptions dial_opts,
             std::map<std::string, std::string> overrides);

  DialOptions dialOptsForEndpoint(const std::string& endpoint) const;
  xerrors::Error newClientAndHealthCheck(const xcontext::Context& ctx, const std::string& endpoint, ConnPtr* out);
  ConnPtr newHealthyClient(const xcontext::Context& ctx);
  // The age loop holds no thread while it waits: the timer and the
  // early-redial channel wake it, and a round runs on wg_ only while it
  // redials.
  struct AgeLoop;
  void startAgeLoop();
  void wakeAgeLoop();
  void ageRounds();
  void stopAgeLoop();
  void swapCC(ConnPtr next);
  void startGracefulStop(ConnPtr conn);

  const clock::Clock clock_;
  const std::vector<std::string> endpoints_;
  const core::Duration timeout_;
  const DialOptions dial_opts_;
  const std::map<std::string, std::string> server_name_overrides_;
  // One pending early-redial request at most; shared with the streams.
  const std::shared_ptr<xcontext::Chan<bool>> trigger_fast_redial_;
  xcontext::Context ctx_;
  xcontext::CancelFunc cancel_;
  std::once_flag close_once_;

  mutable std::shared_mutex mu_;
  ConnPtr cur_cc_;
  xcontext::Context cur_stream_ctx_;
  xcontext::CancelFunc cur_stream_cancel_;

  std::unique_ptr<AgeLoop> age_;  // with a maximum age only

  // Declared last: destroyed (joined) first.
  internal::TaskSet wg_;
};

// A context that ends when either ctx1 or ctx2 ends, with the earlier of
// their deadlines and ctx1's values. The cancel function releases the watch
// on ctx2; call it once the combined context is no longer needed.
std::pair<xcontext::Context, xcontext::CancelFunc> NewCombined(const xcontext::Context& ctx1,
                                                               const xcontext::Context& ctx2);

}  // namespace kelto::grpcfallback

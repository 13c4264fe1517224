/*
 * Wraps server handlers and client calls in their interceptors, in a blocking and a callback form.
 * The entry points start a recursive helper at index 0; it calls the interceptor at its index with
 * a continuation for the next index, and past the last one calls the handler or invoker, so an
 * empty chain calls it directly. Continuations live on the helper's stack and must be called
 * before the interceptor returns. Blocking results come back as return values, callback results
 * through the done functions passed inward. Adapters let blocking chains run callback
 * interceptors, and callback stream chains run blocking ones on pool threads.
 */
#include "common/grpcruntime/chain.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/xcontext/executor.h"

namespace kelto::grpcruntime {

std::string_view MethodTypeName(MethodType t) {
  switch (t) {
    case MethodType::kUnary:
      return "unary";
    case MethodType::kClientStream:
      return "client_stream";
    case MethodType::kServerStream:
      return "server_stream";
    case MethodType::kBidiStream:
      return "bidi_stream";
  }
  return "unary";
}

// The returned views point into the caller's buffer, or at literals for "unknown", so they must
// not outlive it. "/a.B/C" gives ("a.B", "C"); "a.B/C/D" gives ("a.B", "C/D"), as only the first
// remaining slash cuts; "/C" gives the unknown pair.
std::pair<std::string_view, std::string_view> SplitFullMethodName(std::string_view full_method) {
  if (full_method.starts_with('/')) full_method.remove_prefix(1);
  size_t i = full_method.find('/');
  if (i == std::string_view::npos) return {"unknown", "unknown"};
  return {full_method.substr(0, i), full_method.substr(i + 1)};
}

// Splits the member, not the parameter, which has been moved from: service_ and method_ are views
// into this object's own string. The copy constructor comes through here too, so that a copy's
// views refer to the copy's string.
CallInfo::CallInfo(std::string full_method, MethodType type) : full_method_(std::move(full_method)), type_(type) {
  auto [s, m] = SplitFullMethodName(full_method_);
  service_ = s;
  method_ = m;
}

const xerrors::Error& EndOfStream() {
  static const xerrors::Error kEOF = xerrors::Sentinel("EOF");
  return kEOF;
}

namespace {

// Recursion over the chain index: next(i) runs interceptor i with a `next`
// that runs i+1, the last one's `next` being the handler.
xerrors::Error UnaryServerAt(const std::vector<UnaryServerInterceptor>& chain, size_t i, const xcontext::Context& ctx,
                             const Message& req, Message* resp, const ServerInfo& info, UnaryHandler handler) {
  if (i == chain.size()) return handler(ctx, req, resp);
  // Passes on whatever context, request and response the interceptor supplies, while info and the
  // handler stay fixed for the whole chain.
  auto next = [&](const xcontext::Context& c, const Message& r, Message* out) {
    return UnaryServerAt(chain, i + 1, c, r, out, info, handler);
  };
  return chain[i](ctx, req, resp, info, next);
}

// A blocking wait for a StreamDone.
class DoneWaiter {
 public:
  DoneWaiter() : st_(std::make_shared<State>()) {}
  StreamDone Done() const {
    // The closure shares ownership of the state, so done may still run safely after the waiter
    // itself is gone. The first result wins; later calls are ignored.
    return [st = st_](xerrors::Error err) {
      std::lock_guard lk(st->mu);
      if (st->done) return;
      st->done = true;
      st->err = std::move(err);
      st->cv.notify_all();
    };
  }
  xerrors::Error Wait() const {
    std::unique_lock lk(st_->mu);
    // The predicate covers a done that ran before Wait as well as spurious wakeups. The error is
    // then moved out, so Wait is meant to be called once.
    st_->cv.wait(lk, [&] { return st_->done; });
    return std::move(st_->err);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    xerrors::Error err;
  };
  std::shared_ptr<State> st_;
};

// May return before the stream ends. The pool task therefore takes i and done by value, but holds
// chain, stream, info, handler and pool by reference, so those must outlive it.
void StartStreamServerAt(const std::vector<StreamServerInterceptor>& chain, size_t i, ServerStream& stream,
                         const ServerInfo& info, const CallbackStreamHandler& handler, StreamDone done,
                         xcontext::Executor& pool) {
  if (i == chain.size()) {
    handler(stream, std::move(done));
    return;
  }
  const StreamServerInterceptor& ic = chain[i];
  if (ic.has_callback()) {
    auto next = [&](ServerStream& s, StreamDone d) {
      StartStreamServerAt(chain, i + 1, s, info, handler, std::move(d), pool);
    };
    ic.Start(stream, info, next, std::move(done));
    return;
  }
  // Only the blocking form: it gets a thread that waits for the rest of the
  // chain. A crash there ends the stream as a crash in a completion does.
  pool.Post([&chain, i, &stream, &info, &handler, done = std::move(done), &pool]() mutable {
    xerrors::Error err;
    // Cleared only as the callback's last step, so an exception that RunCallback absorbs leaves it
    // true. Without the flag, the still empty err would reach done as OK.
    bool crashed = true;
    stream.RunCallback([&] {
      err = chain[i](stream, info, [&](ServerStream& s) {
        // Blocks this pool thread until the rest of the chain reports. If the next interceptor is
        // also blocking-only, it is posted while this one waits, so two in a chain hold two
        // threads for one stream and the pool must be able to run both.
        DoneWaiter w;
        StartStreamServerAt(chain, i + 1, s, info, handler, w.Done(), pool);
        return w.Wait();
      });
      crashed = false;
    });
    if (!crashed) done(std::move(err));
  });
}

xerrors::Error StreamServerAt(const std::vector<StreamServerInterceptor>& chain, size_t i, ServerStream& stream,
                              const ServerInfo& info, StreamHandler handler) {
  if (i == chain.size()) return handler(stream);
  auto next = [&](ServerStream& s) { return StreamServerAt(chain, i + 1, s, info, handler); };
  return chain[i](stream, info, next);
}

xerrors::Error UnaryClientAt(const std::vector<UnaryClientInterceptor>& chain, size_t i, const xcontext::Context& ctx,
                             const CallInfo& info, const Message& req, Message* resp, UnaryInvoker invoker) {
  if (i == chain.size()) return invoker(ctx, req, resp);
  auto next = [&](const xcontext::Context& c, const Message& r, Message* out) {
    return UnaryClientAt(chain, i + 1, c, info, r, out, invoker);
  };
  return chain[i](ctx, info, req, resp, next);
}

void StartUnaryClientAt(const std::vector<UnaryClientInterceptor>& chain, size_t i, const xcontext::Context& ctx,
                        const CallInfo& info, const Message& req, Message* resp, AsyncUnaryInvoker invoker,
                        UnaryDone done) {
  if (i == chain.size()) return invoker(ctx, req, resp, std::move(done));
  auto next = [&](const xcontext::Context& c, const Message& r, Message* out, UnaryDone d) {
    StartUnaryClientAt(chain, i + 1, c, info, r, out, invoker, std::move(d));
  };
  // Start calls the callback form unconditionally, so a blocking-only interceptor here would throw
  // std::bad_function_call. Callers check HasCallbackForm first.
  chain[i].Start(ctx, info, req, resp, next, std::move(done));
}

xerrors::Error StreamClientAt(const std::vector<StreamClientInterceptor>& chain, size_t i, const xcontext::Context& ctx,
                              const CallInfo& info, Streamer streamer, std::unique_ptr<ClientStream>* out) {
  if (i == chain.size()) return streamer(ctx, out);
  // The interceptor chooses where the inner stream is stored: it can pass its own pointer as o,
  // then put a wrapping stream in out.
  auto next = [&](const xcontext::Context& c, std::unique_ptr<ClientStream>* o) {
    return StreamClientAt(chain, i + 1, c, info, streamer, o);
  };
  return chain[i](ctx, info, next, out);
}

}  // namespace

xerrors::Error RunUnaryServer(const std::vector<UnaryServerInterceptor>& chain, const xcontext::Context& ctx,
                              const Message& req, Message* resp, const ServerInfo& info, UnaryHandler handler) {
  return UnaryServerAt(chain, 0, ctx, req, resp, info, handler);
}

xerrors::Error RunStreamServer(const std::vector<StreamServerInterceptor>& chain, ServerStream& stream,
                               const ServerInfo& info, StreamHandler handler) {
  return StreamServerAt(chain, 0, stream, info, handler);
}

void StartStreamServer(const std::vector<StreamServerInterceptor>& chain, ServerStream& stream, const ServerInfo& info,
                       const CallbackStreamHandler& handler, StreamDone done, xcontext::Executor& blocking_pool) {
  StartStreamServerAt(chain, 0, stream, info, handler, std::move(done), blocking_pool);
}

xerrors::Error StreamServerInterceptor::operator()(ServerStream& stream, const ServerInfo& info,
                                                   StreamHandler next) const {
  if (blocking_) return blocking_(stream, info, next);
  DoneWaiter w;
  // Adapts the blocking next: it runs to its end on this thread, then reports through d. The
  // interceptor may still finish its own done later on another thread, hence the waiter, which
  // also keeps n alive until then.
  auto n = [&](ServerStream& s, StreamDone d) { d(next(s)); };
  callback_(stream, info, n, w.Done());
  return w.Wait();
}

xerrors::Error RunUnaryClient(const std::vector<UnaryClientInterceptor>& chain, const xcontext::Context& ctx,
                              const CallInfo& info, const Message& req, Message* resp, UnaryInvoker invoker) {
  return UnaryClientAt(chain, 0, ctx, info, req, resp, invoker);
}

xerrors::Error UnaryClientInterceptor::operator()(const xcontext::Context& ctx, const CallInfo& info,
                                                  const Message& req, Message* resp, UnaryInvoker next) const {
  if (blocking_) return blocking_(ctx, info, req, resp, next);
  // next is blocking, so the interceptor's done has run when it returns.
  std::optional<xerrors::Error> result;
  callback_(
      ctx, info, req, resp,
      [&](const xcontext::Context& c, const Message& r, Message* out, UnaryDone d) { d(next(c, r, out)); },
      [&result](xerrors::Error err) { result = std::move(err); });
  // Reached when the interceptor returned without calling done; the call then fails instead of
  // reading an empty result.
  if (!result) return xerrors::Status(xerrors::Code::kInternal, "a client interceptor did not finish the call");
  return std::move(*result);
}

// True for an empty chain, which StartUnaryClient serves by calling the invoker directly. One
// blocking-only interceptor makes the whole chain unfit.
bool HasCallbackForm(const std::vector<UnaryClientInterceptor>& chain) {
  for (const auto& i : chain) {
    if (!i.has_callback()) return false;
  }
  return true;
}

void StartUnaryClient(const std::vector<UnaryClientInterceptor>& chain, const xcontext::Context& ctx,
                      const CallInfo& info, const Message& req, Message* resp, AsyncUnaryInvoker invoker,
                      UnaryDone done) {
  StartUnaryClientAt(chain, 0, ctx, info, req, resp, invoker, std::move(done));
}

xerrors::Error RunStreamClient(const std::vector<StreamClientInterceptor>& chain, const xcontext::Context& ctx,
                               const CallInfo& info, Streamer streamer, std::unique_ptr<ClientStream>* out) {
  return StreamClientAt(chain, 0, ctx, info, streamer, out);
}

}  // namespace kelto::grpcruntime

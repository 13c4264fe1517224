#include "common/updatestream/updatestream.h"

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/core/format.h"

namespace kelto::updatestream {

const xerrors::Error& ErrNoMoreUpdates() {
  static const xerrors::Error e = xerrors::Sentinel("no more updates");
  return e;
}

namespace internal {

namespace {

// Owns the producer task. Shared by every copy of the close function; the
// last copy to go closes the stream, so no task outlives its owners.
class Producer {
 public:
  explicit Producer(xcontext::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~Producer() { Close(); }

  void Start(std::function<void()> body) { task_ = std::thread(std::move(body)); }

  void Close() {
    cancel_();
    std::lock_guard lk(mu_);  // a second closer waits until the first has joined
    if (!task_.joinable()) return;
    if (task_.get_id() == std::this_thread::get_id()) {
      // Closed from inside the handler (a misuse): joining would deadlock,
      // so the task is left to end by itself once the handler returns.
      task_.detach();
      return;
    }
    task_.join();
  }

 private:
  xcontext::CancelFunc cancel_;
  std::mutex mu_;
  std::thread task_;
};

}  // namespace

std::pair<CloseFunc, xerrors::Error> StartProducer(xcontext::CancelFunc cancel, std::function<void()> body) {
  auto p = std::make_shared<Producer>(std::move(cancel));
  xerrors::Error err;
  try {
    p->Start(std::move(body));
  } catch (const std::system_error& e) {
    err = xerrors::Newf("starting update stream producer: %s", e.what());
  }
  return {[p] { p->Close(); }, std::move(err)};
}

xerrors::Error CrashError(std::exception_ptr e) {
  std::string what;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (const char* s) {
    what = s ? s : "<nil>";
  } catch (const std::string& s) {
    what = s;
  } catch (...) {
    what = "unknown exception";
  }
  return xerrors::Newf("update stream handler panic: %+v", what);
}

}  // namespace internal

}  // namespace kelto::updatestream

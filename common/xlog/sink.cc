/*
 * Implements the places log lines can go: a file descriptor, nowhere, or memory. The descriptor
 * and memory sinks each guard their state with a mutex of their own, so lines stay whole only
 * among writers that share one sink object. That is why StderrSink hands out a single instance,
 * while each FdSink call makes a new one.
 */
#include "common/xlog/sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/core/format.h"

namespace kelto::xlog {
namespace {

class FdSinkImpl final : public Sink {
 public:
  explicit FdSinkImpl(int fd) : fd_(fd) {}

  xerrors::Error Write(std::string_view line) override {
    // Held over the whole loop, so no other line can slip in after a short write.
    std::lock_guard lock(mu_);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        // A signal interrupted the call before anything was written, so the same bytes are tried
        // again.
        if (errno == EINTR) continue;
        return xerrors::Newf("write: %s", std::strerror(errno));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return {};
  }

  // Writes are not buffered; fsync would fail on pipes and terminals and is
  // not what a log flush means.
  xerrors::Error Sync() override { return {}; }

 private:
  std::mutex mu_;
  int fd_;
};

class DiscardSinkImpl final : public Sink {
 public:
  xerrors::Error Write(std::string_view) override { return {}; }
  xerrors::Error Sync() override { return {}; }
};

}  // namespace

std::shared_ptr<Sink> StderrSink() {
  // Never destroyed: loggers may still write while statics are torn down.
  static auto* sink = new std::shared_ptr<Sink>(std::make_shared<FdSinkImpl>(STDERR_FILENO));
  return *sink;
}

std::shared_ptr<Sink> FdSink(int fd) {
  return std::make_shared<FdSinkImpl>(fd);
}

std::shared_ptr<Sink> DiscardSink() {
  return std::make_shared<DiscardSinkImpl>();
}

xerrors::Error CaptureSink::Write(std::string_view line) {
  // Removes just one line feed; those inside a stack trace stay.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  return {};
}

std::vector<std::string> CaptureSink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> CaptureSink::Take() {
  std::lock_guard lock(mu_);
  // Reads and clears under one lock, so no line written meanwhile is lost.
  return std::exchange(lines_, {});
}

std::string CaptureSink::Text() const {
  std::lock_guard lock(mu_);
  std::string s;
  for (const auto& l : lines_) {
    s.append(l);
    s.push_back('\n');
  }
  return s;
}

}  // namespace kelto::xlog

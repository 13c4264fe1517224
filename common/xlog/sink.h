// Where log lines go. A sink receives each complete line (with its line feed)
// in one Write call; Write may be called from many threads at once and every
// sink here serialises its writes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/xerrors/errors.h"

namespace kelto::xlog {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one whole line. A failure is reported by the logger on standard
  // error; it never reaches the caller of the log method.
  virtual xerrors::Error Write(std::string_view line) = 0;
  // Flushes what the sink buffers.
  virtual xerrors::Error Sync() = 0;
};

// Standard error, shared by every logger that writes there, so lines of
// different loggers never interleave. Each line is one write(2) (more only
// after a short write); nothing is buffered, so Sync has nothing to do.
std::shared_ptr<Sink> StderrSink();

// A file descriptor the caller owns and keeps open.
std::shared_ptr<Sink> FdSink(int fd);

// Throws lines away (benchmarks).
std::shared_ptr<Sink> DiscardSink();

// Keeps every line in memory, for tests that read what was logged.
class CaptureSink final : public Sink {
 public:
  xerrors::Error Write(std::string_view line) override;
  xerrors::Error Sync() override { return {}; }
  // The lines so far, each without its line feed.
  std::vector<std::string> Lines() const;
  // The lines so far, which are then forgotten.
  std::vector<std::string> Take();
  // The text as written, line feeds included (console lines may hold a
  // stack trace over several lines).
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kelto::xlog

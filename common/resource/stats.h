// Figures of the resource pull protocol, produced by both sides: one
// session's, and one stream's.
#pragma once

#include <cstdint>

#include "common/xerrors/errors.h"
#include "common/xlog/field.h"

namespace kelto::resource {

struct SessionStats {
  int64_t resources = 0;
  int64_t total_chunks = 0;
  int64_t total_bytes = 0;
  int64_t new_chunks = 0;
  int64_t known_chunks = 0;

  int64_t StaleChunks() const { return known_chunks + new_chunks - total_chunks; }
  xerrors::Error MarshalLogObject(xlog::ObjectEncoder& enc) const;
};

struct SyncStats {
  int64_t sessions = 0;  // finished without error
  SessionStats last_session;

  void AddSession(const SessionStats& s) {
    ++sessions;
    last_session = s;
  }
  xerrors::Error MarshalLogObject(xlog::ObjectEncoder& enc) const;
};

}  // namespace kelto::resource

/*
 * Writes one session's counts and one stream's totals as log fields; the stream's object nests the
 * last session's, and an error from encoding that nested object comes back wrapped with the
 * field's name.
 */
#include "common/resource/stats.h"

namespace kelto::resource {

xerrors::Error SessionStats::MarshalLogObject(xlog::ObjectEncoder& enc) const {
  enc.AddInt64("resources", resources);
  enc.AddInt64("totalChunks", total_chunks);
  enc.AddInt64("totalBytes", total_bytes);
  enc.AddInt64("newChunks", new_chunks);
  enc.AddInt64("knownChunks", known_chunks);
  enc.AddInt64("staleChunks", StaleChunks());
  return {};
}

xerrors::Error SyncStats::MarshalLogObject(xlog::ObjectEncoder& enc) const {
  enc.AddInt64("sessions", sessions);
  return xerrors::Wrap(enc.AddObject("lastSession", last_session), "encode lastSession field");
}

}  // namespace kelto::resource

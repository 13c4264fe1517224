// The zlib streams (RFC 1950) that carry chunk data in pull responses.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

#include "common/xerrors/errors.h"

namespace kelto::resource {

// Writes one zlib stream at compression level 0 (stored blocks) into a
// string, chunk by chunk.
class StoredZlibWriter {
 public:
  StoredZlibWriter();
  ~StoredZlibWriter();
  StoredZlibWriter(const StoredZlibWriter&) = delete;
  StoredZlibWriter& operator=(const StoredZlibWriter&) = delete;

  void Write(std::string_view data);
  // Output emitted so far (input the compressor still holds not counted).
  size_t emitted() const { return out_.size(); }
  // Ends the stream and hands over its bytes; the writer then starts a fresh
  // stream.
  std::string Close();

 private:
  void Run(int flush);
  z_stream z_{};
  std::string out_;
};

// Inflates a complete zlib stream without a preset dictionary. More than
// limit bytes of output is refused, so a small input cannot inflate without
// bound. Errors read "failed to read compressed chunk data header: ..." or
// "failed to decompress chunk data: ...".
xerrors::Error InflateBounded(std::string_view in, size_t limit, std::string* out);

}  // namespace kelto::resource

/*
 * Packs chunks of bytes into a zlib stream and unpacks such a stream under an output cap. On the
 * writing side, Write passes input to Run, which drains the compressor into out_; Close finishes
 * the stream, hands over out_ and resets the compressor for the next one. InflateBounded stands
 * apart: it checks the two header bytes itself, then inflates into a buffer that may grow to one
 * byte past the limit.
 */
#include "common/resource/zlibio.h"

#include <algorithm>
#include <new>
#include <utility>

#include "common/core/scope.h"

namespace kelto::resource {

StoredZlibWriter::StoredZlibWriter() {
  if (deflateInit(&z_, Z_NO_COMPRESSION) != Z_OK) throw std::bad_alloc();
}

StoredZlibWriter::~StoredZlibWriter() {
  deflateEnd(&z_);
}

void StoredZlibWriter::Run(int flush) {
  char buf[64 * 1024];
  for (;;) {
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    const int rc = deflate(&z_, flush);
    out_.append(buf, sizeof buf - z_.avail_out);
    if (rc == Z_STREAM_END) return;
    // Spare room in buf with no input left means deflate has nothing more to give for now. A full
    // buf may leave output pending, so the loop goes round again.
    if (flush == Z_NO_FLUSH && z_.avail_in == 0 && z_.avail_out != 0) return;
  }
}

void StoredZlibWriter::Write(std::string_view data) {
  while (!data.empty()) {
    // avail_in is a uInt, which can be narrower than size_t, so input goes in slices of at most 1
    // GiB.
    const size_t n = std::min<size_t>(data.size(), 1u << 30);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(n);
    Run(Z_NO_FLUSH);
    data.remove_prefix(n);
  }
}

std::string StoredZlibWriter::Close() {
  z_.next_in = nullptr;
  z_.avail_in = 0;
  Run(Z_FINISH);
  deflateReset(&z_);
  return std::exchange(out_, std::string());
}

xerrors::Error InflateBounded(std::string_view in, size_t limit, std::string* out) {
  out->clear();
  // Empty input is not an error: it gives empty output.
  if (in.empty()) return {};
  auto header = [](std::string_view why) {
    return xerrors::Wrap(xerrors::New(why), "failed to read compressed chunk data header");
  };
  if (in.size() < 2) return header("unexpected EOF");
  const auto cmf = static_cast<unsigned char>(in[0]);
  const auto flg = static_cast<unsigned char>(in[1]);
  // Method 8 is deflate, a window code up to 7 means at most 32 KiB, and both bytes read as one
  // big-endian number must divide by 31: 0x78 0x01 is 30721 = 31 * 991.
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) return header("zlib: invalid header");
  // This protocol has no preset dictionary.
  if (flg & 0x20) return header("zlib: invalid dictionary");

  auto fail = [](std::string_view why) { return xerrors::Wrap(xerrors::New(why), "failed to decompress chunk data"); };
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return fail("zlib: out of memory");
  const core::ScopeGuard end([&z] { inflateEnd(&z); });
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
  std::string res;
  // With limit 100 and 40 bytes of input this is min(100, 4096) + 1 = 101 bytes.
  res.resize(std::min<size_t>(limit, std::max<size_t>(in.size(), 4096)) + 1);
  for (;;) {
    if (z.total_out >= res.size()) {
      // One byte past the limit is how an overlong stream shows itself.
      if (res.size() > limit) {
        return fail("output exceeds the announced chunk sizes (" + std::to_string(limit) + " bytes)");
      }
      res.resize(std::min(limit + 1, res.size() * 2));
    }
    // total_out is the write position; the pointer is worked out anew because resize may move the
    // buffer.
    z.next_out = reinterpret_cast<Bytef*>(res.data() + z.total_out);
    z.avail_out = static_cast<uInt>(std::min<size_t>(res.size() - z.total_out, UINT32_MAX));
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_NEED_DICT) return fail("zlib: invalid dictionary");
    if (rc == Z_DATA_ERROR) return fail(std::string("flate: corrupt input") + (z.msg ? std::string(": ") + z.msg : ""));
    if (rc == Z_MEM_ERROR) return fail("zlib: out of memory");
    if (rc == Z_BUF_ERROR && z.avail_in == 0) return fail("unexpected EOF");
    if (z.avail_in == 0 && z.avail_out != 0 && rc == Z_OK) {
      return fail("unexpected EOF");  // input used up before the stream's end
    }
  }
  if (z.total_out > limit)
    return fail("output exceeds the announced chunk sizes (" + std::to_string(limit) + " bytes)");
  res.resize(z.total_out);
  *out = std::move(res);
  return {};
}

}  // namespace kelto::resource

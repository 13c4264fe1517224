/*
 * Turns gathered metric families into the body of one scrape response. ServeMetrics drives it: it
 * gathers, picks a format from the Accept header, appends each family to one string through
 * EncodeFamily and, if the client lists gzip, compresses the result. EncodeFamily validates a
 * family before writing anything, so a bad one can be skipped without leaving a fragment in the
 * body. After that check the text encoder writes straight into the string, while the protobuf
 * formats first build a message in ToProto. No state is kept between calls; everything lives in
 * locals and in the strings passed along.
 */
#include "common/telemetry/exposition.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include "common/core/format.h"
#include "protos/prometheus/metrics.pb.h"

namespace kelto::telemetry {

namespace pc = ::io::prometheus::client;

// ---- negotiation ----

namespace {

constexpr std::string_view kProtoType = "application/vnd.google.protobuf";
constexpr std::string_view kProtoProtocol = "io.prometheus.client.MetricFamily";

// Strips spaces and tabs from both ends. The result is a view into the caller's text, so it must
// not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One entry of an Accept header. An entry that gives no q keeps the default of 1, the highest
// preference.
struct Accept {
  std::string type, subtype;
  double q = 1;
  std::vector<std::pair<std::string, std::string>> params;
  // The first parameter with this name wins. A missing parameter and one with an empty value both
  // come back empty, which is why NegotiateFormat treats "version=" like no version at all. The
  // view points into this entry.
  std::string_view Param(std::string_view k) const {
    for (const auto& [pk, pv] : params) {
      if (pk == k) return pv;
    }
    return {};
  }
};

// Splits the header at commas, then each entry at semicolons, and returns the entries with the
// most preferred first. Malformed pieces are dropped one by one, so a bad entry or parameter does
// not spoil the rest of the header.
std::vector<Accept> ParseAccept(std::string_view header) {
  std::vector<Accept> out;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view part = Trim(header.substr(0, comma));
    // Without a further comma the rest becomes empty, which ends the loop. The substr call must
    // stay behind that check, since npos + 1 wraps to 0 and would yield the whole header again.
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (part.empty()) continue;
    size_t semi = part.find(';');
    std::string_view mt = Trim(part.substr(0, semi));
    size_t slash = mt.find('/');
    Accept a;
    if (slash == std::string_view::npos) {
      if (mt != "*") continue;
      a.type = "*";
      a.subtype = "*";
    } else {
      a.type = std::string(mt.substr(0, slash));
      a.subtype = std::string(mt.substr(slash + 1));
    }
    std::string_view rest = semi == std::string_view::npos ? std::string_view{} : part.substr(semi + 1);
    while (!rest.empty()) {
      size_t s2 = rest.find(';');
      std::string_view kv = Trim(rest.substr(0, s2));
      rest = s2 == std::string_view::npos ? std::string_view{} : rest.substr(s2 + 1);
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      std::string k(Trim(kv.substr(0, eq)));
      std::string v(Trim(kv.substr(eq + 1)));
      if (k == "q") {
        double q = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
        // A q that does not parse as a number counts as 0, so its entry sorts behind those with a
        // positive q.
        a.q = ec == std::errc() ? q : 0;
      } else {
        a.params.emplace_back(std::move(k), std::move(v));
      }
    }
    out.push_back(std::move(a));
  }
  // Higher q comes first, and at equal q a concrete type goes before a wildcard. The sort is
  // stable so that entries that tie keep their order in the header.
  std::stable_sort(out.begin(), out.end(), [](const Accept& a, const Accept& b) {
    if (a.q != b.q) return a.q > b.q;
    if (a.type != "*" && b.type == "*") return true;
    if (a.subtype != "*" && b.subtype == "*") return true;
    return false;
  });
  return out;
}

}  // namespace

ExpositionFormat NegotiateFormat(std::string_view accept) {
  for (const auto& a : ParseAccept(accept)) {
    // Both the media type and the proto parameter have to match. An entry with an unknown encoding
    // falls through to the text check, fails it, and leaves the choice to the next entry. With
    // "delimited" at q=0.7 and text/plain at q=0.3, the protobuf entry is seen first and wins.
    if (a.type + "/" + a.subtype == kProtoType && a.Param("proto") == kProtoProtocol) {
      std::string_view enc = a.Param("encoding");
      if (enc == "delimited") return ExpositionFormat::kProtoDelimited;
      if (enc == "text") return ExpositionFormat::kProtoText;
      if (enc == "compact-text") return ExpositionFormat::kProtoCompact;
    }
    std::string_view ver = a.Param("version");
    if (a.type == "text" && a.subtype == "plain" && (ver == "0.0.4" || ver.empty())) return ExpositionFormat::kText;
  }
  // Wildcards, an empty header and unsupported types all end here, so a client gets text rather
  // than a refusal.
  return ExpositionFormat::kText;
}

// The strings repeat the parameters that NegotiateFormat matches on, so a new format needs a
// change in both functions. The return after the switch covers a value outside the enum.
std::string_view ContentType(ExpositionFormat f) {
  switch (f) {
    case ExpositionFormat::kText:
      return "text/plain; version=0.0.4; charset=utf-8";
    case ExpositionFormat::kProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
    case ExpositionFormat::kProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
    case ExpositionFormat::kProtoCompact:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text";
  }
  return "text/plain; version=0.0.4; charset=utf-8";
}

// ---- text ----

std::string FormatFloat(double v) {
  if (v == 1) return "1";
  // -0.0 compares equal to 0, so the sign bit has to be read separately to keep the minus.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  if (v == -1) return "-1";
  // NaN and the infinities must leave before the digits are taken apart, because their printed
  // form has no 'e' to split at.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form, rewritten the way Go's
  // 'g' with shortest precision writes them: exponent form below 1e-4 and
  // from 1e+06 on.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  // Collects the mantissa without its point, so 1.234567e+06 gives the digits 1234567 and the
  // exponent 6.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars takes a leading '-' but not a '+', so a plus sign is stepped over by hand.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    // The exponent was parsed to an int and lost its zero padding; this restores at least two
    // digits, as in 1e+06 or 1e-05.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // A value below 1 needs -exp - 1 zeros after the point: 0.005 is 5e-03, which gives "0.", two
  // zeros and then 5.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // The exponent plus one is the number of digits before the point. 100 has the digit 1 and
  // int_len 3, so two zeros are added; 3.25 has the digits 325 and int_len 1, so the point goes
  // after the 3.
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out += digits.substr(0, int_len);
    out += '.';
    out += digits.substr(int_len);
  }
  return out;
}

namespace {

// Counts are written as plain integers. Going through FormatFloat would turn 1000000 into 1e+06.
// The largest 64-bit value has 20 digits, so the buffer is big enough.
void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, res.ptr);
}

// Backslash and newline are escaped everywhere, since a raw newline would end the line early. A
// double quote is escaped only when quote is set, for label values, which stand between quotes;
// help text keeps it as it is.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

// Writes a sample line up to and including the space before the value; the caller adds the value
// and the newline. The extra label, used for a bucket's "le", comes after the metric's own labels.
// Braces are left out when there are no labels at all.
void AppendSeries(std::string& out, std::string_view name, std::string_view suffix, const Metric& m,
                  std::string_view extra_name, double extra_value, bool has_extra) {
  out += name;
  out += suffix;
  if (!m.labels.empty() || has_extra) {
    out += '{';
    bool first = true;
    for (const auto& lp : m.labels) {
      if (!first) out += ',';
      first = false;
      out += lp.name;
      out += "=\"";
      AppendEscaped(out, lp.value, true);
      out += '"';
    }
    if (has_extra) {
      if (!first) out += ',';
      out += extra_name;
      out += "=\"";
      out += FormatFloat(extra_value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
}

// Runs before any output and sets up what the encoders rely on: in a histogram family each metric
// has its histogram set, so ToProto can dereference it without asking again.
xerrors::Error CheckFamily(const MetricFamily& mf) {
  if (mf.name.empty()) return xerrors::New("MetricFamily has no name");
  if (mf.metrics.empty()) return xerrors::Newf("MetricFamily has no metrics: %s", mf.name);
  bool hist = mf.type == MetricType::kHistogram || mf.type == MetricType::kGaugeHistogram;
  if (mf.type == MetricType::kSummary) return xerrors::Newf("summary metric %s is not supported", mf.name);
  for (const auto& m : mf.metrics) {
    if (hist && !m.histogram) return xerrors::Newf("expected histogram in metric %s", mf.name);
  }
  return {};
}

void EncodeText(const MetricFamily& mf, std::string& out) {
  out += "# HELP ";
  out += mf.name;
  out += ' ';
  AppendEscaped(out, mf.help, false);
  out += "\n# TYPE ";
  out += mf.name;
  out += ' ';
  out += MetricTypeName(mf.type);
  out += '\n';
  for (const auto& m : mf.metrics) {
    // The choice between a plain value and histogram lines depends on whether the sample holds a
    // histogram, not on the family's type.
    if (!m.histogram) {
      AppendSeries(out, mf.name, "", m, {}, 0, false);
      out += FormatFloat(m.value);
      out += '\n';
      continue;
    }
    const HistogramSample& h = *m.histogram;
    bool inf_seen = false;
    for (const auto& b : h.buckets) {
      AppendSeries(out, mf.name, "_bucket", m, "le", b.upper_bound, true);
      AppendUint(out, b.cumulative_count);
      out += '\n';
      if (std::isinf(b.upper_bound) && b.upper_bound > 0) inf_seen = true;
    }
    // The text format needs a +Inf bucket equal to the total count. It is added unless the sample
    // already brought one, so it is not written twice. A histogram with only native buckets
    // therefore shows this single bucket.
    if (!inf_seen) {
      AppendSeries(out, mf.name, "_bucket", m, "le", INFINITY, true);
      AppendUint(out, h.count);
      out += '\n';
    }
    AppendSeries(out, mf.name, "_sum", m, {}, 0, false);
    out += FormatFloat(h.sum);
    out += '\n';
    AppendSeries(out, mf.name, "_count", m, {}, 0, false);
    AppendUint(out, h.count);
    out += '\n';
  }
}

// ---- protocol buffers ----

void ToProto(const MetricFamily& mf, pc::MetricFamily* out) {
  out->set_name(mf.name);
  out->set_help(mf.help);
  // The number is carried over unchanged, so the values of the two enums must agree.
  out->set_type(static_cast<pc::MetricType>(static_cast<int>(mf.type)));
  for (const auto& m : mf.metrics) {
    pc::Metric* pm = out->add_metric();
    for (const auto& lp : m.labels) {
      auto* l = pm->add_label();
      l->set_name(lp.name);
      l->set_value(lp.value);
    }
    switch (mf.type) {
      case MetricType::kCounter:
        pm->mutable_counter()->set_value(m.value);
        break;
      case MetricType::kGauge:
        pm->mutable_gauge()->set_value(m.value);
        break;
      case MetricType::kUntyped:
        pm->mutable_untyped()->set_value(m.value);
        break;
      case MetricType::kHistogram:
      case MetricType::kGaugeHistogram: {
        const HistogramSample& h = *m.histogram;
        auto* ph = pm->mutable_histogram();
        ph->set_sample_count(h.count);
        ph->set_sample_sum(h.sum);
        for (const auto& b : h.buckets) {
          auto* pb = ph->add_bucket();
          pb->set_cumulative_count(b.cumulative_count);
          pb->set_upper_bound(b.upper_bound);
        }
        // The native fields are set only for native histograms. Classic buckets above are copied
        // in either case, without adding a +Inf bucket as the text form does.
        if (h.native) {
          ph->set_schema(h.schema);
          ph->set_zero_threshold(h.zero_threshold);
          ph->set_zero_count(h.zero_count);
          for (const auto& s : h.negative_spans) {
            auto* ps = ph->add_negative_span();
            ps->set_offset(s.offset);
            ps->set_length(s.length);
          }
          for (int64_t d : h.negative_deltas) ph->add_negative_delta(d);
          for (const auto& s : h.positive_spans) {
            auto* ps = ph->add_positive_span();
            ps->set_offset(s.offset);
            ps->set_length(s.length);
          }
          for (int64_t d : h.positive_deltas) ph->add_positive_delta(d);
          // Without any span a native histogram would read as a classic one.
          if (h.positive_spans.empty() && h.negative_spans.empty()) {
            auto* ps = ph->add_positive_span();
            ps->set_offset(0);
            ps->set_length(0);
          }
        }
        break;
      }
      case MetricType::kSummary:
        break;
    }
  }
}

}  // namespace

// Appends to buf and leaves earlier families in place, which lets ServeMetrics build the whole
// body in one string.
xerrors::Error EncodeFamily(const MetricFamily& mf, ExpositionFormat f, std::string* buf) {
  if (auto err = CheckFamily(mf)) return err;
  std::string& out = *buf;
  if (f == ExpositionFormat::kText) {
    EncodeText(mf, out);
    return {};
  }
  pc::MetricFamily pmf;
  ToProto(mf, &pmf);
  switch (f) {
    case ExpositionFormat::kProtoDelimited: {
      // Each message is preceded by its length as a varint, so a reader can split the stream: 300
      // bytes are announced by the two bytes AC 02. The two streams live in this block because
      // their destruction settles the string's final length.
      size_t size = pmf.ByteSizeLong();
      google::protobuf::io::StringOutputStream sos(&out);
      google::protobuf::io::CodedOutputStream cos(&sos);
      cos.WriteVarint32(static_cast<uint32_t>(size));
      if (!pmf.SerializeToCodedStream(&cos)) return xerrors::Newf("encoding metric family %s failed", mf.name);
      break;
    }
    case ExpositionFormat::kProtoText: {
      // PrintToString replaces its target, so it gets a string of its own that is then appended.
      std::string text;
      if (!google::protobuf::TextFormat::PrintToString(pmf, &text)) {
        return xerrors::Newf("encoding metric family %s failed", mf.name);
      }
      out += text;
      break;
    }
    case ExpositionFormat::kProtoCompact:
      // ShortDebugString yields a single line without a line end; the newline separates families.
      out += pmf.ShortDebugString();
      out += '\n';
      break;
    case ExpositionFormat::kText:
      break;
  }
  return {};
}

// ---- compression ----

bool GzipAccepted(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    size_t comma = accept_encoding.find(',');
    std::string_view part = Trim(accept_encoding.substr(0, comma));
    // Matches the whole token or one followed by parameters, so "gzipped" is not taken for gzip.
    if (part == "gzip" || part.starts_with("gzip;")) return true;
    // Leaving here is required: npos + 1 wraps to 0, remove_prefix would remove nothing and the
    // loop would not end.
    if (comma == std::string_view::npos) break;
    accept_encoding.remove_prefix(comma + 1);
  }
  return false;
}

// Compresses in one call and overwrites the target rather than appending to it. On failure the
// target's content is of no use, which is why ServeMetrics passes a separate string and keeps the
// plain body.
xerrors::Error GzipCompress(std::string_view in, std::string* compressed) {
  std::string& out = *compressed;
  z_stream zs{};
  // Window bits of 15 select the largest window, and the added 16 asks zlib for a gzip header and
  // trailer instead of its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return xerrors::New("gzip: initialising the compressor failed");
  }
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH has room to
  // finish; the string is cut to the bytes written afterwards.
  out.resize(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t written = out.size() - zs.avail_out;
  // Comes before the result is checked so that zlib's memory is released on failure too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return xerrors::Newf("gzip: compression failed (%d)", rc);
  out.resize(written);
  return {};
}

// ---- handler ----

namespace {

// Roughly the text form's size, so the body is allocated once instead of
// growing (and copying) a few hundred kilobytes step by step.
size_t EstimateSize(const std::vector<MetricFamily>& fams) {
  size_t total = 0;
  for (const auto& f : fams) {
    total += 2 * f.name.size() + f.help.size() + 32;
    for (const auto& m : f.metrics) {
      size_t line = f.name.size() + 32;
      for (const auto& lp : m.labels) line += lp.name.size() + lp.value.size() + 4;
      // A histogram writes its buckets plus up to three more lines, for +Inf, sum and count, and
      // 16 bytes per bucket allow for "le". With a 20-byte name and 13 bytes in one label, a line
      // counts as 69, so 11 buckets give 69 * 14 + 176 = 1142.
      total += m.histogram ? line * (m.histogram->buckets.size() + 3) + 16 * m.histogram->buckets.size() : line;
    }
  }
  return total + total / 8;
}

}  // namespace

MetricsResponse ServeMetrics(const Gatherer& g, std::string_view accept, std::string_view accept_encoding,
                             const std::function<void(const std::string&)>& error_log) {
  MetricsResponse rsp;
  GatheredFamilies families;
  if (xerrors::Error err = g.Gather(&families)) {
    if (error_log) error_log("error gathering metrics: " + err.Message());
    // An error with some families still produces a normal response from what was gathered. With
    // nothing to show, the status 500 reply returns here, before negotiation and compression, and
    // is plain text whatever the client asked for.
    if (!families || families->empty()) {
      rsp.status = 500;
      rsp.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
      rsp.body = "An error has occurred while serving metrics:\n\n" + err.Message() + "\n";
      return rsp;
    }
  }
  ExpositionFormat f = NegotiateFormat(accept);
  rsp.headers.emplace_back("Content-Type", std::string(ContentType(f)));
  std::string body;
  if (families) {
    body.reserve(EstimateSize(*families));
    for (const auto& mf : *families) {
      // A family that fails is logged and left out, and the loop goes on with the next one.
      if (auto err = EncodeFamily(mf, f, &body)) {
        if (error_log) error_log("error encoding and sending metric family: " + err.Message());
      }
    }
  }
  if (GzipAccepted(accept_encoding)) {
    std::string z;
    // Content-Encoding is added only after compression succeeds. On failure the error is logged
    // and the uncompressed body is sent, with headers that still describe it.
    if (auto err = GzipCompress(body, &z); !err) {
      rsp.headers.emplace_back("Content-Encoding", "gzip");
      rsp.body = std::move(z);
      return rsp;
    } else if (error_log) {
      error_log("error encoding and sending metric family: " + err.Message());
    }
  }
  rsp.body = std::move(body);
  return rsp;
}

}  // namespace kelto::telemetry

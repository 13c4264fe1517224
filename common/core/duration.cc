/*
 * Formats and parses durations as text, working on unsigned nanosecond magnitudes with the sign
 * kept apart. FormatDuration fills a buffer from its end towards its start, with w as the index of
 * the first character written, so the smallest unit is produced first. ParseDuration adds up
 * number and unit pairs and applies the sign at the end.
 */
#include "common/core/duration.h"

#include <cstdint>

#include "common/core/format.h"

namespace kelto::core {
namespace {

// Writes the fraction of v with prec digits into the tail of buf, omitting
// trailing zeros (and the point when nothing is left); returns v / 10^prec.
uint64_t FmtFrac(char* buf, int& w, uint64_t v, int prec) {
  // Turns true at the first nonzero digit from the right and stays so: 1500 with prec 3 skips two
  // zeros, writes ".5" and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FmtInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  int w = sizeof buf;
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude 2^63 has
  // no positive int64_t.
  if (neg) u = 0 - u;
  if (u < 1000000000ULL) {
    int prec = 0;
    // Two steps back: one for the "s" and one for the prefix letter that the branches below fill
    // in.
    w--;
    buf[w] = 's';
    w--;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      // "µs" is two bytes in UTF-8.
      w--;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
      prec = 3;
    } else {
      buf[w] = 'm';
      prec = 6;
    }
    u = FmtFrac(buf, w, u, prec);
    FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = FmtFrac(buf, w, u, 9);
    FmtInt(buf, w, u % 60);
    u /= 60;
    // A larger unit appears only when something is left for it, but the smaller ones then stay
    // even at zero: 3600 s gives "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

std::optional<Duration> ParseDuration(std::string_view orig, std::string* err) {
  auto fail = [&](std::string msg) -> std::optional<Duration> {
    if (err) *err = std::move(msg);
    return std::nullopt;
  };
  auto invalid = [&]() { return fail("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the only number accepted without a unit, and since the sign is already gone, "-0"
  // passes too.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // Holds the magnitude, which may reach 2^63 because the negative range goes one further than the
  // positive.
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Testing before the multiplication keeps v * 10 from wrapping unnoticed; once set, the flag
      // stays set while the remaining digits are consumed.
      if (v > (1ULL << 63) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > (1ULL << 63)) overflow = true;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // The digit is still consumed, but f and scale stay in step because neither changes.
        if (f > (1ULL << 63) / 10) continue;  // excess precision is dropped
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "1.s" and ".5s" are both fine; a point with no digit on either side is not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, so "1h30m" yields "h" first and leaves "30m"
    // for the next round.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) return fail("time: missing unit in duration " + Quote(orig));
    std::string_view unit = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000ULL;
    else if (unit == "m")
      mult = 60ULL * 1000000000ULL;
    else if (unit == "h")
      mult = 3600ULL * 1000000000ULL;
    else
      return fail("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    // Dividing the limit instead of multiplying v keeps the test itself from overflowing.
    if (v > (1ULL << 63) / mult) return invalid();
    v *= mult;
    if (f > 0) {
      // For "1.5h", v is already 3.6e12 ns; f is 5 and scale 10, so this adds 1.8e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > (1ULL << 63)) return invalid();
    }
    total += v;
    if (total > (1ULL << 63)) return invalid();
  }
  // A magnitude of 2^63 does not fit in int64_t, so it is reached as -INT64_MAX - 1.
  if (neg)
    return Duration(-static_cast<int64_t>(total == (1ULL << 63) ? kMax : total) - (total == (1ULL << 63) ? 1 : 0));
  // Without a minus sign, 2^63 is one more than a Duration can hold.
  if (total > kMax) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace kelto::core

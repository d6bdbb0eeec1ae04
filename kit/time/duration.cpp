/*
 * Parses, prints, rounds and truncates durations held as signed 64-bit nanoseconds. Parsing and
 * printing work on an unsigned magnitude and deal with the sign separately, because the most
 * negative value has no positive counterpart. Parsing sums number and unit pairs and reports bad
 * input as an error that quotes the whole text. Printing fills a buffer from its end, so the
 * helpers take and return the current start position.
 */
#include "kit/time/duration.h"

#include <cstdint>
#include <limits>

namespace kit::time {
namespace {

// Quotes like "%q" for ASCII, but writes every byte outside printable ASCII as \xNN, so that
// messages stay plain ASCII whatever the input holds.
std::string QuoteBytes(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // char may be signed, so bytes from 0x80 up would otherwise be negative and give wrong table
    // indexes.
    const auto c = static_cast<uint8_t>(ch);
    if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

Error Invalid(std::string_view orig) { return Error("time: invalid duration " + QuoteBytes(orig)); }

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kDay = 24 * kHour;
constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value

// Both spellings of the micro sign are accepted, U+00B5 and the Greek letter U+03BC. The result 0
// marks an unknown unit, and callers must check it before dividing by it.
uint64_t UnitValue(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  if (u == "d") return kDay;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Writes the fraction of v/10^prec into the end of buf (without trailing zeros, without the
// point when it is zero), returns the new start and v/10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Becomes true at the first digit from the right that is not zero, which drops trailing zeros.
  // With v 1500 and prec 3 the buffer gets ".5" and v is left as 1 for the integer part.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Digits come out lowest first, which is why the buffer is filled backwards. Zero needs its own
// case, as the loop would write nothing.
size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero needs no unit, with or without a sign. Other numbers without a unit are errors.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(Invalid(orig));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(orig));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying, so the product plus a digit stays within 64 bits and the exact
      // limit can be tested afterwards.
      if (v > kLimit / 10) return Fail(Invalid(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Fail(Invalid(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are read and ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Further digits are still consumed, so that the unit is found after them, but they no
        // longer change f or scale.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Fail(Invalid(orig));  // ".s", "-.s"
    // Unit: everything up to the next digit or ".".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    // The unit includes whatever stands before the next digit or point, so "1 h" is reported as an
    // unknown unit with its space.
    if (u == 0) return Fail(Error("time: missing unit in duration " + QuoteBytes(orig)));
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit = UnitValue(unit_text);
    if (unit == 0) {
      return Fail(Error("time: unknown unit " + QuoteBytes(unit_text) + " in duration " +
                        QuoteBytes(orig)));
    }
    // Dividing the limit tests the product without computing it, since the multiplication itself
    // could wrap.
    if (v > kLimit / unit) return Fail(Invalid(orig));
    v *= unit;
    // For "1.5h", f is 5 and scale is 10, so half of an hour's nanoseconds is added to the one
    // hour in v.
    if (f > 0) {
      // A double is exact enough here: f*unit/scale is at most a few days in nanoseconds.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Fail(Invalid(orig));
    }
    total += v;
    if (total > kLimit) return Fail(Invalid(orig));
  }
  // A magnitude of 2^63 is valid here and gives the minimum value. The positive side ends one
  // lower, which the next check enforces.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return Fail(Invalid(orig));
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  // The longest text, for the most negative value, is "-2562047h47m16.854775808s" with 25
  // characters.
  char buf[32];
  size_t w = sizeof buf;
  const int64_t count = d.count();
  const bool neg = count < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  // Below one second a smaller unit is chosen so that the number before the point is not zero:
  // 1500000 ns prints as "1.5ms".
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // The two bytes are stored in reverse because the buffer grows toward its start.
      buf[--w] = '\xB5';  // U+00B5 as UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // 90.5 seconds leaves 90 after the fraction, then 30 for the seconds and 1 for the minutes:
    // "1m30.5s". Once a larger unit appears, zero parts stay, as in "1h0m0s". Hours are not split
    // into days.
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Rounds to the nearest multiple of m, with halves going away from zero: 1500 by 1000 gives 2000,
// and -1500 gives -2000. A result outside the range is clamped to the minimum or maximum, and m of
// zero or less returns d unchanged.
Duration RoundDuration(Duration d, Duration m) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t v = d.count();
  const int64_t mm = m.count();
  if (mm <= 0) return d;
  int64_t r = v % mm;
  if (v < 0) {
    r = -r;
    // Comparing r with mm - r avoids doubling r, which could overflow for a large m.
    if (r < mm - r) return Duration(v + r);
    // The bound is moved rather than the value, since signed overflow is undefined behaviour.
    if (v >= kMin + (mm - r)) return Duration(v - (mm - r));
    return Duration(kMin);
  }
  if (r < mm - r) return Duration(v - r);
  if (v <= kMax - (mm - r)) return Duration(v + (mm - r));
  return Duration(kMax);
}

Duration TruncateDuration(Duration d, Duration m) {
  if (m.count() <= 0) return d;
  // The remainder takes the sign of d, so the result moves toward zero: -1500 by 1000 gives -1000.
  return Duration(d.count() - d.count() % m.count());
}

}  // namespace kit::time

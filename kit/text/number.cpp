/*
 * Parses integers and floats from text and prints doubles. The integer entry points all end in
 * ParseUnsigned, with ParseSigned adding the sign and the signed range; ParseFloat checks the
 * syntax itself and leaves the conversion to std::from_chars. Parse failures are built by NumFail,
 * which is why the integer helpers carry the untouched input along with the part still to be
 * parsed. The printers rest on std::to_chars without a precision, which gives the shortest digits
 * that read back to the same double.
 */
#include "kit/text/number.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "kit/text/quote.h"

namespace kit::text {

// Allocated and never deleted, so the references stay valid even while other static objects are
// destroyed.
const Error& ErrSyntax = *new Error("invalid syntax");
const Error& ErrRange = *new Error("value out of range");

namespace {

Error NumFail(std::string_view func, std::string_view input, bool range) {
  NumError payload{std::string(func), std::string(input), range};
  const Error& cause = range ? ErrRange : ErrSyntax;
  return Error::WithPayload(std::string(func) + ": parsing " + Quote(input), std::move(payload),
                            &cause);
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  // Above the largest base, 36, so the single test d >= base rejects letters beyond the base and
  // other characters alike.
  return 99;
}

// "_" may only separate digits (a base prefix counts as a digit).
bool UnderscoreOk(std::string_view s) {
  // saw holds the kind of the previous character: '^' start, '0' digit or prefix, '_' underscore,
  // '!' anything else. An underscore needs '0' before it and a digit after it: "0x_ff" passes,
  // while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

constexpr std::string_view kParseUint = "strconv.ParseUint";
constexpr std::string_view kParseInt = "strconv.ParseInt";
constexpr std::string_view kParseFloat = "strconv.ParseFloat";

// Unsigned parse without a sign. `func` and `input` name the error.
Result<uint64_t> ParseUnsigned(std::string_view s, int base, int bits, std::string_view func,
                               std::string_view input) {
  if (s.empty()) return Fail(NumFail(func, input, false));
  if (bits < 1 || bits > 64 || (base != 0 && (base < 2 || base > 36))) {
    return Fail(NumFail(func, input, false));
  }
  const bool base0 = base == 0;
  std::string_view digits = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix needs a character after it. A bare "0x" drops to the octal branch, where "x" is
      // no digit, and fails; "0" lands there too, leaves no digits and yields 0.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        digits = s.substr(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        digits = s.substr(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        digits = s.substr(2);
      } else {
        base = 8;
        digits = s.substr(1);
      }
    }
  }
  const uint64_t max =
      bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  bool underscores = false;
  bool range = false;
  for (char c : digits) {
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return Fail(NumFail(func, input, false));
    if (range) continue;
    if (n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      range = true;  // keep scanning: bad syntax later still wins
      continue;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // The loop skipped underscores wherever they stood. Their placement is checked on s, not digits,
  // because the prefix counts as a digit.
  if (underscores && !UnderscoreOk(s)) return Fail(NumFail(func, input, false));
  if (range) return Fail(NumFail(func, input, true));
  return n;
}

Result<int64_t> ParseSigned(std::string_view s, int base, int bits) {
  if (s.empty()) return Fail(NumFail(kParseInt, s, false));
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // Checked here because ParseUnsigned is given 64 below, and the shift needs bits - 1 within
  // 0..63.
  if (bits < 1 || bits > 64) return Fail(NumFail(kParseInt, s, false));
  auto u = ParseUnsigned(body, base, 64, kParseInt, s);
  if (!u) return Fail(u.error());
  // With 8 bits the cutoff is 128: "0x80" is out of range but "-0x80" gives -128, as the negative
  // side reaches one further.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && *u >= cutoff) return Fail(NumFail(kParseInt, s, true));
  if (neg && *u > cutoff) return Fail(NumFail(kParseInt, s, true));
  // Negating as unsigned wraps instead of overflowing: a magnitude of 2^63 becomes INT64_MIN.
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

bool EqualFoldAsciiPrefix(std::string_view s, std::string_view word) {
  // Equal length is required, so whole words match and "infx" or "Infin" fail. word must be lower
  // case, since only s is folded.
  if (s.size() != word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (Lower(s[i]) != word[i]) return false;
  }
  return true;
}

bool IsHexDigit(char c) { return DigitValue(c) < 16; }

// Checks the syntax of an unsigned decimal float: digits [. digits] [e [sign] digits], at least
// one mantissa digit.
bool DecimalSyntaxOk(std::string_view s) {
  size_t i = 0, mant = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mant;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mant;
  }
  if (mant == 0) return false;
  if (i < s.size() && Lower(s[i]) == 'e') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size()) return false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  return i == s.size();
}

// hexdigits [. hexdigits] p [sign] digits, after the "0x" prefix.
bool HexSyntaxOk(std::string_view s) {
  size_t i = 0, mant = 0;
  while (i < s.size() && IsHexDigit(s[i])) ++i, ++mant;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsHexDigit(s[i])) ++i, ++mant;
  }
  // from_chars in hex format would accept a missing exponent, so the "p" is demanded here and
  // "0x1.8" is refused.
  if (mant == 0 || i == s.size() || Lower(s[i]) != 'p') return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i == s.size();
}

// True when the mantissa of `s` (decimal or hex body) has a non-zero digit.
bool NonZeroMantissa(std::string_view s, bool hex) {
  for (char c : s) {
    // Stops before the exponent, whose digits must not count. "e" ends a decimal mantissa but is
    // itself a digit in hex.
    if (hex ? Lower(c) == 'p' : Lower(c) == 'e') break;
    if (c != '0' && c != '.') return true;
  }
  return false;
}

std::string ToChars(double v, std::chars_format fmt) {
  // Shortest fixed output fits: the largest double takes 309 digits, the smallest subnormal 326
  // characters.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return std::string(buf, r.ptr);
}

std::optional<std::string> Special(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return std::nullopt;
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s) { return ParseSigned(s, 10, 64); }

Result<uint64_t> ParseUint(std::string_view s) { return ParseUnsigned(s, 10, 64, kParseUint, s); }

Result<int64_t> ParseIntBase(std::string_view s, int base, int bits) {
  return ParseSigned(s, base, bits);
}

Result<uint64_t> ParseUintBase(std::string_view s, int base, int bits) {
  return ParseUnsigned(s, base, bits, kParseUint, s);
}

Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  bool signed_ = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    signed_ = true;
    body.remove_prefix(1);
  }
  if (EqualFoldAsciiPrefix(body, "inf") || EqualFoldAsciiPrefix(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (!signed_ && EqualFoldAsciiPrefix(body, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  bool hex = body.size() >= 2 && body[0] == '0' && Lower(body[1]) == 'x';
  // from_chars wants hex digits without "0x". It takes no leading "+" either, which is why the
  // sign was removed above.
  if (hex) body.remove_prefix(2);
  if (hex ? !HexSyntaxOk(body) : !DecimalSyntaxOk(body)) {
    return Fail(NumFail(kParseFloat, s, false));
  }
  const auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, fmt);
  // The sign is applied to the finished magnitude, which also turns "-0" into negative zero.
  if (r.ec == std::errc() && r.ptr == body.data() + body.size()) return neg ? -v : v;
  if (r.ec != std::errc::result_out_of_range) return Fail(NumFail(kParseFloat, s, false));
  // Out of range: tell overflow (an error) from underflow (zero or the nearest subnormal).
  long double lv = 0;
  // The error code does not say which end was passed, so a wider type is tried. Where long double
  // has the range, 1e400 lands above the double maximum and 1e-400 is narrowed to 0.
  auto lr = std::from_chars(body.data(), body.data() + body.size(), lv, fmt);
  bool overflow;
  if (lr.ec == std::errc()) {
    overflow = lv > static_cast<long double>(std::numeric_limits<double>::max());
    if (!overflow) v = static_cast<double>(lv);
  } else {
    // Beyond even long double: the exponent's sign decides.
    const size_t e = body.find_first_of(hex ? "pP" : "eE");
    // 1e99999 has a non-zero mantissa and no minus after the marker, so it overflows; 1e-99999
    // becomes 0.
    overflow = NonZeroMantissa(body, hex) && e != std::string_view::npos && e + 1 < body.size() &&
               body[e + 1] != '-';
    v = 0;
  }
  if (overflow) return Fail(NumFail(kParseFloat, s, true));
  return neg ? -v : v;
}

std::string FormatFloat(double v) {
  if (auto sp = Special(v)) return *sp;
  return ToChars(v, std::chars_format::fixed);
}

std::string FormatPlain(double v) {
  if (auto sp = Special(v)) return *sp;
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string sci = ToChars(v, std::chars_format::scientific);  // d.ddde±XX
  const size_t e = sci.find('e');
  // Reading the exponent from the printed text keeps it in step with the shortest digits: 999999
  // gives "9.99999e+05", so 5, and stays fixed; 1e6 gives 6 and returns sci.
  const int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return sci;
  return ToChars(v, std::chars_format::fixed);
}

std::optional<int64_t> ExactInt(double v) {
  // NaN and infinities leave here, as casting them is undefined. The upper bound below is
  // exclusive because 2^63 is a double but one more than INT64_MAX.
  if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
  // Doubles in [-2^63, 2^63) convert exactly.
  if (v < -9223372036854775808.0 || v >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::string FormatNumber(double v) {
  if (auto i = ExactInt(v)) return std::to_string(*i);
  return FormatFloat(v);
}

}  // namespace kit::text

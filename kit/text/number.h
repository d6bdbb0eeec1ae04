// Number parsing and printing with the rules the system's texts use.
//
// Parse errors read `strconv.ParseInt: parsing "44x": invalid syntax` (or "value out of
// range"); they wrap ErrSyntax or ErrRange (test with kit::Is) and carry a NumError payload
// (kit::As<NumError>).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/error.h"

namespace kit::text {

extern const Error& ErrSyntax;  // "invalid syntax"
extern const Error& ErrRange;   // "value out of range"

struct NumError {
  std::string func;    // "strconv.ParseInt", "strconv.ParseUint" or "strconv.ParseFloat"
  std::string input;   // the text as given
  bool range = false;  // true: out of range; false: bad syntax
};

// Decimal: an optional "+" or "-", then ASCII digits only, no blanks; 64-bit.
Result<int64_t> ParseInt(std::string_view s);
// Decimal digits only (no sign), 64-bit.
Result<uint64_t> ParseUint(std::string_view s);

// `base` 2..36, or 0 for detection from the prefix: "0x"/"0X" hexadecimal, "0o"/"0O" octal,
// "0b"/"0B" binary, a leading "0" octal, else decimal; with base 0 a "_" may stand between
// digits (and after the prefix). `bits` (1..64) bounds the range. ParseIntBase takes an
// optional sign; ParseUintBase none.
Result<int64_t> ParseIntBase(std::string_view s, int base, int bits = 64);
Result<uint64_t> ParseUintBase(std::string_view s, int base, int bits = 64);

// A 64-bit float: decimal with optional sign, fraction and exponent ("1e1", ".5", "5."),
// "Inf", "Infinity" (optionally signed) and "NaN" in any letter case, and hexadecimal floats
// ("0x1.8p1", the "p" exponent required). Overflow is a range error; underflow gives zero.
Result<double> ParseFloat(std::string_view s);

// (a) The shortest decimal that reads back to the same double, in fixed notation without an
// exponent ("0.1", "123", "1e21" as "1000000000000000000000"). NaN and infinities print
// "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);
// (b) The plain form of a generic value: shortest digits, "d.ddde+XX" (at least two exponent
// digits) when the decimal exponent is below -4 or at least 6, integral values without a
// decimal point: 123456 -> "123456", 1e6 -> "1e+06", 1234567.0 -> "1.234567e+06",
// 0.0001 -> "0.0001", 0.00001 -> "1e-05".
std::string FormatPlain(double v);
// What the plain form prints for a missing or null value.
inline constexpr std::string_view kNilText = "<nil>";
// (c) Integral doubles in the 64-bit range as integers ("443" for 443.0, "0" for -0.0), any
// other value as FormatFloat.
std::string FormatNumber(double v);
// The value as an int64 when it is integral and within range.
std::optional<int64_t> ExactInt(double v);

}  // namespace kit::text

// JSON reading and writing over nlohmann-json with the rules the system's documents need.
//
// Writers: compact (`Write`) and indented by two blanks (`WriteIndented`), for both
// `Json` (keys in lexical byte order) and `OrderedJson` (keys in insertion order). Invalid
// UTF-8 is written as \ufffd, "<", ">" and "&" as \u003c, \u003e and \u0026, U+2028 and U+2029
// escaped, integral doubles as integers, NaN and infinities as null. Writers never fail.
//
// Readers: invalid UTF-8 is replaced by U+FFFD before parsing, numbers become doubles, a
// duplicate key keeps its last value, and only the first value is read (text after it is
// ignored unless `strict` is set). With `keep_numbers` every number is kept as its source text
// (a raw number, see below), so that rewriting a document keeps "1e2" or "1e400" unchanged.
//
// Raw numbers are stored as binary values with subtype kRawNumberSubtype holding the literal;
// use IsNumber / NumberValue / NumberText rather than nlohmann's is_number on such trees.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/error.h"

namespace kit::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string Write(const Json& value);
std::string Write(const OrderedJson& value);
std::string WriteIndented(const Json& value);
std::string WriteIndented(const OrderedJson& value);

struct ReadOptions {
  bool strict = false;        // refuse non-blank text after the first value
  bool keep_numbers = false;  // keep numbers as their source text
};

// Reads one JSON value. Errors read "json: <what> at line L, column C" or similar.
Result<Json> Read(std::string_view text, ReadOptions options = {});
Result<OrderedJson> ReadOrdered(std::string_view text, ReadOptions options = {});
// Read with `strict` set.
Result<Json> ReadStrict(std::string_view text);

// The deepest nesting of arrays and objects in `text`, counted from its brackets outside
// strings (the text need not be valid JSON). Lets a caller refuse a document whose depth the
// recursive steps after reading (copying, writing) could not afford.
int NestingDepth(std::string_view text);

// Removes "#" and "//" comments (to the end of the line) and "/* */" blocks outside single-
// and double-quoted strings; backslash escapes inside strings are honoured; every line break
// of the input is kept, so positions in later errors still name the right line.
std::string StripComments(std::string_view text);

inline constexpr std::uint64_t kRawNumberSubtype = 0x4e;  // 'N'

// A raw number holding `literal`, which must be a JSON number literal.
Result<Json> RawNumber(std::string_view literal);
Result<OrderedJson> RawNumberOrdered(std::string_view literal);

bool IsRawNumber(const Json& v);
bool IsRawNumber(const OrderedJson& v);
// A JSON number or a raw number.
bool IsNumber(const Json& v);
bool IsNumber(const OrderedJson& v);
// The value of a number or raw number as a double ("1e400" gives infinity); nullopt otherwise.
std::optional<double> NumberValue(const Json& v);
std::optional<double> NumberValue(const OrderedJson& v);
// The literal of a raw number, or the written form of an ordinary number; nullopt otherwise.
std::optional<std::string> NumberText(const Json& v);
std::optional<std::string> NumberText(const OrderedJson& v);
// How a double is written: integral values as integers, otherwise the shortest text that
// reads back to the same value, in exponent form below 1e-6 and from 1e21 on ("1e+21").
std::string FormatNumber(double d);

}  // namespace kit::json

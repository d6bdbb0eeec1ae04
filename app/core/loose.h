// Loose readers of peer-supplied JSON: a missing or mistyped value reads as empty text, a
// default number or nothing; they never fail. Also the deep copy of an object and the check
// every URL from a peer or the user passes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/json.h"

namespace app {

using Json = kit::json::Json;

// A text as it is; a raw number as its literal; an integral double as its integer decimal
// text, any other as its shortest plain decimal text (no exponent); a boolean as "true" or
// "false"; a non-empty list as asString of its first element; anything else as "".
std::string asString(const Json* v);
std::string asString(const Json& v);

// The first non-empty asString among `keys` looked up exactly, in order; then among the keys
// equal to them without regard to case. "" when `obj` is absent or not an object.
std::string mapStr(const Json* obj, std::initializer_list<std::string_view> keys);
std::string mapStr(const Json& obj, std::initializer_list<std::string_view> keys);

// For each key in order: the exact key, then keys equal to it without regard to case; the first
// non-empty asString wins.
std::string firstStringIn(const Json* obj, std::initializer_list<std::string_view> keys);
std::string firstStringIn(const Json& obj, std::initializer_list<std::string_view> keys);

// The value when it is an object / a list, else nullptr.
const Json* asMap(const Json* v);
const Json* asSlice(const Json* v);
// The value when it is an object; the first element of a non-empty list when that is an
// object; else nullptr.
const Json* firstMapIn(const Json* v);

// The exact member `key` of an object, or nullptr.
const Json* member(const Json* obj, std::string_view key);

// True for a boolean true only; absent values and other types are false.
bool isTrue(const Json* v);

// The first candidate that is neither empty nor "<nil>" once trimmed, trimmed; else "".
std::string first(std::initializer_list<std::string_view> candidates);
std::string first(const std::vector<std::string>& candidates);

// An integer as it is, a number truncated toward zero, a text holding a decimal integer;
// anything else gives `def`.
int64_t asInt(const Json* v, int64_t def);
int64_t asInt(const Json& v, int64_t def);

// A deep copy made through the JSON text; nullopt when the input is absent or not an object.
std::optional<Json> cloneMap(const Json* obj);

// The trimmed text when it begins with "https://" or "http://" (exactly lower case), else "".
std::string httpsURL(std::string_view text);

}  // namespace app

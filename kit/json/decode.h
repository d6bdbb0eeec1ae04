// Typed decoding of small records from a JSON tree.
//
//   struct Tokens { std::string access; std::optional<int64_t> expires; };
//   kit::Status DecodeJson(const kit::json::Json& j, Tokens& t, std::string_view path) {
//     return kit::json::RecordReader(j, path)
//         .Field("access_token", t.access)
//         .Field("expires_in", t.expires)
//         .Finish();
//   }
//   Tokens t;
//   KIT_TRY(kit::json::Decode(doc, t));
//
// Rules: keys are matched without regard to case, an exact match preferred; unknown keys are
// ignored; null leaves a field unchanged (an optional becomes empty); a value of the wrong JSON
// kind is an error, reported after the other fields were read (the first error wins); integer
// fields take JSON integers and integral doubles within the field's range and refuse fractions
// and out-of-range values. Raw numbers (json.h) are accepted wherever numbers are.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/base/error.h"
#include "kit/json/json.h"

namespace kit::json {

namespace detail {
// "string", "number", "object", "array", "bool", "null".
std::string KindName(const Json& j);
Error TypeError(const Json& j, std::string_view path, std::string_view type);
Error ValueError(const Json& j, std::string_view path, std::string_view type);
std::string JoinPath(std::string_view path, std::string_view key);
// The integral value of a number, or nullopt when it is not integral or does not fit.
std::optional<int64_t> AsInt64(const Json& j);
std::optional<uint64_t> AsUint64(const Json& j);
std::string IntTypeName(bool is_signed, int bits);
}  // namespace detail

Status Decode(const Json& j, std::string& out, std::string_view path = {});
Status Decode(const Json& j, bool& out, std::string_view path = {});
Status Decode(const Json& j, double& out, std::string_view path = {});
Status Decode(const Json& j, float& out, std::string_view path = {});
Status Decode(const Json& j, Json& out, std::string_view path = {});

template <std::integral T>
requires(!std::same_as<T, bool>) Status Decode(const Json& j, T& out, std::string_view path = {}) {
  if (j.is_null()) return Ok();
  const std::string type = detail::IntTypeName(std::is_signed_v<T>, 8 * sizeof(T));
  if (!IsNumber(j)) return Fail(detail::TypeError(j, path, type));
  if constexpr (std::is_signed_v<T>) {
    auto v = detail::AsInt64(j);
    if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
      return Fail(detail::ValueError(j, path, type));
    }
    out = static_cast<T>(*v);
  } else {
    auto v = detail::AsUint64(j);
    if (!v || *v > std::numeric_limits<T>::max()) return Fail(detail::ValueError(j, path, type));
    out = static_cast<T>(*v);
  }
  return Ok();
}

template <class T>
Status Decode(const Json& j, std::optional<T>& out, std::string_view path = {});
template <class T>
Status Decode(const Json& j, std::vector<T>& out, std::string_view path = {});
template <class T>
Status Decode(const Json& j, std::map<std::string, T, std::less<>>& out,
              std::string_view path = {});
template <class T>
Status Decode(const Json& j, std::map<std::string, T>& out, std::string_view path = {});

// Any other type: its own `Status DecodeJson(const Json&, T&, std::string_view path)`, found by
// argument-dependent lookup.
template <class T>
requires requires(const Json& j, T& t, std::string_view p) {
  { DecodeJson(j, t, p) } -> std::same_as<Status>;
}
Status Decode(const Json& j, T& out, std::string_view path = {}) {
  return DecodeJson(j, out, path);
}

template <class T>
Status Decode(const Json& j, std::optional<T>& out, std::string_view path) {
  if (j.is_null()) {
    out.reset();
    return Ok();
  }
  T v{};
  if (out) v = *out;
  KIT_TRY(Decode(j, v, path));
  out = std::move(v);
  return Ok();
}

template <class T>
Status Decode(const Json& j, std::vector<T>& out, std::string_view path) {
  if (j.is_null()) {
    out.clear();
    return Ok();
  }
  if (!j.is_array()) return Fail(detail::TypeError(j, path, "array"));
  std::vector<T> result(j.size());
  Error first;
  for (size_t i = 0; i < j.size(); ++i) {
    auto st = Decode(j[i], result[i], detail::JoinPath(path, std::to_string(i)));
    if (!st && first.Empty()) first = st.error();
  }
  out = std::move(result);
  if (!first.Empty()) return Fail(first);
  return Ok();
}

namespace detail {
template <class M>
Status DecodeMap(const Json& j, M& out, std::string_view path) {
  if (j.is_null()) {
    out.clear();
    return Ok();
  }
  if (!j.is_object()) return Fail(TypeError(j, path, "object"));
  M result;
  Error first;
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto st = Decode(it.value(), result[it.key()], JoinPath(path, it.key()));
    if (!st && first.Empty()) first = st.error();
  }
  out = std::move(result);
  if (!first.Empty()) return Fail(first);
  return Ok();
}
}  // namespace detail

template <class T>
Status Decode(const Json& j, std::map<std::string, T, std::less<>>& out, std::string_view path) {
  return detail::DecodeMap(j, out, path);
}
template <class T>
Status Decode(const Json& j, std::map<std::string, T>& out, std::string_view path) {
  return detail::DecodeMap(j, out, path);
}

// Reads the fields of one JSON object. A non-object (other than null) is a type error reported
// by Finish(); null reads no field and succeeds.
class RecordReader {
 public:
  explicit RecordReader(const Json& j, std::string_view path = {});

  // The value under `key`: the exact key if present, else the first key equal to it without
  // regard to case; nullptr when none (or when the value is not an object).
  const Json* Find(std::string_view key) const;

  template <class T>
  RecordReader& Field(std::string_view key, T& out) {
    if (const Json* v = Find(key)) Note(Decode(*v, out, detail::JoinPath(path_, key)));
    return *this;
  }
  // Calls `fn(value, path)` (returning Status) for a present key.
  template <class Fn>
  RecordReader& Custom(std::string_view key, Fn&& fn) {
    if (const Json* v = Find(key)) Note(fn(*v, detail::JoinPath(path_, key)));
    return *this;
  }
  // Records an error found by the caller (the first one is reported).
  void Note(const Status& st);
  // The first error, or success.
  Status Finish() const;

 private:
  const Json* object_ = nullptr;
  std::string path_;
  Error first_;
};

}  // namespace kit::json

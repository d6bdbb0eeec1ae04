// The JSON codec of the application's records: each record declares one field table (JSON key,
// member, whether an empty value is left out), and the same table decodes and encodes it.
//
//   const Table<UIPrefs>& t = ...{{Field<&UIPrefs::width>("width", kOmitEmpty), ...}};
//   kit::Status DecodeJson(const Json& j, UIPrefs& u, std::string_view path) {
//     return DecodeRecord(Rows(), j, u, path);
//   }
//   OrderedJson ToJson(const UIPrefs& u) { return EncodeRecord(Rows(), u); }
//
// Decoding follows kit::json's record rules (keys matched without regard to case, an exact
// match preferred; unknown keys ignored; null keeps a value; the first value of a wrong kind is
// the error). Encoding writes the members in table order. A row is two plain function pointers,
// so a table costs no allocation per call. Include this only where tables are defined.
#pragma once

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/base/error.h"
#include "kit/json/decode.h"

namespace app::record {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

enum RowFlags : uint32_t {
  kAlways = 0,     // written even when empty
  kOmitEmpty = 1,  // left out when empty (zero, empty text or list, absent)
};

template <class R>
struct Row {
  std::string_view key;
  uint32_t flags = kAlways;
  kit::Status (*decode)(const Json& j, R& r, std::string_view path) = nullptr;
  bool (*is_empty)(const R& r) = nullptr;
  OrderedJson (*encode)(const R& r) = nullptr;
};

template <class R>
using Table = std::vector<Row<R>>;

// ---- values ----

// A free-form JSON object held as it was read: null clears it, anything but an object is an
// error. Written with its keys sorted.
kit::Status DecodeValue(const Json& j, std::optional<Json>& out, std::string_view path);
inline bool IsEmptyValue(const std::optional<Json>& v) { return !v || v->is_null(); }
inline OrderedJson EncodeValue(const std::optional<Json>& v) {
  return v ? OrderedJson(*v) : nullptr;
}

// Every other value: kit::json's decoders (records through their DecodeJson).
template <class T>
kit::Status DecodeValue(const Json& j, T& out, std::string_view path) {
  return kit::json::Decode(j, out, path);
}

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else {
    return false;  // a nested record has no empty form
  }
}

// Records are written by their ToJson, found by argument-dependent lookup.
template <class T>
OrderedJson EncodeValue(const T& v) {
  if constexpr (std::same_as<T, std::string> || std::is_arithmetic_v<T>) {
    return OrderedJson(v);
  } else if constexpr (requires { v.has_value(); }) {
    if (!v) return nullptr;
    return EncodeValue(*v);
  } else if constexpr (requires {
                         v.begin();
                         v.end();
                       }) {
    OrderedJson a = OrderedJson::array();
    for (const auto& e : v) a.push_back(EncodeValue(e));
    return a;
  } else {
    return ToJson(v);
  }
}

// ---- rows ----

template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Value = T;
};

// The row of the member `M` under `key`.
template <auto M>
Row<typename MemberOf<decltype(M)>::Record> Field(std::string_view key, uint32_t flags = kAlways) {
  using R = typename MemberOf<decltype(M)>::Record;
  Row<R> row;
  row.key = key;
  row.flags = flags;
  row.decode = [](const Json& j, R& r, std::string_view path) {
    return DecodeValue(j, r.*M, path);
  };
  row.is_empty = [](const R& r) { return IsEmptyValue(r.*M); };
  row.encode = [](const R& r) { return EncodeValue(r.*M); };
  return row;
}

// ---- records ----

template <class R>
kit::Status DecodeRecord(const Table<R>& rows, const Json& j, R& out, std::string_view path) {
  kit::json::RecordReader reader(j, path);
  for (const Row<R>& row : rows) {
    if (const Json* v = reader.Find(row.key)) {
      reader.Note(row.decode(*v, out, kit::json::detail::JoinPath(path, row.key)));
    }
  }
  return reader.Finish();
}

template <class R>
OrderedJson EncodeRecord(const Table<R>& rows, const R& v) {
  OrderedJson o = OrderedJson::object();
  for (const Row<R>& row : rows) {
    if ((row.flags & kOmitEmpty) && row.is_empty(v)) continue;
    o[std::string(row.key)] = row.encode(v);
  }
  return o;
}

}  // namespace app::record

/*
 * Walks record tables, reads numbers without losing precision and collects decoding errors.
 * ReadDocument turns text into a Json tree; DecodeRows matches an object's keys against a Table,
 * and each Row fills its member by byte offset, while EncodeRows uses the same rows in the other
 * direction. Wrong kinds and unknown keys are remembered in the Decoder, and a failed status stops
 * the walk. A successful status from one step therefore does not prove the value good; Finish has
 * to be asked.
 */
#include "pelorix/option/codec.h"

#include <charconv>
#include <cmath>

#include "kit/json/decode.h"
#include "kit/json/json.h"
#include "kit/text/quote.h"
#include "kit/text/text.h"

namespace pelorix::option {

const DecodeContext& Decoder::ctx() const {
  static const DecodeContext kEmpty;
  return ctx_ ? *ctx_ : kEmpty;
}

void Decoder::Remember(kit::Error err) {
  if (first_.Empty()) first_ = std::move(err);
}

// Returns success on purpose: KIT_TRY in the caller then carries on with the next key, and the
// error surfaces in Finish. A number is quoted with its text, as in "number 1.5 into field port of
// type uint16".
kit::Status Decoder::TypeError(const Json& value, std::string_view type) {
  std::string what(KindName(value));
  if (IsNumber(value)) what += " " + JsonText(value);
  if (field.empty()) {
    Remember(kit::Errorf("json: cannot unmarshal {} into value of type {}", what, type));
  } else {
    Remember(kit::Errorf("json: cannot unmarshal {} into field {} of type {}", what, field, type));
  }
  return kit::Ok();
}

void Decoder::UnknownField(std::string_view key) {
  if (strict_) Remember(UnknownFieldError(key));
}

kit::Status Decoder::Finish(const kit::Status& ending) const {
  if (!ending) return ending;
  if (!first_.Empty()) return kit::Fail(first_);
  return kit::Ok();
}

Table::Table(std::initializer_list<std::vector<Row>> parts) {
  for (const auto& p : parts) rows.insert(rows.end(), p.begin(), p.end());
}

const Row* Table::Find(std::string_view key) const {
  const Row* folded = nullptr;
  for (const auto& row : rows) {
    if (row.key == key) return &row;
    // Kept only as a fallback, because a later row may still match exactly. Among several folded
    // matches the first row wins.
    if (!folded && EqualFoldAscii(row.key, key)) folded = &row;
  }
  return folded;
}

kit::Status Row::EncodeAt(const void* record, Json& out) const {
  // The record must be of the type the row was built for, as offset and ops are applied without a
  // type check.
  const void* v = static_cast<const char*>(record) + offset;
  if (!(flags & kAlways) && ops->is_empty(v)) return kit::Ok();
  Json child;
  KIT_TRY(ops->encode(v, child));
  out[std::string(key)] = std::move(child);
  return kit::Ok();
}

std::vector<Row> EmbedRows(const Table& embedded, size_t offset) {
  // Works on a copy, since the embedded record's table is shared. A member at offset 8 in a record
  // embedded at 40 ends up at 48.
  std::vector<Row> rows = embedded.rows;
  for (Row& row : rows) row.offset += offset;
  return rows;
}

bool KeyListed(const void* exclude, std::string_view key) {
  for (std::string_view x : *static_cast<const std::initializer_list<std::string_view>*>(exclude)) {
    if (x == key) return true;
  }
  return false;
}

kit::Status DecodeRows(const Table& table, const Json& j, void* record, Decoder& d, SkipKey skip,
                       const void* skip_arg) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    // Tested before the lookup, so a skipped key is not reported as unknown even in a strict pass.
    if (skip && skip(skip_arg, key)) continue;
    const Row* row = table.Find(key);
    if (!row) {
      d.UnknownField(key);
      continue;
    }
    // Views the table's key, so messages show the declared spelling whatever case the document
    // used.
    d.field = row->key;
    KIT_TRY(row->DecodeAt(it.value(), record, d));
  }
  return kit::Ok();
}

kit::Status EncodeRows(const Table& table, const void* record, Json& out) {
  // An object that already has members keeps them and gains the rows; anything else is replaced,
  // so a record with no rows to write still gives {}.
  if (!out.is_object()) out = Json::object();
  for (const auto& row : table.rows) KIT_TRY(row.EncodeAt(record, out));
  return kit::Ok();
}

bool RowsAreEmpty(const Table& table, const void* record, std::string_view except) {
  for (const auto& row : table.rows) {
    if (!except.empty() && row.key == except) continue;
    if (!row.EmptyAt(record)) return false;
  }
  return true;
}

kit::Error UnknownFieldError(std::string_view key) {
  return kit::Error("json: unknown field " + kit::text::Quote(key));
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return kit::text::EqualFoldAscii(a, b);
}

bool IsNumber(const Json& j) { return kit::json::IsNumber(j); }

std::string KindName(const Json& j) { return kit::json::detail::KindName(j); }

namespace {

// An integer literal: optional "-", digits only.
bool IsIntegerLiteral(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<double> IntegralDouble(const Json& j) {
  auto v = kit::json::NumberValue(j);
  if (!v || !std::isfinite(*v) || std::trunc(*v) != *v) return std::nullopt;
  return v;
}

}  // namespace

// Goes from the most exact source to the least: a stored integer, the digits of a raw number, then
// a double. Doubles hold every integer only up to 2^53, so 9007199254740993 would lose its last
// digit there. "1080.0" is no integer literal and takes the double path.
std::optional<int64_t> IntegerValue(const Json& j) {
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (kit::json::IsRawNumber(j)) {
    auto text = kit::json::NumberText(j);
    if (text && IsIntegerLiteral(*text)) {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
      // Must not fall through to the double path: -9223372036854775809 would round to -2^63 there
      // and pass the range test.
      if (ec != std::errc() || p != text->data() + text->size()) return std::nullopt;
      return v;
    }
  }
  auto d = IntegralDouble(j);
  // Both bounds are exact as doubles. The upper one is excluded because 2^63 does not fit, and
  // 2^63 - 1 has no double of its own.
  if (!d || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(*d);
}

std::optional<uint64_t> UnsignedValue(const Json& j) {
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  if (kit::json::IsRawNumber(j)) {
    auto text = kit::json::NumberText(j);
    if (text && IsIntegerLiteral(*text)) {
      if ((*text)[0] == '-') {
        // from_chars takes no minus sign for unsigned types, so negatives are settled here: "-0"
        // is zero, while "-5" has a character outside the set and fails.
        if (text->find_first_not_of("-0") != std::string::npos) return std::nullopt;
        return 0;
      }
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
      if (ec != std::errc() || p != text->data() + text->size()) return std::nullopt;
      return v;
    }
  }
  auto d = IntegralDouble(j);
  if (!d || *d < 0 || *d >= 18446744073709551616.0) return std::nullopt;
  return static_cast<uint64_t>(*d);
}

std::optional<double> FloatValue(const Json& j) { return kit::json::NumberValue(j); }

std::string JsonText(const Json& j) { return kit::json::Write(j); }

std::string IntegerTypeName(bool is_signed, int bits) {
  return (is_signed ? "int" : "uint") + std::to_string(bits);
}

kit::Status Codec<bool>::Decode(const Json& j, bool& out, Decoder& d) {
  // null counts as absent and leaves `out` as it was.
  if (j.is_null()) return kit::Ok();
  if (!j.is_boolean()) return d.TypeError(j, "bool");
  out = j.get<bool>();
  return kit::Ok();
}

kit::Status Codec<std::string>::Decode(const Json& j, std::string& out, Decoder& d) {
  if (j.is_null()) return kit::Ok();
  if (!j.is_string()) return d.TypeError(j, "string");
  out = j.get_ref<const std::string&>();
  return kit::Ok();
}

const Json* FindKey(const Json& object, std::string_view key) {
  const Json* found = nullptr;
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // No early return, so the last match wins; unlike Table::Find, an exact spelling gets no
    // preference. The pointer refers into `object`.
    if (EqualFoldAscii(it.key(), key)) found = &it.value();
  }
  return found;
}

kit::Status ReadSwitchKey(const Json& object, std::string_view key, std::string& out) {
  if (!object.is_object()) {
    return kit::Fail(
        kit::Errorf("json: cannot unmarshal {} into value of type object", KindName(object)));
  }
  const Json* v = FindKey(object, key);
  // A missing or null key succeeds without touching `out`, so the caller's initial value stands.
  if (!v || v->is_null()) return kit::Ok();
  if (!v->is_string()) {
    return kit::Fail(
        kit::Errorf("json: cannot unmarshal {} into field {} of type string", KindName(*v), key));
  }
  out = v->get<std::string>();
  return kit::Ok();
}

kit::Result<Json> ReadDocument(std::string_view text, bool* trailing) {
  if (trailing) *trailing = false;
  // keep_numbers preserves the digits that IntegerValue and UnsignedValue read later.
  auto strict = kit::json::ReadOrdered(text, {.strict = true, .keep_numbers = true});
  if (strict) return std::move(*strict);
  // Text after the first value is ignored; only a document that reads without it is taken.
  auto lenient = kit::json::ReadOrdered(text, {.strict = false, .keep_numbers = true});
  // When both readings fail, the error of the strict one is reported.
  if (!lenient) return kit::Fail(strict.error());
  if (trailing) *trailing = true;
  return std::move(*lenient);
}

std::string WriteDocument(const Json& j) { return kit::json::Write(j); }

}  // namespace pelorix::option

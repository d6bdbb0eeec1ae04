// The generic JSON codec of the option records.
//
// Every value type has a Codec<T> with Decode, Encode and IsEmpty. A plain record declares a
// table of rows (JSON key, member, flags) with PELORIX_OPTION_RECORD; embedded records put
// their rows into the embedding record's table in order. Records with rules of their own
// specialise Codec<T>. The same tables encode.
//
// Decoding runs in passes (Decoder). A pass is strict (unknown keys are errors) or lenient.
// An unknown key or a value of the wrong JSON kind is remembered (the first one wins) and
// decoding goes on; an error returned by a codec ends the pass at once. Finish() gives the
// ending error, else the remembered one, else success.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "kit/base/error.h"

namespace pelorix::experimental::deprecated {
class Manager;
}
namespace pelorix::log {
class ContextLogger;
}

namespace pelorix::option {

using Json = nlohmann::ordered_json;

class InboundOptionsRegistry;
class OutboundOptionsRegistry;
class EndpointOptionsRegistry;
class ServiceOptionsRegistry;
class DNSTransportOptionsRegistry;
struct LegacyDNSFakeIPOptions;

// What decoding needs from its surroundings: the options registries of the typed objects, the
// receiver of deprecation notes and a logger (all may be absent).
struct DecodeContext {
  const InboundOptionsRegistry* inbound = nullptr;
  const OutboundOptionsRegistry* outbound = nullptr;
  const EndpointOptionsRegistry* endpoint = nullptr;
  const ServiceOptionsRegistry* service = nullptr;
  const DNSTransportOptionsRegistry* dns_transport = nullptr;
  experimental::deprecated::Manager* deprecated = nullptr;
  std::shared_ptr<log::ContextLogger> logger;
  // The enabled legacy "dns"."fakeip" block, while the "dns" section is decoded.
  const LegacyDNSFakeIPOptions* legacy_fakeip = nullptr;
};

// One decoding pass.
class Decoder {
 public:
  Decoder(const DecodeContext* ctx, bool strict) : ctx_(ctx), strict_(strict) {}

  bool strict() const { return strict_; }
  const DecodeContext& ctx() const;
  const DecodeContext* ctx_ptr() const { return ctx_; }

  // Remembers `err` unless an earlier error was remembered.
  void Remember(kit::Error err);
  // Remembers a wrong-kind error for the value; decoding goes on.
  kit::Status TypeError(const Json& value, std::string_view type);
  // Remembers `json: unknown field "key"` in a strict pass.
  void UnknownField(std::string_view key);
  // The ending error, else the remembered one, else success.
  kit::Status Finish(const kit::Status& ending) const;

  bool HasError() const { return !first_.Empty(); }
  // The key being decoded, for messages.
  std::string_view field;

 private:
  const DecodeContext* ctx_;
  bool strict_;
  kit::Error first_;
};

// "json: unknown field \"k\"".
kit::Error UnknownFieldError(std::string_view key);
// "string", "number", "object", "array", "bool", "null".
std::string KindName(const Json& j);
bool IsNumber(const Json& j);
// The number's value when it is integral and fits; raw numbers are read from their text, so
// 64-bit values keep full precision.
std::optional<int64_t> IntegerValue(const Json& j);
std::optional<uint64_t> UnsignedValue(const Json& j);
std::optional<double> FloatValue(const Json& j);
// The JSON text of a value, as written compactly.
std::string JsonText(const Json& j);

template <class T, class Enable = void>
struct Codec;

// Runs `fn(decoder)` as a pass of its own and returns what the pass ends with.
template <class Fn>
kit::Status SubPass(const DecodeContext* ctx, bool strict, Fn&& fn) {
  Decoder d(ctx, strict);
  kit::Status st = fn(d);
  return d.Finish(st);
}

// Decodes `j` into `out` in a pass of its own.
template <class T>
kit::Status DecodeValue(const Json& j, T& out, const DecodeContext* ctx, bool strict) {
  return SubPass(ctx, strict, [&](Decoder& d) { return Codec<T>::Decode(j, out, d); });
}

template <class T>
kit::Result<Json> EncodeValue(const T& v) {
  Json out;
  KIT_TRY(Codec<T>::Encode(v, out));
  return out;
}

// ---- Records ----

enum RowFlags : uint32_t {
  kOmitEmpty = 0,
  kAlways = 1,  // written even when empty
};

// What a row does with a value of its type, shared by every row of that type. Rows reach
// their member by offset, so a table costs no code per field beyond these few functions per
// value type.
struct ValueOps {
  // Decodes into the member; a repeated key keeps its last value.
  kit::Status (*decode)(const Json&, void*, Decoder&);
  kit::Status (*encode)(const void*, Json&);
  bool (*is_empty)(const void*);
};

template <class T>
struct ValueOpsOf {
  static kit::Status Decode(const Json& j, void* p, Decoder& d) {
    T& v = *static_cast<T*>(p);
    if (!j.is_null()) v = T{};
    return Codec<T>::Decode(j, v, d);
  }
  static kit::Status Encode(const void* p, Json& out) {
    return Codec<T>::Encode(*static_cast<const T*>(p), out);
  }
  static bool IsEmpty(const void* p) { return Codec<T>::IsEmpty(*static_cast<const T*>(p)); }
  static constexpr ValueOps kOps{&Decode, &Encode, &IsEmpty};
};

// One key of a record: where its member lies in the record and how its value is read and
// written.
struct Row {
  std::string_view key;
  uint32_t flags = kOmitEmpty;
  size_t offset = 0;
  const ValueOps* ops = nullptr;

  kit::Status DecodeAt(const Json& j, void* record, Decoder& d) const {
    return ops->decode(j, static_cast<char*>(record) + offset, d);
  }
  // Adds the key to the object unless the value is empty (and not kAlways).
  kit::Status EncodeAt(const void* record, Json& out) const;
  bool EmptyAt(const void* record) const {
    return ops->is_empty(static_cast<const char*>(record) + offset);
  }

  template <class R>
  kit::Status decode(const Json& j, R& r, Decoder& d) const {
    return DecodeAt(j, &r, d);
  }
  template <class R>
  kit::Status encode(const R& r, Json& out) const {
    return EncodeAt(&r, out);
  }
  template <class R>
  bool is_empty(const R& r) const {
    return EmptyAt(&r);
  }
};

struct Table {
  Table(std::initializer_list<std::vector<Row>> parts);
  // The row whose key equals `key` without regard to ASCII case, an exact match preferred.
  const Row* Find(std::string_view key) const;
  std::vector<Row> rows;
};

// Specialised (declared) for every plain record by PELORIX_OPTION_RECORD_DECL.
template <class R>
struct RecordTable;

template <class R>
concept PlainRecord = requires {
  RecordTable<R>::Get();
};

bool EqualFoldAscii(std::string_view a, std::string_view b);

template <class T>
bool IsEmptyValue(const T& v) {
  return Codec<T>::IsEmpty(v);
}

// The offset of a member within its record, read off storage that is never constructed.
template <class R, class T>
size_t MemberOffset(T R::*member) {
  union Probe {
    Probe() {}
    ~Probe() {}
    R record;
    unsigned char byte;
  } probe;
  return static_cast<size_t>(reinterpret_cast<const unsigned char*>(&(probe.record.*member)) -
                             reinterpret_cast<const unsigned char*>(&probe.record));
}

template <class R, class T>
std::vector<Row> Field(std::string_view key, T R::*member, uint32_t flags = kOmitEmpty) {
  return {Row{key, flags, MemberOffset(member), &ValueOpsOf<T>::kOps}};
}

// `rows` moved by `offset`: the rows of a record embedded at that offset.
std::vector<Row> EmbedRows(const Table& embedded, size_t offset);

// The rows of the embedded record E at `member`, in E's order.
template <class R, class E>
std::vector<Row> Embed(E R::*member) {
  return EmbedRows(RecordTable<E>::Get(), MemberOffset(member));
}

// Decodes the members of the object `j` into the record at `record` through `table`. Keys for
// which `skip(skip_arg, key)` is true are passed over.
using SkipKey = bool (*)(const void* skip_arg, std::string_view key);
kit::Status DecodeRows(const Table& table, const Json& j, void* record, Decoder& d,
                       SkipKey skip = nullptr, const void* skip_arg = nullptr);
// True when `key` is one of the list at `exclude` (a std::initializer_list<std::string_view>).
bool KeyListed(const void* exclude, std::string_view key);
kit::Status EncodeRows(const Table& table, const void* record, Json& out);
bool RowsAreEmpty(const Table& table, const void* record, std::string_view except = {});

template <class R>
kit::Status AfterRecord(R& out, Decoder& d) {
  if constexpr (requires(R & r, Decoder & dd) { RecordTable<R>::After(r, dd); }) {
    if (!d.HasError()) return RecordTable<R>::After(out, d);
  }
  return kit::Ok();
}

// Decodes the object `j` into the plain record `out` through its table. Keys in `exclude` are
// skipped (compared exactly). A non-object is a wrong-kind error; null changes nothing.
template <class R>
kit::Status DecodeRecord(const Json& j, R& out, Decoder& d,
                         std::initializer_list<std::string_view> exclude = {}) {
  if (j.is_null()) return kit::Ok();
  if (!j.is_object()) return d.TypeError(j, "object");
  KIT_TRY(DecodeRows(RecordTable<R>::Get(), j, &out, d, exclude.size() ? &KeyListed : nullptr,
                     &exclude));
  return AfterRecord(out, d);
}

template <class R>
kit::Status EncodeRecord(const R& v, Json& out) {
  return EncodeRows(RecordTable<R>::Get(), &v, out);
}

// True when every keyed row of the record is empty.
template <class R>
bool RecordIsZero(const R& v) {
  return RowsAreEmpty(RecordTable<R>::Get(), &v);
}

template <PlainRecord R>
struct Codec<R> {
  static kit::Status Decode(const Json& j, R& out, Decoder& d) { return DecodeRecord(j, out, d); }
  static kit::Status Encode(const R& v, Json& out) { return EncodeRecord(v, out); }
  // A nested record is always written, as its JSON form has no empty state.
  static bool IsEmpty(const R&) { return false; }
};

// Declares the table of record R (in a header).
#define PELORIX_OPTION_RECORD_DECL(R)                \
  template <>                                        \
  struct RecordTable<R> {                            \
    static const ::pelorix::option::Table& Get(); \
  }
// Same, with a check run after the record was decoded: `static kit::Status After(R&, Decoder&)`.
#define PELORIX_OPTION_RECORD_DECL_AFTER(R)                    \
  template <>                                                  \
  struct RecordTable<R> {                                      \
    static const ::pelorix::option::Table& Get();              \
    static kit::Status After(R&, ::pelorix::option::Decoder&); \
  }
// Defines the table of record R (in a .cpp): rows made with FIELD(key, member[, flags]) and
// EMBED(member), in order.
#define PELORIX_OPTION_RECORD(R, ...)                            \
  const ::pelorix::option::Table& RecordTable<R>::Get() {        \
    using Self [[maybe_unused]] = R;                             \
    static const ::pelorix::option::Table table{__VA_ARGS__};    \
    return table;                                                \
  }
#define FIELD(key, member, ...) ::pelorix::option::Field(key, &Self::member, ##__VA_ARGS__)
#define EMBED(member) ::pelorix::option::Embed(&Self::member)

// ---- Scalars ----

template <>
struct Codec<bool> {
  static kit::Status Decode(const Json& j, bool& out, Decoder& d);
  static kit::Status Encode(bool v, Json& out) {
    out = v;
    return kit::Ok();
  }
  static bool IsEmpty(bool v) { return !v; }
};

template <>
struct Codec<std::string> {
  static kit::Status Decode(const Json& j, std::string& out, Decoder& d);
  static kit::Status Encode(const std::string& v, Json& out) {
    out = v;
    return kit::Ok();
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

std::string IntegerTypeName(bool is_signed, int bits);

// Integers take JSON integers and integral numbers within range ("1080.0"); fractions,
// negatives in unsigned fields and out-of-range values are wrong-kind errors.
template <std::integral T>
requires(!std::same_as<T, bool>) struct Codec<T> {
  static kit::Status Decode(const Json& j, T& out, Decoder& d) {
    if (j.is_null()) return kit::Ok();
    if (!IsNumber(j)) return d.TypeError(j, IntegerTypeName(std::is_signed_v<T>, 8 * sizeof(T)));
    if constexpr (std::is_signed_v<T>) {
      auto v = IntegerValue(j);
      if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
        return d.TypeError(j, IntegerTypeName(true, 8 * sizeof(T)));
      }
      out = static_cast<T>(*v);
    } else {
      auto v = UnsignedValue(j);
      if (!v || *v > std::numeric_limits<T>::max()) {
        return d.TypeError(j, IntegerTypeName(false, 8 * sizeof(T)));
      }
      out = static_cast<T>(*v);
    }
    return kit::Ok();
  }
  static kit::Status Encode(T v, Json& out) {
    out = v;
    return kit::Ok();
  }
  static bool IsEmpty(T v) { return v == 0; }
};

// ---- Containers ----

// Absent (nullopt) differs from a present zero; null makes it absent.
template <class T>
struct Codec<std::optional<T>> {
  static kit::Status Decode(const Json& j, std::optional<T>& out, Decoder& d) {
    if (j.is_null()) {
      out.reset();
      return kit::Ok();
    }
    out.emplace();
    return Codec<T>::Decode(j, *out, d);
  }
  static kit::Status Encode(const std::optional<T>& v, Json& out) {
    if (!v) {
      out = nullptr;
      return kit::Ok();
    }
    return Codec<T>::Encode(*v, out);
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
};

// A plain JSON array.
template <class T>
struct Codec<std::vector<T>> {
  static kit::Status Decode(const Json& j, std::vector<T>& out, Decoder& d) {
    out.clear();
    if (j.is_null()) return kit::Ok();
    if (!j.is_array()) return d.TypeError(j, "array");
    out.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) KIT_TRY(Codec<T>::Decode(j[i], out[i], d));
    return kit::Ok();
  }
  static kit::Status Encode(const std::vector<T>& v, Json& out) {
    out = Json::array();
    for (const auto& e : v) {
      Json child;
      KIT_TRY(Codec<T>::Encode(e, child));
      out.push_back(std::move(child));
    }
    return kit::Ok();
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
};

// A JSON object with string keys; insertion order is kept for encoding.
template <class T>
struct Codec<std::vector<std::pair<std::string, T>>> {
  using V = std::vector<std::pair<std::string, T>>;
  static kit::Status Decode(const Json& j, V& out, Decoder& d) {
    out.clear();
    if (j.is_null()) return kit::Ok();
    if (!j.is_object()) return d.TypeError(j, "object");
    for (auto it = j.begin(); it != j.end(); ++it) {
      out.emplace_back(it.key(), T{});
      KIT_TRY(Codec<T>::Decode(it.value(), out.back().second, d));
    }
    return kit::Ok();
  }
  static kit::Status Encode(const V& v, Json& out) {
    out = Json::object();
    for (const auto& [k, e] : v) {
      Json child;
      KIT_TRY(Codec<T>::Encode(e, child));
      out[k] = std::move(child);
    }
    return kit::Ok();
  }
  static bool IsEmpty(const V& v) { return v.empty(); }
};

template <class T>
using ObjectMap = std::vector<std::pair<std::string, T>>;

// One bare element or an array of elements; each element is decoded in a strict pass of its
// own. null and [] give an empty list; one element encodes bare.
template <class T>
struct Listable : std::vector<T> {
  using std::vector<T>::vector;
  Listable() = default;
  Listable(std::vector<T> v) : std::vector<T>(std::move(v)) {}  // NOLINT
};

template <class T>
struct Codec<Listable<T>> {
  static kit::Status Decode(const Json& j, Listable<T>& out, Decoder& d) {
    out.clear();
    if (j.is_null()) return kit::Ok();
    const DecodeContext* ctx = d.ctx_ptr();
    auto single = [&](T& v) { return DecodeValue(j, v, ctx, true); };
    auto array = [&](std::vector<T>& v) { return DecodeValue(j, v, ctx, true); };
    if (!j.is_array()) {
      T v{};
      auto st = single(v);
      if (st) {
        out.push_back(std::move(v));
        return kit::Ok();
      }
      std::vector<T> list;
      auto st2 = array(list);
      if (st2) {
        out.assign(list.begin(), list.end());
        return kit::Ok();
      }
      return kit::Fail(kit::Join({st.error(), st2.error()}));
    }
    std::vector<T> list;
    auto st = array(list);
    if (st) {
      out.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
      return kit::Ok();
    }
    T v{};
    auto st1 = single(v);
    if (st1) {
      out.push_back(std::move(v));
      return kit::Ok();
    }
    return kit::Fail(kit::Join({st1.error(), st.error()}));
  }
  static kit::Status Encode(const Listable<T>& v, Json& out) {
    if (v.size() == 1) return Codec<T>::Encode(v[0], out);
    return Codec<std::vector<T>>::Encode(v, out);
  }
  static bool IsEmpty(const Listable<T>& v) { return v.empty(); }
};

// ---- Type-erased options records of typed objects ----

struct ListenOptions;

class AnyOptions {
 public:
  virtual ~AnyOptions() = default;
  // Decodes the object (without the exact keys in `exclude`) in a strict pass of its own.
  virtual kit::Status Decode(const Json& j, const DecodeContext* ctx,
                             std::initializer_list<std::string_view> exclude) = 0;
  virtual kit::Status Encode(Json& out) const = 0;
  virtual std::unique_ptr<AnyOptions> Clone() const = 0;
  virtual const std::type_info& Type() const = 0;
  virtual void* Get() = 0;
  virtual const void* Get() const = 0;
  // The embedded listen options, when the record has them.
  virtual const ListenOptions* Listen() const { return nullptr; }
};

// An owned options record with value semantics (copies are deep).
class OptionsBox {
 public:
  OptionsBox() = default;
  explicit OptionsBox(std::unique_ptr<AnyOptions> p) : p_(std::move(p)) {}
  OptionsBox(const OptionsBox& o) : p_(o.p_ ? o.p_->Clone() : nullptr) {}
  OptionsBox& operator=(const OptionsBox& o) {
    if (this != &o) p_ = o.p_ ? o.p_->Clone() : nullptr;
    return *this;
  }
  OptionsBox(OptionsBox&&) = default;
  OptionsBox& operator=(OptionsBox&&) = default;

  explicit operator bool() const { return p_ != nullptr; }
  AnyOptions* get() const { return p_.get(); }
  AnyOptions* operator->() const { return p_.get(); }

  // The record as T, or nullptr when it holds another type.
  template <class T>
  T* As() const {
    if (!p_ || p_->Type() != typeid(T)) return nullptr;
    return static_cast<T*>(p_->Get());
  }

 private:
  std::unique_ptr<AnyOptions> p_;
};

// Decodes a record of type T with the table's rules, honouring the excluded keys. Records
// with a codec of their own decode the whole object (they never see "type" or "tag" keys,
// which are removed before).
template <class T>
kit::Status DecodeExcluding(const Json& j, T& out, Decoder& d,
                            std::initializer_list<std::string_view> exclude) {
  if constexpr (PlainRecord<T>) {
    return DecodeRecord(j, out, d, exclude);
  } else {
    if (exclude.size() == 0 || !j.is_object()) return Codec<T>::Decode(j, out, d);
    Json copy = Json::object();
    for (auto it = j.begin(); it != j.end(); ++it) {
      bool skip = false;
      for (std::string_view x : exclude) skip = skip || x == it.key();
      if (!skip) copy[it.key()] = it.value();
    }
    return Codec<T>::Decode(copy, out, d);
  }
}

template <class T>
class OptionsOf final : public AnyOptions {
 public:
  kit::Status Decode(const Json& j, const DecodeContext* ctx,
                     std::initializer_list<std::string_view> exclude) override {
    return SubPass(ctx, true, [&](Decoder& d) { return DecodeExcluding(j, value, d, exclude); });
  }
  kit::Status Encode(Json& out) const override { return Codec<T>::Encode(value, out); }
  std::unique_ptr<AnyOptions> Clone() const override {
    auto c = std::make_unique<OptionsOf<T>>();
    c->value = value;
    return c;
  }
  const std::type_info& Type() const override { return typeid(T); }
  void* Get() override { return &value; }
  const void* Get() const override { return &value; }
  const ListenOptions* Listen() const override {
    if constexpr (requires(const T& t) { t.listen; }) {
      return &value.listen;
    } else {
      return nullptr;
    }
  }

  T value{};
};

template <class T>
std::unique_ptr<AnyOptions> MakeOptions() {
  return std::make_unique<OptionsOf<T>>();
}

// The value of the last key equal to `key` without regard to ASCII case, or nullptr.
const Json* FindKey(const Json& object, std::string_view key);
// Reads the string under `key` in a lenient pass of its own (the switch keys "type", "tag",
// "action", "format", "provider"): a non-object or a non-string value fails.
kit::Status ReadSwitchKey(const Json& object, std::string_view key, std::string& out);

// ---- Documents ----

// Reads a JSON document: one value; numbers keep their full precision; a duplicate key keeps
// its last value. `trailing` (when given) is set when non-blank text follows the value, which
// is otherwise ignored.
kit::Result<Json> ReadDocument(std::string_view text, bool* trailing = nullptr);
// Compact text of an encoded value.
std::string WriteDocument(const Json& j);

// Decodes a whole text into T in a strict pass.
template <class T>
kit::Status DecodeText(std::string_view text, T& out, const DecodeContext* ctx = nullptr,
                       bool strict = true) {
  KIT_ASSIGN_OR_RETURN(Json j, ReadDocument(text));
  return DecodeValue(j, out, ctx, strict);
}

template <class T>
kit::Result<std::string> EncodeText(const T& v) {
  KIT_ASSIGN_OR_RETURN(Json j, EncodeValue(v));
  return WriteDocument(j);
}

}  // namespace pelorix::option

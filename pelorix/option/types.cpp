/*
 * Converts configuration values between JSON and C++ types, with one Decode and Encode pair for
 * each type. Every Decode here takes null as success and, except for Bytes, leaves the target as
 * it was, so defaults survive; after that it checks the JSON kind, parses and assigns. Wrong kinds
 * are reported through KindError or, for addresses, prefixes and bytes, through the Decoder's own
 * TypeError. Encode often picks one spelling for a value, so the text written can differ from the
 * text read. NetworkList and header maps are stored compactly and expanded by their Build
 * functions when used.
 */
#include "pelorix/option/types.h"

#include <fmt/format.h>

#include "kit/dns/types.h"
#include "kit/text/base64.h"
#include "kit/text/number.h"
#include "kit/text/text.h"
#include "kit/time/duration.h"

namespace pelorix::option {

kit::Error KindError(const Json& j, std::string_view type) {
  return kit::Errorf("json: cannot unmarshal {} into value of type {}", KindName(j), type);
}

// ---- Duration ----

kit::Status Codec<Duration>::Decode(const Json& j, Duration& out, Decoder&) {
  if (j.is_null()) return kit::Ok();
  // A number carries no unit, so 300 is an error here; UDPTimeoutCompat is the type that reads it
  // as seconds.
  if (!j.is_string()) return kit::Fail(KindError(j, "string"));
  KIT_ASSIGN_OR_RETURN(out, kit::time::ParseDuration(j.get_ref<const std::string&>()));
  return kit::Ok();
}

kit::Status Codec<Duration>::Encode(Duration v, Json& out) {
  // The text is normalised: "1d" comes back as "24h0m0s" and "90s" as "1m30s".
  out = kit::time::FormatDuration(v);
  return kit::Ok();
}

kit::Status Codec<UDPTimeoutCompat>::Decode(const Json& j, UDPTimeoutCompat& out, Decoder& d) {
  if (j.is_null()) return kit::Ok();
  if (IsNumber(j)) {
    auto secs = IntegerValue(j);
    // Duration counts nanoseconds in 64 bits, so seconds are multiplied by 1000000000. The
    // division gives the largest whole number of seconds that still fits, 9223372036, and the
    // check has to come before the conversion to prevent overflow.
    if (secs && *secs <= INT64_MAX / 1000000000 && *secs >= INT64_MIN / 1000000000) {
      out.value = std::chrono::seconds(*secs);
      return kit::Ok();
    }
  }
  // Texts arrive here, but so do numbers refused above. For 1.5 the Duration codec then reports
  // that a number cannot be read as a string.
  return Codec<Duration>::Decode(j, out.value, d);
}

kit::Status Codec<UDPTimeoutCompat>::Encode(const UDPTimeoutCompat& v, Json& out) {
  return Codec<Duration>::Encode(v.value, out);
}

// ---- NetworkList ----

std::vector<std::string> NetworkList::Build() const {
  if (value.empty()) return {"tcp", "udp"};
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = value.find('\n', start);
    // With no break left, end is npos, and substr cuts the oversized length down to the rest of
    // the text. For "tcp\nudp" the first pass takes 0 to 3, and the second starts at 4 and takes
    // "udp".
    out.push_back(value.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

kit::Status Codec<NetworkList>::Decode(const Json& j, NetworkList& out, Decoder&) {
  if (j.is_null()) return kit::Ok();
  std::vector<std::string> names;
  if (j.is_array()) {
    for (const auto& e : j) {
      if (!e.is_string()) return kit::Fail(KindError(e, "string"));
      names.push_back(e.get<std::string>());
    }
  } else if (j.is_string()) {
    names.push_back(j.get<std::string>());
  } else {
    return kit::Fail(KindError(j, "string"));
  }
  // The names are joined in a local first, so an unknown one leaves out unchanged. An empty array
  // joins to an empty text, which Build expands to both networks, whereas the string "" is one
  // unknown name and fails. Order and duplicates are kept.
  std::string joined;
  for (const auto& n : names) {
    if (n != "tcp" && n != "udp") return kit::Fail(kit::Errorf("unknown network: {}", n));
    // A line break cannot occur in "tcp" or "udp", so Build splits the text back into exactly
    // these names.
    if (!joined.empty()) joined.push_back('\n');
    joined += n;
  }
  out.value = std::move(joined);
  return kit::Ok();
}

kit::Status Codec<NetworkList>::Encode(const NetworkList& v, Json& out) {
  auto names = v.Build();
  // A single name is written without an array, so ["tcp"] comes back as "tcp". An empty list
  // passes through Build and is written as both names.
  if (names.size() == 1) {
    out = names[0];
  } else {
    out = Json::array();
    for (auto& n : names) out.push_back(n);
  }
  return kit::Ok();
}

// ---- DomainStrategy ----

namespace {
// The position is the numeric value of DomainStrategy, so the order must follow the enum; a new
// strategy needs its name at the matching place.
constexpr std::string_view kDomainStrategyNames[] = {"", "prefer_ipv4", "prefer_ipv6", "ipv4_only",
                                                     "ipv6_only"};
}

std::string String(DomainStrategy s) {
  auto v = static_cast<size_t>(s);
  // A value outside the table is printed as its number instead of indexing past the end.
  if (v < std::size(kDomainStrategyNames)) return std::string(kDomainStrategyNames[v]);
  return std::to_string(v);
}

kit::Status Codec<DomainStrategy>::Decode(const Json& j, DomainStrategy& out, Decoder&) {
  if (j.is_null()) return kit::Ok();
  if (!j.is_string()) return kit::Fail(KindError(j, "string"));
  const auto& s = j.get_ref<const std::string&>();
  // Both spellings mean as-is, and Encode writes the empty one, so "as_is" comes back as "".
  if (s.empty() || s == "as_is") {
    out = DomainStrategy::kAsIs;
    return kit::Ok();
  }
  // Starts at 1 because the empty name in slot 0 was handled above. The comparison is exact, so
  // "IPv4_only" is refused.
  for (size_t i = 1; i < std::size(kDomainStrategyNames); ++i) {
    if (s == kDomainStrategyNames[i]) {
      out = static_cast<DomainStrategy>(i);
      return kit::Ok();
    }
  }
  return kit::Fail(kit::Errorf("unknown domain strategy: {}", s));
}

kit::Status Codec<DomainStrategy>::Encode(DomainStrategy v, Json& out) {
  auto i = static_cast<size_t>(v);
  // Unlike String, this fails on a value outside the table, since Decode could not read a bare
  // number back.
  if (i >= std::size(kDomainStrategyNames)) {
    return kit::Fail(kit::Errorf("unknown domain strategy: {}", i));
  }
  out = std::string(kDomainStrategyNames[i]);
  return kit::Ok();
}

// ---- DNSQueryType ----

namespace {
// The mnemonic of a type, or empty when the DNS library has none.
std::string TypeMnemonic(uint16_t t) {
  std::string name = kit::dns::TypeName(t);
  // A name made of "TYPE" and a number is only a placeholder and counts as no mnemonic. The size
  // test has to come first so that name[4] exists, and the digit test spares a real name that
  // merely begins with those letters.
  if (name.size() > 4 && name.compare(0, 4, "TYPE") == 0 && name[4] >= '0' && name[4] <= '9') {
    return {};
  }
  return name;
}
}  // namespace

std::string String(DNSQueryType t) {
  std::string name = TypeMnemonic(t.value);
  return name.empty() ? std::to_string(t.value) : name;
}

kit::Status Codec<DNSQueryType>::Decode(const Json& j, DNSQueryType& out, Decoder&) {
  if (j.is_null()) return kit::Ok();
  if (IsNumber(j)) {
    auto v = UnsignedValue(j);
    // The value must fit the 16-bit field; 70000 skips the assignment and reaches the common error
    // at the end.
    if (v && *v <= 65535) {
      out.value = static_cast<uint16_t>(*v);
      return kit::Ok();
    }
  } else if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    auto t = kit::dns::TypeFromName(s);
    // Turning the number back into its name makes the match exact. "aaaa" is refused even if the
    // lookup ignores case, because the mnemonic of 28 is "AAAA", and a "TYPE" placeholder is
    // refused because its mnemonic is empty.
    if (t && TypeMnemonic(*t) == s) {
      out.value = *t;
      return kit::Ok();
    }
  }
  return kit::Fail(kit::Errorf("unknown DNS query type: {}", JsonText(j)));
}

kit::Status Codec<DNSQueryType>::Encode(const DNSQueryType& v, Json& out) {
  std::string name = TypeMnemonic(v.value);
  // Types without a mnemonic stay numbers, so 65534 is written as 65534 while 28 becomes "AAAA".
  if (name.empty()) {
    out = v.value;
  } else {
    out = name;
  }
  return kit::Ok();
}

// ---- NetworkStrategy / InterfaceType ----

kit::Status Codec<NetworkStrategy>::Decode(const Json& j, NetworkStrategy& out, Decoder&) {
  if (j.is_null()) return kit::Ok();
  if (!j.is_string()) return kit::Fail(KindError(j, "string"));
  auto v = constant::ParseNetworkStrategy(j.get_ref<const std::string&>());
  if (!v) return kit::Fail(kit::Errorf("unknown network strategy: {}", j.get<std::string>()));
  out = *v;
  return kit::Ok();
}

kit::Status Codec<NetworkStrategy>::Encode(NetworkStrategy v, Json& out) {
  out = constant::String(v);
  return kit::Ok();
}

kit::Status Codec<InterfaceType>::Decode(const Json& j, InterfaceType& out, Decoder&) {
  if (j.is_null()) return kit::Ok();
  if (!j.is_string()) return kit::Fail(KindError(j, "string"));
  auto v = constant::ParseInterfaceType(j.get_ref<const std::string&>());
  if (!v) return kit::Fail(kit::Errorf("unknown interface type: {}", j.get<std::string>()));
  out = *v;
  return kit::Ok();
}

kit::Status Codec<InterfaceType>::Encode(InterfaceType v, Json& out) {
  out = constant::String(v);
  return kit::Ok();
}

// ---- FwMark ----

kit::Status Codec<FwMark>::Decode(const Json& j, FwMark& out, Decoder&) {
  if (j.is_null()) return kit::Ok();
  if (j.is_string()) {
    // Base 0 lets the prefix choose the base, and 32 limits the width: "0x2023" and "8227" are the
    // same mark, "0b11" is 3 and "017" is octal, 15.
    KIT_ASSIGN_OR_RETURN(uint64_t v,
                         kit::text::ParseUintBase(j.get_ref<const std::string&>(), 0, 32));
    out.value = static_cast<uint32_t>(v);
    return kit::Ok();
  }
  if (IsNumber(j)) {
    auto v = UnsignedValue(j);
    if (v && *v <= UINT32_MAX) {
      out.value = static_cast<uint32_t>(*v);
      return kit::Ok();
    }
  }
  // Numbers that are out of range end here as well, so the message can name a number as the wrong
  // kind although numbers are accepted in general.
  return kit::Fail(
      kit::Errorf("invalid number or string mark: {}", KindError(j, "string").Message()));
}

kit::Status Codec<FwMark>::Encode(const FwMark& v, Json& out) {
  out = fmt::format("0x{:x}", v.value);
  return kit::Ok();
}

// ---- Addresses ----

kit::Status Codec<Addr>::Decode(const Json& j, Addr& out, Decoder& d) {
  if (j.is_null()) return kit::Ok();
  if (!j.is_string()) return d.TypeError(j, "address");
  KIT_ASSIGN_OR_RETURN(out, kit::url::ParseAddr(j.get_ref<const std::string&>()));
  return kit::Ok();
}

kit::Status Codec<Addr>::Encode(const Addr& v, Json& out) {
  // An unset address is written as an empty string.
  out = v.IsValid() ? v.String() : std::string();
  return kit::Ok();
}

kit::Status Codec<Prefix>::Decode(const Json& j, Prefix& out, Decoder& d) {
  if (j.is_null()) return kit::Ok();
  if (!j.is_string()) return d.TypeError(j, "prefix");
  KIT_ASSIGN_OR_RETURN(out, kit::url::ParsePrefix(j.get_ref<const std::string&>()));
  return kit::Ok();
}

kit::Status Codec<Prefix>::Encode(const Prefix& v, Json& out) {
  out = v.IsValid() ? v.String() : std::string();
  return kit::Ok();
}

kit::Status Codec<Prefixable>::Decode(const Json& j, Prefixable& out, Decoder&) {
  if (j.is_null()) return kit::Ok();
  if (!j.is_string()) return kit::Fail(KindError(j, "string"));
  const auto& s = j.get_ref<const std::string&>();
  // The prefix form is tried first, so a text with a length keeps it; only a text that fails here
  // is tried as a bare address.
  auto prefix = kit::url::ParsePrefix(s);
  if (prefix) {
    out.value = *prefix;
    return kit::Ok();
  }
  auto addr = kit::url::ParseAddr(s);
  // When both attempts fail, the error of the prefix attempt is the one reported.
  if (!addr) return kit::Fail(prefix.error());
  Addr a = addr->WithZone("");
  out.value = Prefix(a, a.BitLen());
  return kit::Ok();
}

kit::Status Codec<Prefixable>::Encode(const Prefixable& v, Json& out) {
  // A prefix of one address is written without its length; Decode restores the full length when it
  // reads the bare address.
  if (v.value.IsSingleIP()) {
    out = v.value.addr().String();
  } else {
    out = v.value.IsValid() ? v.value.String() : std::string();
  }
  return kit::Ok();
}

// ---- Headers ----

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // A letter is raised only at the start or right after a hyphen and lowered elsewhere, so
    // "content-TYPE" becomes "Content-Type". Bytes outside the ASCII letters pass through
    // unchanged.
    upper = c == '-';
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<std::string>>> BuildHeaders(const HeaderMap& m) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [name, values] : m) {
    std::string key = CanonicalHeaderKey(name);
    // Compares canonical names, so "host" with "a" followed by "Host" with "b" and "c" gives one
    // "Host" entry with a, b, c. Entries keep the order in which each name first appeared.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == key; });
    if (it == out.end()) {
      out.emplace_back(key, std::vector<std::string>{});
      // Adding an entry may move the vector's storage and invalidates the old end iterator, so the
      // position is taken again.
      it = std::prev(out.end());
    }
    it->second.insert(it->second.end(), values.begin(), values.end());
  }
  return out;
}

// ---- MemorySize ----

namespace {
// Gives the number of bytes in a unit, or 0 for an unknown one, which works as a marker because no
// real unit is 0. Spaces around the unit and letter case are ignored, and units step by 1024, so "
// MB" gives 1048576 just like "m".
uint64_t MemoryUnit(std::string_view unit) {
  std::string u = kit::text::ToLowerAscii(kit::text::TrimSpace(unit));
  constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"b", 1},           {"k", 1ull << 10}, {"kb", 1ull << 10}, {"m", 1ull << 20},
      {"mb", 1ull << 20}, {"g", 1ull << 30}, {"gb", 1ull << 30}, {"t", 1ull << 40},
      {"tb", 1ull << 40}, {"p", 1ull << 50}, {"pb", 1ull << 50}, {"e", 1ull << 60},
      {"eb", 1ull << 60}};
  for (auto [name, size] : kUnits) {
    if (u == name) return size;
  }
  return 0;
}
}  // namespace

kit::Status Codec<MemorySize>::Decode(const Json& j, MemorySize& out, Decoder&) {
  if (j.is_null()) return kit::Ok();
  if (IsNumber(j)) {
    auto v = IntegerValue(j);
    if (!v) return kit::Fail(KindError(j, "int64"));
    // A unit size of 0 marks a value that came from a JSON number, and Encode then writes a number
    // again.
    out = MemorySize{static_cast<uint64_t>(*v), "", 0};
    return kit::Ok();
  }
  if (!j.is_string()) return kit::Fail(KindError(j, "string"));
  const auto& s = j.get_ref<const std::string&>();
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  // The text must begin with a digit, so "MB" fails here. Only whole numbers are read: in "1.5 MB"
  // the digits end after 1, and ".5 MB" is then refused as a unit.
  if (digits == 0) return kit::Fail(kit::Errorf("invalid format: {}", s));
  std::string number = s.substr(0, digits);
  auto n = kit::text::ParseUint(number);
  if (!n) return kit::Fail(kit::Wrapf(n.error(), "parse {}", number));
  std::string unit = s.substr(digits);
  uint64_t size = MemoryUnit(unit);
  // An empty unit is unknown too, so the string "512" fails; a size without a unit has to be a
  // JSON number.
  if (size == 0) return kit::Fail(kit::Errorf("unsupported unit: {}", unit));
  // The unit is stored untrimmed: "512 MB" gives the value 536870912, the unit " MB" with its
  // space and the size 1048576.
  out = MemorySize{*n * size, unit, size};
  return kit::Ok();
}

kit::Status Codec<MemorySize>::Encode(const MemorySize& v, Json& out) {
  if (v.unit_size == 0) {
    out = v.value;
  } else {
    // For "512 MB", 536870912 / 1048576 gives 512, and the stored unit brings back the original
    // spacing and case. Code that changes value alone should keep it a multiple of unit_size,
    // since the division drops a remainder.
    out = fmt::format("{}{}", v.value / v.unit_size, v.unit);
  }
  return kit::Ok();
}

// ---- Bytes ----

kit::Status Codec<Bytes>::Decode(const Json& j, Bytes& out, Decoder& d) {
  // Clearing comes before the null check, so null empties the bytes, unlike the other codecs here.
  // The array branch appends and relies on this too.
  out.data.clear();
  if (j.is_null()) return kit::Ok();
  if (j.is_string()) {
    KIT_ASSIGN_OR_RETURN(std::string raw,
                         kit::text::base64::Std.Decode(j.get_ref<const std::string&>()));
    out.data.assign(raw.begin(), raw.end());
    return kit::Ok();
  }
  if (!j.is_array()) return d.TypeError(j, "bytes");
  for (const auto& e : j) {
    // Elements that are not numbers become nullopt, so wrong kinds and values above 255 share one
    // error.
    auto v = IsNumber(e) ? UnsignedValue(e) : std::nullopt;
    if (!v || *v > 255) return d.TypeError(e, "uint8");
    out.data.push_back(static_cast<uint8_t>(*v));
  }
  return kit::Ok();
}

kit::Status Codec<Bytes>::Encode(const Bytes& v, Json& out) {
  out = kit::text::base64::Std.Encode(
      std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size()));
  return kit::Ok();
}

// These capitalised keys are the ones written, although "username" and "password" are accepted on
// input as well.
PELORIX_OPTION_RECORD(User, FIELD("Username", username), FIELD("Password", password))


}  // namespace pelorix::option

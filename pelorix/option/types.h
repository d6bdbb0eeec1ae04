// Value types of the configuration schema with their JSON forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/net/addr.h"
#include "kit/url/ip.h"
#include "pelorix/constant/constant.h"
#include "pelorix/option/codec.h"

namespace pelorix::option {

// "json: cannot unmarshal <kind> into value of type <type>", for codecs that end the pass.
kit::Error KindError(const Json& j, std::string_view type);

// A duration text ("1h30m", "1d"); a JSON number is refused. Encodes as "1h0m0s", "0s", ...
using Duration = std::chrono::nanoseconds;
template <>
struct Codec<Duration> {
  static kit::Status Decode(const Json& j, Duration& out, Decoder& d);
  static kit::Status Encode(Duration v, Json& out);
  static bool IsEmpty(Duration v) { return v.count() == 0; }
};

// Whole seconds as a number, or a duration text; encodes as a duration text.
struct UDPTimeoutCompat {
  Duration value{0};
  bool operator==(const UDPTimeoutCompat&) const = default;
};
template <>
struct Codec<UDPTimeoutCompat> {
  static kit::Status Decode(const Json& j, UDPTimeoutCompat& out, Decoder& d);
  static kit::Status Encode(const UDPTimeoutCompat& v, Json& out);
  static bool IsEmpty(const UDPTimeoutCompat& v) { return v.value.count() == 0; }
};

// "tcp" and/or "udp", one string or an array; stored joined by line breaks.
struct NetworkList {
  std::string value;
  // The stored names in order; an empty list gives "tcp" and "udp".
  std::vector<std::string> Build() const;
  bool operator==(const NetworkList&) const = default;
};
template <>
struct Codec<NetworkList> {
  static kit::Status Decode(const Json& j, NetworkList& out, Decoder& d);
  static kit::Status Encode(const NetworkList& v, Json& out);
  static bool IsEmpty(const NetworkList& v) { return v.value.empty(); }
};

enum class DomainStrategy : uint8_t {
  kAsIs = 0,
  kPreferIPv4 = 1,
  kPreferIPv6 = 2,
  kIPv4Only = 3,
  kIPv6Only = 4,
};
// "" for as-is, else "prefer_ipv4", ...
std::string String(DomainStrategy s);
template <>
struct Codec<DomainStrategy> {
  static kit::Status Decode(const Json& j, DomainStrategy& out, Decoder& d);
  static kit::Status Encode(DomainStrategy v, Json& out);
  static bool IsEmpty(DomainStrategy v) { return v == DomainStrategy::kAsIs; }
};

// A DNS record type: a number, or its mnemonic (exact letter case).
struct DNSQueryType {
  uint16_t value = 0;
  bool operator==(const DNSQueryType&) const = default;
};
// The mnemonic, else the decimal number.
std::string String(DNSQueryType t);
template <>
struct Codec<DNSQueryType> {
  static kit::Status Decode(const Json& j, DNSQueryType& out, Decoder& d);
  static kit::Status Encode(const DNSQueryType& v, Json& out);
  static bool IsEmpty(const DNSQueryType& v) { return v.value == 0; }
};

using NetworkStrategy = constant::NetworkStrategy;
using InterfaceType = constant::InterfaceType;
template <>
struct Codec<NetworkStrategy> {
  static kit::Status Decode(const Json& j, NetworkStrategy& out, Decoder& d);
  static kit::Status Encode(NetworkStrategy v, Json& out);
  static bool IsEmpty(NetworkStrategy v) { return v == NetworkStrategy::kDefault; }
};
template <>
struct Codec<InterfaceType> {
  static kit::Status Decode(const Json& j, InterfaceType& out, Decoder& d);
  static kit::Status Encode(InterfaceType v, Json& out);
  static bool IsEmpty(InterfaceType v) { return v == InterfaceType::kWIFI; }
};

// A routing mark: a number, or a string with an optional base prefix; encodes as "0x..".
struct FwMark {
  uint32_t value = 0;
  bool operator==(const FwMark&) const = default;
};
template <>
struct Codec<FwMark> {
  static kit::Status Decode(const Json& j, FwMark& out, Decoder& d);
  static kit::Status Encode(const FwMark& v, Json& out);
  static bool IsEmpty(const FwMark& v) { return v.value == 0; }
};

using Addr = kit::url::Addr;
using Prefix = kit::url::Prefix;
template <>
struct Codec<Addr> {
  static kit::Status Decode(const Json& j, Addr& out, Decoder& d);
  static kit::Status Encode(const Addr& v, Json& out);
  static bool IsEmpty(const Addr& v) { return !v.IsValid(); }
};
template <>
struct Codec<Prefix> {
  static kit::Status Decode(const Json& j, Prefix& out, Decoder& d);
  static kit::Status Encode(const Prefix& v, Json& out);
  static bool IsEmpty(const Prefix& v) { return !v.IsValid(); }
};

// A prefix, or a bare address meaning its single-address prefix (zone dropped).
struct Prefixable {
  Prefix value;
  bool operator==(const Prefixable&) const = default;
};
template <>
struct Codec<Prefixable> {
  static kit::Status Decode(const Json& j, Prefixable& out, Decoder& d);
  static kit::Status Encode(const Prefixable& v, Json& out);
  static bool IsEmpty(const Prefixable& v) { return !v.value.IsValid(); }
};

// Header name to values, in the order written.
using HeaderMap = ObjectMap<Listable<std::string>>;
// Names in canonical MIME form ("Content-Type"); values of names that become equal appended.
std::vector<std::pair<std::string, std::vector<std::string>>> BuildHeaders(const HeaderMap& m);
std::string CanonicalHeaderKey(std::string_view name);

// A byte count: a number, or digits and a unit ("512 MB"); a text is written back as given.
struct MemorySize {
  uint64_t value = 0;
  std::string unit;  // as written; empty when read from a number
  uint64_t unit_size = 0;
  bool operator==(const MemorySize&) const = default;
};
template <>
struct Codec<MemorySize> {
  static kit::Status Decode(const Json& j, MemorySize& out, Decoder& d);
  static kit::Status Encode(const MemorySize& v, Json& out);
  static bool IsEmpty(const MemorySize& v) { return v.value == 0 && v.unit.empty(); }
};

// Bytes: an array of numbers 0..255 or a base64 string; encodes as base64.
struct Bytes {
  std::vector<uint8_t> data;
  bool operator==(const Bytes&) const = default;
};
template <>
struct Codec<Bytes> {
  static kit::Status Decode(const Json& j, Bytes& out, Decoder& d);
  static kit::Status Encode(const Bytes& v, Json& out);
  static bool IsEmpty(const Bytes& v) { return v.data.empty(); }
};

// A user of an inbound: keys "Username" and "Password".
struct User {
  std::string username;
  std::string password;
  bool operator==(const User&) const = default;
};
PELORIX_OPTION_RECORD_DECL(User);

// A string map with plain values (objects of name to string).
using StringMap = ObjectMap<std::string>;

using kit::net::IsDomainName;

}  // namespace pelorix::option

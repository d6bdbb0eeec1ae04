// V2Ray transport, multiplex, UDP-over-TCP and TUN option records.
#pragma once

#include <optional>
#include <string>

#include "pelorix/option/shared.h"

namespace pelorix::option {

struct V2RayHTTPOptions {
  Listable<std::string> host;
  std::string path;
  std::string method;
  HeaderMap headers;
  Duration idle_timeout{0};
  Duration ping_timeout{0};
};
PELORIX_OPTION_RECORD_DECL(V2RayHTTPOptions);

struct V2RayWebsocketOptions {
  std::string path;
  HeaderMap headers;
  uint32_t max_early_data = 0;
  std::string early_data_header_name;
};
PELORIX_OPTION_RECORD_DECL(V2RayWebsocketOptions);

// Has no keys of its own, but still exists as a record so that "quic" passes through the same
// decode and encode path as the other transports.
struct V2RayQUICOptions {};
PELORIX_OPTION_RECORD_DECL(V2RayQUICOptions);

struct V2RayGRPCOptions {
  std::string service_name;
  Duration idle_timeout{0};
  Duration ping_timeout{0};
  bool permit_without_stream = false;
  bool force_lite = false;  // never read from the document
};
PELORIX_OPTION_RECORD_DECL(V2RayGRPCOptions);

struct V2RayHTTPUpgradeOptions {
  std::string host;
  std::string path;
  HeaderMap headers;
};
PELORIX_OPTION_RECORD_DECL(V2RayHTTPUpgradeOptions);

// "xhttp": made only by the sidecar engine's translation, not part of the documented schema.
// Ranges are "n" or "min-max"; empty means the transport's default.
struct V2RayXHTTPOptions {
  std::string host;
  std::string path;
  std::string mode;
  HeaderMap headers;
  std::string x_padding_bytes;
  bool no_grpc_header = false;
  std::string sc_max_each_post_bytes;
  std::string sc_min_posts_interval_ms;
};
PELORIX_OPTION_RECORD_DECL(V2RayXHTTPOptions);

// "type" selects the sub-record whose keys stand beside it.
struct V2RayTransportOptions {
  // Kept as written. The accepted texts are "http", "ws", "quic", "grpc", "httpupgrade" and
  // "xhttp"; "ws" is the one that differs from its member's name. Decode fills only the chosen
  // sub-record, and the others stay at their defaults.
  std::string type;
  V2RayHTTPOptions http;
  V2RayWebsocketOptions websocket;
  V2RayQUICOptions quic;
  V2RayGRPCOptions grpc;
  V2RayHTTPUpgradeOptions httpupgrade;
  V2RayXHTTPOptions xhttp;
};
// Declared by hand because the set of valid keys depends on the value of "type", which a fixed
// field table cannot express.
template <>
struct Codec<V2RayTransportOptions> {
  static kit::Status Decode(const Json& j, V2RayTransportOptions& out, Decoder& d);
  static kit::Status Encode(const V2RayTransportOptions& v, Json& out);
  // Even a default value is reported as non-empty, and Encode then fails on it because it has no
  // type.
  static bool IsEmpty(const V2RayTransportOptions&) { return false; }
};

struct BrutalOptions {
  bool enabled = false;
  int up_mbps = 0;
  int down_mbps = 0;
};
PELORIX_OPTION_RECORD_DECL(BrutalOptions);

struct OutboundMultiplexOptions {
  bool enabled = false;
  std::string protocol;
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
  bool padding = false;
  // Optional, so an absent "brutal" stays distinct from one that is present with zero rates.
  std::optional<BrutalOptions> brutal;
};
PELORIX_OPTION_RECORD_DECL(OutboundMultiplexOptions);

// A bare bool, or an object with "enabled" and "version" (read strictly).
struct UDPOverTCPOptions {
  bool enabled = false;
  // 0 when the configuration gave a bare bool. Both 0 and 2 are encoded as that bool, and other
  // versions as an object.
  uint8_t version = 0;
};
PELORIX_OPTION_RECORD_DECL(UDPOverTCPOptions);
// Replaces the general record codec so that a bare bool is accepted too; the record declaration
// above still supplies the fields for the object form. C++ requires this specialization to be
// declared before its first use.
template <>
struct Codec<UDPOverTCPOptions> {
  static kit::Status Decode(const Json& j, UDPOverTCPOptions& out, Decoder& d);
  static kit::Status Encode(const UDPOverTCPOptions& v, Json& out);
  // A disabled value is reported as non-empty too, so an explicit false is not mistaken for a
  // missing setting.
  static bool IsEmpty(const UDPOverTCPOptions&) { return false; }
};

struct HTTPProxyOptions {
  bool enabled = false;
  // Embedded in the field table, so its keys stand beside "enabled" and not inside a nested
  // object.
  ServerOptions server;
  Listable<std::string> bypass_domain;
  Listable<std::string> match_domain;
};
PELORIX_OPTION_RECORD_DECL(HTTPProxyOptions);

struct TunPlatformOptions {
  std::optional<HTTPProxyOptions> http_proxy;
};
PELORIX_OPTION_RECORD_DECL(TunPlatformOptions);

struct TunInboundOptions {
  std::string interface_name;
  uint32_t mtu = 0;
  // Takes one prefix or an array of them. Codec<Prefix> tries the text only as a prefix, without
  // the second attempt as a bare address that Prefixable makes.
  Listable<Prefix> address;
  bool auto_route = false;
  int iproute2_table_index = 0;
  int iproute2_rule_index = 0;
  bool auto_redirect = false;
  FwMark auto_redirect_input_mark;
  FwMark auto_redirect_output_mark;
  int auto_redirect_iproute2_fallback_rule_index = 0;
  Listable<Addr> loopback_address;
  bool strict_route = false;
  Listable<Prefix> route_address;
  // Plain texts, unlike route_address, so decoding does not parse them as prefixes.
  Listable<std::string> route_address_set;
  Listable<Prefix> route_exclude_address;
  Listable<std::string> route_exclude_address_set;
  Listable<std::string> include_interface;
  Listable<std::string> exclude_interface;
  Listable<uint32_t> include_uid;
  // Ranges stay unparsed text here; whoever uses them has to split and check them.
  Listable<std::string> include_uid_range;
  Listable<uint32_t> exclude_uid;
  Listable<std::string> exclude_uid_range;
  Listable<int> include_android_user;
  Listable<std::string> include_package;
  Listable<std::string> exclude_package;
  // Accepts whole seconds as well as a duration text: 300 and "5m" give the same value.
  UDPTimeoutCompat udp_timeout;
  std::string stack;
  std::optional<TunPlatformOptions> platform;
  // Embedded as well, so the shared inbound keys are read from the same object as the TUN keys.
  InboundOptions inbound_options;
  // Legacy fields, kept as decoded.
  bool gso = false;
  Listable<Prefix> inet4_address;
  Listable<Prefix> inet6_address;
  Listable<Prefix> inet4_route_address;
  Listable<Prefix> inet6_route_address;
  Listable<Prefix> inet4_route_exclude_address;
  Listable<Prefix> inet6_route_exclude_address;
  bool endpoint_independent_nat = false;
};
PELORIX_OPTION_RECORD_DECL(TunInboundOptions);

}  // namespace pelorix::option

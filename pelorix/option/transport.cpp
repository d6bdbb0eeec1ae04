/*
 * Ties the JSON keys of the transport, multiplex, UDP-over-TCP and TUN options to struct members,
 * and hand-writes the two codecs whose JSON shape a field table alone cannot describe. For a
 * transport, the "type" text picks one sub-record through WithTransport, which both directions
 * use, so decode and encode accept the same names. The type has to be read first, since it decides
 * which keys are known. UDP-over-TCP handles its short bool form itself and leaves the object form
 * to the field table.
 */
#include "pelorix/option/transport.h"

namespace pelorix::option {

// The quoted text is the key in the configuration and the second argument is the member, so
// changing a text changes what a configuration may contain.
PELORIX_OPTION_RECORD(V2RayHTTPOptions, FIELD("host", host), FIELD("path", path),
                      FIELD("method", method), FIELD("headers", headers),
                      FIELD("idle_timeout", idle_timeout), FIELD("ping_timeout", ping_timeout))
PELORIX_OPTION_RECORD(V2RayWebsocketOptions, FIELD("path", path), FIELD("headers", headers),
                      FIELD("max_early_data", max_early_data),
                      FIELD("early_data_header_name", early_data_header_name))
PELORIX_OPTION_RECORD(V2RayQUICOptions)
PELORIX_OPTION_RECORD(V2RayGRPCOptions, FIELD("service_name", service_name),
                      FIELD("idle_timeout", idle_timeout), FIELD("ping_timeout", ping_timeout),
                      FIELD("permit_without_stream", permit_without_stream))
PELORIX_OPTION_RECORD(V2RayHTTPUpgradeOptions, FIELD("host", host), FIELD("path", path),
                      FIELD("headers", headers))
PELORIX_OPTION_RECORD(V2RayXHTTPOptions, FIELD("host", host), FIELD("path", path),
                      FIELD("mode", mode), FIELD("headers", headers),
                      FIELD("x_padding_bytes", x_padding_bytes),
                      FIELD("no_grpc_header", no_grpc_header),
                      FIELD("sc_max_each_post_bytes", sc_max_each_post_bytes),
                      FIELD("sc_min_posts_interval_ms", sc_min_posts_interval_ms))
PELORIX_OPTION_RECORD(BrutalOptions, FIELD("enabled", enabled), FIELD("up_mbps", up_mbps),
                      FIELD("down_mbps", down_mbps))
PELORIX_OPTION_RECORD(OutboundMultiplexOptions, FIELD("enabled", enabled),
                      FIELD("protocol", protocol), FIELD("max_connections", max_connections),
                      FIELD("min_streams", min_streams), FIELD("max_streams", max_streams),
                      FIELD("padding", padding), FIELD("brutal", brutal))
PELORIX_OPTION_RECORD(UDPOverTCPOptions, FIELD("enabled", enabled), FIELD("version", version))
PELORIX_OPTION_RECORD(HTTPProxyOptions, FIELD("enabled", enabled), EMBED(server),
                      FIELD("bypass_domain", bypass_domain), FIELD("match_domain", match_domain))
PELORIX_OPTION_RECORD(TunPlatformOptions, FIELD("http_proxy", http_proxy))
PELORIX_OPTION_RECORD(
    TunInboundOptions, FIELD("interface_name", interface_name), FIELD("mtu", mtu),
    FIELD("address", address), FIELD("auto_route", auto_route),
    FIELD("iproute2_table_index", iproute2_table_index),
    FIELD("iproute2_rule_index", iproute2_rule_index), FIELD("auto_redirect", auto_redirect),
    FIELD("auto_redirect_input_mark", auto_redirect_input_mark),
    FIELD("auto_redirect_output_mark", auto_redirect_output_mark),
    FIELD("auto_redirect_iproute2_fallback_rule_index", auto_redirect_iproute2_fallback_rule_index),
    FIELD("loopback_address", loopback_address), FIELD("strict_route", strict_route),
    FIELD("route_address", route_address), FIELD("route_address_set", route_address_set),
    FIELD("route_exclude_address", route_exclude_address),
    FIELD("route_exclude_address_set", route_exclude_address_set),
    FIELD("include_interface", include_interface), FIELD("exclude_interface", exclude_interface),
    FIELD("include_uid", include_uid), FIELD("include_uid_range", include_uid_range),
    FIELD("exclude_uid", exclude_uid), FIELD("exclude_uid_range", exclude_uid_range),
    FIELD("include_android_user", include_android_user), FIELD("include_package", include_package),
    FIELD("exclude_package", exclude_package), FIELD("udp_timeout", udp_timeout),
    FIELD("stack", stack), FIELD("platform", platform), EMBED(inbound_options), FIELD("gso", gso),
    FIELD("inet4_address", inet4_address), FIELD("inet6_address", inet6_address),
    FIELD("inet4_route_address", inet4_route_address),
    FIELD("inet6_route_address", inet6_route_address),
    FIELD("inet4_route_exclude_address", inet4_route_exclude_address),
    FIELD("inet6_route_exclude_address", inet6_route_exclude_address),
    FIELD("endpoint_independent_nat", endpoint_independent_nat))

namespace {

// Calls fn with the one sub-record that type names. The sub-records have unrelated types, so fn
// must be a generic callable that returns kit::Status for each of them. Names match exactly, and
// an empty or unknown one gives an error without calling fn. A new transport needs a line here, or
// both Decode and Encode refuse it.
template <class Fn>
kit::Status WithTransport(V2RayTransportOptions& v, std::string_view type, Fn&& fn) {
  if (type == "http") return fn(v.http);
  if (type == "ws") return fn(v.websocket);
  if (type == "quic") return fn(v.quic);
  if (type == "grpc") return fn(v.grpc);
  if (type == "httpupgrade") return fn(v.httpupgrade);
  if (type == "xhttp") return fn(v.xhttp);
  return kit::Fail(kit::Errorf("unknown transport type: {}", type));
}

}  // namespace

kit::Status Codec<V2RayTransportOptions>::Decode(const Json& j, V2RayTransportOptions& out,
                                                 Decoder& d) {
  if (j.is_null()) return kit::Ok();
  // Clears sub-records left by an earlier decode; the null case returns before this and leaves out
  // as it was.
  out = V2RayTransportOptions{};
  KIT_TRY(ReadSwitchKey(j, "type", out.type));
  return WithTransport(out, out.type, [&](auto& record) {
    // {"type"} names a key that the sub-record has no field for but that must not count as
    // unknown. So {"type":"ws","path":"/x"} fills websocket.path, while the same path under "grpc"
    // is an error.
    return SubPass(d.ctx_ptr(), true,
                   [&](Decoder& inner) { return DecodeRecord(j, record, inner, {"type"}); });
  });
}

kit::Status Codec<V2RayTransportOptions>::Encode(const V2RayTransportOptions& v, Json& out) {
  if (v.type.empty()) return kit::Fail("missing transport type");
  out = Json::object();
  // The fields are then added to this same object, which puts them beside "type" rather than under
  // a nested key.
  out["type"] = v.type;
  // WithTransport takes a non-const reference, so the const input is copied to share the choice of
  // member with Decode.
  auto copy = v;
  return WithTransport(copy, v.type, [&](auto& record) { return EncodeRecord(record, out); });
}

kit::Status Codec<UDPOverTCPOptions>::Decode(const Json& j, UDPOverTCPOptions& out, Decoder& d) {
  if (j.is_null()) return kit::Ok();
  if (j.is_boolean()) {
    // A bare bool also sets version to 0, whatever out held before.
    out = UDPOverTCPOptions{j.get<bool>(), 0};
    return kit::Ok();
  }
  return SubPass(d.ctx_ptr(), true, [&](Decoder& inner) { return DecodeRecord(j, out, inner); });
}

kit::Status Codec<UDPOverTCPOptions>::Encode(const UDPOverTCPOptions& v, Json& out) {
  // These versions shrink to the bare bool: {"enabled":true,"version":2} is written as true and
  // reads back with version 0, while version 1 keeps the object form. The round trip keeps its
  // meaning only while users of version treat 0 like 2.
  if (v.version == 0 || v.version == 2) {
    out = v.enabled;
    return kit::Ok();
  }
  return EncodeRecord(v, out);
}

}  // namespace pelorix::option

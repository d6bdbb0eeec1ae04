/*
 * Binds the keys of the shared listen, dial, resolver and server records to their members through
 * row tables. The domain resolver also has its own codec, which chooses between a bare server tag
 * and an object and leaves the object form to the table.
 */
#include "pelorix/option/shared.h"

namespace pelorix::option {

// A key may differ from its member, as "sniff" does from sniff_enabled. A member without a row,
// such as udp_fragment_default in the listen and dial records, takes no part in decoding or
// encoding.
PELORIX_OPTION_RECORD(InboundOptions, FIELD("sniff", sniff_enabled),
                      FIELD("sniff_override_destination", sniff_override_destination),
                      FIELD("sniff_timeout", sniff_timeout),
                      FIELD("domain_strategy", domain_strategy),
                      FIELD("udp_disable_domain_unmapping", udp_disable_domain_unmapping),
                      FIELD("detour", detour))

PELORIX_OPTION_RECORD(ListenOptions, FIELD("listen", listen), FIELD("listen_port", listen_port),
                      FIELD("bind_interface", bind_interface), FIELD("routing_mark", routing_mark),
                      FIELD("reuse_addr", reuse_addr), FIELD("netns", netns),
                      FIELD("tcp_keep_alive", tcp_keep_alive),
                      FIELD("tcp_keep_alive_interval", tcp_keep_alive_interval),
                      FIELD("tcp_fast_open", tcp_fast_open),
                      FIELD("tcp_multi_path", tcp_multi_path), FIELD("udp_fragment", udp_fragment),
                      FIELD("udp_timeout", udp_timeout), FIELD("proxy_protocol", proxy_protocol),
                      FIELD("proxy_protocol_accept_no_header", proxy_protocol_accept_no_header),
                      EMBED(inbound_options))

PELORIX_OPTION_RECORD(DomainResolveOptions, FIELD("server", server), FIELD("strategy", strategy),
                      FIELD("disable_cache", disable_cache), FIELD("rewrite_ttl", rewrite_ttl),
                      FIELD("client_subnet", client_subnet))

PELORIX_OPTION_RECORD(
    DialerOptions, FIELD("detour", detour), FIELD("bind_interface", bind_interface),
    FIELD("inet4_bind_address", inet4_bind_address),
    FIELD("inet6_bind_address", inet6_bind_address), FIELD("protect_path", protect_path),
    FIELD("routing_mark", routing_mark), FIELD("reuse_addr", reuse_addr), FIELD("netns", netns),
    FIELD("connect_timeout", connect_timeout), FIELD("tcp_fast_open", tcp_fast_open),
    FIELD("tcp_multi_path", tcp_multi_path), FIELD("udp_fragment", udp_fragment),
    FIELD("domain_resolver", domain_resolver), FIELD("network_strategy", network_strategy),
    FIELD("network_type", network_type), FIELD("fallback_network_type", fallback_network_type),
    FIELD("fallback_delay", fallback_delay), FIELD("domain_strategy", domain_strategy))

PELORIX_OPTION_RECORD(ServerOptions, FIELD("server", server, kAlways),
                      FIELD("server_port", server_port, kAlways))

kit::Status Codec<DomainResolveOptions>::Decode(const Json& j, DomainResolveOptions& out,
                                                Decoder& d) {
  // Null leaves the value as it was.
  if (j.is_null()) return kit::Ok();
  if (j.is_string()) {
    // Resetting first keeps a strategy or TTL from an earlier value from staying beside the new
    // server.
    out = DomainResolveOptions{};
    out.server = j.get<std::string>();
    return kit::Ok();
  }
  // The object form is read leniently, in a pass of its own.
  KIT_TRY(SubPass(d.ctx_ptr(), false, [&](Decoder& inner) { return DecodeRecord(j, out, inner); }));
  // Checked after the pass, so a missing "server" and an explicitly empty one fail alike.
  if (out.server.empty()) return kit::Fail("empty domain_resolver.server");
  return kit::Ok();
}

kit::Status Codec<DomainResolveOptions>::Encode(const DomainResolveOptions& v, Json& out) {
  if (v.server.empty()) {
    out = Json::object();
    return kit::Ok();
  }
  // A string can carry only the server, so any other set option forces the object form. The
  // optionals are tested for presence, not value: rewrite_ttl 0 still gives an object, while
  // server "a" alone gives "a".
  bool bare =
      v.strategy == DomainStrategy::kAsIs && !v.disable_cache && !v.rewrite_ttl && !v.client_subnet;
  if (bare) {
    out = v.server;
    return kit::Ok();
  }
  // Goes to the table directly; encoding through the codec would lead back into this method.
  return EncodeRecord(v, out);
}

}  // namespace pelorix::option

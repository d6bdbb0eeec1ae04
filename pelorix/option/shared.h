// Records shared by many protocol records: listen, dial, domain resolver and server address.
#pragma once

#include <optional>
#include <string>

#include "pelorix/option/types.h"

namespace pelorix::option {

// Legacy per-inbound routing fields.
struct InboundOptions {
  bool sniff_enabled = false;
  bool sniff_override_destination = false;
  Duration sniff_timeout{0};
  DomainStrategy domain_strategy = DomainStrategy::kAsIs;
  bool udp_disable_domain_unmapping = false;
  std::string detour;
};
PELORIX_OPTION_RECORD_DECL(InboundOptions);

struct ListenOptions {
  std::optional<Addr> listen;
  uint16_t listen_port = 0;
  std::string bind_interface;
  FwMark routing_mark;
  bool reuse_addr = false;
  std::string netns;
  Duration tcp_keep_alive{0};
  Duration tcp_keep_alive_interval{0};
  bool tcp_fast_open = false;
  bool tcp_multi_path = false;
  std::optional<bool> udp_fragment;
  bool udp_fragment_default = false;  // never read from the document
  UDPTimeoutCompat udp_timeout;
  bool proxy_protocol = false;
  bool proxy_protocol_accept_no_header = false;
  InboundOptions inbound_options;
};
PELORIX_OPTION_RECORD_DECL(ListenOptions);

// Which DNS server resolves a domain before dialing: a bare server tag or an object (read
// leniently; "server" required).
struct DomainResolveOptions {
  std::string server;
  DomainStrategy strategy = DomainStrategy::kAsIs;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  std::optional<Prefixable> client_subnet;
};
PELORIX_OPTION_RECORD_DECL(DomainResolveOptions);
template <>
struct Codec<DomainResolveOptions> {
  static kit::Status Decode(const Json& j, DomainResolveOptions& out, Decoder& d);
  static kit::Status Encode(const DomainResolveOptions& v, Json& out);
  static bool IsEmpty(const DomainResolveOptions&) { return false; }
};

struct DialerOptions {
  std::string detour;
  std::string bind_interface;
  std::optional<Addr> inet4_bind_address;
  std::optional<Addr> inet6_bind_address;
  std::string protect_path;
  FwMark routing_mark;
  bool reuse_addr = false;
  std::string netns;
  Duration connect_timeout{0};
  bool tcp_fast_open = false;
  bool tcp_multi_path = false;
  std::optional<bool> udp_fragment;
  bool udp_fragment_default = false;  // never read from the document
  std::optional<DomainResolveOptions> domain_resolver;
  std::optional<NetworkStrategy> network_strategy;
  Listable<InterfaceType> network_type;
  Listable<InterfaceType> fallback_network_type;
  Duration fallback_delay{0};
  DomainStrategy domain_strategy = DomainStrategy::kAsIs;
};
PELORIX_OPTION_RECORD_DECL(DialerOptions);

// A present resolver without a server (as the legacy DNS upgrade leaves it) is left out when
// encoding: its object form {} would not decode again.
template <>
struct Codec<std::optional<DomainResolveOptions>> {
  using Inner = Codec<DomainResolveOptions>;
  static kit::Status Decode(const Json& j, std::optional<DomainResolveOptions>& out, Decoder& d) {
    if (j.is_null()) {
      out.reset();
      return kit::Ok();
    }
    out.emplace();
    return Inner::Decode(j, *out, d);
  }
  static kit::Status Encode(const std::optional<DomainResolveOptions>& v, Json& out) {
    if (!v) {
      out = nullptr;
      return kit::Ok();
    }
    return Inner::Encode(*v, out);
  }
  static bool IsEmpty(const std::optional<DomainResolveOptions>& v) {
    return !v || v->server.empty();
  }
};

struct ServerOptions {
  std::string server;
  uint16_t server_port = 0;
  bool ServerIsDomain() const { return IsDomainName(server); }
  // The server as a destination: an IP literal becomes an address, anything else a name.
  kit::net::Socksaddr Build() const { return kit::net::Socksaddr::FromHost(server, server_port); }
};
PELORIX_OPTION_RECORD_DECL(ServerOptions);

}  // namespace pelorix::option

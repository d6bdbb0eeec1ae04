// Options records of the protocol types (inbounds, outbounds, endpoints).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pelorix/option/tls.h"
#include "pelorix/option/transport.h"

namespace pelorix::option {

// ---- Inbounds ----

struct DirectInboundOptions {
  // Embedded by the table in protocol.cpp, so its keys appear directly in the inbound object and
  // not under a `listen` object.
  ListenOptions listen;
  NetworkList network;
  std::string override_address;
  // Values outside 0 to 65535 are decoding errors and do not wrap: the tests show -1, 65536 and
  // 1080.5 refused for a port of this type.
  uint16_t override_port = 0;
};
// Pairs with the table of the same record in protocol.cpp. A member added here needs a row there
// to be read or written, and the round-trip test walks the rows, so it does not notice a member
// without one.
PELORIX_OPTION_RECORD_DECL(DirectInboundOptions);

struct SocksInboundOptions {
  ListenOptions listen;
  // Must be a JSON array even for one user; a lone object is refused with an error that names the
  // field.
  std::vector<User> users;
  // Stays empty when the key is missing or null, so code reading it has to check before use.
  std::optional<DomainResolveOptions> domain_resolver;
};
PELORIX_OPTION_RECORD_DECL(SocksInboundOptions);

// The "http" and "mixed" inbounds.
struct HTTPMixedInboundOptions {
  ListenOptions listen;
  std::vector<User> users;
  std::optional<DomainResolveOptions> domain_resolver;
  bool set_system_proxy = false;
  InboundTLSOptionsContainer tls;
};
PELORIX_OPTION_RECORD_DECL(HTTPMixedInboundOptions);

struct RedirectInboundOptions {
  ListenOptions listen;
};
PELORIX_OPTION_RECORD_DECL(RedirectInboundOptions);

struct TProxyInboundOptions {
  ListenOptions listen;
  NetworkList network;
};
PELORIX_OPTION_RECORD_DECL(TProxyInboundOptions);

// ---- Outbounds ----

struct DirectOutboundOptions {
  DialerOptions dialer;
  std::string override_address;  // legacy
  uint16_t override_port = 0;    // legacy
  uint8_t proxy_protocol = 0;
};
// Also declares the After step, which reports a deprecation note if either override field is set.
// The inbound fields of the same names have no such step.
PELORIX_OPTION_RECORD_DECL_AFTER(DirectOutboundOptions);

// "block" and "dns": no keys at all.
struct StubOptions {};
// Both types share this empty record, so only the type string stored beside it tells them apart.
PELORIX_OPTION_RECORD_DECL(StubOptions);

struct SelectorOutboundOptions {
  std::vector<std::string> outbounds;
  std::string default_tag;
  bool interrupt_exist_connections = false;
};
PELORIX_OPTION_RECORD_DECL(SelectorOutboundOptions);

struct URLTestOutboundOptions {
  std::vector<std::string> outbounds;
  std::string url;
  // Zero is also what a missing key leaves, so a reader of this record cannot tell an explicit
  // zero from no setting.
  Duration interval{0};
  uint16_t tolerance = 0;
  Duration idle_timeout{0};
  bool interrupt_exist_connections = false;
};
PELORIX_OPTION_RECORD_DECL(URLTestOutboundOptions);

// Has no TLS part, so a `tls` key in a socks outbound is an unknown field, even when its object is
// empty.
struct SOCKSOutboundOptions {
  DialerOptions dialer;
  ServerOptions server;
  std::string version;
  std::string username;
  std::string password;
  NetworkList network;
  std::optional<UDPOverTCPOptions> udp_over_tcp;
};
PELORIX_OPTION_RECORD_DECL(SOCKSOutboundOptions);

struct HTTPOutboundOptions {
  DialerOptions dialer;
  ServerOptions server;
  std::string username;
  std::string password;
  // Read from a nested `tls` object, whose keys are checked too: {"enabled": true, "x": 1} fails
  // on "x".
  OutboundTLSOptionsContainer tls;
  std::string path;
  HeaderMap headers;
};
PELORIX_OPTION_RECORD_DECL(HTTPOutboundOptions);

struct ShadowsocksOutboundOptions {
  DialerOptions dialer;
  ServerOptions server;
  std::string method;
  std::string password;
  std::string plugin;
  std::string plugin_opts;
  NetworkList network;
  std::optional<UDPOverTCPOptions> udp_over_tcp;
  std::optional<OutboundMultiplexOptions> multiplex;
};
PELORIX_OPTION_RECORD_DECL(ShadowsocksOutboundOptions);

struct VMessOutboundOptions {
  DialerOptions dialer;
  ServerOptions server;
  std::string uuid;
  std::string security;
  int alter_id = 0;
  bool global_padding = false;
  bool authenticated_length = false;
  NetworkList network;
  OutboundTLSOptionsContainer tls;
  // A plain string, so a missing key and an empty one read the same here, unlike the optional
  // member in VLESSOutboundOptions.
  std::string packet_encoding;
  std::optional<OutboundMultiplexOptions> multiplex;
  std::optional<V2RayTransportOptions> transport;
};
PELORIX_OPTION_RECORD_DECL(VMessOutboundOptions);

struct TrojanOutboundOptions {
  DialerOptions dialer;
  ServerOptions server;
  std::string password;
  NetworkList network;
  OutboundTLSOptionsContainer tls;
  std::optional<OutboundMultiplexOptions> multiplex;
  std::optional<V2RayTransportOptions> transport;
};
PELORIX_OPTION_RECORD_DECL(TrojanOutboundOptions);

struct VLESSOutboundOptions {
  DialerOptions dialer;
  ServerOptions server;
  std::string uuid;
  std::string flow;
  NetworkList network;
  OutboundTLSOptionsContainer tls;
  std::optional<OutboundMultiplexOptions> multiplex;
  std::optional<V2RayTransportOptions> transport;
  std::optional<std::string> packet_encoding;  // absent differs from empty
};
PELORIX_OPTION_RECORD_DECL(VLESSOutboundOptions);

struct TorOutboundOptions {
  DialerOptions dialer;
  std::string executable_path;
  std::vector<std::string> extra_args;
  std::string data_directory;
  StringMap torrc;
};
PELORIX_OPTION_RECORD_DECL(TorOutboundOptions);

struct SSHOutboundOptions {
  DialerOptions dialer;
  ServerOptions server;
  std::string user;
  std::string password;
  Listable<std::string> private_key;
  std::string private_key_path;
  std::string private_key_passphrase;
  Listable<std::string> host_key;
  Listable<std::string> host_key_algorithms;
  std::string client_version;
  // Without any `host_key`, the connection is refused unless this is set.
  bool accept_any_host_key = false;
};
PELORIX_OPTION_RECORD_DECL(SSHOutboundOptions);

struct ShadowTLSOutboundOptions {
  DialerOptions dialer;
  ServerOptions server;
  int version = 0;
  std::string password;
  OutboundTLSOptionsContainer tls;
};
PELORIX_OPTION_RECORD_DECL(ShadowTLSOutboundOptions);

struct AnyTLSOutboundOptions {
  DialerOptions dialer;
  ServerOptions server;
  OutboundTLSOptionsContainer tls;
  std::string password;
  Duration idle_session_check_interval{0};
  Duration idle_session_timeout{0};
  int min_idle_session = 0;
};
PELORIX_OPTION_RECORD_DECL(AnyTLSOutboundOptions);

// Embeds the server options, so a peer is addressed with `server` and `server_port`; WireGuardPeer
// below uses `address` and `port` instead.
struct LegacyWireGuardPeer {
  ServerOptions server;
  std::string public_key;
  std::string pre_shared_key;
  Listable<Prefix> allowed_ips;
  Bytes reserved;
};
PELORIX_OPTION_RECORD_DECL(LegacyWireGuardPeer);

// Can hold a list of peers and also a single peer spelled out at the top level through `server`
// and `peer_public_key`. Nothing in this record's table relates the two, so a document may fill in
// both, and choosing is left to the code that uses the record.
struct LegacyWireGuardOutboundOptions {
  DialerOptions dialer;
  bool system_interface = false;
  bool gso = false;
  std::string interface_name;
  Listable<Prefix> local_address;
  std::string private_key;
  std::vector<LegacyWireGuardPeer> peers;
  ServerOptions server;
  std::string peer_public_key;
  std::string pre_shared_key;
  Bytes reserved;
  int workers = 0;
  uint32_t mtu = 0;
  NetworkList network;
};
PELORIX_OPTION_RECORD_DECL(LegacyWireGuardOutboundOptions);

// ---- Endpoints ----

struct WireGuardPeer {
  std::string address;
  uint16_t port = 0;
  std::string public_key;
  std::string pre_shared_key;
  Listable<Prefix> allowed_ips;
  uint16_t persistent_keepalive_interval = 0;
  Bytes reserved;
};
PELORIX_OPTION_RECORD_DECL(WireGuardPeer);

struct WireGuardEndpointOptions {
  bool system = false;
  std::string name;
  uint32_t mtu = 0;
  // One prefix may be given as a bare string; the round-trip test relies on that, as it has no
  // sample with an array of prefixes.
  Listable<Prefix> address;
  std::string private_key;
  uint16_t listen_port = 0;
  std::vector<WireGuardPeer> peers;
  Duration udp_timeout{0};
  int workers = 0;
  DialerOptions dialer;
};
PELORIX_OPTION_RECORD_DECL(WireGuardEndpointOptions);

}  // namespace pelorix::option

// The "dns" section: DNS servers by type, the legacy server form and its upgrade.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pelorix/option/registry.h"
#include "pelorix/option/rule_action.h"
#include "pelorix/option/tls.h"

namespace pelorix::option {

struct DNSClientOptions {
  DomainStrategy strategy = DomainStrategy::kAsIs;
  bool disable_cache = false;
  bool disable_expire = false;
  bool independent_cache = false;
  uint32_t cache_capacity = 0;
  std::optional<Prefixable> client_subnet;
};
PELORIX_OPTION_RECORD_DECL(DNSClientOptions);

// One DNS server: "type" picks the options record through the DNS transport registry; an
// empty type or "legacy" is the address-URL form, upgraded while decoding.
struct DNSServerOptions {
  std::string type;
  std::string tag;
  OptionsBox options;
};
template <>
struct Codec<DNSServerOptions> {
  static kit::Status Decode(const Json& j, DNSServerOptions& out, Decoder& d);
  static kit::Status Encode(const DNSServerOptions& v, Json& out);
  static bool IsEmpty(const DNSServerOptions&) { return false; }
};

struct RawDNSOptions {
  std::vector<DNSServerOptions> servers;
  std::vector<DNSRule> rules;
  std::string final;
  bool reverse_mapping = false;
  DNSClientOptions client;
};
PELORIX_OPTION_RECORD_DECL(RawDNSOptions);

struct LegacyDNSFakeIPOptions {
  bool enabled = false;
  std::optional<Prefix> inet4_range;
  std::optional<Prefix> inet6_range;
};
PELORIX_OPTION_RECORD_DECL(LegacyDNSFakeIPOptions);

struct LegacyDNSOptions {
  std::optional<LegacyDNSFakeIPOptions> fakeip;
};
PELORIX_OPTION_RECORD_DECL(LegacyDNSOptions);

struct DNSOptions {
  RawDNSOptions raw;
  LegacyDNSOptions legacy;  // always empty after decoding
};
template <>
struct Codec<DNSOptions> {
  static kit::Status Decode(const Json& j, DNSOptions& out, Decoder& d);
  static kit::Status Encode(const DNSOptions& v, Json& out);
  static bool IsEmpty(const DNSOptions&) { return false; }
};

// ---- Server records ----

struct LocalDNSServerOptions {
  DialerOptions dialer;
  // Set by the legacy upgrade only.
  bool legacy = false;
  DomainStrategy legacy_strategy = DomainStrategy::kAsIs;
  bool legacy_default_dialer = false;
  Prefix legacy_client_subnet;
};
PELORIX_OPTION_RECORD_DECL(LocalDNSServerOptions);

struct DNSServerAddressOptions {
  std::string server;
  uint16_t server_port = 0;
  bool ServerIsDomain() const { return IsDomainName(server); }
  // The server as a destination: an IP literal becomes an address, anything else a name.
  kit::net::Socksaddr Build() const { return kit::net::Socksaddr::FromHost(server, server_port); }
};
PELORIX_OPTION_RECORD_DECL(DNSServerAddressOptions);

struct RemoteDNSServerOptions {
  LocalDNSServerOptions local;
  DNSServerAddressOptions address;
  // Set by the legacy upgrade only.
  std::string legacy_address_resolver;
  DomainStrategy legacy_address_strategy = DomainStrategy::kAsIs;
  Duration legacy_address_fallback_delay{0};
};
PELORIX_OPTION_RECORD_DECL(RemoteDNSServerOptions);

struct RemoteTLSDNSServerOptions {
  RemoteDNSServerOptions remote;
  OutboundTLSOptionsContainer tls;
};
PELORIX_OPTION_RECORD_DECL(RemoteTLSDNSServerOptions);

struct RemoteHTTPSDNSServerOptions {
  RemoteTLSDNSServerOptions remote_tls;
  std::string path;
  std::string method;
  HeaderMap headers;
};
PELORIX_OPTION_RECORD_DECL(RemoteHTTPSDNSServerOptions);

struct HostsDNSServerOptions {
  Listable<std::string> path;
  std::optional<ObjectMap<Listable<Addr>>> predefined;
};
PELORIX_OPTION_RECORD_DECL(HostsDNSServerOptions);

struct FakeIPDNSServerOptions {
  std::optional<Prefix> inet4_range;
  std::optional<Prefix> inet6_range;
};
PELORIX_OPTION_RECORD_DECL(FakeIPDNSServerOptions);

struct DHCPDNSServerOptions {
  LocalDNSServerOptions local;
  std::string interface_name;
};
PELORIX_OPTION_RECORD_DECL(DHCPDNSServerOptions);

struct LegacyDNSServerOptions {
  std::string address;
  std::string address_resolver;
  DomainStrategy address_strategy = DomainStrategy::kAsIs;
  Duration address_fallback_delay{0};
  DomainStrategy strategy = DomainStrategy::kAsIs;
  std::string detour;
  std::optional<Prefixable> client_subnet;
};
PELORIX_OPTION_RECORD_DECL(LegacyDNSServerOptions);

// The response code of an upgraded "rcode://" server, until the section is decoded.
struct LegacyRcodeDNSServerOptions {
  int code = 0;
};

// Turns a "legacy" server into a typed one; other servers are left alone.
kit::Status Upgrade(DNSServerOptions& server, const DecodeContext& ctx);

}  // namespace pelorix::option

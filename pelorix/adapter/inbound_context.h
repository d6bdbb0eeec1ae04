// InboundContext: the routing metadata of one connection or packet flow, and how it travels in
// a request context.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/async/context.h"
#include "kit/net/addr.h"
#include "pelorix/log/format.h"
#include "pelorix/option/shared.h"

namespace pelorix::adapter {

using kit::async::ContextPtr;
using kit::net::IpAddr;
using kit::net::Socksaddr;

// The process that owns a connection, when the router looked it up.
struct ProcessInfo {
  std::string process_path;
  std::string package_name;
  std::string user;
  int32_t user_id = -1;
};

struct InboundContext {
  std::string inbound;
  std::string inbound_type;
  uint8_t ip_version = 0;
  std::string network;
  Socksaddr source;
  Socksaddr destination;
  std::string user;
  std::string outbound;

  // Sniffing.
  std::string protocol;
  std::string domain;
  std::string client;
  std::shared_ptr<void> sniff_context;
  std::vector<std::string> sniffer_names;
  kit::Error sniff_error;

  // Re-injection.
  std::string inbound_detour;
  std::string last_inbound;
  Socksaddr origin_destination;
  Socksaddr route_original_destination;
  option::InboundOptions inbound_options;

  // Route options.
  bool udp_disable_domain_unmapping = false;
  bool udp_connect = false;
  std::chrono::nanoseconds udp_timeout{0};
  bool tls_fragment = false;
  std::chrono::nanoseconds tls_fragment_fallback_delay{0};
  bool tls_record_fragment = false;
  std::optional<uint8_t> network_strategy;
  std::vector<uint8_t> network_type;
  std::vector<uint8_t> fallback_network_type;
  std::chrono::nanoseconds fallback_delay{0};

  std::vector<kit::net::IpAddr> destination_addresses;
  std::string source_geoip_code;
  std::string geoip_code;
  std::optional<ProcessInfo> process_info;
  uint16_t query_type = 0;
  bool fake_ip = false;

  // Rule-match cache, cleared by ResetRuleCache.
  bool ip_cidr_match_source = false;
  bool ip_cidr_accept_empty = false;
  bool source_address_match = false;
  bool source_port_match = false;
  bool destination_address_match = false;
  bool destination_port_match = false;
  bool did_match = false;

  bool ignore_destination_ip_cidr_match = false;

  void ResetRuleCache();
};
using InboundContextPtr = std::shared_ptr<InboundContext>;

// The record the context carries, or null.
InboundContextPtr ContextFrom(const ContextPtr& ctx);
// A child context carrying `metadata`.
ContextPtr WithContext(const ContextPtr& ctx, InboundContextPtr metadata);
// A child context with a fresh copy of the carried record (a zero record when there is none);
// the caller may change the copy freely.
std::pair<ContextPtr, InboundContextPtr> ExtendContext(const ContextPtr& ctx);
// A child context with a copy of the carried record; the context itself when it has none.
ContextPtr OverrideContext(const ContextPtr& ctx);

// The log identifier a connection's context carries (for the *Context log calls).
log::Context LogContextFrom(const ContextPtr& ctx);
ContextPtr WithLogContext(const ContextPtr& ctx, log::Context log_ctx);

}  // namespace pelorix::adapter

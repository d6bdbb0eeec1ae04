// The platform configuration as the instance reads it: the typed objects decoded through the
// instance's registries, the sections the frame itself uses, and the raw "route" and "dns"
// sections for the router and the DNS router.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelorix/adapter/dns.h"
#include "pelorix/log/log.h"
#include "pelorix/option/codec.h"

namespace pelorix::box {

// One element of "inbounds", "outbounds", "endpoints" or "services".
struct TypedObject {
  std::string type;
  std::string tag;
  option::OptionsBox options;
};

struct DebugOptions {
  std::string listen;
  std::optional<uint64_t> memory_limit;
  std::optional<bool> oom_killer;
};

struct Config {
  log::Settings log;
  option::Json route = option::Json::object();
  option::Json dns = option::Json::object();
  option::Json certificate = option::Json::object();
  bool ntp_enabled = false;
  std::vector<TypedObject> endpoints;
  std::vector<TypedObject> inbounds;
  std::vector<TypedObject> outbounds;
  std::vector<TypedObject> services;
  bool cache_file_enabled = false;
  bool clash_api_present = false;
  std::string v2ray_api_listen;
  DebugOptions debug;

  std::string RouteFinal() const;
  std::string DNSFinal() const;
};

// The registries typed objects are decoded with (any may be null: that kind is then refused).
struct DecodeRegistries {
  adapter::InboundRegistry* inbound = nullptr;
  adapter::OutboundRegistry* outbound = nullptr;
  adapter::EndpointRegistry* endpoint = nullptr;
  adapter::ServiceRegistry* service = nullptr;
  adapter::DNSTransportRegistry* dns_transport = nullptr;
};

// Decodes a whole document. Unknown top-level keys and unknown keys of a typed object's record
// are refused; tags must be unique across outbounds and endpoints.
kit::Result<Config> DecodeConfig(std::string_view text, const DecodeRegistries& registries);

}  // namespace pelorix::box

// The platform configuration document: the root record, its sections and the typed objects of
// "inbounds", "outbounds", "endpoints" and "services".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelorix/option/dns.h"
#include "pelorix/option/protocol.h"
#include "pelorix/option/registry.h"
#include "pelorix/option/rule.h"

namespace pelorix::option {

struct LogOptions {
  bool disabled = false;
  std::string level;
  std::string output;
  bool timestamp = false;
  bool disable_color = false;  // never read from the document
};
PELORIX_OPTION_RECORD_DECL(LogOptions);

struct NTPOptions {
  bool enabled = false;
  Duration interval{0};
  bool write_to_system = false;
  ServerOptions server;
  DialerOptions dialer;
};
PELORIX_OPTION_RECORD_DECL(NTPOptions);

// Read leniently; an empty "store" is "system" (left out when encoding).
struct CertificateOptions {
  std::string store;
  Listable<std::string> certificate;
  Listable<std::string> certificate_path;
  Listable<std::string> certificate_directory_path;
};
PELORIX_OPTION_RECORD_DECL(CertificateOptions);
template <>
struct Codec<CertificateOptions> {
  static kit::Status Decode(const Json& j, CertificateOptions& out, Decoder& d);
  static kit::Status Encode(const CertificateOptions& v, Json& out);
  static bool IsEmpty(const CertificateOptions&) { return false; }
};

struct GeoIPOptions {
  std::string path;
  std::string download_url;
  std::string download_detour;
};
PELORIX_OPTION_RECORD_DECL(GeoIPOptions);

struct GeositeOptions {
  std::string path;
  std::string download_url;
  std::string download_detour;
};
PELORIX_OPTION_RECORD_DECL(GeositeOptions);

struct RouteOptions {
  std::optional<GeoIPOptions> geoip;
  std::optional<GeositeOptions> geosite;
  std::vector<Rule> rules;
  std::vector<RuleSet> rule_set;
  std::string final;
  bool find_process = false;
  bool auto_detect_interface = false;
  bool override_android_vpn = false;
  std::string default_interface;
  FwMark default_mark;
  std::optional<DomainResolveOptions> default_domain_resolver;
  std::optional<NetworkStrategy> default_network_strategy;
  Listable<InterfaceType> default_network_type;
  Listable<InterfaceType> default_fallback_network_type;
  Duration default_fallback_delay{0};
};
PELORIX_OPTION_RECORD_DECL(RouteOptions);

struct CacheFileOptions {
  bool enabled = false;
  std::string path;
  std::string cache_id;
  bool store_fakeip = false;
  bool store_rdrc = false;
  Duration rdrc_timeout{0};
};
PELORIX_OPTION_RECORD_DECL(CacheFileOptions);

struct ClashAPIOptions {
  std::string external_controller;
  std::string external_ui;
  std::string external_ui_download_url;
  std::string external_ui_download_detour;
  std::string secret;
  std::string default_mode;
  Listable<std::string> access_control_allow_origin;
  bool access_control_allow_private_network = false;
  std::string cache_file;
  std::string cache_id;
  bool store_mode = false;
  bool store_selected = false;
  bool store_fakeip = false;
  std::vector<std::string> mode_list;  // never read from the document
};
PELORIX_OPTION_RECORD_DECL(ClashAPIOptions);

struct V2RayStatsServiceOptions {
  bool enabled = false;
  std::vector<std::string> inbounds;
  std::vector<std::string> outbounds;
  std::vector<std::string> users;
};
PELORIX_OPTION_RECORD_DECL(V2RayStatsServiceOptions);

struct V2RayAPIOptions {
  std::string listen;
  std::optional<V2RayStatsServiceOptions> stats;
};
PELORIX_OPTION_RECORD_DECL(V2RayAPIOptions);

struct DebugOptions {
  std::string listen;
  std::optional<int> gc_percent;
  std::optional<int> max_stack;
  std::optional<int> max_threads;
  std::optional<bool> panic_on_fault;
  std::string trace_back;
  std::optional<MemorySize> memory_limit;
  std::optional<bool> oom_killer;
};
PELORIX_OPTION_RECORD_DECL(DebugOptions);

struct ExperimentalOptions {
  std::optional<CacheFileOptions> cache_file;
  std::optional<ClashAPIOptions> clash_api;
  std::optional<V2RayAPIOptions> v2ray_api;
  std::optional<DebugOptions> debug;
};
PELORIX_OPTION_RECORD_DECL(ExperimentalOptions);

// A typed object: "type", "tag" and the keys of the options record of its type, flat.
enum class TypedKind { kInbound, kOutbound, kEndpoint, kService };

template <TypedKind K>
struct TypedObject {
  std::string type;
  std::string tag;
  OptionsBox options;
};
using Inbound = TypedObject<TypedKind::kInbound>;
using Outbound = TypedObject<TypedKind::kOutbound>;
using Endpoint = TypedObject<TypedKind::kEndpoint>;
using Service = TypedObject<TypedKind::kService>;

kit::Status DecodeTyped(TypedKind kind, const Json& j, std::string& type, std::string& tag,
                        OptionsBox& options, Decoder& d);
kit::Status EncodeTyped(const std::string& type, const std::string& tag, const OptionsBox& options,
                        Json& out);

template <TypedKind K>
struct Codec<TypedObject<K>> {
  static kit::Status Decode(const Json& j, TypedObject<K>& out, Decoder& d) {
    if (j.is_null()) return kit::Ok();
    return DecodeTyped(K, j, out.type, out.tag, out.options, d);
  }
  static kit::Status Encode(const TypedObject<K>& v, Json& out) {
    return EncodeTyped(v.type, v.tag, v.options, out);
  }
  static bool IsEmpty(const TypedObject<K>&) { return false; }
};

// The document root.
struct Options {
  // Defined out of line: the members' special functions are large, and every user would
  // otherwise compile its own copy of them.
  Options();
  Options(const Options&);
  Options(Options&&) noexcept;
  Options& operator=(const Options&);
  Options& operator=(Options&&) noexcept;
  ~Options();

  std::string raw_message;  // the document as given; never encoded
  std::string schema;
  std::optional<LogOptions> log;
  std::optional<DNSOptions> dns;
  std::optional<NTPOptions> ntp;
  std::optional<CertificateOptions> certificate;
  std::vector<Endpoint> endpoints;
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;
  std::optional<RouteOptions> route;
  std::vector<Service> services;
  std::optional<ExperimentalOptions> experimental;

  // Decodes one document strictly, keeps its text and checks the tags. Text after the
  // document is ignored (with a warning through the context's logger).
  kit::Status UnmarshalJSONContext(const DecodeContext& ctx, std::string_view text);
  // The document in compact form.
  kit::Result<std::string> MarshalJSON() const;
};
PELORIX_OPTION_RECORD_DECL(Options);

// Duplicate inbound tags, and duplicate tags among outbounds and endpoints together (an
// untagged element is known by its position).
kit::Status CheckOptions(const Options& options);

}  // namespace pelorix::option

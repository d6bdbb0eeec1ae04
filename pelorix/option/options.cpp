/*
 * Maps the configuration document to option records and back. Reading starts at the root, which
 * parses the text, decodes it strictly into a temporary object, checks that tags are unique and
 * only then replaces the caller's object. Along the way, elements of the inbound, outbound,
 * endpoint and service lists share one routine that picks a record by its "type" through the
 * registry in the decode context. Writing runs the same record definitions in the other direction.
 */
#include "pelorix/option/options.h"

#include <set>

#include "pelorix/experimental/deprecated/deprecated.h"
#include "pelorix/log/log.h"

namespace pelorix::option {

namespace deprecated = experimental::deprecated;

// Each FIELD ties a document key to a member, for reading and writing alike; a member that is not
// listed, such as disable_color, mode_list or raw_message, never takes part. EMBED names no key,
// so the server and dialer keys of the NTP section sit beside its own. A new member needs an entry
// here as well as in its struct.
PELORIX_OPTION_RECORD(LogOptions, FIELD("disabled", disabled), FIELD("level", level),
                      FIELD("output", output), FIELD("timestamp", timestamp))
PELORIX_OPTION_RECORD(NTPOptions, FIELD("enabled", enabled), FIELD("interval", interval),
                      FIELD("write_to_system", write_to_system), EMBED(server), EMBED(dialer))
PELORIX_OPTION_RECORD(CertificateOptions, FIELD("store", store), FIELD("certificate", certificate),
                      FIELD("certificate_path", certificate_path),
                      FIELD("certificate_directory_path", certificate_directory_path))
PELORIX_OPTION_RECORD(GeoIPOptions, FIELD("path", path), FIELD("download_url", download_url),
                      FIELD("download_detour", download_detour))
PELORIX_OPTION_RECORD(GeositeOptions, FIELD("path", path), FIELD("download_url", download_url),
                      FIELD("download_detour", download_detour))
PELORIX_OPTION_RECORD(RouteOptions, FIELD("geoip", geoip), FIELD("geosite", geosite),
                      FIELD("rules", rules), FIELD("rule_set", rule_set), FIELD("final", final),
                      FIELD("find_process", find_process),
                      FIELD("auto_detect_interface", auto_detect_interface),
                      FIELD("override_android_vpn", override_android_vpn),
                      FIELD("default_interface", default_interface),
                      FIELD("default_mark", default_mark),
                      FIELD("default_domain_resolver", default_domain_resolver),
                      FIELD("default_network_strategy", default_network_strategy),
                      FIELD("default_network_type", default_network_type),
                      FIELD("default_fallback_network_type", default_fallback_network_type),
                      FIELD("default_fallback_delay", default_fallback_delay))
PELORIX_OPTION_RECORD(CacheFileOptions, FIELD("enabled", enabled), FIELD("path", path),
                      FIELD("cache_id", cache_id), FIELD("store_fakeip", store_fakeip),
                      FIELD("store_rdrc", store_rdrc), FIELD("rdrc_timeout", rdrc_timeout))
PELORIX_OPTION_RECORD(
    ClashAPIOptions, FIELD("external_controller", external_controller),
    FIELD("external_ui", external_ui), FIELD("external_ui_download_url", external_ui_download_url),
    FIELD("external_ui_download_detour", external_ui_download_detour), FIELD("secret", secret),
    FIELD("default_mode", default_mode),
    FIELD("access_control_allow_origin", access_control_allow_origin),
    FIELD("access_control_allow_private_network", access_control_allow_private_network),
    FIELD("cache_file", cache_file), FIELD("cache_id", cache_id), FIELD("store_mode", store_mode),
    FIELD("store_selected", store_selected), FIELD("store_fakeip", store_fakeip))
PELORIX_OPTION_RECORD(V2RayStatsServiceOptions, FIELD("enabled", enabled),
                      FIELD("inbounds", inbounds), FIELD("outbounds", outbounds),
                      FIELD("users", users))
PELORIX_OPTION_RECORD(V2RayAPIOptions, FIELD("listen", listen), FIELD("stats", stats))
PELORIX_OPTION_RECORD(DebugOptions, FIELD("listen", listen), FIELD("gc_percent", gc_percent),
                      FIELD("max_stack", max_stack), FIELD("max_threads", max_threads),
                      FIELD("panic_on_fault", panic_on_fault), FIELD("trace_back", trace_back),
                      FIELD("memory_limit", memory_limit), FIELD("oom_killer", oom_killer))
PELORIX_OPTION_RECORD(ExperimentalOptions, FIELD("cache_file", cache_file),
                      FIELD("clash_api", clash_api), FIELD("v2ray_api", v2ray_api),
                      FIELD("debug", debug))
PELORIX_OPTION_RECORD(Options, FIELD("$schema", schema), FIELD("log", log), FIELD("dns", dns),
                      FIELD("ntp", ntp), FIELD("certificate", certificate),
                      FIELD("endpoints", endpoints), FIELD("inbounds", inbounds),
                      FIELD("outbounds", outbounds), FIELD("route", route),
                      FIELD("services", services), FIELD("experimental", experimental))

// ---- Certificate section ----

kit::Status Codec<CertificateOptions>::Decode(const Json& j, CertificateOptions& out, Decoder& d) {
  // A null section leaves the output as it was, so the "system" default below is not applied to
  // it.
  if (j.is_null()) return kit::Ok();
  // The false gives this section a lenient pass of its own, even though the root is decoded
  // strictly. The codec calls DecodeRecord instead of the general decoding, which would lead back
  // to this function.
  KIT_TRY(SubPass(d.ctx_ptr(), false, [&](Decoder& inner) { return DecodeRecord(j, out, inner); }));
  if (out.store.empty()) out.store = "system";
  return kit::Ok();
}

kit::Status Codec<CertificateOptions>::Encode(const CertificateOptions& v, Json& out) {
  CertificateOptions copy = v;
  // The reverse of the default set while decoding: an emptied store is left out, so {} is read as
  // "system" and written without a store. An explicit "system" is dropped in the same way. The
  // work is done on a copy because the caller's value must keep its store.
  if (copy.store == "system") copy.store.clear();
  return EncodeRecord(copy, out);
}

// ---- Typed objects ----

namespace {

// Both views point to string literals and therefore stay valid after Info returns. The unknown
// text ends in ": " because the type is appended to it.
struct KindInfo {
  std::string_view missing;
  std::string_view unknown;
};

KindInfo Info(TypedKind kind) {
  switch (kind) {
    case TypedKind::kInbound:
      return {"missing inbound fields registry in context", "unknown inbound type: "};
    case TypedKind::kOutbound:
      return {"missing outbound options registry in context", "unknown outbound type: "};
    case TypedKind::kEndpoint:
      return {"missing endpoint fields registry in context", "unknown endpoint type: "};
    case TypedKind::kService:
      return {"missing service fields registry in context", "unknown service type: "};
  }
  // Reached only by a value outside the enumerators. With no default label above, compilers can
  // warn when a new kind is not handled.
  return {};
}

// The pointer is borrowed from the context and may be null, which DecodeTyped reports with the
// "missing" text of the kind.
const OptionsRegistry* Registry(TypedKind kind, const DecodeContext& ctx) {
  switch (kind) {
    case TypedKind::kInbound:
      return ctx.inbound;
    case TypedKind::kOutbound:
      return ctx.outbound;
    case TypedKind::kEndpoint:
      return ctx.endpoint;
    case TypedKind::kService:
      return ctx.service;
  }
  return nullptr;
}

}  // namespace

kit::Status DecodeTyped(TypedKind kind, const Json& j, std::string& type, std::string& tag,
                        OptionsBox& options, Decoder& d) {
  // Clears whatever an earlier use left in the outputs. They are filled step by step, so a later
  // failure can leave type and tag set while options is empty or partly decoded.
  type.clear();
  tag.clear();
  options = OptionsBox();
  // The type has to be known before the other keys can be read, because it decides which record
  // they belong to. The same JSON object is therefore visited twice: here for "type" and "tag",
  // and below by the chosen record.
  KIT_TRY(ReadSwitchKey(j, "type", type));
  KIT_TRY(ReadSwitchKey(j, "tag", tag));
  const DecodeContext& ctx = d.ctx();
  const OptionsRegistry* registry = Registry(kind, ctx);
  KindInfo info = Info(kind);
  if (!registry) return kit::Fail(std::string(info.missing));
  // Only reported, not refused: decoding goes on, and the registry decides whether the type
  // exists.
  if (kind == TypedKind::kOutbound && type == "dns") {
    deprecated::Report(ctx.deprecated, deprecated::OptionSpecialOutbounds);
  }
  options = registry->CreateOptions(type);
  if (!options) return kit::Fail(std::string(info.unknown) + type);
  // The two listed keys were consumed above. The record is told about them so that strict decoding
  // does not reject them as unknown fields.
  KIT_TRY(options->Decode(j, d.ctx_ptr(), {"type", "tag"}));
  // Has to follow Decode, which fills the listen fields examined here. Listen gives null for a
  // record without them, and a single non-zero inbound option is enough for the report.
  if (kind == TypedKind::kInbound) {
    if (const ListenOptions* listen = options->Listen();
        listen && !RecordIsZero(listen->inbound_options)) {
      deprecated::Report(ctx.deprecated, deprecated::OptionInboundOptions);
    }
  }
  return kit::Ok();
}

kit::Status EncodeTyped(const std::string& type, const std::string& tag, const OptionsBox& options,
                        Json& out) {
  out = Json::object();
  // The type is written even when empty, while an empty tag is left out. The record's keys are
  // then merged into the same object, giving one flat level, and a record key with the same name
  // would replace the one written here.
  out["type"] = type;
  if (!tag.empty()) out["tag"] = tag;
  if (!options) return kit::Ok();
  Json opts;
  KIT_TRY(options->Encode(opts));
  if (opts.is_object()) {
    for (auto it = opts.begin(); it != opts.end(); ++it) out[it.key()] = it.value();
  }
  return kit::Ok();
}

// ---- Root ----

kit::Status CheckOptions(const Options& options) {
  // An untagged inbound goes by its index, so it can clash with a literal tag: an untagged inbound
  // at index 1 and another tagged "1" give "duplicate inbound tag: 1".
  std::set<std::string> inbound_ids;
  for (size_t i = 0; i < options.inbounds.size(); ++i) {
    const auto& tag = options.inbounds[i].tag;
    std::string id = tag.empty() ? std::to_string(i) : tag;
    if (!inbound_ids.insert(id).second) {
      return kit::Fail(kit::Errorf("duplicate inbound tag: {}", id));
    }
  }
  // One set serves both outbounds and endpoints, so an outbound "a" and an endpoint "a" clash. An
  // inbound "a" does not, since inbounds have their own set.
  std::set<std::string> outbound_ids;
  auto add = [&](const std::string& tag, size_t i) -> kit::Status {
    std::string id = tag.empty() ? std::to_string(i) : tag;
    if (!outbound_ids.insert(id).second) {
      return kit::Fail(kit::Errorf("duplicate outbound/endpoint tag: {}", id));
    }
    return kit::Ok();
  };
  for (size_t i = 0; i < options.outbounds.size(); ++i) KIT_TRY(add(options.outbounds[i].tag, i));
  for (size_t i = 0; i < options.endpoints.size(); ++i) KIT_TRY(add(options.endpoints[i].tag, i));
  return kit::Ok();
}

Options::Options() = default;
Options::Options(const Options&) = default;
Options::Options(Options&&) noexcept = default;
Options& Options::operator=(const Options&) = default;
Options& Options::operator=(Options&&) noexcept = default;
Options::~Options() = default;

kit::Status Options::UnmarshalJSONContext(const DecodeContext& ctx, std::string_view text) {
  bool trailing = false;
  KIT_ASSIGN_OR_RETURN(Json doc, ReadDocument(text, &trailing));
  // Trailing text does not fail the decoding, and without a logger in the context it passes
  // silently.
  if (trailing && ctx.logger) ctx.logger->Warn("configuration: text after the document ignored");
  // Everything is built in a local object, so any failure up to the tag check returns with the
  // caller's options unchanged.
  Options decoded;
  KIT_TRY(DecodeValue(doc, decoded, &ctx, true));
  // Keeps the full input, including any trailing text that was ignored.
  decoded.raw_message = std::string(text);
  KIT_TRY(CheckOptions(decoded));
  *this = std::move(decoded);
  return kit::Ok();
}

// Built from the decoded fields and not from raw_message, so the result can differ from the input:
// upgraded DNS servers appear in their typed form, and a "system" certificate store is gone.
kit::Result<std::string> Options::MarshalJSON() const { return EncodeText(*this); }

}  // namespace pelorix::option

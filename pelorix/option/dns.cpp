/*
 * Decodes and encodes the DNS section of the options, turning older server forms into typed ones
 * on the way in. The section decoder first picks up the legacy fakeip ranges and puts them in a
 * copied context, then decodes the servers and rules with it. Each server without a type is read
 * as a legacy address and passed to Upgrade, which picks a typed replacement from the address
 * scheme. Rcode servers exist only until the section is decoded: they are then taken out, and
 * rules routing to them become predefined answers. Encoding therefore writes the upgraded form,
 * not the original text.
 */
#include "pelorix/option/dns.h"

#include <map>

#include "kit/text/number.h"
#include "kit/url/url.h"
#include "pelorix/experimental/deprecated/deprecated.h"

namespace pelorix::option {

namespace deprecated = experimental::deprecated;

// A rcode server has no codec of its own; it never reaches encoding.
template <>
struct Codec<LegacyRcodeDNSServerOptions> {
  // Reads nothing and leaves the code as it is; Upgrade sets that directly from the host of an
  // rcode address.
  static kit::Status Decode(const Json&, LegacyRcodeDNSServerOptions&, Decoder&) {
    return kit::Ok();
  }
  static kit::Status Encode(const LegacyRcodeDNSServerOptions&, Json& out) {
    out = Json::object();
    return kit::Ok();
  }
  static bool IsEmpty(const LegacyRcodeDNSServerOptions&) { return false; }
};

// Upgrade also fills members that have no key in these lists, such as legacy_strategy and
// legacy_default_dialer, so they live in memory only and are lost on encoding. RawDNSOptions has
// no "fakeip" key either, which is why the section decoder has to skip it by name.
PELORIX_OPTION_RECORD(DNSClientOptions, FIELD("strategy", strategy),
                      FIELD("disable_cache", disable_cache),
                      FIELD("disable_expire", disable_expire),
                      FIELD("independent_cache", independent_cache),
                      FIELD("cache_capacity", cache_capacity),
                      FIELD("client_subnet", client_subnet))
PELORIX_OPTION_RECORD(RawDNSOptions, FIELD("servers", servers), FIELD("rules", rules),
                      FIELD("final", final), FIELD("reverse_mapping", reverse_mapping),
                      EMBED(client))
PELORIX_OPTION_RECORD(LegacyDNSFakeIPOptions, FIELD("enabled", enabled),
                      FIELD("inet4_range", inet4_range), FIELD("inet6_range", inet6_range))
PELORIX_OPTION_RECORD(LegacyDNSOptions, FIELD("fakeip", fakeip))
PELORIX_OPTION_RECORD(LocalDNSServerOptions, EMBED(dialer))
PELORIX_OPTION_RECORD(DNSServerAddressOptions, FIELD("server", server),
                      FIELD("server_port", server_port))
PELORIX_OPTION_RECORD(RemoteDNSServerOptions, EMBED(local), EMBED(address))
PELORIX_OPTION_RECORD(RemoteTLSDNSServerOptions, EMBED(remote), EMBED(tls))
PELORIX_OPTION_RECORD(RemoteHTTPSDNSServerOptions, EMBED(remote_tls), FIELD("path", path),
                      FIELD("method", method), FIELD("headers", headers))
PELORIX_OPTION_RECORD(HostsDNSServerOptions, FIELD("path", path), FIELD("predefined", predefined))
PELORIX_OPTION_RECORD(FakeIPDNSServerOptions, FIELD("inet4_range", inet4_range),
                      FIELD("inet6_range", inet6_range))
PELORIX_OPTION_RECORD(DHCPDNSServerOptions, EMBED(local), FIELD("interface", interface_name))
PELORIX_OPTION_RECORD(LegacyDNSServerOptions, FIELD("address", address),
                      FIELD("address_resolver", address_resolver),
                      FIELD("address_strategy", address_strategy),
                      FIELD("address_fallback_delay", address_fallback_delay),
                      FIELD("strategy", strategy), FIELD("detour", detour),
                      FIELD("client_subnet", client_subnet))

// ---- One server ----

kit::Status Codec<DNSServerOptions>::Decode(const Json& j, DNSServerOptions& out, Decoder& d) {
  if (j.is_null()) return kit::Ok();
  // Clears whatever the caller's object held, so keys missing from the JSON end up at their
  // defaults. A null returns before this and changes nothing.
  out = DNSServerOptions{};
  // The type has to be known before the rest is decoded, because it decides which options struct
  // receives the remaining keys.
  KIT_TRY(ReadSwitchKey(j, "type", out.type));
  KIT_TRY(ReadSwitchKey(j, "tag", out.tag));
  const DecodeContext& ctx = d.ctx();
  if (!ctx.dns_transport) return kit::Fail("missing DNS transport options registry in context");
  // A missing type means the legacy form. The name is filled in so that the check after decoding
  // sends both spellings to Upgrade.
  if (out.type.empty() || out.type == "legacy") {
    out.type = "legacy";
    out.options = OptionsBox(MakeOptions<LegacyDNSServerOptions>());
    deprecated::Report(ctx.deprecated, deprecated::OptionLegacyDNSTransport);
  } else {
    out.options = ctx.dns_transport->CreateOptions(out.type);
    if (!out.options) return kit::Fail(kit::Errorf("unknown transport type: {}", out.type));
  }
  // The type and tag were read above and are not fields of the options struct, so they are named
  // here to keep them from being rejected as unknown.
  KIT_TRY(out.options->Decode(j, d.ctx_ptr(), {"type", "tag"}));
  // Must follow the decode above, since Upgrade works from the address and the other legacy fields
  // just read.
  if (out.type == "legacy") return Upgrade(out, ctx);
  return kit::Ok();
}

kit::Status Codec<DNSServerOptions>::Encode(const DNSServerOptions& v, Json& out) {
  out = Json::object();
  // A legacy type is left out, and decoding takes the missing key as legacy again.
  if (v.type != "legacy" && !v.type.empty()) out["type"] = v.type;
  if (!v.tag.empty()) out["tag"] = v.tag;
  if (!v.options) return kit::Ok();
  // The section decoder removes these servers, so one is met here only if a server is encoded
  // outside that path. It fails because no JSON form can express it.
  if (v.options.As<LegacyRcodeDNSServerOptions>()) {
    return kit::Fail(kit::Errorf("unknown transport type: {}", v.type));
  }
  Json opts;
  KIT_TRY(v.options->Encode(opts));
  // The options' keys go beside type and tag in the same object, not under a nested key. A key of
  // the same name would overwrite the one already set.
  if (opts.is_object()) {
    for (auto it = opts.begin(); it != opts.end(); ++it) out[it.key()] = it.value();
  }
  return kit::Ok();
}

// ---- Legacy upgrade ----

namespace {

// The host is stored without brackets. Port 0 means that no port was given.
struct ParsedAddress {
  std::string host;
  uint16_t port = 0;
};

// A host with an optional port ("[v6]:port" with brackets); the host must be an IP address
// or a well-formed domain name.
kit::Result<ParsedAddress> ParseServerAddress(std::string_view text) {
  ParsedAddress out;
  std::string host(text);
  // The split fails when there is no port, and then the whole text is the host, less any brackets.
  // "[::1]:5353" gives host ::1 and port 5353, while "[::1]" gives ::1 and port 0.
  auto hp = kit::url::SplitHostPort(text);
  if (hp) {
    host = hp->host;
    auto port = kit::text::ParseUintBase(hp->port, 10, 16);
    if (!port) return kit::Fail("invalid server address");
    out.port = static_cast<uint16_t>(*port);
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The IP form is tried first so that an address is stored in its normalised spelling; a domain
  // name is kept as written.
  if (auto addr = kit::url::ParseAddr(host)) {
    out.host = addr->String();
  } else if (IsDomainName(host)) {
    out.host = host;
  } else {
    return kit::Fail("invalid server address");
  }
  return out;
}

kit::Status SetAddress(DNSServerAddressOptions& dst, std::string_view text, uint16_t default_port) {
  KIT_ASSIGN_OR_RETURN(ParsedAddress a, ParseServerAddress(text));
  dst.server = a.host;
  dst.server_port = (a.port == 0 || a.port == default_port) ? 0 : a.port;
  return kit::Ok();
}

// Maps names to the standard DNS response codes. The match is exact and case-sensitive, and an
// unknown name gives nullopt so the caller can report it.
std::optional<int> RcodeForHost(std::string_view host) {
  static const std::map<std::string_view, int> kCodes = {
      {"success", 0},    {"format_error", 1},    {"server_failure", 2},
      {"name_error", 3}, {"not_implemented", 4}, {"refused", 5}};
  auto it = kCodes.find(host);
  if (it == kCodes.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Replaces a legacy server in place and does nothing for other types, so a second call is
// harmless. Each branch changes the type and options only after its checks pass, so a failure
// leaves the server as it was.
kit::Status Upgrade(DNSServerOptions& server, const DecodeContext& ctx) {
  if (server.type != "legacy") return kit::Ok();
  const auto* legacy = server.options.As<LegacyDNSServerOptions>();
  if (!legacy) return kit::Ok();
  // Copied because the branches below replace the box that the pointer looks into.
  const LegacyDNSServerOptions o = *legacy;

  std::string scheme;
  std::optional<kit::url::URL> url;
  if (auto u = kit::url::Parse(o.address); u && !u->scheme.empty()) {
    url = std::move(*u);
    scheme = url->scheme;
  } else if (o.address == "local") {
    scheme = "local";
  } else if (o.address == "fakeip") {
    scheme = "fakeip";
  } else {
    scheme = "udp";
  }

  // Filled once for all schemes. The network branches move it whole, "local" takes only its local
  // part, and the dhcp, rcode and fakeip branches ignore it.
  RemoteDNSServerOptions remote;
  remote.local.dialer.detour = o.detour;
  remote.local.dialer.domain_resolver = DomainResolveOptions{};
  remote.local.dialer.domain_resolver->server = o.address_resolver;
  remote.local.dialer.domain_resolver->strategy = o.address_strategy;
  remote.local.dialer.fallback_delay = o.address_fallback_delay;
  remote.local.legacy = true;
  remote.local.legacy_strategy = o.strategy;
  remote.local.legacy_default_dialer = o.detour.empty();
  if (o.client_subnet) remote.local.legacy_client_subnet = o.client_subnet->value;
  remote.legacy_address_resolver = o.address_resolver;
  remote.legacy_address_strategy = o.address_strategy;
  remote.legacy_address_fallback_delay = o.address_fallback_delay;

  std::string host = url ? url->host : std::string();
  if (scheme == "udp" || scheme == "tcp") {
    std::string text = (scheme == "udp" && !url) ? o.address : host;
    KIT_TRY(SetAddress(remote.address, text, 53));
    auto box = MakeOptions<RemoteDNSServerOptions>();
    *static_cast<RemoteDNSServerOptions*>(box->Get()) = std::move(remote);
    server.type = scheme;
    server.options = OptionsBox(std::move(box));
  } else if (scheme == "tls" || scheme == "quic") {
    KIT_TRY(SetAddress(remote.address, host, 853));
    auto box = MakeOptions<RemoteTLSDNSServerOptions>();
    static_cast<RemoteTLSDNSServerOptions*>(box->Get())->remote = std::move(remote);
    server.type = scheme;
    server.options = OptionsBox(std::move(box));
  } else if (scheme == "https" || scheme == "h3") {
    KIT_TRY(SetAddress(remote.address, host, 443));
    auto box = MakeOptions<RemoteHTTPSDNSServerOptions>();
    auto* https = static_cast<RemoteHTTPSDNSServerOptions*>(box->Get());
    https->remote_tls.remote = std::move(remote);
    if (url->path != "/dns-query") https->path = url->path;
    server.type = scheme;
    server.options = OptionsBox(std::move(box));
  } else if (scheme == "local") {
    auto box = MakeOptions<LocalDNSServerOptions>();
    *static_cast<LocalDNSServerOptions*>(box->Get()) = std::move(remote.local);
    server.type = "local";
    server.options = OptionsBox(std::move(box));
  } else if (scheme == "dhcp") {
    auto box = MakeOptions<DHCPDNSServerOptions>();
    std::string name = url ? url->Hostname() : std::string();
    if (!name.empty() && name != "auto") {
      static_cast<DHCPDNSServerOptions*>(box->Get())->interface_name = name;
    }
    server.type = "dhcp";
    server.options = OptionsBox(std::move(box));
  } else if (scheme == "rcode") {
    auto code = RcodeForHost(host);
    if (!code) return kit::Fail(kit::Errorf("unknown rcode: {}", host));
    auto box = std::make_unique<OptionsOf<LegacyRcodeDNSServerOptions>>();
    box->value.code = *code;
    // A marker type set only here. The section decoder finds these servers by their options struct
    // and drops them.
    server.type = "legacy_rcode";
    server.options = OptionsBox(std::move(box));
  } else if (scheme == "fakeip") {
    auto box = MakeOptions<FakeIPDNSServerOptions>();
    auto* fake = static_cast<FakeIPDNSServerOptions*>(box->Get());
    // The ranges come from the section's own fakeip object, handed down through the context. If
    // that is missing or disabled, both stay unset.
    if (ctx.legacy_fakeip) {
      fake->inet4_range = ctx.legacy_fakeip->inet4_range;
      fake->inet6_range = ctx.legacy_fakeip->inet6_range;
    }
    server.type = "fakeip";
    server.options = OptionsBox(std::move(box));
  } else {
    return kit::Fail(kit::Errorf("unsupported DNS server scheme: {}", scheme));
  }
  return kit::Ok();
}

// ---- The section ----

namespace {

// Turns a route to a removed rcode server into a predefined answer, in a rule and in the
// sub-rules of a logical rule.
void RewriteRcodeRoutes(DNSRule& rule, const std::map<std::string, int>& codes) {
  DNSRuleAction* action = nullptr;
  if (rule.type == "default") action = &rule.default_options.action;
  if (rule.type == "logical") {
    action = &rule.logical_options.action;
    for (auto& sub : rule.logical_options.raw.rules) RewriteRcodeRoutes(sub, codes);
  }
  // Other rule types leave the pointer null, and actions other than "route" are kept as they are.
  if (!action || action->action != "route") return;
  auto it = codes.find(action->route_options.server);
  if (it == codes.end()) return;
  action->action = "predefined";
  action->predefined_options.rcode = DNSRCode{it->second};
}

}  // namespace

kit::Status Codec<DNSOptions>::Decode(const Json& j, DNSOptions& out, Decoder& d) {
  if (j.is_null()) return kit::Ok();
  out = DNSOptions{};
  LegacyDNSOptions legacy;
  // This pass wants only the fakeip object, so it runs with false to tolerate the section's other
  // keys. It has to come first because Upgrade needs the ranges while the servers are being
  // decoded.
  KIT_TRY(
      SubPass(d.ctx_ptr(), false, [&](Decoder& inner) { return DecodeRecord(j, legacy, inner); }));
  // Works on a copy because legacy_fakeip will point at a local variable; the caller's context
  // must not keep that pointer after the return.
  DecodeContext ctx = d.ctx();
  std::optional<LegacyDNSFakeIPOptions> fakeip;
  if (legacy.fakeip && legacy.fakeip->enabled) {
    deprecated::Report(ctx.deprecated, deprecated::OptionLegacyDNSFakeIPOptions);
    fakeip = legacy.fakeip;
    ctx.legacy_fakeip = &*fakeip;
  }
  KIT_TRY(SubPass(&ctx, true, [&](Decoder& inner) {
    return DecodeRecordSkipping(j, out.raw, inner, KeySet{"fakeip"});
  }));

  // Sorts the servers into removed codes by tag and kept ones in their original order. If two
  // rcode servers share a tag, the later code wins.
  std::map<std::string, int> codes;
  std::vector<DNSServerOptions> kept;
  for (auto& server : out.raw.servers) {
    if (auto* rcode = server.options.As<LegacyRcodeDNSServerOptions>()) {
      codes[server.tag] = rcode->code;
    } else {
      kept.push_back(std::move(server));
    }
  }
  out.raw.servers = std::move(kept);
  if (codes.empty()) return kit::Ok();
  // A removed server cannot stay the final one: the document would decode and fail at start.
  if (!out.raw.final.empty() && codes.count(out.raw.final)) {
    return kit::Fail(kit::Errorf("final DNS server {} is a legacy rcode server", out.raw.final));
  }
  // Runs after the whole section is decoded, so the order of servers and rules in the document
  // doesn't matter.
  for (auto& rule : out.raw.rules) RewriteRcodeRoutes(rule, codes);
  return kit::Ok();
}

// Only raw is written. The legacy fakeip object is not, as its ranges already sit in the upgraded
// fakeip servers.
kit::Status Codec<DNSOptions>::Encode(const DNSOptions& v, Json& out) {
  return EncodeRecord(v.raw, out);
}

}  // namespace pelorix::option

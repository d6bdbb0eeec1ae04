/*
 * Binds the TLS option keys of both the client and the server side to their members through row
 * tables. The ACME DNS challenge is the exception: its "provider" value decides which record the
 * neighbouring keys belong to, so a handwritten codec reads that key first and then passes the
 * same object to the chosen record's table. Encoding reverses this by writing the provider and
 * then the chosen record's keys into one object.
 */
#include "pelorix/option/tls.h"

namespace pelorix::option {

// A new member needs a row here as well as its declaration, or it is neither read nor written. The
// two EMBED rows of the reality handshake name no key of their own, so the server and dialer keys
// share the handshake object.
PELORIX_OPTION_RECORD(OutboundUTLSOptions, FIELD("enabled", enabled),
                      FIELD("fingerprint", fingerprint))
PELORIX_OPTION_RECORD(OutboundRealityOptions, FIELD("enabled", enabled),
                      FIELD("public_key", public_key), FIELD("short_id", short_id))
PELORIX_OPTION_RECORD(OutboundECHOptions, FIELD("enabled", enabled), FIELD("config", config),
                      FIELD("config_path", config_path),
                      FIELD("pq_signature_schemes_enabled", pq_signature_schemes_enabled),
                      FIELD("dynamic_record_sizing_disabled", dynamic_record_sizing_disabled))
PELORIX_OPTION_RECORD(OutboundTLSOptions, FIELD("enabled", enabled),
                      FIELD("disable_sni", disable_sni), FIELD("server_name", server_name),
                      FIELD("insecure", insecure), FIELD("alpn", alpn),
                      FIELD("min_version", min_version), FIELD("max_version", max_version),
                      FIELD("cipher_suites", cipher_suites), FIELD("certificate", certificate),
                      FIELD("certificate_path", certificate_path), FIELD("fragment", fragment),
                      FIELD("fragment_fallback_delay", fragment_fallback_delay),
                      FIELD("record_fragment", record_fragment), FIELD("ech", ech),
                      FIELD("utls", utls), FIELD("reality", reality),
                      FIELD("pinned_chain_sha256", pinned_chain_sha256),
                      FIELD("pinned_certificate_sha256", pinned_certificate_sha256),
                      FIELD("client_certificate", client_certificate),
                      FIELD("client_certificate_path", client_certificate_path),
                      FIELD("client_key", client_key), FIELD("client_key_path", client_key_path))

PELORIX_OPTION_RECORD(InboundECHOptions, FIELD("enabled", enabled), FIELD("key", key),
                      FIELD("key_path", key_path),
                      FIELD("pq_signature_schemes_enabled", pq_signature_schemes_enabled),
                      FIELD("dynamic_record_sizing_disabled", dynamic_record_sizing_disabled))
PELORIX_OPTION_RECORD(InboundRealityHandshakeOptions, EMBED(server), EMBED(dialer))
PELORIX_OPTION_RECORD(InboundRealityOptions, FIELD("enabled", enabled),
                      FIELD("handshake", handshake, kAlways), FIELD("private_key", private_key),
                      FIELD("short_id", short_id),
                      FIELD("max_time_difference", max_time_difference))
PELORIX_OPTION_RECORD(ACMEExternalAccountOptions, FIELD("key_id", key_id),
                      FIELD("mac_key", mac_key))
PELORIX_OPTION_RECORD(ACMEDNS01AliDNSOptions, FIELD("access_key_id", access_key_id),
                      FIELD("access_key_secret", access_key_secret), FIELD("region_id", region_id))
PELORIX_OPTION_RECORD(ACMEDNS01CloudflareOptions, FIELD("api_token", api_token))
PELORIX_OPTION_RECORD(InboundACMEOptions, FIELD("domain", domain),
                      FIELD("data_directory", data_directory),
                      FIELD("default_server_name", default_server_name), FIELD("email", email),
                      FIELD("provider", provider),
                      FIELD("disable_http_challenge", disable_http_challenge),
                      FIELD("disable_tls_alpn_challenge", disable_tls_alpn_challenge),
                      FIELD("alternative_http_port", alternative_http_port),
                      FIELD("alternative_tls_port", alternative_tls_port),
                      FIELD("external_account", external_account),
                      FIELD("dns01_challenge", dns01_challenge))
PELORIX_OPTION_RECORD(InboundTLSOptions, FIELD("enabled", enabled),
                      FIELD("server_name", server_name), FIELD("insecure", insecure),
                      FIELD("alpn", alpn), FIELD("min_version", min_version),
                      FIELD("max_version", max_version), FIELD("cipher_suites", cipher_suites),
                      FIELD("certificate", certificate),
                      FIELD("certificate_path", certificate_path), FIELD("key", key),
                      FIELD("key_path", key_path), FIELD("acme", acme), FIELD("ech", ech),
                      FIELD("reality", reality))
PELORIX_OPTION_RECORD(InboundTLSOptionsContainer, FIELD("tls", tls))
PELORIX_OPTION_RECORD(OutboundTLSOptionsContainer, FIELD("tls", tls))

kit::Status Codec<ACMEDNS01ChallengeOptions>::Decode(const Json& j, ACMEDNS01ChallengeOptions& out,
                                                     Decoder& d) {
  // Null leaves the value untouched, including a provider set earlier.
  if (j.is_null()) return kit::Ok();
  // The provider is read leniently, then the rest strictly into the record it selects.
  out = ACMEDNS01ChallengeOptions{};
  // This has to come first, because the record type, and with it the set of accepted keys, depends
  // on the provider.
  KIT_TRY(ReadSwitchKey(j, "provider", out.provider));
  // Generic over the record, since each provider has its own type. The pass is strict, so
  // "provider" must be named as a key to skip: neither record has a row for it. With provider
  // "cloudflare", "api_token" is accepted but "region_id" is an unknown key.
  auto rest = [&](auto& record) {
    return SubPass(d.ctx_ptr(), true,
                   [&](Decoder& inner) { return DecodeRecord(j, record, inner, {"provider"}); });
  };
  // Names are compared exactly, so "AliDNS" selects nothing and ends in the error below.
  if (out.provider == "alidns") return rest(out.alidns);
  if (out.provider == "cloudflare") return rest(out.cloudflare);
  // At this point the value has already been reset and holds the rejected name; a failed decode
  // does not restore what was there before.
  return kit::Fail(kit::Errorf("unknown provider type: {}", out.provider));
}

kit::Status Codec<ACMEDNS01ChallengeOptions>::Encode(const ACMEDNS01ChallengeOptions& v,
                                                     Json& out) {
  // Tested before the output is touched, so this failure leaves it unchanged.
  if (v.provider.empty()) return kit::Fail("missing provider type");
  // The object has to exist before the record is encoded, because the record's keys are added
  // beside "provider" instead of being nested under a key of their own.
  out = Json::object();
  out["provider"] = v.provider;
  // Only the selected record is written. Values left in the other one are dropped, as its keys
  // would be rejected on the next strict decode.
  if (v.provider == "alidns") return EncodeRecord(v.alidns, out);
  if (v.provider == "cloudflare") return EncodeRecord(v.cloudflare, out);
  // The output already contains "provider" here, so a caller must not use it after this error. A
  // new provider needs a branch in both methods, or it will decode but not encode, or the reverse.
  return kit::Fail(kit::Errorf("unknown provider type: {}", v.provider));
}

}  // namespace pelorix::option

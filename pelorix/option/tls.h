// TLS option records of inbounds (server side) and outbounds and DNS servers (client side).
#pragma once

#include <optional>
#include <string>

#include "pelorix/option/shared.h"

namespace pelorix::option {

struct OutboundUTLSOptions {
  bool enabled = false;
  std::string fingerprint;
};
PELORIX_OPTION_RECORD_DECL(OutboundUTLSOptions);

struct OutboundRealityOptions {
  bool enabled = false;
  std::string public_key;
  std::string short_id;
};
PELORIX_OPTION_RECORD_DECL(OutboundRealityOptions);

struct OutboundECHOptions {
  bool enabled = false;
  Listable<std::string> config;
  std::string config_path;
  bool pq_signature_schemes_enabled = false;
  bool dynamic_record_sizing_disabled = false;
};
PELORIX_OPTION_RECORD_DECL(OutboundECHOptions);

struct OutboundTLSOptions {
  bool enabled = false;
  bool disable_sni = false;
  std::string server_name;
  bool insecure = false;
  Listable<std::string> alpn;
  std::string min_version;
  std::string max_version;
  Listable<std::string> cipher_suites;
  Listable<std::string> certificate;
  std::string certificate_path;
  bool fragment = false;
  Duration fragment_fallback_delay{0};
  bool record_fragment = false;
  std::optional<OutboundECHOptions> ech;
  std::optional<OutboundUTLSOptions> utls;
  std::optional<OutboundRealityOptions> reality;
  // Internal, for the sidecar engine's documents (not a user option): SHA-256 pins the server's
  // chain must match besides the usual checks (base64 of the chain's hash, each certificate's
  // hash folded into the previous result; or hex of one certificate's hash), and a client
  // certificate (PEM lines or a file) with its key.
  Listable<std::string> pinned_chain_sha256;
  Listable<std::string> pinned_certificate_sha256;
  Listable<std::string> client_certificate;
  std::string client_certificate_path;
  Listable<std::string> client_key;
  std::string client_key_path;
};
PELORIX_OPTION_RECORD_DECL(OutboundTLSOptions);

struct InboundECHOptions {
  bool enabled = false;
  Listable<std::string> key;
  std::string key_path;
  bool pq_signature_schemes_enabled = false;
  bool dynamic_record_sizing_disabled = false;
};
PELORIX_OPTION_RECORD_DECL(InboundECHOptions);

struct InboundRealityHandshakeOptions {
  ServerOptions server;
  DialerOptions dialer;
};
PELORIX_OPTION_RECORD_DECL(InboundRealityHandshakeOptions);

struct InboundRealityOptions {
  bool enabled = false;
  InboundRealityHandshakeOptions handshake;
  std::string private_key;
  Listable<std::string> short_id;
  Duration max_time_difference{0};
};
PELORIX_OPTION_RECORD_DECL(InboundRealityOptions);

struct ACMEExternalAccountOptions {
  std::string key_id;
  std::string mac_key;
};
PELORIX_OPTION_RECORD_DECL(ACMEExternalAccountOptions);

struct ACMEDNS01AliDNSOptions {
  std::string access_key_id;
  std::string access_key_secret;
  std::string region_id;
};
PELORIX_OPTION_RECORD_DECL(ACMEDNS01AliDNSOptions);

struct ACMEDNS01CloudflareOptions {
  std::string api_token;
};
PELORIX_OPTION_RECORD_DECL(ACMEDNS01CloudflareOptions);

// "provider" selects the record whose keys stand beside it.
struct ACMEDNS01ChallengeOptions {
  std::string provider;
  ACMEDNS01AliDNSOptions alidns;
  ACMEDNS01CloudflareOptions cloudflare;
};
template <>
struct Codec<ACMEDNS01ChallengeOptions> {
  static kit::Status Decode(const Json& j, ACMEDNS01ChallengeOptions& out, Decoder& d);
  static kit::Status Encode(const ACMEDNS01ChallengeOptions& v, Json& out);
  static bool IsEmpty(const ACMEDNS01ChallengeOptions&) { return false; }
};

struct InboundACMEOptions {
  Listable<std::string> domain;
  std::string data_directory;
  std::string default_server_name;
  std::string email;
  std::string provider;
  bool disable_http_challenge = false;
  bool disable_tls_alpn_challenge = false;
  uint16_t alternative_http_port = 0;
  uint16_t alternative_tls_port = 0;
  std::optional<ACMEExternalAccountOptions> external_account;
  std::optional<ACMEDNS01ChallengeOptions> dns01_challenge;
};
PELORIX_OPTION_RECORD_DECL(InboundACMEOptions);

struct InboundTLSOptions {
  bool enabled = false;
  std::string server_name;
  bool insecure = false;
  Listable<std::string> alpn;
  std::string min_version;
  std::string max_version;
  Listable<std::string> cipher_suites;
  Listable<std::string> certificate;
  std::string certificate_path;
  Listable<std::string> key;
  std::string key_path;
  std::optional<InboundACMEOptions> acme;
  std::optional<InboundECHOptions> ech;
  std::optional<InboundRealityOptions> reality;
};
PELORIX_OPTION_RECORD_DECL(InboundTLSOptions);

// Containers: the key "tls" at the level of the protocol object.
struct InboundTLSOptionsContainer {
  std::optional<InboundTLSOptions> tls;
};
PELORIX_OPTION_RECORD_DECL(InboundTLSOptionsContainer);

struct OutboundTLSOptionsContainer {
  std::optional<OutboundTLSOptions> tls;
};
PELORIX_OPTION_RECORD_DECL(OutboundTLSOptionsContainer);

}  // namespace pelorix::option

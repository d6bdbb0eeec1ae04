/*
 * Builds client-side TLS settings from the outbound options and runs handshakes with them.
 * NewClient picks the implementation; NewSTDClient validates the options and fills an
 * STDClientConfig, which keeps an OpenSSL context and reuses it for each handshake. Server names,
 * verification names and pins are handed over per handshake, so changing a name needs no new
 * context, while changing the protocol list does. ClientHandshake runs a config on a given
 * connection, and Dialer joins a config to another dialer so that dialing yields a connection with
 * TLS already set up.
 */
#include "pelorix/common/tls/client.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "kit/http/tls_client.h"
#include "kit/text/base64.h"
#include "kit/text/text.h"
#include "kit/tls/client.h"
#include "pelorix/adapter/dial_context.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/adapter/store.h"
#include "pelorix/common/badtls/read_wait.h"
#include "pelorix/common/tls/internal.h"
#include "pelorix/common/tls/reality.h"
#include "pelorix/common/tlsfragment/fragment.h"

namespace pelorix::common::tls {

namespace {

using kit::async::Task;

// The standard client: OpenSSL contexts built from the options, rebuilt when the protocol
// list changes.
class STDClientConfig final : public Config {
 public:
  STDClientConfig(kit::http::TlsClientOptions base, std::string server_name, bool disable_sni,
                  std::string verify_name, PeerCertificateCheck pins = {})
      : base_(std::move(base)),
        server_name_(std::move(server_name)),
        disable_sni_(disable_sni),
        verify_name_(std::move(verify_name)),
        pins_(std::move(pins)) {}

  // The copy gets its own mutex but shares the context already built, which spares a rebuild. A
  // later SetNextProtos on either one resets only that one's pointer, so the other keeps its
  // protocols.
  std::shared_ptr<Config> Clone() const override {
    std::lock_guard lock(mu_);
    auto c =
        std::make_shared<STDClientConfig>(base_, server_name_, disable_sni_, verify_name_, pins_);
    c->context_ = context_;
    c->fragment_ctx_ = fragment_ctx_;
    c->fragment_ = fragment_;
    return c;
  }
  std::vector<std::string> NextProtos() const override { return base_.alpn; }
  std::string ServerName() const override { return server_name_; }
  void SetNextProtos(std::vector<std::string> protos) override {
    std::lock_guard lock(mu_);
    base_.alpn = std::move(protos);
    // The protocol list is built into the context, so the old one is dropped and the next call to
    // Context builds another. Handshakes under way hold their own reference.
    context_.reset();
  }
  // Changes both the name to send and the name to verify. The context stays, as neither name is
  // part of it; with disable_sni_ set, Handshake still sends no name.
  void SetServerName(std::string name) override {
    server_name_ = name;
    verify_name_ = std::move(name);
  }

  // The OpenSSL context for the current options.
  kit::Result<kit::http::TlsClientContextPtr> Context() const {
    std::lock_guard lock(mu_);
    // Built on first use and then shared. A failed build leaves nothing cached, so a later call
    // tries again.
    if (!context_) {
      KIT_ASSIGN_OR_RETURN(context_, kit::http::TlsClientContext::New(base_));
    }
    return context_;
  }

  // Expresses the same settings for the kit::tls engine instead of OpenSSL. Cipher suites go from
  // names to numeric ids there, which is the step that can fail.
  kit::Result<kit::tls::ClientConfig> STDConfig() const override {
    std::lock_guard lock(mu_);
    kit::tls::ClientConfig c;
    c.server_name = server_name_;
    // With insecure set, the verify name stays empty, matching what Handshake does.
    if (!base_.insecure) c.verify_name = verify_name_;
    c.insecure = base_.insecure;
    c.roots = base_.roots;
    c.alpn = base_.alpn;
    c.min_version = base_.min_version;
    c.max_version = base_.max_version;
    KIT_ASSIGN_OR_RETURN(c.cipher_suites, CipherSuiteIds(base_.cipher_suites));
    c.now = base_.time;
    c.verify_peer_certificate = pins_;
    return c;
  }

  void SetFragment(ContextPtr ctx, FragmentOptions f) {
    fragment_ctx_ = std::move(ctx);
    fragment_ = f;
  }

  Task<kit::Result<ConnPtr>> Handshake(ContextPtr ctx, ConnPtr conn) override {
    // The fragmenting layer goes underneath TLS, so that it sees the handshake records as they are
    // written.
    conn = WrapFragment(std::move(conn), fragment_ctx_, fragment_);
    auto tls = Context();
    if (!tls) {
      // Handshake has taken over the connection, so it closes it when no handshake can start.
      conn->Close();
      co_return kit::Fail(tls.error());
    }
    kit::http::TlsHandshakeOptions o;
    // Sending a name and verifying one are separate: with SNI disabled the certificate is still
    // checked against verify_name_. Pins are passed on even when insecure turns name verification
    // off.
    if (!disable_sni_) o.server_name = server_name_;
    if (!base_.insecure) o.verify_name = verify_name_;
    o.verify_peer_certificate = pins_;
    co_return co_await kit::http::TlsClientHandshake(std::move(ctx), *tls, std::move(conn),
                                                     std::move(o));
  }

 private:
  // Mutable, like context_, because const methods take the lock and Context fills the cache.
  mutable std::mutex mu_;
  kit::http::TlsClientOptions base_;
  std::string server_name_;
  bool disable_sni_;
  std::string verify_name_;
  PeerCertificateCheck pins_;
  mutable kit::http::TlsClientContextPtr context_;
  ContextPtr fragment_ctx_;
  FragmentOptions fragment_;
};

// A PEM file the options name, read with a bound.
kit::Result<std::string> ReadPem(const std::string& path, const char* what) {
  constexpr std::streamoff kMaxPem = 1 << 20;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return kit::Fail(
        kit::Wrapf(kit::Errorf("open {}: {}", path, std::strerror(errno)), "read {}", what));
  }
  // The size is measured by seeking to the end before any content is read. A file of exactly
  // 1048576 bytes is still accepted.
  in.seekg(0, std::ios::end);
  if (in.tellg() > kMaxPem) return kit::Fail(kit::Errorf("read {}: {} is over 1 MiB", what, path));
  in.seekg(0);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Inline text wins over the path. The result has three outcomes: a pool, an error, or a null
// pointer when nothing is configured, which tells the caller to keep the roots it already has.
kit::Result<std::shared_ptr<X509_STORE>> LoadCertificatePool(
    const option::OutboundTLSOptions& options) {
  std::string certificate;
  // Where the text came from, for the error: never the text itself, which may be any file.
  std::string source = "certificate";
  if (!options.certificate.empty()) {
    // The option may hold a PEM split into lines, so the newlines are put back between the
    // elements.
    for (size_t i = 0; i < options.certificate.size(); ++i) {
      if (i) certificate += "\n";
      certificate += options.certificate[i];
    }
  } else if (!options.certificate_path.empty()) {
    KIT_ASSIGN_OR_RETURN(certificate, ReadPem(options.certificate_path, "certificate"));
    source = "certificate " + options.certificate_path;
  }
  if (certificate.empty()) return std::shared_ptr<X509_STORE>();
  auto pool = kit::http::TlsRootsFromPem(certificate);
  if (!pool) {
    return kit::Fail(kit::Error("failed to parse " + source + ": " + pool.error().Message()));
  }
  return std::move(*pool);
}

namespace {

// Accepts the usual ways to write a fingerprint: "AB:CD 01" becomes "abcd01". Other characters
// pass through, and PinCheck rejects them.
std::string HexDigits(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ':' || c == ' ') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// High half of the byte first, so 0xAB gives "ab". The digits are lower case to compare equal with
// the output of HexDigits.
std::string Hex(const uint8_t* p, size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

}  // namespace

// Decodes and validates the pins once, so a malformed pin fails the configuration rather than a
// connection. Both kinds end up as lower-case hex, and the returned function owns them,
// independent of the options.
kit::Result<PeerCertificateCheck> PinCheck(const option::OutboundTLSOptions& options) {
  std::vector<std::string> chains, certs;
  for (const auto& pin : options.pinned_chain_sha256) {
    auto raw = kit::text::base64::Std.Decode(std::string(kit::text::TrimSpace(pin)));
    // The decoded length must be 32 bytes, so valid base64 of some other length is refused too.
    if (!raw || raw->size() != SHA256_DIGEST_LENGTH) {
      return kit::Fail(kit::Error("tls: pinned chain hash \"" + pin + "\" is no base64 SHA-256"));
    }
    chains.push_back(Hex(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()));
  }
  for (const auto& pin : options.pinned_certificate_sha256) {
    std::string hex = HexDigits(pin);
    // A SHA-256 takes 64 hex digits, counted after the separators are removed.
    if (hex.size() != 2 * SHA256_DIGEST_LENGTH ||
        hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
      return kit::Fail(
          kit::Error("tls: pinned certificate hash \"" + pin + "\" is no hex SHA-256"));
    }
    certs.push_back(std::move(hex));
  }
  // Without pins an empty function is returned, not one that rejects every chain.
  if (chains.empty() && certs.empty()) return PeerCertificateCheck();
  return PeerCertificateCheck([chains = std::move(chains), certs = std::move(certs)](
                                  const std::vector<std::vector<uint8_t>>& chain) -> kit::Status {
    uint8_t folded[SHA256_DIGEST_LENGTH];
    for (size_t i = 0; i < chain.size(); ++i) {
      uint8_t one[SHA256_DIGEST_LENGTH];
      SHA256(chain[i].data(), chain[i].size(), one);
      const std::string hex = Hex(one, sizeof(one));
      if (std::find(certs.begin(), certs.end(), hex) != certs.end()) return kit::Ok();
      // Folds the chain into one hash: it starts as the hash of the first certificate, and each
      // further one replaces it by SHA256(folded + its own hash). For three certificates that is
      // SHA256(SHA256(h0 + h1) + h2), so order and length of the chain both matter.
      if (i == 0) {
        std::memcpy(folded, one, sizeof(one));
      } else {
        uint8_t both[2 * SHA256_DIGEST_LENGTH];
        std::memcpy(both, folded, SHA256_DIGEST_LENGTH);
        std::memcpy(both + SHA256_DIGEST_LENGTH, one, SHA256_DIGEST_LENGTH);
        SHA256(both, sizeof(both), folded);
      }
    }
    // An empty chain leaves `folded` unset, so the emptiness test has to come first; such a chain
    // then fails as unmatched.
    if (!chain.empty() &&
        std::find(chains.begin(), chains.end(), Hex(folded, sizeof(folded))) != chains.end()) {
      return kit::Ok();
    }
    return kit::Fail(kit::Error("tls: the server's certificate matches no pinned SHA-256"));
  });
}

// Returns the certificate PEM first and the key PEM second. Each comes from inline text or else
// from its file, chosen separately, so an inline certificate may go with a key file.
kit::Result<std::pair<std::string, std::string>> LoadClientCertificate(
    const option::OutboundTLSOptions& options) {
  std::pair<std::string, std::string> out;
  if (!options.client_certificate.empty()) {
    out.first = Join({options.client_certificate.begin(), options.client_certificate.end()});
  } else if (!options.client_certificate_path.empty()) {
    KIT_ASSIGN_OR_RETURN(out.first, ReadPem(options.client_certificate_path, "client certificate"));
  }
  if (!options.client_key.empty()) {
    out.second = Join({options.client_key.begin(), options.client_key.end()});
  } else if (!options.client_key_path.empty()) {
    KIT_ASSIGN_OR_RETURN(out.second, ReadPem(options.client_key_path, "client key"));
  }
  // True when exactly one of the two is empty. Both empty is fine and means no client certificate.
  if (out.first.empty() != out.second.empty()) {
    return kit::Fail(
        kit::Error("tls: a client certificate needs both the certificate and its key"));
  }
  return out;
}

// Without either kind of fragmentation the connection is returned as it came, with no extra layer.
ConnPtr WrapFragment(ConnPtr conn, const ContextPtr& ctx, const FragmentOptions& f) {
  if (!f.fragment && !f.record_fragment) return conn;
  return tlsfragment::NewConn(std::move(conn), ctx, f.fragment, f.record_fragment,
                              f.fallback_delay);
}

// Connections may come from two TLS implementations. The kit::tls state is tried first, and a
// connection without one is put to kit::http.
std::string NegotiatedProtocol(const kit::net::Conn& conn) {
  if (const auto* state = kit::tls::StateOf(conn)) return state->negotiated_protocol;
  return kit::http::TlsNegotiatedProtocol(conn);
}

// The protocol's wire numbers, which continue from SSL 3.0: TLS 1.0 is 0x0301 and 1.3 is 0x0304.
// An empty name is an error here, so callers skip unset options beforehand.
kit::Result<uint16_t> ParseTLSVersion(std::string_view name) {
  if (name == "1.0") return uint16_t{0x0301};
  if (name == "1.1") return uint16_t{0x0302};
  if (name == "1.2") return uint16_t{0x0303};
  if (name == "1.3") return uint16_t{0x0304};
  return kit::Fail(kit::Error("unknown tls version:" + std::string(name)));
}

// Disabled options give a null config, not an error, so callers must test for it or check
// `enabled` first. If both Reality and uTLS are enabled, Reality is chosen.
kit::Result<ConfigPtr> NewClient(const ContextPtr& ctx, const std::string& server_address,
                                 const option::OutboundTLSOptions& options) {
  if (!options.enabled) return ConfigPtr();
  if (options.reality && options.reality->enabled) {
    return NewRealityClient(ctx, server_address, options);
  }
  if (options.utls && options.utls->enabled) return NewUTLSClient(ctx, server_address, options);
  return NewSTDClient(ctx, server_address, options);
}

kit::Result<ConfigPtr> NewSTDClient(const ContextPtr& ctx, const std::string& server_address,
                                    const option::OutboundTLSOptions& options) {
  std::string server_name = options.server_name.empty() ? server_address : options.server_name;
  // Without a name there is nothing to verify the certificate against, which is accepted only when
  // verification is turned off.
  if (server_name.empty() && !options.insecure) {
    return kit::Fail("missing server_name or insecure=true");
  }
  kit::http::TlsClientOptions o;
  // Default roots from the context; a certificate in the options replaces them further down rather
  // than adding to them.
  o.roots = adapter::RootPoolFromContext(ctx);
  o.time = ClockFromContext(ctx);
  o.insecure = options.insecure;
  o.alpn.assign(options.alpn.begin(), options.alpn.end());
  if (!options.min_version.empty()) {
    auto v = ParseTLSVersion(options.min_version);
    if (!v) return kit::Fail(kit::Wrapf(v.error(), "parse min_version"));
    o.min_version = *v;
  }
  if (!options.max_version.empty()) {
    auto v = ParseTLSVersion(options.max_version);
    if (!v) return kit::Fail(kit::Wrapf(v.error(), "parse max_version"));
    o.max_version = *v;
  }
  const auto known = kit::http::TlsSecureCipherSuites();
  for (const auto& name : options.cipher_suites) {
    // Names are matched exactly against the library's list, so a misspelled suite is reported by
    // name instead of being dropped.
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return kit::Fail(kit::Error("unknown cipher_suite: " + name));
    }
    o.cipher_suites.push_back(name);
  }
  // This and the checks above come before the switch to the ECH engine, so bad versions, suites or
  // certificates are reported on that path as well. NewUTLSClient receives the original options,
  // not `o`.
  KIT_ASSIGN_OR_RETURN(auto pool, LoadCertificatePool(options));
  if (pool) o.roots = std::move(pool);
  // The system's TLS library has no client-side ECH: our engine carries it.
  if (options.ech && options.ech->enabled) return NewUTLSClient(ctx, server_address, options);
  KIT_ASSIGN_OR_RETURN(auto client, LoadClientCertificate(options));
  o.client_certificate_pem = std::move(client.first);
  o.client_key_pem = std::move(client.second);
  KIT_ASSIGN_OR_RETURN(auto pins, PinCheck(options));
  // The name is passed twice, first to be sent and then to be verified. With SNI disabled the
  // first is empty while the second keeps the real name.
  auto config =
      std::make_shared<STDClientConfig>(std::move(o), options.disable_sni ? "" : server_name,
                                        options.disable_sni, server_name, std::move(pins));
  config->SetFragment(ctx, FragmentOptions{options.fragment, options.record_fragment,
                                           options.fragment_fallback_delay});
  // Settings the library refuses are reported now rather than at the first handshake.
  KIT_TRY(config->Context());
  return ConfigPtr(config);
}

// Bounds the handshake to 15 seconds on top of whatever limit the caller's context has.
Task<kit::Result<ConnPtr>> ClientHandshake(ContextPtr ctx, ConnPtr conn, ConfigPtr config) {
  auto limited = kit::async::WithTimeout(ctx, std::chrono::seconds(15));
  auto result = co_await config->Handshake(limited, std::move(conn));
  // Ends the derived context as soon as the handshake is over, so its timer does not linger for
  // the rest of the 15 seconds.
  limited->Cancel();
  if (!result) co_return result;
  // Connections whose records can be read straight into pooled buffers come back wrapped.
  auto waiter = badtls::NewReadWaitConn(*result);
  // If no wrapper can be made, that is not a failure: the connection is returned as the handshake
  // produced it.
  if (waiter) co_return ConnPtr(*waiter);
  co_return result;
}

Task<kit::Result<ConnPtr>> Dialer::DialContext(ContextPtr ctx, std::string network,
                                               adapter::Socksaddr destination) {
  // The TLS here runs over a stream, so other network families are refused before anything is
  // dialed.
  if (adapter::NetworkFamily(network) != "tcp") co_return kit::Fail(adapter::ErrInvalidArgument);
  co_return co_await DialTLSContext(std::move(ctx), std::move(destination));
}

Task<kit::Result<ConnPtr>> Dialer::DialTLSContext(ContextPtr ctx, adapter::Socksaddr destination) {
  std::string tcp = "tcp";
  // The raw connection is opened first, and a dial error returns before TLS is involved. The
  // context is copied for the dial because the handshake still needs it.
  KIT_CO_ASSIGN_OR_RETURN(ConnPtr raw, co_await dialer_->DialContext(ctx, tcp, destination));
  co_return co_await config_->Handshake(std::move(ctx), std::move(raw));
}

// Packet connections are refused for every destination, in line with DialContext.
Task<kit::Result<kit::net::PacketConnPtr>> Dialer::ListenPacket(ContextPtr, adapter::Socksaddr) {
  co_return kit::Fail(adapter::ErrInvalidArgument);
}

adapter::DialerPtr NewDialer(adapter::DialerPtr dialer, ConfigPtr config) {
  return std::make_shared<Dialer>(std::move(dialer), std::move(config));
}

kit::Result<adapter::DialerPtr> NewDialerFromOptions(const ContextPtr& ctx, adapter::Router*,
                                                     adapter::DialerPtr dialer,
                                                     const std::string& server_address,
                                                     const option::OutboundTLSOptions& options) {
  // Needed before NewClient, whose null config for disabled options would leave Dialer with
  // nothing to call Handshake on. The caller gets its own dialer back without TLS.
  if (!options.enabled) return dialer;
  KIT_ASSIGN_OR_RETURN(ConfigPtr config, NewClient(ctx, server_address, options));
  return NewDialer(std::move(dialer), std::move(config));
}

}  // namespace pelorix::common::tls

// The fingerprinted TLS client: the options become a configuration of our TLS engine, which
// sends the ClientHello of the chosen browser.
#include <openssl/rand.h>

#include <algorithm>
#include <random>

#include "kit/http/tls_client.h"
#include "kit/tls/client.h"
#include "pelorix/adapter/store.h"
#include "pelorix/common/tls/client.h"
#include "pelorix/common/tls/ech.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/tls/internal.h"

namespace pelorix::common::tls {
namespace {

using kit::async::Task;
using kit::tls::Fingerprint;

// IANA names of the cipher suites and their numbers.
struct SuiteName {
  const char* name;
  uint16_t id;
};
// CipherSuiteIds compares names with this table byte for byte, so case and underscores must agree
// with what the options use.
constexpr SuiteName kSuiteNames[] = {
    {"TLS_AES_128_GCM_SHA256", 0x1301},
    {"TLS_AES_256_GCM_SHA384", 0x1302},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xc02b},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xc02c},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xc02f},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xc030},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca9},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca8},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xc009},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xc00a},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xc013},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xc014},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009c},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009d},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002f},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
};

}  // namespace

std::function<std::chrono::system_clock::time_point()> ClockFromContext(const ContextPtr& ctx) {
  return adapter::TimeFuncFromContext(ctx);
}

// The numbers come out in the order of `names`, not of the table, and a repeated name is repeated.
// The first name outside the engine's known list fails the whole call and drops the numbers
// gathered so far; an empty list gives an empty result.
kit::Result<std::vector<uint16_t>> CipherSuiteIds(const std::vector<std::string>& names) {
  const auto known = kit::http::TlsSecureCipherSuites();
  std::vector<uint16_t> out;
  for (const auto& name : names) {
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return kit::Fail(kit::Error("unknown cipher_suite: " + name));
    }
    for (const auto& s : kSuiteNames) {
      if (name == s.name) out.push_back(s.id);
    }
  }
  return out;
}

namespace {

uint64_t RandomSeed() {
  uint64_t v = 0;
  // RAND_bytes reports success as 1; on any other result the value comes from the system's random
  // device, so a failure does not leave the seed at 0.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = std::random_device{}();
  return v;
}

// Chosen once per process, before the first client is built.
Fingerprint RandomFingerprint() {
  // The initialiser of a function-local static runs once, on the first call, even when several
  // threads arrive together. Later configurations asking for "random" thus get the same browser
  // until the process ends.
  static const Fingerprint f = [] {
    const Fingerprint five[] = {Fingerprint::kChrome133, Fingerprint::kFirefox120,
                                Fingerprint::kEdge85, Fingerprint::kSafari16, Fingerprint::kIOS14};
    // The divisor must stay equal to the length of the array: a seed of 12 gives index 2, the Edge
    // profile.
    return five[RandomSeed() % 5];
  }();
  return f;
}
// Kept for the life of the process like the random fingerprint, so configurations asking for
// "randomized" all carry the same seed.
uint64_t RandomizedSeed() {
  static const uint64_t seed = RandomSeed();
  return seed;
}

// Holds the engine configuration as a template: the setters change it, and Handshake copies it for
// the connection at hand. A setter therefore affects handshakes begun after it, not one already
// running.
class UTLSClientConfig final : public Config, public SessionIDConfig {
 public:
  UTLSClientConfig(ContextPtr ctx, kit::tls::ClientConfig config, bool disable_sni,
                   FragmentOptions fragment, std::shared_ptr<ECHClientState> ech = nullptr)
      : ctx_(std::move(ctx)),
        config_(std::move(config)),
        disable_sni_(disable_sni),
        fragment_(fragment),
        ech_(std::move(ech)) {}

  // The engine configuration is copied by value and the ECH state, when there is one, is cloned
  // too, so setters called on the clone leave this object's settings alone.
  std::shared_ptr<Config> Clone() const override {
    return std::make_shared<UTLSClientConfig>(ctx_, config_, disable_sni_, fragment_,
                                              ech_ ? ech_->Clone() : nullptr);
  }
  std::vector<std::string> NextProtos() const override { return config_.alpn; }
  std::string ServerName() const override { return config_.server_name; }
  void SetNextProtos(std::vector<std::string> protos) override {
    // A lone "h2" gets a fallback: {"h2"} becomes {"h2", "http/1.1"}, which NextProtos then
    // reports. Other lists, and the list given to the constructor, are kept as they are.
    if (protos.size() == 1 && protos[0] == "h2") protos.push_back("http/1.1");
    config_.alpn = std::move(protos);
  }
  void SetServerName(std::string name) override {
    if (!disable_sni_) config_.verify_name = name;
    config_.server_name = std::move(name);
  }
  // Stored in the template, so it must be set before Handshake takes its copy.
  void SetSessionIDGenerator(Generator generator) override {
    config_.session_id_generator = std::move(generator);
  }
  // Refers to the live template, not a copy: it shows later setter calls and must not outlive this
  // object.
  const kit::tls::ClientConfig& EngineConfig() const { return config_; }
  // There is no standard configuration behind this class, so callers that need one get an error
  // here.
  kit::Result<kit::tls::ClientConfig> STDConfig() const override {
    return kit::Fail(kit::Error("unsupported usage for uTLS"));
  }

  // Each connection works on its own copy of the configuration; the configured ALPN list
  // replaces the profile's (a profile without ALPN sends none).
  Task<kit::Result<ConnPtr>> Handshake(ContextPtr ctx, ConnPtr conn) override {
    auto config = std::make_shared<kit::tls::ClientConfig>(config_);
    if (ech_) {
      // The list is fetched before anything is written to `conn`. When that fails the connection
      // is closed here, so the caller gets back an error and a closed connection.
      auto list = co_await ech_->List(ctx, config_.server_name);
      if (!list) {
        conn->Close();
        co_return kit::Fail(list.error());
      }
      config->ech_config_list = std::move(*list);
      // The callback lives in the engine's copy of the configuration and must not keep the ECH
      // state alive. If the state is gone when a rejection arrives, the retry configurations are
      // dropped; otherwise they go into the state that later handshakes ask for their list.
      std::weak_ptr<ECHClientState> weak = ech_;
      config->ech_rejected = [weak](std::span<const uint8_t> retry) {
        if (auto ech = weak.lock()) ech->SetRetryConfigs(retry);
      };
    }
    // The wrapper has to be in place before the engine starts, since the ClientHello is the first
    // thing the engine writes. It gets the context of this configuration, while the context of the
    // call goes to the engine.
    conn = WrapFragment(std::move(conn), ctx_, fragment_);
    co_return co_await kit::tls::Handshake(std::move(ctx), std::move(conn), std::move(config));
  }

 private:
  ContextPtr ctx_;
  kit::tls::ClientConfig config_;
  bool disable_sni_;
  FragmentOptions fragment_;
  std::shared_ptr<ECHClientState> ech_;
};

}  // namespace

// Null when `config` is of another kind. The pointer is borrowed from `config` and is valid as
// long as that object lives.
const kit::tls::ClientConfig* UTLSEngineConfig(const Config& config) {
  auto* u = dynamic_cast<const UTLSClientConfig*>(&config);
  return u ? &u->EngineConfig() : nullptr;
}

// Names match exactly, and an empty one means Chrome, as do the listed Chrome variants, which
// share one profile. "random" picks one of five browser profiles, while "randomized" selects a
// profile of its own and is the one case that sets a seed here.
kit::Result<ClientHelloID> UTLSClientHelloID(const std::string& name) {
  if (name.empty() || name == "chrome" || name == "chrome_psk" || name == "chrome_psk_shuffle" ||
      name == "chrome_padding_psk_shuffle" || name == "chrome_pq" || name == "chrome_pq_psk") {
    return ClientHelloID{Fingerprint::kChrome133};
  }
  if (name == "firefox") return ClientHelloID{Fingerprint::kFirefox120};
  if (name == "edge") return ClientHelloID{Fingerprint::kEdge85};
  if (name == "safari") return ClientHelloID{Fingerprint::kSafari16};
  if (name == "360") return ClientHelloID{Fingerprint::kBrowser360};
  if (name == "qq") return ClientHelloID{Fingerprint::kQQ11};
  if (name == "ios") return ClientHelloID{Fingerprint::kIOS14};
  if (name == "android") return ClientHelloID{Fingerprint::kAndroid11};
  if (name == "random") return ClientHelloID{RandomFingerprint()};
  if (name == "randomized") return ClientHelloID{Fingerprint::kRandomized, RandomizedSeed()};
  return kit::Fail(kit::Error("unknown uTLS fingerprint: " + name));
}

// Turns the options into the template step by step and returns at the first one that is invalid,
// so no half-configured client gets out. The ECH state is made last, after the checks that can
// refuse the options.
kit::Result<ConfigPtr> NewUTLSClient(const ContextPtr& ctx, const std::string& server_address,
                                     const option::OutboundTLSOptions& options) {
  // The address stands in for a missing name: no server_name and the address "example.com" give
  // "example.com" for both SNI and verification. With neither, there is nothing to check a
  // certificate against, hence the demand for insecure.
  std::string server_name = options.server_name.empty() ? server_address : options.server_name;
  if (server_name.empty() && !options.insecure) {
    return kit::Fail("missing server_name or insecure=true");
  }
  kit::tls::ClientConfig c;
  c.roots = adapter::RootPoolFromContext(ctx);
  c.now = ClockFromContext(ctx);
  if (!options.disable_sni) c.server_name = server_name;
  if (options.insecure) {
    c.insecure = true;
  } else {
    if (options.disable_sni && options.reality && options.reality->enabled) {
      return kit::Fail("disable_sni is unsupported in reality");
    }
    // Without SNI the chain and the name are still checked.
    c.verify_name = server_name;
  }
  c.alpn.assign(options.alpn.begin(), options.alpn.end());
  // An empty option leaves the engine's own default bound in place; the same holds for
  // max_version.
  if (!options.min_version.empty()) {
    auto v = ParseTLSVersion(options.min_version);
    if (!v) return kit::Fail(kit::Wrapf(v.error(), "parse min_version"));
    c.min_version = *v;
  }
  if (!options.max_version.empty()) {
    auto v = ParseTLSVersion(options.max_version);
    if (!v) return kit::Fail(kit::Wrapf(v.error(), "parse max_version"));
    c.max_version = *v;
  }
  KIT_ASSIGN_OR_RETURN(c.cipher_suites, CipherSuiteIds({options.cipher_suites.begin(),
                                                       options.cipher_suites.end()}));
  KIT_ASSIGN_OR_RETURN(auto pool, LoadCertificatePool(options));
  // A pool loaded from the options replaces the roots taken from the context above; a null one
  // keeps them, so this must come after that assignment.
  if (pool) c.roots = std::move(pool);
  if (!options.client_certificate.empty() || !options.client_certificate_path.empty()) {
    return kit::Fail(
        "tls: client certificates are for the standard client only (no uTLS "
        "fingerprint, no ECH)");
  }
  KIT_ASSIGN_OR_RETURN(c.verify_peer_certificate, PinCheck(options));
  // Without a uTLS block the name is empty, which selects Chrome. This happens when the engine is
  // used for another reason than a chosen fingerprint.
  KIT_ASSIGN_OR_RETURN(ClientHelloID id,
                       UTLSClientHelloID(options.utls ? options.utls->fingerprint : ""));
  c.fingerprint = id.fingerprint;
  c.seed = id.seed;
  if (options.ech && options.ech->enabled && options.reality && options.reality->enabled) {
    return kit::Fail("Reality is conflict with ECH");
  }
  // May be null, which the class takes as "no ECH": Clone and Handshake both test for it.
  KIT_ASSIGN_OR_RETURN(auto ech, ECHClientState::New(ctx, options));
  return ConfigPtr(std::make_shared<UTLSClientConfig>(
      ctx, std::move(c), options.disable_sni,
      FragmentOptions{options.fragment, options.record_fragment, options.fragment_fallback_delay},
      std::move(ech)));
}

}  // namespace pelorix::common::tls

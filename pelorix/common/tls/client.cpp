#include "pelorix/common/tls/client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "kit/http/tls_client.h"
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
                  std::string verify_name)
      : base_(std::move(base)),
        server_name_(std::move(server_name)),
        disable_sni_(disable_sni),
        verify_name_(std::move(verify_name)) {}

  std::shared_ptr<Config> Clone() const override {
    std::lock_guard lock(mu_);
    auto c = std::make_shared<STDClientConfig>(base_, server_name_, disable_sni_, verify_name_);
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
    context_.reset();
  }
  void SetServerName(std::string name) override {
    server_name_ = name;
    verify_name_ = std::move(name);
  }

  // The OpenSSL context for the current options.
  kit::Result<kit::http::TlsClientContextPtr> Context() const {
    std::lock_guard lock(mu_);
    if (!context_) {
      KIT_ASSIGN_OR_RETURN(context_, kit::http::TlsClientContext::New(base_));
    }
    return context_;
  }

  kit::Result<kit::tls::ClientConfig> STDConfig() const override {
    std::lock_guard lock(mu_);
    kit::tls::ClientConfig c;
    c.server_name = server_name_;
    if (!base_.insecure) c.verify_name = verify_name_;
    c.insecure = base_.insecure;
    c.roots = base_.roots;
    c.alpn = base_.alpn;
    c.min_version = base_.min_version;
    c.max_version = base_.max_version;
    KIT_ASSIGN_OR_RETURN(c.cipher_suites, CipherSuiteIds(base_.cipher_suites));
    c.now = base_.time;
    return c;
  }

  void SetFragment(ContextPtr ctx, FragmentOptions f) {
    fragment_ctx_ = std::move(ctx);
    fragment_ = f;
  }

  Task<kit::Result<ConnPtr>> Handshake(ContextPtr ctx, ConnPtr conn) override {
    conn = WrapFragment(std::move(conn), fragment_ctx_, fragment_);
    auto tls = Context();
    if (!tls) {
      conn->Close();
      co_return kit::Fail(tls.error());
    }
    kit::http::TlsHandshakeOptions o;
    if (!disable_sni_) o.server_name = server_name_;
    if (!base_.insecure) o.verify_name = verify_name_;
    co_return co_await kit::http::TlsClientHandshake(std::move(ctx), *tls, std::move(conn),
                                                     std::move(o));
  }

 private:
  mutable std::mutex mu_;
  kit::http::TlsClientOptions base_;
  std::string server_name_;
  bool disable_sni_;
  std::string verify_name_;
  mutable kit::http::TlsClientContextPtr context_;
  ContextPtr fragment_ctx_;
  FragmentOptions fragment_;
};

}  // namespace

kit::Result<std::shared_ptr<X509_STORE>> LoadCertificatePool(
    const option::OutboundTLSOptions& options) {
  std::string certificate;
  if (!options.certificate.empty()) {
    for (size_t i = 0; i < options.certificate.size(); ++i) {
      if (i) certificate += "\n";
      certificate += options.certificate[i];
    }
  } else if (!options.certificate_path.empty()) {
    std::ifstream in(options.certificate_path, std::ios::binary);
    if (!in) {
      return kit::Fail(
          kit::Wrapf(kit::Errorf("open {}: {}", options.certificate_path, std::strerror(errno)),
                     "read certificate"));
    }
    std::ostringstream text;
    text << in.rdbuf();
    certificate = text.str();
  }
  if (certificate.empty()) return std::shared_ptr<X509_STORE>();
  auto pool = kit::http::TlsRootsFromPem(certificate);
  if (!pool) return kit::Fail(kit::Error("failed to parse certificate:\n\n" + certificate));
  return std::move(*pool);
}

ConnPtr WrapFragment(ConnPtr conn, const ContextPtr& ctx, const FragmentOptions& f) {
  if (!f.fragment && !f.record_fragment) return conn;
  return tlsfragment::NewConn(std::move(conn), ctx, f.fragment, f.record_fragment,
                              f.fallback_delay);
}

std::string NegotiatedProtocol(const kit::net::Conn& conn) {
  if (const auto* state = kit::tls::StateOf(conn)) return state->negotiated_protocol;
  return kit::http::TlsNegotiatedProtocol(conn);
}

kit::Result<uint16_t> ParseTLSVersion(std::string_view name) {
  if (name == "1.0") return uint16_t{0x0301};
  if (name == "1.1") return uint16_t{0x0302};
  if (name == "1.2") return uint16_t{0x0303};
  if (name == "1.3") return uint16_t{0x0304};
  return kit::Fail(kit::Error("unknown tls version:" + std::string(name)));
}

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
  if (server_name.empty() && !options.insecure) {
    return kit::Fail("missing server_name or insecure=true");
  }
  kit::http::TlsClientOptions o;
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
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return kit::Fail(kit::Error("unknown cipher_suite: " + name));
    }
    o.cipher_suites.push_back(name);
  }
  KIT_ASSIGN_OR_RETURN(auto pool, LoadCertificatePool(options));
  if (pool) o.roots = std::move(pool);
  // The system's TLS library has no client-side ECH: our engine carries it.
  if (options.ech && options.ech->enabled) return NewUTLSClient(ctx, server_address, options);
  auto config = std::make_shared<STDClientConfig>(
      std::move(o), options.disable_sni ? "" : server_name, options.disable_sni, server_name);
  config->SetFragment(ctx, FragmentOptions{options.fragment, options.record_fragment,
                                           options.fragment_fallback_delay});
  // Settings the library refuses are reported now rather than at the first handshake.
  KIT_TRY(config->Context());
  return ConfigPtr(config);
}

Task<kit::Result<ConnPtr>> ClientHandshake(ContextPtr ctx, ConnPtr conn, ConfigPtr config) {
  auto limited = kit::async::WithTimeout(ctx, std::chrono::seconds(15));
  auto result = co_await config->Handshake(limited, std::move(conn));
  limited->Cancel();
  if (!result) co_return result;
  // Connections whose records can be read straight into pooled buffers come back wrapped.
  auto waiter = badtls::NewReadWaitConn(*result);
  if (waiter) co_return ConnPtr(*waiter);
  co_return result;
}

Task<kit::Result<ConnPtr>> Dialer::DialContext(ContextPtr ctx, std::string network,
                                               adapter::Socksaddr destination) {
  if (adapter::NetworkFamily(network) != "tcp") co_return kit::Fail(adapter::ErrInvalidArgument);
  co_return co_await DialTLSContext(std::move(ctx), std::move(destination));
}

Task<kit::Result<ConnPtr>> Dialer::DialTLSContext(ContextPtr ctx, adapter::Socksaddr destination) {
  std::string tcp = "tcp";
  KIT_CO_ASSIGN_OR_RETURN(ConnPtr raw, co_await dialer_->DialContext(ctx, tcp, destination));
  co_return co_await config_->Handshake(std::move(ctx), std::move(raw));
}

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
  if (!options.enabled) return dialer;
  KIT_ASSIGN_OR_RETURN(ConfigPtr config, NewClient(ctx, server_address, options));
  return NewDialer(std::move(dialer), std::move(config));
}

}  // namespace pelorix::common::tls

// Client-side TLS of the platform: one configuration per outbound or DNS server, built from its
// "tls" options, and the handshake every TLS user runs through. The standard client is OpenSSL
// with the roots of the instance's certificate store (or the system's).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/tls/client.h"
#include "kit/tls/hello.h"
#include "pelorix/adapter/adapter.h"
#include "pelorix/adapter/router.h"
#include "pelorix/adapter/store.h"
#include "pelorix/option/tls.h"

namespace pelorix::common::tls {

using adapter::ContextPtr;
using kit::net::ConnPtr;

// "1.0" to "1.3" as their wire numbers; anything else fails "unknown tls version:<text>".
kit::Result<uint16_t> ParseTLSVersion(std::string_view name);

// The clock of TLS (certificate checks, REALITY's time field): an instance that keeps its own
// time (NTP) registers one in its context's services.
using TimeService = adapter::TimeService;
// The context's TimeService as a function, or an empty function (the local clock).
std::function<std::chrono::system_clock::time_point()> ClockFromContext(const ContextPtr& ctx);

// A client configuration. Shared by every connection of its owner; the setters change it in
// place without a lock, so per-connection changes are made on a Clone.
class Config {
 public:
  virtual ~Config() = default;
  virtual std::shared_ptr<Config> Clone() const = 0;
  virtual std::vector<std::string> NextProtos() const = 0;
  virtual std::string ServerName() const = 0;
  virtual void SetNextProtos(std::vector<std::string> protos) = 0;
  virtual void SetServerName(std::string name) = 0;
  // Shakes hands over `conn` within the context. The result owns `conn`; on failure `conn` is
  // closed.
  virtual kit::async::Task<kit::Result<ConnPtr>> Handshake(ContextPtr ctx, ConnPtr conn) = 0;
  // The standard form of the configuration, as settings of our TLS engine, for a caller that
  // shakes hands with its own fingerprinted hello from the same settings. Only the standard
  // client has one: the others fail "unsupported usage for uTLS" or "unsupported usage for
  // reality".
  virtual kit::Result<kit::tls::ClientConfig> STDConfig() const = 0;
};
using ConfigPtr = std::shared_ptr<Config>;

// Offered by the fingerprinted client: a generator that fills the 32-byte session id of each
// hello, given the serialized hello with an all-zero id; its failure ends the handshake.
class SessionIDConfig {
 public:
  using Generator =
      std::function<kit::Status(std::span<const uint8_t> hello, std::span<uint8_t> session_id)>;
  virtual ~SessionIDConfig() = default;
  virtual void SetSessionIDGenerator(Generator generator) = 0;
};

// Null (and no error) when "enabled" is false. `server_address` is the host of the caller's
// server (a name or an IP literal), the server name when "server_name" is empty.
kit::Result<ConfigPtr> NewClient(const ContextPtr& ctx, const std::string& server_address,
                                 const option::OutboundTLSOptions& options);
// The standard client.
kit::Result<ConfigPtr> NewSTDClient(const ContextPtr& ctx, const std::string& server_address,
                                    const option::OutboundTLSOptions& options);

// The fingerprinted client: our own TLS engine sending the ClientHello of the browser that the
// "utls" record's "fingerprint" names.
kit::Result<ConfigPtr> NewUTLSClient(const ContextPtr& ctx, const std::string& server_address,
                                     const option::OutboundTLSOptions& options);

// The browser profile of a fingerprint name ("" is Chrome); fails "unknown uTLS fingerprint: "
// and the name. "random" is one of five browsers and "randomized" one seeded hello, both chosen
// once per process.
struct ClientHelloID {
  kit::tls::Fingerprint fingerprint;
  uint64_t seed = 0;
};
kit::Result<ClientHelloID> UTLSClientHelloID(const std::string& name);

// The protocol chosen by ALPN on a connection made by either client ("" when none).
std::string NegotiatedProtocol(const kit::net::Conn& conn);

// Handshake with a 15-second limit of its own.
kit::async::Task<kit::Result<ConnPtr>> ClientHandshake(ContextPtr ctx, ConnPtr conn,
                                                       ConfigPtr config);

// A dialer whose stream connections are TLS connections to the destination; only "tcp".
class Dialer : public adapter::Dialer {
 public:
  Dialer(adapter::DialerPtr dialer, ConfigPtr config)
      : dialer_(std::move(dialer)), config_(std::move(config)) {}
  kit::async::Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                     adapter::Socksaddr destination) override;
  kit::async::Task<kit::Result<kit::net::PacketConnPtr>> ListenPacket(
      ContextPtr ctx, adapter::Socksaddr destination) override;
  kit::async::Task<kit::Result<ConnPtr>> DialTLSContext(ContextPtr ctx,
                                                        adapter::Socksaddr destination);
  const adapter::DialerPtr& Upstream() const { return dialer_; }

 private:
  adapter::DialerPtr dialer_;
  ConfigPtr config_;
};

adapter::DialerPtr NewDialer(adapter::DialerPtr dialer, ConfigPtr config);
// `dialer` itself when TLS is not enabled.
kit::Result<adapter::DialerPtr> NewDialerFromOptions(const ContextPtr& ctx, adapter::Router* router,
                                                     adapter::DialerPtr dialer,
                                                     const std::string& server_address,
                                                     const option::OutboundTLSOptions& options);

}  // namespace pelorix::common::tls

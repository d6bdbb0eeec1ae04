// The "https" DNS server type (DNS over HTTPS): one POST of the wire-format message per query,
// port 443 and path "/dns-query" by default. Queries go over HTTP/2 on the transport's own TLS
// connections; a server that does not choose HTTP/2 moves the transport to HTTP/1.1 for good.
// A query that runs into its deadline resets the HTTP/2 client.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "kit/http/client.h"
#include "kit/http/h2.h"
#include "pelorix/common/tls/client.h"
#include "pelorix/dns/transport/tcp.h"

namespace pelorix::dns::transport {

// The HTTP/2 dial met a server that did not choose "h2"; the request goes to HTTP/1.1.
extern const kit::Error& ErrFallbackToHTTP1;  // "fallback to HTTP/1.1"

// The HTTP client side of an HTTPS transport: an HTTP/2 client and an HTTP/1.1 client that both
// reach the server address through one TLS dialer, whatever the URL's host.
class HTTPSTransportWrapper {
 public:
  HTTPSTransportWrapper(std::shared_ptr<common::tls::Dialer> tls_dialer,
                        kit::net::Socksaddr server);

  // HTTP/1.1 once the fallback is set; else HTTP/2, and HTTP/1.1 for a request whose HTTP/2
  // dial fell back.
  Task<kit::Result<kit::http::Response>> RoundTrip(ContextPtr ctx, kit::http::Request req);
  // Idle connections of the HTTP/2 client, then of the HTTP/1.1 client.
  void CloseIdleConnections();
  // A fresh HTTP/2 client with the same dial; the same HTTP/1.1 client and fallback flag.
  std::shared_ptr<HTTPSTransportWrapper> Clone() const;
  bool FallenBack() const { return fallback_->load(); }

 private:
  HTTPSTransportWrapper() = default;

  std::shared_ptr<common::tls::Dialer> tls_dialer_;
  kit::net::Socksaddr server_;
  std::shared_ptr<kit::http::H2Transport> http2_;
  std::shared_ptr<kit::http::Client> http1_;
  std::shared_ptr<std::atomic<bool>> fallback_;
};
using HTTPSTransportWrapperPtr = std::shared_ptr<HTTPSTransportWrapper>;

std::shared_ptr<HTTPSTransportWrapper> NewHTTPSTransportWrapper(
    std::shared_ptr<common::tls::Dialer> tls_dialer, kit::net::Socksaddr server);

class HTTPSTransport final : public TransportAdapter {
 public:
  HTTPSTransport(AdapterFields fields, ContextLoggerPtr logger, DNSDialerPtr dialer,
                 std::string destination, kit::http::Header headers,
                 HTTPSTransportWrapperPtr wrapper);

  // At "start" the detour outbound is looked up; nothing at the other stages.
  kit::Status Start(StartStage stage) override;
  // Closes the idle connections and starts a fresh HTTP/2 client; the transport stays usable.
  kit::Status Close() override;
  Task<kit::Result<DNSMsgPtr>> Exchange(ContextPtr ctx, DNSMsgPtr message) override;

  const std::string& Destination() const { return destination_; }
  const kit::http::Header& Headers() const { return headers_; }
  // The HTTP client side in use now.
  HTTPSTransportWrapperPtr Wrapper() const;
  // How often a deadline failure has reset the HTTP client.
  size_t Resets() const;

 private:
  Task<kit::Result<DNSMsgPtr>> ExchangeHTTPS(ContextPtr ctx, HTTPSTransportWrapperPtr wrapper,
                                             DNSMsgPtr message);

  ContextLoggerPtr logger_;
  DNSDialerPtr dialer_;
  std::string destination_;
  kit::http::Header headers_;
  mutable std::mutex transport_mu_;
  HTTPSTransportWrapperPtr transport_;
  std::chrono::steady_clock::time_point transport_reset_at_{};
  size_t resets_ = 0;
};

kit::Result<std::shared_ptr<HTTPSTransport>> NewHTTPS(ContextPtr ctx, ContextLoggerPtr logger,
                                                      std::string tag,
                                                      option::RemoteHTTPSDNSServerOptions options);
// `dialer` reaches the server address `server`; `destination` is the request URL.
std::shared_ptr<HTTPSTransport> NewHTTPSRaw(AdapterFields fields, ContextLoggerPtr logger,
                                            DNSDialerPtr dialer, std::string destination,
                                            kit::http::Header headers, kit::net::Socksaddr server,
                                            common::tls::ConfigPtr tls_config);

}  // namespace pelorix::dns::transport

// The "tls" DNS server type (DNS over TLS): the two-byte length framing of the stream
// transports inside a TLS connection, port 853 by default. Idle connections are pooled and
// reused one query at a time; the pool keeps at most 8 of them and closes one that has been
// idle for 60 seconds.
#pragma once

#include <chrono>
#include <memory>

#include "kit/async/clock.h"
#include "pelorix/common/tls/client.h"
#include "pelorix/dns/transport/tcp.h"

namespace pelorix::dns::transport {

class TLSTransport final : public TransportAdapter {
 public:
  static constexpr size_t kMaxIdleConnections = 8;
  static constexpr std::chrono::seconds kIdleTimeout{60};

  struct Pool;

  // `clock` drives the idle timeout (the system clock when null).
  TLSTransport(AdapterFields fields, ContextLoggerPtr logger, DNSDialerPtr dialer,
               kit::net::Socksaddr server, common::tls::ConfigPtr tls_config,
               kit::async::ClockPtr clock);
  ~TLSTransport() override;

  // At "start" the detour outbound is looked up; nothing at the other stages.
  kit::Status Start(StartStage stage) override;
  // Closes every idle connection; the transport stays usable.
  kit::Status Close() override;
  // Takes the connection idle longest, else dials a new one. A failure on a pooled connection
  // is followed by one attempt on a fresh connection. When the context ends first the
  // connection is closed and the context's error returned.
  Task<kit::Result<DNSMsgPtr>> Exchange(ContextPtr ctx, DNSMsgPtr message) override;

  // Idle connections kept right now.
  size_t IdleConnections() const;
  const kit::net::Socksaddr& Server() const { return server_; }

 private:
  ContextLoggerPtr logger_;
  DNSDialerPtr dialer_;
  kit::net::Socksaddr server_;
  common::tls::ConfigPtr tls_config_;
  std::shared_ptr<Pool> pool_;
};

kit::Result<std::shared_ptr<TLSTransport>> NewTLS(ContextPtr ctx, ContextLoggerPtr logger,
                                                  std::string tag,
                                                  option::RemoteTLSDNSServerOptions options);
std::shared_ptr<TLSTransport> NewTLSRaw(AdapterFields fields, ContextLoggerPtr logger,
                                        DNSDialerPtr dialer, kit::net::Socksaddr server,
                                        common::tls::ConfigPtr tls_config,
                                        kit::async::ClockPtr clock);

}  // namespace pelorix::dns::transport

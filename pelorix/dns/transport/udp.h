// The "udp" DNS server type: every concurrent query of a server shares one UDP socket. Each
// query goes out under a random id of its own; a reply is taken only when its id and question
// match a waiting query. A truncated reply is asked again over TCP; so is every query when the
// way to the server (its detour outbound) carries no UDP.
#pragma once

#include <memory>

#include "pelorix/dns/transport/tcp.h"

namespace pelorix::dns::transport {

class UDPTransport final : public TransportAdapter {
 public:
  struct State;

  UDPTransport(AdapterFields fields, ContextLoggerPtr logger, DNSDialerPtr dialer,
               kit::net::Socksaddr server);
  ~UDPTransport() override;

  kit::Status Start(StartStage stage) override;
  // Fails the queries waiting at this moment with "file already closed" and drops the shared
  // socket; the transport stays usable and the next query opens a new socket.
  kit::Status Close() override;
  Task<kit::Result<DNSMsgPtr>> Exchange(ContextPtr ctx, DNSMsgPtr message) override;

  // The receive buffer size: 2048 at first, grown by queries that advertise a larger EDNS0
  // UDP payload size, never shrunk.
  size_t UDPSize() const;
  const kit::net::Socksaddr& Server() const;

 private:
  Task<kit::Result<DNSMsgPtr>> ExchangeUDP(ContextPtr ctx, DNSMsgPtr message);

  ContextLoggerPtr logger_;
  std::shared_ptr<State> state_;
  std::shared_ptr<TCPTransport> tcp_;
};

kit::Result<std::shared_ptr<UDPTransport>> NewUDP(ContextPtr ctx, ContextLoggerPtr logger,
                                                  std::string tag,
                                                  option::RemoteDNSServerOptions options);
std::shared_ptr<UDPTransport> NewUDPRaw(AdapterFields fields, ContextLoggerPtr logger,
                                        DNSDialerPtr dialer, kit::net::Socksaddr server);

}  // namespace pelorix::dns::transport

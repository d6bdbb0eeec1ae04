// The SOCKS client of the "socks" outbound: SOCKS4, SOCKS4a and SOCKS5 (with user name and
// password) CONNECT, and SOCKS5 UDP ASSOCIATE. Every request opens its own TCP connection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kit/net/conn.h"
#include "pelorix/adapter/adapter.h"
#include "pelorix/common/proxyservice/conn.h"
#include "pelorix/common/socks/socks.h"
#include "pelorix/option/shared.h"

namespace pelorix::common::socks {

using adapter::ContextPtr;
using proxyservice::BufferedConn;

// Opens a TCP connection to the SOCKS server, or a UDP socket towards the relay address the
// server named.
struct ClientDialer {
  std::function<adapter::Task<kit::Result<kit::net::ConnPtr>>(ContextPtr, Socksaddr)> tcp;
  std::function<adapter::Task<kit::Result<kit::net::PacketConnPtr>>(ContextPtr, Socksaddr)> udp;
};

class Client {
 public:
  Client(ClientDialer dialer, Socksaddr server, Version version, std::string username,
         std::string password);

  // "tcp": CONNECT; "udp": a connected UDP association seen as a stream (SOCKS5 only).
  adapter::Task<kit::Result<kit::net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                            Socksaddr destination);
  // A UDP association (SOCKS5 only).
  adapter::Task<kit::Result<kit::net::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                                   Socksaddr destination);

  Version GetVersion() const { return version_; }

 private:
  adapter::Task<kit::Result<kit::net::ConnPtr>> Connect(ContextPtr ctx, Socksaddr destination);
  adapter::Task<kit::Status> Socks5Handshake(BufferedConn& conn);

  ClientDialer dialer_;
  Socksaddr server_;
  Version version_;
  std::string username_;
  std::string password_;
};

}  // namespace pelorix::common::socks

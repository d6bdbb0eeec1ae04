// What a local proxy service (SOCKS, HTTP proxy) is handed for one client connection: the
// connection to read the request from, the users it accepts, where it hands what it accepted
// on, and the host's facilities it may need. Below both services and the inbound that picks
// one, so that neither depends on the other.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/async/task.h"
#include "kit/net/conn.h"
#include "pelorix/adapter/adapter.h"
#include "pelorix/common/proxyservice/conn.h"
#include "pelorix/log/log.h"
#include "pelorix/option/types.h"

namespace pelorix::common::proxyservice {

using adapter::ContextPtr;

// User name to the list of that user's passwords, in configuration order.
class Authenticator {
 public:
  explicit Authenticator(const std::vector<option::User>& users);
  // Null when `users` is empty.
  static std::shared_ptr<const Authenticator> New(const std::vector<option::User>& users);
  bool Verify(const std::string& username, const std::string& password) const;
  bool HasEmptyPassword(const std::string& username) const;

 private:
  std::map<std::string, std::vector<std::string>> users_;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// Where the services hand what they accepted: each call makes the task that serves the
// connection to its end (how it ended). The metadata is the inbound's, with source, destination
// and user filled in by the service.
struct Handler {
  std::function<adapter::Task<kit::Error>(ContextPtr, kit::net::ConnPtr, adapter::InboundContext)>
      connection;
  std::function<adapter::Task<kit::Error>(ContextPtr, kit::net::PacketConnPtr,
                                          adapter::InboundContext)>
      packet;
};

// Opens a UDP socket on the given address (port 0) on the given loop.
using PacketListenFunc =
    std::function<kit::Result<kit::net::PacketConnPtr>(kit::async::Executor, kit::net::Socksaddr)>;

// The user owning the socket of this computer whose local address is `local` ("tcp" or "udp";
// `peer`, when known, picks among sockets that share the address). It blocks (it reads the
// kernel's socket table): run it off the network loops.
using SocketUserFunc = std::function<kit::Result<uint32_t>(
    const std::string& network, const kit::net::Socksaddr& local, const kit::net::Socksaddr& peer)>;

struct ServiceParams {
  ContextPtr ctx;
  std::shared_ptr<BufferedConn> conn;
  AuthenticatorPtr authenticator;  // may be null
  Handler handler;
  PacketListenFunc listen_packet;  // may be empty: UDP ASSOCIATE then fails
  // May be empty: every UDP association is then accepted. Asked with the association's
  // metadata (no destination yet) before it is accepted; an error refuses it.
  std::function<adapter::Task<kit::Status>(adapter::InboundContext)> admit_association;
  // How long a UDP association waits for its first datagram once the reply is out (the
  // handshake's deadline on `conn` ends with the reply); zero: as long as the control
  // connection lasts.
  std::chrono::nanoseconds udp_timeout{0};
  // May be empty: a UDP association of a client on this computer is then bound to the client's
  // address only, which other local users share.
  SocketUserFunc socket_user;
  adapter::InboundContext metadata;
  log::ContextLoggerPtr logger;  // may be null: datagrams dropped are then not logged
  // Out: the task the service handed the connection to, made but not started. The caller
  // awaits it once the service has returned, so that a relayed connection does not keep the
  // handshake's frames.
  std::optional<adapter::Task<kit::Error>> handed_on;
};

// `text` as it may go into a log line or an error message: control characters written as
// escapes, everything else unchanged.
std::string LogSafe(std::string_view text);

}  // namespace pelorix::common::proxyservice

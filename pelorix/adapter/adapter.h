// The adapters of the platform: inbounds, outbounds, endpoints and services, and the handler
// shapes through which connections reach them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/async/runtime.h"
#include "kit/async/task.h"
#include "kit/net/conn.h"
#include "pelorix/adapter/inbound_context.h"
#include "pelorix/adapter/lifecycle.h"

namespace pelorix::adapter {

using kit::async::Task;
using kit::net::ConnPtr;
using kit::net::PacketConnPtr;

// What every outbound satisfies: dial a stream, open a packet connection.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // `network` is "tcp" or "udp" (names beginning with them count as them).
  virtual Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                 Socksaddr destination) = 0;
  virtual Task<kit::Result<PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                        Socksaddr destination) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

class Inbound : public Lifecycle {
 public:
  virtual std::string Tag() const = 0;
  virtual std::string Type() const = 0;
};
using InboundPtr = std::shared_ptr<Inbound>;

// Takes connections and packet flows over and serves them on the caller's coroutine until they
// end.
class ConnectionHandlerEx {
 public:
  virtual ~ConnectionHandlerEx() = default;
  // Serves the connection to its end and returns how it ended (empty for a clean end); a
  // failure has been reported to the client and the connection closed.
  virtual Task<kit::Error> ServeConnection(ContextPtr ctx, ConnPtr conn,
                                           InboundContext metadata) = 0;
};
class PacketConnectionHandlerEx {
 public:
  virtual ~PacketConnectionHandlerEx() = default;
  virtual Task<kit::Error> ServePacketConnection(ContextPtr ctx, PacketConnPtr conn,
                                                 InboundContext metadata) = 0;
};

// Starts a connection's awaited serve as a task of its own on `loop`, the connection's loop for
// life: what accepts connections (a listener, a stack admitting a flow, a UDP flow table) calls
// it once per connection. The serve reports its own failures; how it ended is dropped, and a
// throw is logged.
void SpawnConnection(const kit::async::Executor& loop, Task<kit::Error> serve);

class TCPInjectableInbound : public Inbound, public ConnectionHandlerEx {};
class UDPInjectableInbound : public Inbound, public PacketConnectionHandlerEx {};

// Outbounds may also offer Lifecycle (or the stage-less shapes) and Closer.
class Outbound : public Dialer {
 public:
  virtual std::vector<std::string> Dependencies() const = 0;
  virtual std::vector<std::string> Network() const = 0;
  virtual std::string Tag() const = 0;
  virtual std::string Type() const = 0;
};
using OutboundPtr = std::shared_ptr<Outbound>;

class OutboundGroup : public Outbound {
 public:
  virtual std::vector<std::string> All() const = 0;
  virtual std::string Now() const = 0;
};

// A group whose member in use is chosen from outside, through the control API.
class SelectableGroup : public OutboundGroup {
 public:
  // False when `tag` is not a member.
  virtual bool SelectOutbound(const std::string& tag) = 0;
};

class URLTestGroup : public OutboundGroup {
 public:
  virtual Task<kit::Result<std::map<std::string, uint16_t>>> URLTest(ContextPtr ctx) = 0;
};

// Inbound and outbound at once.
class Endpoint : public Outbound, public Lifecycle {};
using EndpointPtr = std::shared_ptr<Endpoint>;

class Service : public Lifecycle {
 public:
  virtual std::string Tag() const = 0;
  virtual std::string Type() const = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// The tag an outbound is shown by: a group's member in use, else its own tag.
std::string OutboundTag(const Outbound& outbound);

// Whether `outbound` lists `network` ("tcp" or "udp") among the networks it carries.
bool HasNetwork(const Outbound& outbound, std::string_view network);

}  // namespace pelorix::adapter

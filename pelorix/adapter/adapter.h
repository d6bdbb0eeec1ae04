// The adapters of the platform: inbounds, outbounds, endpoints and services, and the handler
// shapes through which connections reach them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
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

// Called exactly once when a handed-over connection ends (an empty error for a clean end).
using CloseHandler = std::function<void(const kit::Error&)>;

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

// Takes connections and packet flows over. A handler serves them in one of two forms and gets
// the other from the defaults, which bridge: the awaited form (Serve...) runs on the caller's
// coroutine until the connection ends; the hand-off form (...Ex) returns at once and calls
// `on_close` once when it ends. Override at least one of the two.
class ConnectionHandlerEx {
 public:
  virtual ~ConnectionHandlerEx() = default;
  // Serves the connection to its end and returns how it ended (empty for a clean end); a
  // failure has been reported to the client and the connection closed.
  virtual Task<kit::Error> ServeConnection(ContextPtr ctx, ConnPtr conn, InboundContext metadata);
  // Serves the connection on a task of its own, on the connection's loop.
  virtual void NewConnectionEx(ContextPtr ctx, ConnPtr conn, InboundContext metadata,
                               CloseHandler on_close);
};
class PacketConnectionHandlerEx {
 public:
  virtual ~PacketConnectionHandlerEx() = default;
  virtual Task<kit::Error> ServePacketConnection(ContextPtr ctx, PacketConnPtr conn,
                                                 InboundContext metadata);
  virtual void NewPacketConnectionEx(ContextPtr ctx, PacketConnPtr conn, InboundContext metadata,
                                     CloseHandler on_close);
};

// The bridges the defaults above use, for other interfaces with the same two forms: `hand` is
// called at once with the close callback; the task completes with its error.
Task<kit::Error> AwaitHandOff(std::function<void(CloseHandler)> hand);
// Runs `serve` on `loop` as a task of its own and calls `on_close` with its outcome; `hold` is
// dropped once `serve` is over, before the call.
void SpawnServe(const kit::async::Executor& loop, Task<kit::Error> serve, CloseHandler on_close,
                std::shared_ptr<void> hold = nullptr);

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

}  // namespace pelorix::adapter

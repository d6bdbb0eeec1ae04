// The listener every local inbound owns: opens the TCP listener and the UDP socket with the
// inbound's listen options, hands each accepted connection (with fresh routing metadata and a
// new connection identifier) to the inbound's handler, reads UDP packets for the packet handler
// and sends reply packets through a bounded queue.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/async/channel.h"
#include "kit/async/context.h"
#include "kit/net/buffer.h"
#include "kit/net/socket_options.h"
#include "kit/net/tcp.h"
#include "pelorix/adapter/adapter.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/log/log.h"
#include "pelorix/option/shared.h"

namespace pelorix::common::listener {

using adapter::ContextPtr;
using kit::net::Socksaddr;

// Receives the datagrams read by the listener's UDP loop. Without a thread-unsafe packet writer
// the buffer is reused after the call returns.
class PacketHandlerEx {
 public:
  virtual ~PacketHandlerEx() = default;
  virtual void NewPacketEx(kit::net::Buffer& buffer, Socksaddr source) = 0;
};

// Receives datagrams with their out-of-band bytes.
class OOBPacketHandlerEx {
 public:
  virtual ~OOBPacketHandlerEx() = default;
  virtual void NewPacketEx(kit::net::Buffer& buffer, std::span<const std::byte> oob,
                           Socksaddr source) = 0;
};

// Queues reply datagrams; never waits.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  // A full queue drops the packet (no error); after Close it fails with kit::ErrClosed.
  virtual kit::Status WritePacket(kit::net::Buffer buffer, Socksaddr destination) = 0;
};

// Points the computer's proxy settings at a listener while it runs.
class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  virtual bool IsEnabled() const = 0;
  virtual kit::Status Enable() = 0;
  virtual kit::Status Disable() = 0;
};
using SystemProxyFactory = std::function<kit::Result<std::unique_ptr<SystemProxy>>(
    const std::string& host, uint16_t port, bool support_socks)>;
// Installs how system proxies are made (the host's facility); none by default, in which case
// "set_system_proxy" fails the start.
void SetSystemProxyFactory(SystemProxyFactory factory);

using adapter::ConnectionLoop;
using adapter::LoopOf;

struct Options {
  ContextPtr ctx;
  log::ContextLoggerPtr logger;
  // "tcp", "udp" or both.
  std::vector<std::string> network;
  option::ListenOptions listen_options;
  adapter::ConnectionHandlerEx* connection_handler = nullptr;
  PacketHandlerEx* packet_handler = nullptr;
  OOBPacketHandlerEx* oob_packet_handler = nullptr;
  bool thread_unsafe_packet_writer = false;
  bool disable_packet_output = false;
  bool set_system_proxy = false;
  bool system_proxy_socks = false;
  bool tproxy = false;
};

class Listener {
 public:
  explicit Listener(Options options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens what the network list asks for and starts the loops. Started once.
  kit::Status Start();
  // Ends the loops quietly, restores the system proxy, closes the sockets.
  kit::Status Close();

  kit::net::TcpListenerPtr TCPListener() const;
  kit::net::PacketConnPtr UDPConn() const;
  Socksaddr UDPAddr() const { return udp_addr_; }
  option::ListenOptions ListenOptions() const { return options_.listen_options; }
  PacketWriter* GetPacketWriter();

  kit::Result<kit::net::TcpListenerPtr> ListenTCP();
  kit::Result<kit::net::PacketConnPtr> ListenUDP();

  // A packet socket on `addr` (port 0 picks one) with this listener's interface binding and
  // reuse settings, on `loop`.
  kit::Result<kit::net::PacketConnPtr> ListenPacket(kit::async::Executor loop, Socksaddr addr);

  struct State;

 private:
  Options options_;
  std::shared_ptr<State> state_;
  Socksaddr udp_addr_;
};

// The default listen address: 127.0.0.1.
kit::net::IpAddr ListenAddress(const option::ListenOptions& options);

// Runs `open` inside the named network namespace (a name made by `ip netns add`, or a path);
// the empty name runs it in the current one.
template <class T>
kit::Result<T> ListenNetworkNamespace(const std::string& name,
                                      const std::function<kit::Result<T>()>& open) {
  std::optional<kit::Result<T>> result;
  KIT_TRY(kit::net::InNetworkNamespace(name, [&] { result.emplace(open()); }));
  return std::move(*result);
}

}  // namespace pelorix::common::listener

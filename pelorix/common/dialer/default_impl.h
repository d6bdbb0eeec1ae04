// The state of a DefaultDialer, shared by its dial paths (kept alive by dials still running).
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "kit/net/socket_options.h"
#include "pelorix/common/conntrack/conntrack.h"
#include "pelorix/common/dialer/dialer.h"

namespace pelorix::common::dialer {

struct DefaultDialer::Impl {
  std::weak_ptr<adapter::NetworkManager> network_manager;  // the instance owns it
  // The instance's connection tracker; none outside an instance.
  conntrack::TrackerPtr tracker;
  std::string bind_interface;
  // With `auto_detect_interface`: the network manager's control that binds each socket to the
  // interface that reaches its destination.
  adapter::SocketControl auto_detect;
  // `routing_mark`, else the route's `default_mark` (`default_mark` set: 0 here).
  uint32_t routing_mark = 0;
  uint32_t default_mark = 0;
  bool tcp_multi_path = false;
  IpAddr bind4, bind6;
  std::chrono::nanoseconds connect_timeout{std::chrono::seconds(5)};
  bool tcp_fast_open = false;
  bool reuse_addr = false;
  bool dont_fragment = false;
  std::string protect_path;
  std::string netns;

  // The dialer's own interface strategy; only set up with a host-platform interface, which
  // this program never has. Dropped for good after a permission failure of a made-up default.
  std::atomic<bool> has_strategy{false};
  NetworkStrategy strategy = NetworkStrategy::kDefault;
  bool default_strategy = false;
  std::vector<InterfaceType> types, fallback_types;
  std::chrono::nanoseconds fallback_delay{0};
  // When a fallback interface last won (steady clock ticks; 0 for never).
  std::atomic<int64_t> last_fallback{0};

  // Socket options for one socket. `bind_index` > 0 binds to that interface on top of the
  // dialer's own binding; loopback destinations are never bound.
  kit::net::SocketOptions OptionsFor(bool tcp, const IpAddr& dest, bool listen,
                                     int bind_index) const;
  Task<kit::Result<ConnPtr>> DialPlain(ContextPtr ctx, std::string network, Socksaddr dest,
                                       int bind_index);
  Task<kit::Result<PacketConnPtr>> ListenPlain(ContextPtr ctx, Socksaddr dest, int bind_index,
                                               bool tracked, std::vector<Control> extra);
};

// Interfaces of the system (index and name) when there is no network manager.
std::vector<adapter::NetworkInterface> SystemInterfaces();

}  // namespace pelorix::common::dialer

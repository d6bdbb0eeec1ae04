// A small SNTP client (one request, one answer) and the NTP service that keeps the platform's
// clock offset fresh: the time source TLS certificate checks use when a configuration enables
// "ntp".
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "pelorix/adapter/adapter.h"
#include "pelorix/adapter/store.h"
#include "pelorix/log/log.h"

namespace pelorix::common::ntp {

using Clock = std::chrono::system_clock;

inline constexpr char kDefaultServer[] = "time.apple.com";
inline constexpr uint16_t kDefaultPort = 123;
inline constexpr size_t kPacketSize = 48;

// A client request whose transmit time is `t1`.
std::array<uint8_t, kPacketSize> EncodeRequest(Clock::time_point t1);

struct Reply {
  Clock::time_point receive;   // T2: the request reached the server
  Clock::time_point transmit;  // T3: the answer left it
  uint8_t stratum = 0;
};
// Checks an answer to the request sent at `t1` (a server reply, synchronised, stratum 1-15,
// echoing our transmit time, with a transmit time of its own) and reads it.
kit::Result<Reply> DecodeReply(std::span<const uint8_t> packet, Clock::time_point t1);

struct Sample {
  std::chrono::nanoseconds offset{0};  // add to the local clock to get the server's
  std::chrono::nanoseconds delay{0};   // round trip less the server's own time
};
// One exchange with `server` through a packet connection of `dialer`, within `ctx`.
adapter::Task<kit::Result<Sample>> Query(adapter::ContextPtr ctx, adapter::Dialer& dialer,
                                         kit::net::Socksaddr server);

struct ServiceOptions {
  kit::net::Socksaddr server;          // no address: kDefaultServer; no port: 123
  std::chrono::nanoseconds interval{0};  // 0: 30 minutes
  bool write_to_system = false;
};

// Queries at start (a failure fails the start) and then every interval.
class Service final : public adapter::SimpleLifecycle, public adapter::TimeService {
 public:
  Service(adapter::ContextPtr ctx, adapter::DialerPtr dialer, log::ContextLoggerPtr logger,
          ServiceOptions options);
  ~Service() override;
  kit::Status Start() override;
  kit::Status Close() override;
  Clock::time_point Now() const override;
  std::chrono::nanoseconds Offset() const;

  // Shared with the background loop, which may outlive the service by a moment.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pelorix::common::ntp

// An impairment shim for UDP on loopback: relays datagrams between one client and a server
// port with loss, duplication, delay and jitter (which reorders), and can keep a copy of what
// it forwards (with the ports) for a capture. Runs on the loop it is given.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "kit/async/context.h"
#include "kit/net/conn.h"

namespace qv::qrvnserver {

class UdpShim : public std::enable_shared_from_this<UdpShim> {
 public:
  struct Options {
    double loss = 0;       // share of datagrams dropped
    double duplicate = 0;  // share of datagrams sent twice
    std::chrono::microseconds delay{0}, jitter{0};
    size_t record = 0;  // datagrams kept for Take
    uint64_t seed = 20;
  };
  struct Seen {
    uint16_t src, dst;
    std::vector<uint8_t> bytes;
  };

  // Listens on 127.0.0.1 (a free port) and relays to 127.0.0.1:`server_port`.
  static kit::Result<std::shared_ptr<UdpShim>> Start(kit::async::Executor loop,
                                                     uint16_t server_port, Options options);
  uint16_t Port() const { return front_->LocalAddr().Port(); }
  void Close();
  // The datagrams forwarded so far (up to Options::record), in the order they left.
  std::vector<Seen> Take();

 private:
  static kit::async::Task<void> Pump(std::shared_ptr<UdpShim> self, bool from_client);
  static kit::async::Task<void> Later(std::shared_ptr<UdpShim> self, std::vector<uint8_t> d,
                                      bool to_server, std::chrono::microseconds delay);

  kit::async::Executor loop_;
  // Ends with Close: packets still held back are dropped then, so no delay outlives the shim's
  // loop on the process-wide clock.
  kit::async::ContextPtr life_ = kit::async::WithCancel(kit::async::Context::Background());
  Options o_;
  kit::net::PacketConnPtr front_, back_;
  kit::net::Socksaddr client_;
  uint16_t server_port_ = 0;
  std::mt19937_64 rng_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Writes `seen` as a capture file (raw IPv4 link type), as if the datagrams had crossed
// loopback 0.1 ms apart, for a dissector to read back.
void WritePcap(const std::string& path, const std::vector<UdpShim::Seen>& seen);

}  // namespace qv::qrvnserver

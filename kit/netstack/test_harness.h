// Helpers for the stack's own tests: a stack on a private loop with a clock that moves only
// when the test says, the device side played by the test, and builders of crafted segments.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/async/clock.h"
#include "kit/netstack/packet.h"
#include "kit/netstack/stack.h"

namespace kit::netstack::testing {

Ip MakeIp(const char* text);

std::span<const uint8_t> Bytes(const std::string& s);

// A stack on a private loop and a clock that moves only when the test says, with the device
// side played by the test.
class Harness : public Handler, public std::enable_shared_from_this<Harness> {
 public:
  boost::asio::io_context io;  // first: everything below may hold its timers
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  Verdict verdict = Verdict::kAccept;
  // Verdicts are held until the test answers them with Answer, oldest first.
  bool hold = false;
  size_t asked = 0;  // verdicts asked for
  std::vector<net::ConnPtr> conns;
  std::vector<net::PacketConnPtr> flows;
  std::vector<std::vector<uint8_t>> out;
  StackPtr stack;

  void Start(Options o);

  async::Task<Verdict> Prepare(Transport, net::Socksaddr, net::Socksaddr) override;
  // Answers the oldest held verdict and runs what that makes ready; false when none is held.
  bool Answer(Verdict v);
  void NewConnection(net::ConnPtr c, const net::Socksaddr&, const net::Socksaddr&) override;
  void NewPacketFlow(net::PacketConnPtr f, const net::Socksaddr&, const net::Socksaddr&) override;

  void In(const std::vector<uint8_t>& pkt);
  // Runs what is ready, timers due now included.
  void Poll();
  // Moves the clock on a millisecond at a time, running whatever each moment brings, so
  // every timer fires at its own time and sees what the ones before it did.
  void Advance(std::chrono::milliseconds d);
  // Takes and parses the oldest packet the stack sent; the packet stays alive with the harness.
  Result<Parsed> TakeParsed();
  std::deque<std::vector<uint8_t>> kept;
  struct Held;
  std::deque<std::shared_ptr<Held>> held;
  // Takes the oldest packet the stack sent, or nothing.
  std::optional<std::vector<uint8_t>> Take();
};

// Owns a started harness and closes its stack at the end (which also ends the stack's hold on
// the harness as its handler).
class H {
 public:
  explicit H(Options o);
  ~H();
  Harness* operator->() const { return h_.get(); }

 private:
  std::shared_ptr<Harness> h_;
};

struct Endpoints {
  FlowKey key;  // client -> server
  FlowKey Back() const { return {key.dst, key.src, key.dport, key.sport}; }
};

Endpoints V4();
Endpoints V6();

std::vector<uint8_t> Seg(const FlowKey& k, uint8_t flags, uint32_t seq, uint32_t ack,
                         uint16_t window, const std::string& data = {}, TcpOptions opts = {});

// Short timers so that tests of timeouts take few steps of the clock.
Options TestOptions();

inline constexpr uint32_t kClientIsn = 1000;

// A connection accepted from a SYN with `syn` options (client ISN 1).
struct Established {
  explicit Established(Options o, TcpOptions syn = TcpOptions{1000, -1, false});
  H h;
  Parsed synack;
  uint32_t s0 = 0;
  net::ConnPtr conn;
};

// The bytes [begin, end) of the IP payload of `whole` (a packet without extension headers) as a
// fragment at byte offset `at` of datagram `id`.
std::vector<uint8_t> MakeFragment(const std::vector<uint8_t>& whole, size_t begin, size_t end,
                                  size_t at, bool more, uint32_t id);

inline constexpr size_t kEnd = SIZE_MAX;  // to the end of the datagram

// The application writes `text` on the connection; runs what that makes ready.
void Write(Established& e, std::string text);

}  // namespace kit::netstack::testing

// Private to the stack: the state that the TCP and UDP parts share.
#pragma once

#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "kit/netstack/packet.h"
#include "kit/netstack/stack.h"

namespace kit::netstack {

class Tcb;
class UdpFlow;

class StackImpl final : public Stack, public std::enable_shared_from_this<StackImpl> {
 public:
  StackImpl(async::Executor loop, Options o, std::shared_ptr<Handler> h, Output out)
      : loop_(std::move(loop)), opts_(o), handler_(std::move(h)), output_(std::move(out)) {}
  ~StackImpl() override;

  void Input(std::span<const uint8_t> packet) override;
  void Close() override;
  Counters Stats() const override;
  async::Task<Result<net::ConnPtr>> Dial(net::Socksaddr local, net::Socksaddr remote) override;

  const async::Executor& Loop() const { return loop_; }
  const Options& Opts() const { return opts_; }
  Handler& Handle() { return *handler_; }
  bool Closed() const { return closed_; }
  uint32_t RandomIss() { return static_cast<uint32_t>(rng_()); }

  // Sends the packet built in Scratch().
  std::vector<uint8_t>& Scratch() {
    scratch_.clear();
    return scratch_;
  }
  void Emit();

  void RemoveTcb(const FlowKey& k);
  void RemoveFlow(const FlowKey& k);

 private:
  void TcpInput(const Parsed& p);
  void UdpInput(const Parsed& p);
  void IcmpInput(const Parsed& p);
  void CloseNow();

  async::Executor loop_;
  Options opts_;
  std::shared_ptr<Handler> handler_;
  Output output_;
  std::vector<uint8_t> scratch_;
  std::mt19937_64 rng_{std::random_device{}()};
  std::unordered_map<FlowKey, std::shared_ptr<Tcb>, FlowKeyHash> tcbs_;
  std::unordered_map<FlowKey, std::shared_ptr<UdpFlow>, FlowKeyHash> flows_;
  Counters counters_;
  bool closed_ = false;
};

// Sends a reset in answer to `p` (RFC 793, "reset generation").
void SendResetFor(StackImpl& s, const Parsed& p);
// Ends a connection or flow because the stack closes.
void AbortTcb(Tcb& t);
void ShutFlow(UdpFlow& f);

}  // namespace kit::netstack

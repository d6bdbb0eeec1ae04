#include <boost/asio/post.hpp>

#include "kit/netstack/stack_impl.h"

namespace kit::netstack {

namespace asio = boost::asio;

StackImpl::~StackImpl() = default;

void StackImpl::Emit() {
  ++counters_.sent;
  if (output_) output_(scratch_);
}

void StackImpl::Input(std::span<const uint8_t> packet) {
  if (closed_) return;
  ++counters_.received;
  auto p = Parse(packet);
  if (!p) {
    ++counters_.malformed;
    return;
  }
  if (p->fragment) {
    ++counters_.unsupported;
    return;
  }
  switch (p->proto) {
    case kProtoTcp:
      TcpInput(*p);
      return;
    case kProtoUdp:
      UdpInput(*p);
      return;
    case kProtoIcmp:
    case kProtoIcmp6:
      IcmpInput(*p);
      return;
    default:
      ++counters_.unsupported;
      return;
  }
}

void StackImpl::IcmpInput(const Parsed& p) {
  // Echo requests are answered for every address: the stack stands in for all of them.
  bool v6 = p.proto == kProtoIcmp6;
  if (p.icmp_type != (v6 ? 128 : 8) || p.icmp_code != 0) return;
  if (p.dst.ToAddr().IsMulticast()) return;
  uint32_t rest = (uint32_t(p.transport[4]) << 24) | (uint32_t(p.transport[5]) << 16) |
                  (uint32_t(p.transport[6]) << 8) | p.transport[7];
  BuildIcmp(p.dst, p.src, v6 ? 129 : 0, 0, rest, p.transport.subspan(8), Scratch());
  Emit();
}

void StackImpl::RemoveTcb(const FlowKey& k) { tcbs_.erase(k); }
void StackImpl::RemoveFlow(const FlowKey& k) { flows_.erase(k); }

void StackImpl::Close() {
  auto* io = loop_.target<asio::io_context::executor_type>();
  if (!io || io->running_in_this_thread()) {
    CloseNow();
  } else {
    asio::post(loop_, [self = shared_from_this()] { self->CloseNow(); });
  }
}

void StackImpl::CloseNow() {
  if (closed_) return;
  // Resets go out first; nothing leaves the stack after it is closed.
  std::vector<std::shared_ptr<Tcb>> tcbs;
  for (auto& [k, t] : tcbs_) tcbs.push_back(t);
  for (auto& t : tcbs) AbortTcb(*t);
  closed_ = true;
  std::vector<std::shared_ptr<UdpFlow>> flows;
  for (auto& [k, f] : flows_) flows.push_back(f);
  for (auto& f : flows) ShutFlow(*f);
  tcbs_.clear();
  flows_.clear();
  handler_.reset();  // the handler may own the stack
}

Stack::Counters StackImpl::Stats() const {
  Counters c = counters_;
  c.tcp_connections = tcbs_.size();
  c.udp_flows = flows_.size();
  return c;
}

StackPtr NewStack(async::Executor loop, Options options, std::shared_ptr<Handler> handler,
                  Output output) {
  if (options.mtu < 576) options.mtu = 576;
  if (options.mtu > 65535) options.mtu = 65535;
  return std::make_shared<StackImpl>(std::move(loop), options, std::move(handler),
                                     std::move(output));
}

}  // namespace kit::netstack

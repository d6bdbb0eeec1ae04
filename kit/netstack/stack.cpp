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
  // The reply is the request with the addresses swapped and another type. Swapping leaves
  // every sum unchanged (the pseudo header's too), so only the changed words are patched in.
  auto& out = Scratch();
  out.assign(p.ip.begin(), p.ip.end());
  size_t at = static_cast<size_t>(p.transport.data() - p.ip.data());
  size_t addr = v6 ? 8 : 12, len = v6 ? 16 : 4;
  std::swap_ranges(out.begin() + addr, out.begin() + addr + len, out.begin() + addr + len);
  auto word = [&](size_t i) { return uint16_t(out[i] << 8 | out[i + 1]); };
  auto put = [&](size_t i, uint16_t v) {
    out[i] = uint8_t(v >> 8);
    out[i + 1] = uint8_t(v);
  };
  uint16_t old_type = word(at);
  out[at] = v6 ? 129 : 0;
  put(at + 2, UpdateChecksum(word(at + 2), old_type, word(at)));
  if (v6) {
    out[7] = 64;
  } else {
    uint16_t old_ttl = word(8);
    out[8] = 64;
    put(10, UpdateChecksum(word(10), old_ttl, word(8)));
  }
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

/*
 * Sends and receives datagrams of many peers over one packet flow by putting each peer's address
 * and port in front of the payload. WriteTo builds that prefix and sends to the reserved name;
 * ReadFrom strips it and reports the address found there as the source. NewEncodedPacketConn picks
 * between this encoding, a plain flow and XUDP, and calls just the factory its choice needs.
 */
#include "pelorix/common/vmess/packetaddr.h"

#include <cstring>
#include <vector>

#include "kit/base/bytes.h"
#include "kit/net/wrapper.h"
#include "pelorix/common/vmess/xudp.h"

namespace pelorix::common::vmess {

using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::Socksaddr;

namespace {

class PacketAddrConn final : public kit::net::PacketWrapperConn {
 public:
  explicit PacketAddrConn(kit::net::PacketConnPtr inner) : PacketWrapperConn(std::move(inner)) {}

  Task<Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    // 19 bytes is the longest prefix: type 1, IPv6 address 16, port 2. With this room a payload
    // that fills the caller's buffer still arrives whole.
    std::vector<std::byte> raw(buf.size() + 19);
    for (;;) {
      KIT_CO_ASSIGN_OR_RETURN(auto p, co_await inner_->ReadFrom(raw));
      const auto* d = reinterpret_cast<const uint8_t*>(raw.data());
      size_t head = 0;
      kit::net::IpAddr ip;
      // 7 is the whole IPv4 prefix (1 + 4 + 2), so a datagram with an empty payload passes and the
      // port read below stays within the received bytes.
      if (p.size >= 7 && d[0] == 0x01) {
        boost::asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), d + 1, 4);
        ip = kit::net::IpAddr(boost::asio::ip::address_v4(b));
        head = 5;
      } else if (p.size >= 19 && d[0] == 0x02) {
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), d + 1, 16);
        ip = kit::net::IpAddr(boost::asio::ip::address_v6(b));
        head = 17;
      } else {
        continue;  // not a datagram of this encoding: dropped
      }
      const uint16_t port = kit::GetU16BE(d + head);
      head += 2;
      // A payload larger than the caller's buffer is cut to fit, and the returned size is the
      // number of bytes copied.
      const size_t n = std::min(p.size - head, buf.size());
      std::memcpy(buf.data(), raw.data() + head, n);
      co_return kit::net::Packet{n, Socksaddr(ip, port)};
    }
  }

  Task<Status> WriteTo(std::span<const std::byte> buf, const Socksaddr& to) override {
    if (!to.IsIp()) co_return kit::Fail(kit::Errorf("packetaddr: fqdn unsupported: {}", to.Fqdn()));
    std::vector<std::byte> out;
    out.reserve(buf.size() + 19);
    const kit::net::IpAddr ip = to.Addr().Unmap();
    if (ip.Is4()) {
      out.push_back(std::byte{0x01});
      for (auto b : ip.Asio().to_v4().to_bytes()) out.push_back(std::byte{b});
    } else {
      out.push_back(std::byte{0x02});
      for (auto b : ip.Asio().to_v6().to_bytes()) out.push_back(std::byte{b});
    }
    out.push_back(std::byte{static_cast<uint8_t>(to.Port() >> 8)});
    out.push_back(std::byte{static_cast<uint8_t>(to.Port() & 0xff)});
    out.insert(out.end(), buf.begin(), buf.end());
    // The real destination is now in the prefix; the flow beneath sees just the reserved name with
    // port 0.
    co_return co_await inner_->WriteTo(out, Socksaddr::FromFqdn(std::string(kPacketAddrName), 0));
  }
};

}  // namespace

kit::net::PacketConnPtr NewPacketAddrConn(kit::net::PacketConnPtr inner) {
  return std::make_shared<PacketAddrConn>(std::move(inner));
}

Result<kit::net::PacketConnPtr> NewEncodedPacketConn(
    PacketEncoding encoding, const Socksaddr& destination,
    const std::function<kit::net::PacketConnPtr(const Socksaddr&)>& udp,
    const std::function<kit::net::ConnPtr()>& mux) {
  switch (encoding) {
    case PacketEncoding::kNone:
      return udp(destination);
    case PacketEncoding::kPacketAddr:
      // Checked before udp is called, so a refused destination opens no flow.
      if (destination.IsFqdn()) return kit::Fail("packetaddr: domain destination is not supported");
      return NewPacketAddrConn(udp(Socksaddr::FromFqdn(std::string(kPacketAddrName), 0)));
    case PacketEncoding::kXUDP:
      break;
  }
  return NewXUDPConn(mux());
}

}  // namespace pelorix::common::vmess

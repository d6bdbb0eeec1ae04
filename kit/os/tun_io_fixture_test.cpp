/*
 * Builds test packets and carries frames over a socket pair in place of a TUN descriptor. Packets
 * come from the netstack builders on one fixed flow; a checksum can be reduced to its
 * pseudo-header part, and Frame puts the offload header in front. DevicePair sends such a frame to
 * the side a TunIo reads.
 */
#include "kit/os/tun_io_fixture_test.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kit::os::testing {

namespace ns = kit::netstack;

ns::FlowKey Key(bool v6) {
  auto ip = [](const char* s) { return ns::Ip::FromAddr(*net::IpAddr::Parse(s)); };
  return v6 ? ns::FlowKey{ip("fd00::2"), ip("2001:db8::1"), 40000, 80}
            : ns::FlowKey{ip("10.0.0.2"), ip("198.51.100.1"), 40000, 80};
}

std::vector<uint8_t> Tcp(bool v6, size_t payload, TcpShape shape) {
  ns::TcpSegment s;
  s.key = Key(v6);
  s.key.sport = shape.sport;
  s.seq = shape.seq;
  s.ack = 5;
  s.flags = shape.flags;
  s.window = 500;
  s.open_checksum = shape.open_checksum;
  std::string data(payload, 0);
  // Multiples of 7 modulo 256 repeat after 256 bytes, so 1400-byte slices put together in the
  // wrong order would show.
  for (size_t i = 0; i < payload; ++i) data[i] = char(i * 7);
  s.payload = {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
  std::vector<uint8_t> out;
  ns::BuildTcp(s, out);
  return out;
}

void LeaveChecksumOpen(std::vector<uint8_t>& pkt, size_t transport, size_t field, uint8_t proto) {
  auto p = ns::Parse(pkt);
  ASSERT_TRUE(p);
  uint32_t len = uint32_t(pkt.size() - transport);
  // The inversion undoes the complement in Fold, leaving the plain sum.
  uint16_t partial = uint16_t(~ns::Fold(ns::PseudoSum(p->src, p->dst, proto, len)));
  pkt[transport + field] = uint8_t(partial >> 8);
  pkt[transport + field + 1] = uint8_t(partial);
}

std::vector<uint8_t> Frame(const VnetHeader& h, const std::vector<uint8_t>& pkt) {
  // Sized once and filled: g++ 12 at -O2 misreads an insert after the header as out of bounds.
  std::vector<uint8_t> f(sizeof h + pkt.size());
  std::memcpy(f.data(), &h, sizeof h);
  if (!pkt.empty()) std::memcpy(f.data() + sizeof h, pkt.data(), pkt.size());
  return f;
}

DevicePair::DevicePair() {
  // SOCK_SEQPACKET keeps message boundaries, so one send is one read, as with a TUN frame.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fd), 0);
}

DevicePair::~DevicePair() {
  ::close(fd[0]);
  ::close(fd[1]);
}

void DevicePair::Send(const VnetHeader& h, const std::vector<uint8_t>& pkt) const {
  auto f = Frame(h, pkt);
  ASSERT_EQ(::send(fd[1], f.data(), f.size(), 0), ssize_t(f.size()));
}

}  // namespace kit::os::testing

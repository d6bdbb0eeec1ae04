/*
 * Recovers where a redirected connection or datagram was originally headed. For connections it
 * asks the kernel through the socket, after walking down the connection layers to find one; for
 * datagrams it scans the control data that arrived with them, which SetTransparent has to switch
 * on first. The NAT look-up pair at the end only builds and reads a fixed-size byte record and
 * makes no system call, so it runs on any platform.
 */
#include "pelorix/common/redir/redir.h"

#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "kit/os/netlink.h"

namespace pelorix::common::redir {

kit::Result<kit::net::Socksaddr> OriginalDestination(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) {
    return kit::Fail(kit::os::netlink::SysError("getsockname", errno));
  }
  // An IPv6 socket that carries IPv4 shows a local address such as ::ffff:192.0.2.1. Such a
  // connection is tracked as IPv4, so it has to be asked about at the IPv4 level.
  const bool v6 = local.ss_family == AF_INET6 &&
                  !IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
  int rc = v6 ? ::getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &ss, &len)
              : ::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &ss, &len);
  if (rc != 0) return kit::Fail(kit::os::netlink::SysError("get original destination", errno));
  // Connection tracking answers for every connection; one that reached the listener on its own
  // address was not redirected, and routing it to itself would loop.
  if (std::memcmp(&ss, &local, ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) == 0) {
    return kit::Fail(kit::Error("connection was not redirected"));
  }
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    boost::asio::ip::address_v4::bytes_type b;
    // The address is in network byte order on both sides and is copied as it stands; only the port
    // needs converting.
    std::memcpy(b.data(), &a->sin_addr, 4);
    return kit::net::Socksaddr(kit::net::IpAddr(boost::asio::ip::address_v4(b)),
                               ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  boost::asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &a->sin6_addr, 16);
  return kit::net::Socksaddr(kit::net::IpAddr(boost::asio::ip::address_v6(b)).Unmap(),
                             ntohs(a->sin6_port));
}

// Follows upstream from the outermost layer to the first one that exposes a native socket. A layer
// that sets neither native nor upstream ends the walk with an error. ReplyConn sets upstream even
// before its answer is out, so the walk can pass through it at that stage too.
kit::Result<kit::net::Socksaddr> GetOriginalDestination(const kit::net::Conn& conn) {
  const kit::net::Conn* c = &conn;
  while (c && !c->Caps().native) c = c->Caps().upstream;
  if (!c) return kit::Fail(kit::Error("not a kernel socket"));
  return OriginalDestination(c->Caps().native->NativeHandle());
}

kit::Status SetTransparent(int fd, bool udp) {
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  int family = AF_INET;
  // When the family cannot be read, the socket is treated as IPv4.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) family = local.ss_family;
  const int one = 1;
  auto set = [&](int level, int name, const char* what) -> kit::Status {
    if (::setsockopt(fd, level, name, &one, sizeof one) != 0) {
      return kit::Fail(kit::os::netlink::SysError(what, errno));
    }
    return kit::Ok();
  };
  if (family == AF_INET6) {
    KIT_TRY(set(SOL_IPV6, IPV6_TRANSPARENT, "set transparent"));
    if (udp) KIT_TRY(set(SOL_IPV6, IPV6_RECVORIGDSTADDR, "set receive original destination"));
  }
  // An IPv6 socket may carry IPv4 too; the IPv4 options apply to those.
  auto st = set(SOL_IP, IP_TRANSPARENT, "set transparent");
  // On an IPv6 socket the IPv6 options above have already succeeded, so a refusal of the IPv4 ones
  // is tolerated; on any other socket it is the result.
  if (!st && family != AF_INET6) return st;
  if (udp) {
    st = set(SOL_IP, IP_RECVORIGDSTADDR, "set receive original destination");
    if (!st && family != AF_INET6) return st;
  }
  return kit::Ok();
}

kit::Result<kit::net::Socksaddr> OriginalDestinationFromControl(
    std::span<const std::byte> control) {
  msghdr msg{};
  // msghdr has no const form; the CMSG macros only walk the buffer and nothing here writes to it.
  msg.msg_control = const_cast<std::byte*>(control.data());
  msg.msg_controllen = control.size();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    // The length test comes before the copy, so a record too short for the address structure is
    // skipped instead of being read past its end. The first matching record wins.
    if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR &&
        c->cmsg_len >= CMSG_LEN(sizeof(sockaddr_in))) {
      sockaddr_in a;
      // Copied out instead of cast, since CMSG_DATA is not guaranteed to be aligned for the
      // structure.
      std::memcpy(&a, CMSG_DATA(c), sizeof a);
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &a.sin_addr, 4);
      return kit::net::Socksaddr(kit::net::IpAddr(boost::asio::ip::address_v4(b)),
                                 ntohs(a.sin_port));
    }
    if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR &&
        c->cmsg_len >= CMSG_LEN(sizeof(sockaddr_in6))) {
      sockaddr_in6 a;
      std::memcpy(&a, CMSG_DATA(c), sizeof a);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &a.sin6_addr, 16);
      return kit::net::Socksaddr(kit::net::IpAddr(boost::asio::ip::address_v6(b)).Unmap(),
                                 ntohs(a.sin6_port));
    }
  }
  return kit::Fail(kit::Error("no original destination in the control data"));
}

namespace {

void PutAddr(std::array<uint8_t, kNatLookSize>& r, size_t off, const kit::net::IpAddr& a,
             bool v4) {
  if (v4) {
    auto b = a.Unmap().Asio().to_v4().to_bytes();
    std::memcpy(r.data() + off, b.data(), 4);
  } else {
    auto b = a.Asio().to_v6().to_bytes();
    std::memcpy(r.data() + off, b.data(), 16);
  }
}

void PutPort(std::array<uint8_t, kNatLookSize>& r, size_t off, uint16_t port) {
  // High byte first: port 50000 is 0xC350 and is stored as 0xC3, 0x50.
  r[off] = static_cast<uint8_t>(port >> 8);
  r[off + 1] = static_cast<uint8_t>(port);
}

}  // namespace

std::array<uint8_t, kNatLookSize> BuildNatLook(const kit::net::Socksaddr& remote,
                                               const kit::net::Socksaddr& local) {
  std::array<uint8_t, kNatLookSize> r{};
  // The client's address alone decides the family for the whole record, so `local` has to be of
  // the same family once unmapped.
  const bool v4 = remote.Addr().Unmap().Is4();
  PutAddr(r, 0, remote.Addr(), v4);
  PutAddr(r, 16, local.Addr(), v4);
  PutPort(r, 64, remote.Port());
  PutPort(r, 68, local.Port());
  // 30 is AF_INET6 on macOS. It is written as a number because the constant differs between
  // systems; on Linux it is 10.
  r[80] = v4 ? 2 : 30;
  r[81] = 6;
  r[83] = 2;
  return r;
}

kit::Result<kit::net::Socksaddr> ParseNatLook(std::span<const uint8_t> reply) {
  // This one check covers the fixed offsets read below, the highest of which is 80. A longer reply
  // is accepted and its tail ignored.
  if (reply.size() < kNatLookSize) return kit::Fail(kit::Error("short NAT look-up reply"));
  kit::net::IpAddr addr;
  if (reply[80] == 2) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), reply.data() + 48, 4);
    addr = kit::net::IpAddr(boost::asio::ip::address_v4(b));
  } else if (reply[80] == 30) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), reply.data() + 48, 16);
    addr = kit::net::IpAddr(boost::asio::ip::address_v6(b));
  } else {
    return kit::Fail(kit::Error("unknown address family in NAT look-up reply"));
  }
  // The shift binds tighter than the or: bytes 0x01 and 0xBB give 256 + 187 = 443.
  return kit::net::Socksaddr(addr, static_cast<uint16_t>(reply[76] << 8 | reply[77]));
}

}  // namespace pelorix::common::redir

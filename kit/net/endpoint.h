// Conversions between Socksaddr and Asio's endpoints, kept apart from addr.h so that the socket
// headers stay out of everything that only needs addresses.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "kit/net/addr.h"

namespace kit::net {

inline Socksaddr FromEndpoint(const boost::asio::ip::tcp::endpoint& ep) {
  return Socksaddr(IpAddr(ep.address()), ep.port());
}
inline Socksaddr FromEndpoint(const boost::asio::ip::udp::endpoint& ep) {
  return Socksaddr(IpAddr(ep.address()), ep.port());
}
// Only meaningful for IP addresses.
inline boost::asio::ip::tcp::endpoint TcpEndpoint(const Socksaddr& a) {
  return {a.Addr().Asio(), a.Port()};
}
inline boost::asio::ip::udp::endpoint UdpEndpoint(const Socksaddr& a) {
  return {a.Addr().Asio(), a.Port()};
}

}  // namespace kit::net

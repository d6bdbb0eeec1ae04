/*
 * Relays UDP datagrams over one stream connection. Serve checks the request header, answers it,
 * binds a loopback UDP socket and then turns incoming frames into datagrams, while Back runs
 * beside it and turns received datagrams into frames through KeepFrame. The two coroutines share
 * the connection and the socket, and the end of either one closes the connection.
 */
#include "tests/support/xudp_server.h"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "kit/async/runtime.h"
#include "kit/base/bytes.h"
#include "kit/net/io.h"
#include "kit/net/tcp.h"
#include "kit/net/udp.h"

namespace qv::testing {

namespace {

// "port, type, address" at the front of `d`; the bytes it took in *used.
kit::net::Socksaddr ParseAddress(const uint8_t* d, size_t n, size_t* used) {
  *used = 0;
  if (n < 3) return {};
  const uint16_t port = kit::GetU16BE(d);
  if (d[2] == 1 && n >= 7) {
    *used = 7;
    return kit::net::Socksaddr(kit::net::IpAddr::V4(d[3], d[4], d[5], d[6]), port);
  }
  return {};
}

std::string KeepFrame(const kit::net::Socksaddr& from, std::span<const std::byte> data) {
  // The explicit length keeps the leading zero bytes; with port, type and address the metadata
  // comes to 12 bytes, so its prefix is 00 0C.
  std::string meta = std::string("\0\0\x02\x01\x02", 5);
  meta.push_back(static_cast<char>(from.Port() >> 8));
  meta.push_back(static_cast<char>(from.Port() & 0xff));
  meta.push_back('\x01');
  // to_v4() throws on a plain IPv6 address; Serve binds to IPv4 loopback, so sources are IPv4.
  auto b = from.Addr().Unmap().Asio().to_v4().to_bytes();
  meta.append(reinterpret_cast<const char*>(b.data()), 4);
  std::string out;
  out.push_back(static_cast<char>(meta.size() >> 8));
  out.push_back(static_cast<char>(meta.size()));
  out += meta;
  out.push_back(static_cast<char>(data.size() >> 8));
  out.push_back(static_cast<char>(data.size() & 0xff));
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  return out;
}

kit::async::Task<void> Back(kit::net::PacketConnPtr udp, kit::net::ConnPtr conn) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto p = co_await udp->ReadFrom(buf);
    if (!p) break;
    const std::string frame = KeepFrame(p->from, std::span(buf).first(p->size));
    if (!co_await conn->Write(std::as_bytes(std::span(frame)))) break;
  }
  conn->Close();
}

kit::async::Task<void> Serve(kit::net::ConnPtr conn) {
  kit::net::BufferedReader r(*conn);
  std::array<uint8_t, 512> h;
  auto bytes = [&](size_t at, size_t n) { return std::as_writable_bytes(std::span(h)).subspan(at, n); };
  // Version, user id, addons length.
  if (!co_await r.ReadFull(bytes(0, 18)) || h[0] != 0) co_return conn->Close();
  if (!co_await r.ReadFull(bytes(0, h[17] + 1u)) || h[h[17]] != 3) co_return conn->Close();
  const char ok[2] = {0, 0};
  if (!co_await conn->Write(std::as_bytes(std::span(ok)))) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  auto udp = kit::net::ListenUdp(ex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
  if (!udp) co_return conn->Close();
  // Started only after the reply is written, so no frame can precede it; from here on only Back
  // writes to the connection.
  kit::async::Spawn(ex, Back(*udp, conn));
  std::vector<std::byte> data(65536);
  for (;;) {
    if (!co_await r.ReadFull(bytes(0, 2))) break;
    const size_t meta_len = kit::GetU16BE(h.data());
    // Four bytes are the least that fill h[2] and h[3], read below.
    if (meta_len < 4 || meta_len > h.size() || !co_await r.ReadFull(bytes(0, meta_len))) break;
    kit::net::Socksaddr to;
    size_t used = 0;
    if ((h[2] == 1 || h[2] == 2) && meta_len > 5 && h[4] == 2) {
      to = ParseAddress(h.data() + 5, meta_len - 5, &used);
    }
    // Without this bit no payload length follows, so the next bytes start a new frame.
    if (!(h[3] & 1)) continue;
    std::array<uint8_t, 2> len;
    if (!co_await r.ReadFull(std::as_writable_bytes(std::span(len)))) break;
    const size_t n = kit::GetU16BE(len.data());
    // Read even when there is no address to send to, to keep the stream aligned on the next frame.
    if (!co_await r.ReadFull(std::span(data).first(n))) break;
    if (to.IsIp()) (void)co_await (*udp)->WriteTo(std::span(data).first(n), to);
  }
  (*udp)->Close();
  conn->Close();
}

}  // namespace

XUDPServer::~XUDPServer() { Stop(); }

kit::Status XUDPServer::Start(boost::asio::any_io_executor ex) {
  return loop_.Start(ex, [](kit::net::ConnPtr c) { return Serve(std::move(c)); });
}

void XUDPServer::Stop() { loop_.Stop(); }

uint16_t XUDPServer::Port() const { return loop_.Port(); }

}  // namespace qv::testing

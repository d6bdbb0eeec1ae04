#include "tests/support/mux_server.h"

#include <array>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <string>

#include "kit/async/channel.h"
#include "kit/async/runtime.h"
#include "kit/base/bytes.h"
#include "kit/net/addr_wire.h"
#include "kit/net/io.h"
#include "kit/net/tcp.h"
#include "kit/net/udp.h"
#include "tests/support/serial_writer.h"

namespace qv::testing {

struct MuxServer::Counts {
  std::atomic<int> sessions{0};
  std::atomic<int> streams{0};
};

namespace {

// One session: the frames go out one whole write at a time.
struct Session {
  kit::net::ConnPtr conn;
  bool yamux = false;
  SerialWriter writer;
  std::map<uint32_t, kit::net::ConnPtr> targets;
  std::map<uint32_t, std::string> pending;
  // UDP streams: the socket, whether packets carry addresses, bytes of a partial packet.
  struct Udp {
    kit::net::PacketConnPtr socket;
    kit::net::Socksaddr destination;
    bool addressed = false;
    std::string partial;
  };
  std::map<uint32_t, Udp> udp;

  kit::async::Task<kit::Status> Send(uint8_t cmd, uint32_t id, std::string_view data) {
    std::string out;
    do {
      const size_t n = std::min<size_t>(data.size(), 32768);
      if (yamux) {
        // PSH: a data frame; FIN: a window update with the FIN flag; 3: a window update
        // whose delta is `data`'s length.
        const uint8_t type = cmd == 2 ? 0 : 1;
        const uint16_t flags = cmd == 1 ? 4 : 0;
        const uint32_t len = cmd == 3 ? static_cast<uint32_t>(data.size()) : uint32_t(n);
        std::array<uint8_t, 12> h = {0, type, uint8_t(flags >> 8), uint8_t(flags),
                                     uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8),
                                     uint8_t(id), uint8_t(len >> 24), uint8_t(len >> 16),
                                     uint8_t(len >> 8), uint8_t(len)};
        out.append(reinterpret_cast<const char*>(h.data()), 12);
        if (cmd == 3) break;
      } else {
        std::array<uint8_t, 8> h = {1, cmd, uint8_t(n & 0xff), uint8_t(n >> 8),
                                    uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16),
                                    uint8_t(id >> 24)};
        out.append(reinterpret_cast<const char*>(h.data()), 8);
      }
      out.append(data.substr(0, n));
      data.remove_prefix(n);
    } while (!data.empty());
    co_return co_await writer.Write(conn, out);
  }
};

kit::async::Task<void> ToClient(std::shared_ptr<Session> s, uint32_t id,
                                       kit::net::ConnPtr target) {
  std::array<std::byte, 32768> buf;
  for (;;) {
    auto n = co_await target->Read(buf);
    if (!n) break;
    auto st = co_await s->Send(2, id, std::string_view(reinterpret_cast<char*>(buf.data()), *n));
    if (!st) co_return;
  }
  (void)co_await s->Send(1, id, {});
}

// Datagrams from the destinations, framed back on the stream.
kit::async::Task<void> UdpToClient(std::shared_ptr<Session> s, uint32_t id,
                                          kit::net::PacketConnPtr socket, bool addressed) {
  std::array<std::byte, 65535> buf;
  for (;;) {
    auto p = co_await socket->ReadFrom(buf);
    if (!p) co_return;
    std::string out;
    if (addressed) (void)kit::net::AppendAddress(out, p->from, kit::net::kSocksAddress);
    out.push_back(static_cast<char>(p->size >> 8));
    out.push_back(static_cast<char>(p->size & 0xff));
    out.append(reinterpret_cast<const char*>(buf.data()), p->size);
    if (!co_await s->Send(2, id, out)) co_return;
  }
}

// Sends the whole datagrams `data` completes.
kit::async::Task<void> UdpFromClient(Session::Udp& u, std::string_view data) {
  u.partial.append(data);
  for (;;) {
    kit::net::Socksaddr to = u.destination;
    size_t at = 0;
    if (u.addressed) {
      auto n = kit::net::ParseAddress(std::as_bytes(std::span(u.partial)),
                                      kit::net::kSocksAddress, to);
      if (!n || *n == 0) co_return;
      at = *n;
    }
    if (u.partial.size() < at + 2) co_return;
    const size_t len = kit::GetU16BE(reinterpret_cast<const uint8_t*>(u.partial.data()) + at);
    if (u.partial.size() < at + 2 + len) co_return;
    (void)co_await u.socket->WriteTo(
        std::as_bytes(std::span(u.partial).subspan(at + 2, len)), to);
    u.partial.erase(0, at + 2 + len);
  }
}

}  // namespace

MuxServer::MuxServer(bool trojan) : trojan_(trojan), counts_(std::make_shared<Counts>()) {}

MuxServer::~MuxServer() { Stop(); }

kit::Status MuxServer::Start(boost::asio::any_io_executor ex) {
  return loop_.Start(ex, [c = counts_, t = trojan_](kit::net::ConnPtr conn) {
    return Serve(std::move(conn), c, t);
  });
}

void MuxServer::Stop() { loop_.Stop(); }

uint16_t MuxServer::Port() const { return loop_.Port(); }

int MuxServer::Sessions() const { return counts_->sessions; }

int MuxServer::Streams() const { return counts_->streams; }

kit::async::Task<void> MuxServer::Serve(kit::net::ConnPtr conn, std::shared_ptr<Counts> counts,
                                        bool trojan) {
  auto s = std::make_shared<Session>();
  s->conn = conn;
  kit::net::BufferedReader r(*conn, 64 * 1024);
  if (trojan) {
    // Trojan: key, CRLF, command, address, CRLF.
    std::array<std::byte, 60> head;
    if (!co_await r.ReadFull(std::span(head).first(59))) co_return;
    auto dest = co_await kit::net::ReadAddress(r, kit::net::kSocksAddress);
    if (!dest || !co_await r.ReadFull(std::span(head).first(2))) co_return;
    if (dest->Fqdn() != "sp.mux.sing-box.arpa" || dest->Port() != 444) co_return;
  }
  // Preface: version, protocol (0 smux, 1 yamux); version 1 adds the padding flag.
  std::array<std::byte, 2> preface;
  if (!co_await r.ReadFull(preface) || preface[1] > std::byte{1}) co_return;
  s->yamux = preface[1] == std::byte{1};
  ++counts->sessions;
  auto ex = co_await boost::asio::this_coro::executor;
  std::string payload;
  for (;;) {
    // Frames in smux terms: command (0 SYN, 1 FIN, 2 PSH, 3 none), stream id, payload.
    uint8_t cmd = 3;
    uint32_t id = 0;
    if (s->yamux) {
      std::array<std::byte, 12> h;
      if (!co_await r.ReadFull(h)) break;
      const auto* p = reinterpret_cast<const uint8_t*>(h.data());
      const uint16_t flags = kit::GetU16BE(p + 2);
      id = kit::GetU32BE(p + 4);
      const uint32_t len = kit::GetU32BE(p + 8);
      payload.clear();
      if (p[1] == 0) {
        payload.resize(len);
        if (!co_await r.ReadFull(std::as_writable_bytes(std::span(payload)))) break;
        // The client may send this much more.
        if (len > 0) (void)co_await s->Send(3, id, std::string(len, '\0'));
      }
      if (flags & 1) s->pending[id];
      if (!payload.empty()) {
        cmd = 2;
      } else if (flags & 4) {
        cmd = 1;
      } else {
        continue;
      }
    } else {
      std::array<std::byte, 8> h;
      if (!co_await r.ReadFull(h)) break;
      const auto* p = reinterpret_cast<const uint8_t*>(h.data());
      const size_t len = p[2] | size_t{p[3]} << 8;
      id = p[4] | uint32_t{p[5]} << 8 | uint32_t{p[6]} << 16 | uint32_t{p[7]} << 24;
      cmd = p[1];
      payload.resize(len);
      if (!co_await r.ReadFull(std::as_writable_bytes(std::span(payload)))) break;
    }
    if (cmd == 0) {
      s->pending[id];
    } else if (cmd == 2 && s->udp.count(id)) {
      co_await UdpFromClient(s->udp[id], payload);
    } else if (cmd == 2 && s->targets.count(id)) {
      (void)co_await s->targets[id]->Write(std::as_bytes(std::span(payload)));
    } else if (cmd == 2 && s->pending.count(id)) {
      std::string& req = s->pending[id];
      req += payload;
      kit::net::Socksaddr to;
      auto used = req.size() < 2 ? kit::Result<size_t>(0)
                                 : kit::net::ParseAddress(std::as_bytes(std::span(req)).subspan(2),
                                                          kit::net::kSocksAddress, to);
      if (!used || *used == 0) continue;
      ++counts->streams;
      const uint16_t flags = kit::GetU16BE(reinterpret_cast<const uint8_t*>(req.data()));
      if (flags & 1) {
        auto socket = kit::net::ListenUdp(ex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
        if (!socket) break;
        (void)co_await s->Send(2, id, std::string_view("\0", 1));
        Session::Udp& u = s->udp[id];
        u.socket = *socket;
        u.destination = to;
        u.addressed = flags & 2;
        const std::string rest = req.substr(2 + *used);
        s->pending.erase(id);
        kit::async::Spawn(ex, UdpToClient(s, id, *socket, u.addressed));
        co_await UdpFromClient(u, rest);
        continue;
      }
      auto target = co_await kit::net::DialTcp(kit::async::Context::Background(), to);
      if (!target) {
        (void)co_await s->Send(2, id, std::string("\x01\x05" "error", 7));
        (void)co_await s->Send(1, id, {});
        s->pending.erase(id);
        continue;
      }
      (void)co_await s->Send(2, id, std::string_view("\0", 1));
      const std::string rest = req.substr(2 + *used);
      s->pending.erase(id);
      s->targets[id] = *target;
      if (!rest.empty()) (void)co_await (*target)->Write(std::as_bytes(std::span(rest)));
      kit::async::Spawn(ex, ToClient(s, id, *target));
    } else if (cmd == 1 && s->targets.count(id)) {
      (void)s->targets[id]->CloseWrite();
    }
  }
  for (auto& [id, t] : s->targets) t->Close();
  for (auto& [id, u] : s->udp) u.socket->Close();
  s->writer.Close();
}

}  // namespace qv::testing

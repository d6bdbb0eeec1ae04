// A small AnyTLS server for tests, written from the protocol's definition (no Debian package
// serves it): TLS from OpenSSL (the platform's standard server) with a certificate from
// test_certs.h; the password's SHA-256 and the padding behind it; then frames (command, stream
// id and length big-endian, data). The client's settings are answered with the server's padding
// scheme when the client's MD5 differs, with the server settings (version 2) and one heart-beat
// request. Each stream's first bytes name its destination (SOCKS form); it is answered with a
// SYNACK (empty, or the dial's error) and relayed to the destination on loopback. Streams to the
// UDP-over-TCP name carry datagrams (version 2: a request, then length-framed datagrams, with
// their addresses unless the request asked for one destination). Counts what it saw.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/async/channel.h"
#include "kit/async/runtime.h"
#include "kit/base/bytes.h"
#include "kit/net/addr_wire.h"
#include "kit/net/io.h"
#include "kit/net/tcp.h"
#include "kit/net/udp.h"
#include "pelorix/common/tls/server.h"
#include "tests/support/loop_server.h"
#include "tests/support/serial_writer.h"

namespace qv::testing {

class AnyTLSServer {
 public:
  // The scheme this server hands to clients whose scheme differs.
  static constexpr std::string_view kScheme = "stop=4\n0=20-20\n1=50-60,c,100-200\n2=300-300\n3=9-9";

  // `cert` and `key`: PEM files of the server's certificate.
  AnyTLSServer(std::string password, std::string cert, std::string key)
      : s_(std::make_shared<State>()) {
    s_->hash = Digest(password, EVP_sha256());
    s_->scheme_md5 = Hex(Digest(kScheme, EVP_md5()));
    cert_ = std::move(cert);
    key_ = std::move(key);
  }
  ~AnyTLSServer() { Stop(); }

  kit::Status Start(boost::asio::any_io_executor ex) {
    pelorix::option::InboundTLSOptions o;
    o.enabled = true;
    o.certificate_path = cert_;
    o.key_path = key_;
    KIT_ASSIGN_OR_RETURN(s_->tls, pelorix::common::tls::NewSTDServer(nullptr, nullptr, o));
    return loop_.Start(ex, [s = s_](kit::net::ConnPtr c) { return Serve(std::move(c), s); });
  }
  void Stop() { loop_.Stop(); }
  uint16_t Port() const { return loop_.Port(); }

  // Sessions that authenticated, and those that have ended since.
  int Sessions() const { return s_->sessions; }
  int SessionsEnded() const { return s_->ended; }
  int AuthFailures() const { return s_->auth_failures; }
  int Streams() const { return s_->streams; }
  // The most streams one session had open at once.
  int MostConcurrent() const { return s_->most_concurrent; }
  int HeartResponses() const { return s_->heart_responses; }
  // Settings frames that named this server's scheme.
  int SettingsWithServerScheme() const { return s_->settings_with_scheme; }
  int SettingsSeen() const { return s_->settings; }
  // The padding length behind the password hash, per session in order.
  std::vector<int> AuthPadding() const {
    std::lock_guard lock(s_->mu);
    return s_->auth_padding;
  }

 private:
  struct State {
    std::string hash;
    std::string scheme_md5;
    pelorix::common::tls::ServerConfigPtr tls;
    std::atomic<int> sessions{0}, ended{0}, auth_failures{0}, streams{0}, most_concurrent{0};
    std::atomic<int> heart_responses{0}, settings{0}, settings_with_scheme{0};
    mutable std::mutex mu;
    std::vector<int> auth_padding;
  };
  using StatePtr = std::shared_ptr<State>;

  static std::string Digest(std::string_view data, const EVP_MD* md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
  }
  static std::string Hex(std::string_view b) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    return out;
  }

  struct Stream {
    std::string head;  // bytes before the destination is complete
    bool open = false;
    kit::net::ConnPtr target;
    // UDP over TCP.
    kit::net::PacketConnPtr socket;
    bool uot = false, request_read = false, connect = false;
    kit::net::Socksaddr destination;
    std::string partial;
  };

  struct Session {
    kit::net::ConnPtr conn;
    SerialWriter writer;
    std::map<uint32_t, Stream> streams;
    int version = 0;

    kit::async::Task<kit::Status> Send(uint8_t cmd, uint32_t id, std::string_view data) {
      std::string out;
      do {
        const size_t n = std::min<size_t>(data.size(), 0xffff);
        uint8_t h[7] = {cmd};
        kit::PutU32BE(h + 1, id);
        kit::PutU16BE(h + 5, static_cast<uint16_t>(n));
        out.append(reinterpret_cast<char*>(h), 7);
        out.append(data.substr(0, n));
        data.remove_prefix(n);
      } while (!data.empty());
      co_return co_await writer.Write(conn, out);
    }
  };
  using SessionPtr = std::shared_ptr<Session>;

  static kit::async::Task<void> ToClient(SessionPtr s, uint32_t id, kit::net::ConnPtr target) {
    std::array<std::byte, 32768> buf;
    for (;;) {
      auto n = co_await target->Read(buf);
      if (!n) break;
      if (!co_await s->Send(2, id, std::string_view(reinterpret_cast<char*>(buf.data()), *n))) {
        co_return;
      }
    }
    (void)co_await s->Send(3, id, {});
  }

  // UDP over TCP addresses of packets: 0 IPv4, 1 IPv6, 2 a name; then the port.
  static std::string PacketAddress(const kit::net::Socksaddr& a) {
    std::string out;
    (void)kit::net::AppendAddress(out, a, {0x00, 0x02, 0x01, false});
    return out;
  }

  static kit::async::Task<void> UdpToClient(SessionPtr s, uint32_t id,
                                            kit::net::PacketConnPtr socket, bool connect) {
    std::array<std::byte, 65535> buf;
    for (;;) {
      auto p = co_await socket->ReadFrom(buf);
      if (!p) co_return;
      std::string out = connect ? std::string() : PacketAddress(p->from);
      out.push_back(static_cast<char>(p->size >> 8));
      out.push_back(static_cast<char>(p->size & 0xff));
      out.append(reinterpret_cast<const char*>(buf.data()), p->size);
      if (!co_await s->Send(2, id, out)) co_return;
    }
  }

  // The request, then every whole datagram the bytes complete.
  static kit::async::Task<void> UdpFromClient(SessionPtr s, uint32_t id, Stream& st,
                                              std::string_view data) {
    st.partial.append(data);
    auto bytes = [&st] { return std::as_bytes(std::span(st.partial)); };
    if (!st.request_read) {
      if (st.partial.empty()) co_return;
      kit::net::Socksaddr to;
      auto n = kit::net::ParseAddress(bytes().subspan(1), kit::net::kSocksAddress, to);
      if (!n || *n == 0) co_return;
      st.connect = st.partial[0] != 0;
      st.destination = to;
      st.request_read = true;
      st.partial.erase(0, 1 + *n);
      auto ex = co_await boost::asio::this_coro::executor;
      auto socket = kit::net::ListenUdp(ex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
      if (!socket) co_return;
      st.socket = *socket;
      kit::async::Spawn(ex, UdpToClient(s, id, st.socket, st.connect));
    }
    for (;;) {
      kit::net::Socksaddr to = st.destination;
      size_t at = 0;
      if (!st.connect) {
        auto n = kit::net::ParseAddress(bytes(), {0x00, 0x02, 0x01, false}, to);
        if (!n || *n == 0) co_return;
        at = *n;
      }
      if (st.partial.size() < at + 2) co_return;
      const size_t len = kit::GetU16BE(reinterpret_cast<const uint8_t*>(st.partial.data()) + at);
      if (st.partial.size() < at + 2 + len) co_return;
      (void)co_await st.socket->WriteTo(bytes().subspan(at + 2, len), to);
      st.partial.erase(0, at + 2 + len);
    }
  }

  // The stream's destination is complete: reach it. Runs inside the frame loop, so that the
  // stream's later frames find it open.
  static kit::async::Task<void> Open(SessionPtr s, uint32_t id, Stream& st,
                                     const kit::net::Socksaddr& to, std::string rest) {
    st.open = true;
    if (to.IsFqdn() && to.Fqdn() == "sp.v2.udp-over-tcp.arpa") {
      st.uot = true;
      if (s->version >= 2) (void)co_await s->Send(7, id, {});
      co_return co_await UdpFromClient(s, id, st, rest);
    }
    auto target = co_await kit::net::DialTcp(kit::async::Context::Background(), to);
    if (!target) {
      if (s->version >= 2) {
        (void)co_await s->Send(7, id, target.error().Message());
      } else {
        (void)co_await s->Send(3, id, {});
      }
      co_return;
    }
    if (s->version >= 2) (void)co_await s->Send(7, id, {});
    st.target = *target;
    if (!rest.empty()) (void)co_await (*target)->Write(std::as_bytes(std::span(rest)));
    kit::async::Spawn(co_await boost::asio::this_coro::executor, ToClient(s, id, *target));
  }

  static kit::async::Task<void> Serve(kit::net::ConnPtr raw, StatePtr state) {
    auto tls = co_await pelorix::common::tls::ServerHandshake(kit::async::Context::Background(),
                                                              raw, state->tls);
    if (!tls) co_return raw->Close();
    auto s = std::make_shared<Session>();
    s->conn = *tls;
    kit::net::BufferedReader r(*s->conn, 64 * 1024);
    std::string hash(32, '\0');
    std::array<std::byte, 2> two;
    if (!co_await r.ReadFull(std::as_writable_bytes(std::span(hash))) || hash != state->hash) {
      ++state->auth_failures;
      co_return s->conn->Close();
    }
    if (!co_await r.ReadFull(two)) co_return s->conn->Close();
    const size_t padding = kit::GetU16BE(reinterpret_cast<const uint8_t*>(two.data()));
    if (!co_await r.Discard(padding)) co_return s->conn->Close();
    {
      std::lock_guard lock(state->mu);
      state->auth_padding.push_back(static_cast<int>(padding));
    }
    ++state->sessions;
    std::string data;
    for (;;) {
      std::array<std::byte, 7> h;
      if (!co_await r.ReadFull(h)) break;
      const auto* p = reinterpret_cast<const uint8_t*>(h.data());
      const uint8_t cmd = p[0];
      const uint32_t id = kit::GetU32BE(p + 1);
      data.resize(kit::GetU16BE(p + 5));
      if (!co_await r.ReadFull(std::as_writable_bytes(std::span(data)))) break;
      if (cmd == 4) {  // settings
        ++state->settings;
        std::map<std::string, std::string> kv;
        size_t at = 0;
        while (at < data.size()) {
          size_t nl = data.find('\n', at);
          if (nl == std::string::npos) nl = data.size();
          const std::string line = data.substr(at, nl - at);
          at = nl + 1;
          if (auto eq = line.find('='); eq != std::string::npos) {
            kv[line.substr(0, eq)] = line.substr(eq + 1);
          }
        }
        s->version = std::atoi(kv["v"].c_str());
        if (kv["padding-md5"] == state->scheme_md5) {
          ++state->settings_with_scheme;
        } else {
          (void)co_await s->Send(6, 0, kScheme);
        }
        if (s->version >= 2) {
          (void)co_await s->Send(10, 0, "v=2");
          (void)co_await s->Send(8, 0, {});
        }
      } else if (cmd == 1) {  // SYN
        s->streams[id];
        ++state->streams;
        int open = static_cast<int>(s->streams.size());
        int most = state->most_concurrent;
        while (open > most && !state->most_concurrent.compare_exchange_weak(most, open)) {
        }
      } else if (cmd == 2) {  // PSH
        auto it = s->streams.find(id);
        if (it == s->streams.end()) continue;
        Stream& st = it->second;
        if (st.uot) {
          co_await UdpFromClient(s, id, st, data);
        } else if (st.target) {
          (void)co_await st.target->Write(std::as_bytes(std::span(data)));
        } else if (!st.open) {
          st.head += data;
          kit::net::Socksaddr to;
          auto used = kit::net::ParseAddress(std::as_bytes(std::span(st.head)),
                                             kit::net::kSocksAddress, to);
          if (!used) break;
          if (*used == 0) continue;
          co_await Open(s, id, st, to, st.head.substr(*used));
        }
      } else if (cmd == 3) {  // FIN
        auto it = s->streams.find(id);
        if (it == s->streams.end()) continue;
        if (it->second.target) it->second.target->Close();
        if (it->second.socket) it->second.socket->Close();
        s->streams.erase(it);
      } else if (cmd == 8) {
        (void)co_await s->Send(9, id, {});
      } else if (cmd == 9) {
        ++state->heart_responses;
      }
    }
    for (auto& [id, st] : s->streams) {
      if (st.target) st.target->Close();
      if (st.socket) st.socket->Close();
    }
    s->writer.Close();
    s->conn->Close();
    ++state->ended;
  }

  StatePtr s_;
  std::string cert_, key_;
  LoopServer loop_;
};

}  // namespace qv::testing

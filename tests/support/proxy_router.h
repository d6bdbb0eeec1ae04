// Test helpers for the local proxy inbounds and outbounds: a router that dials destinations
// directly (reporting the handshake as the connection manager does) and nginx with a test CA.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "kit/async/runtime.h"
#include "kit/net/layers.h"
#include "kit/net/relay.h"
#include "kit/net/tcp.h"
#include "kit/net/udp.h"
#include "pelorix/adapter/router.h"
#include "pelorix/common/listener/listener.h"
#include "tests/support/command.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"

namespace pelorix::testing {

// Dials every routed stream directly (names in `hosts` map to an address first), reports the
// outcome to the inbound and relays. Packet flows are relayed through a fresh UDP socket.
// Destinations on `refused_port` are refused as a blocking rule would.
class DirectRouter final : public adapter::ConnectionRouterEx {
 public:
  // Handlers read this map and the two settings below without the lock, so set them before traffic
  // starts.
  std::map<std::string, kit::net::IpAddr> hosts;
  // Zero refuses nothing. The setting has no effect while `dialer` is set.
  uint16_t refused_port = 0;
  // When set, streams and packet flows go out through this outbound instead.
  adapter::Dialer* dialer = nullptr;

  // The local address of the last stream dialed out.
  kit::net::Socksaddr LastLocal() {
    // The getters return copies under the lock, because a test may call them while connections are
    // still being served.
    std::lock_guard lock(mu_);
    return last_local_;
  }

  std::vector<adapter::InboundContext> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  adapter::Task<kit::Error> ServeConnection(adapter::ContextPtr ctx, kit::net::ConnPtr conn,
                                            adapter::InboundContext metadata) override {
    // Recording comes before the dial, so Seen() also lists refused and failed streams, with the
    // destination as the inbound gave it. It must also precede the move of `metadata`.
    Record(metadata);
    return Serve(std::move(ctx), std::move(conn), std::move(metadata));
  }
  adapter::Task<kit::Error> ServePacketConnection(adapter::ContextPtr, kit::net::PacketConnPtr conn,
                                                  adapter::InboundContext metadata) override {
    Record(metadata);
    // The metadata is only recorded; where a packet goes is decided by the address that comes with
    // it.
    return ServePacket(std::move(conn));
  }

 private:
  void Record(const adapter::InboundContext& m) {
    std::lock_guard lock(mu_);
    seen_.push_back(m);
  }
  kit::net::Socksaddr Map(kit::net::Socksaddr d) {
    if (d.IsFqdn()) {
      auto it = hosts.find(d.Fqdn());
      if (it != hosts.end()) return kit::net::Socksaddr(it->second, d.Port());
    }
    return d;
  }

  adapter::Task<kit::Error> Serve(adapter::ContextPtr ctx, kit::net::ConnPtr conn,
                                  adapter::InboundContext metadata) {
    // Starting out as a refusal lets the branch that dials nothing fall into the same error path
    // as a failed dial.
    kit::Result<kit::net::ConnPtr> remote = kit::Fail(kit::Error(
        "refused", std::make_error_code(std::errc::connection_refused)));
    if (dialer) {
      // The outbound gets the original destination, names included; `hosts` is not applied.
      remote = co_await dialer->DialContext(ctx, "tcp", metadata.destination);
    } else if (refused_port == 0 || metadata.destination.Port() != refused_port) {
      kit::net::Socksaddr to = Map(metadata.destination);
      remote = co_await kit::net::DialTcp(ctx, to);
    }
    if (!remote) {
      // The inbound may still owe its client a reply, so the failure goes through the handshake
      // layer before the error is returned.
      co_return co_await kit::net::FailHandshake(conn, remote.error());
    }
    {
      // The extra scope releases the mutex before the next co_await. Held across a suspension, it
      // could block other handlers or be unlocked on another thread.
      std::lock_guard lock(mu_);
      last_local_ = (*remote)->LocalAddr();
    }
    // Connections without such a layer skip this. Where there is one, it must report before the
    // relay starts, or relayed bytes could reach the client ahead of the reply.
    if (auto* r = kit::net::FindLayer<kit::net::HandshakeSuccessReporter>(conn.get())) {
      auto st = co_await r->HandshakeSuccess((*remote)->LocalAddr());
      if (!st) {
        (*remote)->Close();
        conn->Close();
        co_return st.error();
      }
    }
    auto st = co_await kit::net::Relay(conn, *remote);
    co_return st ? kit::Error() : st.error();
  }

  // Two coroutines share the flow: this one carries packets from the inbound to the socket, and
  // Back carries the answers. Whichever stops first closes what the other is reading from.
  adapter::Task<kit::Error> ServePacket(kit::net::PacketConnPtr conn) {
    auto ex = co_await boost::asio::this_coro::executor;
    // Port 0 lets the system choose, so each flow has its own source port.
    auto out = kit::net::ListenUdp(ex, kit::net::Socksaddr(kit::net::IpAddr::Any4(), 0));
    if (!out) {
      conn->Close();
      co_return out.error();
    }
    kit::net::PacketConnPtr udp = *out;
    kit::async::Spawn(ex, Back(conn, udp));
    // 64 KiB is more than the largest UDP payload, so no datagram is cut short.
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto p = co_await conn->ReadFrom(buf);
      if (!p) break;
      // On the inbound's side, the address returned with a packet is the one the client wants to
      // reach, so it serves as the target here.
      if (!co_await udp->WriteTo(std::span<const std::byte>(buf.data(), p->size), Map(p->from))) {
        break;
      }
    }
    // Closing the socket ends the read that Back is waiting in; without it that coroutine would
    // stay behind.
    udp->Close();
    conn->Close();
    co_return kit::Error();
  }
  // Being static, it holds only the two connections and needs nothing of the router. Answers carry
  // the real sender's address, so a client that wrote to a mapped name sees the IP address.
  static adapter::Task<void> Back(kit::net::PacketConnPtr conn, kit::net::PacketConnPtr udp) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto p = co_await udp->ReadFrom(buf);
      if (!p) break;
      if (!co_await conn->WriteTo(std::span<const std::byte>(buf.data(), p->size), p->from)) break;
    }
    conn->Close();
  }

  // Guards `seen_` and `last_local_`, not the public settings.
  std::mutex mu_;
  std::vector<adapter::InboundContext> seen_;
  kit::net::Socksaddr last_local_;
};

// nginx on loopback: a plain server and a TLS server for "test.example" (certificate from a test
// CA), both serving a random file "big.bin" of `big_size` bytes.
class NginxFixture {
 public:
  // 8 << 20 is 8,388,608 bytes. Keep it a multiple of 1 MiB, as the file is written in whole
  // blocks of that size.
  static constexpr size_t kBigSize = 8 << 20;

  static kit::Status Start() {
    // A second Start while nginx runs changes nothing, so ports and certificates stay the same
    // until Stop.
    if (peer_) return kit::Ok();
    if (!qv::testing::HaveProgram("nginx") || !qv::testing::HaveProgram("openssl")) {
      return kit::Fail("needs nginx and openssl");
    }
    auto certs = qv::testing::TempDir::Create("qv-proxy-certs");
    if (!certs) return kit::Fail(certs.error());
    certs_ = new qv::testing::TempDir(std::move(*certs));
    const std::string d = certs_->Path().string();
    // The name goes in through this file at signing, because `openssl x509 -req` does not by
    // default take over extensions from the request.
    KIT_TRY(certs_->WriteFile("ext.cnf", "subjectAltName=DNS:test.example\n"));
    // The order matters: the CA, then the server's key and request, then the signature, which
    // reads files from both earlier steps.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/ca.key", "-out",
              d + "/ca.pem", "-days", "2", "-subj", "/CN=Quorvanta Test CA", "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
             {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", d + "/srv.key", "-out", d + "/srv.csr", "-subj",
              "/CN=test.example"},
             {"openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey",
              d + "/ca.key", "-CAcreateserial", "-out", d + "/srv.pem", "-days", "2",
              "-extfile", d + "/ext.cnf"}}) {
      auto r = qv::testing::RunChecked(argv);
      if (!r) return kit::Fail(r.error());
    }
    // "{port}" in the configuration covers the plain server; the TLS server needs a second port,
    // chosen here and written in by the format call.
    KIT_ASSIGN_OR_RETURN(tls_port_, qv::testing::FreeTcpPort());
    qv::testing::PeerOptions o;
    o.program = "nginx";
    o.config_name = "nginx.conf";
    o.args = {"-p", "{dir}", "-e", "{dir}/error.log", "-c", "{config}"};
    // Two rounds of substitution meet in this text. fmt fills {0} and {1} and turns doubled braces
    // into single ones, so {{port}} and {{dir}} come out as {port} and {dir} for Peer, and the
    // doubled block braces become nginx's own.
    o.config = fmt::format(
        "daemon off;\nworker_processes 1;\npid {{dir}}/nginx.pid;\nerror_log {{dir}}/error.log;\n"
        "events {{ worker_connections 256; }}\n"
        "http {{\n"
        "  access_log off;\n"
        "  default_type application/octet-stream;\n"
        "  client_body_temp_path {{dir}}/body_temp;\n"
        "  proxy_temp_path {{dir}}/proxy_temp;\n"
        "  fastcgi_temp_path {{dir}}/fastcgi_temp;\n"
        "  uwsgi_temp_path {{dir}}/uwsgi_temp;\n"
        "  scgi_temp_path {{dir}}/scgi_temp;\n"
        "  server {{\n"
        "    listen 127.0.0.1:{{port}};\n"
        "    root {{dir}}/www;\n"
        "    location = /echo {{ return 200 \"$request_method $request_uri ua=$http_user_agent "
        "host=$http_host\"; }}\n"
        "    location = /post {{ proxy_pass http://127.0.0.1:{{port}}/echo; }}\n"
        "  }}\n"
        "  server {{\n"
        "    listen 127.0.0.1:{0} ssl;\n"
        "    ssl_certificate {1}/srv.pem;\n"
        "    ssl_certificate_key {1}/srv.key;\n"
        "    root {{dir}}/www;\n"
        "  }}\n"
        "}}\n",
        tls_port_, d);
    KIT_ASSIGN_OR_RETURN(auto peer, qv::testing::Peer::Start(o));
    peer_ = peer.release();
    // The directory to put this in is known only once the peer exists. nginx opens files per
    // request, so its root may appear after it has started.
    const std::string www = peer_->Dir() / "www";
    std::filesystem::create_directories(www);
    namespace fs = std::filesystem;
    // When started as root, nginx runs its workers as an unprivileged user, who must be able to
    // enter this directory to serve files from it.
    fs::permissions(peer_->Dir().Path(), fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
    big_path_ = www + "/big.bin";
    // The count is 8,388,608 >> 20 = 8 blocks of 1 MiB.
    auto dd = qv::testing::RunChecked({"dd", "if=/dev/urandom", "of=" + big_path_, "bs=1048576",
                                       "count=" + std::to_string(kBigSize >> 20), "status=none"});
    if (!dd) return kit::Fail(dd.error());
    return kit::Ok();
  }
  static void Stop() {
    // nginx goes before the directory with its certificates. After a Start that failed early the
    // pointers may be null, which delete accepts.
    delete peer_;
    peer_ = nullptr;
    delete certs_;
    certs_ = nullptr;
  }
  // Port() and CA() dereference these pointers, so they need a successful Start before them and no
  // Stop since.
  static uint16_t Port() { return peer_->Port(); }
  static uint16_t TlsPort() { return tls_port_; }
  static std::string CA() { return certs_->Path().string() + "/ca.pem"; }
  static std::string BigPath() { return big_path_; }
  static std::string Sha256(const std::string& path) {
    auto r = qv::testing::RunChecked({"sha256sum", path});
    // The tool prints 64 hex digits and then the file name. The error text can never equal a
    // digest, so a comparison against one fails and shows the reason.
    return r ? r->substr(0, 64) : "error: " + r.error().Message();
  }

 private:
  static inline qv::testing::Peer* peer_ = nullptr;
  static inline qv::testing::TempDir* certs_ = nullptr;
  static inline uint16_t tls_port_ = 0;
  static inline std::string big_path_;
};

}  // namespace pelorix::testing

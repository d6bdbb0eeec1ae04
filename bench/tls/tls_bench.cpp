// Our TLS engine against OpenSSL's own client, in one run, on the same machine and the same
// server (openssl s_server on loopback, TLS 1.3, X25519, ECDSA P-256, AES-128-GCM):
//   handshakes   full handshakes per second, one after another
//   bulk         bytes per second reading a 64 MiB file through the TLS connection
// Goal: the engine at 0.9 of OpenSSL or better on both.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "kit/async/runtime.h"
#include "kit/http/tls_client.h"
#include "kit/net/tcp.h"
#include "kit/tls/client.h"
#include "tests/support/command.h"
#include "tests/support/generated.h"
#include "tests/support/peer.h"

namespace {

using kit::Result;
using kit::async::Task;
using kit::net::ConnPtr;

// Members are destroyed in reverse order, so `peer` goes before `dir`, the handle of the directory
// its files come from.
struct Server {
  std::unique_ptr<qv::testing::TempDir> dir;
  std::unique_ptr<qv::testing::Peer> peer;
};

// The first call makes the key, certificate, file and server; later calls return the same object.
// A failed step checked here aborts, so callers use `peer` without a null test.
Server& TheServer() {
  static Server s = [] {
    Server out;
    auto d = qv::testing::TempDir::Create("tls-bench");
    if (!d) std::abort();
    out.dir = std::make_unique<qv::testing::TempDir>(std::move(*d));
    // File names are appended straight to this string below, so it must end in a separator.
    const std::string dir = *out.dir / "";
    if (!qv::testing::RunChecked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                  "/CN=bench.test", "-keyout", dir + "key.pem", "-out",
                                  dir + "cert.pem"})) {
      std::abort();
    }
    qv::testing::WriteGenerated(dir + "big", 64 << 20);
    qv::testing::PeerOptions o;
    o.program = "sh";
    // `-WWW` looks up request paths from the working directory, hence the `cd`: GET /big finds the
    // file `big`. `exec` replaces the shell, so the process started becomes openssl itself.
    o.args = {"-c", "cd " + dir + " && exec openssl s_server -accept 127.0.0.1:{port} -cert " +
                        dir + "cert.pem -key " + dir + "key.pem -tls1_3 -groups X25519 " +
                        "-ciphersuites TLS_AES_128_GCM_SHA256 -WWW -quiet"};
    auto p = qv::testing::Peer::Start(o);
    if (!p) std::abort();
    out.peer = std::move(*p);
    return out;
  }();
  return s;
}

// Dials TCP, then runs one of the two handshakes over that connection. Both give a ConnPtr, so the
// benchmarks' loops are the same for either client; a failed dial returns its error before any
// handshake.
Task<Result<ConnPtr>> Connect(bool engine, kit::async::ContextPtr ctx) {
  KIT_CO_ASSIGN_OR_RETURN(ConnPtr raw, co_await kit::net::DialTcp(
                                           ctx, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(),
                                                                    TheServer().peer->Port())));
  if (engine) {
    auto c = std::make_shared<kit::tls::ClientConfig>();
    c->insecure = true;
    c->fingerprint = kit::tls::Fingerprint::kAndroid11;  // X25519 only, no post-quantum share
    co_return co_await kit::tls::Handshake(ctx, raw, c);
  }
  // Built on the first OpenSSL connection and shared by the later ones, so its cost is not paid
  // per handshake.
  static auto tls = [] {
    kit::http::TlsClientOptions o;
    o.insecure = true;
    return *kit::http::TlsClientContext::New(o);
  }();
  kit::http::TlsHandshakeOptions h;
  h.server_name = "bench.test";
  co_return co_await kit::http::TlsClientHandshake(ctx, tls, raw, h);
}

// Argument 1 picks the engine, 0 OpenSSL. One iteration is 50 connections in turn, so 3 iterations
// count 150 items.
void BM_Handshakes(benchmark::State& state) {
  const bool engine = state.range(0) == 1;
  auto ctx = kit::async::Context::Background();
  int64_t n = 0;
  for (auto _ : state) {
    auto r = kit::async::RunSync(ctx, [&]() -> Task<kit::Status> {
      for (int i = 0; i < 50; ++i) {
        KIT_CO_ASSIGN_OR_RETURN(ConnPtr c, co_await Connect(engine, ctx));
        c->Close();
      }
      co_return kit::Ok();
    });
    if (!r) state.SkipWithError(r.error().Message().c_str());
    n += 50;
  }
  state.SetItemsProcessed(n);
  state.SetLabel(engine ? "engine" : "openssl");
}
// Rates use wall time, since CPU time would leave out the waits for the server process.
BENCHMARK(BM_Handshakes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration opens a new connection, so its time includes one handshake.
void BM_Bulk(benchmark::State& state) {
  const bool engine = state.range(0) == 1;
  auto ctx = kit::async::Context::Background();
  int64_t bytes = 0;
  for (auto _ : state) {
    auto r = kit::async::RunSync(ctx, [&]() -> Task<kit::Status> {
      KIT_CO_ASSIGN_OR_RETURN(ConnPtr c, co_await Connect(engine, ctx));
      // HTTP/1.0 without keep-alive: the server's close ends the response, so no length is parsed.
      std::string req = "GET /big HTTP/1.0\r\n\r\n";
      KIT_CO_TRY(co_await c->Write(std::as_bytes(std::span(req))));
      std::vector<std::byte> buf(64 << 10);
      for (;;) {
        auto got = co_await c->Read(buf);
        if (!got) break;
        // Counts what the reads deliver, response header included.
        bytes += static_cast<int64_t>(*got);
      }
      c->Close();
      co_return kit::Ok();
    });
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetBytesProcessed(bytes);
  state.SetLabel(engine ? "engine" : "openssl");
}
BENCHMARK(BM_Bulk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

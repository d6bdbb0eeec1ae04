// Sniffing cost per connection: the default sniffers in the router's order over the first bytes
// of a TLS, an HTTP and an SSH stream and over a QUIC Initial packet, as a sniff rule runs them.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>

#include "kit/async/context.h"
#include "pelorix/route/sniff.h"

namespace {

using pelorix::route::DefaultPacketSniffers;
using pelorix::route::DefaultStreamSniffers;

// Times protocol detection on the first bytes of a connection, using recorded files for TLS and
// QUIC and literal text for HTTP and SSH. Stream inputs share one loop that tries the default
// sniffers in order until one succeeds, while the packet input goes through the router's own peek
// function. Both count successes and mark the run as failed if any iteration went unrecognised,
// since an unreadable fixture would otherwise yield a meaningless time.
std::string Fixture(const std::string& name) {
  std::ifstream f(std::string(QV_FIXTURES) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A view and not a copy: the string has to outlive the span.
std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s)); }

void SniffStream(benchmark::State& state, const std::string& data) {
  const auto sniffers = pelorix::route::StreamSniffersOf(DefaultStreamSniffers());
  auto ctx = kit::async::Context::Background();
  benchmark::IterationCount found = 0;
  for (auto _ : state) {
    // Fresh metadata for each pass, so nothing found by an earlier one carries over.
    pelorix::adapter::InboundContext md;
    for (const auto& s : sniffers) {
      if (s(ctx, md, Bytes(data))) {
        ++found;
        // Stops at the first success, so the cost depends on how many sniffers precede the
        // matching one.
        break;
      }
    }
    benchmark::DoNotOptimize(md);
  }
  if (found != state.iterations()) state.SkipWithError("not recognised");
}

void BM_SniffTLSClientHello(benchmark::State& state) {
  SniffStream(state, Fixture("clienthello/chromium.bin"));
}
BENCHMARK(BM_SniffTLSClientHello);

void BM_SniffHTTPRequest(benchmark::State& state) {
  SniffStream(state,
              "GET /index.html HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: curl/7.88.1"
              "\r\nAccept: */*\r\n\r\n");
}
BENCHMARK(BM_SniffHTTPRequest);

void BM_SniffSSH(benchmark::State& state) {
  SniffStream(state, "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n");
}
BENCHMARK(BM_SniffSSH);

void BM_SniffQUICInitial(benchmark::State& state) {
  const std::string packet = Fixture("quic/v1-crypto-padding.bin");
  const auto sniffers = pelorix::route::PacketSniffersOf(DefaultPacketSniffers());
  auto ctx = kit::async::Context::Background();
  benchmark::IterationCount found = 0;
  for (auto _ : state) {
    pelorix::adapter::InboundContext md;
    // PeekPacket walks the sniffer list itself; its result converts to true on success and adds 1.
    found += static_cast<bool>(pelorix::route::PeekPacket(ctx, md, Bytes(packet), sniffers));
    benchmark::DoNotOptimize(md);
  }
  if (found != state.iterations()) state.SkipWithError("not recognised");
}
BENCHMARK(BM_SniffQUICInitial);

}  // namespace

BENCHMARK_MAIN();

// Importing what users paste and subscriptions send: 10,000 share links, and a Clash document
// of about 2 MiB. Both run on the bridge's thread while the user waits.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "app/import/import.h"

namespace {

// Four link formats take turns, so 10000 links give 2500 of each, one per line.
std::string Links(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    switch (i % 4) {
      case 0:
        // Four hex digits complete the UUID's last group of twelve: 0004 for i = 4, 270c for i =
        // 9996. From i = 65536 on the group would be too long.
        out += fmt::format(
            "vless://bf000d23-0752-40b4-affe-68f7707a{:04x}@n{}.example.net:443?security=reality"
            "&pbk=Zq3nE2kR0wB7lJ0yW1hZ0iN2c3Vwc3Rhbmdl&sid=6ba8&fp=chrome&type=grpc"
            "&serviceName=gun#%F0%9F%87%B3%F0%9F%87%B1%20Node%20{}\n",
            i, i, i);
        break;
      case 1:
        out += fmt::format("trojan://password{}@t{}.example.net:8443?sni=t.example.net#T{}\n", i, i,
                           i);
        break;
      case 2:
        // i % 250 keeps the last octet valid, and with 10000 links the port ends at 10998, for i =
        // 9998.
        out += fmt::format("ss://YWVzLTI1Ni1nY206c2VjcmV0@198.51.100.{}:{}#SS{}\n", i % 250,
                           1000 + i, i);
        break;
      default:
        out += fmt::format("hy2://pw{}@h{}.example.net:443?sni=h.example.net#H{}\n", i, i, i);
    }
  }
  return out;
}

// The size is tested before each pair of proxies, so the text runs past the wanted size by up to
// one pair, plus the group at the end.
std::string Clash(size_t bytes) {
  std::string out = "mixed-port: 7890\nproxies:\n";
  for (int i = 0; out.size() < bytes; ++i) {
    // Each pass writes one proxy in block style and one in flow style, whose doubled braces come
    // out single.
    out += fmt::format(
        "  - name: \"Node {}\"\n    type: vless\n    server: n{}.example.net\n    port: 443\n"
        "    uuid: bf000d23-0752-40b4-affe-68f7707a9661\n    network: tcp\n    tls: true\n"
        "    servername: www.example.com\n    client-fingerprint: chrome\n"
        "    reality-opts:\n      public-key: Zq3nE2kR0wB7lJ0yW1hZ0iN2c3Vwc3Rhbmdl\n"
        "      short-id: 6ba8\n"
        "  - {{name: T{}, type: trojan, server: t{}.example.net, port: 443, password: pw}}\n",
        i, i, i, i);
  }
  out += "proxy-groups:\n  - name: P\n    type: select\n";
  return out;
}

void BM_ImportShareLinks10k(benchmark::State& state) {
  const std::string text = Links(10000);
  for (auto _ : state) {
    auto r = app::parseRawDepth(text, 0);
    // The exact count shows that no link was dropped or merged; the index in each link keeps them
    // distinct.
    if (!r || r->profiles.size() != 10000) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ImportShareLinks10k)->Unit(benchmark::kMillisecond);

void BM_ImportClash2MiB(benchmark::State& state) {
  const std::string text = Clash(2 << 20);
  for (auto _ : state) {
    auto r = app::parseRawDepth(text, 0);
    // The document is built to a size, not a count, so the check is just that something was
    // imported.
    if (!r || r->profiles.empty()) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ImportClash2MiB)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();

// Rule sets as the router uses them: Match on a 100k-domain set loaded from a binary file and on
// a "geoip:" set of 50k ranges made by the country-database hook, and the time to load a large
// binary rule-set file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "kit/async/context.h"
#include "libcore/geo.h"
#include "pelorix/route/ruleset/ruleset.h"
#include "tests/support/command.h"
#include "tests/support/srs_writer.h"
#include "tests/support/temp_dir.h"

namespace {

using pelorix::route::ruleset::LocalRuleSet;

// Times loading and matching of two large rule sets, one read from a binary domain file and one
// derived from a country database. The input files and the query addresses are generated once, on
// first use, from a fixed random seed and then shared by the benchmarks. Queries are prepared
// before the timed loops, 1024 at a time, and mix names or addresses taken from the data with
// others, so that hits and misses are both measured. The country set needs its hook installed
// before it is created.
class Quiet : public pelorix::log::ContextLogger {
 public:
  kit::Error Log(const pelorix::log::Context&, pelorix::log::Level, std::string) override {
    return {};
  }

 protected:
  bool Enabled(const pelorix::log::Context&, pelorix::log::Level) const override { return false; }
};

// Gives 3 to 12 lowercase letters. The caller's generator is advanced, so the order of calls
// determines the data.
std::string Label(std::mt19937& rng) {
  std::string s;
  size_t n = 3 + rng() % 10;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + rng() % 26));
  return s;
}

struct Fixtures {
  qv::testing::TempDir dir = *qv::testing::TempDir::Create("ruleset-bench");
  std::vector<std::string> domains;
  std::string srs_path;
  std::string geoip_path;
  std::vector<kit::net::IpAddr> addresses;

  // The domain file must be written before the two lists are joined, and the network list closed
  // before the script reads it.
  Fixtures() {
    std::mt19937 rng(7);
    const char* tlds[] = {"com", "net", "org", "io", "ru", "de", "cn"};
    std::vector<std::string> suffixes;
    for (int i = 0; i < 100000; ++i) {
      // Even indexes become exact names and odd ones suffixes, 50k of each.
      std::string d = Label(rng) + "." + tlds[rng() % 7];
      (i % 2 ? suffixes : domains).push_back(d);
    }
    srs_path = dir / "large.srs";
    std::ofstream(srs_path, std::ios::binary)
        << qv::testing::srs::DomainRuleFile(domains, suffixes);
    // From here on the list holds both kinds and serves only as a source of query names.
    domains.insert(domains.end(), suffixes.begin(), suffixes.end());

    // 50k disjoint IPv4 ranges of the country "zz" among others.
    std::ofstream list(dir / "networks.txt");
    for (uint32_t i = 0; i < 100000; ++i) {
      uint32_t net = 0x01000000u + i * 0x400u;  // a /22 each, from 1.0.0.0
      char text[32];
      std::snprintf(text, sizeof(text), "%u.%u.%u.%u/22", net >> 24, (net >> 16) & 255,
                    (net >> 8) & 255, net & 255);
      list << text << (i % 2 ? " zz\n" : " yy\n");
      // One random address inside each block, as the low 10 bits are free in a /22. The index in
      // this list therefore has the same parity as its block: odd is "zz".
      addresses.emplace_back(boost::asio::ip::address_v4(net + (rng() & 0x3ff)));
    }
    // Flushes the buffered lines to disk for the script started below.
    list.close();
    geoip_path = dir / "geoip.db";
    auto made = qv::testing::RunChecked(
        {QV_FIXTURES "/geoip/write_geoip.pl", geoip_path, "4", "string", dir / "networks.txt"});
    if (!made) std::fprintf(stderr, "geoip fixture: %s\n", made.error().Message().c_str());
  }
};

// Building the files is slow, so it happens on the first call, which each benchmark makes ahead of
// its timed loop.
Fixtures& Shared() {
  static auto* f = new Fixtures();
  return *f;
}

pelorix::option::RuleSet LocalFile(const std::string& path) {
  pelorix::option::RuleSet o;
  o.type = "local";
  o.tag = "bench";
  o.format = "binary";
  o.local_options.path = path;
  return o;
}

void BM_LoadBinaryRuleSet100kDomains(benchmark::State& state) {
  auto& f = Shared();
  auto ctx = kit::async::Context::Background();
  auto logger = std::make_shared<Quiet>();
  for (auto _ : state) {
    auto set = LocalRuleSet::New(ctx, logger, LocalFile(f.srs_path));
    if (!set) state.SkipWithError(set.error().Message().c_str());
    benchmark::DoNotOptimize(set);
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(f.srs_path));
}
BENCHMARK(BM_LoadBinaryRuleSet100kDomains)->Unit(benchmark::kMillisecond);

void BM_MatchDomainRuleSet100k(benchmark::State& state) {
  auto& f = Shared();
  auto set = *LocalRuleSet::New(kit::async::Context::Background(), std::make_shared<Quiet>(),
                                LocalFile(f.srs_path));
  std::mt19937 rng(3);
  std::vector<pelorix::adapter::InboundContext> conns(1024);
  for (size_t i = 0; i < conns.size(); ++i) {
    conns[i].domain =
        i % 2 ? "www." + f.domains[rng() % f.domains.size()] : "cdn." + Label(rng) + ".com";
  }
  size_t i = 0, hits = 0;
  // The mask works as a modulo only because 1024 is a power of two: lookup 1024 wraps to entry 0.
  // Summing the results keeps the calls from being optimized away.
  for (auto _ : state) hits += set->Match(conns[i++ & 1023]);
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_MatchDomainRuleSet100k);

// Every iteration starts again from the database path, so the time covers the whole way from file
// to rules.
void BM_GeoIPHook50kRanges(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto rules = libcore::GeoIPRules(f.geoip_path, "zz");
    if (!rules) state.SkipWithError(rules.error().Message().c_str());
    benchmark::DoNotOptimize(rules);
  }
}
BENCHMARK(BM_GeoIPHook50kRanges)->Unit(benchmark::kMillisecond);

void BM_MatchGeoIPRuleSet50kRanges(benchmark::State& state) {
  auto& f = Shared();
  // The hook stays installed after this function returns. It refers to the shared fixtures, which
  // are never destroyed, and not to a local object.
  pelorix::route::ruleset::SetGeoIPRulesHook(
      [&](std::string_view code) { return libcore::GeoIPRules(f.geoip_path, code); });
  pelorix::option::RuleSet o;
  o.type = "local";
  o.tag = "country";
  o.local_options.path = "geoip:zz";
  auto set = LocalRuleSet::New(kit::async::Context::Background(), std::make_shared<Quiet>(), o);
  if (!set) {
    state.SkipWithError(set.error().Message().c_str());
    return;
  }
  std::vector<pelorix::adapter::InboundContext> conns(1024);
  for (size_t i = 0; i < conns.size(); ++i) {
    // Multiplying by 97 spreads the queries over the whole list, up to index 99231, and keeps the
    // parity of i. Odd entries thus fall in "zz" and even ones in "yy", for an expected hit ratio
    // of about 0.5.
    conns[i].destination = kit::net::Socksaddr(f.addresses[i * 97 % f.addresses.size()], 443);
  }
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += (*set)->Match(conns[i++ & 1023]);
  benchmark::DoNotOptimize(hits);
  // kAvgIterations divides the sum by the iteration count, turning hits into a ratio.
  state.counters["hit_ratio"] =
      benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MatchGeoIPRuleSet50kRanges);

}  // namespace

BENCHMARK_MAIN();

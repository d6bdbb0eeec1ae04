// Per-lookup cost of the matching structures: a 100k-suffix domain set and a 50k-range IP set.
#include <benchmark/benchmark.h>

#include <random>

#include "pelorix/common/domain/matcher.h"
#include "pelorix/common/ipset/ipset.h"

namespace {

using pelorix::common::domain::Matcher;
using pelorix::common::ipset::IPSet;

// Times single lookups in a domain suffix matcher and in an IP range set, without the router
// around them. Both are filled from fixed seeds, so runs are comparable, and are queried with 1024
// prepared inputs in rotation. Building the set and the inputs stays outside the timed loops.
std::string Label(std::mt19937& rng) {
  std::string s;
  size_t n = 3 + rng() % 10;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + rng() % 26));
  return s;
}

void BM_SuffixSet100k(benchmark::State& state) {
  std::mt19937 rng(1);
  const char* tlds[] = {"com", "net", "org", "io", "ru", "de", "cn"};
  std::vector<std::string> suffixes;
  for (int i = 0; i < 100000; ++i) suffixes.push_back(Label(rng) + "." + tlds[rng() % 7]);
  auto m = Matcher::New({}, suffixes);
  std::vector<std::string> names;
  for (int i = 0; i < 1024; ++i) {
    // Odd entries are subdomains of a listed suffix and must hit; even ones are random names that
    // mostly miss.
    names.push_back(i % 2 ? "www." + suffixes[rng() % suffixes.size()]
                          : "cdn." + Label(rng) + "." + tlds[rng() % 7]);
  }
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += m->Match(names[i++ & 1023]);
  benchmark::DoNotOptimize(hits);
  state.counters["trie_bytes"] = static_cast<double>(m->Set().MemoryBytes());
}
BENCHMARK(BM_SuffixSet100k);

void BM_IPSet50kRanges(benchmark::State& state) {
  std::mt19937 rng(2);
  IPSet::Builder b;
  for (int i = 0; i < 50000; ++i) {
    uint32_t first = rng() & 0xFFFFFF00u;
    b.AddRange(kit::net::IpAddr(boost::asio::ip::address_v4(first)),
               kit::net::IpAddr(boost::asio::ip::address_v4(first + 200)));
  }
  auto set = b.Build();
  std::vector<kit::net::IpAddr> addrs;
  // The ranges cover at most about 10 million of 4.3 billion addresses, so nearly all of these
  // lookups miss.
  for (int i = 0; i < 1024; ++i) addrs.emplace_back(boost::asio::ip::address_v4(rng()));
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += set->Contains(addrs[i++ & 1023]);
  benchmark::DoNotOptimize(hits);
  // Random starts can repeat, so the count comes from the built set.
  state.counters["ranges"] = static_cast<double>(set->V4().size());
}
BENCHMARK(BM_IPSet50kRanges);

}  // namespace

BENCHMARK_MAIN();

/*
 * Checks how fake addresses are chosen, reused, put into DNS answers and carried over a restart,
 * using ranges small enough to count by hand. Make builds and starts a transport, and Create asks
 * its store for an address and turns a failure into text, so expectations are plain strings. The
 * order of Create calls matters, because a new domain takes the next address of its family. In the
 * restart test one SavingStorage outlives several transports, and its counters show whether Start
 * resumed or emptied it.
 */
#include "pelorix/dns/transport/fakeip.h"

#include <gtest/gtest.h>

namespace pelorix::dns::transport::fakeip {
namespace {

Prefix P(const char* text) { return *Prefix::Parse(text); }
IpAddr A(const char* text) { return *IpAddr::Parse(text); }

// A null text leaves that family without a range, which makes Create fail for it.
option::FakeIPDNSServerOptions Ranges(const char* v4, const char* v6) {
  option::FakeIPDNSServerOptions o;
  if (v4) o.inet4_range = *kit::url::ParsePrefix(v4);
  if (v6) o.inet6_range = *kit::url::ParsePrefix(v6);
  return o;
}

// A storage that keeps its saved record, as the cache file does across restarts.
class SavingStorage final : public FakeIPStorage {
 public:
  std::optional<std::string> FakeIPLoad(const IpAddr& a) const override { return mem.FakeIPLoad(a); }
  std::optional<IpAddr> FakeIPLoadDomain(const std::string& d, bool v6) const override {
    return mem.FakeIPLoadDomain(d, v6);
  }
  // Copies, then clears: a second Start without a Close in between finds no record and has to
  // start over.
  std::optional<Metadata> FakeIPMetadata() override {
    auto out = saved;
    saved.reset();
    return out;
  }
  kit::Status FakeIPReset() override {
    ++resets;
    return mem.FakeIPReset();
  }
  kit::Status FakeIPSaveMetadata(const Metadata& m) override {
    // Through the byte form, as the cache file keeps it.
    Metadata copy;
    EXPECT_TRUE(copy.UnmarshalBinary(m.MarshalBinary()));
    saved = copy;
    return kit::Ok();
  }
  // Only counts. `saved` is thus filled by the synchronous save alone, so a record found after
  // Close proves that Close wrote it.
  void FakeIPSaveMetadataAsync(const Metadata& m) override { ++async_saves, (void)m; }
  kit::Status FakeIPStore(const IpAddr& a, const std::string& d) override {
    return mem.FakeIPStore(a, d);
  }
  // Stores before returning, so a Lookup right after Create already sees the mapping.
  void FakeIPStoreAsync(const IpAddr& a, const std::string& d, ContextLoggerPtr) override {
    (void)mem.FakeIPStore(a, d);
  }

  MemoryStorage mem;
  std::optional<Metadata> saved;
  int resets = 0;
  int async_saves = 0;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function that returns void.
// With a null `storage`, Start picks one itself.
std::shared_ptr<Transport> Make(option::FakeIPDNSServerOptions o,
                                FakeIPStoragePtr storage = nullptr) {
  auto t = NewTransportWithStorage(kit::async::Context::Background(), nullptr, "fakeip", o,
                                   std::move(storage));
  EXPECT_TRUE(t) << t.error().Message();
  EXPECT_TRUE((*t)->Start(StartStage::kStart));
  return *t;
}

std::string Create(Transport& t, const std::string& domain, bool v6 = false) {
  auto a = t.Store()->Create(domain, v6);
  return a ? a->ToString() : "error: " + a.error().Message();
}

TEST(FakeIPTest, CheckRange) {
  struct Case {
    const char* range;
    bool v6;
    std::string want;  // the masked range, or the error
  };
  const Case cases[] = {
      {"198.18.0.0/15", false, "198.18.0.0/15"},
      {"198.18.0.1/15", false, "198.18.0.0/15"},
      {"10.0.0.0/30", false, "10.0.0.0/30"},
      {"10.0.0.0/31", false, "invalid fakeip inet4_range 10.0.0.0/31: fewer than 4 addresses"},
      {"10.0.0.1/32", false, "invalid fakeip inet4_range 10.0.0.1/32: fewer than 4 addresses"},
      {"fc00::/18", false, "invalid fakeip inet4_range fc00::/18: wrong address family"},
      {"fc00::1/126", true, "fc00::/126"},
      {"fc00::/127", true, "invalid fakeip inet6_range fc00::/127: fewer than 4 addresses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto got = CheckRange(P(c.range), c.v6);
    EXPECT_EQ(got ? got->ToString() : got.error().Message(), c.want);
  }
  // The range is refused when the transport is built, before any Start.
  auto t = NewTransport(kit::async::Context::Background(), nullptr, "f", Ranges("10.0.0.0/31", nullptr));
  ASSERT_FALSE(t);
}

TEST(FakeIPTest, Allocation) {
  auto t = Make(Ranges("10.0.0.0/29", "fc00::/125"));
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"a.test", "10.0.0.3"}, {"b.test", "10.0.0.4"}, {"a.test", "10.0.0.3"},
      {"A.test", "10.0.0.5"}, {"c.test", "10.0.0.6"}, {"d.test", "10.0.0.7"},
      {"e.test", "10.0.0.2"},  // past the last address: back to the range's address + 2
      {"f.test", "10.0.0.3"},  // handed out again: a.test loses it
  };
  for (const auto& [domain, want] : steps) EXPECT_EQ(Create(*t, domain), want) << domain;
  EXPECT_EQ(t->Store()->Lookup(A("10.0.0.3")), "f.test");
  EXPECT_EQ(Create(*t, "a.test"), "10.0.0.4");  // a.test lost its address; b.test loses 10.0.0.4
  EXPECT_EQ(t->Store()->Lookup(A("10.0.0.4")), "a.test");
  // IPv6 has its own position: after all the IPv4 allocations the first IPv6 address is still the
  // range's address + 3.
  EXPECT_EQ(Create(*t, "a.test", true), "fc00::3");
  // Contains tests the range, not the mappings: .1 was never handed out and still counts, while .8
  // is the first address past the /29. Lookup, below, finds nothing for .1.
  EXPECT_TRUE(t->Store()->Contains(A("10.0.0.1")));
  EXPECT_TRUE(t->Store()->Contains(A("fc00::7")));
  EXPECT_FALSE(t->Store()->Contains(A("10.0.0.8")));
  EXPECT_FALSE(t->Store()->Lookup(A("10.0.0.1")));

  auto only4 = Make(Ranges("10.0.0.0/24", nullptr));
  EXPECT_EQ(Create(*only4, "a.test", true), "error: missing IPv6 fakeip address range");
  auto only6 = Make(Ranges(nullptr, "fc00::/64"));
  EXPECT_EQ(Create(*only6, "a.test"), "error: missing IPv4 fakeip address range");
}

kit::dns::Msg Query(std::string name, uint16_t type) {
  kit::dns::Msg m;
  m.id = 99;
  m.question.push_back({std::move(name), type, kit::dns::kClassIN});
  return m;
}

TEST(FakeIPTest, Answers) {
  auto t = Make(Ranges("198.18.0.0/15", "fc00::/18"));
  struct Case {
    std::string name;
    uint16_t type;
    std::string want;  // the answer's address or the error
  };
  // The name reaches the store with its case kept and its final dot removed: the two spellings get
  // .3 and .4, and the last check finds "Mixed.Case". The AAAA query for the first spelling draws
  // from the IPv6 range and gets fc00::3.
  const Case cases[] = {
      {"Mixed.Case.", kit::dns::kTypeA, "198.18.0.3"},
      {"mixed.case.", kit::dns::kTypeA, "198.18.0.4"},
      {"Mixed.Case.", kit::dns::kTypeAAAA, "fc00::3"},
      {"Mixed.Case.", kit::dns::kTypeMX, "only IP queries are supported by fakeip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = t->Answer(Query(c.name, c.type));
    if (!reply) {
      EXPECT_EQ(reply.error().Message(), c.want);
      continue;
    }
    EXPECT_EQ(reply->id, 99);
    ASSERT_EQ(reply->answer.size(), 1u);
    const auto& rr = reply->answer[0];
    EXPECT_EQ(rr.ttl, 600u);
    EXPECT_EQ(rr.name, c.name);
    // Stays empty when the record is neither A nor AAAA, which then fails the comparison.
    std::string got;
    if (auto* a = rr.As<kit::dns::RdataA>()) got = IpAddr(boost::asio::ip::address_v4(a->addr)).ToString();
    if (auto* a = rr.As<kit::dns::RdataAAAA>()) got = IpAddr(boost::asio::ip::address_v6(a->addr)).ToString();
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(t->Store()->Lookup(A("198.18.0.3")), "Mixed.Case");
}

TEST(FakeIPTest, RestoreAcrossRestarts) {
  auto storage = std::make_shared<SavingStorage>();
  {
    auto t = Make(Ranges("10.0.0.0/24", "fc00::/64"), storage);
    EXPECT_EQ(Create(*t, "a.test"), "10.0.0.3");
    EXPECT_EQ(Create(*t, "b.test"), "10.0.0.4");
    // One asynchronous save for each newly made address.
    EXPECT_EQ(storage->async_saves, 2);
    ASSERT_TRUE(t->Close());
  }
  ASSERT_TRUE(storage->saved);
  // The first Start found no record and emptied the storage once. The next one must leave this
  // count alone.
  EXPECT_EQ(storage->resets, 1);
  {
    // Same ranges: continues after the last address and keeps the mappings.
    auto t = Make(Ranges("10.0.0.0/24", "fc00::/64"), storage);
    EXPECT_EQ(storage->resets, 1);
    EXPECT_EQ(t->Store()->Lookup(A("10.0.0.3")), "a.test");
    EXPECT_EQ(Create(*t, "c.test"), "10.0.0.5");
    EXPECT_EQ(Create(*t, "a.test"), "10.0.0.3");
    // Start took the record out of the storage, so it has to be saved again here. Without this
    // Close the next transport would start over for lack of a record, and the changed range would
    // not be tested.
    ASSERT_TRUE(t->Close());
  }
  {
    // A changed range starts over without mappings.
    auto t = Make(Ranges("10.0.0.0/24", "fc00::/60"), storage);
    // Only the IPv6 range differs, yet the IPv4 mappings go too and IPv4 allocation restarts at
    // .3.
    EXPECT_EQ(storage->resets, 2);
    EXPECT_FALSE(t->Store()->Lookup(A("10.0.0.3")));
    EXPECT_EQ(Create(*t, "c.test"), "10.0.0.3");
    // After Reset every domain gets a new address, continuing from the current position.
    ASSERT_TRUE(t->Store()->Reset());
    EXPECT_EQ(Create(*t, "c.test"), "10.0.0.4");
  }
}

TEST(FakeIPTest, ConcurrentCreatesNeverShareAddresses) {
  // A /16 has far more addresses than the 200 domains need, so no wrap can take an address away
  // from a domain during the test.
  auto t = Make(Ranges("10.0.0.0/16", nullptr));
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread appends to its own element, and the outer vector
  // never reallocates under them.
  std::vector<std::vector<std::string>> got(4);
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) got[i].push_back(Create(*t, "d" + std::to_string(n)));
    });
  }
  for (auto& th : threads) th.join();
  // Every thread saw the same address per domain, and no two domains share one.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(got[i], got[0]);
  std::set<std::string> unique(got[0].begin(), got[0].end());
  EXPECT_EQ(unique.size(), 200u);
}

}  // namespace
}  // namespace pelorix::dns::transport::fakeip

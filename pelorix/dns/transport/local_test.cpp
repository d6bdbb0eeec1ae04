/*
 * Checks how resolver configuration text becomes a DNSConfig, how that config expands a name into
 * ordered candidates, and when a transport notices an edited file. The first three tests call the
 * parsing and expansion functions directly, so no query is sent. The last one builds a transport
 * over a temporary directory and moves its clock by hand, so the recheck interval passes without
 * sleeping.
 */
#include "pelorix/dns/transport/local.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace pelorix::dns::transport::local {
namespace {

using Strings = std::vector<std::string>;

TEST(ResolvConfTest, Parse) {
  struct Case {
    std::string text;
    std::string hostname;
    Strings servers;
    Strings search;
    // These defaults equal those of DNSConfig, so a row that omits them also checks that the
    // parser left them alone.
    int ndots = 1;
    int timeout_s = 5;
    int attempts = 2;
    bool rotate = false, single = false, tcp = false, trust_ad = false, no_reload = false;
  };
  // The host name "host." has nothing after its dot and so gives no search domain. Nine search
  // names are cut to seven. In the last row ndots:99 is held to 15, zero timeout and attempts are
  // raised to 1, and the later ndots:x leaves the 15 in place.
  const Case cases[] = {
      {"", "host", {"127.0.0.1:53", "[::1]:53"}, {}},
      {"", "host.corp.example", {"127.0.0.1:53", "[::1]:53"}, {"corp.example."}},
      {"", "host.", {"127.0.0.1:53", "[::1]:53"}, {}},
      {"nameserver 192.0.2.1\nnameserver 2001:db8::53\n", "h", {"192.0.2.1", "2001:db8::53"}, {}},
      {"nameserver 1.1.1.1\nnameserver 2.2.2.2\nnameserver 3.3.3.3\nnameserver 4.4.4.4\n",
       "h",
       {"1.1.1.1", "2.2.2.2", "3.3.3.3"},
       {}},
      {"nameserver not-an-ip\nnameserver 10.0.0.1 # comment\n", "h", {"10.0.0.1"}, {}},
      {"# nameserver 9.9.9.9\n; nameserver 8.8.8.8\nnameserver 10.0.0.1\n", "h", {"10.0.0.1"}, {}},
      {"search a.example b.example.\n", "h.x.y", {"127.0.0.1:53", "[::1]:53"},
       {"a.example.", "b.example."}},
      {"search a.example\ndomain c.example\n", "h", {"127.0.0.1:53", "[::1]:53"}, {"c.example."}},
      {"domain c.example\nsearch a b c d e f g h i\n", "h", {"127.0.0.1:53", "[::1]:53"},
       {"a.", "b.", "c.", "d.", "e.", "f.", "g."}},
      {"options ndots:3 timeout:2 attempts:4 rotate single-request use-vc trust-ad no-reload\n",
       "h", {"127.0.0.1:53", "[::1]:53"}, {}, 3, 2, 4, true, true, true, true, true},
      {"options ndots:99 timeout:0 attempts:0 ndots:x\n", "h", {"127.0.0.1:53", "[::1]:53"}, {},
       15, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DNSConfig got = ParseResolvConf(c.text, c.hostname);
    EXPECT_EQ(got.servers, c.servers);
    EXPECT_EQ(got.search, c.search);
    EXPECT_EQ(got.ndots, c.ndots);
    EXPECT_EQ(got.timeout, std::chrono::seconds(c.timeout_s));
    EXPECT_EQ(got.attempts, c.attempts);
    EXPECT_EQ(got.rotate, c.rotate);
    EXPECT_EQ(got.single_request, c.single);
    EXPECT_EQ(got.use_tcp, c.tcp);
    EXPECT_EQ(got.trust_ad, c.trust_ad);
    EXPECT_EQ(got.no_reload, c.no_reload);
  }
}

TEST(ResolvConfTest, MissingFileFallsBack) {
  DNSConfig c = ReadResolvConf("/nonexistent/resolv.conf");
  EXPECT_EQ(c.servers, (Strings{"127.0.0.1:53", "[::1]:53"}));
  EXPECT_FALSE(c.err.Empty());
}

TEST(ResolvConfTest, NameList) {
  DNSConfig two;
  two.search = {"a.example.", "b.example."};
  DNSConfig ndots2 = two;
  ndots2.ndots = 2;
  const std::string long_label(63, 'x');
  // 3 * 63 characters, 3 dots and 61 more make 253, the longest name DNS allows in text without
  // its final dot.
  const std::string name253 = long_label + "." + long_label + "." + long_label + "." +
                              std::string(61, 'y');
  struct Case {
    const DNSConfig* config;
    std::string name;
    Strings want;
  };
  const Case cases[] = {
      {&two, "host", {"host.a.example.", "host.b.example.", "host."}},
      {&two, "www.host", {"www.host.", "www.host.a.example.", "www.host.b.example."}},
      {&two, "www.host.", {"www.host."}},
      {&ndots2, "www.host", {"www.host.a.example.", "www.host.b.example.", "www.host."}},
      {&two, "hidden.onion.", {}},
      {&two, "hidden.onion", {"hidden.onion.a.example.", "hidden.onion.b.example."}},
      {&two, ".", {}},
      {&two, std::string(255, 'a') + ".", {}},
      {&two, name253, {name253 + "."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NameList(*c.config, c.name), c.want);
  }
}

TEST(ResolvConfTest, ChangeIsSeenAfterFiveSeconds) {
  auto dir = qv::testing::TempDir::Create("qv-resolv");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->WriteFile("resolv.conf", "nameserver 192.0.2.1\n"));
  Paths paths{*dir / "resolv.conf", *dir / "hosts"};
  auto t = NewTransportWithPaths(kit::async::Context::Background(), nullptr, "local", {}, paths);
  ASSERT_TRUE(t);
  // The lambda reads now by reference, so each step below moves the time the transport sees.
  auto now = std::chrono::steady_clock::now();
  (*t)->SetClockForTesting([&] { return now; });
  EXPECT_EQ((*t)->CurrentConfig()->servers, Strings{"192.0.2.1"});

  ASSERT_TRUE(dir->WriteFile("resolv.conf", "nameserver 192.0.2.2\n"));
  // Two quick writes could get the same modification time; setting it 30 s ahead makes the change
  // certain to show there.
  std::filesystem::last_write_time(
      *dir / "resolv.conf",
      std::filesystem::file_time_type::clock::now() + std::chrono::seconds(30));
  now += std::chrono::seconds(6);
  EXPECT_EQ((*t)->CurrentConfig()->servers, Strings{"192.0.2.2"});
  // Looked at again only 5 s after this check.
  ASSERT_TRUE(dir->WriteFile("resolv.conf", "nameserver 192.0.2.3\n"));
  std::filesystem::last_write_time(
      *dir / "resolv.conf",
      std::filesystem::file_time_type::clock::now() + std::chrono::seconds(60));
  // 3 s after the last check the old reading must still be served; the next step makes it 6 s.
  now += std::chrono::seconds(3);
  EXPECT_EQ((*t)->CurrentConfig()->servers, Strings{"192.0.2.2"});
  now += std::chrono::seconds(3);
  EXPECT_EQ((*t)->CurrentConfig()->servers, Strings{"192.0.2.3"});
}

}  // namespace
}  // namespace pelorix::dns::transport::local

/*
 * Checks hosts-file parsing, the order in which sources answer, and when a changed file is read
 * again. Addresses are compared as text, and Texts and TextsOf do the conversion. The parsing and
 * answer tests run through tables of cases, with the files for the answers written to a temporary
 * directory. The reload test replaces the File's clock with a variable and sets modification times
 * itself, so it never waits and its result does not depend on the speed of the machine.
 */
#include "pelorix/dns/transport/hosts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace pelorix::dns::transport::hosts {
namespace {

std::vector<std::string> Texts(const std::vector<IpAddr>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.ToString());
  return out;
}

using Names = std::map<std::string, std::vector<std::string>>;

Names TextsOf(const std::map<std::string, std::vector<IpAddr>>& parsed) {
  Names out;
  for (const auto& [name, list] : parsed) out[name] = Texts(list);
  return out;
}

TEST(HostsTest, ParseHosts) {
  struct Case {
    std::string text;
    Names want;
  };
  // Besides plain lines, the cases cover lines dropped without stopping the parse, a repeated
  // address kept in file order, CRLF ends, an IPv6 zone that names no interface, a missing final
  // newline and a "#" directly after the address.
  const Case cases[] = {
      {"127.0.0.1 localhost\n", {{"localhost.", {"127.0.0.1"}}}},
      {"10.0.0.1  One.Example   two.example. # comment three.example\n",
       {{"one.example.", {"10.0.0.1"}}, {"two.example.", {"10.0.0.1"}}}},
      {"10.0.0.1\n\n   \nnot-an-ip host\n# 10.0.0.2 hidden\n", {}},
      {"10.0.0.1 a\n10.0.0.2 a\n10.0.0.1 a\n", {{"a.", {"10.0.0.1", "10.0.0.2", "10.0.0.1"}}}},
      {"::1\tlocalhost ip6-localhost\r\n",
       {{"localhost.", {"::1"}}, {"ip6-localhost.", {"::1"}}}},
      {"fe80::1%nosuchif linklocal\n", {{"linklocal.", {"fe80::1"}}}},
      {"10.0.0.1 last-line-without-newline", {{"last-line-without-newline.", {"10.0.0.1"}}}},
      {"10.0.0.1#glued name\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TextsOf(ParseHosts(c.text)), c.want);
  }
}


kit::dns::Msg Query(std::string name, uint16_t type) {
  kit::dns::Msg m;
  m.id = 4711;
  // Set so that the NXDOMAIN check further down can show that the flag is not copied from the
  // query.
  m.recursion_desired = true;
  m.question.push_back({std::move(name), type, kit::dns::kClassIN});
  return m;
}

TEST(HostsTest, Answers) {
  auto dir = qv::testing::TempDir::Create("qv-hosts");
  ASSERT_TRUE(dir);
  // "Pre.Test" is also predefined below in lower case with another address, so the case for
  // pre.test shows both the precedence and the matching across case.
  ASSERT_TRUE(dir->WriteFile("one", "10.0.0.1 shared.test only4.test\n10.0.0.9 Pre.Test\n"));
  ASSERT_TRUE(dir->WriteFile("two", "10.0.0.2 shared.test second.test\n::2 second.test\n"));
  option::HostsDNSServerOptions options;
  options.path = {*dir / "one", *dir / "two"};
  options.predefined.emplace();
  options.predefined->push_back({"pre.test", {*kit::url::ParseAddr("192.0.2.7")}});
  // A known name without addresses: it has to give an empty success, unlike unknown.test.
  options.predefined->push_back({"empty.test", {}});
  // The factory uses neither context nor logger, so both may be null.
  auto t = NewTransport(nullptr, nullptr, "hosts", options);
  ASSERT_TRUE(t);

  struct Case {
    std::string name;
    uint16_t type;
    int rcode;
    std::vector<std::string> answers;
  };
  // The rcode 3 is NXDOMAIN. It comes back for an unknown name, but also for a known one when the
  // type is neither A nor AAAA, as with MX and TXT for shared.test.
  const Case cases[] = {
      {"SHARED.Test.", kit::dns::kTypeA, 0, {"10.0.0.1"}},  // the first file wins
      {"second.test.", kit::dns::kTypeA, 0, {"10.0.0.2"}},
      {"second.test.", kit::dns::kTypeAAAA, 0, {"::2"}},
      {"only4.test.", kit::dns::kTypeAAAA, 0, {}},          // known, other family only
      {"pre.test.", kit::dns::kTypeA, 0, {"192.0.2.7"}},    // predefined wins over the file
      {"empty.test.", kit::dns::kTypeA, 0, {}},
      {"shared.test.", kit::dns::kTypeMX, 3, {}},
      {"shared.test.", kit::dns::kTypeTXT, 3, {}},
      {"unknown.test.", kit::dns::kTypeA, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + kit::dns::TypeName(c.type));
    kit::dns::Msg reply = (*t)->Answer(Query(c.name, c.type));
    EXPECT_EQ(reply.id, 4711);
    EXPECT_TRUE(reply.response);
    EXPECT_EQ(reply.rcode, c.rcode);
    ASSERT_EQ(reply.question.size(), 1u);
    // Matching uses the canonical name, but the question and the records keep the spelling of the
    // query.
    EXPECT_EQ(reply.question[0].name, c.name);  // as asked
    std::vector<std::string> got;
    for (const auto& rr : reply.answer) {
      EXPECT_EQ(rr.ttl, 600u);
      EXPECT_EQ(rr.name, c.name);
      if (auto* a = rr.As<kit::dns::RdataA>()) {
        got.push_back(IpAddr(boost::asio::ip::address_v4(a->addr)).ToString());
      } else if (auto* aaaa = rr.As<kit::dns::RdataAAAA>()) {
        got.push_back(IpAddr(boost::asio::ip::address_v6(aaaa->addr)).ToString());
      }
    }
    EXPECT_EQ(got, c.answers);
    if (c.rcode == 3) {
      EXPECT_FALSE(reply.authoritative);
      EXPECT_FALSE(reply.recursion_desired);
    }
  }
}

TEST(HostsTest, DefaultPathIsEtcHosts) {
  // Empty options hold no path, which is what selects the default file.
  auto t = NewTransport(nullptr, nullptr, "hosts", {});
  ASSERT_TRUE(t);
  // /etc/hosts names localhost on every Debian system.
  auto reply = (*t)->Answer(Query("localhost.", kit::dns::kTypeA));
  EXPECT_EQ(reply.rcode, 0);
}

TEST(HostsTest, FileIsReadAgainWhenChanged) {
  auto dir = qv::testing::TempDir::Create("qv-hosts");
  ASSERT_TRUE(dir);
  const std::string path = *dir / "hosts";
  ASSERT_TRUE(dir->WriteFile("hosts", "10.0.0.1 a.test\n"));
  File file(path);
  auto now = File::Clock::now();
  // Captures `now` by reference, so adding to the variable moves the File's time.
  file.SetClockForTesting([&] { return now; });
  // The first Lookup loads the file at 0 s and sets the next look for 5 s.
  EXPECT_EQ(Texts(file.Lookup("a.test")), std::vector<std::string>{"10.0.0.1"});

  // Both versions of the file have the same length, so only the modification time can reveal the
  // change. Setting it by hand keeps two quick writes from ending up with equal times.
  auto set_time = [&](int seconds) {
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(seconds));
  };
  // A change within 5 s of the last look is not seen yet.
  ASSERT_TRUE(dir->WriteFile("hosts", "10.0.0.2 a.test\n"));
  set_time(10);
  // At 4 s the file is not looked at yet; the 2 s added below make it 6 s, past the limit of 5 s,
  // and the new address appears.
  now += std::chrono::seconds(4);
  EXPECT_EQ(Texts(file.Lookup("a.test")), std::vector<std::string>{"10.0.0.1"});
  now += std::chrono::seconds(2);
  EXPECT_EQ(Texts(file.Lookup("a.test")), std::vector<std::string>{"10.0.0.2"});

  // Same size and modification time: not noticed.
  const auto kept = std::filesystem::last_write_time(path);
  ASSERT_TRUE(dir->WriteFile("hosts", "10.0.0.3 a.test\n"));
  // Puts the old time back after the write, so time and size both match what the File remembers.
  std::filesystem::last_write_time(path, kept);
  // At 12 s the file is looked at, found unchanged, and the next look is set for 17 s.
  now += std::chrono::seconds(6);
  EXPECT_EQ(Texts(file.Lookup("a.test")), std::vector<std::string>{"10.0.0.2"});

  // A missing file keeps what was read before.
  std::filesystem::remove(path);
  // At 18 s the look is due again and finds no file, so the answer comes from the names loaded at
  // 6 s.
  now += std::chrono::seconds(6);
  EXPECT_EQ(Texts(file.Lookup("A.TEST.")), std::vector<std::string>{"10.0.0.2"});
}

}  // namespace
}  // namespace pelorix::dns::transport::hosts

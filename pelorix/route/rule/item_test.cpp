/*
 * Exercises the rule items through their factory functions: contexts are built by hand, matched,
 * and compared with expected results. Small helpers produce contexts for a name or an address, and
 * fakes stand in for the network manager, clash server, rule set and router so that a test can
 * change their state between matches. Items that bind to a service are checked before and after
 * Start, because binding happens there. Domain matching is also compared with a simple reference
 * matcher on random lists, and a closing table fixes the text form of the items.
 */
#include "pelorix/route/rule/item.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>

#include "pelorix/adapter/router.h"
#include "pelorix/adapter/services.h"
#include "pelorix/adapter/store.h"
#include "pelorix/route/rule/headless.h"

namespace pelorix::route::rule {
namespace {

using adapter::InboundContext;
using kit::net::IpAddr;
using kit::net::Socksaddr;

// Dereferences the parse result without a check, so the text has to be a valid address literal. A
// zone suffix is accepted as well, as in fe80::1%1.
IpAddr Ip(std::string_view text) { return *IpAddr::Parse(text); }

// The sniffed name goes into a separate field from the destination name, which lets a test set
// both and see which one an item prefers.
InboundContext ToName(std::string name, std::string sniffed = "") {
  InboundContext m;
  m.destination = Socksaddr::FromFqdn(std::move(name), 443);
  m.domain = std::move(sniffed);
  return m;
}
InboundContext ToIp(std::string_view ip, uint16_t port = 443) {
  InboundContext m;
  m.destination = Socksaddr(Ip(ip), port);
  return m;
}

// Uses EXPECT because ASSERT needs a function returning void. After a failure the result is null,
// so a test that goes on to use the item in a loop asserts it first.
RuleItemPtr Must(kit::Result<RuleItemPtr> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : nullptr;
}

// The keyword, the expressions and the AdGuard rule are chosen because they would accept an empty
// string. A false result therefore shows that the items refuse to test a missing name at all, both
// for an IP destination and for a blank context.
TEST(DomainItems, NoNameNeverMatches) {
  std::vector<RuleItemPtr> items = {
      Must(NewDomainItem({"a.com"}, {"com", ".com"})),
      NewDomainKeywordItem({""}),
      Must(NewDomainRegexItem({".*", "^$"})),
      NewAdGuardDomainItem({"*"}),
  };
  InboundContext to_ip = ToIp("1.2.3.4");
  InboundContext nothing;
  for (const auto& item : items) {
    EXPECT_FALSE(item->Match(to_ip)) << item->String();
    EXPECT_FALSE(item->Match(nothing)) << item->String();
  }
}

// A suffix without a leading dot covers the name itself and names below it, at a label boundary:
// anexample.org ends in example.org but has an n before it, not a dot. With a leading dot the bare
// name is excluded. Names are lower-cased while configured values are kept as written, so
// Example.org as a suffix matches neither spelling. The Cyrillic case needs Unicode lower-casing,
// not just ASCII.
TEST(DomainItems, SuffixRulesAndLetterCase) {
  struct Case {
    std::vector<std::string> domains, suffixes;
    std::string name;
    bool want;
  } cases[] = {
      {{}, {"example.org"}, "EXAMPLE.org", true},
      {{}, {"example.org"}, "a.example.org", true},
      {{}, {"example.org"}, "anexample.org", false},
      {{}, {".example.org"}, "example.org", false},
      {{}, {".example.org"}, "a.b.example.org", true},
      {{}, {"Example.org"}, "example.org", false},
      {{}, {"Example.org"}, "Example.org", false},
      {{"example.org"}, {}, "example.org", true},
      {{"example.org"}, {}, "a.example.org", false},
      {{}, {"пример.рф"}, "WWW.ПРИМЕР.РФ", true},
  };
  for (const auto& c : cases) {
    auto item = Must(NewDomainItem(c.domains, c.suffixes));
    InboundContext m = ToName(c.name);
    EXPECT_EQ(item->Match(m), c.want) << item->String() << " " << c.name;
  }
  // The sniffed domain wins over the destination name.
  auto item = Must(NewDomainItem({"sniffed.org"}, {}));
  // Only the sniffed name is in the item, so a match shows that it was the one tested.
  InboundContext m = ToName("dest.org", "sniffed.org");
  EXPECT_TRUE(item->Match(m));
}

// The item's domain set against a plain reading of the matching rules, over random lists built
// from few labels (so that names and entries share many tails), with upper-case letters in names
// and, now and then, in configured values.
bool NaiveDomainMatch(const std::vector<std::string>& domains,
                      const std::vector<std::string>& suffixes, std::string name) {
  // ASCII lower-casing is enough here because the random labels are ASCII. The cast to unsigned
  // char matters, since tolower is undefined for negative values other than EOF.
  for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto ends_with = [&](std::string_view tail) {
    // The size comparison comes first because the subtraction after it is unsigned and would wrap
    // for a tail longer than the name.
    return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(),
                                                      tail) == 0;
  };
  for (const auto& d : domains) {
    if (name == d) return true;
  }
  for (const auto& s : suffixes) {
    // A dotted suffix is compared as it stands: .b.com accepts a.b.com but not b.com, which is
    // shorter than the tail. An undotted one accepts an equal name, or gets a dot put in front so
    // that ab.com does not pass for b.com.
    if (s.starts_with(".") ? ends_with(s) : (name == s || ends_with("." + s))) return true;
  }
  return false;
}

TEST(DomainItems, AgreesWithNaiveMatcherOnRandomLists) {
  // The fixed seed gives the same sequence on each run, so a failing list can be reproduced.
  std::mt19937 rng(20261214);
  // The few overlapping labels make near misses likely, such as ab against b. Ab brings upper case
  // into configured values, which the lower-cased name then cannot equal.
  const std::vector<std::string> labels = {"a", "b", "ab", "ba", "com", "example", "x-y", "Ab"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto random_name = [&](size_t max_labels, bool leading_dot) {
    std::string out = leading_dot ? "." : "";
    const size_t n = 1 + pick(max_labels);
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ".";
      out += labels[pick(labels.size())];
    }
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> domains, suffixes;
    // Each list gets zero to five entries, so empty lists are covered too; with both empty the
    // item must still be built and match nothing. About a third of the suffixes start with a dot.
    for (size_t i = 0, n = pick(6); i < n; ++i) domains.push_back(random_name(3, false));
    for (size_t i = 0, n = pick(6); i < n; ++i) suffixes.push_back(random_name(3, pick(3) == 0));
    auto item = Must(NewDomainItem(domains, suffixes));
    ASSERT_TRUE(item);
    for (int probe = 0; probe < 40; ++probe) {
      // Names run to five labels while entries stop at three, which leaves room for names that lie
      // below an entry.
      std::string name = random_name(5, false);
      for (auto& ch : name) {
        // Raises about a quarter of the characters to upper case; dots, dashes and letters already
        // in upper case stay as they are.
        if (pick(4) == 0) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      // The sniffed domain or, without one, the destination name is tested.
      const bool sniffed = pick(2) == 0;
      // The label unrelated is not in the pool, so the destination name cannot match by chance
      // when the sniffed name is the one that should be tested.
      InboundContext m = sniffed ? ToName("unrelated.invalid", name) : ToName(name);
      ASSERT_EQ(item->Match(m), NaiveDomainMatch(domains, suffixes, name))
          << item->String() << " name " << name;
    }
  }
}

// In the first case both lists hold an empty entry and the domain error is expected, which fixes
// the order of the checks: domains before suffixes.
TEST(DomainItems, ConstructorErrors) {
  struct Case {
    std::vector<std::string> domains, suffixes;
    std::string want;
  } cases[] = {
      {{"a", ""}, {""}, "domain: empty item is not allowed"},
      {{"a"}, {"b", ""}, "domain_suffix: empty item is not allowed"},
  };
  for (const auto& c : cases) {
    auto r = NewDomainItem(c.domains, c.suffixes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The index is zero-based, so the second expression is reported as 1. Just the prefix is
  // compared, because the rest of the message comes from RE2.
  auto re = NewDomainRegexItem({"ok", "(unclosed"});
  ASSERT_FALSE(re);
  EXPECT_TRUE(re.error().Message().starts_with("parse expression 1: ")) << re.error().Message();
  // A reversed character range does not compile. The process-path factory reports it in the same
  // form because it shares CompileExpressions with the domain items.
  auto pre = NewProcessPathRegexItem({"[z-a]"});
  ASSERT_FALSE(pre);
  EXPECT_TRUE(pre.error().Message().starts_with("parse expression 0: ")) << pre.error().Message();
}

TEST(DomainItems, KeywordsAndExpressions) {
  // An empty keyword is contained in any name that is present. Against a missing name the same
  // item must fail, as NoNameNeverMatches checks.
  auto empty_keyword = NewDomainKeywordItem({""});
  InboundContext any = ToName("whatever.net");
  EXPECT_TRUE(empty_keyword->Match(any));
  auto kw = NewDomainKeywordItem({"goog", "tube"});
  // The upper-case name matches tube because the keyword is searched in the lower-cased form.
  InboundContext yt = ToName("WWW.YOUTUBE.COM");
  InboundContext other = ToName("example.com");
  EXPECT_TRUE(kw->Match(yt));
  EXPECT_FALSE(kw->Match(other));
  // Expressions match anywhere unless anchored. In bad.example.com the text ad. occurs at offset
  // 1, so it is the ^ that rejects it; x.tracker42.net passes through the unanchored second
  // expression.
  auto re = Must(NewDomainRegexItem({"^ads?\\.", "tracker[0-9]+"}));
  InboundContext ads = ToName("ad.example.com"), tr = ToName("x.tracker42.net"),
                 none = ToName("bad.example.com");
  EXPECT_TRUE(re->Match(ads));
  EXPECT_TRUE(re->Match(tr));
  EXPECT_FALSE(re->Match(none));
}

TEST(IPItems, AddressRule) {
  auto dst = Must(NewIPCIDRItem(false, {"10.1.2.3/8", "1.2.3.4", "2001:db8::/32"}));
  auto src = Must(NewIPCIDRItem(true, {"192.168.0.0/16"}));
  struct Case {
    std::string dest;
    bool want;
  } cases[] = {
      {"10.200.0.1", true}, {"11.0.0.1", false},          {"1.2.3.4", true},
      {"1.2.3.5", false},   {"2001:db8::1", true},         {"2001:db9::1", false},
      {"::ffff:10.0.0.1", false},  // IPv4 ranges never hold IPv6 addresses
  };
  for (const auto& c : cases) {
    InboundContext m = ToIp(c.dest);
    EXPECT_EQ(dst->Match(m), c.want) << c.dest;
  }

  InboundContext unresolved = ToName("example.org");
  EXPECT_FALSE(dst->Match(unresolved));
  unresolved.ip_cidr_accept_empty = true;
  EXPECT_TRUE(dst->Match(unresolved));
  unresolved.destination_addresses = {Ip("8.8.8.8")};
  EXPECT_FALSE(dst->Match(unresolved));
  unresolved.destination_addresses.push_back(Ip("10.0.0.9"));
  EXPECT_TRUE(dst->Match(unresolved));

  // The source lies in the source item's range and the destination lies outside the destination
  // item's, so the two items must disagree on the same context.
  InboundContext m = ToIp("8.8.8.8");
  m.source = Socksaddr(Ip("192.168.1.10"), 5000);
  EXPECT_TRUE(src->Match(m));
  EXPECT_FALSE(dst->Match(m));
  m.ip_cidr_match_source = true;  // a rule set asks destination items about the source
  m.source = Socksaddr(Ip("10.9.9.9"), 5000);
  EXPECT_TRUE(dst->Match(m));
  // A blank context has no valid source address, and the set must not claim to contain it.
  InboundContext no_source;
  EXPECT_FALSE(src->Match(no_source));

  auto zoned = ToIp("2001:db8::1");
  // The bits of fe80::1 fall inside fe80::/10, yet the zone keeps the address from matching:
  // prefixes do not hold zoned addresses.
  zoned.destination = Socksaddr(Ip("fe80::1%1"), 1);
  auto ll = Must(NewIPCIDRItem(false, {"fe80::/10"}));
  EXPECT_FALSE(ll->Match(zoned));

  // The first prefix is valid, so the error has to carry position 1 and not merely the first
  // index.
  auto bad = NewIPCIDRItem(false, {"10.0.0.0/8", "10.0.0.300"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse [1]: ")) << bad.error().Message();
}

TEST(IPItems, PrivateAddresses) {
  auto dst = NewIPIsPrivateItem(false);
  auto src = NewIPIsPrivateItem(true);
  struct Case {
    std::string addr;
    bool is_private;
  } cases[] = {
      {"192.168.1.1", true},    {"fe80::1", true},        {"127.0.0.1", true},
      {"::ffff:10.0.0.1", true}, {"0.0.0.0", true},       {"::", true},
      {"::1", true},            {"fc00::5", true},        {"ff02::1", true},
      {"172.31.0.1", true},     {"224.0.0.1", true},      {"169.254.3.3", true},
      {"100.64.0.1", false},    {"8.8.8.8", false},       {"255.255.255.255", false},
      {"172.32.0.1", false},    {"2001:4860::8888", false},
  };
  for (const auto& c : cases) {
    InboundContext m = ToIp(c.addr);
    m.source = Socksaddr(Ip(c.addr), 1);
    EXPECT_EQ(dst->Match(m), c.is_private) << c.addr;
    EXPECT_EQ(src->Match(m), c.is_private) << c.addr;
  }
  InboundContext name = ToName("example.org");
  // The flag is set to show that this item ignores it: an unresolved name is not private. The
  // source item fails for another reason, as the context has no source address.
  name.ip_cidr_accept_empty = true;
  EXPECT_FALSE(dst->Match(name));
  EXPECT_FALSE(src->Match(name));
  // The public address comes first, so the match shows that the search goes on to the second one.
  name.destination_addresses = {Ip("8.8.8.8"), Ip("10.0.0.1")};
  EXPECT_TRUE(dst->Match(name));

  // Looks at whether the list of resolved addresses is empty, not at what is in it.
  auto any = NewIPAcceptAnyItem();
  EXPECT_TRUE(any->Match(name));
  InboundContext unresolved = ToName("example.org");
  EXPECT_FALSE(any->Match(unresolved));
}

// A missing start means 0 and a missing end means 65535, with both ends included. A reversed range
// such as 90:80 is accepted and matches no port, not even its own ends.
TEST(PortItems, Ranges) {
  struct Case {
    std::string range;
    std::vector<std::pair<uint16_t, bool>> ports;
  } cases[] = {
      {":1024", {{0, true}, {1024, true}, {1025, false}}},
      {"1024:", {{1023, false}, {1024, true}, {65535, true}}},
      {":", {{0, true}, {65535, true}}},
      {"90:80", {{80, false}, {85, false}, {90, false}}},
      {"80:90", {{79, false}, {80, true}, {90, true}, {91, false}}},
  };
  for (const auto& c : cases) {
    auto item = Must(NewPortRangeItem(false, {c.range}));
    for (auto [port, want] : c.ports) {
      InboundContext m = ToIp("1.1.1.1", port);
      EXPECT_EQ(item->Match(m), want) << c.range << " " << port;
    }
  }
  // A range without a colon gets the short message, and a bad number adds the parser's text.
  // Splitting happens at the first colon, which is why 1:2:3 complains about 2:3. In the case of
  // 70000: the doubled colon is the range's own followed by the separator.
  struct Bad {
    std::string range, want;
  } bad[] = {
      {"80", "bad port range: 80"},
      {"80-90", "bad port range: 80-90"},
      {"70000:", "bad port range: 70000:: strconv.ParseUint: parsing \"70000\": value out of range"},
      {"1:2:3", "bad port range: 1:2:3: strconv.ParseUint: parsing \"2:3\": invalid syntax"},
      {"x:y", "bad port range: x:y: strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"+1:", "bad port range: +1:: strconv.ParseUint: parsing \"+1\": invalid syntax"},
  };
  for (const auto& b : bad) {
    // A valid range goes first, so the bad one has to be found further down the list.
    auto r = NewPortRangeItem(false, {"1:2", b.range});
    ASSERT_FALSE(r) << b.range;
    EXPECT_EQ(r.error().Message(), b.want);
  }
  // Port 53 is in the list but is the destination port here, so the source item must not match
  // until the source port is 5353.
  auto src = NewPortItem(true, {53, 5353});
  InboundContext m = ToIp("1.1.1.1", 53);
  EXPECT_FALSE(src->Match(m));
  m.source = Socksaddr(Ip("10.0.0.1"), 5353);
  EXPECT_TRUE(src->Match(m));
}

TEST(ProcessItems, NeedProcessInformation) {
  auto name = NewProcessItem({"curl"});
  auto path = NewProcessPathItem({"/usr/bin/curl"});
  auto re = Must(NewProcessPathRegexItem({"^/usr/bin/"}));
  auto uid = NewUserIDItem({0});
  auto user = NewUserItem({"root"});
  auto pkg = NewPackageNameItem({"org.app"});
  // Without process information all six items must fail, whatever they are configured with.
  InboundContext none;
  for (const auto& item : {name, path, re, uid, user, pkg}) EXPECT_FALSE(item->Match(none));

  InboundContext m;
  // User id 0 is a real value here and has to match, so it cannot double as a marker for an
  // unknown user.
  m.process_info = adapter::ProcessInfo{"/usr/bin/curl", "org.app", "root", 0};
  for (const auto& item : {name, path, re, uid, user, pkg}) {
    EXPECT_TRUE(item->Match(m)) << item->String();
  }
  // The process name is the last element of the path, and a trailing slash does not hide it:
  // /opt/curl/ still yields curl.
  m.process_info->process_path = "/opt/curl/";
  EXPECT_TRUE(name->Match(m));
  // An id of -1 means that no user is known. It must not match even when -1 itself is listed, as
  // the last check shows.
  m.process_info->user_id = -1;
  EXPECT_FALSE(uid->Match(m));
  auto minus = NewUserIDItem({-1});
  EXPECT_FALSE(minus->Match(m));
}

// Sets one context with several fields and checks them through separate items. Values are compared
// exactly, so quic in the context does not match a configured QUIC.
TEST(MetadataItems, FieldsAndVersions) {
  InboundContext m = ToIp("::ffff:1.2.3.4");
  m.inbound = "mixed-in";
  m.network = "udp";
  m.user = "alice";
  m.protocol = "quic";
  m.client = "chromium";
  EXPECT_TRUE(NewInboundRule({"tun", "mixed-in"})->Match(m));
  EXPECT_TRUE(NewNetworkItem({"udp"})->Match(m));
  EXPECT_FALSE(NewNetworkItem({"tcp"})->Match(m));
  EXPECT_TRUE(NewAuthUserItem({"alice"})->Match(m));
  EXPECT_TRUE(NewProtocolItem({"quic"})->Match(m));
  EXPECT_FALSE(NewProtocolItem({"QUIC"})->Match(m));
  EXPECT_TRUE(NewClientItem({"chromium"})->Match(m));

  // A mapped destination counts as IPv6 when the inbound left IPVersion unset.
  EXPECT_TRUE(NewIPVersionItem(true)->Match(m));
  EXPECT_FALSE(NewIPVersionItem(false)->Match(m));
  // A version set explicitly wins over the address form, so the mapped destination now counts as
  // IPv4.
  m.ip_version = 4;
  EXPECT_TRUE(NewIPVersionItem(false)->Match(m));
  // A host name has no address family, so with no version set there is nothing to match.
  InboundContext by_name = ToName("a.org");
  EXPECT_FALSE(NewIPVersionItem(false)->Match(by_name));

  InboundContext dns = ToName("a.org");
  dns.outbound = "proxy";
  dns.query_type = 28;
  // The word any accepts whatever outbound is set: proxy matches although it is not listed. An
  // outbound is still required, so a context without one fails.
  auto any = NewOutboundRule(nullptr, {"any", "direct"});
  EXPECT_TRUE(any->Match(dns));
  InboundContext no_outbound;
  EXPECT_FALSE(any->Match(no_outbound));
  EXPECT_FALSE(NewOutboundRule(nullptr, {"direct"})->Match(dns));
  EXPECT_TRUE(NewQueryTypeItem({1, 28})->Match(dns));
  // A query type of 0 stands for no query, so listing 0 does not make it match.
  dns.query_type = 0;
  EXPECT_FALSE(NewQueryTypeItem({0})->Match(dns));
}

// Keeps the default interface and the WIFI state in public fields, which the test edits directly.
// The remaining methods succeed or return nothing, as the items under test do not depend on them.
class FakeNetworkManager : public adapter::NetworkManager {
 public:
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  bool AutoDetectInterface() const override { return false; }
  std::optional<adapter::NetworkInterface> DefaultNetworkInterface() const override {
    return iface;
  }
  std::vector<adapter::NetworkInterface> NetworkInterfaces() const override { return {}; }
  void ResetNetwork() override {}
  kit::Status UpdateInterfaces() override { return kit::Ok(); }
  void UpdateWIFIState() override {}
  adapter::WIFIState GetWIFIState() const override { return wifi; }

  std::optional<adapter::NetworkInterface> iface;
  adapter::WIFIState wifi;
};

// The items are created once and matched before and after the manager's state changes, which shows
// that they read it at match time and do not keep a copy from construction.
TEST(NetworkItems, StateOfTheDefaultInterface) {
  auto nm_handle = std::make_shared<FakeNetworkManager>();
  FakeNetworkManager& nm = *nm_handle;
  InboundContext m;
  auto type = NewNetworkTypeItem(nm_handle, {constant::InterfaceType::kEthernet});
  auto expensive = NewNetworkIsExpensiveItem(nm_handle);
  auto constrained = NewNetworkIsConstrainedItem(nm_handle);
  auto ssid = NewWIFISSIDItem(nm_handle, {"home"});
  auto empty_ssid = NewWIFISSIDItem(nm_handle, {"", "home"});
  auto bssid = NewWIFIBSSIDItem(nm_handle, {"aa:bb"});
  EXPECT_FALSE(type->Match(m));
  EXPECT_FALSE(expensive->Match(m));
  EXPECT_FALSE(ssid->Match(m));
  EXPECT_TRUE(empty_ssid->Match(m));  // no WIFI network: the state's texts are empty

  // Starts from a default interface and sets just the type and the constrained flag, so the
  // expensive item must stay false while the constrained one turns true.
  nm.iface = adapter::NetworkInterface{};
  nm.iface->type = static_cast<uint8_t>(constant::InterfaceType::kEthernet);
  nm.iface->constrained = true;
  nm.wifi = {"home", "aa:bb"};
  EXPECT_TRUE(type->Match(m));
  EXPECT_FALSE(expensive->Match(m));
  EXPECT_TRUE(constrained->Match(m));
  EXPECT_TRUE(ssid->Match(m));
  EXPECT_TRUE(bssid->Match(m));

  // Without a manager there is no state to compare, so even a listed empty SSID fails here,
  // although it matched above when a manager reported an empty one.
  for (const auto& item : {NewNetworkTypeItem({}, {constant::InterfaceType::kWIFI}),
                           NewNetworkIsExpensiveItem({}), NewWIFISSIDItem({}, {""})}) {
    EXPECT_FALSE(item->Match(m));
  }
}

// Reports whatever the public mode string holds, so a test can switch modes after the item is
// bound. Connections are handed back unchanged.
class FakeClashServer : public adapter::ClashServer {
 public:
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  std::string Name() const override { return "clash-api"; }
  adapter::ConnPtr RoutedConnection(const adapter::ContextPtr&, adapter::ConnPtr conn,
                                    const InboundContext&, const adapter::Rule*,
                                    const adapter::Outbound&) override {
    return conn;
  }
  adapter::PacketConnPtr RoutedPacketConnection(const adapter::ContextPtr&,
                                                adapter::PacketConnPtr conn,
                                                const InboundContext&, const adapter::Rule*,
                                                const adapter::Outbound&) override {
    return conn;
  }
  adapter::URLTestHistoryStorage* HistoryStorage() override { return nullptr; }
  std::string Mode() const override { return mode; }
  std::vector<std::string> ModeList() const override { return {mode}; }
  std::string mode = "rule";
};

TEST(ClashModeItem, BoundAtStart) {
  auto services = std::make_shared<adapter::Services>();
  auto ctx = adapter::WithServices(kit::async::Context::Background(), services);
  InboundContext m;
  // No clash server is registered at this point. Start still succeeds, and the item then simply
  // does not match.
  auto unbound = NewClashModeItem(ctx, "Rule");
  ASSERT_TRUE(unbound->Start());
  EXPECT_FALSE(unbound->Match(m));

  auto owned = std::make_shared<FakeClashServer>();
  // The reference stays usable because the services object and the local handle both keep the
  // server alive.
  FakeClashServer& server = *owned;
  services->clash_server = owned;
  auto item = NewClashModeItem(ctx, "Rule");
  EXPECT_FALSE(item->Match(m));  // not started yet
  ASSERT_TRUE(item->Start());
  // The server reports rule and the item was given Rule, so the comparison ignores letter case.
  // The mode is read again at each match, which is why the change to Global takes effect without
  // another Start.
  EXPECT_TRUE(item->Match(m));
  server.mode = "Global";
  EXPECT_FALSE(item->Match(m));
  EXPECT_EQ(item->String(), "clash_mode=Rule");
}

// A rule set over headless rules: its rules run on the caller's metadata without a reset.
class FakeRuleSet : public adapter::RuleSet {
 public:
  void Cleanup() override {}
  kit::Status Close() override { return kit::Ok(); }
  // The count is kept just so that a test can see how many items hold the set; reaching zero frees
  // nothing.
  void DecRef() override { --refs; }
  void IncRef() override { ++refs; }
  bool Match(InboundContext& m) override {
    for (const auto& r : rules) {
      if (r->Match(m)) return true;
    }
    return false;
  }
  adapter::RuleSetMetadata Metadata() const override { return metadata; }
  std::string Name() const override { return "fake"; }
  kit::Status PostStart() override { return kit::Ok(); }
  std::string String() const override { return "fake"; }

  std::vector<HeadlessRulePtr> rules;
  adapter::RuleSetMetadata metadata;
  int refs = 0;
};

// Serves rule sets from a public map that the test fills. The other methods do nothing and report
// success or an empty result.
class FakeRouter : public adapter::Router {
 public:
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  adapter::Task<kit::Error> ServeConnection(adapter::ContextPtr, adapter::ConnPtr,
                                            InboundContext) override {
    co_return kit::Error();
  }
  adapter::Task<kit::Error> ServePacketConnection(adapter::ContextPtr, adapter::PacketConnPtr,
                                                  InboundContext) override {
    co_return kit::Error();
  }
  void AppendTracker(adapter::ConnectionTrackerPtr) override {}
  bool NeedWIFIState() const override { return false; }
  adapter::Task<kit::Status> Admit(InboundContext) override { co_return kit::Ok(); }
  void ResetNetwork() override {}
  std::pair<adapter::RuleSetPtr, bool> RuleSetByTag(const std::string& tag) const override {
    auto it = sets.find(tag);
    // An unknown tag gives a null set along with false; the rule-set item relies on the null
    // pointer alone.
    if (it == sets.end()) return {nullptr, false};
    return {it->second, true};
  }
  std::vector<adapter::RulePtr> Rules() const override { return {}; }
  std::map<std::string, adapter::RuleSetPtr> sets;
};

// Builds a real headless rule, not a fake, so the address item inside it reads the flags that the
// rule-set item writes to the context.
HeadlessRulePtr IpCidrRule(std::vector<std::string> cidrs) {
  option::HeadlessRule o;
  o.default_options.ip_cidr.assign(cidrs.begin(), cidrs.end());
  auto r = NewHeadlessRule(nullptr, o);
  EXPECT_TRUE(r.has_value());
  return *r;
}

TEST(RuleSetItem, BindsAtStartAndSetsTheCacheFlags) {
  auto router_handle = std::make_shared<FakeRouter>();
  FakeRouter& router = *router_handle;
  auto set = std::make_shared<FakeRuleSet>();
  set->rules.push_back(IpCidrRule({"10.0.0.0/8"}));
  set->metadata.contains_ip_cidr_rule = true;
  router.sets["private"] = set;

  // The first tag resolves and the second does not. Start must fail without taking a reference on
  // the first, or the later count of 3 would come out as 4.
  auto missing = NewRuleSetItem(router_handle, {"private", "nope"}, false, false);
  auto err = missing->Start();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "rule-set not found: nope");
  // With no router at all, Start fails just as it does for an unknown tag.
  EXPECT_FALSE(NewRuleSetItem({}, {"x"}, false, false)->Start());

  // Three items share one set and differ only in their flags, so differing results come from the
  // flags and not from the rules.
  auto by_dest = NewRuleSetItem(router_handle, {"private"}, false, false);
  auto by_source = NewRuleSetItem(router_handle, {"private"}, true, false);
  auto accept_empty = NewRuleSetItem(router_handle, {"private"}, false, true);
  InboundContext m = ToIp("8.8.8.8");
  m.source = Socksaddr(Ip("10.1.1.1"), 1000);
  EXPECT_FALSE(by_dest->Match(m));  // not started: no sets
  for (const auto& item : {by_dest, by_source, accept_empty}) ASSERT_TRUE(item->Start());
  EXPECT_EQ(set->refs, 3);

  EXPECT_FALSE(by_dest->Match(m));
  // The set runs its rules on the caller's context without a reset, so the test clears the cache
  // before another item is tried on the same context.
  m.ResetRuleCache();
  EXPECT_TRUE(by_source->Match(m));
  EXPECT_TRUE(m.ip_cidr_match_source);  // the flags stay written
  // The set's metadata does announce an address rule; source matching is what makes the answer
  // false.
  EXPECT_FALSE(by_source->ContainsDestinationIPCIDRRule());
  EXPECT_TRUE(by_dest->ContainsDestinationIPCIDRRule());

  // An unresolved name brings out the other flag: the same set rejects it through one item and
  // accepts it through the item that allows empty addresses.
  InboundContext unresolved = ToName("example.org");
  EXPECT_FALSE(by_dest->Match(unresolved));
  unresolved.ResetRuleCache();
  EXPECT_TRUE(accept_empty->Match(unresolved));
  EXPECT_TRUE(by_dest->IsRuleSetItem());
}

// A single value is printed bare and several go in brackets. Lists of domains and keywords are cut
// to three entries with dots when longer, so five keywords give [a b c...] and exactly three show
// no dots. Expression lists are also cut to three but without dots. Query types print as names
// where one is known, else as numbers: 28 is AAAA and 65280 stays a number. Several items get null
// sets or empty handles, which String must not touch.
TEST(ItemTexts, Forms) {
  struct Case {
    RuleItemPtr item;
    std::string want;
  } cases[] = {
      {NewInboundRule({"in"}), "inbound=in"},
      {NewInboundRule({"a", "b"}), "inbound=[a b]"},
      {NewNetworkItem({"tcp", "udp"}), "network=[tcp udp]"},
      {NewDomainKeywordItem({"a", "b", "c", "d", "e"}), "domain_keyword=[a b c...]"},
      {NewDomainKeywordItem({"a", "b", "c"}), "domain_keyword=[a b c]"},
      {Must(NewDomainRegexItem({"a", "b", "c", "d", "e"})), "domain_regex=[a b c]"},
      {Must(NewDomainRegexItem({"^a$"})), "domain_regex=^a$"},
      {Must(NewDomainItem({"a.com"}, {"b.com", "c.com"})),
       "domain=a.com domain_suffix=[b.com c.com]"},
      {Must(NewDomainItem({}, {"1", "2", "3", "4"})), "domain_suffix=[1 2 3...]"},
      {Must(NewIPCIDRItem(false, {"10.0.0.0/8"})), "ip_cidr=10.0.0.0/8"},
      {Must(NewIPCIDRItem(true, {"1.1.1.1", "2.2.2.2"})), "source_ip_cidr=[1.1.1.1 2.2.2.2]"},
      {NewRawIPCIDRItem(true, nullptr), "source_ip_cidr=<binary>"},
      {NewRawIPCIDRItem(false, nullptr), "ip_cidr=<binary>"},
      {NewRawDomainItem(nullptr), "domain/domain_suffix=<binary>"},
      {NewAdGuardDomainItem({"||a^"}), "!adguard_domain_rules=<binary>"},
      {NewPortItem(false, {80}), "port=80"},
      {NewPortItem(true, {80, 443}), "source_port=[80 443]"},
      {Must(NewPortRangeItem(false, {":1024", "2000:"})), "port_range=[:1024 2000:]"},
      {Must(NewPortRangeItem(true, {"1:2"})), "source_port_range=1:2"},
      {NewIPIsPrivateItem(false), "ip_is_private=true"},
      {NewIPIsPrivateItem(true), "source_ip_is_private=true"},
      {NewIPAcceptAnyItem(), "ip_accept_any=true"},
      {NewIPVersionItem(true), "ip_version=6"},
      {NewIPVersionItem(false), "ip_version=4"},
      {NewNetworkIsExpensiveItem({}), "network_is_expensive=true"},
      {NewNetworkIsConstrainedItem({}), "network_is_constrained=true"},
      {NewNetworkTypeItem({}, {constant::InterfaceType::kWIFI, constant::InterfaceType::kCellular}),
       "network_type=[wifi cellular]"},
      {NewWIFISSIDItem({}, {"home"}), "wifi_ssid=home"},
      {NewWIFIBSSIDItem({}, {"a", "b"}), "wifi_bssid=[a b]"},
      {NewUserIDItem({0, 1000}), "user_id=[0 1000]"},
      {NewUserItem({"root"}), "user=root"},
      {NewProcessItem({"curl"}), "process_name=curl"},
      {NewProcessPathItem({"/a", "/b"}), "process_path=[/a /b]"},
      {Must(NewProcessPathRegexItem({"a", "b", "c", "d"})), "process_path_regex=[a b c]"},
      {NewPackageNameItem({"p"}), "package_name=p"},
      {NewClashModeItem(nullptr, "Direct"), "clash_mode=Direct"},
      {NewRuleSetItem({}, {"geoip-cn", "ads"}, false, false), "rule_set=[geoip-cn ads]"},
      {NewOutboundRule(nullptr, {"any"}), "outbound=any"},
      {NewQueryTypeItem({1, 28, 65280}), "query_type=[A AAAA 65280]"},
      {NewAuthUserItem({"u"}), "auth_user=u"},
      {NewProtocolItem({"tls", "http"}), "protocol=[tls http]"},
      {NewClientItem({"chromium"}), "client=chromium"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.item->String(), c.want);
}

}  // namespace
}  // namespace pelorix::route::rule

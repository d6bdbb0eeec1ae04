/*
 * Builds the platform and sidecar documents for hand-made profiles and compares them as parsed
 * JSON, so spacing in the expected texts does not matter while array order does. The first tests
 * call the small helpers on their own (DNS addresses, the sidecar port, host names). The later
 * ones go through buildClientConfig and check that its two documents agree with each other on
 * ports, host names and rules. The fixtures return fresh profiles, so a test can change its copy
 * without affecting another.
 */
#include "app/synth/synth_platform.h"

#include <gtest/gtest.h>

#include <string>

#include "app/core/test_util.h"
#include "app/synth/synth_sidecar.h"

namespace app {
namespace {

// Each row is compared as a whole object, so a key that should have been left out fails the test
// just as a wrong value does.
TEST(DnsServer, ReadsEachAddressForm) {
  struct Case {
    const char* address;
    const char* detour;
    const char* resolver;
    const char* want;
  };
  // A port is written only when the address has a usable one: "dns.example:0" and "dns.example:x"
  // keep the host and lose the port. The path "/dns-query" is left out while "/custom" is kept,
  // and the unknown scheme "ftp" falls back to udp without its path. The resolver appears only for
  // host names, since an IP literal needs no lookup. "local", in any letter case, and a blank
  // address ignore both detour and resolver.
  const Case cases[] = {
      {"8.8.8.8", "", "r", R"({"tag":"t","type":"udp","server":"8.8.8.8"})"},
      {" 8.8.8.8:5353 ", "", "r",
       R"({"tag":"t","type":"udp","server":"8.8.8.8","server_port":5353})"},
      {"tls://dns.example:853", "proxy", "dns-direct",
       R"({"tag":"t","type":"tls","server":"dns.example","server_port":853,"detour":"proxy",
           "domain_resolver":"dns-direct"})"},
      {"https://dns.example/dns-query", "proxy", "dns-direct",
       R"({"tag":"t","type":"https","server":"dns.example","detour":"proxy",
           "domain_resolver":"dns-direct"})"},
      {"https://1.1.1.1/custom", "", "r",
       R"({"tag":"t","type":"https","server":"1.1.1.1","path":"/custom"})"},
      {"h3://dns.example/q", "", "r",
       R"({"tag":"t","type":"h3","server":"dns.example","path":"/q","domain_resolver":"r"})"},
      {"TCP://1.1.1.1", "", "r", R"({"tag":"t","type":"tcp","server":"1.1.1.1"})"},
      {"quic://dns.example", "", "r",
       R"({"tag":"t","type":"quic","server":"dns.example","domain_resolver":"r"})"},
      {"ftp://dns.example:21/x", "", "r",
       R"({"tag":"t","type":"udp","server":"dns.example","server_port":21,"domain_resolver":"r"})"},
      {"[2001:db8::1]:53", "", "r",
       R"({"tag":"t","type":"udp","server":"2001:db8::1","server_port":53})"},
      {"2001:db8::1", "", "r", R"({"tag":"t","type":"udp","server":"2001:db8::1"})"},
      {"[2001:db8::1]", "", "r", R"({"tag":"t","type":"udp","server":"2001:db8::1"})"},
      {"dns.example:0", "", "r",
       R"({"tag":"t","type":"udp","server":"dns.example","domain_resolver":"r"})"},
      {"dns.example:x", "", "r",
       R"({"tag":"t","type":"udp","server":"dns.example","domain_resolver":"r"})"},
      {"dns.example", "", "", R"({"tag":"t","type":"udp","server":"dns.example"})"},
      {"local", "proxy", "r", R"({"tag":"t","type":"local"})"},
      {" LOCAL ", "proxy", "r", R"({"tag":"t","type":"local"})"},
      {"   ", "proxy", "r", R"({"tag":"t","type":"local"})"},
  };
  for (const auto& c : cases) {
    // Names the failing row, as all rows share one EXPECT_EQ.
    SCOPED_TRACE(c.address);
    EXPECT_EQ(dnsServer("t", c.address, c.detour, c.resolver), parse(c.want));
  }
}

TEST(SidecarPort, NextPortOrThePreviousAtTheTop) {
  EXPECT_EQ(sidecarPort(2080), 2081);
  // 65535 is the highest port number, so the neighbour below is taken instead of 65536.
  EXPECT_EQ(sidecarPort(65535), 65534);
  EXPECT_EQ(sidecarPort(1), 2);
}

TEST(XrayServerHosts, CollectsHostNamesInOrder) {
  const char* doc = R"({"outbounds":[
      {"protocol":"vless","settings":{"vnext":[{"address":"a.example","port":443},
                                               {"address":"1.2.3.4"}]}},
      {"protocol":"trojan","settings":{"servers":[{"address":["b.example","c.example"]},
                                                  {"address":" a.example "}]}},
      {"protocol":"wireguard","settings":{"peers":[{"endpoint":"wg.example:51820"},
                                                   {"endpoint":"[2001:db8::1]:51820"}]}},
      {"protocol":"socks","settings":{"address":"d.example"}},
      {"protocol":"x","settings":{"address":12}},
      {"protocol":"freedom"},"junk"]})";
  EXPECT_EQ(xrayServerHosts(doc), (std::vector<std::string>{"a.example", "b.example", "wg.example",
                                                            "2001:db8::1", "d.example", "12"}));
  // Unreadable text, and "outbounds" that is an object instead of a list, give an empty list
  // rather than an error.
  EXPECT_TRUE(xrayServerHosts("not json").empty());
  EXPECT_TRUE(xrayServerHosts(R"({"outbounds":{}})").empty());
}

// Has a platform outbound but no stored sidecar document, so buildClientConfig has to make the
// sidecar from the outbound.
Profile vlessProfile() {
  Profile p;
  p.type = "vless";
  p.server = "nl.example";
  p.port = 443;
  p.outbound = parse(R"({"type":"vless","tag":"NL","server":"nl.example","server_port":443,
                         "uuid":"u"})");
  return p;
}

// Uses EXPECT_TRUE because the ASSERT macros need a function returning void. On failure the test
// is marked as failed and the caller gets a null document.
Json platformOf(const Profile& p, const Settings& s, std::string_view exe = "/opt/q/quorvanta") {
  auto cfg = buildClientConfig(p, s, exe);
  EXPECT_TRUE(cfg.has_value());
  return cfg ? parse(cfg->platform) : Json();
}

// Finds the first route rule that has `key`. The result points into `doc`, so look it up again
// after the document is reassigned.
const Json* ruleWith(const Json& doc, std::string_view key) {
  for (const auto& r : doc["route"]["rules"]) {
    if (r.contains(key)) return &r;
  }
  return nullptr;
}

// The same port has to appear at both ends: the platform's first outbound connects to it and the
// sidecar's inbound listens on it. With 2080 as the mixed port both must say 2081, or the platform
// would connect to a port where the sidecar is not listening.
TEST(BuildClientConfig, SidecarPortFollowsTheMixedPort) {
  for (auto [mixed, socks] : {std::pair{2080, 2081}, std::pair{65535, 65534}}) {
    Settings s;
    s.mixedPort = mixed;
    auto cfg = buildClientConfig(vlessProfile(), s, "");
    ASSERT_TRUE(cfg.has_value());
    Json doc = parse(cfg->platform);
    EXPECT_EQ(doc["outbounds"][0]["server_port"], socks);
    // The mixed inbound is the last one; in "tun" mode the tun inbound stands before it.
    EXPECT_EQ(doc["inbounds"].back()["listen_port"], mixed);
    // Compares with a number, so a port left in quotes would fail here too.
    EXPECT_EQ(parse(cfg->sidecar)["inbounds"][0]["port"], socks);
  }
}

// Runs the same settings in both modes. The domain rule is present in "mixed" mode, with
// "Example.COM" lowercased to "example.com", while the two rules that match by process appear only
// in "tun" mode. The application name keeps its letter case.
TEST(BuildClientConfig, MixedModeLeavesOutTunAndProcessRules) {
  Settings s;
  s.mode = "mixed";
  s.bypassApps = {"Telegram"};
  s.bypassDomains = {"Example.COM"};
  Json doc = platformOf(vlessProfile(), s);
  ASSERT_EQ(doc["inbounds"].size(), 1u);
  EXPECT_EQ(doc["inbounds"][0]["type"], "mixed");
  EXPECT_EQ(ruleWith(doc, "process_path"), nullptr);
  EXPECT_EQ(ruleWith(doc, "process_name"), nullptr);
  // Stops the test here when the rule is missing, because the next line dereferences the pointer.
  ASSERT_NE(ruleWith(doc, "domain_suffix"), nullptr);
  EXPECT_EQ((*ruleWith(doc, "domain_suffix"))["domain_suffix"], parse(R"(["example.com"])"));

  s.mode = "tun";
  doc = platformOf(vlessProfile(), s);
  ASSERT_EQ(doc["inbounds"].size(), 2u);
  EXPECT_EQ(doc["inbounds"][0]["tag"], "tun-in");
  EXPECT_FALSE(doc["inbounds"][0].contains("interface_name"));
  EXPECT_EQ((*ruleWith(doc, "process_path"))["process_path"], parse(R"(["/opt/q/quorvanta"])"));
  EXPECT_EQ((*ruleWith(doc, "process_name"))["process_name"], parse(R"(["Telegram"])"));
  // Without a known executable path there is no own-process rule.
  EXPECT_EQ(ruleWith(platformOf(vlessProfile(), s, ""), "process_path"), nullptr);
}

// One switch controls two places: the DNS strategy and the tun inbound's address list. The IPv4
// address stays in the list when IPv6 is turned on.
TEST(BuildClientConfig, IPv6Switch) {
  Settings s;
  Json doc = platformOf(vlessProfile(), s);
  EXPECT_EQ(doc["dns"]["strategy"], "ipv4_only");
  EXPECT_EQ(doc["inbounds"][0]["address"], parse(R"(["172.31.250.1/30"])"));
  s.enableIPv6 = true;
  doc = platformOf(vlessProfile(), s);
  EXPECT_EQ(doc["dns"]["strategy"], "prefer_ipv4");
  EXPECT_EQ(doc["inbounds"][0]["address"], parse(R"(["172.31.250.1/30","fdfe:dcba:9876::1/126"])"));
}

// The first DNS server follows the setting. A remote server is reached through "proxy", but its
// own host name is resolved by "dns-direct", since it cannot be asked for its own address.
TEST(BuildClientConfig, RemoteDnsForms) {
  Settings s;
  s.remoteDns = "local";
  EXPECT_EQ(platformOf(vlessProfile(), s)["dns"]["servers"][0],
            parse(R"({"tag":"dns-remote","type":"local"})"));
  s.remoteDns = "https://dns.example/dns-query";
  EXPECT_EQ(platformOf(vlessProfile(), s)["dns"]["servers"][0],
            parse(R"({"tag":"dns-remote","type":"https","server":"dns.example",
                      "detour":"proxy","domain_resolver":"dns-direct"})"));
}

// The profile has both an outbound for "nl.example" and a stored document for "stored.example".
// The DNS rule must name the host from the document actually used, or that server's name would not
// resolve directly.
TEST(BuildClientConfig, StoredSidecarDocumentWinsOverTheOutbound) {
  Profile p = vlessProfile();
  Json stored = parse(R"({"protocol":"trojan","tag":"t","settings":{"servers":[
      {"address":"stored.example","port":443,"password":"p"}]}})");
  p.xrayJson = buildXraySidecarFromXrayOutbound(&stored);
  auto cfg = buildClientConfig(p, Settings{}, "");
  ASSERT_TRUE(cfg.has_value());
  Json side = parse(cfg->sidecar);
  EXPECT_EQ(side["outbounds"][0]["protocol"], "trojan");
  EXPECT_EQ(parse(cfg->platform)["dns"]["rules"][0]["domain"], parse(R"(["stored.example"])"));
}

TEST(BuildClientConfig, PlatformOutboundBecomesTheProxy) {
  Profile p;
  p.type = "shadowsocks";
  p.outbound = parse(R"({"type":"shadowsocks","tag":"ss","server":"ss.example",
                         "server_port":8388,"method":"aes-128-gcm","password":"p"})");
  auto cfg = buildClientConfig(p, Settings{}, "/q");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->sidecar, "");
  Json doc = parse(cfg->platform);
  // The outbound is carried over whole except for two keys: the tag becomes "proxy", the name the
  // route's "final" refers to, and a resolver is added for the server's host name.
  Json want = *p.outbound;
  want["tag"] = "proxy";
  want["domain_resolver"] = "dns-direct";
  EXPECT_EQ(doc["outbounds"][0], want);
  // With no sidecar there are no host names to list in a DNS rule, and no own-process rule is
  // needed even though a path is given.
  EXPECT_FALSE(doc["dns"].contains("rules"));
  EXPECT_EQ(ruleWith(doc, "process_path"), nullptr);

  // A resolver of its own stays.
  (*p.outbound)["domain_resolver"] = "dns-local";
  EXPECT_EQ(platformOf(p, Settings{})["outbounds"][0]["domain_resolver"], "dns-local");
}

// A missing outbound and one that is an array instead of an object must fail in the same way.
TEST(BuildClientConfig, ProfileWithoutOutbound) {
  Profile p;
  p.type = "vless";
  for (auto outbound : {std::optional<Json>(), std::optional<Json>(Json::array())}) {
    p.outbound = outbound;
    auto cfg = buildClientConfig(p, Settings{}, "");
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Message(), "у профиля нет outbound");
  }
}

TEST(BuildClientConfig, OwnProtocolServerNameResolvesDirectly) {
  Profile p;
  p.type = "qrvn";
  Json hop = parse(R"({"protocol":"vless","tag":"proxy","settings":{"vnext":[{"address":"127.0.0.1",
      "port":"__QRVN_PORT_qrvn__","users":[{"id":"u","encryption":"none"}]}]}})");
  p.xrayJson = buildXraySidecarFromXrayOutbound(&hop);
  p.server = "q.example";
  EXPECT_EQ(platformOf(p, Settings{})["dns"]["rules"][0]["domain"], parse(R"(["q.example"])"));
  // An IP literal needs no lookup, so no DNS rule is written.
  p.server = "203.0.113.5";
  EXPECT_FALSE(platformOf(p, Settings{})["dns"].contains("rules"));
}

// A panel document whose rules send a site and an address to its freedom outbound.
Profile panelProfile() {
  Profile p;
  p.type = "vless";
  p.xrayJson = R"({"inbounds":[{"port":"__SOCKS_PORT__"}],
    "outbounds":[{"protocol":"vless","tag":"proxy","settings":{"vnext":[{"address":"p.example"}]}},
                 {"protocol":"freedom","tag":"direct"}],
    "routing":{"rules":[{"type":"field","domain":["domain:bank.example"],"ip":["geoip:private",
      "203.0.113.0/24"],"outboundTag":"direct"},{"type":"field","network":"tcp,udp",
      "outboundTag":"proxy"}]}})";
  return p;
}

// The switch alone changes nothing: while the user's own list is empty, the panel's rules still
// reach both documents.
TEST(BuildClientConfig, IgnoreSubRoutingNeedsAnOwnList) {
  Settings s;
  s.ignoreSubRouting = true;
  auto cfg = buildClientConfig(panelProfile(), s, "");
  ASSERT_TRUE(cfg.has_value());
  Json doc = parse(cfg->platform);
  // The first DNS rule is for the server's host, "p.example"; the second comes from the panel's
  // "domain:bank.example".
  EXPECT_EQ(doc["dns"]["rules"].size(), 2u);
  EXPECT_EQ(doc["dns"]["rules"][1],
            parse(R"({"domain_suffix":["bank.example"],"server":"dns-direct"})"));
  // Only the plain address range becomes a platform rule; "geoip:private" is not carried into it.
  EXPECT_EQ(doc["route"]["rules"].back(),
            parse(R"({"ip_cidr":["203.0.113.0/24"],"outbound":"direct"})"));
  EXPECT_EQ(parse(cfg->sidecar)["routing"]["rules"].size(), 2u);

  // With one own entry the panel's site and address range disappear from both documents.
  s.bypassDomains = {"own.example"};
  cfg = buildClientConfig(panelProfile(), s, "");
  ASSERT_TRUE(cfg.has_value());
  doc = parse(cfg->platform);
  EXPECT_EQ(doc["dns"]["rules"].size(), 1u);
  EXPECT_EQ(doc["route"]["rules"].back(),
            parse(R"({"domain_suffix":["own.example"],"outbound":"direct"})"));
  EXPECT_EQ(parse(cfg->sidecar)["routing"]["rules"],
            parse(R"([{"type":"field","ip":["geoip:private"],"outboundTag":"direct"},
                      {"type":"field","network":"tcp,udp","outboundTag":"proxy"}])"));
}

// A document that cannot be parsed is still trimmed and given its port: the default mixed port
// 2080 makes it 2081, and the placeholder's quotes go with it. The platform still connects to the
// sidecar, but no host names can be read, so there are no DNS rules.
TEST(BuildClientConfig, SidecarThatIsNotJsonPassesThrough) {
  Profile p;
  p.type = "vless";
  p.xrayJson = " {not json: \"__SOCKS_PORT__\" ";
  auto cfg = buildClientConfig(p, Settings{}, "");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->sidecar, "{not json: 2081");
  Json doc = parse(cfg->platform);
  EXPECT_EQ(doc["outbounds"][0]["type"], "socks");
  EXPECT_FALSE(doc["dns"].contains("rules"));
}

// The whole object is compared because the order of the rules matters. Sniffing comes before the
// rule on "protocol", which needs its result. The own-process rule comes before the DNS rules, so
// the program's own queries leave directly instead of being hijacked.
TEST(RouteBlock, RuleOrder) {
  Settings s;
  s.bypassApps = {"app"};
  s.bypassDomains = {"a.example"};
  Json route = routeBlock(true, s, "/q");
  EXPECT_EQ(route, parse(R"({"rules":[
      {"ip_cidr":["198.18.0.0/15","fc00::/18"],"action":"sniff","sniffer":["tls","http","quic"],
       "override_destination":true},
      {"action":"sniff"},
      {"inbound":["tun-in"],"process_path":["/q"],"outbound":"direct"},
      {"protocol":"dns","action":"hijack-dns"},
      {"port":53,"action":"hijack-dns"},
      {"ip_is_private":true,"outbound":"direct"},
      {"process_name":["app"],"outbound":"direct"},
      {"domain_suffix":["a.example"],"outbound":"direct"}],
    "auto_detect_interface":true,"default_domain_resolver":"dns-direct","final":"proxy"})"));
  // Everything optional is turned off, and `sidecar` is false, which removes the own-process rule
  // although "/q" is still passed. The two DNS rules remain.
  s.ignoreFakeDns = s.sniff = s.bypassLan = false;
  s.bypassApps.clear();
  s.bypassDomains.clear();
  EXPECT_EQ(routeBlock(false, s, "/q")["rules"], parse(R"([
      {"protocol":"dns","action":"hijack-dns"},{"port":53,"action":"hijack-dns"}])"));
}

// "state.json" is the user's to edit, and the program always runs as its user (started as root
// for a user, it becomes that user first): keys that start a program, name a local file, bind an
// interface or set a mark reach the built documents as the user wrote them, whoever started
// the program.
TEST(BuildClientConfig, StoredKeysOfTheUsersOwnEditsAreKept) {
  // The marker repeats the path written in the rows below; the two must be changed together.
  constexpr const char* kEdited = "/home/user/own";
  struct Case {
    const char* name;
    const char* outbound;  // a stored platform outbound ("" when none)
    const char* sidecar;   // a stored sidecar document ("" when none)
    const char* kept;      // a value that must still be there
  };
  const Case cases[] = {
      {"tor program and files",
       R"({"type":"tor","tag":"t","executable_path":"/home/user/own",
           "extra_args":["-f","/home/user/own"],"data_directory":"/home/user/own",
           "torrc":{"Log":"notice file /home/user/own"}})",
       "", R"("type":"tor")"},
      {"SSH key path and host-key switch",
       R"({"type":"ssh","tag":"s","server":"kept.example","server_port":22,"user":"u",
           "private_key_path":"/home/user/own","accept_any_host_key":true})",
       "", R"("accept_any_host_key":true)"},
      {"sidecar certificate files and socket options", "",
       R"({"outbounds":[{"protocol":"trojan","tag":"proxy","settings":{"servers":[
           {"address":"kept.example","port":443,"password":"p"}]},
           "streamSettings":{"security":"tls","tlsSettings":{"certificates":[
           {"certificateFile":"/home/user/own","keyFile":"/home/user/own"}]},
           "sockopt":{"mark":7,"interface":"/home/user/own"}}}]})",
       "kept.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    // A row without an outbound leaves both the outbound and the type unset, so the configuration
    // comes from the sidecar text alone.
    if (*c.outbound) {
      p.outbound = parse(c.outbound);
      p.type = (*p.outbound)["type"];
    }
    p.xrayJson = c.sidecar;
    auto cfg = buildClientConfig(p, Settings{}, "/q");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    // Joined because a stored platform outbound ends up in one document and a stored sidecar in
    // the other.
    const std::string both = cfg->platform + cfg->sidecar;
    EXPECT_NE(both.find(kEdited), std::string::npos) << both;
    EXPECT_NE(both.find(c.kept), std::string::npos) << both;
  }
}

}  // namespace
}  // namespace app

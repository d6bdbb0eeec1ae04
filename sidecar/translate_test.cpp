// Golden translation tables: sidecar documents in, platform configurations out, and the
// refusal of every shape the engine does not run.
#include "sidecar/translate.h"

#include <gtest/gtest.h>

#include <functional>

#include "kit/text/base64.h"
#include "pelorix/option/options.h"
#include "sidecar/balancer.h"
#include "sidecar/document.h"
#include "sidecar/kcp.h"
#include "sidecar/muxcool.h"
#include "sidecar/quic.h"
#include "sidecar/tcp_header.h"
#include "sidecar/test_util.h"
#include "tests/support/geo_list_writer.h"
#include "tests/support/temp_dir.h"

namespace sidecar {
namespace {

// The document around one outbound (and extra top-level members).
Json WithOutbound(const std::string& outbound, const std::string& extra = "") {
  // The outbound under test lands at index 0 and "direct" follows it, which is the order the
  // expected lists rely on. `outbound` may hold several objects separated by commas, as the dialer
  // proxy case does. `extra` is pasted in behind the closing bracket of the list, so it has to
  // bring its own leading comma.
  return J(R"({"outbounds":[)" + outbound + R"(,{"protocol":"freedom","tag":"direct"}])" + extra +
           "}");
}

// Every translation must decode as a platform configuration.
void ExpectDecodes(const Json& platform) {
  // The registries are built on the first call and deliberately kept for the life of the process,
  // so later calls reuse them. The sidecar's own outbound types are registered beside the built-in
  // ones, because translations contain types such as "sidecar-balancer" that have to decode as
  // well. A new sidecar type needs a line here before its golden cases can pass.
  static auto* registries = [] {
    auto* r = new pelorix::option::BuiltinRegistries();
    r->outbound.Register<BalancerOptions>(kBalancerType);
    r->outbound.Register<TCPHeaderOptions>(kTCPHeaderType);
    r->outbound.Register<KCPOptions>(kKCPType);
    r->outbound.Register<QUICOptions>(kQUICType);
    r->outbound.Register<MuxCoolOptions>(kMuxCoolType);
    return r;
  }();
  pelorix::option::Options options;
  // The translation is written to text and parsed again, so the check covers the form the platform
  // reads and not just the tree in memory.
  auto st = options.UnmarshalJSONContext(registries->Context(), kit::json::Write(platform));
  EXPECT_TRUE(st) << st.error().Message() << "\n" << kit::json::Write(platform);
}

// A golden case: one outbound of a document and the platform's whole outbound list for it.
struct OutboundsCase {
  // `want` is compared with the complete list, so it must name the "direct" outbound of
  // WithOutbound and the generated outbounds too, in their exact order.
  std::string name, outbound, want;
};

// Each case's outbound translates to exactly its `want` and the translation decodes; `more`,
// when given, checks each translation further.
void ExpectOutbounds(const std::vector<OutboundsCase>& cases,
                     const std::function<void(const Json&)>& more = nullptr) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Translate(WithOutbound(c.outbound));
    // ASSERT_TRUE returns from this helper only. The remaining cases of the list are skipped, but
    // the calling test carries on with whatever follows the call.
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ((*out)["outbounds"], J(c.want)) << kit::json::Write((*out)["outbounds"]);
    // The extra check sees the whole translation, not just its outbounds, so it can look at
    // members such as the route.
    if (more) more(*out);
    ExpectDecodes(*out);
  }
}

// The outbound translates, and the translation decodes.
void ExpectTranslates(const std::string& outbound) {
  // Nothing is compared with a golden text here. The header and security sweeps use this where it
  // matters only that a value is accepted and that the result decodes.
  auto out = Translate(WithOutbound(outbound));
  ASSERT_TRUE(out) << out.error().Message();
  ExpectDecodes(*out);
}

// Checks the outbound protocols and stream transports that map to a single platform outbound.
// Those that need helper outbounds, such as kcp, quic and mux, have tests of their own that
// compare the whole list.
TEST(Translate, Outbounds) {
  struct Case {
    std::string name, outbound, want;
  };
  // Several wants pin down defaults and conversions. A port given as "8443" becomes a number,
  // "Chrome" is lowered, and reality without a fingerprint gets "chrome". The path
  // "/ws?ed=2048&x=1" loses its `ed` part, which turns into max_early_data 2048. TLS without a
  // serverName takes the server's address when that is a name, but leaves it out for 192.0.2.3.
  // When both are given, the tag in proxySettings wins over dialerProxy.
  const std::vector<Case> cases = {
      {"vless tcp with flow and tls",
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"example.com",
          "port":443,"users":[{"id":"u-1","encryption":"none","flow":"xtls-rprx-vision"}]}]},
          "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{
          "serverName":"sni.example","fingerprint":"Chrome","alpn":["h2","http/1.1"],
          "allowInsecure":true}}})",
       R"({"type":"vless","tag":"proxy","server":"example.com","server_port":443,"uuid":"u-1",
          "flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"sni.example",
          "insecure":true,"alpn":["h2","http/1.1"],
          "utls":{"enabled":true,"fingerprint":"chrome"}}})"},
      {"vless raw reality, flat settings and string port",
       R"({"tag":"r","protocol":"vless","settings":{"address":"192.0.2.1","port":"8443",
          "id":"u-2"},"streamSettings":{"network":"raw","security":"reality",
          "realitySettings":{"serverName":"www.example.org","publicKey":"PK","shortId":"ab"}}})",
       R"({"type":"vless","tag":"r","server":"192.0.2.1","server_port":8443,"uuid":"u-2",
          "tls":{"enabled":true,"server_name":"www.example.org",
          "utls":{"enabled":true,"fingerprint":"chrome"},
          "reality":{"enabled":true,"public_key":"PK","short_id":"ab"}}})"},
      {"vmess ws with early data and host",
       R"({"tag":"vm","protocol":"vmess","settings":{"vnext":[{"address":"a.example",
          "port":80,"users":[{"id":"u-3","alterId":0}]}]},"streamSettings":{"network":"ws",
          "wsSettings":{"path":"/ws?ed=2048&x=1","headers":{"Host":"cdn.example"}}}})",
       R"({"type":"vmess","tag":"vm","server":"a.example","server_port":80,"uuid":"u-3",
          "security":"auto","transport":{"type":"ws","path":"/ws?x=1","max_early_data":2048,
          "early_data_header_name":"Sec-WebSocket-Protocol","headers":{"Host":"cdn.example"}}})"},
      {"vmess grpc with security and alterId",
       R"({"tag":"g","protocol":"vmess","settings":{"vnext":[{"address":"a.example","port":443,
          "users":[{"id":"u-4","security":"aes-128-gcm","alterId":4}]}]},
          "streamSettings":{"network":"grpc","grpcSettings":{"serviceName":"svc",
          "multiMode":true},"security":"tls","tlsSettings":{}}})",
       R"({"type":"vmess","tag":"g","server":"a.example","server_port":443,"uuid":"u-4",
          "security":"aes-128-gcm","alter_id":4,"transport":{"type":"grpc","service_name":"svc"},
          "tls":{"enabled":true,"server_name":"a.example"}})"},
      {"trojan h2",
       R"({"tag":"t","protocol":"trojan","settings":{"servers":[{"address":"t.example",
          "port":443,"password":"pw"}]},"streamSettings":{"network":"h2","httpSettings":{
          "host":["h.example"],"path":"/p"},"security":"tls","tlsSettings":{"serverName":"t.example"}}})",
       R"({"type":"trojan","tag":"t","server":"t.example","server_port":443,"password":"pw",
          "transport":{"type":"http","host":["h.example"],"path":"/p"},
          "tls":{"enabled":true,"server_name":"t.example"}})"},
      {"trojan httpupgrade",
       R"({"tag":"t","protocol":"trojan","settings":{"servers":[{"address":"192.0.2.9",
          "port":80,"password":"pw"}]},"streamSettings":{"network":"httpupgrade",
          "httpupgradeSettings":{"path":"/up","host":"u.example"}}})",
       R"({"type":"trojan","tag":"t","server":"192.0.2.9","server_port":80,"password":"pw",
          "transport":{"type":"httpupgrade","host":"u.example","path":"/up"}})"},
      {"h2 headers and grpc timeouts",
       R"({"tag":"x","protocol":"vmess","settings":{"vnext":[{"address":"192.0.2.4","port":1,
          "users":[{"id":"u"}]}]},"streamSettings":{"network":"http","httpSettings":{
          "path":"/h","method":"PUT","headers":{"X-A":["1","2"]}}}})",
       R"({"type":"vmess","tag":"x","server":"192.0.2.4","server_port":1,"uuid":"u",
          "security":"auto","transport":{"type":"http","path":"/h","method":"PUT",
          "headers":{"X-A":["1","2"]}}})"},
      {"grpc timeouts",
       R"({"tag":"x","protocol":"vless","settings":{"vnext":[{"address":"192.0.2.4","port":1,
          "users":[{"id":"u"}]}]},"streamSettings":{"network":"grpc","grpcSettings":{
          "serviceName":"s","idle_timeout":60,"health_check_timeout":20,
          "permit_without_stream":true}}})",
       R"({"type":"vless","tag":"x","server":"192.0.2.4","server_port":1,"uuid":"u",
          "transport":{"type":"grpc","service_name":"s","idle_timeout":"60s",
          "ping_timeout":"20s","permit_without_stream":true}})"},
      {"shadowsocks",
       R"({"tag":"ss","protocol":"shadowsocks","settings":{"servers":[{"address":"192.0.2.2",
          "port":8388,"method":"chacha20-ietf-poly1305","password":"p","uot":true}]}})",
       R"({"type":"shadowsocks","tag":"ss","server":"192.0.2.2","server_port":8388,
          "method":"chacha20-ietf-poly1305","password":"p","udp_over_tcp":true})"},
      {"socks with a user",
       R"({"tag":"s","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1",
          "port":1080,"users":[{"user":"a","pass":"b"}]}]}})",
       R"({"type":"socks","tag":"s","server":"127.0.0.1","server_port":1080,"version":"5",
          "username":"a","password":"b"})"},
      {"http without users",
       R"({"tag":"h","protocol":"http","settings":{"servers":[{"address":"127.0.0.1",
          "port":3128}]}})",
       R"({"type":"http","tag":"h","server":"127.0.0.1","server_port":3128})"},
      {"freedom with a domain strategy",
       R"({"tag":"f","protocol":"freedom","settings":{"domainStrategy":"UseIPv4"}})",
       R"({"type":"direct","tag":"f","domain_resolver":{"server":"dns-system",
          "strategy":"ipv4_only"}})"},
      {"blackhole", R"({"tag":"b","protocol":"blackhole"})", R"({"type":"block","tag":"b"})"},
      {"dns", R"({"tag":"d","protocol":"dns"})", R"({"type":"dns","tag":"d"})"},
      {"untagged", R"({"protocol":"blackhole"})", R"({"type":"block","tag":"outbound-1"})"},
      {"dialer proxy through another outbound",
       R"({"tag":"p","protocol":"trojan","settings":{"servers":[{"address":"192.0.2.3",
          "port":443,"password":"x"}]},"streamSettings":{"sockopt":{"dialerProxy":"direct"},
          "security":"tls"},"proxySettings":{"tag":"b2"}}, {"tag":"b2","protocol":"socks",
          "settings":{"servers":[{"address":"127.0.0.1","port":1}]}})",
       R"({"type":"trojan","tag":"p","server":"192.0.2.3","server_port":443,"password":"x",
          "tls":{"enabled":true},"detour":"b2"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case passes two objects in one text, so its document holds three outbounds: "p",
    // "b2" and "direct". The second one has to exist for the detour to have a target.
    auto out = Translate(WithOutbound(c.outbound));
    ASSERT_TRUE(out) << out.error().Message();
    // Only the first outbound is compared, which is the one under test. An untagged outbound is
    // numbered from 1, so index 0 is expected as "outbound-1".
    EXPECT_EQ((*out)["outbounds"][0], J(c.want)) << kit::json::Write((*out)["outbounds"][0]);
    ExpectDecodes(*out);
  }
}

TEST(Translate, FragmentingFreedomDetourSplitsTheHello) {
  // The proxy dials through a freedom outbound that does nothing but split the TLS hello. The
  // platform splits it inside its TLS client, so the setting has to move from the outbound dialed
  // through to the proxy that refers to it.
  auto out = Translate(J(R"({"outbounds":[{"tag":"p","protocol":"vless","settings":{"vnext":[
      {"address":"192.0.2.1","port":443,"users":[{"id":"u"}]}]},"streamSettings":{
      "security":"tls","sockopt":{"dialerProxy":"fragment"}}},{"tag":"fragment",
      "protocol":"freedom","settings":{"fragment":{"packets":"tlshello","length":"10-20"}}}]})"));
  ASSERT_TRUE(out) << out.error().Message();
  // The block holds no server name because the server is the address 192.0.2.1. The requested
  // length "10-20" has no counterpart in the result; the split is just switched on.
  EXPECT_EQ((*out)["outbounds"][0]["tls"], J(R"({"enabled":true,"fragment":true})"));
  // With the split done in the proxy's own TLS settings, the proxy no longer dials through the
  // "fragment" outbound. A detour left in place would send it there as well.
  EXPECT_FALSE((*out)["outbounds"][0].contains("detour"));
  ExpectDecodes(*out);
}

// The document the program writes for one profile: local SOCKS inbound with sniffing, proxy,
// direct and block, the private-address rule and the catch-all, and the connect-time DNS.
TEST(Translate, StandardSkeleton) {
  // The document also carries members that are not meant to reach the platform: "env",
  // "qrvnUnknown" and the udp and routeOnly switches. They must neither fail the translation nor
  // show up in the result, because the whole output is compared below.
  Json doc = J(R"({"log":{"loglevel":"warning"},"inbounds":[{"tag":"socks-in",
      "listen":"127.0.0.1","port":2081,"protocol":"socks","settings":{"udp":true},
      "sniffing":{"enabled":true,"destOverride":["http","tls","quic"],"routeOnly":true}}],
      "outbounds":[{"tag":"proxy","protocol":"trojan","settings":{"servers":[
      {"address":"192.0.2.5","port":443,"password":"x"}]}},{"protocol":"freedom","tag":"direct",
      "settings":{"domainStrategy":"UseIP"}},{"protocol":"blackhole","tag":"block"}],
      "routing":{"domainStrategy":"AsIs","rules":[{"type":"field","ip":["geoip:private"],
      "outboundTag":"direct"},{"type":"field","network":"tcp,udp","outboundTag":"proxy"}]},
      "dns":{"servers":["77.88.8.8","1.1.1.1"],"queryStrategy":"UseIPv4"},
      "env":{"GOMEMLIMIT":"100"},"qrvnUnknown":1})");
  auto out = Translate(doc, {.local_credentials = {"u", "p"}});
  ASSERT_TRUE(out) << out.error().Message();
  // Several parts are derived and not copied. Sniffing on the inbound becomes the first route
  // rule, ahead of the document's two rules. "geoip:private" expands to a list of address ranges
  // although no asset folder is set in this test. "dns-system" is added behind the two given
  // servers and serves as the default resolver, while the direct outbound with "UseIP" resolves
  // through "dns-0" without a strategy. The final outbound is the first one in the list.
  Json want = J(R"({
    "log":{"level":"warn","timestamp":true},
    "dns":{"servers":[{"type":"udp","tag":"dns-0","server":"77.88.8.8"},
                      {"type":"udp","tag":"dns-1","server":"1.1.1.1"},
                      {"type":"local","tag":"dns-system"}],"strategy":"ipv4_only"},
    "inbounds":[{"type":"socks","tag":"socks-in","listen":"127.0.0.1","listen_port":2081,
                 "users":[{"username":"u","password":"p"}]}],
    "outbounds":[{"type":"trojan","tag":"proxy","server":"192.0.2.5","server_port":443,
                  "password":"x"},
                 {"type":"direct","tag":"direct","domain_resolver":{"server":"dns-0"}},
                 {"type":"block","tag":"block"}],
    "route":{"final":"proxy","default_domain_resolver":"dns-system","rules":[
      {"inbound":["socks-in"],"action":"sniff","sniffer":["http","tls","quic"]},
      {"ip_cidr":["10.0.0.0/8","100.64.0.0/10","127.0.0.0/8","169.254.0.0/16","172.16.0.0/12",
                  "192.168.0.0/16","::1/128","fc00::/7","fe80::/10"],
       "action":"route","outbound":"direct"},
      {"network":["tcp","udp"],"action":"route","outbound":"proxy"}]}})");
  // The complete document is compared, so a new top-level member in the translation breaks this
  // test even when it is harmless.
  EXPECT_EQ(*out, want) << kit::json::Write(*out);
  ExpectDecodes(*out);

  // Without credentials (or off loopback) the inbound asks for none.
  auto plain = Translate(doc);
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)["inbounds"][0].contains("users"));
}

// The other documents the program writes: an own-protocol profile after its forwarder port was
// filled in, and a panel's whole configuration with balancers and both observatories.
TEST(Translate, OwnProtocolAndPanelDocuments) {
  // The values "none" for encryption and security and a disabled mux are the written-out defaults.
  // They have to vanish: the outbound keeps its tag, is not wrapped by a mux and gets no TLS
  // block.
  auto own = Translate(J(R"({"inbounds":[{"tag":"socks-in","listen":"127.0.0.1","port":2081,
      "protocol":"socks","settings":{"udp":true}}],"outbounds":[{"tag":"proxy","protocol":"vless",
      "settings":{"vnext":[{"address":"127.0.0.1","port":40000,"users":[{"id":"u",
      "encryption":"none"}]}]},"streamSettings":{"network":"raw","security":"none"},
      "mux":{"enabled":false}},{"protocol":"freedom","tag":"direct"},
      {"protocol":"blackhole","tag":"block"}]})"));
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ((*own)["outbounds"][0], J(R"({"type":"vless","tag":"proxy","server":"127.0.0.1",
      "server_port":40000,"uuid":"u"})"));
  ExpectDecodes(*own);

  // Selectors are tag prefixes: "proxy-" picks both "proxy-nl" and "proxy-de" but not "direct" or
  // "block". The fallback tag is given as the same prefix and has to settle on a single outbound.
  // Both kinds of observatory are present, and the address and interval for probing come from the
  // plain one, since the burst one brings no ping settings.
  auto panel = Translate(J(R"({"outbounds":[{"tag":"proxy-nl","protocol":"trojan","settings":{
      "servers":[{"address":"192.0.2.1","port":443,"password":"a"}]}},{"tag":"proxy-de",
      "protocol":"trojan","settings":{"servers":[{"address":"192.0.2.2","port":443,
      "password":"b"}]}},{"tag":"direct","protocol":"freedom"},{"tag":"block",
      "protocol":"blackhole"}],"routing":{"domainStrategy":"AsIs","domainMatcher":"hybrid",
      "balancers":[{"tag":"auto","selector":["proxy-"],"strategy":{"type":"leastPing"},
      "fallbackTag":"proxy-"}],"rules":[{"type":"field","ruleTag":"ads","domain":[
      "domain:ads.example"],"outboundTag":"block"},{"type":"field","network":"tcp,udp",
      "balancerTag":"auto"}]},"observatory":{"subjectSelector":["proxy-"],
      "probeUrl":"https://probe.example/204","probeInterval":"30s","enableConcurrency":true},
      "burstObservatory":{"subjectSelector":["proxy-"]}})"));
  ASSERT_TRUE(panel) << panel.error().Message();
  // The balancer is appended behind the document's four outbounds, hence index 4. Its fallback is
  // the first outbound that matches the prefix. The document gives no probe timeout, so the "5s"
  // is the translator's default.
  EXPECT_EQ((*panel)["outbounds"][4], J(R"({"type":"sidecar-balancer","tag":"auto",
      "outbounds":["proxy-nl","proxy-de"],"strategy":"leastPing","fallback":"proxy-nl",
      "probe_url":"https://probe.example/204","probe_interval":"30s","probe_timeout":"5s"})"));
  // A rule that names a balancer becomes an ordinary route to an outbound, because the balancer is
  // an outbound under its own tag. The rule's "ruleTag" is dropped.
  EXPECT_EQ((*panel)["route"]["rules"], J(R"([{"domain_suffix":["ads.example"],
      "action":"route","outbound":"block"},{"network":["tcp","udp"],"action":"route",
      "outbound":"auto"}])"));
  // The final outbound stays the first of the document and does not become the balancer, although
  // the catch-all rule sends traffic there.
  EXPECT_EQ((*panel)["route"]["final"], "proxy-nl");
  ExpectDecodes(*panel);
}

TEST(Translate, Inbounds) {
  struct Case {
    std::string name, inbound, want;
  };
  const std::vector<Case> cases = {
      {"socks with accounts keeps them",
       R"({"tag":"in","listen":"127.0.0.1","port":"1080","protocol":"socks","settings":{
          "auth":"password","accounts":[{"user":"a","pass":"b"}]}})",
       R"({"type":"socks","tag":"in","listen":"127.0.0.1","listen_port":1080,
          "users":[{"username":"a","password":"b"}]})"},
      {"http on loopback by default gets the local credentials",
       R"({"port":8080,"protocol":"http"})",
       R"({"type":"http","tag":"inbound-1","listen":"127.0.0.1","listen_port":8080,
          "users":[{"username":"u","password":"p"}]})"},
      {"an open address gets none",
       R"({"tag":"lan","listen":"0.0.0.0","port":0,"protocol":"mixed"})",
       R"({"type":"mixed","tag":"lan","listen":"0.0.0.0","listen_port":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The credentials are passed for each case, so a want without them proves that they were held
    // back and not that they were missing. The freedom outbound is needed because a document
    // without outbounds is refused.
    auto out = Translate(J(R"({"inbounds":[)" + c.inbound +
                           R"(],"outbounds":[{"tag":"d","protocol":"freedom"}]})"),
                         {.local_credentials = {"u", "p"}});
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ((*out)["inbounds"][0], J(c.want)) << kit::json::Write((*out)["inbounds"][0]);
    ExpectDecodes(*out);
  }
  // Password authentication without any account could let nobody in, so it is refused. This
  // inbound would otherwise count as loopback, which shows that the check does not depend on the
  // listen address.
  auto bad = Translate(J(R"({"inbounds":[{"port":1,"protocol":"socks","settings":{
      "auth":"password"}}],"outbounds":[{"tag":"d","protocol":"freedom"}]})"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("without accounts"), std::string::npos);
}

TEST(Translate, Rules) {
  struct Case {
    std::string name, rule, want;
  };
  // A domain without a prefix counts as a keyword, and "53,1000-2000" is split into a single port
  // and a range written with a colon. `invert` negates a whole platform rule, so negated addresses
  // can use it directly only when they stand alone. Beside another condition they need a logical
  // "and" of two rules, with just the address part inverted. A rule without conditions is given
  // both networks, so that it still matches all traffic.
  const std::vector<Case> cases = {
      {"domain kinds",
       R"({"domain":["domain:a.example","full:b.example","keyword:kw","regexp:^r$","plain"],
          "outboundTag":"direct"})",
       R"({"domain_suffix":["a.example"],"domain":["b.example"],"domain_keyword":["kw","plain"],
          "domain_regex":["^r$"],"action":"route","outbound":"direct"})"},
      {"ports, network, protocol and inbound",
       R"({"port":"53,1000-2000","sourcePort":8080,"network":"udp","protocol":["bittorrent"],
          "inboundTag":["socks-in"],"outboundTag":"block"})",
       R"({"port":[53],"port_range":["1000:2000"],"source_port":[8080],"network":["udp"],
          "protocol":["bittorrent"],"inbound":["socks-in"],"action":"route","outbound":"block"})"},
      {"negated addresses only",
       R"({"ip":["!10.0.0.0/8","!192.0.2.0/24"],"outboundTag":"direct"})",
       R"({"ip_cidr":["10.0.0.0/8","192.0.2.0/24"],"invert":true,"action":"route",
          "outbound":"direct"})"},
      {"negated private list beside a port",
       R"({"ip":["!geoip:private"],"port":443,"outboundTag":"direct"})",
       R"({"type":"logical","mode":"and","rules":[{"port":[443]},{"ip_cidr":["10.0.0.0/8",
          "100.64.0.0/10","127.0.0.0/8","169.254.0.0/16","172.16.0.0/12","192.168.0.0/16",
          "::1/128","fc00::/7","fe80::/10"],"invert":true}],"action":"route","outbound":"direct"})"},
      {"plain and negated addresses",
       R"({"ip":["192.0.2.0/24","!192.0.2.1"],"source":["198.51.100.0/24"],"outboundTag":"direct"})",
       R"({"type":"logical","mode":"and","rules":[{"ip_cidr":["192.0.2.0/24"],
          "source_ip_cidr":["198.51.100.0/24"]},{"ip_cidr":["192.0.2.1"],"invert":true}],
          "action":"route","outbound":"direct"})"},
      {"no condition matches everything",
       R"({"type":"field","outboundTag":"proxy"})",
       R"({"network":["tcp","udp"],"action":"route","outbound":"proxy"})"},
      {"balancer target", R"({"network":"tcp","balancerTag":"bal"})",
       R"({"network":["tcp"],"action":"route","outbound":"bal"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A rule that points at an unknown tag is refused, so the document has to define each target
    // used above: three outbounds and the balancer "bal". The inbound tag "socks-in" is not
    // defined here and is accepted all the same.
    Json doc = J(R"({"outbounds":[{"tag":"proxy","protocol":"blackhole"},
        {"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}],
        "routing":{"balancers":[{"tag":"bal","selector":["proxy"]}],"rules":[)" + c.rule + "]}}");
    auto out = Translate(doc);
    ASSERT_TRUE(out) << out.error().Message();
    // Index 0 is the rule under test because nothing is put before it: there is no inbound that
    // would add a sniff rule, and no domainStrategy that would add a resolve step.
    EXPECT_EQ((*out)["route"]["rules"][0], J(c.want)) << kit::json::Write((*out)["route"]);
    ExpectDecodes(*out);
  }
}

// Country and site lists from the asset folder, "ext:" files and "dotless:" names.
TEST(Translate, GeoLists) {
  namespace geo = qv::testing::geolist;
  // The lists are written to a temporary folder at run time, so the test does not depend on real
  // country or site data being installed.
  auto dir = qv::testing::TempDir::Create("sidecar-geo");
  ASSERT_TRUE(dir);
  // Codes are stored in upper case while most rules below ask for them in lower case, so the
  // lookup has to ignore case. The `true` on NOTLAN marks a reversed list, one that stands for the
  // addresses outside its ranges. EMPTY exists but holds nothing, which must be told apart from a
  // list that is absent.
  ASSERT_TRUE(dir->WriteFile("geoip.dat", geo::WriteAddressLists({
                                              {"CN", {"192.0.2.0/24", "2001:db8::/32"}},
                                              {"NOTLAN", {"203.0.113.0/24"}, true},
                                              {"EMPTY", {}},
                                          })));
  // The number in front of each entry is its kind, and the "site list" case shows where each ends
  // up: 2 as a domain suffix, 3 as a full domain, 0 as a keyword and 1 as a regular expression.
  // Only the first entry carries the attribute "ads".
  ASSERT_TRUE(dir->WriteFile("geosite.dat", geo::WriteSiteLists({{"CATEGORY-ADS",
                                                                  {{2, "ads.example", {"ads"}},
                                                                   {3, "track.example", {}},
                                                                   {0, "adword", {}},
                                                                   {1, "^ad[0-9]+$", {}}}}})));
  // The two files below have a list with the same name, "TAG". Which kind of list is read depends
  // on whether a domain or an address condition names the file.
  ASSERT_TRUE(dir->WriteFile("custom.dat", geo::WriteSiteLists({{"TAG", {{2, "own.example"}}}})));
  ASSERT_TRUE(dir->WriteFile("ips.dat", geo::WriteAddressLists({{"TAG", {"198.51.100.0/24"}}})));
  struct Case {
    std::string name, rule, want;  // `want` null: the rule is dropped
  };
  // Negation can come from "!" before the prefix, from "!" inside the code or from a reversed
  // list, and each ends up as `invert`. The attribute "@ads" keeps one of four site entries.
  // "dotless:a+b" becomes a regular expression with the plus escaped, so it is matched literally.
  // A list that ends up empty must drop its rule: without conditions the rule would turn into one
  // that matches everything.
  const std::vector<Case> cases = {
      {"country list", R"({"ip":["geoip:cn"],"outboundTag":"direct"})",
       R"({"ip_cidr":["192.0.2.0/24","2001:db8::/32"],"action":"route","outbound":"direct"})"},
      {"country list negated inside the code", R"({"ip":["geoip:!cn"],"outboundTag":"direct"})",
       R"({"ip_cidr":["192.0.2.0/24","2001:db8::/32"],"invert":true,"action":"route",
          "outbound":"direct"})"},
      {"reversed country list", R"({"ip":["geoip:notlan"],"outboundTag":"direct"})",
       R"({"ip_cidr":["203.0.113.0/24"],"invert":true,"action":"route","outbound":"direct"})"},
      {"negated country list and a port",
       R"({"ip":["!geoip:CN"],"port":53,"outboundTag":"direct"})",
       R"({"type":"logical","mode":"and","rules":[{"port":[53]},{"ip_cidr":["192.0.2.0/24",
          "2001:db8::/32"],"invert":true}],"action":"route","outbound":"direct"})"},
      {"site list", R"({"domain":["geosite:category-ads","full:x.example"],"outboundTag":"block"})",
       R"({"domain":["track.example","x.example"],"domain_suffix":["ads.example"],
          "domain_keyword":["adword"],"domain_regex":["^ad[0-9]+$"],"action":"route",
          "outbound":"block"})"},
      {"site list with an attribute", R"({"domain":["geosite:category-ads@ads"],
          "outboundTag":"block"})",
       R"({"domain_suffix":["ads.example"],"action":"route","outbound":"block"})"},
      {"ext site and address files", R"({"domain":["ext:custom.dat:tag"],
          "source":["ext:ips.dat:tag"],"outboundTag":"direct"})",
       R"({"domain_suffix":["own.example"],"source_ip_cidr":["198.51.100.0/24"],
          "action":"route","outbound":"direct"})"},
      {"dotless", R"({"domain":["dotless:","dotless:a+b"],"outboundTag":"direct"})",
       R"({"domain_regex":["^[^.]*[^.]*$","^[^.]*a\\+b[^.]*$"],"action":"route",
          "outbound":"direct"})"},
      {"empty country list never matches", R"({"ip":["geoip:empty"],"outboundTag":"block"})",
       "null"},
      {"site list emptied by its attribute never matches",
       R"({"domain":["geosite:category-ads@none"],"outboundTag":"block"})", "null"},
  };
  TranslateOptions options;
  // Both the "geoip:" and "geosite:" lists and the "ext:" files are looked up in this folder.
  options.asset_dir = dir->Path().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A second rule follows the one under test. When the first is dropped, the second moves up to
    // index 0, which makes the drop visible.
    Json doc = J(R"({"outbounds":[{"tag":"direct","protocol":"freedom"},
        {"tag":"block","protocol":"blackhole"}],"routing":{"rules":[)" +
                 c.rule + R"(,{"network":"tcp","outboundTag":"direct"}]}})");
    auto out = Translate(doc, options);
    ASSERT_TRUE(out) << out.error().Message();
    const Json want = J(c.want);
    // For a null `want` the rule expected at index 0 is the trailing tcp rule of the document
    // above.
    EXPECT_EQ((*out)["route"]["rules"][0], want.is_null() ? J(R"({"network":["tcp"],
        "action":"route","outbound":"direct"})")
                                                          : want)
        << kit::json::Write((*out)["route"]);
    ExpectDecodes(*out);
  }

  // Damaged, absent and outside files, and absent lists, fail naming what is wrong.
  const std::string sites = geo::WriteSiteLists({{"TAG", {{2, "own.example"}}}});
  // Cutting two bytes off the end leaves a field whose stated length is greater than what remains.
  // The file is present and begins correctly, so the failure has to come from the bounds check
  // while reading.
  ASSERT_TRUE(dir->WriteFile("cut.dat", sites.substr(0, sites.size() - 2)));
  // Each entry pairs a rule condition with a part of the expected message. In the first one "/"
  // binds tighter than "+", so the folder and the file name are joined to a path before the text
  // around them is added. The two "not a name inside the asset folder" cases cover both ways out
  // of it: a path with ".." and an absolute one.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"({"domain":["ext:cut.dat:tag"]})",
       "asset file \"" + *dir / "cut.dat" + "\" is damaged: a field runs past the end"},
      {R"({"domain":["ext:../custom.dat:tag"]})", "is not a name inside the asset folder"},
      {R"({"ip":["ext:/etc/hosts:tag"]})", "is not a name inside the asset folder"},
      {R"({"ip":["ext:missing.dat:tag"]})", "missing.dat\": No such file or directory"},
      {R"({"ip":["ext:ips.dat"]})", "is not of the form \"ext:FILE:TAG\""},
      {R"({"ip":["geoip:us"]})", "has no list \"us\""},
      {R"({"domain":["geosite:cn"]})", "has no list \"cn\""},
      {R"({"domain":["dotless:a.b"]})", "\"dotless:\" takes no dot"},
  };
  for (const auto& [cond, want] : failures) {
    SCOPED_TRACE(cond);
    Json rule = J(cond);
    // The conditions above leave out the target to stay short. It is added here, so that a failure
    // is due to the condition and not to a missing outbound.
    rule["outboundTag"] = "direct";
    Json doc = J(R"({"outbounds":[{"tag":"direct","protocol":"freedom"}]})");
    // The routing section does not exist yet; indexing creates it and push_back turns "rules" into
    // a list with one entry.
    doc["routing"]["rules"].push_back(rule);
    auto out = Translate(doc, options);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().Message().find(want), std::string::npos) << out.error().Message();
    // rfind with position 0 can match at the very start only, so this asks whether the message
    // begins with the prefix that Refuse adds.
    EXPECT_EQ(out.error().Message().rfind("sidecar: ", 0), 0u);
  }
}

// The HTTP disguise of the TCP transport: a disguise outbound the proxy dials through, itself
// dialing directly or through the document's dialer proxy.
TEST(Translate, TCPHTTPHeader) {
  // The text is spliced into the expected JSON of the second case, where the document names no
  // headers and the default ones are filled in. It has to match the translator's default to the
  // letter.
  constexpr const char* kUA =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36";
  // The proxy's detour leads to "proxy[http]", whose own detour leads to "proxy[dial]", which
  // opens the connection. The generated outbounds come behind those of the document. A header
  // given as a single text, "X-Pad":"p", becomes a list of one, and the "response" part is
  // dropped. Without a request, only the default headers are written; version, method and path are
  // left out of the result.
  const std::vector<OutboundsCase> cases = {
      {"request given",
       R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"a.example",
          "port":80,"users":[{"id":"u-1"}]}]},"streamSettings":{"network":"tcp","tcpSettings":{
          "header":{"type":"http","request":{"version":"1.1","method":"POST","path":["/a","/b"],
          "headers":{"Host":["h1.example","h2.example"],"X-Pad":"p"}},"response":{}}}}})",
       R"([{"type":"vmess","tag":"proxy","server":"a.example","server_port":80,"uuid":"u-1",
           "security":"auto","detour":"proxy[http]"},
          {"type":"direct","tag":"direct"},
          {"type":"direct","tag":"proxy[dial]"},
          {"type":"sidecar-tcp-http-header","tag":"proxy[http]","detour":"proxy[dial]",
           "version":"1.1","method":"POST","path":["/a","/b"],
           "headers":{"Host":["h1.example","h2.example"],"X-Pad":["p"]}}])"},
      {"defaults, through a dialer proxy",
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a.example",
          "port":80,"users":[{"id":"u-2"}]}]},"streamSettings":{"network":"raw","rawSettings":{
          "header":{"type":"http"}},"sockopt":{"dialerProxy":"direct"}}})",
       R"([{"type":"vless","tag":"proxy","server":"a.example","server_port":80,"uuid":"u-2",
           "detour":"proxy[http]"},
          {"type":"direct","tag":"direct"},
          {"type":"direct","tag":"proxy[dial]"},
          {"type":"sidecar-tcp-http-header","tag":"proxy[http]","detour":"proxy[dial]",
           "headers":{"Host":["www.bing.com"],"User-Agent":[")" +
           std::string(kUA) + R"("],
           "Accept-Encoding":["gzip, deflate"],"Connection":["keep-alive"],
           "Pragma":["no-cache"]}}])"},
  };
  ExpectOutbounds(cases);
  // With one path and one Host value there is just one possible head, so it can be compared
  // literally. The version is not set, and the expected line shows it as HTTP/1.1. The empty line
  // at the end closes the head.
  TCPHeaderOptions o;
  o.method = "POST";
  o.path = {"/only"};
  o.headers.push_back({"Host", {"h.example"}});
  EXPECT_EQ(RequestHead(o), "POST /only HTTP/1.1\r\nHost: h.example\r\n\r\n");
}

// XHTTP as the platform's "xhttp" transport: settings read beside "extra" or in it, ranges in
// each of their forms, "auto" settled by the security, the server's own settings dropped.
TEST(Translate, XHTTP) {
  // The text stops right after "streamSettings": each case appends its object and then the brace
  // that closes the outbound.
  const std::string vless = R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{
      "address":"a.example","port":443,"users":[{"id":"u-1"}]}]},"streamSettings":)";
  struct Case {
    // `transport` and `tls` are compared separately; a `tls` of "null" means that the outbound
    // must have no TLS block at all.
    std::string name, stream, transport, tls;
  };
  // Ranges come out as text in one form: 500000 gives "500000", from 10 to 50 gives "10-50", and
  // from 300 to 300 shrinks to "300". The mode "auto", or none given, settles on "stream-one"
  // under reality and on "packet-up" in the case without security. Settings such as noSSEHeader,
  // scMaxBufferedPosts and xmux leave no trace in the result. An alpn given as plain text becomes
  // a list.
  const std::vector<Case> cases = {
      {"every setting, under tls",
       R"({"network":"xhttp","security":"tls","tlsSettings":{"alpn":["h2"]},"xhttpSettings":{
          "host":"cdn.example","path":"/xh","mode":"stream-up","headers":{"X-A":"1"},
          "xPaddingBytes":"200-400","noGRPCHeader":true,"noSSEHeader":true,
          "scMaxEachPostBytes":500000,"scMinPostsIntervalMs":{"from":10,"to":50},
          "scMaxBufferedPosts":10,"scStreamUpServerSecs":"20-80","xmux":{"maxConcurrency":16}}})",
       R"({"type":"xhttp","host":"cdn.example","path":"/xh","mode":"stream-up",
           "headers":{"X-A":"1"},"x_padding_bytes":"200-400","sc_max_each_post_bytes":"500000",
           "sc_min_posts_interval_ms":"10-50","no_grpc_header":true})",
       R"({"enabled":true,"server_name":"a.example","alpn":["h2"]})"},
      {"splithttp, auto without reality",
       R"({"network":"splithttp","splithttpSettings":{"path":"/s","mode":"auto"}})",
       R"({"type":"xhttp","path":"/s","mode":"packet-up"})", "null"},
      {"auto under reality, settings in extra",
       R"({"network":"xhttp","security":"reality","realitySettings":{"publicKey":"pk",
          "shortId":"ab","serverName":"site.example"},"xhttpSettings":{"path":"/r","extra":{
          "headers":{"User-Agent":"ua"},"xPaddingBytes":{"from":300,"to":300},
          "scMaxEachPostBytes":"100000-200000"}}})",
       R"({"type":"xhttp","path":"/r","mode":"stream-one","headers":{"User-Agent":"ua"},
           "x_padding_bytes":"300","sc_max_each_post_bytes":"100000-200000"})",
       R"({"enabled":true,"server_name":"site.example","utls":{"enabled":true,
           "fingerprint":"chrome"},"reality":{"enabled":true,"public_key":"pk",
           "short_id":"ab"}})"},
      {"stream-one over http/1.1",
       R"({"network":"xhttp","security":"tls","tlsSettings":{"alpn":"http/1.1"},
          "xhttpSettings":{"mode":"stream-one"}})",
       R"({"type":"xhttp","mode":"stream-one"})",
       R"({"enabled":true,"server_name":"a.example","alpn":["http/1.1"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Translate(WithOutbound(vless + c.stream + "}"));
    ASSERT_TRUE(out) << out.error().Message();
    const Json& ob = (*out)["outbounds"][0];
    EXPECT_EQ(ob["transport"], J(c.transport)) << kit::json::Write(ob);
    // A missing "tls" is replaced by a default Json, which is null, so it equals the parsed "null"
    // of the cases without TLS. Testing with contains first keeps the lookup on the const object
    // from touching an absent member.
    EXPECT_EQ(ob.contains("tls") ? ob["tls"] : Json(), J(c.tls)) << kit::json::Write(ob);
    ExpectDecodes(*out);
  }
  // These pairs hold just the xhttpSettings object. A range that runs backwards, such as
  // "400-200", is refused and not swapped round.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"mode":"packet-down"})", "xhttp mode \"packet-down\""},
      {R"({"extra":{"downloadSettings":{"address":"b.example"}}})", "\"downloadSettings\""},
      {R"({"xPaddingBytes":"400-200"})", "\"xPaddingBytes\" is no range"},
      {R"({"scMaxEachPostBytes":"many"})", "\"scMaxEachPostBytes\" is no range"},
  };
  // HTTP/3 is chosen by the alpn in the TLS settings and not by the transport's own settings, so
  // this refusal does not fit the list above and is checked on its own.
  auto h3 = Translate(WithOutbound(vless + R"({"network":"xhttp","security":"tls",
      "tlsSettings":{"alpn":["h3"]}}})"));
  ASSERT_FALSE(h3);
  EXPECT_NE(h3.error().Message().find("xhttp over HTTP/3"), std::string::npos);
  for (const auto& [settings, want] : refused) {
    SCOPED_TRACE(settings);
    // The two closing braces end the streamSettings object and the outbound.
    auto out =
        Translate(WithOutbound(vless + R"({"network":"xhttp","xhttpSettings":)" + settings + "}}"));
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().Message().find(want), std::string::npos) << out.error().Message();
  }
}

// mKCP: a transport outbound the proxy dials through, its packets leaving directly or through
// the document's dialer proxy; TLS stays on the proxy outbound, over the stream.
TEST(Translate, KCP) {
  // The proxy outbound keeps its TLS block and gains a detour to "proxy[kcp]", so TLS runs inside
  // the KCP stream. Settings that the document leaves out are missing from the result as well,
  // which leaves their defaults to KCPOptions. Numbers may be given as text, "tti":"20" becoming
  // 20, and the header name "DTLS" is lowered. "kcp" and "mkcp" name the same transport.
  const std::vector<OutboundsCase> cases = {
      {"defaults under tls",
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a.example",
          "port":443,"users":[{"id":"u-1"}]}]},"streamSettings":{"network":"kcp",
          "security":"tls"}})",
       R"([{"type":"vless","tag":"proxy","server":"a.example","server_port":443,"uuid":"u-1",
           "tls":{"enabled":true,"server_name":"a.example"},"detour":"proxy[kcp]"},
          {"type":"direct","tag":"direct"},
          {"type":"direct","tag":"proxy[dial]"},
          {"type":"sidecar-kcp","tag":"proxy[kcp]","detour":"proxy[dial]"}])"},
      {"every setting, through a dialer proxy",
       R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"10.0.0.1",
          "port":"8443","users":[{"id":"u-2"}]}]},"streamSettings":{"network":"mkcp",
          "kcpSettings":{"mtu":1400,"tti":"20","uplinkCapacity":100,"downlinkCapacity":200,
          "congestion":true,"readBufferSize":4,"writeBufferSize":1,"header":{"type":"DTLS"},
          "seed":"a seed"},"sockopt":{"dialerProxy":"direct"}}})",
       R"([{"type":"vmess","tag":"proxy","server":"10.0.0.1","server_port":8443,"uuid":"u-2",
           "security":"auto","detour":"proxy[kcp]"},
          {"type":"direct","tag":"direct"},
          {"type":"direct","tag":"proxy[dial]"},
          {"type":"sidecar-kcp","tag":"proxy[kcp]","detour":"proxy[dial]","mtu":1400,"tti":20,
           "uplink_capacity":100,"downlink_capacity":200,"congestion":true,
           "read_buffer_size":4,"write_buffer_size":1,"header":"dtls","seed":"a seed"}])"},
  };
  ExpectOutbounds(cases);
  // These are the header kinds that must be accepted. A kind outside the list is covered by the
  // test Refusals, which uses "quic".
  for (const char* header : {"none", "srtp", "utp", "wechat-video", "dtls", "wireguard"}) {
    SCOPED_TRACE(header);
    // The header name is pasted into the middle of the document, and the text behind it closes the
    // open objects from the header up to the outbound.
    ExpectTranslates(std::string(R"({"tag":"p","protocol":"vless","settings":{"vnext":[
        {"address":"a","port":1,"users":[{"id":"u"}]}]},"streamSettings":{"network":"kcp",
        "kcpSettings":{"header":{"type":")") +
                     header + R"("}}}})");
  }
}

// QUIC: a transport outbound the proxy dials through, carrying the proxy's TLS in its own
// handshake, its packets leaving directly or through the document's dialer proxy.
TEST(Translate, QUIC) {
  // Unlike kcp, the TLS block moves from the proxy outbound to "proxy[quic]", since QUIC does the
  // TLS handshake itself. The proxy must not keep a copy, or it would run TLS a second time inside
  // the stream. The fingerprint "firefox" is dropped on the way, while the server name and alpn
  // are kept, and the security name is lowered.
  const std::vector<OutboundsCase> cases = {
      {"defaults",
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a.example",
          "port":443,"users":[{"id":"u-1"}]}]},"streamSettings":{"network":"quic",
          "security":"tls"}})",
       R"([{"type":"vless","tag":"proxy","server":"a.example","server_port":443,"uuid":"u-1",
           "detour":"proxy[quic]"},
          {"type":"direct","tag":"direct"},
          {"type":"direct","tag":"proxy[dial]"},
          {"type":"sidecar-quic","tag":"proxy[quic]","detour":"proxy[dial]",
           "tls":{"enabled":true,"server_name":"a.example"}}])"},
      {"every setting, through a dialer proxy, the fingerprint dropped",
       R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"10.0.0.1",
          "port":"8443","users":[{"id":"u-2"}]}]},"streamSettings":{"network":"quic",
          "quicSettings":{"security":"ChaCha20-Poly1305","key":"a key",
          "header":{"type":"wechat-video"}},"security":"tls","tlsSettings":{
          "serverName":"b.example","alpn":["h3"],"fingerprint":"firefox"},
          "sockopt":{"dialerProxy":"direct"}}})",
       R"([{"type":"vmess","tag":"proxy","server":"10.0.0.1","server_port":8443,"uuid":"u-2",
           "security":"auto","detour":"proxy[quic]"},
          {"type":"direct","tag":"direct"},
          {"type":"direct","tag":"proxy[dial]"},
          {"type":"sidecar-quic","tag":"proxy[quic]","detour":"proxy[dial]",
           "security":"chacha20-poly1305","key":"a key","header":"wechat-video",
           "tls":{"enabled":true,"server_name":"b.example","alpn":["h3"]}}])"},
  };
  ExpectOutbounds(cases);
  // Tries each of the three kinds of packet security with each of the six headers, 18 translations
  // in all, since the two settings are independent of each other.
  for (const char* security : {"none", "aes-128-gcm", "chacha20-poly1305"}) {
    for (const char* header : {"none", "srtp", "utp", "wechat-video", "dtls", "wireguard"}) {
      SCOPED_TRACE(std::string(security) + " " + header);
      // TLS is part of the document because quic without it is refused. The key is given for
      // "none" as well, which must not make the translation fail.
      ExpectTranslates(std::string(R"({"tag":"p","protocol":"vless","settings":{"vnext":[
          {"address":"a","port":1,"users":[{"id":"u"}]}]},"streamSettings":{"network":"quic",
          "security":"tls","quicSettings":{"security":")") +
                       security + R"(","key":"k","header":{"type":")" + header + R"("}}}})");
    }
  }
}

// Pinned hashes and a client certificate become the platform TLS client's internal fields; a
// client certificate cannot go with a fingerprinted hello.
TEST(Translate, TLSPinsAndClientCertificates) {
  // The text stops after "tlsSettings":, so each case supplies that object, and the two braces
  // added later close streamSettings and the outbound.
  const std::string head = R"({"tag":"p","protocol":"trojan","settings":{"servers":[
      {"address":"a.example","port":443,"password":"pw"}]},"streamSettings":{"security":"tls",
      "tlsSettings":)";
  struct Case {
    std::string name, tls, want;
  };
  // Hashes may be a list or one text split at commas: "aa,bb" gives two entries. The usage decides
  // where a certificate goes: "verify" makes it a trusted root, while "encipherment" or no usage
  // makes it the client's own. Certificates given as lines are joined with a line break after each
  // one, the last included, so "-----BEGIN" and "x" become "-----BEGIN\nx\n".
  const std::vector<Case> cases = {
      {"pins",
       R"({"pinnedPeerCertificateChainSha256":["Y2hhaW4="],"pinnedPeerCertSha256":"aa,bb"})",
       R"({"enabled":true,"server_name":"a.example","pinned_chain_sha256":["Y2hhaW4="],
           "pinned_certificate_sha256":["aa","bb"]})"},
      {"client certificate files beside a root",
       R"({"certificates":[{"usage":"verify","certificateFile":"/ca.pem"},
           {"certificateFile":"/c.pem","keyFile":"/c.key"}]})",
       R"({"enabled":true,"server_name":"a.example","certificate_path":"/ca.pem",
           "client_certificate_path":"/c.pem","client_key_path":"/c.key"})"},
      {"client certificate lines",
       R"({"certificates":[{"usage":"encipherment","certificate":["-----BEGIN","x"],
           "key":["k1","k2"]}]})",
       R"({"enabled":true,"server_name":"a.example","client_certificate":"-----BEGIN\nx\n",
           "client_key":"k1\nk2\n"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Translate(WithOutbound(head + c.tls + "}}"));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ((*out)["outbounds"][0]["tls"], J(c.want)) << kit::json::Write((*out)["outbounds"][0]);
    ExpectDecodes(*out);
  }
  // The first two entries are incomplete or of an unknown usage. The third is valid in each part
  // but combines a client certificate with a fingerprint, and must fail instead of silently losing
  // one of them.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"certificates":[{"certificateFile":"/c.pem"}]})", "client certificate without its key"},
      {R"({"certificates":[{"usage":"issue","certificateFile":"/c.pem"}]})",
       "usage \"issue\" is not supported"},
      {R"({"fingerprint":"chrome","certificates":[{"certificateFile":"/c.pem",
          "keyFile":"/c.key"}]})",
       "client certificates with a fingerprint or ECH are not supported"},
  };
  for (const auto& [tls, want] : refused) {
    SCOPED_TRACE(tls);
    auto out = Translate(WithOutbound(head + tls + "}}"));
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().Message().find(want), std::string::npos) << out.error().Message();
  }
}

// "echConfigList" as the PEM block of the platform's ECH client.
TEST(Translate, ECHConfigList) {
  // A list of one configuration: its length, then the configuration's bytes.
  const std::string list =
      kit::text::base64::Std.Encode(std::string("\x00\x06\xfe\x0d\x00\x02\x01\x02", 8));
  auto out = Translate(WithOutbound(R"({"tag":"p","protocol":"trojan","settings":{"servers":[
      {"address":"a.example","port":443,"password":"pw"}]},"streamSettings":{"security":"tls",
      "tlsSettings":{"serverName":"inner.example","echConfigList":")" +
                                    list + R"("}}})"));
  ASSERT_TRUE(out) << out.error().Message();
  // The PEM body is the given base64 text unchanged. It stands for 8 bytes: a length of 6 followed
  // by the 6 bytes of one configuration, so the length fits exactly. The PEM block is passed as a
  // single text with its line breaks inside, in a list of one.
  EXPECT_EQ(
      (*out)["outbounds"][0]["tls"]["ech"],
      J(R"({"enabled":true,"config":["-----BEGIN ECH CONFIGS-----\nAAb+DQACAQI=\n-----END ECH CONFIGS-----\n"]})"));
  ExpectDecodes(*out);

  // The first two values name a place to fetch the list from and not the list itself, which is
  // refused with a message of its own. The third is the valid list with its last byte cut off: it
  // states 6 bytes and only 5 follow.
  for (const auto& [given, want] : std::vector<std::pair<std::string, std::string>>{
           {"cloudflare-ech.com+https://1.1.1.1/dns-query", "from DNS"},
           {"udp://1.1.1.1", "from DNS"},
           {"AAb+DQACAQ==", "no ECH configuration list"},  // length says more than there is
           {"not base64!", "no ECH configuration list"}}) {
    SCOPED_TRACE(given);
    auto bad = Translate(WithOutbound(R"({"tag":"p","protocol":"trojan","settings":{"servers":[
        {"address":"a.example","port":443,"password":"pw"}]},"streamSettings":{"security":"tls",
        "tlsSettings":{"echConfigList":")" +
                                      given + R"("}}})"));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Message().find(want), std::string::npos) << bad.error().Message();
  }
}

TEST(Translate, FreedomRedirect) {
  struct Case {
    std::string redirect, want;  // `want` empty: refused
  };
  // A port or an address alone is enough, and the missing half leaves its member out. An IPv6
  // address needs brackets when a port follows. Without them "2001:db8::1" is taken as an address
  // as a whole and its last group is not read as port 1. Port 0 is refused here, unlike for an
  // inbound.
  const std::vector<Case> cases = {
      {"127.0.0.1:3366", R"({"override_address":"127.0.0.1","override_port":3366})"},
      {":443", R"({"override_port":443})"},
      {"redirect.example", R"({"override_address":"redirect.example"})"},
      {"[2001:db8::1]:53", R"({"override_address":"2001:db8::1","override_port":53})"},
      {"2001:db8::1", R"({"override_address":"2001:db8::1"})"},
      {"host:0", ""},
      {"host:x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirect);
    Json doc = J(R"({"outbounds":[{"tag":"to","protocol":"freedom"}]})");
    // The value is set on the parsed document and not pasted into its text; the assignment creates
    // the missing "settings" object on the way.
    doc["outbounds"][0]["settings"]["redirect"] = c.redirect;
    auto out = Translate(doc);
    if (c.want.empty()) {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().Message().find("bad redirect"), std::string::npos);
      // A refused case has no translation to look at, so the checks below are skipped for it.
      continue;
    }
    ASSERT_TRUE(out) << out.error().Message();
    // The cases list just the override members; the type and the tag are the same for each and are
    // added here.
    Json want = J(c.want);
    want["type"] = "direct";
    want["tag"] = "to";
    EXPECT_EQ((*out)["outbounds"][0], want) << kit::json::Write((*out)["outbounds"][0]);
    ExpectDecodes(*out);
  }
}

// "mux": a Mux.Cool outbound under the tag, over the proxy outbound renamed.
TEST(Translate, Mux) {
  // The proxy is renamed to "proxy[mux]" and the mux takes over the tag "proxy", so rules and
  // balancers that name the tag reach the mux without being changed. A concurrency is passed on
  // when given and left out otherwise, and xudpConcurrency is dropped. In the last two cases, with
  // a negative concurrency or a flow on the user, the proxy keeps its tag and no mux outbound
  // appears.
  const std::vector<OutboundsCase> cases = {
      {"vless with concurrency",
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a.example",
          "port":1,"users":[{"id":"u-1"}]}]},"mux":{"enabled":true,"concurrency":4,
          "xudpConcurrency":16}})",
       R"([{"type":"vless","tag":"proxy[mux]","server":"a.example","server_port":1,"uuid":"u-1"},
          {"type":"direct","tag":"direct"},
          {"type":"sidecar-muxcool","tag":"proxy","outbound":"proxy[mux]","concurrency":4}])"},
      {"trojan, default concurrency",
       R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"a.example",
          "port":1,"password":"p"}]},"mux":{"enabled":true}})",
       R"([{"type":"trojan","tag":"proxy[mux]","server":"a.example","server_port":1,
           "password":"p"},{"type":"direct","tag":"direct"},
          {"type":"sidecar-muxcool","tag":"proxy","outbound":"proxy[mux]"}])"},
      {"negative concurrency keeps TCP off the mux",
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a.example",
          "port":1,"users":[{"id":"u-1"}]}]},"mux":{"enabled":true,"concurrency":-1}})",
       R"([{"type":"vless","tag":"proxy","server":"a.example","server_port":1,"uuid":"u-1"},
          {"type":"direct","tag":"direct"}])"},
      {"a flow keeps TCP off the mux",
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a.example",
          "port":1,"users":[{"id":"u-1","flow":"xtls-rprx-vision"}]}]},"mux":{"enabled":true},
          "streamSettings":{"security":"tls"}})",
       R"([{"type":"vless","tag":"proxy","server":"a.example","server_port":1,"uuid":"u-1",
           "flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"a.example"}},
          {"type":"direct","tag":"direct"}])"},
  };
  ExpectOutbounds(cases);
}

// Several servers in one outbound: one platform outbound per server, grouped under the tag.
TEST(Translate, SeveralServers) {
  // Servers are numbered from 1 in the order of the document, and their outbounds take the place
  // of the original one, ahead of "direct". The balancer that groups them is appended at the end
  // and owns the plain tag. The second case spells its members "Settings" and "Servers", which
  // must be found although their case differs.
  const std::vector<OutboundsCase> cases = {
      {"vless vnext",
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[
          {"address":"a.example","port":1,"users":[{"id":"u-1"}]},
          {"address":"b.example","port":2,"users":[{"id":"u-2"}]}]}})",
       R"([{"type":"vless","tag":"proxy[1]","server":"a.example","server_port":1,"uuid":"u-1"},
          {"type":"vless","tag":"proxy[2]","server":"b.example","server_port":2,"uuid":"u-2"},
          {"type":"direct","tag":"direct"},
          {"type":"sidecar-balancer","tag":"proxy","outbounds":["proxy[1]","proxy[2]"],
           "strategy":"roundRobin"}])"},
      {"trojan servers",
       R"({"tag":"proxy","protocol":"trojan","Settings":{"Servers":[
          {"address":"a.example","port":1,"password":"p1"},
          {"address":"b.example","port":2,"password":"p2"},
          {"address":"c.example","port":3,"password":"p3"}]}})",
       R"([{"type":"trojan","tag":"proxy[1]","server":"a.example","server_port":1,"password":"p1"},
          {"type":"trojan","tag":"proxy[2]","server":"b.example","server_port":2,"password":"p2"},
          {"type":"trojan","tag":"proxy[3]","server":"c.example","server_port":3,"password":"p3"},
          {"type":"direct","tag":"direct"},
          {"type":"sidecar-balancer","tag":"proxy","outbounds":["proxy[1]","proxy[2]",
           "proxy[3]"],"strategy":"roundRobin"}])"},
  };
  // The final outbound has to be the group "proxy". Taking the first outbound of the translated
  // list would give "proxy[1]" and send the traffic to one server only.
  ExpectOutbounds(cases, [](const Json& out) { EXPECT_EQ(out["route"]["final"], "proxy"); });
}

TEST(Translate, ResolveBeforeTheFirstAddressRule) {
  // Under "IPIfNonMatch" names are to be resolved only when the domain rules did not match. The
  // platform goes through its rules in order, so a resolve step placed between the domain rule and
  // the address rule has this effect.
  auto out = Translate(J(R"({"outbounds":[{"tag":"direct","protocol":"freedom"}],
      "routing":{"domainStrategy":"IPIfNonMatch","rules":[{"domain":["full:a"],
      "outboundTag":"direct"},{"ip":["192.0.2.0/24"],"outboundTag":"direct"}]}})"));
  ASSERT_TRUE(out) << out.error().Message();
  // Index 0 is the domain rule, and the address rule has moved to index 2. The document has no DNS
  // section, so the step names "dns-system".
  EXPECT_EQ((*out)["route"]["rules"][1], J(R"({"action":"resolve","server":"dns-system"})"));
  ExpectDecodes(*out);
}

TEST(Translate, Balancers) {
  struct Case {
    // `extra` is pasted behind the routing section as further top-level members, so it begins with
    // a comma when it holds any.
    std::string name, balancer, extra, want;
  };
  // Either observatory turns into the balancer's own probe settings: the plain one through
  // probeUrl and probeInterval, the burst one through its pingConfig. A missing timeout becomes
  // "5s", while a given "3s" is kept. Without an observatory the probe members are left out
  // altogether. The strategy defaults to "random". Of the leastLoad settings, `expected` and
  // `maxRTT` are carried over and `tolerance` is not.
  const std::vector<Case> cases = {
      {"leastPing with the observatory, fallback by prefix",
       R"({"tag":"bal","selector":["proxy-"],"strategy":{"type":"leastPing"},
          "fallbackTag":"proxy-"})",
       R"(,"observatory":{"subjectSelector":["proxy-"],"probeUrl":"http://127.0.0.1:1/",
          "probeInterval":"10s"})",
       R"({"type":"sidecar-balancer","tag":"bal","outbounds":["proxy-a","proxy-b"],
          "strategy":"leastPing","fallback":"proxy-a","probe_url":"http://127.0.0.1:1/",
          "probe_interval":"10s","probe_timeout":"5s"})"},
      {"roundRobin with the burst observatory",
       R"({"tag":"bal","selector":["proxy-b","direct"],"strategy":{"type":"roundRobin"},
          "fallbackTag":"direct"})",
       R"(,"burstObservatory":{"pingConfig":{"destination":"http://127.0.0.1:2/",
          "interval":"1m","timeout":"3s"}})",
       R"({"type":"sidecar-balancer","tag":"bal","outbounds":["proxy-b","direct"],
          "strategy":"roundRobin","fallback":"direct","probe_url":"http://127.0.0.1:2/",
          "probe_interval":"1m","probe_timeout":"3s"})"},
      {"leastLoad with its settings",
       R"({"tag":"bal","selector":["proxy-"],"strategy":{"type":"leastLoad","settings":{
          "expected":2,"maxRTT":"1s","tolerance":0.01}}})",
       R"(,"burstObservatory":{"subjectSelector":["proxy-"],"pingConfig":{
          "destination":"http://127.0.0.1:3/","interval":"5s"}})",
       R"({"type":"sidecar-balancer","tag":"bal","outbounds":["proxy-a","proxy-b"],
          "strategy":"leastLoad","expected":2,"max_rtt":"1s","probe_url":"http://127.0.0.1:3/",
          "probe_interval":"5s","probe_timeout":"5s"})"},
      {"random by default, no probing", R"({"tag":"bal","selector":["proxy"]})", "",
       R"({"type":"sidecar-balancer","tag":"bal","outbounds":["proxy-a","proxy-b"],
          "strategy":"random"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two tags share the prefix "proxy-" and "direct" does not, so a selector can be
    // seen to pick by prefix and to keep the order of the document.
    Json doc = J(R"({"outbounds":[{"tag":"proxy-a","protocol":"blackhole"},
        {"tag":"proxy-b","protocol":"blackhole"},{"tag":"direct","protocol":"freedom"}],
        "routing":{"balancers":[)" + c.balancer + R"(],"rules":[{"network":"tcp,udp",
        "balancerTag":"bal"}]})" + c.extra + "}");
    auto out = Translate(doc);
    ASSERT_TRUE(out) << out.error().Message();
    // Three outbounds come from the document, so the balancer is the fourth, at index 3.
    EXPECT_EQ((*out)["outbounds"][3], J(c.want)) << kit::json::Write((*out)["outbounds"][3]);
    ExpectDecodes(*out);
  }
}

TEST(Translate, DNSServers) {
  // The servers are given as plain words, as URLs and as an object with a port of its own, to
  // cover each way of writing one.
  auto out = Translate(J(R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"dns":{"servers":[
      "localhost","https://1.1.1.1/dns-query","tcp://9.9.9.9:53",{"address":"8.8.8.8","port":5353},
      ""]}})"));
  ASSERT_TRUE(out) << out.error().Message();
  // Tags are numbered from 0 by position. A port is written only when the document gives one: 53
  // and 5353 are kept, while the https server has none. "dns-system" is added even though
  // "localhost" has already produced a local server.
  EXPECT_EQ((*out)["dns"], J(R"({"servers":[{"type":"local","tag":"dns-0"},
      {"type":"https","tag":"dns-1","server":"1.1.1.1","path":"/dns-query"},
      {"type":"tcp","tag":"dns-2","server":"9.9.9.9","server_port":53},
      {"type":"udp","tag":"dns-3","server":"8.8.8.8","server_port":5353},
      {"type":"local","tag":"dns-system"}]})"));
  ExpectDecodes(*out);
}

// "fakedns" answers from its pools; names the engine resolves itself skip it.
TEST(Translate, FakeDNS) {
  struct Case {
    std::string name, fakedns, want;
  };
  const std::vector<Case> cases = {
      {"default pool", "", R"({"type":"fakeip","tag":"dns-0","inet4_range":"198.18.0.0/15"})"},
      {"pools of both families",
       R"(,"fakedns":[{"ipPool":"198.18.0.0/16","poolSize":65535},{"ipPool":"fc00::/18"}])",
       R"({"type":"fakeip","tag":"dns-0","inet4_range":"198.18.0.0/16",
          "inet6_range":"fc00::/18"})"},
      {"one object", R"(,"fakedns":{"ipPool":"10.10.0.1/16"})",
       R"({"type":"fakeip","tag":"dns-0","inet4_range":"10.10.0.0/16"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A real server follows the fake one, and the freedom outbound asks for resolution with
    // "UseIPv4". Both are needed for the checks on "final" and on the resolver below.
    auto out = Translate(J(R"({"outbounds":[{"tag":"d","protocol":"freedom","settings":{
        "domainStrategy":"UseIPv4"}}],"dns":{"servers":["fakedns","1.1.1.1"]})" +
                           c.fakedns + "}"));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ((*out)["dns"]["servers"][0], J(c.want));
    // The default is the first server that gives real answers, not simply the first in the list.
    EXPECT_EQ((*out)["dns"]["final"], "dns-1");
    // Only address queries, A and AAAA, go to the fake server, as it has nothing but addresses to
    // hand out. Other query types fall through to the final server.
    EXPECT_EQ((*out)["dns"]["rules"],
              J(R"([{"query_type":["A","AAAA"],"action":"route","server":"dns-0"}])"));
    // An outbound that resolves a name in order to dial it needs the real address. With "dns-0" it
    // would get one from the fake pool and connect to nowhere.
    EXPECT_EQ((*out)["outbounds"][0]["domain_resolver"]["server"], "dns-1");
    ExpectDecodes(*out);
  }
}

// A memory limit turns the platform's memory guard on.
TEST(Translate, MemoryLimit) {
  TranslateOptions o;
  // 64 MiB, that is 64 * 1024 * 1024 bytes; the value is passed on in bytes.
  o.memory_limit = 67108864;
  auto out = Translate(J(R"({"outbounds":[{"tag":"d","protocol":"freedom"}]})"), o);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ((*out)["experimental"], J(R"({"debug":{"memory_limit":67108864,"oom_killer":true}})"));
  ExpectDecodes(*out);
  auto none = Translate(J(R"({"outbounds":[{"tag":"d","protocol":"freedom"}]})"));
  ASSERT_TRUE(none);
  // Without a limit the whole section is absent, not present with a zero, so the platform's own
  // defaults stay in force.
  EXPECT_FALSE(none->contains("experimental"));
}

// A server's own domains send those names to it.
TEST(Translate, DNSServerDomains) {
  // The middle server has no domains, so it must get no rule, but it still counts when the tags
  // are numbered.
  auto out = Translate(J(R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"dns":{"servers":[
      {"address":"9.9.9.9","domains":["full:a.example","domain:b.example","dotless:"]},
      "8.8.8.8",{"address":"1.1.1.1","domains":["keyword:kw"]}]}})"));
  ASSERT_TRUE(out) << out.error().Message();
  // The rules refer to "dns-0" and "dns-2", skipping the middle server. The domain prefixes are
  // read as in route rules, "dotless:" included, and each server's domains are gathered into one
  // rule.
  EXPECT_EQ((*out)["dns"]["rules"], J(R"([{"domain":["a.example"],"domain_suffix":["b.example"],
      "domain_regex":["^[^.]*[^.]*$"],"action":"route","server":"dns-0"},
      {"domain_keyword":["kw"],"action":"route","server":"dns-2"}])"));
  ExpectDecodes(*out);
}

TEST(Translate, Refusals) {
  // Like the prefixes in the tests above, this ends before the streamSettings object. A case adds
  // that object and then closes the outbound, the list and the document itself.
  const std::string vless = R"({"tag":"p","protocol":"vless","settings":{"vnext":[{"address":"a",
      "port":1,"users":[{"id":"u"}]}]},"streamSettings":)";
  struct Case {
    std::string name, doc, want;  // `want`: a part of the message
  };
  // Each document is meant to be wrong in one respect, so that the expected part of the message
  // points at that cause. The wants quote the offending value where there is one, because a
  // message that names it tells the user what to change. A setting that the engine cannot honour
  // has to stop the translation here and must not be dropped in silence.
  const std::vector<Case> cases = {
      {"kcp header of another kind",
       R"({"outbounds":[)" + vless +
           R"({"network":"kcp","kcpSettings":{"header":{"type":"quic"}}}}]})",
       "kcp header \"quic\" is not supported"},
      {"kcp mtu not a number",
       R"({"outbounds":[)" + vless + R"({"network":"kcp","kcpSettings":{"mtu":"big"}}}]})",
       "kcp \"mtu\" is no number"},
      {"quic without tls", R"({"outbounds":[)" + vless + R"({"network":"quic"}}]})",
       "quic without tls is not supported"},
      {"quic under reality",
       R"({"outbounds":[)" + vless + R"({"network":"quic","security":"reality",
           "realitySettings":{"publicKey":"k"}}}]})",
       "quic under reality is not supported"},
      {"quic security of another kind",
       R"({"outbounds":[)" + vless + R"({"network":"quic","security":"tls",
           "quicSettings":{"security":"aes-256-gcm"}}}]})",
       "quic security \"aes-256-gcm\" is not supported"},
      {"quic header of another kind",
       R"({"outbounds":[)" + vless + R"({"network":"quic","security":"tls",
           "quicSettings":{"header":{"type":"quic"}}}}]})",
       "quic header \"quic\" is not supported"},
      {"hysteria outbound", R"({"outbounds":[{"tag":"h","protocol":"hysteria2"}]})",
       "protocol \"hysteria2\""},
      {"hysteria transport", R"({"outbounds":[)" + vless + R"({"network":"hysteria"}}]})",
       "transport \"hysteria\""},
      {"tcp http header under tls",
       R"({"outbounds":[)" + vless +
           R"({"tcpSettings":{"header":{"type":"http"}},"security":"tls"}}]})",
       "tcp header \"http\" under tls"},
      {"tcp header of another kind",
       R"({"outbounds":[)" + vless + R"({"tcpSettings":{"header":{"type":"srtp"}}}}]})",
       "tcp header \"srtp\""},
      {"xtls security", R"({"outbounds":[)" + vless + R"({"security":"xtls"}}]})",
       "security \"xtls\""},
      {"mux over socks", R"({"outbounds":[{"tag":"p","protocol":"socks","settings":{"servers":[
       {"address":"a","port":1}]},"mux":{"enabled":true}}]})",
       "mux over socks is not supported"},
      {"vless encryption", R"({"outbounds":[{"tag":"p","protocol":"vless","settings":{"vnext":[
       {"address":"a","port":1,"users":[{"id":"u","encryption":"aes"}]}]}}]})",
       "vless encryption"},
      {"unknown strategy", R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{
       "balancers":[{"tag":"b","selector":["d"],"strategy":{"type":"fastest"}}]}})",
       "strategy \"fastest\""},
      {"unknown rule field", R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{
       "rules":[{"attrs":{":method":"GET"},"outboundTag":"d"}]}})",
       "field \"attrs\""},
      {"rule to nowhere", R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{
       "rules":[{"outboundTag":"x"}]}})",
       "no outbound \"x\""},
      {"dokodemo inbound", R"({"inbounds":[{"protocol":"dokodemo-door","port":1}],
       "outbounds":[{"tag":"d","protocol":"freedom"}]})",
       "protocol \"dokodemo-door\""},
      {"port placeholder left", R"({"inbounds":[{"protocol":"socks","port":"__SOCKS_PORT__"}],
       "outbounds":[{"tag":"d","protocol":"freedom"}]})",
       "is not a port number"},
      {"no outbounds", R"({"inbounds":[]})", "no outbounds"},
      {"duplicate tags", R"({"outbounds":[{"tag":"d","protocol":"freedom"},{"tag":"d",
       "protocol":"blackhole"}]})",
       "two outbounds"},
      {"expected addresses", R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"dns":{"servers":
       [{"address":"1.1.1.1","expectIPs":["1.1.1.0/24"]}]}})",
       "expected addresses"},
      {"bad fake pool", R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"dns":{"servers":
       ["fakedns"]},"fakedns":{"ipPool":"nowhere"}})",
       "fakedns: bad address pool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Translate(J(c.doc));
    // A document that is accepted by mistake ends the test at once, since there is no error to
    // read below; the cases after it are not run.
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().Message().find(c.want), std::string::npos) << out.error().Message();
    // The message must begin with the common prefix, whichever part of the translator refused the
    // document.
    EXPECT_EQ(out.error().Message().rfind("sidecar: ", 0), 0u);
  }
}

}  // namespace
}  // namespace sidecar

/*
 * Table-driven checks of the share link parser, from single links up to whole texts. Whole links
 * go through parseOneURI and are compared with the exact outbound JSON they should give, or with
 * the exact error text. Lists go through parseURIList, where order, duplicates and the skipped
 * count matter as well as the profiles. Host and port splitting is tested on its own, because its
 * fallback port is easiest to see without a link around it. The tests share no state, and VMess
 * and some Shadowsocks inputs are encoded with b64 as the table is built, so their contents stay
 * readable.
 */
#include "app/import/sharelink.h"

#include <gtest/gtest.h>

#include "app/core/test_util.h"
#include "kit/text/base64.h"

namespace app {
namespace {

// Covers the accepted schemes: a link must yield one complete outbound, and the profile fields
// beside it must agree with that JSON. A new query key or scheme is covered by adding a row; the
// loop below needs no change.
TEST(ShareLink, Outbounds) {
  struct Case {
    std::string link;
    std::string name;
    // The full expected outbound as JSON text. A key missing here must also be missing from the
    // result, so the VLESS row with security=none proves that no "tls" object is made even though
    // sni is given.
    std::string outbound;
  };
  // Ports 0 and 70000 in the VLESS rows both become 443, the same default as for a link with no
  // port, while socks falls back to 1080 and plain http to 80. A Shadowsocks credential splits at
  // its first colon, so "chacha20-ietf-poly1305:p:w" gives the password "p:w". Trojan takes the
  // part after the colon as password, or the user part when there is no colon. "user:@" in a socks
  // link keeps an empty password, whereas a link without user information has neither key.
  const Case cases[] = {
      {"vless://uid@nl.example.net?security=reality&pbk=PK&sid=ab&fp=chrome#%20NL%20", "NL",
       R"({"type":"vless","tag":"NL","server":"nl.example.net","server_port":443,"uuid":"uid",
           "tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"chrome"},
                  "reality":{"enabled":true,"public_key":"PK","short_id":"ab"}}})"},
      {"vless://uid@ws.example.net:8443?type=ws&host=h.example.net&path=%2Fp&security=tls",
       "ws.example.net",
       R"({"type":"vless","tag":"ws.example.net","server":"ws.example.net","server_port":8443,
           "uuid":"uid","transport":{"type":"ws","headers":{"Host":"h.example.net"},"path":"/p"},
           "tls":{"enabled":true,"server_name":"h.example.net"}})"},
      {"vless://uid@h2.example.net:443?type=h2&host=a,b#H2", "H2",
       R"({"type":"vless","tag":"H2","server":"h2.example.net","server_port":443,"uuid":"uid",
           "transport":{"type":"http","host":["a","b"]}})"},
      // A host list names the TLS server by its first entry.
      {"vless://uid@h2.example.net:443?type=h2&host=a.example.net,b.example.net&path=%2Fh"
       "&security=tls#H2TLS",
       "H2TLS",
       R"({"type":"vless","tag":"H2TLS","server":"h2.example.net","server_port":443,"uuid":"uid",
           "transport":{"type":"http","host":["a.example.net","b.example.net"],"path":"/h"},
           "tls":{"enabled":true,"server_name":"a.example.net"}})"},
      {"vmess://" + b64(R"({"ps":"VH2","add":"v.example.net","id":"u","net":"h2",
                            "host":"c.example.net,d.example.net","path":"/v","tls":"tls"})"),
       "VH2",
       R"({"type":"vmess","tag":"VH2","server":"v.example.net","server_port":443,"uuid":"u",
           "security":"auto","alter_id":0,
           "transport":{"type":"http","host":["c.example.net","d.example.net"],"path":"/v"},
           "tls":{"enabled":true,"server_name":"c.example.net"}})"},
      {"vless://uid@t.example.net:443?type=tcp&sni=s.example.net&alpn=h2,http/1.1&insecure=1#T",
       "T",
       R"({"type":"vless","tag":"T","server":"t.example.net","server_port":443,"uuid":"uid",
           "tls":{"enabled":true,"server_name":"s.example.net","alpn":["h2","http/1.1"],
                  "insecure":true}})"},
      // An explicit security value decides alone.
      {"vless://uid@n.example.net:443?security=none&sni=x.example.net#N", "N",
       R"({"type":"vless","tag":"N","server":"n.example.net","server_port":443,"uuid":"uid"})"},
      {"vless://uid@g.example.net:0?type=grpc&serviceName=svc#G", "G",
       R"({"type":"vless","tag":"G","server":"g.example.net","server_port":443,"uuid":"uid",
           "transport":{"type":"grpc","service_name":"svc"}})"},
      {"vless://uid@[2001:db8::1]:70000?type=quic#V6", "V6",
       R"({"type":"vless","tag":"V6","server":"2001:db8::1","server_port":443,"uuid":"uid",
           "transport":{"type":"quic"}})"},
      {"vmess://" + b64(R"({"ps":"VM","add":"vm.example.net","id":"u","net":"ws","tls":"tls"})"),
       "VM",
       R"({"type":"vmess","tag":"VM","server":"vm.example.net","server_port":443,"uuid":"u",
           "security":"auto","alter_id":0,"transport":{"type":"ws"},"tls":{"enabled":true}})"},
      {"vmess://" +
           b64(R"({"add":"g.example.net","port":8443,"id":"u","aid":"2","scy":"aes-128-gcm",
                            "net":"grpc","path":"svc","tls":"tls","sni":"s.example.net"})"),
       "g.example.net",
       R"({"type":"vmess","tag":"g.example.net","server":"g.example.net","server_port":8443,
           "uuid":"u","security":"aes-128-gcm","alter_id":2,
           "transport":{"type":"grpc","service_name":"svc"},
           "tls":{"enabled":true,"server_name":"s.example.net"}})"},
      {"trojan://justuser@tr.example.net#", "tr.example.net",
       R"({"type":"trojan","tag":"tr.example.net","server":"tr.example.net","server_port":443,
           "password":"justuser","tls":{"enabled":true,"server_name":"tr.example.net"}})"},
      {"trojan://u:pw@tr.example.net:8443?peer=p.example.net&type=ws#Tr", "Tr",
       R"({"type":"trojan","tag":"Tr","server":"tr.example.net","server_port":8443,
           "password":"pw","transport":{"type":"ws"},
           "tls":{"enabled":true,"server_name":"p.example.net"}})"},
      // The transport of a Trojan link is read as a VLESS link's is; its host names the TLS
      // server when no sni or peer does.
      {"trojan://pw@203.0.113.9:443?type=ws&host=cdn.example.net&path=%2Fws%3Fed%3D2048#TW", "TW",
       R"({"type":"trojan","tag":"TW","server":"203.0.113.9","server_port":443,"password":"pw",
           "transport":{"type":"ws","headers":{"Host":"cdn.example.net"},"path":"/ws?ed=2048"},
           "tls":{"enabled":true,"server_name":"cdn.example.net"}})"},
      {"trojan://pw@tg.example.net?type=grpc&serviceName=svc&sni=s.example.net&allowInsecure=1",
       "tg.example.net",
       R"({"type":"trojan","tag":"tg.example.net","server":"tg.example.net","server_port":443,
           "password":"pw","transport":{"type":"grpc","service_name":"svc"},
           "tls":{"enabled":true,"server_name":"s.example.net"}})"},
      {"trojan://pw@tt.example.net?type=tcp&host=h.example.net", "tt.example.net",
       R"({"type":"trojan","tag":"tt.example.net","server":"tt.example.net","server_port":443,
           "password":"pw","tls":{"enabled":true,"server_name":"h.example.net"}})"},
      {"ss://" + b64("aes-256-gcm:pw@198.51.100.1:8389") + "#Whole", "Whole",
       R"({"type":"shadowsocks","tag":"Whole","server":"198.51.100.1","server_port":8389,
           "method":"aes-256-gcm","password":"pw"})"},
      {"ss://" + b64("chacha20-ietf-poly1305:p:w") + "@198.51.100.2:8388", "198.51.100.2:8388",
       R"({"type":"shadowsocks","tag":"198.51.100.2:8388","server":"198.51.100.2",
           "server_port":8388,"method":"chacha20-ietf-poly1305","password":"p:w"})"},
      {"ss://aes-128-gcm:plain@ss.example.net:1234#Plain", "Plain",
       R"({"type":"shadowsocks","tag":"Plain","server":"ss.example.net","server_port":1234,
           "method":"aes-128-gcm","password":"plain"})"},
      {"socks5://user:@127.0.0.1#S", "S",
       R"({"type":"socks","tag":"S","server":"127.0.0.1","server_port":1080,"username":"user",
           "password":""})"},
      {"socks://127.0.0.1:1081", "127.0.0.1",
       R"({"type":"socks","tag":"127.0.0.1","server":"127.0.0.1","server_port":1081})"},
      {"http://a:b@hp.example.net#H", "H",
       R"({"type":"http","tag":"H","server":"hp.example.net","server_port":80,"username":"a",
           "password":"b"})"},
      {"https://a:b@hs.example.net", "hs.example.net",
       R"({"type":"http","tag":"hs.example.net","server":"hs.example.net","server_port":443,
           "username":"a","password":"b",
           "tls":{"enabled":true,"server_name":"hs.example.net"}})"},
      {"hy2://pw@hy.example.net?obfs=salamander#Hy", "Hy",
       R"({"type":"hysteria2","tag":"Hy","server":"hy.example.net","server_port":443,
           "password":"pw","tls":{"enabled":true,"server_name":"hy.example.net",
                                  "insecure":false}})"},
      {"hysteria2://u:pw@hy.example.net:8443?sni=s&insecure=1", "hy.example.net",
       R"({"type":"hysteria2","tag":"hy.example.net","server":"hy.example.net",
           "server_port":8443,"password":"pw",
           "tls":{"enabled":true,"server_name":"s","insecure":true}})"},
      // Kept as written, though nothing here carries them (the list says so).
      {"hysteria://hv1.example.net:9443?auth=secret&peer=p.example.net&insecure=1&upmbps=10#H1",
       "H1",
       R"({"type":"hysteria","tag":"H1","server":"hv1.example.net","server_port":9443,
           "auth_str":"secret",
           "tls":{"enabled":true,"server_name":"p.example.net","insecure":true}})"},
      {"hysteria://pw@hv1.example.net", "hv1.example.net",
       R"({"type":"hysteria","tag":"hv1.example.net","server":"hv1.example.net",
           "server_port":443,"auth_str":"pw",
           "tls":{"enabled":true,"server_name":"hv1.example.net","insecure":false}})"},
      {"tuic://uid:pw@tu.example.net:8443?congestion_control=bbr&sni=s.example.net"
       "&allow_insecure=1#TU",
       "TU",
       R"({"type":"tuic","tag":"TU","server":"tu.example.net","server_port":8443,"uuid":"uid",
           "password":"pw",
           "tls":{"enabled":true,"server_name":"s.example.net","insecure":true}})"},
  };
  for (const auto& c : cases) {
    // Attaches the link to every failure inside this iteration, since the checks below would
    // otherwise not show which row broke.
    SCOPED_TRACE(c.link);
    auto p = parseOneURI(c.link);
    // Must be fatal, because the lines below dereference p. It leaves the whole test, so rows
    // after a refused link are not run.
    ASSERT_TRUE(p) << p.error().Message();
    const Json want = parse(c.outbound);
    // Compares the whole object instead of chosen keys, so an unexpected extra key fails as well.
    // The dump shows what was really built.
    EXPECT_EQ(*p->outbound, want) << p->outbound->dump();
    EXPECT_EQ(p->name, c.name);
    // Type, server and port are held both in the profile and inside its outbound. Reading the
    // expected values from the same JSON checks that the two copies agree without writing them
    // twice in the table.
    EXPECT_EQ(p->type, want["type"].get<std::string>());
    EXPECT_EQ(p->server, want["server"].get<std::string>());
    EXPECT_EQ(p->port, want["server_port"].get<int64_t>());
    // The id only has to exist; its value is not pinned by this test.
    EXPECT_FALSE(p->id.empty());
    // A profile made from a single link belongs to no group yet.
    EXPECT_TRUE(p->group.empty());
  }
}

// Links that must give an error and no profile, with the exact message, so a changed wording fails
// here too.
TEST(ShareLink, Refused) {
  struct Case {
    std::string link;
    std::string error;
  };
  // The two web addresses have a scheme that can name a proxy, but without user information they
  // are refused as ordinary pages. "AnyTLS" is reported as "anytls", which shows that the scheme
  // is lowercased before it is looked up and put in the message.
  const Case cases[] = {
      {"https://example.net/sub", "not a node"},
      {"http://example.net", "not a node"},
      {"AnyTLS://p@a.example.net:443", "unknown scheme anytls"},
      {"vmess://not-base64!", "not base64"},
  };
  for (const auto& c : cases) {
    auto p = parseOneURI(c.link);
    // Fatal for the opposite reason to the accepted links: error() is read next and needs a failed
    // result.
    ASSERT_FALSE(p) << c.link;
    EXPECT_EQ(p.error().Message(), c.error) << c.link;
  }
  // The base64 here is valid and so is the JSON, but it is an array where VMess needs an object
  // with named fields. Only the failure is required, not its text.
  EXPECT_FALSE(parseOneURI("vmess://" + b64("[1,2]")));
}

// Exercises both ways of finding links: line by line first, and the scan through running text when
// no line is itself a link.
TEST(ShareLink, Lists) {
  // Repeats are kept once; trailing punctuation is not part of a link; comments are skipped.
  auto list = parseURIList(
      "# comment vless://uid@c.example.net\n"
      "trojan://pw@a.example.net:443#A\n"
      "trojan://pw@a.example.net:443#A).\n"
      "tuic://x@t:1\n"
      "anytls://z@w:2\n"
      "\n"
      "socks://127.0.0.1:1080#B;\n");
  ASSERT_TRUE(list);
  // Of the four different links outside the comment, trojan, tuic and socks give profiles and
  // anytls does not, hence 3. The second trojan line ends in ")." and equals the first only once
  // that is cut off, so trimming has to come before the duplicate check. The assertion is fatal
  // because the elements are indexed below.
  ASSERT_EQ(list->profiles.size(), 3u);
  EXPECT_EQ(list->skipped, 1);  // anytls
  // Profiles keep the order of the text, and a duplicate leaves its place to the first occurrence.
  EXPECT_EQ(list->profiles[0].name, "A");
  EXPECT_EQ(list->profiles[1].type, "tuic");
  // The name would be "B;" if the semicolon at the end of the line were kept.
  EXPECT_EQ(list->profiles[2].name, "B");

  // Prose mentioning links inside quotes: found by the scan, unknown schemes counted.
  auto prose = parseURIList(
      "Your key: \"VLESS://uid@p.example.net:443#Prose\" and tuic://x@y:1, anytls://z@w:2.");
  ASSERT_TRUE(prose);
  // The single line starts with "Your key:", so it is no link itself and the scan takes over. It
  // finds tuic and the VLESS link, whose uppercase scheme is accepted.
  ASSERT_EQ(prose->profiles.size(), 2u);
  EXPECT_EQ(prose->skipped, 1);
  // The closing quote ends the link; otherwise it would become part of the name.
  EXPECT_EQ(prose->profiles[0].name, "Prose");
  EXPECT_EQ(prose->profiles[1].type, "tuic");

  // A plain web address does not look like a server, so it is not counted as skipped and the text
  // gives an error instead of an empty list.
  auto none = parseURIList("nothing\nhere https://example.net/");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no uris");
}

// Checks the split at the last colon, the removal of IPv6 brackets and the range of accepted
// ports.
TEST(ShareLink, SplitHostPort) {
  struct Case {
    std::string_view in;
    std::string host;
    int64_t port;
  };
  // 65535 is the highest port accepted and 65536 already gives the default, as do 0, -5 and "x".
  // The host is still returned without the bad port. In "[::1]" the last colon lies inside the
  // brackets and must not be taken for the port separator.
  const Case cases[] = {
      {"h:1", "h", 1},     {"h", "h", 7},           {"[::1]:8", "::1", 8},
      {"[::1]", "::1", 7}, {"h:0", "h", 7},         {"h:x", "h", 7},
      {"h:65536", "h", 7}, {"h:65535", "h", 65535}, {"h:-5", "h", 7},
  };
  for (const auto& c : cases) {
    // The default 7 is not written as a port in any row, so a result of 7 can only come from the
    // fallback.
    auto [host, port] = splitHostPort(c.in, 7);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace app

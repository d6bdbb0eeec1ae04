/*
 * Checks the import of single outbounds and the text helpers below it. Most tests are tables of
 * JSON input and expected JSON, compared as whole values, so an unexpected extra key fails a case
 * just as a missing one does. Some cases go through parseRawDepth instead of the function under
 * test, to show that the rules also hold on the path a pasted document takes.
 */
#include "app/import/outbound_import.h"

#include <gtest/gtest.h>

#include "app/core/test_util.h"
#include "app/import/import.h"
#include "app/import/import_text.h"
#include "kit/text/base64.h"

namespace app {
namespace {

// Runs sidecar objects through outboundToProfileEx with an empty fallback name, so the expected
// tag comes from the remark, the object's tag or, failing both, the server address.
TEST(OutboundImport, XrayShapes) {
  struct Case {
    std::string in;
    std::string want;  // the platform outbound, or "" for no profile
  };
  // The vless cases move the port about: in the entry, directly in "settings", in "settings"
  // beside an entry without one, and nowhere, which gives 443. Later cases write it as 443.0 and
  // as the string "8389". The second case also pins that a flow directly in "settings" is not
  // carried over. The empty results cover protocols that carry no proxy, a sidecar "socks" object,
  // which has no reader, and a trojan entry without an address.
  const Case cases[] = {
      {R"({"protocol":"vless","tag":"t","settings":{"vnext":[{"address":"a","port":8443,
          "users":[{"id":"u","flow":"xtls-rprx-vision"}]}]}})",
       R"({"type":"vless","tag":"t","server":"a","server_port":8443,"uuid":"u",
           "flow":"xtls-rprx-vision"})"},
      {R"({"protocol":"vless","tag":"t","settings":{"address":"a","port":8443,"id":"u",
          "flow":"xtls-rprx-vision"}})",
       R"({"type":"vless","tag":"t","server":"a","server_port":8443,"uuid":"u"})"},
      {R"({"protocol":"vless","settings":{"vnext":[{"address":"a","users":[{"id":"u"}]}],
          "port":8443}})",
       R"({"type":"vless","tag":"a","server":"a","server_port":8443,"uuid":"u"})"},
      {R"({"protocol":"vless","settings":{"vnext":[{"address":"a","users":[{"id":"u"}]}]}})",
       R"({"type":"vless","tag":"a","server":"a","server_port":443,"uuid":"u"})"},
      {R"({"protocol":"vmess","remarks":"M","settings":{"vnext":[{"address":"a","port":443.0,
          "users":[{"id":"u","alterId":4}]}]}})",
       R"({"type":"vmess","tag":"M","server":"a","server_port":443,"uuid":"u","security":"auto",
           "alter_id":4})"},
      {R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"s","port":"8389",
          "method":"aes-128-gcm","password":"p"}]}})",
       R"({"type":"shadowsocks","tag":"s","server":"s","server_port":8389,"method":"aes-128-gcm",
           "password":"p"})"},
      {R"({"protocol":"hysteria","server":"h","port":9000,"settings":{"auth":"x"}})",
       R"({"type":"hysteria2","tag":"h","server":"h","server_port":9000,"password":"x"})"},
      {R"({"protocol":"freedom","settings":{}})", ""},
      {R"({"protocol":"blackhole"})", ""},
      {R"({"protocol":"dns","settings":{}})", ""},
      {R"({"protocol":"loopback","settings":{}})", ""},
      {R"({"protocol":"socks","settings":{"servers":[{"address":"s","port":1}]}})", ""},
      {R"({"protocol":"trojan","settings":{"servers":[{"port":1}]}})", ""},
      // Both "type" and "protocol" without sidecar parts: the platform shape.
      {R"({"type":"socks","protocol":"socks","server":"s","server_port":1,"tag":"S"})",
       R"({"type":"socks","protocol":"socks","server":"s","server_port":1,"tag":"S"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = outboundToProfileEx(parse(c.in), "");
    if (c.want.empty()) {
      // The message dereferences `p`, which works because gtest evaluates it only when the check
      // fails, and that is when a profile exists.
      EXPECT_FALSE(p) << p->outbound->dump();
      continue;
    }
    ASSERT_TRUE(p);
    // "protocol" is not a platform key: it is dropped by the allow-list.
    Json want = parse(c.want);
    // Only the last case lists "protocol" in its expected object; for the others this erase does
    // nothing.
    want.erase("protocol");
    EXPECT_EQ(*p->outbound, want) << p->outbound->dump();
  }
}

// Calls applyXrayStream directly on an empty outbound, so the transport and TLS parts can be
// checked without a server entry around them.
TEST(OutboundImport, Streams) {
  struct Case {
    std::string stream;
    std::string transport;  // "" for none
    std::string tls;        // "" for none
  };
  // The first cases vary the network and the spelling of its settings key, the last ones the
  // security. "srv" is the server passed in, and it appears as the server name only in the case
  // whose TLS settings give none. The reality case takes its name from the list form and gets the
  // default fingerprint.
  const Case cases[] = {
      {R"({"network":"ws","wsSettings":{"path":"/w","host":"h"}})",
       R"({"type":"ws","path":"/w","headers":{"Host":"h"}})", ""},
      {R"({"network":"ws","wsSettings":{"headers":{"host":"hh"},"host":"h"}})",
       R"({"type":"ws","headers":{"Host":"hh"}})", ""},
      {R"({"network":"grpc","grpc_settings":{"service_name":"g"}})",
       R"({"type":"grpc","service_name":"g"})", ""},
      {R"({"network":"h2","httpSettings":{"path":"/h"}})", R"({"type":"http","path":"/h"})", ""},
      {R"({"network":"xhttp","xhttpSettings":{"path":"/x","host":"x"}})",
       R"({"type":"httpupgrade","path":"/x","host":"x"})", ""},
      {R"({"network":"tcp","security":"none"})", "", ""},
      {R"({"network":"raw","security":"reality","realitySettings":{"serverNames":["sn"],
          "publicKey":"pk"}})",
       "",
       R"({"enabled":true,"server_name":"sn","utls":{"enabled":true,"fingerprint":"chrome"},
           "reality":{"enabled":true,"public_key":"pk","short_id":""}})"},
      {R"({"security":"tls","tlsSettings":{"allowInsecure":true,"fingerprint":"ios",
          "alpn":["h2","",5]}})",
       "",
       R"({"enabled":true,"server_name":"srv","insecure":true,
           "utls":{"enabled":true,"fingerprint":"ios"},"alpn":["h2","5"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    // A fresh object for each case keeps one case's keys out of the next.
    Json ob = Json::object();
    Json stream = parse(c.stream);
    applyXrayStream(ob, &stream, "srv");
    if (c.transport.empty()) {
      // The key must be absent, not merely empty. Reading it with ob["transport"] would create it,
      // hence contains().
      EXPECT_FALSE(ob.contains("transport"));
    } else {
      EXPECT_EQ(ob["transport"], parse(c.transport));
    }
    if (c.tls.empty()) {
      EXPECT_FALSE(ob.contains("tls"));
    } else {
      EXPECT_EQ(ob["tls"], parse(c.tls));
    }
  }
}

// Covers both layers of the sanitiser, the allow-list at the top level and the deny-list at any
// depth, and then the same rules through the whole import.
TEST(OutboundImport, DangerousKeysDropped) {
  // Tor adds no keys of its own, so everything but the common keys goes. "detour" is dropped as
  // well, because it is not a common key.
  const Json in = parse(R"({"type":"tor","tag":"T","executable_path":"/bin/sh","extra_args":["x"],
      "data_directory":"/root","torrc":{"a":"b"},"detour":"d","connect_timeout":"5s"})");
  EXPECT_EQ(sanitizeImportedOutbound(in),
            parse(R"({"type":"tor","tag":"T","connect_timeout":"5s"})"));
  const Json v = parse(R"({"type":"vless","server":"s","server_port":1,"uuid":"u","routing_mark":1,
      "bind_interface":"eth0","netns":"n","protect_path":"/p","unknown":1,
      "tls":{"enabled":true,"certificate_path":"/c","key_path":"/k","ech":{"config_path":"/e"}}})");
  // The top-level extras fall to the allow-list, the paths under "tls" to the suffix rule. "ech"
  // stays as an empty object, since only keys inside it were denied.
  EXPECT_EQ(sanitizeImportedOutbound(v),
            parse(R"({"type":"vless","server":"s","server_port":1,"uuid":"u",
                  "tls":{"enabled":true,"ech":{}}})"));
  // A subscription may not switch the SSH host key check off, whichever way it is spelt in.
  const Json ssh = parse(R"({"type":"ssh","server":"s","server_port":22,"user":"u",
      "host_key":["ssh-ed25519 AAAA"],"accept_any_host_key":true})");
  const Json ssh_kept = parse(R"({"type":"ssh","server":"s","server_port":22,"user":"u",
      "host_key":["ssh-ed25519 AAAA"]})");
  EXPECT_EQ(sanitizeImportedOutbound(ssh), ssh_kept);
  // The same outbound arrives once in an "outbounds" list and once as a bare object, as both
  // routes have to reach the sanitiser.
  for (const std::string doc :
       {R"({"outbounds":[{"type":"ssh","tag":"S","server":"s","server_port":22,"user":"u",
            "host_key":["ssh-ed25519 AAAA"],"accept_any_host_key":true}]})",
        R"({"type":"ssh","tag":"S","server":"s","server_port":22,"user":"u",
            "host_key":["ssh-ed25519 AAAA"],"accept_any_host_key":true})"}) {
    auto profiles = parseRawDepth(doc, 0);
    ASSERT_TRUE(profiles) << profiles.error().Message();
    ASSERT_EQ(profiles->profiles.size(), 1u) << doc;
    ASSERT_TRUE(profiles->profiles.front().outbound) << doc;
    // Checking the type first shows that the outbound itself survived; an empty object would pass
    // the next check too.
    EXPECT_EQ(profiles->profiles.front().outbound->value("type", ""), "ssh") << doc;
    EXPECT_FALSE(profiles->profiles.front().outbound->contains("accept_any_host_key")) << doc;
  }
  // A sidecar document has no allow-list, so the neighbours of denied keys must survive:
  // "tcpFastOpen" beside the mark and the inline certificate beside the file names. The nesting
  // runs through arrays as well as objects.
  const Json x = parse(R"({"outbounds":[{"streamSettings":{"sockopt":{"mark":1,"interface":"e",
      "tcpFastOpen":true},"tlsSettings":{"certificates":[{"certificateFile":"/c","keyFile":"/k",
      "certificate":["PEM"]}]}}}]})");
  EXPECT_EQ(sanitizeImportedSidecar(x),
            parse(R"({"outbounds":[{"streamSettings":{"sockopt":{"tcpFastOpen":true},
                  "tlsSettings":{"certificates":[{"certificate":["PEM"]}]}}}]})"));
}

TEST(OutboundImport, PlatformShapeNames) {
  // With neither tag nor name the profile is named after type and server, and the fallback "Fb" is
  // not used. The port arrives as a string.
  auto p =
      outboundToProfileEx(parse(R"({"type":"socks","server":"s","server_port":"1080"})"), "Fb");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "socks s");
  EXPECT_EQ(p->port, 1080);
  // Three names compete and the remark wins. Its prefix is removed and the rest decodes to six
  // bytes of UTF-8, the three letters expected below.
  auto q = outboundToProfileEx(
      parse(R"({"type":"socks","tag":"t","name":"n","remarks":"base64:0JzQuNGA","server":"s"})"),
      "");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "Мир");
  // A port out of range becomes 0 without losing the profile, and the missing server leaves no
  // trailing space in the name.
  auto r = outboundToProfileEx(parse(R"({"type":"socks","server_port":99999})"), "Fb");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "socks");
  EXPECT_EQ(r->port, 0);
  // "direct" carries no proxy, and an object with just a tag has no type; neither gives a profile.
  EXPECT_FALSE(outboundToProfileEx(parse(R"({"type":"direct"})"), "x"));
  EXPECT_FALSE(outboundToProfileEx(parse(R"({"tag":"x"})"), "x"));
}

// A "wireguard" endpoint object pasted alone is refused at import with what to paste instead;
// the outbound form imports.
TEST(OutboundImport, WireGuardEndpointObjectIsRefused) {
  const std::string key = "YH+E4EhkYXWmjTaz0oyqpsgyJ8S1lnvyRyDwWu8/vH0=";
  struct Case {
    std::string doc;
    bool refused;
  };
  // The refused documents write their peer with "address" and "port", the accepted ones use
  // "server" and "server_port", either at the top level or inside "peers". The second case leaves
  // out the top-level "address", so the peer's spelling alone has to be enough.
  const Case cases[] = {
      {R"({"type":"wireguard","tag":"wg","address":["10.9.0.2/32"],"private_key":")" + key +
           R"(","peers":[{"address":"192.0.2.1","port":51820,"public_key":")" + key +
           R"(","allowed_ips":["0.0.0.0/0"]}]})",
       true},
      // Only the peers give it away.
      {R"({"type":"wireguard","private_key":")" + key +
           R"(","peers":[{"address":"192.0.2.1","port":51820,"public_key":")" + key +
           R"(","allowed_ips":["0.0.0.0/0"]}]})",
       true},
      {R"({"type":"wireguard","tag":"wg","local_address":["10.9.0.2/32"],"private_key":")" + key +
           R"(","server":"192.0.2.1","server_port":51820,"peer_public_key":")" + key + R"("})",
       false},
      {R"({"type":"wireguard","local_address":["10.9.0.2/32"],"private_key":")" + key +
           R"(","peers":[{"server":"192.0.2.1","server_port":51820,"public_key":")" + key +
           R"(","allowed_ips":["0.0.0.0/0"]}]})",
       false},
  };
  for (const Case& c : cases) {
    auto got = parseRawDepth(c.doc, 0);
    if (c.refused) {
      ASSERT_FALSE(got) << c.doc;
      // Comparing with the constant makes sure that the specific explanation is returned and not
      // just some import error.
      EXPECT_EQ(got.error().Message(), kErrWireGuardEndpoint);
    } else {
      ASSERT_TRUE(got) << c.doc << ": " << got.error().Message();
      ASSERT_EQ(got->profiles.size(), 1u);
      EXPECT_EQ(got->profiles.front().type, "wireguard");
    }
  }
}

TEST(ImportText, Labels) {
  const auto enc = [](std::string_view s) { return kit::text::base64::Std.Encode(s); };
  struct Case {
    std::string in, want;
  };
  // The plain names are made of base64 characters, yet must come back unchanged because they
  // decode to unreadable bytes. The control-character case is genuine base64 of valid UTF-8 and is
  // refused for its control characters alone. "base64:!!!" fails to decode and keeps its prefix,
  // and the space in the next case stops any attempt.
  const Case cases[] = {
      {"  Netherlands ", "Netherlands"},
      {"Server01", "Server01"},
      {"base64:" + enc("🇩🇪 Germany"), "🇩🇪 Germany"},
      {enc("Readable title here"), "Readable title here"},
      {enc(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x0e\x0f", 10)),
       enc(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x0e\x0f", 10))},
      {"base64:!!!", "base64:!!!"},
      {"aGVsbG8=x y", "aGVsbG8=x y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeLabel(c.in), c.want) << c.in;
}

TEST(ImportText, Base64AndDetectors) {
  EXPECT_EQ(*decodeMaybeBase64(" aGVs\nbG8 "), "hello");
  // The underscore exists only in the URL-safe alphabet, so this passes only if the decoder moves
  // on from the standard one.
  EXPECT_EQ(*decodeMaybeBase64("aGk_"), "hi?");
  // Whitespace alone compacts to nothing, which is an error and not an empty result.
  EXPECT_FALSE(decodeMaybeBase64(" \n"));
  EXPECT_TRUE(looksLikeBase64("QUJDREVGR0hJSktMTU5PUA=="));
  // Twelve characters are below the minimum of 16; the next text is long enough but holds a "!".
  EXPECT_FALSE(looksLikeBase64("QUJDREVGR0g="));
  EXPECT_FALSE(looksLikeBase64("QUJDREVGR0hJSktMTU5P!A=="));
  EXPECT_TRUE(looksLikeHTML("  <!DOCTYPE html>"));
  EXPECT_TRUE(looksLikeHTML("<div><BODY>"));
  // The 300 letters fill the prefix that is inspected, so the tag right after them is not seen.
  EXPECT_FALSE(looksLikeHTML(std::string(300, 'a') + "<body>"));
  EXPECT_FALSE(looksLikeHTML("vless://x"));
}

}  // namespace
}  // namespace app

/*
 * Runs pelorixOutboundToXray over a table of JSON texts and compares each result with the expected
 * JSON, or expects no result at all. Both sides are parsed before they are compared, so the layout
 * of the raw strings has no effect. The cases are independent of each other: the loop parses the
 * input anew for each row and shares no state between rows.
 */
#include "app/synth/outbound_convert.h"

#include <gtest/gtest.h>

#include "app/core/test_util.h"

namespace app {
namespace {

// Covers the three protocols that convert, the transports and the security forms, then the inputs
// that must give nullopt. Each row states the full outbound, so a key the converter adds by
// mistake fails the test just as a missing one does. A change in the converter's defaults, such as
// the "proxy" tag or the "auto" security of VMess, therefore shows up in several rows at once.
TEST(PelorixOutboundToXray, ConvertsEachCarriedType) {
  struct Case {
    // Used only to label failures; it has no part in the comparison.
    const char* name;
    // The platform outbound as JSON text, turned into the converter's argument by parse().
    const char* in;
    const char* want;  // nullptr: no result
  };
  // Rows with a result come first, the refused ones last. The second row shows several rules at
  // once: "VLESS" becomes "vless", the text "443" becomes the number 443, the missing tag becomes
  // "proxy", and a "utls" object without a fingerprint gives "chrome". The Trojan row tagged
  // "<nil>" also ends as "proxy", so that text counts as no tag. In the refused rows either the
  // type is not carried, as with "shadowsocks" and "socks", or the server or port is missing or
  // zero.
  const Case cases[] = {
      {"vless reality without utls",
       R"({"type":"vless","tag":"nl-1","server":"nl.example","server_port":443,"uuid":"u-1",
           "flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"",
           "reality":{"enabled":true,"public_key":"PK","short_id":"ab"}}})",
       R"({"tag":"nl-1","protocol":"vless","settings":{"vnext":[{"address":"nl.example",
           "port":443,"users":[{"id":"u-1","encryption":"none","flow":"xtls-rprx-vision"}]}]},
           "streamSettings":{"network":"tcp","security":"reality","realitySettings":
           {"serverName":"nl.example","publicKey":"PK","shortId":"ab"}}})"},
      {"vless reality with utls, untagged",
       R"({"type":"VLESS","server":"nl.example","server_port":"443","uuid":"u-1",
           "tls":{"enabled":true,"utls":{"enabled":true},
           "reality":{"enabled":true,"public_key":"PK","short_id":"ab"}}})",
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"nl.example",
           "port":443,"users":[{"id":"u-1","encryption":"none"}]}]},
           "streamSettings":{"network":"tcp","security":"reality","realitySettings":
           {"serverName":"nl.example","publicKey":"PK","shortId":"ab","fingerprint":"chrome"}}})"},
      {"reality disabled but with a public key",
       R"({"type":"vless","server":"s","server_port":1,"uuid":"u",
           "tls":{"enabled":true,"server_name":"sni","reality":{"enabled":false,"public_key":"PK"}}})",
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"s","port":1,
           "users":[{"id":"u","encryption":"none"}]}]},"streamSettings":{"network":"tcp",
           "security":"reality","realitySettings":{"serverName":"sni","publicKey":"PK","shortId":""}}})"},
      {"trojan with tls without enabled key",
       R"({"type":"trojan","tag":"<nil>","server":"t.example","server_port":8443,"password":"p",
           "tls":{}})",
       R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"t.example",
           "port":8443,"password":"p"}]},"streamSettings":{"network":"tcp","security":"tls",
           "tlsSettings":{"serverName":"t.example"}}})"},
      {"tls disabled",
       R"({"type":"trojan","server":"t","server_port":1,"password":"p",
           "tls":{"enabled":false,"server_name":"x"}})",
       R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"t","port":1,
           "password":"p"}]},"streamSettings":{"network":"tcp"}})"},
      {"tls with insecure, utls and alpn",
       R"({"type":"trojan","server":"t","server_port":1,"password":"p",
           "tls":{"enabled":true,"server_name":"sni","insecure":true,"utls":{"enabled":true},
           "alpn":["h2","http/1.1"]}})",
       R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"t","port":1,
           "password":"p"}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":
           {"serverName":"sni","allowInsecure":true,"fingerprint":"","alpn":["h2","http/1.1"]}}})"},
      {"vmess defaults over ws",
       R"({"type":"vmess","server":"v","server_port":80,"uuid":"u",
           "transport":{"type":"ws","path":"/ws","headers":{"Host":"h.example"}}})",
       R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"v","port":80,
           "users":[{"id":"u","security":"auto","alterId":0}]}]},"streamSettings":
           {"network":"ws","wsSettings":{"path":"/ws","headers":{"Host":"h.example"}}}})"},
      {"vmess over grpc with security",
       R"({"type":"vmess","server":"v","server_port":443,"uuid":"u","security":"aes-128-gcm",
           "alter_id":2,"transport":{"type":"grpc","service_name":"svc"}})",
       R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"v","port":443,
           "users":[{"id":"u","security":"aes-128-gcm","alterId":2}]}]},"streamSettings":
           {"network":"grpc","grpcSettings":{"serviceName":"svc"}}})"},
      {"vless over httpupgrade",
       R"({"type":"vless","server":"s","server_port":443,"uuid":"u",
           "transport":{"type":"httpupgrade","path":"/up","host":"cdn.example"}})",
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"s","port":443,
           "users":[{"id":"u","encryption":"none"}]}]},"streamSettings":{"network":"httpupgrade",
           "httpupgradeSettings":{"path":"/up","host":"cdn.example"}}})"},
      {"vless over h2 keeps the host list and the path",
       R"({"type":"vless","server":"s","server_port":443,"uuid":"u",
           "transport":{"type":"http","host":["a.example","b.example"],"path":"/h"},
           "tls":{"enabled":true,"server_name":"a.example"}})",
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"s","port":443,
           "users":[{"id":"u","encryption":"none"}]}]},"streamSettings":{"network":"http",
           "httpSettings":{"host":["a.example","b.example"],"path":"/h"},"security":"tls",
           "tlsSettings":{"serverName":"a.example"}}})"},
      {"vmess over h2 with one host as text",
       R"({"type":"vmess","server":"v","server_port":80,"uuid":"u",
           "transport":{"type":"HTTP","host":"h.example"}})",
       R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"v","port":80,
           "users":[{"id":"u","security":"auto","alterId":0}]}]},"streamSettings":
           {"network":"http","httpSettings":{"host":["h.example"]}}})"},
      {"h2 without host or path",
       R"({"type":"trojan","server":"t","server_port":1,"password":"p",
           "transport":{"type":"http","host":[]}})",
       R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"t","port":1,
           "password":"p"}]},"streamSettings":{"network":"http","httpSettings":{}}})"},
      {"quic transport stays tcp",
       R"({"type":"vless","server":"s","server_port":443,"uuid":"u",
           "transport":{"type":"quic"}})",
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"s","port":443,
           "users":[{"id":"u","encryption":"none"}]}]},"streamSettings":{"network":"tcp"}})"},
      {"shadowsocks", R"({"type":"shadowsocks","server":"s","server_port":8388})", nullptr},
      {"hysteria2", R"({"type":"hysteria2","server":"s","server_port":443})", nullptr},
      {"socks", R"({"type":"socks","server":"s","server_port":1080})", nullptr},
      {"http", R"({"type":"http","server":"s","server_port":8080})", nullptr},
      {"vless port 0", R"({"type":"vless","server":"s","server_port":0,"uuid":"u"})", nullptr},
      {"vless without port", R"({"type":"vless","server":"s","uuid":"u"})", nullptr},
      {"vless without server", R"({"type":"vless","server_port":443,"uuid":"u"})", nullptr},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure inside this pass of the loop; without it the shared line
    // number would not tell which row failed.
    SCOPED_TRACE(c.name);
    auto got = pelorixOutboundToXray(parse(c.in));
    if (!c.want) {
      // The text after << is evaluated only when the check fails, which means a result exists, so
      // reading through "got" is valid there.
      EXPECT_FALSE(got.has_value()) << got->dump();
      // A refused row has no expected text, so it must not reach the parse of c.want below.
      continue;
    }
    // The next check reads through "got", so an absent result has to stop here. ASSERT leaves the
    // whole test, so the rows after a failing one are not run, whereas a plain mismatch below lets
    // the loop go on.
    ASSERT_TRUE(got.has_value());
    // Compares JSON values, so the order of object keys does not matter, but the order inside
    // arrays such as "alpn" and "host" does. On a mismatch the actual outbound is printed.
    EXPECT_EQ(*got, parse(c.want)) << got->dump();
  }
}

}  // namespace
}  // namespace app

/*
 * Checks the Clash importer mostly by comparing whole outbound JSON objects, so an extra field
 * fails just like a missing or wrong one. Some tests run a complete document through
 * parseClashYAML, while others hand small inputs straight to clashItem, parseFlowPairs or
 * parseClashFlowLine. Block and flow spellings of the same items are held against each other or
 * against the same expected object. The tests share no state and can run in any order.
 */
#include "app/import/clash_import.h"

#include <gtest/gtest.h>

#include "app/core/loose.h"
#include "app/core/test_util.h"

namespace app {
namespace {

// The same two items, written as blocks and as flow items, must give equal outbounds. The group
// after "proxy-groups:" names a server too, so the count of two also shows that reading stopped
// there.
TEST(ClashImport, BlockAndFlowFormsAgree) {
  const std::string block =
      "proxies:\n"
      "  - name: T\n"
      "    type: trojan\n"
      "    server: t.example.net\n"
      "    port: 443\n"
      "    password: 'pw'\n"
      "    sni: \"s.example.net\"\n"
      "  - name: R\n"
      "    type: vless\n"
      "    server: r.example.net\n"
      "    port: 443\n"
      "    uuid: u\n"
      "    reality-opts:\n"
      "      public-key: PK\n"
      "      short-id: SID\n"
      "proxy-groups:\n"
      "  - name: G\n"
      "    type: select\n"
      "    server: not.read\n";
  // Here parseClashFlowLine lifts the keys of "reality-opts" up to the item, whereas in the block
  // form the Walker does so line by line.
  const std::string flow =
      "proxies:\n"
      "  - {name: T, type: trojan, server: t.example.net, port: 443, password: 'pw', "
      "sni: \"s.example.net\"}\n"
      "  - {name: R, type: vless, server: r.example.net, port: 443, uuid: u, "
      "reality-opts: {public-key: PK, short-id: SID}}\n";
  auto a = parseClashYAML(block);
  auto b = parseClashYAML(flow);
  // Both results are dereferenced below, so a failure has to stop the test here.
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->profiles.size(), 2u);
  ASSERT_EQ(b->profiles.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Outbound and name are compared separately because a profile also carries an id from newID,
    // which plays no part in the agreement.
    EXPECT_EQ(*a->profiles[i].outbound, *b->profiles[i].outbound);
    EXPECT_EQ(a->profiles[i].name, b->profiles[i].name);
  }
  // Agreement alone would also hold for two equally wrong results, so one side is compared with
  // literal JSON. The quotes around the password and the sni must be gone.
  EXPECT_EQ(*a->profiles[0].outbound,
            parse(R"({"type":"trojan","tag":"T","server":"t.example.net","server_port":443,
                  "password":"pw","tls":{"enabled":true,"server_name":"s.example.net"}})"));
  // The item has no "tls" key: its public key turns TLS on, and server_name falls back to the
  // server.
  EXPECT_EQ(
      *a->profiles[1].outbound,
      parse(R"({"type":"vless","tag":"R","server":"r.example.net","server_port":443,"uuid":"u",
                  "tls":{"enabled":true,"server_name":"r.example.net",
                         "reality":{"enabled":true,"public_key":"PK","short_id":"SID"}}})"));
}

// The items stand in column 0, the same as top-level keys. "- name: X" looks like another item of
// the list and stays out because "rules:" has already ended the reading.
TEST(ClashImport, NestedKeysAndLaterSections) {
  // Nested keys never overwrite the item's own; a nested list does not start an item; the
  // section ends at the next top-level key.
  const std::string doc =
      "proxies:\n"
      "- name: SS\n"
      "  type: ss\n"
      "  server: 2001:db8::1\n"
      "  port: 8388 # comment\n"
      "  cipher: aes-256-gcm\n"
      "  password: own\n"
      "  plugin-opts:\n"
      "    password: nested\n"
      "    server: nested.example.net\n"
      "  alpn:\n"
      "  - h2\n"
      "  - name: not an item\n"
      "rules:\n"
      "- name: X\n"
      "  type: socks5\n"
      "  server: r.example.net\n";
  auto r = parseClashYAML(doc);
  ASSERT_TRUE(r) << r.error().Message();
  // The dashes under "alpn" are in column 2 while the first item set the list's indent to 0, so "-
  // name: not an item" neither adds a profile nor renames this one.
  ASSERT_EQ(r->profiles.size(), 1u);
  // The port is 0 because "8388 # comment" as a whole is not a number; text after the value is not
  // cut off.
  EXPECT_EQ(*r->profiles[0].outbound,
            parse(R"({"type":"shadowsocks","tag":"SS","server":"2001:db8::1","server_port":0,
                  "method":"aes-256-gcm","password":"own"})"));
}

// Gives clashItem ready-made maps, without the line reader. The cases cover types in mixed case,
// the name falling back to the server, alternative keys such as "id" for "uuid" and "auth" for
// "password", ports that become 0, and both error texts.
TEST(ClashImport, ItemsAndErrors) {
  struct Case {
    ClashItem item;
    std::string want;  // outbound JSON, or "error:<text>"
  };
  const Case cases[] = {
      {{{"type", "SOCKS5"}, {"server", "s"}, {"port", "1080"}},
       R"({"type":"socks","tag":"s","server":"s","server_port":1080,"username":"","password":""})"},
      {{{"name", "V"}, {"type", "vmess"}, {"server", "v"}, {"port", "443"}, {"id", "u"}},
       R"({"type":"vmess","tag":"V","server":"v","server_port":443,"uuid":"u","security":"auto"})"},
      {{{"name", "H"}, {"type", "hysteria2"}, {"server", "h"}, {"port", "x"}, {"auth", "a"}},
       R"({"type":"hysteria2","tag":"H","server":"h","server_port":0,"password":"a",
           "tls":{"enabled":true,"server_name":"h"}})"},
      {{{"name", "L"},
        {"type", "vless"},
        {"server", "l"},
        {"port", "1"},
        {"uuid", "u"},
        {"tls", "true"},
        {"sni", "s"},
        {"client-fingerprint", "chrome"}},
       R"({"type":"vless","tag":"L","server":"l","server_port":1,"uuid":"u",
           "tls":{"enabled":true,"server_name":"s","utls":{"enabled":true,"fingerprint":"chrome"}}})"},
      {{{"type", "socks5"}, {"server", "s"}, {"port", "70000"}},
       R"({"type":"socks","tag":"s","server":"s","server_port":0,"username":"","password":""})"},
      {{{"name", "Y"}, {"type", "hysteria"}, {"server", "y"}, {"port", "9"}, {"auth-str", "a"}},
       R"({"type":"hysteria","tag":"Y","server":"y","server_port":9,"auth_str":"a",
           "tls":{"enabled":true,"server_name":"y"}})"},
      {{{"name", "T"},
        {"type", "TUIC"},
        {"server", "t"},
        {"port", "8443"},
        {"uuid", "u"},
        {"password", "p"},
        {"sni", "s"}},
       R"({"type":"tuic","tag":"T","server":"t","server_port":8443,"uuid":"u","password":"p",
           "tls":{"enabled":true,"server_name":"s"}})"},
      {{{"name", "W"}, {"type", "WireGuard"}, {"server", "w"}}, "error:clash type wireguard"},
      {{{"name", "N"}, {"type", "ss"}}, "error:bad clash item"},
      {{{"server", "x"}}, "error:bad clash item"},
  };
  for (const auto& c : cases) {
    auto p = clashItem(c.item);
    if (c.want.starts_with("error:")) {
      ASSERT_FALSE(p);
      // Six is the length of "error:"; the rest is the exact message. The type appears in lower
      // case there, so "WireGuard" is reported as "clash type wireguard".
      EXPECT_EQ(p.error().Message(), c.want.substr(6));
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(*p->outbound, parse(c.want)) << p->outbound->dump();
  }
}

// The transport options of an item, in block form, in flow form and mixed, become the same
// transport object a share link gives; a switch that skips certificate checks stays unread.
TEST(ClashImport, Transports) {
  struct Case {
    std::string doc;
    std::string transport;  // empty: none
    std::string tls;        // empty: none
  };
  // The two ws documents reach one object by different routes: the block form through the key
  // "ws-opts.headers.Host", the flow form by opening the braces of "ws-opts" and then of
  // "headers". In the h2 block the two hosts are joined with a comma and come back as an array,
  // and the "path" line after them closes "host" and belongs to "h2-opts" again.
  const Case cases[] = {
      {"proxies:\n"
       "  - name: W\n"
       "    type: vmess\n"
       "    server: w.example.net\n"
       "    port: 443\n"
       "    uuid: u\n"
       "    tls: true\n"
       "    servername: s.example.net\n"
       "    skip-cert-verify: true\n"
       "    network: ws\n"
       "    ws-opts:\n"
       "      path: \"/ws?ed=2048\"\n"
       "      headers:\n"
       "        Host: cdn.example.net\n",
       R"({"type":"ws","path":"/ws?ed=2048","headers":{"Host":"cdn.example.net"}})",
       R"({"enabled":true,"server_name":"s.example.net"})"},
      {"proxies:\n"
       "  - {name: W, type: vmess, server: w.example.net, port: 443, uuid: u, tls: true, "
       "servername: s.example.net, skip-cert-verify: true, network: ws, "
       "ws-opts: {path: \"/ws?ed=2048\", headers: {Host: cdn.example.net}}}\n",
       R"({"type":"ws","path":"/ws?ed=2048","headers":{"Host":"cdn.example.net"}})",
       R"({"enabled":true,"server_name":"s.example.net"})"},
      {"proxies:\n"
       "  - name: T\n"
       "    type: trojan\n"
       "    server: t.example.net\n"
       "    port: 443\n"
       "    password: pw\n"
       "    network: grpc\n"
       "    grpc-opts:\n"
       "      grpc-service-name: svc\n",
       R"({"type":"grpc","service_name":"svc"})",
       R"({"enabled":true,"server_name":"t.example.net"})"},
      {"proxies:\n"
       "  - name: V\n"
       "    type: vless\n"
       "    server: v.example.net\n"
       "    port: 443\n"
       "    uuid: u\n"
       "    network: h2\n"
       "    h2-opts:\n"
       "      host:\n"
       "        - a.example.net\n"
       "        - b.example.net\n"
       "      path: /h\n",
       R"({"type":"http","host":["a.example.net","b.example.net"],"path":"/h"})", ""},
      {"proxies:\n"
       "  - {name: V, type: vless, server: v.example.net, port: 443, uuid: u, network: h2, "
       "h2-opts: {host: [a.example.net, 'b.example.net'], path: /h}}\n",
       R"({"type":"http","host":["a.example.net","b.example.net"],"path":"/h"})", ""},
      // Block section with a flow value inside; a path of another section is not taken.
      {"proxies:\n"
       "  - name: T\n"
       "    type: trojan\n"
       "    server: t.example.net\n"
       "    port: 443\n"
       "    password: pw\n"
       "    network: ws\n"
       "    plugin-opts:\n"
       "      path: /other\n"
       "    ws-opts:\n"
       "      headers: {Host: h.example.net}\n",
       R"({"type":"ws","headers":{"Host":"h.example.net"}})",
       R"({"enabled":true,"server_name":"t.example.net"})"},
      {"proxies:\n"
       "  - {name: T, type: trojan, server: t.example.net, port: 443, password: pw, network: "
       "tcp}\n",
       "", R"({"enabled":true,"server_name":"t.example.net"})"},
      // Shadowsocks has no transport of this kind.
      {"proxies:\n"
       "  - {name: S, type: ss, server: s.example.net, port: 1, cipher: aes-128-gcm, password: p, "
       "network: ws, ws-opts: {path: /p}}\n",
       "", ""},
  };
  for (const auto& c : cases) {
    // Adds the document to failure messages, as the cases share the assertions below.
    SCOPED_TRACE(c.doc);
    auto r = parseClashYAML(c.doc);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->profiles.size(), 1u);
    // Refers into r, so it is valid until the end of this pass of the loop.
    const Json& ob = *r->profiles[0].outbound;
    if (c.transport.empty()) {
      // Absence is checked by key, so even an empty transport object would fail.
      EXPECT_FALSE(ob.contains("transport")) << ob.dump();
    } else {
      // A missing key yields null here, so a lost transport is reported as a mismatch instead of
      // throwing.
      EXPECT_EQ(ob.value("transport", Json()), parse(c.transport)) << ob.dump();
    }
    if (c.tls.empty()) {
      EXPECT_FALSE(ob.contains("tls")) << ob.dump();
    } else {
      EXPECT_EQ(ob.value("tls", Json()), parse(c.tls)) << ob.dump();
    }
  }
}

TEST(ClashImport, FlowPairs) {
  // Each piece holds one case: a comma inside quotes, a quoted key, colons inside brackets, a
  // nested map, a piece without a colon, and a last key without a value.
  auto m = parseFlowPairs(R"( name: "a, b", 'q': x, server: [::1], o: {k: v, k2: v2}, bare, e: )");
  EXPECT_EQ(m["name"], "a, b");
  // Keys keep their quotes, while values lose theirs.
  EXPECT_EQ(m["'q'"], "x");
  EXPECT_EQ(m["server"], "[::1]");
  EXPECT_EQ(m["o"], "{k: v, k2: v2}");
  EXPECT_EQ(m["e"], "");
  // Indexing would insert the missing key, so absence is asked for with contains.
  EXPECT_FALSE(m.contains("bare"));
  EXPECT_TRUE(parseClashFlowLine("no braces").empty());
}

// The messages come from different stages. "hello" fails the first search for "proxies:" or
// "type:", while "type: vless" passes it and then gives no item, because no "proxies:" line opens
// a list.
TEST(ClashImport, DocumentErrors) {
  EXPECT_EQ(parseClashYAML("hello").error().Message(), "not clash");
  EXPECT_EQ(parseClashYAML("type: vless\n").error().Message(), "no clash proxies");
  // A quoted key is not recognised.
  EXPECT_EQ(parseClashYAML("proxies:\n  - {\"name\": a, \"type\": ss, \"server\": s}\n")
                .error()
                .Message(),
            "no clash proxies");
}

}  // namespace
}  // namespace app

// Every scheme of a share link and every proxy type of a Clash list or outbound document either
// imports, whether or not this build can connect with it (what it cannot carry is described as
// such in the list), or is counted as skipped: none is dropped without a word.
#include <gtest/gtest.h>

#include "app/core/fake_engine.h"
#include "app/import/import.h"
#include "app/probe/pinger.h"

namespace app {
namespace {

enum class Fate { kCarried, kUncarried, kSkipped };

struct SchemeCase {
  std::string entry;  // a link, a Clash item in flow form, or an outbound object
  std::string type;   // the profile's type; empty for skipped entries
  Fate fate;
};

std::string uncarriedDescription(const std::string& type) {
  return "Протокол «" + type + "» не поддерживается этой версией программы";
}

// The imported cases arrive in order, each with its description; the others are counted.
void expectImported(const std::vector<SchemeCase>& cases, const std::string& text) {
  auto got = parseRawDepth(text, 0);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<const SchemeCase*> imported;
  int skipped = 0;
  for (const auto& c : cases) {
    if (c.fate == Fate::kSkipped) {
      ++skipped;
    } else {
      imported.push_back(&c);
    }
  }
  EXPECT_EQ(got->skipped, skipped);
  ASSERT_EQ(got->profiles.size(), imported.size());
  FakeEngine eng;
  for (size_t i = 0; i < imported.size(); ++i) {
    const auto& c = *imported[i];
    const Profile& p = got->profiles[i];
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(p.type, c.type);
    if (c.fate == Fate::kCarried) {
      EXPECT_EQ(p.description, "");
      continue;
    }
    EXPECT_EQ(p.description, uncarriedDescription(c.type));
    // Measuring one is refused with the same words before anything starts.
    auto [ms, err] = urlTestProfile(eng, p, "http://127.0.0.1/generate_204");
    EXPECT_EQ(ms, -1);
    EXPECT_EQ(err.Message(), uncarriedDescription(c.type));
  }
  for (const auto& call : eng.Calls()) EXPECT_FALSE(call.starts_with("ProfileTest")) << call;
}

std::string linkList(const std::vector<SchemeCase>& cases) {
  std::string text;
  for (const auto& c : cases) text += c.entry + "\n";
  return text;
}

TEST(ImportSchemes, EveryLinkSchemeImportsWithItsDescriptionOrIsCounted) {
  const std::vector<SchemeCase> cases = {
      {"vless://uid@a.example.net:443?security=tls#A", "vless", Fate::kCarried},
      {"vmess://eyJhZGQiOiJiLmV4YW1wbGUubmV0IiwiaWQiOiJ1IiwicHMiOiJCIn0=", "vmess", Fate::kCarried},
      {"trojan://pw@c.example.net:443#C", "trojan", Fate::kCarried},
      {"ss://aes-128-gcm:pw@d.example.net:8388#D", "shadowsocks", Fate::kCarried},
      {"socks://e.example.net:1080#E", "socks", Fate::kCarried},
      {"socks5://f.example.net:1080#F", "socks", Fate::kCarried},
      {"http://u:p@g.example.net:8080#G", "http", Fate::kCarried},
      {"https://u:p@h.example.net#H", "http", Fate::kCarried},
      {"hy2://pw@i.example.net:443#I", "hysteria2", Fate::kUncarried},
      {"hysteria2://pw@j.example.net:443#J", "hysteria2", Fate::kUncarried},
      {"hysteria://k.example.net:443?auth=pw#K", "hysteria", Fate::kUncarried},
      {"tuic://uid:pw@l.example.net:443#L", "tuic", Fate::kUncarried},
      // Schemes this program does not read, and links it cannot read.
      {"anytls://pw@m.example.net:443#M", "", Fate::kSkipped},
      {"olcrtc://n.example.net#N", "", Fate::kSkipped},
      {"ssr://bi5leGFtcGxlLm5ldDo0NDM", "", Fate::kSkipped},
      {"wireguard://key@o.example.net:51820#O", "", Fate::kSkipped},
      {"VLESS+WS://uid@p.example.net#P", "", Fate::kSkipped},
      {"vmess://not-base64-json", "", Fate::kSkipped},
      {"ss://%%%", "", Fate::kSkipped},
  };
  expectImported(cases, linkList(cases));
  // Lines that name no server are neither imported nor counted.
  expectImported(cases, linkList(cases) +
                            "# anytls://pw@q.example.net:443\n"
                            "https://example.net/help\n"
                            "a line of words\n");
  // A repeated link is one entry, imported or skipped once.
  expectImported(cases, linkList(cases) + linkList(cases));
}

// Five links of which two (Hysteria, TUIC) were once dropped: all five arrive.
TEST(ImportSchemes, FiveLinksGiveFiveServers) {
  const std::vector<SchemeCase> cases = {
      {"vless://uid@a.example.net:443#A", "vless", Fate::kCarried},
      {"trojan://pw@b.example.net:443#B", "trojan", Fate::kCarried},
      {"hy2://pw@c.example.net:443#C", "hysteria2", Fate::kUncarried},
      {"hysteria://d.example.net:443?auth=pw#D", "hysteria", Fate::kUncarried},
      {"tuic://uid:pw@e.example.net:443#E", "tuic", Fate::kUncarried},
  };
  expectImported(cases, linkList(cases));
}

TEST(ImportSchemes, EveryClashTypeImportsWithItsDescriptionOrIsCounted) {
  const std::vector<SchemeCase> cases = {
      {"{name: A, type: ss, server: a.example.net, port: 8388, cipher: aes-128-gcm, "
       "password: pw}",
       "shadowsocks", Fate::kCarried},
      {"{name: B, type: shadowsocks, server: b.example.net, port: 8388, cipher: aes-128-gcm, "
       "password: pw}",
       "shadowsocks", Fate::kCarried},
      {"{name: C, type: socks5, server: c.example.net, port: 1080}", "socks", Fate::kCarried},
      {"{name: D, type: socks, server: d.example.net, port: 1080}", "socks", Fate::kCarried},
      {"{name: E, type: vless, server: e.example.net, port: 443, uuid: u, tls: true}", "vless",
       Fate::kCarried},
      {"{name: F, type: vmess, server: f.example.net, port: 443, uuid: u}", "vmess",
       Fate::kCarried},
      {"{name: G, type: trojan, server: g.example.net, port: 443, password: pw}", "trojan",
       Fate::kCarried},
      {"{name: H, type: hysteria2, server: h.example.net, port: 443, password: pw}", "hysteria2",
       Fate::kUncarried},
      {"{name: I, type: hysteria, server: i.example.net, port: 443, auth-str: pw}", "hysteria",
       Fate::kUncarried},
      {"{name: J, type: tuic, server: j.example.net, port: 443, uuid: u, password: pw}", "tuic",
       Fate::kUncarried},
      // Types this program does not read, and an item without a type.
      {"{name: K, type: wireguard, server: k.example.net, port: 51820}", "", Fate::kSkipped},
      {"{name: L, type: anytls, server: l.example.net, port: 443, password: pw}", "",
       Fate::kSkipped},
      {"{name: M, type: http, server: m.example.net, port: 8080}", "", Fate::kSkipped},
      {"{name: N, type: ssr, server: n.example.net, port: 443}", "", Fate::kSkipped},
      {"{name: O, type: snell, server: o.example.net, port: 443}", "", Fate::kSkipped},
      {"{name: P, type: olcrtc, server: p.example.net, port: 443}", "", Fate::kSkipped},
      {"{name: Q, server: q.example.net, port: 443}", "", Fate::kSkipped},
  };
  std::string text = "proxies:\n";
  for (const auto& c : cases) text += "  - " + c.entry + "\n";
  expectImported(cases, text);
  // Block items are counted as flow items are; a group's list of names is no server.
  text =
      "proxy-groups:\n  - name: G\n    type: select\n    proxies:\n      - A\n      - K\n"
      "proxies:\n";
  for (const auto& c : cases) {
    std::string item = c.entry.substr(1, c.entry.size() - 2);
    for (size_t at; (at = item.find(", ")) != std::string::npos;) item.replace(at, 2, "\n    ");
    text += "  - " + item + "\n";
  }
  expectImported(cases, text);
}

TEST(ImportSchemes, EveryOutboundTypeImportsWithItsDescriptionOrIsCounted) {
  auto document = [](const std::vector<SchemeCase>& cases, std::string_view serverless) {
    std::string list;
    for (const auto& c : cases) list += c.entry + ",";
    return R"({"outbounds":[)" + list + std::string(serverless) + "]}";
  };
  // The platform's own shape: every type imports. Outbounds that carry no server are neither
  // imported nor counted.
  const std::vector<SchemeCase> platform = {
      {R"({"type":"vless","tag":"A","server":"a.example.net","server_port":443,"uuid":"u"})",
       "vless", Fate::kCarried},
      {R"({"type":"anytls","tag":"B","server":"b.example.net","server_port":443,"password":"p"})",
       "anytls", Fate::kCarried},
      {R"({"type":"tuic","tag":"C","server":"c.example.net","server_port":443,"uuid":"u"})", "tuic",
       Fate::kUncarried},
      {R"({"type":"olcrtc","tag":"D","server":"d.example.net","server_port":443})", "olcrtc",
       Fate::kUncarried},
  };
  expectImported(platform, document(platform, R"({"type":"direct","tag":"direct"})"));
  // The sidecar's shape: protocols the importer does not read are counted.
  const std::vector<SchemeCase> sidecar = {
      {R"({"protocol":"trojan","tag":"E","settings":{"servers":[{"address":"e.example.net",)"
       R"("port":443,"password":"p"}]}})",
       "trojan", Fate::kCarried},
      {R"({"protocol":"socks","tag":"F","settings":{"servers":[{"address":"f.example.net"}]}})", "",
       Fate::kSkipped},
      {R"({"protocol":"wireguard","tag":"G","settings":{"peers":[]}})", "", Fate::kSkipped},
  };
  expectImported(sidecar, document(sidecar, R"({"protocol":"freedom","tag":"direct"})"));
  // Share links inside a JSON list count as in a link list.
  expectImported({{"trojan://pw@c.example.net:443#C", "trojan", Fate::kCarried},
                  {"anytls://pw@m.example.net:443#M", "", Fate::kSkipped}},
                 R"(["trojan://pw@c.example.net:443#C","anytls://pw@m.example.net:443#M"])");
}

// Nothing but entries to skip: the import fails and says how many there were.
TEST(ImportSchemes, OnlySkippedEntriesFailWithTheirNumber) {
  for (const std::string text : {
           "anytls://pw@m.example.net:443#M\nolcrtc://n.example.net#N\n",
           "proxies:\n  - {name: K, type: wireguard, server: k.example.net}\n"
           "  - {name: L, type: anytls, server: l.example.net}\n",
           R"({"outbounds":[{"protocol":"socks","settings":{"servers":[{"address":"f"}]}},)"
           R"({"protocol":"wireguard","settings":{}}]})",
           "<html><body><a href=\"anytls://pw@m.example.net:443\">a</a> "
           "olcrtc://n.example.net</body></html>",
       }) {
    SCOPED_TRACE(text);
    auto got = parseRawDepth(text, 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "ни один сервер не добавлен, пропущено: 2");
  }
}

}  // namespace
}  // namespace app

// Every scheme of a share link and every proxy type of a Clash list that the importer reads
// imports, whether or not this build can connect with it: what it cannot carry is described as
// such in the list, never dropped without a word.
#include <gtest/gtest.h>

#include "app/core/fake_engine.h"
#include "app/import/import.h"
#include "app/probe/pinger.h"

namespace app {
namespace {

struct SchemeCase {
  std::string entry;  // a link, or a Clash item in flow form
  std::string type;   // the profile's type
  bool carried;
};

std::string uncarriedDescription(const std::string& type) {
  return "Протокол «" + type + "» не поддерживается этой версией программы";
}

void expectImported(const std::vector<SchemeCase>& cases, const std::string& text) {
  auto got = parseRawDepth(text, 0);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), cases.size());
  FakeEngine eng;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Profile& p = (*got)[i];
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(p.type, c.type);
    if (c.carried) {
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

TEST(ImportSchemes, EveryLinkSchemeImportsWithItsDescription) {
  const std::vector<SchemeCase> cases = {
      {"vless://uid@a.example.net:443?security=tls#A", "vless", true},
      {"vmess://eyJhZGQiOiJiLmV4YW1wbGUubmV0IiwiaWQiOiJ1IiwicHMiOiJCIn0=", "vmess", true},
      {"trojan://pw@c.example.net:443#C", "trojan", true},
      {"ss://aes-128-gcm:pw@d.example.net:8388#D", "shadowsocks", true},
      {"socks://e.example.net:1080#E", "socks", true},
      {"socks5://f.example.net:1080#F", "socks", true},
      {"http://u:p@g.example.net:8080#G", "http", true},
      {"https://u:p@h.example.net#H", "http", true},
      {"hy2://pw@i.example.net:443#I", "hysteria2", false},
      {"hysteria2://pw@j.example.net:443#J", "hysteria2", false},
      {"hysteria://k.example.net:443?auth=pw#K", "hysteria", false},
      {"tuic://uid:pw@l.example.net:443#L", "tuic", false},
  };
  std::string text;
  for (const auto& c : cases) text += c.entry + "\n";
  expectImported(cases, text);
}

// Five links of which two (Hysteria, TUIC) were once dropped: all five arrive.
TEST(ImportSchemes, FiveLinksGiveFiveServers) {
  const std::vector<SchemeCase> cases = {
      {"vless://uid@a.example.net:443#A", "vless", true},
      {"trojan://pw@b.example.net:443#B", "trojan", true},
      {"hy2://pw@c.example.net:443#C", "hysteria2", false},
      {"hysteria://d.example.net:443?auth=pw#D", "hysteria", false},
      {"tuic://uid:pw@e.example.net:443#E", "tuic", false},
  };
  std::string text;
  for (const auto& c : cases) text += c.entry + "\n";
  expectImported(cases, text);
}

TEST(ImportSchemes, EveryClashTypeImportsWithItsDescription) {
  const std::vector<SchemeCase> cases = {
      {"{name: A, type: ss, server: a.example.net, port: 8388, cipher: aes-128-gcm, "
       "password: pw}",
       "shadowsocks", true},
      {"{name: B, type: shadowsocks, server: b.example.net, port: 8388, cipher: aes-128-gcm, "
       "password: pw}",
       "shadowsocks", true},
      {"{name: C, type: socks5, server: c.example.net, port: 1080}", "socks", true},
      {"{name: D, type: socks, server: d.example.net, port: 1080}", "socks", true},
      {"{name: E, type: vless, server: e.example.net, port: 443, uuid: u, tls: true}", "vless",
       true},
      {"{name: F, type: vmess, server: f.example.net, port: 443, uuid: u}", "vmess", true},
      {"{name: G, type: trojan, server: g.example.net, port: 443, password: pw}", "trojan", true},
      {"{name: H, type: hysteria2, server: h.example.net, port: 443, password: pw}", "hysteria2",
       false},
      {"{name: I, type: hysteria, server: i.example.net, port: 443, auth-str: pw}", "hysteria",
       false},
      {"{name: J, type: tuic, server: j.example.net, port: 443, uuid: u, password: pw}", "tuic",
       false},
  };
  std::string text = "proxies:\n";
  for (const auto& c : cases) text += "  - " + c.entry + "\n";
  expectImported(cases, text);
}

}  // namespace
}  // namespace app

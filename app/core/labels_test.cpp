/*
 * Checks the labels, flag splitting and clipping through tables and single cases, and also how
 * xrayProxyOutbounds picks the entries that sidecar labels are built from. The helpers platform
 * and sidecar build profiles that fill just one of the two sources profileLabel reads, so each
 * case exercises one path.
 */
#include "app/core/labels.h"

#include <gtest/gtest.h>

#include "app/import/xray_outbounds.h"

namespace app {
namespace {

// A null outbound leaves the optional unset, which differs from an empty object. Otherwise the
// text must be valid JSON, because the read result is dereferenced directly.
Profile platform(const char* type, const char* outbound) {
  Profile p;
  p.type = type;
  if (outbound) p.outbound = *kit::json::Read(outbound);
  return p;
}

Profile sidecar(const char* type, const char* xray) {
  Profile p;
  p.type = type;
  p.xrayJson = xray;
  return p;
}

// The expected texts pin the defaults as well as the values read: "tcp" and "none" fill gaps,
// "raw" shows as "tcp", and an unreadable sidecar still gives the type with "json". The text
// "true" in tls.enabled does not count as enabled, as isTrue accepts a boolean alone.
TEST(ProfileLabel, Table) {
  struct {
    const char* name;
    Profile p;
    const char* want;
  } cases[] = {
      {"vless ws tls",
       platform("vless", R"({"type":"vless","transport":{"type":"ws"},"tls":{"enabled":true}})"),
       "vless | ws | tls"},
      {"vless reality",
       platform("vless", R"({"type":"vless","tls":{"enabled":true,"reality":{"enabled":true}}})"),
       "vless | tcp | reality"},
      {"hysteria2 without tls", platform("hysteria2", R"({"type":"hysteria2"})"),
       "hysteria2 | quic | tls"},
      {"tuic", platform("tuic", R"({"type":"tuic"})"), "tuic | quic | tls"},
      {"wireguard", platform("wireguard", R"({"type":"wireguard"})"), "wireguard | udp | noise"},
      {"shadowsocks method",
       platform("shadowsocks", R"({"type":"shadowsocks","method":"chacha20-ietf-poly1305"})"),
       "shadowsocks | tcp | chacha20-ietf-poly1305"},
      {"shadowsocks no method", platform("shadowsocks", R"({"type":"shadowsocks"})"),
       "shadowsocks | tcp | none"},
      {"tls enabled as text", platform("trojan", R"({"type":"trojan","tls":{"enabled":"true"}})"),
       "trojan | tcp | none"},
      {"type from the profile", platform("VMess", R"({"transport":{"type":"GRPC"}})"),
       "vmess | grpc | none"},
      {"transport without type", platform("vless", R"({"transport":{}})"), "vless | tcp | none"},
      {"nothing at all", platform("", nullptr), "tcp | none"},
      {"sidecar raw reality",
       sidecar("vless", R"({"outbounds":[{"protocol":"freedom","tag":"direct"},
          {"protocol":"vless","streamSettings":{"network":"raw","security":"reality"}}]})"),
       "vless | tcp | reality | json"},
      {"sidecar without streamSettings",
       sidecar("vless", R"({"outbounds":[{"protocol":"vless"}]})"), "vless | tcp | none | json"},
      {"sidecar ws tls", sidecar("vmess", R"({"outbounds":[{"protocol":"VMess",
          "streamSettings":{"network":"WS","security":"TLS"}}]})"),
       "vmess | ws | tls | json"},
      {"sidecar not json", sidecar("vless", "not json"), "vless | json"},
      {"sidecar without proxy", sidecar("vless", R"({"outbounds":[{"protocol":"freedom"}]})"),
       "vless | json"},
      {"sidecar in platform format",
       sidecar("trojan", R"({"outbounds":[{"type":"direct"},{"type":"trojan"}]})"),
       "trojan | tcp | none | json"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, since all rows share the same EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(profileLabel(c.p), c.want);
  }
}

// The sidecar here is not empty but blank, so this fails if profileLabel stops trimming before its
// test.
TEST(ProfileLabel, BlankSidecarTextUsesThePlatformOutbound) {
  Profile p = platform("vless", R"({"type":"vless"})");
  p.xrayJson = "  \n";
  EXPECT_EQ(profileLabel(p), "vless | tcp | none");
}

// Of five entries two remain. The "type" entry gives way because entries with a protocol exist,
// blackhole is a skipped kind, and "junk" is not an object. "Protocol" with a capital still
// counts.
TEST(XrayProxyOutbounds, ProtocolEntriesWinOverTypeEntries) {
  Json doc = *kit::json::Read(R"({"outbounds":[{"type":"vless"},{"protocol":"blackhole"},
      {"Protocol":"trojan"},"junk",{"protocol":"vmess"}]})");
  auto got = xrayProxyOutbounds(doc);
  // ASSERT ends the test on a wrong count, so the indexing below does not run past a shorter list.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(asString(got[0]->at("Protocol")), "trojan");
  EXPECT_EQ(asString(got[1]->at("protocol")), "vmess");
  EXPECT_TRUE(skipOutboundKind(""));
  EXPECT_TRUE(skipOutboundKind("selector"));
  EXPECT_FALSE(skipOutboundKind("vless"));
}

TEST(JoinLabel, TrimsLowersAndDropsEmpty) {
  EXPECT_EQ(joinLabel({" VLESS ", "", "  ", "Ws"}), "vless | ws");
  EXPECT_EQ(joinLabel({}), "");
}

TEST(SplitFlag, Table) {
  // The regional indicators for D and E, which together display as one flag.
  const std::string de = "\U0001F1E9\U0001F1EA";
  // Covers a flag with and without a space after it, a flag alone, a single indicator and an
  // ordinary emoji; the last two must stay in rest.
  struct {
    std::string name, flag, rest;
  } cases[] = {
      {de + " Германия", de, "Германия"},
      {"  " + de + "Berlin  ", de, "Berlin"},
      {de, de, ""},
      {"\U0001F1E9 Germany", "", "\U0001F1E9 Germany"},
      {"\U0001F600 Smile", "", "\U0001F600 Smile"},
      {" plain ", "", "plain"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [flag, rest] = splitFlag(c.name);
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(rest, c.rest);
  }
}

// Each Cyrillic letter here takes two bytes, so "ЖЖ" has four bytes but fits a limit of 2;
// counting bytes would clip it.
TEST(ClipStr, CountsCodePoints) {
  const std::string s32(32, 'a');
  EXPECT_EQ(clipStr(s32, 32), s32);
  EXPECT_EQ(clipStr(s32 + "b", 32), s32 + "…");
  EXPECT_EQ(clipStr("ЖЖЖ", 2), "ЖЖ…");
  EXPECT_EQ(clipStr("ЖЖ", 2), "ЖЖ");
  EXPECT_EQ(clipStr("", 0), "");
}

}  // namespace
}  // namespace app

// Golden platform and sidecar documents for a matrix of profiles and settings. They live in
// tests/fixtures/synth/<case>.platform.json and <case>.sidecar.json (the latter only when the
// profile needs a sidecar) and are compared as parsed JSON, not as text. Every platform document
// must also decode with the platform's option decoder.
//
// After an intended change, rewrite them by running this test with QV_UPDATE_GOLDEN=1 set, e.g.
//   QV_UPDATE_GOLDEN=1 build/dev/app/app_core_test --gtest_filter='SynthGolden.*'
// and review the diff before committing. The fixture folder is found from QV_SOURCE_DIR when
// set, else by walking up from the working directory and from the test executable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "app/core/test_util.h"
#include "app/synth/synth_platform.h"
#include "app/synth/synth_sidecar.h"
#include "pelorix/option/options.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// A fixed path keeps the fixtures the same on every machine. It reaches the "process_path" rule of
// the cases that have both a TUN and a sidecar, so changing it changes those platform fixtures.
constexpr std::string_view kExe = "/usr/bin/quorvanta";

// Only the exact value "1" switches to rewriting; "true", "0" or an unset variable leave the test
// comparing.
bool updating() {
  const char* v = std::getenv("QV_UPDATE_GOLDEN");
  return v && std::string_view(v) == "1";
}

// A file that cannot be opened gives nullopt, while an empty one gives an empty string, so
// checkGolden can report a missing fixture apart from an unreadable one.
std::optional<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The ASSERT needs a function returning void, and it ends only this function: the caller goes on
// to its next step after a failed write.
void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text << "\n";
  ASSERT_TRUE(out.good()) << p;
}

// ---- Profiles ----

Profile vlessReality() {
  // Sets a platform outbound and no sidecar text, so the sidecar has to be derived from the
  // outbound. The named fingerprint "firefox" takes precedence over the converter's "chrome".
  Profile p;
  p.name = "NL reality";
  p.type = "vless";
  p.server = "nl.example.net";
  p.port = 443;
  p.outbound = parse(R"({"type":"vless","tag":"NL reality","server":"nl.example.net",
      "server_port":443,"uuid":"6f1c1b8e-0c4e-4f8a-9d55-1b2f4f7e2a10","flow":"xtls-rprx-vision",
      "tls":{"enabled":true,"server_name":"www.example.org","utls":{"enabled":true,
      "fingerprint":"firefox"},"reality":{"enabled":true,"public_key":"cHVibGljLWtleQ",
      "short_id":"0123abcd"}}})");
  return p;
}

Profile trojanWs() {
  Profile p;
  p.name = "DE ws";
  p.type = "trojan";
  p.server = "de.example.net";
  p.port = 443;
  // "tls" has no "enabled" key and the outbound has no tag, which brings both of those defaults
  // into the fixture.
  p.outbound = parse(R"({"type":"trojan","server":"de.example.net","server_port":443,
      "password":"secret-password","tls":{"server_name":"cdn.example.org","alpn":["http/1.1"]},
      "transport":{"type":"ws","path":"/tunnel","headers":{"Host":"cdn.example.org"}}})");
  return p;
}

Profile shadowsocks() {
  Profile p;
  p.name = "FI ss";
  p.type = "shadowsocks";
  p.server = "198.51.100.7";
  p.port = 8388;
  // The converter refuses this type, so the outbound goes into the platform document itself and no
  // sidecar is expected. The server is an IP address and needs no DNS rule.
  p.outbound = parse(R"({"type":"shadowsocks","tag":"FI ss","server":"198.51.100.7",
      "server_port":8388,"method":"chacha20-ietf-poly1305","password":"pw"})");
  return p;
}

// A panel's document: one proxy, its freedom outbound with site and address rules, a blackhole.
Profile panel() {
  Profile p;
  p.name = "Panel";
  p.type = "vless";
  p.server = "panel-node.example.net";
  p.port = 443;
  // Here only the sidecar text is set. The direct rules mix domain forms (a geosite, a suffix in
  // mixed case, a full name, an expression, a bare word) with address forms, and the last two
  // rules point elsewhere than "direct".
  p.xrayJson = R"({
    "log":{"loglevel":"warning"},
    "inbounds":[{"tag":"socks-in","listen":"127.0.0.1","port":"__SOCKS_PORT__","protocol":"socks",
                 "settings":{"udp":true}}],
    "outbounds":[
      {"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"panel-node.example.net",
        "port":443,"users":[{"id":"0d7d0b0a-1111-4222-8333-944455556666","encryption":"none"}]}]},
        "streamSettings":{"network":"tcp","security":"tls"}},
      {"tag":"direct","protocol":"freedom"},
      {"tag":"block","protocol":"blackhole"}],
    "routing":{"domainStrategy":"AsIs","rules":[
      {"type":"field","domain":["geosite:private","domain:Bank.Example.RU","full:gosuslugi.example",
        "regexp:^mail\\.corp\\.","yandex"],"outboundTag":"direct"},
      {"type":"field","ip":["geoip:private","203.0.113.0/24","198.51.100.10","2001:db8::10"],
        "outboundTag":"direct"},
      {"type":"field","port":"25","outboundTag":"block"},
      {"type":"field","network":"tcp,udp","outboundTag":"proxy"}]}})";
  return p;
}

// An own-protocol profile: the local VLESS hop to the runtime and the runtime's entry.
Profile qrvn() {
  Profile p;
  p.name = "QRVN NL";
  p.type = "qrvn";
  p.server = "qrvn-nl.example.net";
  p.port = 19132;
  // The outbound's address is the loopback, an IP that xrayServerHosts passes over. The remote
  // name can reach the DNS rule only through p.server.
  Json ob = parse(R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1",
      "port":"__QRVN_PORT_qrvn__","users":[{"id":"5b0c3c0e-2222-4333-8444-955566667777",
      "encryption":"none"}]}]},"streamSettings":{"network":"raw","security":"none"},
      "mux":{"enabled":false}})");
  // The document around the outbound comes from the production builder, so a change there also
  // reaches this profile's fixtures. The "qrvn" entry is added afterwards and the whole is written
  // back as text.
  Json doc = parse(buildXraySidecarFromXrayOutbound(&ob));
  doc["qrvn"] = parse(R"([{"transport":"QRVN-V2","tag":"qrvn","server":"qrvn-nl.example.net",
      "port":19132,"host":"play.example.net","protocol":766,"username":"Steve",
      "serverKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
      "deviceId":"00112233445566778899aabbccddeeff","deviceSecret":"0f0e0d0c"}])");
  p.xrayJson = kit::json::Write(doc);
  return p;
}

// ---- Settings ----

Settings defaults() { return Settings{}; }

// Mixed mode has no TUN, so the app list gives no route rule. The domain list holds a repeat that
// differs in case and spaces, and an empty entry, to exercise the list cleaning.
Settings mixedIPv6() {
  Settings s;
  s.mode = "mixed";
  s.enableIPv6 = true;
  s.allowLan = true;
  s.remoteDns = "https://dns.example.com/dns-query";
  s.directDns = "local";
  s.bypassApps = {"Telegram"};
  s.bypassDomains = {"Example.COM", " example.com ", "Sub.Test.Org", ""};
  return s;
}

// Turns the optional sniff and LAN rules off. Port 65535 has no port above it, so the sidecar must
// take 65534.
Settings tunFull() {
  Settings s;
  s.enableIPv6 = true;
  s.stack = "system";
  s.mtu = 9000;
  s.strictRoute = true;
  s.remoteDns = "tls://dns.example.com:853";
  s.directDns = "1.1.1.1:5353";
  s.sniff = false;
  s.ignoreFakeDns = false;
  s.bypassLan = false;
  s.logLevel = "debug";
  s.mixedPort = 65535;
  s.bypassApps = {"firefox", "Firefox", "curl"};
  s.bypassDomains = {"Corp.Example"};
  return s;
}

Settings dnsForms() {
  Settings s;
  s.remoteDns = "[2001:db8::53]:53";
  s.directDns = "udp://dns.direct.example:5353";
  s.mixedPort = 7890;
  return s;
}

// With a domain of the user's own, the panel's direct rules leave both documents.
Settings ignoreSub() {
  Settings s;
  s.ignoreSubRouting = true;
  s.bypassDomains = {"Own.Example"};
  return s;
}

// The same switch without own domains changes nothing: the panel's rules stay.
Settings ignoreSubEmpty() {
  Settings s;
  s.ignoreSubRouting = true;
  return s;
}

// Profile and settings are functions, so each test builds fresh values and one case cannot alter
// another's. The name is also the stem of the fixture files.
struct GoldenCase {
  const char* name;
  std::function<Profile()> profile;
  std::function<Settings()> settings;
  bool wantSidecar;
};

// Both tests walk this table. A new row needs its fixture files, and a removed row makes its old
// files stale.
const GoldenCase kCases[] = {
    {"vless-default", vlessReality, defaults, true},
    {"vless-mixed-ipv6", vlessReality, mixedIPv6, true},
    {"vless-tun-full", vlessReality, tunFull, true},
    {"trojan-ws-dns-forms", trojanWs, dnsForms, true},
    {"ss-default", shadowsocks, defaults, false},
    {"ss-mixed-ipv6", shadowsocks, mixedIPv6, false},
    {"ss-tun-full", shadowsocks, tunFull, false},
    {"panel-default", panel, defaults, true},
    {"panel-mixed-ipv6", panel, mixedIPv6, true},
    {"panel-ignore-sub", panel, ignoreSub, true},
    {"panel-ignore-sub-empty", panel, ignoreSubEmpty, true},
    {"qrvn-default", qrvn, defaults, true},
    {"qrvn-tun-full", qrvn, tunFull, true},
};

// Compares `text` with the golden file, or rewrites the file when updating.
void checkGolden(const fs::path& file, const std::string& text) {
  // An updating run compares nothing here. The text is parsed and indented first, so a fixture's
  // diff shows single values instead of one long line.
  if (updating()) {
    writeFile(file, kit::json::WriteIndented(parse(text)));
    return;
  }
  auto golden = readFile(file);
  ASSERT_TRUE(golden.has_value()) << "missing " << file << " (run with QV_UPDATE_GOLDEN=1)";
  auto want = kit::json::Read(*golden, {.strict = true});
  ASSERT_TRUE(want.has_value()) << file;
  EXPECT_EQ(parse(text), *want) << file << "\ngot: " << text;
}

// Builds each case, checks its one or two documents, and gathers the file names it used. The
// folder sweep at the end needs that set complete.
TEST(SynthGolden, DocumentsMatchTheFixtures) {
  const fs::path dir = findFixtures("synth");
  ASSERT_FALSE(dir.empty()) << "tests/fixtures/synth not found; set QV_SOURCE_DIR";
  std::set<std::string> expected;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cfg = buildClientConfig(c.profile(), c.settings(), kExe);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    // The documents are written compact with keys in lexical order.
    EXPECT_EQ(cfg->platform, kit::json::Write(parse(cfg->platform)));
    // Works both ways: a sidecar nobody expected fails as surely as a missing one.
    ASSERT_EQ(!cfg->sidecar.empty(), c.wantSidecar);
    const std::string base = c.name;
    checkGolden(dir / (base + ".platform.json"), cfg->platform);
    expected.insert(base + ".platform.json");
    if (c.wantSidecar) {
      EXPECT_EQ(cfg->sidecar, kit::json::Write(parse(cfg->sidecar)));
      checkGolden(dir / (base + ".sidecar.json"), cfg->sidecar);
      expected.insert(base + ".sidecar.json");
    }
  }
  // No golden file is left without a case.
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Files are deleted only in an updating run. The ASSERTs in the loop above leave the test on a
    // failed build, so the sweep is not reached with a half-filled set that would make good
    // fixtures look stale.
    if (updating() && !expected.contains(name)) {
      fs::remove(e.path());
    } else {
      EXPECT_TRUE(expected.contains(name)) << "stale fixture " << name;
    }
  }
}

TEST(SynthGolden, PlatformDocumentsDecode) {
  pelorix::option::BuiltinRegistries registries;
  const auto ctx = registries.Context();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cfg = buildClientConfig(c.profile(), c.settings(), kExe);
    ASSERT_TRUE(cfg.has_value());
    // A new object for each case keeps options decoded from one document out of the next.
    pelorix::option::Options options;
    auto st = options.UnmarshalJSONContext(ctx, cfg->platform);
    EXPECT_TRUE(st.has_value()) << st.error().Message() << "\n" << cfg->platform;
  }
}

}  // namespace
}  // namespace app

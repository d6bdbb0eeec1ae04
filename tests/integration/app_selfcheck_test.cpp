// The program's self-check end to end: `quorvanta --check --data <dir>` with a SOCKS profile
// pointing at microsocks on loopback, probing nginx through the local mixed port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "libcore/box.h"
#include "tests/support/command.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/program.h"
#include "tests/support/program_check.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/temp_dir.h"

namespace {

using qv::testing::Peer;
using qv::testing::PeerOptions;

// A `status` of -1 means the run itself could not be carried out. `out` then holds the error text
// in place of program output, so an assertion that prints `out` shows the reason.
struct RunResult {
  int status = -1;
  std::string out;
};

// Runs the program with `args` and an extra environment entry, as a check run (on a check port
// of its own); standard output only.
RunResult runProgram(const std::vector<std::string>& args, const std::string& env) {
  std::vector<std::string> argv = {qv::testing::ProgramUnderTest(QV_QUORVANTA_BIN)};
  argv.insert(argv.end(), args.begin(), args.end());
  qv::testing::CheckRunOptions options;
  // putenv keeps the pointer it is given instead of copying the text, so the string has to stay
  // alive while the entry is in use. `env` belongs to the caller and outlives the RunCheck call.
  // The cast is needed because putenv takes a non-const pointer.
  options.before_exec = [&] { return ::putenv(const_cast<char*>(env.c_str())) == 0; };
  // The tests compare the whole output, even against an empty string, so diagnostics must not be
  // mixed into it.
  options.with_stderr = false;
  auto run = qv::testing::RunCheck(argv, options);
  if (!run) return {-1, run.error().Message()};
  return {run->exit_code, run->output};
}

// A file that cannot be opened gives an empty string, not an error. The callers compare the result
// with a non-empty state, so a lost file shows up as a mismatch.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// nginx answering the self-check's probes: 204 for connectivity, a fixed address for the IP echo.
kit::Result<std::unique_ptr<Peer>> StartProbeTargets() {
  qv::testing::NginxSite site;
  site.http = "  default_type text/plain;\n";
  // The echoed address is from a range reserved for documentation, so it cannot be the machine's
  // own. Finding it in the output shows that the answer came from this nginx.
  site.server =
      "    location = /generate_204 { return 204; }\n"
      "    location = /ip { return 200 \"198.51.100.23\\n\"; }\n";
  return Peer::Start(qv::testing::NginxPeer(site));
}

// The environment entry that points the self-check's probes at `base`.
std::string ProbeEnvironment(const std::string& base) {
  // putenv splits at the first `=`, so the later ones belong to the value: a list of `name=url`
  // pairs separated by semicolons. The two paths must match the nginx locations in
  // StartProbeTargets.
  return "QUORVANTA_TEST_ENDPOINTS=connectivity=" + base + "/generate_204;ipecho=" + base + "/ip";
}

TEST(AppProgram, VersionAndUnknownFlag) {
  // runProgram takes an environment entry in every call; this one is a filler. The expected
  // version text below is a literal and has to change together with the program's version.
  auto v = runProgram({"--version"}, "QV_UNUSED=1");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "Quorvanta 0.2.3\n");
  auto bad = runProgram({"--no-such-flag"}, "QV_UNUSED=1");
  // A usage error gives 2, distinct from the 1 that the tests below expect of a failed check, and
  // leaves standard output empty.
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
}

TEST(AppProgram, SelfCheckThroughMicrosocks) {
  for (const char* program : {"nginx", "microsocks"}) {
    if (!qv::testing::HaveProgram(program)) GTEST_SKIP() << program << " is needed";
  }
  // Inbound and outbound types live in separate registries, so each pair is looked up in its own.
  // The `second` of CreateOptions tells whether the type is known; if it is not, the test is
  // skipped instead of failing.
  for (auto [kind, type] : {std::pair{"inbound", "mixed"}, std::pair{"outbound", "socks"}}) {
    const bool registered = std::string(kind) == "inbound"
                                ? libcore::InboundRegistry()->CreateOptions(type).second
                                : libcore::OutboundRegistry()->CreateOptions(type).second;
    if (!registered) {
      GTEST_SKIP() << "the platform's " << kind << " type \"" << type
                   << "\" is not registered in this build yet";
    }
  }

  auto nginx = StartProbeTargets();
  ASSERT_TRUE(nginx) << nginx.error().Message();
  PeerOptions m;
  m.program = "microsocks";
  // microsocks takes its settings from the command line alone, hence the empty `config_name`
  // below. The port put in place of `{port}` is read back through Port() for the profile.
  m.args = {"-i", "127.0.0.1", "-p", "{port}"};
  m.config_name = "";
  auto socks = Peer::Start(m);
  ASSERT_TRUE(socks) << socks.error().Message();

  auto data = qv::testing::TempDir::Create("qv-selfcheck");
  ASSERT_TRUE(data);
  const std::string sp = std::to_string((*socks)->Port());
  // A port of its own: checks of other tests run at the same time.
  auto mixed = qv::testing::FreeTcpPort();
  ASSERT_TRUE(mixed) << mixed.error().Message();
  // The microsocks port goes in twice, as the profile's `port` and as the outbound's
  // `server_port`. Both come from `sp`, which the expected `server:` line repeats too.
  // `selectedId` must name the profile `p1`, the one to be checked.
  const std::string state =
      "{\n  \"settings\": {\"mode\": \"tun\", \"mixedPort\": " + std::to_string(*mixed) +
      ", \"bypassLan\": false},\n"
      "  \"settingsRev\": 6,\n  \"profiles\": [{\"id\": \"p1\", \"name\": \"loopback socks\", "
      "\"type\": \"socks\", \"server\": \"127.0.0.1\", \"port\": " +
      sp +
      ", \"outbound\": "
      "{\"type\": \"socks\", \"server\": \"127.0.0.1\", \"server_port\": " +
      sp + ", \"version\": \"5\"}}],\n  \"subscriptions\": [],\n  \"selectedId\": \"p1\"\n}\n";
  ASSERT_TRUE(data->WriteFile("state.json", state));
  const std::string base = "http://127.0.0.1:" + std::to_string((*nginx)->Port());
  const std::string env = ProbeEnvironment(base);

  auto ok = runProgram({"--check", "--data", data->Path().string()}, env);
  const std::string t = R"(\d+ ms)";
  EXPECT_EQ(ok.status, 0) << ok.out;
  // regex_match must cover the entire output, so an extra, missing or reordered line fails the
  // test; just the timings may vary. The /generate_204 line ends in a space because its reply has
  // no body, where the /ip line shows the address.
  EXPECT_TRUE(
      std::regex_match(ok.out, std::regex("server: loopback socks \\(socks 127\\.0\\.0\\.1:" + sp +
                                          "\\)\n"
                                          "url ping \\(before connect\\): " +
                                          t +
                                          "\n"
                                          "core started in " +
                                          t +
                                          "\n"
                                          "url test: " +
                                          t +
                                          "\n"
                                          "via proxy " +
                                          base + "/generate_204: " + t +
                                          " \n"
                                          "via proxy " +
                                          base + "/ip: " + t +
                                          " 198\\.51\\.100\\.23\n"
                                          "OK\n")))
      << ok.out;
  // The check never rewrites the user's state.
  EXPECT_EQ(readFile(*data / "state.json"), state);

  (*socks)->Stop();
  // The data directory and environment are the same as before and nginx still answers. A probe
  // that went around the proxy would therefore succeed and break the FAIL patterns below.
  auto failed = runProgram({"--check", "--data", data->Path().string()}, env);
  EXPECT_EQ(failed.status, 1) << failed.out;
  // The core still starts and each later step still reports, but there is no closing OK. `.+` does
  // not match a newline, so each failure has to stay on its own line.
  EXPECT_TRUE(std::regex_match(failed.out,
                               std::regex("server: loopback socks \\(socks 127\\.0\\.0\\.1:" + sp +
                                          "\\)\n"
                                          "url ping \\(before connect\\): FAIL .+\n"
                                          "core started in " +
                                          t +
                                          "\n"
                                          "url test: .+\n"
                                          "via proxy " +
                                          base +
                                          "/generate_204: FAIL .+\n"
                                          "via proxy " +
                                          base + "/ip: FAIL .+\n")))
      << failed.out;
  EXPECT_EQ(readFile(*data / "state.json"), state);
}

// VLESS, VMess and Trojan profiles run through the sidecar engine: the check passes with each.
TEST(AppProgram, SelfCheckThroughTheSidecar) {
  for (const char* program : {"nginx", "openssl", "v2ray", "trojan"}) {
    if (!qv::testing::HaveProgram(program)) GTEST_SKIP() << program << " is needed";
  }
  auto nginx = StartProbeTargets();
  ASSERT_TRUE(nginx) << nginx.error().Message();
  auto certs = qv::testing::TestCertificates::Create();
  ASSERT_TRUE(certs) << certs.error().Message();
  // Both v2ray inbounds and the matching client profiles use this identifier; a server accepts
  // only the users it was configured with.
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  auto vless = qv::testing::StartV2Ray(qv::testing::V2RayVlessInbound(uuid));
  ASSERT_TRUE(vless) << vless.error().Message();
  auto vmess = qv::testing::StartV2Ray(R"({"protocol":"vmess","settings":{"clients":[{"id":")" +
                                       uuid + R"(","alterId":0}]}})");
  ASSERT_TRUE(vmess) << vmess.error().Message();
  auto trojan = qv::testing::StartTrojan(*certs, "pw-3", (*nginx)->Port());
  ASSERT_TRUE(trojan) << trojan.error().Message();

  // By name: the documents send private addresses around the tunnel, a name goes through it.
  const std::string base = "http://localhost:" + std::to_string((*nginx)->Port());
  const std::string env = ProbeEnvironment(base);
  // `server` is a borrowed pointer. The peers stay owned by the variables above, which outlive the
  // loop, so the loop can stop each one without releasing it.
  struct Profile {
    std::string type, outbound;
    Peer* server;
  };
  const std::vector<Profile> profiles = {
      {"vless",
       R"({"type": "vless", "server": "127.0.0.1", "server_port": )" +
           std::to_string((*vless)->Port()) + R"(, "uuid": ")" + uuid + R"("})",
       vless->get()},
      {"vmess",
       R"({"type": "vmess", "server": "127.0.0.1", "server_port": )" +
           std::to_string((*vmess)->Port()) + R"(, "uuid": ")" + uuid + R"("})",
       vmess->get()},
      {"trojan",
       R"({"type": "trojan", "server": "127.0.0.1", "server_port": )" +
           std::to_string((*trojan)->Port()) +
           R"(, "password": "pw-3", "tls": {"enabled": true, )"
           R"("server_name": "test.example", "insecure": true}})",
       trojan->get()},
  };
  for (const auto& [type, outbound, server] : profiles) {
    SCOPED_TRACE(type);
    auto data = qv::testing::TempDir::Create("qv-selfcheck");
    ASSERT_TRUE(data);
    // A port of its own: checks of other tests run at the same time.
    auto mixed = qv::testing::FreeTcpPort();
    ASSERT_TRUE(mixed) << mixed.error().Message();
    // The profile's own `port` is a fixed 1, and the server's real port is only inside `outbound`.
    // The check can pass only if the connection is made from the outbound document.
    const std::string state =
        "{\n  \"settings\": {\"mode\": \"mixed\", \"directDns\": \"local\", \"mixedPort\": " +
        std::to_string(*mixed) +
        "},\n"
        "  \"settingsRev\": 6,\n  \"profiles\": [{\"id\": \"p1\", \"name\": \"" +
        type + " profile\", \"type\": \"" + type +
        "\", \"server\": \"127.0.0.1\", \"port\": 1, "
        "\"outbound\": " +
        outbound + "}],\n  \"subscriptions\": [],\n  \"selectedId\": \"p1\"\n}\n";
    ASSERT_TRUE(data->WriteFile("state.json", state));
    auto ok = runProgram({"--check", "--data", data->Path().string()}, env);
    EXPECT_EQ(ok.status, 0) << ok.out;
    // The size test must come first. With two characters of output, `size() - 3` would wrap to a
    // huge number and substr would throw instead of reporting a failure.
    EXPECT_TRUE(ok.out.size() >= 3 && ok.out.substr(ok.out.size() - 3) == "OK\n") << ok.out;
    EXPECT_NE(ok.out.find("198.51.100.23"), std::string::npos) << ok.out;
    // The probes took the tunnel: without the server they fail.
    server->Stop();
    // Only this round's server is down, while nginx and the other peers keep running. The failure
    // can thus be put down to the protocol under test, and later rounds are not affected.
    auto failed = runProgram({"--check", "--data", data->Path().string()}, env);
    EXPECT_EQ(failed.status, 1) << failed.out;
  }
}

}  // namespace

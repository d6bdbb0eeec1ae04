// The whole program in "tun" mode, as a root user runs it: `quorvanta --connect` in a client
// network namespace whose only way out is a veth pair to a server namespace, with a SOCKS
// profile to microsocks there. Traffic from the client namespace must reach the far side
// through the SOCKS server; bypassed destinations leave directly; IPv6 (switched off) must not
// leak; DNS to the resolver on the client's own network is hijacked too; the routing rules go
// with a disconnect; after a kill -9 nothing leaves until the next start as root removes them
// (a start without root says so, and how to remove them). A QRVN-V3 profile carries the
// namespace's traffic in echo requests that leave by the veth.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "kit/text/base64.h"
#include "kit/wireguard/crypto.h"
#include "tests/integration/qrvn_fixture.h"
#include "tests/qrvn-server/icmp_front.h"
#include "tests/support/command.h"
#include "tests/support/file_site.h"
#include "tests/support/generated.h"
#include "tests/support/netns.h"
#include "tests/support/program.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wireguard_go.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::NetNs;
using qv::testing::Program;
using qv::testing::ReadFile;

constexpr const char* kFar = "198.51.100.10";     // a server beyond the client's network
constexpr const char* kDns = "198.51.100.53";     // the server namespace's resolver
constexpr const char* kLan = "172.16.5.10";       // a private address, reached by the route
constexpr const char* kFar6 = "2001:db8:ff::10";  // the same server over IPv6
constexpr const char* kClient = "10.0.0.2";       // the client's own address on the veth
constexpr uid_t kNobody = 65534;                  // a user without rights
constexpr int kIcmpEchoRequest = 8;               // the ICMP type of an echo request
// The resolver on the client's own network (a home router's, as DHCP hands out), which answers
// with an address of its own: an answer from it is a query that left outside the tunnel.
constexpr const char* kLanDns = "10.0.0.1";
constexpr const char* kLanDns6 = "2001:db8:1::1";
constexpr const char* kLanAnswer = "192.0.2.99";

// The first interface of a type ("veth", "tun") in a namespace.
std::string LinkOf(const NetNs& ns, const std::string& type) {
  auto out = ns.Run({"ip", "-o", "link", "show", "type", type});
  if (!out) return "";
  // "5: qvb1@if4: <...": the name after the index. `ip` may put a complaint about the peer's
  // namespace on a line of its own.
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(": ");
    if (at == std::string::npos || at == 0 || line.find_first_not_of("0123456789") != at) {
      continue;
    }
    size_t end = line.find_first_of("@:", at + 2);
    return line.substr(at + 2, end - at - 2);
  }
  return "";
}

std::string VethOf(const NetNs& ns) { return LinkOf(ns, "veth"); }

// The rules of the program's priority block and the routes of its table.
std::string Routing(const NetNs& ns) {
  std::string out;
  for (const char* family : {"-4", "-6"}) {
    auto rules = ns.Run({"ip", family, "rule", "show"});
    if (rules) {
      std::istringstream in(*rules);
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("900")) out += line + "\n";
      }
    }
    auto routes = ns.Run({"ip", family, "route", "show", "table", "2022"});
    if (routes) out += *routes;
  }
  return out;
}

// The IP packets a namespace sends out of one interface, read from a packet socket: what left
// on the link, whatever the routing said.
class LinkCapture {
 public:
  struct Packet {
    std::string from;  // the source address
    std::string to;    // the destination address
    int proto = 0;     // IPPROTO_TCP, IPPROTO_UDP, ...
    int port = 0;      // TCP and UDP: the destination port
    int type = -1;     // ICMP: the message's type and code
    int code = -1;
  };

  LinkCapture(const NetNs& ns, const std::string& link) {
    auto st = ns.RunInside([&] {
      const unsigned index = ::if_nametoindex(link.c_str());
      if (index == 0) return;
      fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
      if (fd_ < 0) return;
      int size = 8 << 20;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      sll.sll_ifindex = static_cast<int>(index);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    });
    if (!st) fd_ = -1;
  }
  ~LinkCapture() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }

  // The packets sent out since the last call.
  std::vector<Packet> Sent() {
    std::vector<Packet> out;
    unsigned char b[65536];
    for (;;) {
      sockaddr_ll from{};
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(fd_, b, sizeof(b), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      if (from.sll_pkttype != PACKET_OUTGOING) continue;
      Packet p;
      char text[INET6_ADDRSTRLEN] = {}, source[INET6_ADDRSTRLEN] = {};
      size_t l4 = 0;
      if (ntohs(from.sll_protocol) == ETH_P_IP && n >= 20) {
        p.proto = b[9];
        ::inet_ntop(AF_INET, b + 12, source, sizeof(source));
        ::inet_ntop(AF_INET, b + 16, text, sizeof(text));
        l4 = (b[0] & 0x0f) * 4u;
      } else if (ntohs(from.sll_protocol) == ETH_P_IPV6 && n >= 40) {
        p.proto = b[6];
        ::inet_ntop(AF_INET6, b + 8, source, sizeof(source));
        ::inet_ntop(AF_INET6, b + 24, text, sizeof(text));
        l4 = 40;
      } else {
        continue;
      }
      p.from = source;
      p.to = text;
      if ((p.proto == IPPROTO_TCP || p.proto == IPPROTO_UDP) && static_cast<size_t>(n) >= l4 + 4) {
        p.port = (b[l4 + 2] << 8) | b[l4 + 3];
      }
      if ((p.proto == IPPROTO_ICMP || p.proto == IPPROTO_ICMPV6) &&
          static_cast<size_t>(n) >= l4 + 2) {
        p.type = b[l4];
        p.code = b[l4 + 1];
      }
      out.push_back(std::move(p));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

std::string Describe(const std::vector<LinkCapture::Packet>& packets) {
  std::string s;
  for (const auto& p : packets) {
    s += p.from + " -> " + p.to + " proto " + std::to_string(p.proto) + " port " +
         std::to_string(p.port);
    if (p.type >= 0) s += " type " + std::to_string(p.type) + " code " + std::to_string(p.code);
    s += "\n";
  }
  return s;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

struct Mode {
  const char* stack;
  bool ipv6;
};

class TunModeTest : public ::testing::TestWithParam<Mode> {
 protected:
  static void SetUpTestSuite() {
    display_ = std::make_unique<qv::testing::ProgramDisplay>(QV_LSAN_SUPPRESSIONS);
  }
  static void TearDownTestSuite() { display_.reset(); }
  void SetUp() override {
    if (display_->Display().empty()) GTEST_SKIP() << "Xvfb is not available";
    if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    for (const char* p : {"microsocks", "danted", "socat", "nginx", "unbound", "curl", "dig"}) {
      if (!qv::testing::HaveProgram(p)) GTEST_SKIP() << "needs " << p;
    }
    if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
    ::setenv("QUORVANTA_INSTANCE", ("tun-" + std::to_string(::getpid())).c_str(), 1);
    dir_.emplace(*qv::testing::TempDir::Create("qv-tun"));
    auto srv = NetNs::Create();
    auto cli = NetNs::Create();
    ASSERT_TRUE(srv && cli);
    srv_ = std::move(*srv);
    cli_ = std::move(*cli);
    ASSERT_TRUE(qv::testing::LinkVeth(*srv_, "10.0.0.1/24", *cli_, std::string(kClient) + "/24"));
    const std::string sv = VethOf(*srv_), cv = VethOf(*cli_);
    ASSERT_FALSE(sv.empty() || cv.empty());
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", std::string(kFar) + "/32", "dev", "lo"},
             {"ip", "addr", "add", std::string(kDns) + "/32", "dev", "lo"},
             {"ip", "addr", "add", std::string(kLan) + "/32", "dev", "lo"},
             {"ip", "-6", "addr", "add", std::string(kFar6) + "/128", "dev", "lo"},
             {"ip", "-6", "addr", "add", "2001:db8:1::1/64", "dev", sv, "nodad"},
         }) {
      auto r = srv_->Run(cmd);
      ASSERT_TRUE(r) << r.error().Message();
    }
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "route", "add", "default", "via", "10.0.0.1"},
             {"ip", "-6", "addr", "add", "2001:db8:1::2/64", "dev", cv, "nodad"},
             {"ip", "-6", "route", "add", "default", "via", "2001:db8:1::1"},
         }) {
      auto r = cli_->Run(cmd);
      ASSERT_TRUE(r) << r.error().Message();
    }
    StartServers();
  }

  void TearDown() override {
    quorvanta_.reset();
    servers_.clear();
    cli_.reset();
    srv_.reset();
  }

  Program* InServer(const std::vector<std::string>& argv) {
    const std::string name = srv_->Name();
    servers_.push_back(
        std::make_unique<Program>(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
                                  [name] { return qv::testing::EnterNetNs(name); }));
    return servers_.back().get();
  }

  void StartServers() {
    const fs::path d = dir_->Path();
    const std::string www = (d / "nginx").string();
    fs::create_directories(www);
    ASSERT_TRUE(dir_->WriteFile(
        "nginx/nginx.conf",
        "daemon off;\nuser root;\npid " + www + "/nginx.pid;\nerror_log " + www +
            "/error.log;\nevents {}\nhttp {\n  log_format f '$remote_addr $request_uri';\n"
            "  access_log " +
            www + "/access.log f;\n  client_body_temp_path " + www + ";\n  proxy_temp_path " + www +
            ";\n  fastcgi_temp_path " + www + ";\n  uwsgi_temp_path " + www +
            ";\n  scgi_temp_path " + www +
            ";\n  server {\n    listen 80;\n    listen [::]:80;\n"
            "    location / { return 200 \"far\\n\"; }\n  }\n}\n"));
    InServer({"/usr/sbin/nginx", "-c", www + "/nginx.conf"});
    ASSERT_TRUE(dir_->WriteFile(
        "unbound.conf",
        std::string("server:\n  interface: ") + kDns +
            "\n  access-control: 0.0.0.0/0 allow\n  do-daemonize: no\n  username: \"\"\n"
            "  chroot: \"\"\n  pidfile: \"\"\n  use-syslog: no\n  directory: \"" +
            d.string() +
            "\"\n  local-zone: \"test.\" static\n"
            "  local-data: \"far.test. 60 IN A " +
            kFar +
            "\"\n"
            "  local-data: \"direct.test. 60 IN A " +
            kFar + "\"\n"));
    InServer({"/usr/sbin/unbound", "-d", "-c", (d / "unbound.conf").string()});
    InServer({"/usr/bin/microsocks", "-i", "10.0.0.1", "-p", "1080"});
    // Dante relays UDP as well; the UDP echo answers with the address it saw.
    ASSERT_TRUE(dir_->WriteFile(
        "danted.conf",
        "logoutput: /dev/null\ninternal: 10.0.0.1 port = 1081\nexternal: 10.0.0.1\n"
        "clientmethod: none\nsocksmethod: none\nuser.privileged: root\n"
        "user.unprivileged: root\nclient pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
        "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n"));
    InServer({"/usr/sbin/danted", "-f", (d / "danted.conf").string(), "-p",
              (d / "danted.pid").string()});
    InServer({"/usr/bin/socat", std::string("UDP4-RECVFROM:7,bind=") + kFar + ",fork",
              "SYSTEM:printf \"%s\" \"$SOCAT_PEERADDR\""});
    ASSERT_TRUE(WaitFor(
        [&] {
          return cli_->Run({"curl", "-s", "-m", "2", std::string("http://") + kFar + "/ready"}) &&
                 cli_->Run(
                     {"dig", "+short", "+time=1", "+tries=1", std::string("@") + kDns, "far.test"});
        },
        10s));
  }

  // An unbound on the client's network, on the server side of the veth.
  void StartLanResolver() {
    const fs::path d = dir_->Path();
    ASSERT_TRUE(dir_->WriteFile(
        "unbound-lan.conf",
        std::string("server:\n  interface: ") + kLanDns + "\n  interface: " + kLanDns6 +
            "\n  access-control: 0.0.0.0/0 allow\n  access-control: ::/0 allow\n"
            "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n"
            "  use-syslog: no\n  directory: \"" +
            d.string() +
            "\"\n"
            "  local-zone: \"test.\" static\n"
            "  local-data: \"far.test. 60 IN A " +
            kLanAnswer + "\"\n"));
    InServer({"/usr/sbin/unbound", "-d", "-c", (d / "unbound-lan.conf").string()});
    ASSERT_TRUE(WaitFor(
        [&] {
          return static_cast<bool>(cli_->Run(
              {"dig", "+short", "+time=1", "+tries=1", std::string("@") + kLanDns, "far.test"}));
        },
        10s));
  }

  // The state a user has after importing one SOCKS server and choosing bypasses.
  void WriteState(const Mode& mode, int socks_port = 1080) {
    const std::string stack = mode.stack;
    const std::string sp = std::to_string(socks_port);
    ASSERT_TRUE(dir_->WriteFile(
        "data/state.json",
        "{\n  \"settings\": {\"mode\": \"tun\", \"stack\": \"" + stack +
            "\", \"mixedPort\": 2080, \"bypassLan\": true, \"enableIPv6\": " +
            std::string(mode.ipv6 ? "true" : "false") +
            ","
            " \"directDns\": \"" +
            kDns + "\", \"remoteDns\": \"tcp://" + kDns +
            "\", \"bypassDomains\": [\"direct.test\"], \"bypassApps\": [\"qvbypass\"]},\n"
            "  \"settingsRev\": 6,\n  \"profiles\": [{\"id\": \"p1\", \"name\": \"far socks\", "
            "\"type\": \"socks\", \"server\": \"10.0.0.1\", \"port\": " +
            sp +
            ", \"outbound\": "
            "{\"type\": \"socks\", \"server\": \"10.0.0.1\", \"server_port\": " +
            sp +
            ", "
            "\"version\": \"5\"}}],\n  \"subscriptions\": [],\n  \"selectedId\": \"p1\"\n}\n"));
  }

  // Who starts the program: root on root's own data folder; or, for the user "nobody" and its
  // folder, root through sudo, or that user from a copy with the two network capabilities.
  enum class As { kRoot, kSudo, kFileCaps };

  void StartProgram(bool connect, As as = As::kRoot) {
    std::vector<std::string> args = {"--data", (dir_->Path() / "data").string()};
    if (connect) args.push_back("--connect");
    const std::string name = cli_->Name();
    std::string program = qv::testing::ProgramUnderTest(QV_QUORVANTA_BIN);
    if (as == As::kRoot) {
      quorvanta_ = std::make_unique<Program>(program, args,
                                             [name] { return qv::testing::EnterNetNs(name); });
      return;
    }
    // The user's folders: the data folder and the web engine's, all of nobody's.
    const fs::path d = dir_->Path();
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    for (const char* sub : {"data", "home", "home/share", "home/cache", "home/config"}) {
      fs::create_directories(d / sub);
    }
    for (const char* sub : {"data", "home"}) {
      ASSERT_EQ(::lchown((d / sub).c_str(), kNobody, kNobody), 0);
      for (const auto& e : fs::recursive_directory_iterator(d / sub)) {
        ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
      }
    }
    if (as == As::kFileCaps) {
      const fs::path copy = d / "bin" / "quorvanta";
      if (!fs::exists(copy)) {
        fs::create_directories(copy.parent_path());
        ::chmod(copy.parent_path().c_str(), 0755);
        fs::copy_file(program, copy);
        ::chmod(copy.c_str(), 0755);
        auto set =
            qv::testing::RunChecked({"setcap", "cap_net_admin,cap_net_raw+ep", copy.string()});
        ASSERT_TRUE(set) << set.error().Message();
      }
      program = copy.string();
    }
    // The TUN device node as Debian's udev makes it (mode 0666: the capability, not the node's
    // mode, guards the device), also where this system keeps it for root alone: the program
    // then sees such a node in a mount namespace of its own.
    std::string tun_node;
    struct stat tun {};
    if (::stat("/dev/net/tun", &tun) == 0 && (tun.st_mode & 0666) != 0666) {
      tun_node = (d / "tun").string();
      if (!fs::exists(tun_node)) {
        ASSERT_EQ(::mknod(tun_node.c_str(), S_IFCHR | 0666, tun.st_rdev), 0);
        ASSERT_EQ(::chmod(tun_node.c_str(), 0666), 0);
      }
    }
    const std::string home = (d / "home").string();
    quorvanta_ = std::make_unique<Program>(program, args, [name, home, as, tun_node] {
      if (!qv::testing::EnterNetNs(name)) return false;
      if (!tun_node.empty() &&
          (::unshare(CLONE_NEWNS) != 0 ||
           ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
           ::mount(tun_node.c_str(), "/dev/net/tun", nullptr, MS_BIND, nullptr) != 0)) {
        return false;
      }
      ::setenv("XDG_DATA_HOME", (home + "/share").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
      ::unsetenv("XDG_RUNTIME_DIR");
      if (as == As::kSudo) {
        return ::setenv("SUDO_UID", "65534", 1) == 0 && ::setenv("SUDO_GID", "65534", 1) == 0;
      }
      return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
             ::setresuid(kNobody, kNobody, kNobody) == 0;
    });
  }

  // Whether the program runs as "nobody" with exactly the two network capabilities.
  void ExpectUserWithNetworkCaps() {
    const std::string status = ReadFile("/proc/" + std::to_string(quorvanta_->Pid()) + "/status");
    for (const char* line : {"Uid:\t65534\t65534\t65534\t65534\n", "CapInh:\t0000000000000000\n",
                             "CapPrm:\t0000000000003000\n", "CapEff:\t0000000000003000\n",
                             "CapAmb:\t0000000000000000\n"}) {
      EXPECT_NE(status.find(line), std::string::npos) << line << status;
    }
  }

  // The address the far side saw for the request with this path.
  std::string SeenFrom(const std::string& path) {
    std::string seen;
    WaitFor(
        [&] {
          std::istringstream in(ReadFile(dir_->Path() / "nginx" / "access.log"));
          for (std::string line; std::getline(in, line);) {
            if (line.ends_with(" " + path)) seen = line.substr(0, line.find(' '));
          }
          return !seen.empty();
        },
        2s);
    return seen;
  }

  std::string Log() { return ReadFile(dir_->Path() / "data" / "cache" / "quorvanta.log"); }

  static inline std::unique_ptr<qv::testing::ProgramDisplay> display_;
  std::optional<qv::testing::TempDir> dir_;
  std::unique_ptr<NetNs> srv_, cli_;
  std::vector<std::unique_ptr<Program>> servers_;
  std::unique_ptr<Program> quorvanta_;
};

TEST_P(TunModeTest, CarriesTheClientNamespaceAndCleansUp) {
  const std::string far = std::string("http://") + kFar;
  // Without the tunnel, IPv6 reaches the far side: a leak would be seen.
  ASSERT_TRUE(
      cli_->Run({"curl", "-s", "-m", "5", std::string("http://[") + kFar6 + "]/v6-before"}));
  EXPECT_EQ(SeenFrom("/v6-before"), "2001:db8:1::2");

  WriteState(GetParam());
  fs::create_directories(dir_->Path() / "data");
  StartProgram(true);
  ASSERT_TRUE(WaitFor([&] { return Routing(*cli_).find("9005") != std::string::npos; }, 90s))
      << quorvanta_->Terminal() << Log();

  // Through the tunnel: the far side sees the SOCKS server, not the client.
  auto body = cli_->Run({"curl", "-s", "-m", "10", far + "/through"});
  ASSERT_TRUE(body) << body.error().Message() << Log();
  EXPECT_EQ(*body, "far\n");
  const std::string through = SeenFrom("/through");
  EXPECT_FALSE(through.empty());
  EXPECT_NE(through, kClient);
  // DNS to any server is answered by the program (hijacked), through the tunnel's resolver.
  auto dig = cli_->Run({"dig", "+short", "+time=3", "+tries=1", "@192.0.2.53", "far.test"});
  ASSERT_TRUE(dig) << dig.error().Message() << Log();
  EXPECT_EQ(*dig, std::string(kFar) + "\n") << Log();
  // Bypassed: a listed domain and a private address leave directly.
  ASSERT_TRUE(cli_->Run({"curl", "-s", "-m", "10", "--resolve",
                         std::string("direct.test:80:") + kFar, "http://direct.test/domain"}))
      << Log();
  EXPECT_EQ(SeenFrom("/domain"), kClient);
  ASSERT_TRUE(cli_->Run({"curl", "-s", "-m", "10", std::string("http://") + kLan + "/lan"}))
      << Log();
  EXPECT_EQ(SeenFrom("/lan"), kClient);
  // A bypassed application (by its executable's name) leaves directly; curl itself does not.
  const std::string bypass = (dir_->Path() / "qvbypass").string();
  fs::copy_file("/usr/bin/curl", bypass);
  ASSERT_TRUE(cli_->Run({bypass, "-s", "-m", "10", far + "/app"})) << Log();
  EXPECT_EQ(SeenFrom("/app"), kClient) << Log();
  if (GetParam().ipv6) {
    // IPv6 is switched on: it goes through the tunnel like IPv4.
    ASSERT_TRUE(cli_->Run({"curl", "-s", "-m", "10", std::string("http://[") + kFar6 + "]/v6"}))
        << Log();
    const std::string v6 = SeenFrom("/v6");
    EXPECT_FALSE(v6.empty());
    EXPECT_NE(v6, "2001:db8:1::2");
  } else {
    // IPv6 is switched off: captured and refused, never sent outside the tunnel.
    EXPECT_FALSE(cli_->Run({"curl", "-s", "-m", "5", std::string("http://[") + kFar6 + "]/v6"}));
    EXPECT_EQ(SeenFrom("/v6"), "");
  }

  // Disconnect (the program quits in order): nothing of the routing stays.
  quorvanta_->Signal(SIGTERM);
  EXPECT_EQ(quorvanta_->Wait(20s), 0) << quorvanta_->Terminal() << Log();
  EXPECT_EQ(Routing(*cli_), "");

  // A killed program leaves its rules; the next start removes them.
  StartProgram(true);
  ASSERT_TRUE(WaitFor([&] { return Routing(*cli_).find("9005") != std::string::npos; }, 90s))
      << quorvanta_->Terminal() << Log();
  quorvanta_->Signal(SIGKILL);
  quorvanta_->Wait(10s);
  EXPECT_NE(Routing(*cli_).find("9005"), std::string::npos);
  StartProgram(false);
  EXPECT_TRUE(WaitFor([&] { return Routing(*cli_).empty(); }, 20s)) << Routing(*cli_);
  quorvanta_->Signal(SIGTERM);
  EXPECT_EQ(quorvanta_->Wait(20s), 0) << quorvanta_->Terminal();
}

TEST_P(TunModeTest, CarriesUdpThroughTheTunnel) {
  WriteState(GetParam(), 1081);
  StartProgram(true);
  ASSERT_TRUE(WaitFor([&] { return Routing(*cli_).find("9005") != std::string::npos; }, 90s))
      << quorvanta_->Terminal() << Log();
  // The echo answers with the address it saw: the SOCKS server's, not the client's. UDP may
  // lose a datagram (the first one races the SOCKS server's UDP association), so a few go.
  auto seen = cli_->Run(
      {"bash", "-c",
       std::string("for i in 1 2 3 4 5; do echo ping; sleep 0.5; done | socat -t 3 - UDP4:") +
           kFar + ":7"});
  ASSERT_TRUE(seen) << seen.error().Message() << Log();
  EXPECT_FALSE(seen->empty()) << Log();
  EXPECT_EQ(seen->find(kClient), std::string::npos) << *seen;
  quorvanta_->Signal(SIGTERM);
  EXPECT_EQ(quorvanta_->Wait(20s), 0) << quorvanta_->Terminal() << Log();
  EXPECT_EQ(Routing(*cli_), "");
}

// A WireGuard profile in "tun" mode: the client namespace's traffic goes through our engine to
// wireguard-go on the server side, so the far side sees the tunnel's address.
TEST_P(TunModeTest, CarriesAWireGuardProfile) {
  if (!qv::testing::HaveProgram("wireguard-go") || !qv::testing::HaveProgram("wg"))
    GTEST_SKIP() << "needs wireguard-go and wg";
  const kit::wireguard::Key ours = kit::wireguard::GeneratePrivateKey();
  const kit::wireguard::Key theirs = kit::wireguard::GeneratePrivateKey();
  auto b64 = [](const kit::wireguard::Key& k) {
    return kit::text::base64::Std.Encode(std::as_bytes(std::span<const uint8_t>(k)));
  };
  auto wg = qv::testing::WireGuardGo::Start(*srv_, "wgt" + std::to_string(::getpid() % 100000),
                                            b64(theirs), 51820, "10.9.0.1/24");
  ASSERT_TRUE(wg) << wg.error().Message();
  ASSERT_TRUE(
      (*wg)->Set({"peer", b64(kit::wireguard::PublicKeyOf(ours)), "allowed-ips", "10.9.0.2/32"}));
  const Mode& mode = GetParam();
  // A UDP echo on the far address, and the tunnel's MTU on both sides below the sizes sent.
  InServer({"/usr/bin/socat", "-b", "65536",
            std::string("UDP4-RECVFROM:7777,bind=") + kFar + ",fork", "PIPE"});
  ASSERT_TRUE(srv_->Run({"ip", "link", "set", "dev", (*wg)->Interface(), "mtu", "1280"}));
  const std::string outbound =
      R"({"type": "wireguard", "server": "10.0.0.1", "server_port": 51820, "mtu": 1280, )"
      R"("local_address": ["10.9.0.2/32"], "private_key": ")" +
      b64(ours) + R"(", "peer_public_key": ")" + b64(kit::wireguard::PublicKeyOf(theirs)) + R"("})";
  ASSERT_TRUE(dir_->WriteFile(
      "data/state.json",
      std::string("{\n  \"settings\": {\"mode\": \"tun\", \"stack\": \"") + mode.stack +
          "\", \"mixedPort\": 2080, \"bypassLan\": true, \"enableIPv6\": " +
          (mode.ipv6 ? "true" : "false") + ", \"directDns\": \"" + kDns +
          "\", \"remoteDns\": \"tcp://" + kDns +
          "\"},\n  \"settingsRev\": 6,\n"
          "  \"profiles\": [{\"id\": \"p1\", \"name\": \"wireguard\", \"type\": \"wireguard\", "
          "\"server\": \"10.0.0.1\", \"port\": 51820, \"outbound\": " +
          outbound + "}],\n  \"subscriptions\": [],\n  \"selectedId\": \"p1\"\n}\n"));
  StartProgram(true);
  ASSERT_TRUE(WaitFor([&] { return Routing(*cli_).find("9005") != std::string::npos; }, 90s))
      << quorvanta_->Terminal() << Log();
  auto got = cli_->Run({"curl", "-s", "-m", "10", std::string("http://") + kFar + "/through-wg"});
  ASSERT_TRUE(got) << got.error().Message() << Log() << (*wg)->Log();
  EXPECT_EQ(*got, "far\n");
  EXPECT_EQ(SeenFrom("/through-wg"), "10.9.0.2");
  // Datagrams larger than the tunnel's MTU cross both ways (UDP: a few tries each).
  for (int n : {1400, 3000, 8000}) {
    const std::string sent = (dir_->Path() / ("udp-" + std::to_string(n))).string();
    auto echoed = cli_->Run({"bash", "-c",
                             "head -c " + std::to_string(n) + " /dev/urandom > " + sent +
                                 "; for i in 1 2 3; do socat -b 65536 -t 3 - UDP4:" + kFar +
                                 ":7777 < " + sent + " > " + sent + ".back; cmp -s " + sent + " " +
                                 sent + ".back && exit 0; done; exit 1"});
    EXPECT_TRUE(echoed) << n << " bytes: " << (echoed ? "" : echoed.error().Message()) << Log();
  }
  quorvanta_->Signal(SIGTERM);
  EXPECT_EQ(quorvanta_->Wait(20s), 0) << quorvanta_->Terminal() << Log();
  EXPECT_EQ(Routing(*cli_), "");
}

// DNS to the resolver on the client's own network is hijacked like any other (the local
// networks otherwise keep to the main table), over UDP and TCP. After a kill -9 the rules left
// behind refuse everything instead of letting it leave outside the tunnel; a start without root
// says so and leaves them, the next start as root removes them.
TEST_P(TunModeTest, LanResolverIsHijackedAndAKilledProgramFailsClosed) {
  const Mode mode = GetParam();
  StartLanResolver();
  WriteState(mode);
  StartProgram(true);
  ASSERT_TRUE(WaitFor([&] { return Routing(*cli_).find("9005") != std::string::npos; }, 90s))
      << quorvanta_->Terminal() << Log();
  LinkCapture link(*cli_, VethOf(*cli_));
  ASSERT_TRUE(link.Ok());

  struct Query {
    const char* server;
    bool tcp;
    bool answered;  // by the program, through the tunnel's resolver
  };
  const Query queries[] = {
      {kLanDns, false, true},
      {kLanDns, true, true},
      // Without IPv6 in the tunnel, IPv6 is captured and refused.
      {kLanDns6, false, mode.ipv6},
      {kLanDns6, true, mode.ipv6},
  };
  for (const auto& q : queries) {
    std::vector<std::string> dig = {
        "dig", "+short", "+time=3", "+tries=1", std::string("@") + q.server, "far.test"};
    if (q.tcp) dig.push_back("+tcp");
    auto answer = cli_->Run(dig);
    const std::string what = std::string(q.server) + (q.tcp ? " tcp" : " udp");
    if (q.answered) {
      ASSERT_TRUE(answer) << what << ": " << answer.error().Message() << Log();
      EXPECT_EQ(*answer, std::string(kFar) + "\n") << what;
    } else {
      EXPECT_TRUE(!answer || answer->find(kLanAnswer) == std::string::npos) << what;
    }
  }
  std::vector<LinkCapture::Packet> leaked;
  for (const auto& p : link.Sent()) {
    if (p.port == 53 && (p.to == kLanDns || p.to == kLanDns6)) leaked.push_back(p);
  }
  EXPECT_TRUE(leaked.empty()) << Describe(leaked);

  // Killed: the device goes, the rules stay and refuse; nothing leaves on the link.
  quorvanta_->Signal(SIGKILL);
  quorvanta_->Wait(10s);
  EXPECT_NE(Routing(*cli_).find("9005"), std::string::npos);
  (void)link.Sent();
  EXPECT_FALSE(cli_->Run({"curl", "-s", "-m", "5", std::string("http://") + kFar + "/killed"}));
  EXPECT_FALSE(cli_->Run({"curl", "-s", "-m", "5", std::string("http://[") + kFar6 + "]/killed6"}));
  for (const char* server : {kDns, kLanDns, kLanDns6}) {
    auto answer =
        cli_->Run({"dig", "+short", "+time=2", "+tries=1", std::string("@") + server, "far.test"});
    EXPECT_TRUE(!answer || answer->empty()) << server << ": " << (answer ? *answer : "");
  }
  leaked.clear();
  for (const auto& p : link.Sent()) {
    if (p.to == kFar || p.to == kFar6 || p.to == kDns || p.port == 53) leaked.push_back(p);
  }
  EXPECT_TRUE(leaked.empty()) << Describe(leaked);
  EXPECT_EQ(SeenFrom("/killed"), "");
  EXPECT_EQ(SeenFrom("/killed6"), "");

  // A start without root cannot remove them: it says, on the terminal and in its log, that they
  // block the network and how to remove them, and leaves them.
  const std::string left = Routing(*cli_);
  {
    auto user = qv::testing::TempDir::Create("qv-tun-user");
    ASSERT_TRUE(user);
    const fs::path home = user->Path();
    ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    const fs::path data = home / "data";
    Program plain(qv::testing::ProgramUnderTest(QV_QUORVANTA_BIN), {"--data", data.string()},
                  [name = cli_->Name(), home] {
                    return qv::testing::EnterNetNs(name) && ::setgroups(0, nullptr) == 0 &&
                           ::setresgid(kNobody, kNobody, kNobody) == 0 &&
                           ::setresuid(kNobody, kNobody, kNobody) == 0 &&
                           ::setenv("HOME", home.c_str(), 1) == 0 &&
                           ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1) == 0;
                  });
    const fs::path log = data / "cache" / "quorvanta.log";
    EXPECT_TRUE(
        WaitFor([&] { return ReadFile(log).find("block the network") != std::string::npos; }, 60s))
        << plain.Terminal() << ReadFile(log);
    const std::string said = ReadFile(log);
    for (const std::string cmd : {"ip rule del pref 9005", "ip -6 rule del pref 9005",
                                  "ip route flush table 2022", "ip -6 route flush table 2022"}) {
      EXPECT_NE(said.find(cmd), std::string::npos) << cmd << "\n" << said;
    }
    EXPECT_NE(plain.Terminal().find("block the network"), std::string::npos) << plain.Terminal();
    EXPECT_TRUE(plain.Running()) << plain.Terminal();
    plain.Signal(SIGTERM);
    EXPECT_EQ(plain.Wait(20s), 0) << plain.Terminal();
  }
  EXPECT_EQ(Routing(*cli_), left);

  // The next start as root removes the rules; traffic leaves directly again.
  StartProgram(false);
  EXPECT_TRUE(WaitFor([&] { return Routing(*cli_).empty(); }, 20s)) << Routing(*cli_);
  ASSERT_TRUE(cli_->Run({"curl", "-s", "-m", "10", std::string("http://") + kFar + "/restarted"}));
  EXPECT_EQ(SeenFrom("/restarted"), kClient);
  quorvanta_->Signal(SIGTERM);
  EXPECT_EQ(quorvanta_->Wait(20s), 0) << quorvanta_->Terminal();
}

// The self-check in "tun" mode with a VLESS profile (run in the sidecar): its requests through
// the mixed port (the road of the window's connection test) reach the far side while the server
// runs and fail once it is gone, although they come from the program itself.
class TunSelfCheckTest : public TunModeTest {};

TEST_P(TunSelfCheckTest, ProbesThroughTheMixedPortNeedTheServer) {
  if (!qv::testing::HaveProgram("v2ray")) GTEST_SKIP() << "needs v2ray";
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  ASSERT_TRUE(dir_->WriteFile(
      "v2ray.json",
      R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"10.0.0.1","port":10443,)"
      R"("protocol":"vless","settings":{"clients":[{"id":")" +
          uuid + R"("}],"decryption":"none"}}],"outbounds":[{"protocol":"freedom"}]})"));
  Program* v2ray = InServer({"/usr/bin/v2ray", "-config", (dir_->Path() / "v2ray.json").string()});
  ASSERT_TRUE(WaitFor(
      [&] {
        return bool(cli_->Run({"bash", "-c", "echo > /dev/tcp/10.0.0.1/10443"}));
      },
      10s))
      << v2ray->Terminal();
  ASSERT_TRUE(dir_->WriteFile(
      "data/state.json",
      "{\n  \"settings\": {\"mode\": \"tun\", \"stack\": \"" + std::string(GetParam().stack) +
          "\", \"directDns\": \"" + kDns + "\", \"remoteDns\": \"tcp://" + kDns +
          "\"},\n  \"settingsRev\": 6,\n  \"profiles\": [{\"id\": \"p1\", \"name\": \"far "
          "vless\", \"type\": \"vless\", \"server\": \"10.0.0.1\", \"port\": 10443, "
          "\"outbound\": {\"type\": \"vless\", \"server\": \"10.0.0.1\", \"server_port\": "
          "10443, \"uuid\": \"" +
          uuid +
          "\"}}],\n  \"subscriptions\": [],\n  \"selectedId\": "
          "\"p1\"\n}\n"));
  // Standard output only; the check's own exit status is read from the report's last line.
  const std::string far = std::string("http://") + kFar;
  auto check = [&] {
    auto out = cli_->Run(
        {"env", "QUORVANTA_CHECK_MODE=tun",
         "QUORVANTA_TEST_ENDPOINTS=connectivity=" + far + "/generate_204;ipecho=" + far + "/ip",
         "LSAN_OPTIONS=suppressions=" QV_LSAN_SUPPRESSIONS, "bash", "-c",
         "\"$0\" --check --data \"$1\" 2>/dev/null; true", QV_QUORVANTA_BIN,
         (dir_->Path() / "data").string()});
    return out ? *out : out.error().Message();
  };
  const std::string probe = "via proxy " + far + "/generate_204: ";
  const std::string live = check();
  EXPECT_NE(live.find(probe), std::string::npos) << live;
  EXPECT_EQ(live.find(probe + "FAIL"), std::string::npos) << live;
  EXPECT_TRUE(live.ends_with("OK\n")) << live;

  v2ray->Signal(SIGTERM);
  v2ray->Wait(10s);
  const std::string dead = check();
  EXPECT_NE(dead.find(probe + "FAIL"), std::string::npos) << dead;
  EXPECT_FALSE(dead.ends_with("OK\n")) << dead;
  EXPECT_EQ(Routing(*cli_), "");
}

// QRVN profiles in "tun" mode: the client namespace's traffic goes through the tunnel to the
// protocol's test server in the server's namespace, whose streams reach a VLESS server that
// hands every connection to a file server. The runtime's socket carries the protect mark, so
// its packets leave by the veth from the client's own address and none enters the TUN device.
// The servers' addresses are no private ones: without the mark the TUN's routes would take them.
class TunQrvnTest : public TunModeTest {
 protected:
  static constexpr std::array<uint8_t, 16> kDevice = {3, 1, 4, 1, 5, 9, 2, 6,
                                                      5, 3, 5, 8, 9, 7, 9, 3};
  static constexpr const char* kSecret = "tun-mode-device-secret";
  static constexpr const char* kUUID = "0e6f3c4a-2b1d-4c8e-9f7a-6d5b4c3a2f10";
  static constexpr size_t kSize = 4u << 20;

  void CarryV3(As as);

  // The state with one profile as the panel hands it out: a sidecar document whose VLESS
  // outbound goes to the QRVN runtime's port, with the entry in its "qrvn" list.
  void WriteQrvnState(const std::string& transport, const std::string& server, int port,
                      const std::array<uint8_t, 32>& key) {
    namespace e2e = qv::testing::qrvn_e2e;
    const auto doc = e2e::QrvnSidecarDocument(
        kUUID, e2e::QrvnEntry(transport, server, port, key, kDevice, kSecret));
    const auto state = e2e::OneProfileState({{"mode", "tun"},
                                             {"stack", GetParam().stack},
                                             {"mixedPort", 2080},
                                             {"enableIPv6", GetParam().ipv6},
                                             {"directDns", kDns},
                                             {"remoteDns", std::string("tcp://") + kDns}},
                                            server, doc);
    ASSERT_TRUE(dir_->WriteFile("data/state.json", state.dump(2)));
  }

  // Starts the program with the state written, downloads the file from the far side through
  // the tunnel and checks it against `sha`; then checks that the packets to `server` left by
  // the veth, of protocol `proto` and from the client's address (more than `at_least`), and
  // none by the TUN device (nor any ICMP when `proto` is ICMP).
  void CarryAndCheck(const std::string& sha, const char* server, int proto, size_t at_least,
                     As as = As::kRoot) {
    // The veth is watched from before the start: the runtime's socket is made then.
    LinkCapture veth(*cli_, VethOf(*cli_));
    ASSERT_TRUE(veth.Ok());
    StartProgram(true, as);
    ASSERT_TRUE(WaitFor([&] { return Routing(*cli_).find("9005") != std::string::npos; }, 90s))
        << quorvanta_->Terminal() << Log();
    if (as != As::kRoot) ExpectUserWithNetworkCaps();
    const std::string tun_name = LinkOf(*cli_, "tun");
    ASSERT_FALSE(tun_name.empty());
    LinkCapture tun(*cli_, tun_name);
    ASSERT_TRUE(tun.Ok());

    const std::string file = (dir_->Path() / "got.bin").string();
    auto got = cli_->Run(
        {"curl", "-sSf", "-m", "120", "-o", file, std::string("http://") + kFar + "/big.bin"});
    ASSERT_TRUE(got) << got.error().Message() << Log();
    EXPECT_EQ(qv::testing::FileSha256(file), sha);
    EXPECT_EQ(fs::file_size(file), kSize);

    size_t sent = 0;
    std::vector<LinkCapture::Packet> stray;
    for (const auto& p : veth.Sent()) {
      if (p.to != server) continue;
      if (p.proto == proto && p.from == kClient) {
        ++sent;
      } else {
        stray.push_back(p);
      }
    }
    EXPECT_GT(sent, at_least);
    EXPECT_TRUE(stray.empty()) << Describe(stray);
    stray.clear();
    // The runtime's own ICMP packets are echo requests. What the kernel itself sends (an echo
    // reply, an error about a packet it received) carries no mark and follows the routes into
    // the tunnel like any other packet of the namespace: shown, not counted.
    std::vector<LinkCapture::Packet> kernel;
    for (const auto& p : tun.Sent()) {
      const bool icmp = p.proto == IPPROTO_ICMP;
      if (icmp && p.type != kIcmpEchoRequest) {
        if (p.to == server) kernel.push_back(p);
      } else if (p.to == server || (proto == IPPROTO_ICMP && icmp)) {
        stray.push_back(p);
      }
    }
    EXPECT_TRUE(stray.empty()) << Describe(stray);
    if (!kernel.empty()) std::cout << "the kernel's own ICMP to the server:\n" << Describe(kernel);

    quorvanta_->Signal(SIGTERM);
    EXPECT_EQ(quorvanta_->Wait(20s), 0) << quorvanta_->Terminal() << Log();
    EXPECT_EQ(Routing(*cli_), "");
  }
};

// V3: the echo requests go to the ICMP server; its VLESS server (in the test's own namespace)
// hands every connection to the file site. Run as root, or (`as`) as a user with the network
// capabilities, whose raw ICMP socket the capability allows.
void TunQrvnTest::CarryV3(As as) {
  constexpr const char* kIcmpServer = "198.51.100.7";
  constexpr uint16_t kChannel = 9;
  ASSERT_TRUE(qv::testing::FileSite::Start({"v2ray"}, kSize));
  struct StopSite {
    ~StopSite() { qv::testing::FileSite::Stop(); }
  } stop_site;
  auto vless =
      qv::testing::StartV2Ray(qv::testing::V2RayVlessInbound(kUUID),
                              "127.0.0.1:" + std::to_string(qv::testing::FileSite::Port()));
  ASSERT_TRUE(vless) << vless.error().Message();
  ASSERT_TRUE(srv_->Run({"ip", "addr", "add", std::string(kIcmpServer) + "/32", "dev", "lo"}));
  qv::qrvnserver::IcmpOptions o;
  o.quic.devices.push_back({kDevice, kSecret});
  o.quic.backend = kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), (*vless)->Port());
  o.netns = srv_->Name();
  o.channel = kChannel;
  auto server = qv::qrvnserver::V3IcmpServer::Start(o);
  ASSERT_TRUE(server) << server.error().Message();
  WriteQrvnState("QRVN-V3", kIcmpServer, kChannel, (*server)->PublicKey());
  CarryAndCheck(qv::testing::FileSite::Sha(), kIcmpServer, IPPROTO_ICMP, 100, as);
  EXPECT_GE((*server)->GetStats().streams.load(), 1u);
  EXPECT_GE((*server)->GetIcmpStats().data_replies.load(), 100u);
  EXPECT_EQ((*server)->GetIcmpStats().tunnels.load(), 1u);
}

TEST_P(TunQrvnTest, CarriesAV3ProfileOverIcmpOutsideTheTunnel) {
  if (!qv::testing::HaveProgram("v2ray")) GTEST_SKIP() << "needs v2ray";
  CarryV3(As::kRoot);
}

TEST_P(TunQrvnTest, CarriesAV3ProfileForAUserWithTheCapabilities) {
  if (!qv::testing::HaveProgram("v2ray")) GTEST_SKIP() << "needs v2ray";
  if (std::string(GetParam().stack) != "gvisor") GTEST_SKIP() << "the stack does not matter here";
  CarryV3(As::kFileCaps);
}

// V2-QUIC: the whole server side lives in the server's namespace (the UDP front started from
// inside it, so its backend connections are made there too), with a VLESS server and a file
// server of its own.
TEST_P(TunQrvnTest, CarriesAV2QuicProfileOutsideTheTunnel) {
  for (const char* p : {"v2ray", "python3"}) {
    if (!qv::testing::HaveProgram(p)) GTEST_SKIP() << "needs " << p;
  }
  constexpr const char* kQuicServer = "198.51.100.8";
  const fs::path www = dir_->Path() / "files";
  fs::create_directories(www);
  const std::string sha = qv::testing::WriteGenerated((www / "big.bin").string(), kSize);
  InServer({"/usr/bin/python3", "-m", "http.server", "8088", "--bind", "127.0.0.1", "--directory",
            www.string()});
  ASSERT_TRUE(dir_->WriteFile(
      "v2ray-far.json",
      std::string(R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1",)") +
          R"("port":10808,"protocol":"vless","settings":{"clients":[{"id":")" + kUUID +
          R"("}],"decryption":"none"}}],"outbounds":[{"protocol":"freedom",)" +
          R"("settings":{"redirect":"127.0.0.1:8088"}}]})"));
  InServer({"/usr/bin/v2ray", "-config", (dir_->Path() / "v2ray-far.json").string()});
  ASSERT_TRUE(WaitFor(
      [&] {
        return srv_->Run({"bash", "-c", "echo > /dev/tcp/127.0.0.1/10808"}) &&
               srv_->Run({"bash", "-c", "echo > /dev/tcp/127.0.0.1/8088"});
      },
      10s));
  ASSERT_TRUE(srv_->Run({"ip", "addr", "add", std::string(kQuicServer) + "/32", "dev", "lo"}));
  std::unique_ptr<qv::qrvnserver::V2QuicServer> server;
  ASSERT_TRUE(srv_->RunInside([&] {
    qv::qrvnserver::QuicOptions o;
    o.devices.push_back({kDevice, kSecret});
    o.backend = kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 10808);
    o.address = kQuicServer;
    auto s = qv::qrvnserver::V2QuicServer::Start(std::move(o));
    if (s) server = std::move(*s);
  }));
  ASSERT_TRUE(server);
  WriteQrvnState("QRVN-V2-QUIC", kQuicServer, server->Port(), server->PublicKey());
  // The runtime sends runs of datagrams as one segmented send, which the link shows as one
  // packet: mostly acknowledgements in this direction, a few dozen such packets in all.
  CarryAndCheck(sha, kQuicServer, IPPROTO_UDP, 20);
  EXPECT_GE(server->GetStats().streams.load(), 1u);
  EXPECT_EQ(server->GetStats().sessions.load(), 1u);
}

// "tun" mode for a desktop user: started as root through sudo for the user, and from a copy
// with the two network capabilities that the user starts. Either way the program runs as the
// user with exactly CAP_NET_ADMIN and CAP_NET_RAW, carries the namespace's traffic (the TUN
// device, addresses, routes, rules and marks made in the process), removes the routing when it
// quits and, started again, the routing a killed copy left.
class TunForUserTest : public TunModeTest {};

TEST_P(TunForUserTest, CarriesTheNamespaceRunningAsTheUser) {
  for (As as : {As::kSudo, As::kFileCaps}) {
    SCOPED_TRACE(as == As::kSudo ? "sudo" : "file capabilities");
    WriteState(GetParam());
    StartProgram(true, as);
    ASSERT_TRUE(WaitFor([&] { return Routing(*cli_).find("9005") != std::string::npos; }, 90s))
        << quorvanta_->Terminal() << Log();
    ExpectUserWithNetworkCaps();
    const std::string path = as == As::kSudo ? "/sudo" : "/caps";
    auto body = cli_->Run({"curl", "-s", "-m", "10", std::string("http://") + kFar + path});
    ASSERT_TRUE(body) << body.error().Message() << Log();
    EXPECT_EQ(*body, "far\n");
    const std::string through = SeenFrom(path);
    EXPECT_FALSE(through.empty());
    EXPECT_NE(through, kClient);
    quorvanta_->Signal(SIGKILL);
    quorvanta_->Wait(10s);
    EXPECT_NE(Routing(*cli_).find("9005"), std::string::npos);
    StartProgram(false, as);
    EXPECT_TRUE(WaitFor([&] { return Routing(*cli_).empty(); }, 20s)) << Routing(*cli_) << Log();
    quorvanta_->Signal(SIGTERM);
    EXPECT_EQ(quorvanta_->Wait(20s), 0) << quorvanta_->Terminal() << Log();
  }
}

INSTANTIATE_TEST_SUITE_P(Gvisor, TunForUserTest, ::testing::Values(Mode{"gvisor", false}),
                         [](const auto&) { return std::string("gvisor"); });

INSTANTIATE_TEST_SUITE_P(Stacks, TunQrvnTest,
                         ::testing::Values(Mode{"gvisor", false}, Mode{"system", false}),
                         [](const auto& info) { return std::string(info.param.stack); });

INSTANTIATE_TEST_SUITE_P(Gvisor, TunSelfCheckTest, ::testing::Values(Mode{"gvisor", false}),
                         [](const auto&) { return std::string("gvisor"); });

INSTANTIATE_TEST_SUITE_P(Stacks, TunModeTest,
                         ::testing::Values(Mode{"gvisor", false}, Mode{"system", false},
                                           Mode{"gvisor", true}, Mode{"system", true}),
                         [](const auto& info) {
                           return std::string(info.param.stack) + (info.param.ipv6 ? "_ipv6" : "");
                         });

}  // namespace

// Through the whole program: a platform document with a WireGuard outbound, imported as the app
// imports subscriptions, becomes the configuration the app writes (mixed mode) and carries curl's
// download from nginx behind wireguard-go. The instance runs in a namespace of the test's own
// (its loops are started there); wireguard-go and nginx run in another, linked by a veth pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/import.h"
#include "app/settings.h"
#include "app/state.h"
#include "kit/async/runtime.h"
#include "kit/text/base64.h"
#include "kit/wireguard/crypto.h"
#include "tests/support/app_instance.h"
#include "tests/support/command.h"
#include "tests/support/file_site.h"
#include "tests/support/generated.h"
#include "tests/support/netns.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/temp_dir.h"

namespace {

namespace qt = qv::testing;
namespace wg = kit::wireguard;

std::string B64(const wg::Key& k) {
  return kit::text::base64::Std.Encode(std::as_bytes(std::span<const uint8_t>(k)));
}

TEST(WireGuardApp, ImportedProfileCarriesTrafficInMixedMode) {
  if (auto why = qt::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  for (const char* p : {"wireguard-go", "wg", "nginx", "curl"})
    if (!qt::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  auto ours = qt::NetNs::Create();
  auto theirs = qt::NetNs::Create();
  ASSERT_TRUE(ours && theirs);
  ASSERT_TRUE(qt::LinkVeth(**ours, "10.78.0.1/24", **theirs, "10.78.0.2/24"));
  auto dir = qt::TempDir::Create("qv-wgapp");
  ASSERT_TRUE(dir);
  const wg::Key our_key = wg::GeneratePrivateKey(), their_key = wg::GeneratePrivateKey();
  const std::string ifname = "wga" + std::to_string(getpid() % 100000);

  // wireguard-go, in the foreground inside their namespace.
  const std::string pidfile = *dir / "wg.pid";
  const std::string cmd = "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 ip netns exec " +
                          (*theirs)->Name() + " wireguard-go -f " + ifname + " >" +
                          (*dir / "wg.log") + " 2>&1 & echo $! >" + pidfile;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  pid_t wg_pid = 0;
  for (int i = 0; i < 100 && wg_pid == 0; ++i) {
    std::ifstream(pidfile) >> wg_pid;
    if (wg_pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(wg_pid, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } reap{wg_pid};
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = bool((*theirs)->Run({"ip", "link", "show", ifname}));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(up);
  const std::string keyfile = *dir / "their.key";
  std::ofstream(keyfile) << B64(their_key) << "\n";
  ASSERT_TRUE(
      (*theirs)->Run({"wg", "set", ifname, "private-key", keyfile, "listen-port", "51820", "peer",
                      B64(wg::PublicKeyOf(our_key)), "allowed-ips", "10.9.0.2/32"}));
  ASSERT_TRUE((*theirs)->Run({"ip", "addr", "add", "10.9.0.1/24", "dev", ifname}));
  ASSERT_TRUE((*theirs)->Run({"ip", "link", "set", ifname, "up"}));

  // nginx on every address of their namespace, kept by a thread that lives there (the peer is
  // that thread's child and ends with it).
  std::unique_ptr<qt::Peer> nginx;
  std::string sha;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::promise<void> started;
  std::thread keeper([&] {
    const std::string path = "/var/run/netns/" + (*theirs)->Name();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) {
      qt::NginxSite site;
      site.http = "  sendfile on;\n";
      site.server = "    root {dir}/www;\n";
      qt::PeerOptions po = qt::NginxPeer(site);
      if (auto at = po.config.find("listen 127.0.0.1:"); at != std::string::npos)
        po.config.replace(at, 17, "listen ");
      if (auto p = qt::Peer::Start(po)) nginx = std::move(*p);
    }
    if (fd >= 0) ::close(fd);
    started.set_value();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stop; });
    if (nginx) nginx->Stop();
  });
  started.get_future().wait();
  struct Join {
    std::thread& t;
    std::mutex& mu;
    std::condition_variable& cv;
    bool& stop;
    ~Join() {
      {
        std::lock_guard lock(mu);
        stop = true;
      }
      cv.notify_all();
      t.join();
    }
  } join{keeper, mu, cv, stop};
  ASSERT_TRUE(nginx);
  std::filesystem::create_directories(nginx->Dir() / "www");
  std::filesystem::permissions(nginx->Dir().Path(), std::filesystem::perms::all);
  std::filesystem::permissions(nginx->Dir() / "www", std::filesystem::perms::all);
  sha = qt::WriteGenerated(nginx->Dir() / "www/big.bin", qt::kBigFileSize);
  const std::string url = "http://10.9.0.1:" + std::to_string(nginx->Port()) + "/big.bin";

  const std::string doc =
      R"({"outbounds":[{"type":"wireguard","tag":"WG","server":"10.78.0.2","server_port":51820,)"
      R"("local_address":["10.9.0.2/32"],"private_key":")" +
      B64(our_key) + R"(","peer_public_key":")" + B64(wg::PublicKeyOf(their_key)) +
      R"(","mtu":1408}]})";
  auto profiles = app::parseRawDepth(doc, 0);
  ASSERT_TRUE(profiles) << profiles.error().Message();
  ASSERT_EQ(profiles->size(), 1u);

  // The instance's loops and sockets are made in our namespace.
  auto st = (*ours)->RunInside([&] {
    (void)kit::async::Runtime::Global();
    // The services behind the tunnel have private addresses: they must not be treated as LAN.
    auto instance =
        qt::AppInstance::Build(profiles->front(), [](app::Settings& s) { s.bypassLan = false; });
    ASSERT_TRUE(instance) << instance.error().Message();
    auto started = (*instance)->Start();
    ASSERT_TRUE(started) << started.error().Message();
    const std::string out = *dir / "got.bin";
    auto got = qt::CurlThrough(qt::SocksProxy((*instance)->MixedPort()), {"-o", out, url});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(qt::FileSha256(out), sha);
    std::filesystem::remove(out);
    (*instance)->Close();
  });
  ASSERT_TRUE(st) << st.error().Message();
}

}  // namespace

// The "wireguard" endpoint in a whole platform instance: wireguard-go (another namespace) opens
// connections through the tunnel, and our router sends them on with the direct outbound to a
// site in a third namespace. The endpoint's own tunnel address and this host's own addresses
// stay out of the peer's reach.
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

#include "kit/async/runtime.h"
#include "kit/text/base64.h"
#include "kit/wireguard/crypto.h"
#include "pelorix/adapter/services.h"
#include "pelorix/box/box.h"
#include "pelorix/protocol/direct/direct.h"
#include "pelorix/protocol/wireguard/wireguard.h"
#include "tests/support/command.h"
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

// nginx on every address of a namespace, serving "index.html" with `page`; the peer belongs to a
// thread that lives in that namespace until the keeper is destroyed.
class SiteKeeper {
 public:
  SiteKeeper(const std::string& ns, const std::string& page) {
    std::promise<void> started;
    thread_ = std::thread([this, ns, page, &started] {
      const std::string path = "/var/run/netns/" + ns;
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) {
        qt::NginxSite site;
        site.server = "    root {dir}/www;\n";
        qt::PeerOptions po = qt::NginxPeer(site);
        if (auto at = po.config.find("listen 127.0.0.1:"); at != std::string::npos)
          po.config.replace(at, 17, "listen ");
        if (auto p = qt::Peer::Start(po)) {
          peer_ = std::move(*p);
          std::filesystem::create_directories(peer_->Dir() / "www");
          std::filesystem::permissions(peer_->Dir().Path(), std::filesystem::perms::all);
          std::filesystem::permissions(peer_->Dir() / "www", std::filesystem::perms::all);
          std::ofstream(peer_->Dir() / "www/index.html") << page;
        }
      }
      if (fd >= 0) ::close(fd);
      started.set_value();
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_; });
      if (peer_) peer_->Stop();
    });
    started.get_future().wait();
  }
  ~SiteKeeper() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  uint16_t Port() const { return peer_ ? peer_->Port() : 0; }

 private:
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::unique_ptr<qt::Peer> peer_;
};

TEST(WireGuardEndpoint, PeersConnectionsAreRoutedButNotToThisHost) {
  if (auto why = qt::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  for (const char* p : {"wireguard-go", "wg", "nginx", "curl"})
    if (!qt::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  auto ours = qt::NetNs::Create();
  auto peer_ns = qt::NetNs::Create();
  auto site_ns = qt::NetNs::Create();
  ASSERT_TRUE(ours && peer_ns && site_ns);
  ASSERT_TRUE(qt::LinkVeth(**ours, "10.79.0.1/24", **peer_ns, "10.79.0.2/24"));
  ASSERT_TRUE(qt::LinkVeth(**ours, "10.80.0.1/24", **site_ns, "10.80.0.2/24"));
  auto dir = qt::TempDir::Create("qv-wgep");
  ASSERT_TRUE(dir);
  const wg::Key our_key = wg::GeneratePrivateKey(), their_key = wg::GeneratePrivateKey();
  const std::string ifname = "wge" + std::to_string(getpid() % 100000);

  const std::string pidfile = *dir / "wg.pid";
  const std::string cmd = "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 ip netns exec " +
                          (*peer_ns)->Name() + " wireguard-go -f " + ifname + " >" +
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
    up = bool((*peer_ns)->Run({"ip", "link", "show", ifname}));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(up);
  const std::string keyfile = *dir / "their.key";
  std::ofstream(keyfile) << B64(their_key) << "\n";
  ASSERT_TRUE((*peer_ns)->Run({"wg", "set", ifname, "private-key", keyfile, "listen-port", "51820",
                               "peer", B64(wg::PublicKeyOf(our_key)), "endpoint", "10.79.0.1:41830",
                               "allowed-ips", "10.9.0.2/32,10.80.0.0/24"}));
  ASSERT_TRUE((*peer_ns)->Run({"ip", "addr", "add", "10.9.0.1/24", "dev", ifname}));
  ASSERT_TRUE((*peer_ns)->Run({"ip", "link", "set", ifname, "up"}));
  ASSERT_TRUE((*peer_ns)->Run({"ip", "route", "add", "10.80.0.0/24", "dev", ifname}));

  SiteKeeper site((*site_ns)->Name(), "the site behind our router");
  SiteKeeper own((*ours)->Name(), "this host's own service");
  ASSERT_NE(site.Port(), 0);
  ASSERT_NE(own.Port(), 0);

  const std::string config =
      R"({"log":{"level":"error"},"endpoints":[{"type":"wireguard","tag":"wg",)"
      R"("address":["10.9.0.2/32"],"private_key":")" +
      B64(our_key) +
      R"(","listen_port":41830,"peers":[{"address":"10.79.0.2","port":51820,"public_key":")" +
      B64(wg::PublicKeyOf(their_key)) +
      R"(","allowed_ips":["10.9.0.0/24"]}]}],)"
      R"("outbounds":[{"type":"direct","tag":"direct"}],"route":{"final":"direct"}})";

  auto st = (*ours)->RunInside([&] {
    (void)kit::async::Runtime::Global();
    namespace p = pelorix;
    auto r = p::box::NewRegistries();
    p::protocol::direct::RegisterOutbound(*r.outbound);
    p::protocol::wireguard::RegisterEndpoint(*r.endpoint);
    auto ctx = p::box::Context(kit::async::Context::Background(), std::move(r));
    auto options = p::box::DecodeOptions(ctx, config);
    ASSERT_TRUE(options) << options.error().Message();
    p::box::BoxOptions o;
    o.options = std::move(*options);
    o.context = ctx;
    auto box = p::box::Box::New(std::move(o));
    ASSERT_TRUE(box) << box.error().Message();
    auto started = (*box)->Start();
    ASSERT_TRUE(started) << started.error().Message();

    auto curl = [&](const std::string& host, uint16_t port) {
      return (*peer_ns)->Run(
          {"curl", "-sS", "--max-time", "10", "http://" + host + ":" + std::to_string(port) + "/"});
    };
    // Routed by our router to the site in the third namespace.
    auto page = curl("10.80.0.2", site.Port());
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(*page, "the site behind our router");
    // This host's own address (its end of the veth to the site) is refused, and so is the
    // endpoint's own tunnel address.
    EXPECT_FALSE(curl("10.80.0.1", own.Port()));
    EXPECT_FALSE(curl("10.9.0.2", own.Port()));
    (void)(*box)->Close();
  });
  ASSERT_TRUE(st) << st.error().Message();
}

}  // namespace

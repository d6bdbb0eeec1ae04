/*
 * Builds test peers inside network namespaces by running ip, wg and wireguard-go.
 * WireGuardGoPeer::Start makes two linked namespaces, hands one to WireGuardGo::Start and then
 * adds our key through Set. WireGuardGo::Start launches a background process, so it polls first
 * for its pid and then for its interface before configuring it. NsSite keeps a thread inside a
 * namespace instead: a promise tells the constructor that startup is over, and a flag under a
 * mutex tells the thread to finish.
 */
#include "tests/support/wireguard_go.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "tests/support/nginx.h"

namespace qv::testing {

kit::Result<std::unique_ptr<WireGuardGoPeer>> WireGuardGoPeer::Start(
    const std::string& subnet, const std::string& ifname, const std::string& their_private_key,
    const std::string& our_public_key, const std::vector<std::string>& peer_args) {
  auto p = std::make_unique<WireGuardGoPeer>();
  KIT_ASSIGN_OR_RETURN(p->ours, NetNs::Create());
  KIT_ASSIGN_OR_RETURN(p->theirs, NetNs::Create());
  KIT_TRY(LinkVeth(*p->ours, subnet + ".1/24", *p->theirs, subnet + ".2/24"));
  KIT_ASSIGN_OR_RETURN(
      p->go, WireGuardGo::Start(*p->theirs, ifname, their_private_key, 51820, "10.9.0.1/24"));
  std::vector<std::string> args = {"peer", our_public_key};
  args.insert(args.end(), peer_args.begin(), peer_args.end());
  KIT_TRY(p->go->Set(args));
  return p;
}

kit::Result<std::unique_ptr<WireGuardGo>> WireGuardGo::Start(const NetNs& ns, std::string ifname,
                                                             const std::string& private_key,
                                                             uint16_t listen_port,
                                                             const std::string& address) {
  KIT_ASSIGN_OR_RETURN(TempDir dir, TempDir::Create("qv-wggo"));
  // The constructor is private, which rules out make_unique. From here on an early return runs the
  // destructor, which signals the process once pid_ is known.
  std::unique_ptr<WireGuardGo> w(new WireGuardGo(ns, std::move(ifname), std::move(dir)));
  const std::string pidfile = w->dir_ / "wg.pid";
  // `ip netns exec` execs wireguard-go, so the pid written is wireguard-go's.
  const std::string cmd = "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 ip netns exec " +
                          ns.Name() + " wireguard-go -f " + w->ifname_ + " >" +
                          (w->dir_ / "wg.log") + " 2>&1 & echo $! >" + pidfile;
  // The shell puts wireguard-go in the background, so a zero status says nothing about whether it
  // runs; the two polls below find that out.
  if (std::system(cmd.c_str()) != 0) return kit::Fail(kit::Error("cannot start wireguard-go"));
  for (int i = 0; i < 100 && w->pid_ == 0; ++i) {
    // A file that is missing or still empty leaves pid_ at 0, and the loop tries again for about 2
    // seconds (100 times 20 ms).
    std::ifstream(pidfile) >> w->pid_;
    if (w->pid_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (w->pid_ == 0) return kit::Fail(kit::Error("wireguard-go left no pid"));
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = bool(ns.Run({"ip", "link", "show", w->ifname_}));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!up) return kit::Fail(kit::Error("wireguard-go made no interface: " + w->Log()));
  const std::string keyfile = w->dir_ / "private.key";
  // The temporary stream closes at the end of this statement, so the key is on disk before wg
  // opens the file.
  std::ofstream(keyfile) << private_key << "\n";
  std::vector<std::string> args = {"private-key", keyfile};
  if (listen_port != 0) {
    args.push_back("listen-port");
    args.push_back(std::to_string(listen_port));
  }
  KIT_TRY(w->Set(args));
  KIT_TRY(ns.Run({"ip", "addr", "add", address, "dev", w->ifname_}));
  KIT_TRY(ns.Run({"ip", "link", "set", w->ifname_, "up"}));
  return w;
}

WireGuardGo::~WireGuardGo() {
  if (pid_ != 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

kit::Status WireGuardGo::Set(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"wg", "set", ifname_};
  argv.insert(argv.end(), args.begin(), args.end());
  KIT_TRY(ns_.Run(argv));
  return kit::Ok();
}

std::string WireGuardGo::Log() const {
  std::ifstream in(dir_ / "wg.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

NsSite::NsSite(const NetNs& ns) {
  std::promise<void> started;
  thread_ = std::thread([this, name = ns.Name(), &started] {
    const std::string path = "/var/run/netns/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves the calling thread alone, which is why the site has a thread of its own.
    if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) {
      NginxSite site;
      site.http = "  sendfile on;\n";
      site.server = "    root {dir}/www;\n";
      PeerOptions po = NginxPeer(site);
      if (auto at = po.config.find("listen 127.0.0.1:"); at != std::string::npos)
        po.config.replace(at, 17, "listen ");
      if (auto p = Peer::Start(po)) {
        peer_ = std::move(*p);
        namespace fs = std::filesystem;
        fs::create_directories(peer_->Dir() / "www");
        fs::permissions(peer_->Dir().Path(), fs::perms::all);
        fs::permissions(peer_->Dir() / "www", fs::perms::all);
      }
    }
    if (fd >= 0) ::close(fd);
    // Reached on failure too, or the constructor would wait for ever; callers learn the outcome
    // from Ok().
    started.set_value();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stop_; });
    if (peer_) peer_->Stop();
  });
  started.get_future().wait();
}

NsSite::~NsSite() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::string NsSite::Www() const { return peer_ ? peer_->Dir() / "www" : ""; }

}  // namespace qv::testing

/*
 * Gives tests network namespaces by driving the ip program, tying each one's life to a NetNs
 * object whose destructor deletes it. Create checks the requirements, sweeps leftovers once per
 * process, then adds the namespace. Commands enter it through ip netns exec, while code in this
 * process enters through setns on a short-lived thread. LinkVeth needs two namespaces that already
 * exist.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/support/command.h"

namespace qv::testing {

namespace {

// Names carry the creating process, "qvt<pid>-<n>" (at most 15 characters for the veth names).
std::string NextName(const char* prefix) {
  // The prefixes share one counter, and because it is atomic, concurrent callers get different
  // numbers.
  static std::atomic<int> counter{0};
  return fmt::format("{}{}-{}", prefix, ::getpid(), counter++);
}

// A test killed by a time limit or a signal never deletes its namespaces. The first namespace a
// process makes deletes those of test processes that no longer exist.
void SweepOrphanNamespaces() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/run/netns", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("qvt", 0) != 0) continue;
    const size_t dash = name.find('-');
    // For "qvt4321-0" the dash is at 7, so this takes four characters, "4321"; with no dash it is
    // empty and the entry is skipped.
    const std::string digits = name.substr(3, dash == std::string::npos ? 0 : dash - 3);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::strtol(digits.c_str(), nullptr, 10);
    // Signal 0 only probes the process. ESRCH alone proves it is gone; EPERM, for example, means
    // it still exists, so its namespace stays.
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    (void)RunCommand({"ip", "netns", "delete", name});
  }
}

}  // namespace

std::string NetNsUnavailableReason() {
  if (::geteuid() != 0) return "needs root to create network namespaces";
  if (!HaveProgram("ip")) return "needs the ip program (iproute2)";
  return "";
}

kit::Result<std::unique_ptr<NetNs>> NetNs::Create() {
  if (auto why = NetNsUnavailableReason(); !why.empty()) return kit::Fail(kit::Error(why));
  static std::once_flag swept;
  std::call_once(swept, SweepOrphanNamespaces);
  std::string name = NextName("qvt");
  KIT_TRY(RunChecked({"ip", "netns", "add", name}));
  std::unique_ptr<NetNs> ns(new NetNs(name));  // from here on the destructor removes it
  // A new namespace starts with loopback down. If this fails, the early return destroys ns, which
  // deletes the namespace.
  KIT_TRY(ns->Run({"ip", "link", "set", "lo", "up"}));
  return ns;
}

NetNs::~NetNs() { (void)RunCommand({"ip", "netns", "delete", name_}); }

kit::Result<std::string> NetNs::Run(const std::vector<std::string>& argv) const {
  std::vector<std::string> full{"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunChecked(full);
}

kit::Status NetNs::RunInside(const std::function<void()>& fn) const {
  const std::string path = "/var/run/netns/" + name_;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kit::Fail(kit::Errorf("open {}", path));
  kit::Status result;
  // A separate thread keeps the caller in its own namespace. It shares result and fd with the
  // caller, so join must come before both the close and the return. An exception leaving fn would
  // call std::terminate.
  std::thread t([&] {
    // setns affects only this thread, which ends right after.
    if (::setns(fd, CLONE_NEWNET) != 0) {
      result = kit::Fail(kit::Error("setns", std::error_code(errno, std::system_category())));
      return;
    }
    fn();
  });
  t.join();
  ::close(fd);
  return result;
}

kit::Status LinkVeth(const NetNs& a, const std::string& addr_a, const NetNs& b,
                     const std::string& addr_b) {
  std::string ia = NextName("qva");
  std::string ib = NextName("qvb");
  // Each end is created directly in its namespace, so neither has to be moved there before the
  // addresses are set.
  KIT_TRY(RunChecked({"ip", "link", "add", ia, "netns", a.Name(), "type", "veth", "peer", "name",
                      ib, "netns", b.Name()}));
  KIT_TRY(a.Run({"ip", "addr", "add", addr_a, "dev", ia}));
  KIT_TRY(b.Run({"ip", "addr", "add", addr_b, "dev", ib}));
  KIT_TRY(a.Run({"ip", "link", "set", ia, "up"}));
  KIT_TRY(b.Run({"ip", "link", "set", ib, "up"}));
  return kit::Ok();
}

}  // namespace qv::testing

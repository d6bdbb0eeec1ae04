/*
 * Runs a daemon as a child in its own process group and hands it back once its TCP port accepts
 * connections. Start prepares the folder, config, arguments and log path, then forks, then polls
 * both child and port. Stop works from pid_, which is above zero only between a successful fork
 * and the reaping of the child, so earlier error returns can simply drop the Peer.
 */
#include "tests/support/peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/ports.h"

namespace qv::testing {

std::string Substitute(std::string text, const std::string& key, const std::string& value) {
  const std::string pattern = "{" + key + "}";
  // The search resumes behind the inserted text, so a value containing the pattern is not expanded
  // again: with 8080 for {port} in "a{port}b", the match at 1 moves pos to 5.
  for (size_t pos = 0; (pos = text.find(pattern, pos)) != std::string::npos;) {
    text.replace(pos, pattern.size(), value);
    pos += value.size();
  }
  return text;
}

kit::Result<std::unique_ptr<Peer>> Peer::Start(PeerOptions o) {
  KIT_ASSIGN_OR_RETURN(TempDir dir, TempDir::Create("qv-peer"));
  uint16_t port = o.port;
  if (port == 0) {
    KIT_ASSIGN_OR_RETURN(port, FreeTcpPort());
  }
  const std::string config_path = dir / o.config_name;
  auto fill = [&](std::string s) {
    s = Substitute(std::move(s), "dir", dir.Path().string());
    s = Substitute(std::move(s), "config", config_path);
    return Substitute(std::move(s), "port", std::to_string(port));
  };
  if (!o.config.empty()) KIT_TRY(dir.WriteFile(o.config_name, fill(o.config)));

  std::vector<std::string> argv{o.program};
  for (const auto& a : o.args) argv.push_back(fill(a));
  // Pointers are taken only once argv is complete, because a push_back may move the strings and
  // leave earlier pointers dangling.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string log_path = dir / "peer.log";

  std::unique_ptr<Peer> peer(new Peer(std::move(dir), port));
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) return kit::Fail(kit::Errorf("open {}", log_path));
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log_fd);
    return kit::Fail(kit::Error("fork", std::error_code(errno, std::system_category())));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    // The daemon must not outlive a test process that dies without running destructors.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal will come; a changed parent number
    // reveals that case.
    if (::getppid() != parent) ::_exit(126);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(log_fd);
  ::setpgid(pid, pid);
  peer->pid_ = pid;

  auto until = std::chrono::steady_clock::now() + o.start_timeout;
  while (!TcpPortAccepts(port)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child has just been reaped, so its number may be reused; clearing pid_ keeps the
      // destructor from signalling an unrelated group.
      peer->pid_ = -1;
      return kit::Fail(kit::Errorf("{} exited before accepting connections: {}", o.program,
                                   peer->Log()));
    }
    if (std::chrono::steady_clock::now() > until) {
      std::string log = peer->Log();
      peer->Stop();
      return kit::Fail(kit::Errorf("{} did not accept on port {}: {}", o.program, port, log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return peer;
}

void Peer::Stop() {
  // Makes repeated calls no-ops, and keeps -pid_ from becoming 1, which kill would take as process
  // 1.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  bool reaped = false;
  while (std::chrono::steady_clock::now() < until) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as reaped and the
    // blocking wait below is skipped.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Whatever is left of the group (workers, a hung master) goes now.
  ::kill(-pid_, SIGKILL);
  if (!reaped) ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string Peer::Log() const {
  std::ifstream f(dir_ / "peer.log", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace qv::testing

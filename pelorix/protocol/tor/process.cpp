#include "pelorix/protocol/tor/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "kit/base/folder.h"
#include "kit/base/spawn.h"
#include "kit/text/text.h"

namespace pelorix::protocol::tor {

namespace fs = std::filesystem;
using kit::Fail;

namespace {

kit::Error Lower(const std::string& text) { return kit::Error(kit::text::ToLowerAscii(text)); }

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool FoundOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    if (!d.empty() && ::access((fs::path(d) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Removes the temporary data directory at `path` with everything in it, never following a link
// nor entering another mount.
void RemoveDataDir(const std::string& path) {
  const auto [parent, name] = kit::SplitFolder(path);
  auto base = kit::Folder::Open(parent);
  if (!base) return;
  if (auto dir = base->Sub(name); dir && dir->Empty()) (void)base->Remove(name);
}

// The tor processes of this program that have not been reaped yet, with the temporary folder
// each one leaves ("" for none) and whether a reaper waits for it: EndAll ends them all.
struct Child {
  std::string remove;
  bool reaping = false;
};
std::mutex children_mu;
std::condition_variable children_cv;
std::map<pid_t, Child>& Children() {
  static auto* m = new std::map<pid_t, Child>;
  return *m;
}

void Track(pid_t pid, std::string remove) {
  std::lock_guard lock(children_mu);
  Children()[pid] = Child{std::move(remove), false};
}

void Untrack(pid_t pid) {
  std::lock_guard lock(children_mu);
  Children().erase(pid);
  children_cv.notify_all();
}

// Reaps `pid` (sending SIGKILL when it lingers) and removes its temporary folder afterwards;
// off the caller's thread, since tor may take a moment to go. The caller holds children_mu.
void ReapLaterLocked(pid_t pid) {
  auto it = Children().find(pid);
  if (it == Children().end() || it->second.reaping) return;
  it->second.reaping = true;
  std::thread([pid, remove = it->second.remove] {
    using namespace std::chrono_literals;
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!remove.empty()) RemoveDataDir(remove);
    Untrack(pid);
  }).detach();
}

// When the process `pid` started (clock ticks since boot), from /proc; nothing when it does not
// run (or /proc is not there).
std::optional<unsigned long long> StartTime(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name, in parentheses, may hold blanks: fields are counted after its end.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return std::nullopt;
}

// What a marker says: the maker's process number and start time.
std::string MarkerText() {
  const std::string pid = std::to_string(::getpid());
  const auto start = StartTime("self");
  return pid + " " + (start ? std::to_string(*start) : "0") + "\n";
}

// Whether the maker named by the marker of the folder `dir` still runs. A marker that is
// missing, not a regular file of this user (a link, a FIFO), or unreadable counts as running:
// the folder stays.
bool MakerRuns(const kit::Folder& dir) {
  auto fd = dir.OpenFile(kTempMarker, O_RDONLY);
  if (!fd) return true;
  struct stat st {};
  char buf[64] = {};
  ssize_t n = -1;
  if (::fstat(fd->get(), &st) == 0 && st.st_uid == ::geteuid()) {
    n = ::read(fd->get(), buf, sizeof buf - 1);
  }
  if (n <= 0) return true;
  std::istringstream text(std::string(buf, static_cast<size_t>(n)));
  long pid = 0;
  unsigned long long start = 0;
  if (!(text >> pid >> start) || pid <= 0) return true;
  const auto running = StartTime(std::to_string(pid));
  if (running) return *running == start;
  // Without /proc: whether any process has that number.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Marks the fresh temporary folder `dir` as this process's.
void WriteMarker(const std::string& dir) {
  auto folder = kit::Folder::Open(dir);
  if (!folder) return;
  auto fd = folder->OpenFile(kTempMarker, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return;
  const std::string text = MarkerText();
  (void)!::write(fd->get(), text.data(), text.size());
}

}  // namespace

std::string PrivateTempBase(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    if (path.empty() || path.front() != '/') continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const bool own = st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
    const bool sticky = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if (own || sticky) return path;
  }
  return "/tmp";
}

int RemoveLeftoverDataDirs(const std::string& temp_base) {
  auto base = kit::Folder::Open(temp_base);
  if (!base) return 0;
  auto names = base->Names();
  if (!names) return 0;
  int removed = 0;
  for (const auto& name : *names) {
    if (!name.starts_with("data-dir-")) continue;
    // A link, or anything but a folder, is refused.
    auto dir = base->Sub(name);
    if (!dir || dir->info().st_uid != ::geteuid() || MakerRuns(*dir)) continue;
    if (dir->Empty() && base->Remove(name)) ++removed;
  }
  return removed;
}

std::vector<std::string> WithGeoIPFiles(std::vector<std::string> args,
                                        const std::string& data_directory) {
  if (data_directory.empty()) return args;
  std::error_code ec;
  const fs::path dir = fs::absolute(data_directory, ec);
  for (const auto& [file, option] :
       {std::pair{"geoip", "--GeoIPFile"}, std::pair{"geoip6", "--GeoIPv6File"}}) {
    const fs::path p = dir / file;
    if (fs::is_regular_file(p, ec) && std::find(args.begin(), args.end(), option) == args.end()) {
      args.push_back(option);
      args.push_back(p.string());
    }
  }
  return args;
}

kit::Result<std::unique_ptr<Process>> Process::Start(const StartConfig& config,
                                                     kit::async::ContextPtr cancel) {
  if (!FoundOnPath(config.executable)) {
    return Fail(Lower("exec: \"" + config.executable + "\": executable file not found in $PATH"));
  }
  std::unique_ptr<Process> p(new Process());
  std::error_code ec;
  if (config.data_directory.empty()) {
    RemoveLeftoverDataDirs(config.temp_base);
    std::string tmpl = (fs::path(config.temp_base) / "data-dir-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      return Fail(Lower("create temporary data directory: " + std::string(std::strerror(errno))));
    }
    p->data_dir_ = tmpl;
    p->temp_dir_ = true;
    WriteMarker(p->data_dir_);
  } else {
    p->data_dir_ = config.data_directory;
    fs::create_directories(p->data_dir_, ec);
  }
  // tor refuses a data directory that others can read.
  fs::permissions(p->data_dir_, fs::perms::owner_all, ec);
  std::string torrc = config.torrc_file;
  if (torrc.empty()) {
    torrc = (fs::path(p->data_dir_) / "torrc-empty").string();
    std::ofstream(torrc).close();
  }
  const fs::path port_file = fs::path(p->data_dir_) / "control-port";
  fs::remove(port_file, ec);

  p->args_ = {"--DataDirectory", p->data_dir_, "--CookieAuthentication", "1", "--DisableNetwork",
              "1", "--hush", "--SocksPort", "auto", "--ControlPort", "auto",
              "--ControlPortWriteToFile", port_file.string(), "-f", torrc,
              // tor ends by itself when this process ends, however it ends.
              "__OwningControllerProcess", std::to_string(::getpid())};
  p->args_.insert(p->args_.end(), config.extra_args.begin(), config.extra_args.end());

  std::vector<std::string> argv{config.executable};
  argv.insert(argv.end(), p->args_.begin(), p->args_.end());
  auto pid = kit::Spawn(argv);
  if (!pid) {
    p->pid_ = -1;
    return Fail(Lower("fork/exec " + config.executable + ": " + pid.error().Message()));
  }
  p->pid_ = *pid;
  Track(p->pid_, p->temp_dir_ ? p->data_dir_ : "");
  // tor was reaped here: its temporary folder goes before it is untracked, so that whoever waits
  // for every tor to be gone (EndAll, before the program ends) finds its folder gone too.
  const auto reaped = [&p] {
    if (p->temp_dir_) RemoveDataDir(p->data_dir_);
    p->temp_dir_ = false;
    Untrack(p->pid_);
    p->pid_ = -1;
  };

  // tor writes "PORT=127.0.0.1:<port>" once the control port listens, and its 32-byte cookie
  // around the same time (not always first).
  const fs::path cookie_file = fs::path(p->data_dir_) / "control_auth_cookie";
  const auto deadline = std::chrono::steady_clock::now() + kControlPortTimeout;
  for (;;) {
    const std::string text = ReadAll(port_file);
    if (text.starts_with("PORT=") && text.ends_with("\n")) {
      std::string cookie = ReadAll(cookie_file);
      if (cookie.size() == 32) {
        auto addr = kit::net::Socksaddr::Parse(kit::text::TrimSpace(text.substr(5)));
        if (!addr) return Fail(Lower("bad control port file " + port_file.string()));
        p->control_ = *addr;
        p->cookie_ = std::move(cookie);
        break;
      }
    }
    int status = 0;
    if (::waitpid(p->pid_, &status, WNOHANG) == p->pid_) {
      reaped();
      return Fail(Lower("tor exited before opening its control port (status " +
                        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")"));
    }
    if (cancel && cancel->Done()) {
      // The program is stopping: tor goes at once, and its folder with it.
      ::kill(p->pid_, SIGKILL);
      ::waitpid(p->pid_, &status, 0);
      reaped();
      return Fail(cancel->Err());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail(Lower("tor did not open its control port in time"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return p;
}

Process::~Process() { Stop(); }

void Process::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    {
      std::lock_guard lock(children_mu);
      ReapLaterLocked(pid_);
    }
    pid_ = -1;
  } else if (temp_dir_ && !data_dir_.empty()) {
    RemoveDataDir(data_dir_);
  }
  temp_dir_ = false;
}

}  // namespace pelorix::protocol::tor

namespace pelorix::protocol::tor {

bool EndAll(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(children_mu);
  // Asked to end first (tor then keeps what it caches in a data directory of the user's), and
  // killed once half the time has passed.
  std::vector<pid_t> pids;
  for (const auto& [pid, child] : Children()) {
    if (!child.reaping) ::kill(pid, SIGTERM);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) ReapLaterLocked(pid);
  const auto empty = [] { return Children().empty(); };
  if (children_cv.wait_for(lock, limit / 2, empty)) return true;
  for (const auto& [pid, child] : Children()) ::kill(pid, SIGKILL);
  return children_cv.wait_until(lock, end, empty);
}

}  // namespace pelorix::protocol::tor

#include "pelorix/protocol/tor/process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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

// Reaps `pid` (sending SIGKILL when it lingers) and removes `remove` afterwards; off the caller's
// thread, since tor may take a moment to go.
void ReapLater(pid_t pid, std::string remove) {
  std::thread([pid, remove = std::move(remove)] {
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
    if (!remove.empty()) {
      std::error_code ec;
      fs::remove_all(remove, ec);
    }
  }).detach();
}

}  // namespace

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

kit::Result<std::unique_ptr<Process>> Process::Start(const StartConfig& config) {
  if (!FoundOnPath(config.executable)) {
    return Fail(Lower("exec: \"" + config.executable + "\": executable file not found in $PATH"));
  }
  std::unique_ptr<Process> p(new Process());
  std::error_code ec;
  if (config.data_directory.empty()) {
    std::string tmpl = (fs::path(config.temp_base) / "data-dir-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      return Fail(Lower("create temporary data directory: " + std::string(std::strerror(errno))));
    }
    p->data_dir_ = tmpl;
    p->temp_dir_ = true;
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
        if (!addr) return Fail(Lower("bad control port file: " + text));
        p->control_ = *addr;
        p->cookie_ = std::move(cookie);
        break;
      }
    }
    int status = 0;
    if (::waitpid(p->pid_, &status, WNOHANG) == p->pid_) {
      p->pid_ = -1;
      return Fail(Lower("tor exited before opening its control port (status " +
                        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")"));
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
    ReapLater(pid_, temp_dir_ ? data_dir_ : "");
    pid_ = -1;
  } else if (temp_dir_ && !data_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(data_dir_, ec);
  }
  temp_dir_ = false;
}

}  // namespace pelorix::protocol::tor

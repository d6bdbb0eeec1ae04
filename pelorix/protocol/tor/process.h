// The tor executable as a child process: started with a data directory, cookie authentication,
// the network off, automatically chosen SOCKS and control ports and a torrc file; stopped (and
// its temporary data directory removed) on Stop. tor also ends by itself when this process does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kit/async/context.h"
#include "kit/base/error.h"
#include "kit/net/addr.h"

namespace pelorix::protocol::tor {

struct StartConfig {
  // A path, or a name looked up on the search path.
  std::string executable = "tor";
  // Empty: a temporary folder "data-dir-*" under `temp_base`, removed on Stop.
  std::string data_directory;
  std::string temp_base = "/tmp";
  std::vector<std::string> extra_args;
  // Empty: an empty temporary file in the data directory.
  std::string torrc_file;
};

// tor must open its control port within this time after it starts.
inline constexpr auto kControlPortTimeout = std::chrono::seconds(30);

// A temporary data directory of this program holds this file, with the number and start time
// of the process that made it: a later start removes the directories whose maker has gone
// (killed before it could remove its own).
inline constexpr const char* kTempMarker = ".quorvanta-tor";

class Process {
 public:
  // Starts tor and waits (blocking) until its control port is open, or until `cancel` (may be
  // null) ends: tor is then killed and its temporary directory removed. Leftover temporary
  // directories of this program under `config.temp_base` are removed first. Errors are worded
  // as the program words a failed start (in lower case).
  static kit::Result<std::unique_ptr<Process>> Start(const StartConfig& config,
                                                     kit::async::ContextPtr cancel = nullptr);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const kit::net::Socksaddr& ControlAddr() const { return control_; }
  // The control connection's authentication cookie.
  const std::string& Cookie() const { return cookie_; }
  const std::string& DataDirectory() const { return data_dir_; }
  // The arguments tor was started with (after the executable).
  const std::vector<std::string>& Args() const { return args_; }
  // Terminates tor; it is reaped and a temporary data directory removed in the background.
  // Idempotent.
  void Stop();

 private:
  Process() = default;
  pid_t pid_ = -1;
  std::string data_dir_;
  bool temp_dir_ = false;
  std::vector<std::string> args_;
  kit::net::Socksaddr control_;
  std::string cookie_;
};

// The folder for tor's temporary data folders: the first of `candidates` (TMPDIR,
// XDG_RUNTIME_DIR, "/tmp") where nobody else can swap a folder made there for another: a folder
// of this process's user that only it may write, or a root folder with the sticky bit. A link,
// or a folder another user may write or owns, is passed over; "/tmp" when none is such.
std::string PrivateTempBase(const std::vector<std::string>& candidates);

// The program is ending: every tor process it started and has not reaped yet is killed, reaped
// and its temporary folder removed. Waits up to `limit` for that; false when some remain.
bool EndAll(std::chrono::milliseconds limit);

// Removes the folders "data-dir-*" in `temp_base` that hold this program's marker, belong to
// this process's user and whose maker no longer runs. Nothing is reached through a link, and
// nothing on another mount. Returns how many it removed.
int RemoveLeftoverDataDirs(const std::string& temp_base);

// The arguments the outbound adds for a data directory that holds tor's GeoIP files: "geoip"
// and "geoip6" as "--GeoIPFile" and "--GeoIPv6File", unless `args` name those options already.
std::vector<std::string> WithGeoIPFiles(std::vector<std::string> args,
                                        const std::string& data_directory);

}  // namespace pelorix::protocol::tor

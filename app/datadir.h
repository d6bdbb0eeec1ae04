// Where the application keeps its data: "state.json", "cache" and "assets", and the lock that
// gives one running copy the folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/base/error.h"

namespace app {

// The environment the default data directory is derived from.
struct DirEnv {
  std::optional<std::string> xdg_config_home;  // $XDG_CONFIG_HOME
  std::optional<std::string> home;             // $HOME, else the password database's entry
};

DirEnv ProcessDirEnv();

// $XDG_CONFIG_HOME/quorvanta when that is set to an absolute path, else ~/.config/quorvanta;
// an error when the home directory is unknown.
kit::Result<std::string> defaultDataDir(const DirEnv& env);

// `path` made absolute against `start_dir` (when relative) and lexically normalised.
std::string AbsoluteFrom(std::string_view path, std::string_view start_dir);

// The data directory: the `data` flag's value made absolute against the starting directory
// (the working directory changes later), else the default.
kit::Result<std::string> ResolveDataDir(std::string_view flag, std::string_view start_dir,
                                        const DirEnv& env);

// Makes the data directory (mode 0700, missing parents too: it holds the user's servers and
// the log) and "cache" and "assets" inside it (mode 0755). An existing folder keeps its mode.
kit::Status MakeDataDirs(const std::string& data_dir);

// The error of a data directory that another running copy holds (recognise it with kit::Is).
extern const kit::Error& ErrDataDirInUse;

// One running copy per data directory: an exclusive lock on "quorvanta.lock" inside it, held
// while the object lives. The system drops the lock when the process ends, however it ends.
class DataDirLock {
 public:
  // Fails with ErrDataDirInUse when another copy holds the directory.
  static kit::Result<DataDirLock> Acquire(const std::string& data_dir);

  DataDirLock() = default;
  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

  bool Held() const { return fd_ >= 0; }

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace app

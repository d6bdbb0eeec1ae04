// Where the application keeps its data: "state.json", "cache" and "assets", and the lock that
// gives one running copy the folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"

namespace app {

// The environment the default data directory is derived from.
struct DirEnv {
  std::optional<std::string> xdg_config_home;  // $XDG_CONFIG_HOME
  std::optional<std::string> home;             // $HOME, else the password database's entry
  std::optional<std::string> xdg_data_home;    // $XDG_DATA_HOME
  std::optional<std::string> xdg_cache_home;   // $XDG_CACHE_HOME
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

// Makes the data directory (missing parents too) and "cache" and "assets" inside it, private
// to the user (mode 0700): they hold the user's servers and the log. An existing one of these
// three folders that others may read or enter loses those rights (when it is this user's).
// Each is reached by descriptor (see kit::Folder): "cache" or "assets" that is a link, or not a
// folder, is an error, and a link of another user never leads to a folder that user does not
// own.
kit::Status MakeDataDirs(const std::string& data_dir);

// The folders where the web engine keeps what it stores for the program named `program`: its
// data in $XDG_DATA_HOME (else ~/.local/share) and its caches in $XDG_CACHE_HOME (else
// ~/.cache), each in a folder named after the program. None where the home is unknown.
std::vector<std::string> webEngineDirs(const DirEnv& env, std::string_view program);

// Makes `dir` (with missing parents) and keeps all of it private to this user: the folder and
// every folder and file inside it lose the rights of group and others. Symbolic links are not
// followed (a link of another user on the way to `dir` only to that user's folder), other
// mounts are not entered, and what belongs to another user is left alone.
kit::Status MakePrivateTree(const std::string& dir);

// The error of a data directory that another running copy holds (recognise it with kit::Is).
extern const kit::Error& ErrDataDirInUse;

// One running copy per data directory: an exclusive lock on "quorvanta.lock" inside it, held
// while the object lives. A link or anything but a regular file at that name is refused. The system
// drops the lock when the process ends, however it ends.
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

// Where the application keeps its data: "state.json", "cache" and "assets".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/base/error.h"

namespace app {

// The environment the default data directory is derived from.
struct DirEnv {
  std::optional<std::string> xdgConfigHome;  // $XDG_CONFIG_HOME
  std::optional<std::string> home;           // $HOME, else the password database's entry
};

DirEnv processDirEnv();

// $XDG_CONFIG_HOME/quorvanta when that is set to an absolute path, else ~/.config/quorvanta;
// an error when the home directory is unknown.
kit::Result<std::string> defaultDataDir(const DirEnv& env);

// `path` made absolute against `startDir` (when relative) and lexically normalised.
std::string absoluteFrom(std::string_view path, std::string_view startDir);

// The data directory: the `data` flag's value made absolute against the starting directory
// (the working directory changes later), else the default.
kit::Result<std::string> resolveDataDir(std::string_view flag, std::string_view startDir,
                                        const DirEnv& env);

// Makes "cache" and "assets" inside the data directory, parents included, mode 0755.
kit::Status makeDataDirs(const std::string& dataDir);

}  // namespace app

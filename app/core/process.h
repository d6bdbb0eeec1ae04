// Process-level helpers of the entry point: the executable the program was started from (and
// whether it was replaced since), waiting for a process to end, starting a program without
// waiting for it, and opening folders and links with the desktop's handler.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"

namespace app {

// The executable's path as the system started it: `argv0` made absolute against `startDir`
// (a leading "./" dropped); a bare name is looked up in `pathEnv` (the PATH value). Symbolic
// links are not resolved. "" when no path can be found.
std::string executablePath(std::string_view argv0, std::string_view startDir,
                           std::string_view pathEnv);

struct BinaryInfo {
  std::string path;
  int64_t size = 0;
  int64_t mtimeNs = 0;
};

// Examines a file; nullopt when it cannot be.
std::optional<BinaryInfo> statBinary(const std::string& path);

// Records the executable (process-wide, once at start); a path that cannot be examined
// leaves nothing recorded.
void rememberBinary(const std::string& path);
// The recorded executable, if any.
std::optional<BinaryInfo> rememberedBinary();
// No when nothing was recorded, when `appImage` (APPIMAGE is set), or when the file cannot be
// examined now; yes when its size or modification time differs from the recorded one.
bool binaryReplaced(bool appImage);

// Whether a process running as root may start `path` again after a replacement: the file and
// every parent folder are owned by root and writable neither by group nor by others.
bool ownedByRootAndLocked(const std::string& path);

// The arguments of a relaunch: "--wait-pid" and `pid`, "--connect" when connected, and the
// deep link of the second copy as a "qrvn://import?url=" argument.
std::vector<std::string> relaunchArgs(pid_t pid, bool connected, std::string_view deepLinkURL);

// Starts the program with the arguments (standard input and outputs on the null device) and
// does not wait for it.
kit::Status relaunch(const std::string& path, const std::vector<std::string>& args);

// Returns when the process is gone or `limit` has passed, probing every 100 ms.
void waitForExit(pid_t pid, std::chrono::milliseconds limit);

// The executable recorded at start with symbolic links resolved (the unresolved path when that
// fails); "" when none was found.
std::string coreProcessPath();
// Sets the path coreProcessPath starts from (the entry point, once).
void setStartPath(const std::string& path);

// Open a folder or a link with the desktop's handler ("xdg-open"), without waiting
// (kit/webview/open.h).
kit::Status openPath(const std::string& path);
kit::Status openURL(const std::string& url);

}  // namespace app

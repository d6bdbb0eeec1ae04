/*
 * Finds the program's own executable, records its size and modification time, and later compares
 * that record with the disk to tell whether the file was replaced. binaryReplaced can answer yes
 * only after a successful rememberBinary, and coreProcessPath has a result only after
 * setStartPath. Both values live in file-level variables under one mutex, which is held just for
 * the copy, never while the disk is read. For a restart, relaunchArgs puts the old process's
 * number on the command line and relaunch starts the new copy detached.
 */
#include "app/core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "kit/base/spawn.h"
#include "kit/url/url.h"
#include "kit/webview/open.h"

namespace app {

namespace {

std::mutex binMu;
std::optional<BinaryInfo> remembered;
std::string startPath;

}  // namespace

std::string executablePath(std::string_view argv0, std::string_view startDir,
                           std::string_view pathEnv) {
  if (argv0.empty()) return "";
  namespace fs = std::filesystem;
  if (argv0.find('/') == std::string_view::npos) {
    size_t pos = 0;
    // "<=" lets an empty last entry be visited: for "/bin:" the second round starts at 5, the
    // size, and the empty entry means the current directory.
    while (pos <= pathEnv.size()) {
      size_t end = pathEnv.find(':', pos);
      if (end == std::string_view::npos) end = pathEnv.size();
      std::string dir(pathEnv.substr(pos, end - pos));
      if (dir.empty()) dir = ".";
      fs::path cand = fs::path(dir) / std::string(argv0);
      if (::access(cand.c_str(), X_OK) == 0) {
        if (cand.is_relative()) cand = fs::path(std::string(startDir)) / cand;
        // Works on the text alone, so "/opt/q/bin/../quorvanta" becomes "/opt/q/quorvanta" and
        // symbolic links stay as they are.
        return cand.lexically_normal().string();
      }
      pos = end + 1;
    }
    return "";
  }
  std::string p(argv0);
  while (p.rfind("./", 0) == 0) p.erase(0, 2);
  fs::path path(p);
  if (path.is_relative()) path = fs::path(std::string(startDir)) / path;
  return path.lexically_normal().string();
}

std::optional<BinaryInfo> statBinary(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  BinaryInfo b;
  b.path = path;
  b.size = st.st_size;
  b.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return b;
}

void rememberBinary(const std::string& path) {
  // A failed examination gives nullopt, which also wipes an earlier record.
  auto b = statBinary(path);
  std::lock_guard lock(binMu);
  remembered = b;
}

std::optional<BinaryInfo> rememberedBinary() {
  std::lock_guard lock(binMu);
  return remembered;
}

bool binaryReplaced(bool appImage) {
  auto before = rememberedBinary();
  if (!before || appImage) return false;
  auto now = statBinary(before->path);
  if (!now) return false;
  return now->size != before->size || now->mtimeNs != before->mtimeNs;
}

bool ownedByRootAndLocked(const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty()) return false;
  std::error_code ec;
  // Links are resolved first so that the parents walked below are those of the real file. A
  // missing file passes this step and is refused by stat.
  fs::path p = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return false;
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    // Tested after the checks, so the root folder itself is examined before the loop ends.
    if (p == p.root_path() || !p.has_parent_path() || p.parent_path() == p) break;
    p = p.parent_path();
  }
  return true;
}

std::vector<std::string> relaunchArgs(pid_t pid, bool connected, std::string_view deepLinkURL) {
  std::vector<std::string> args = {"--wait-pid", std::to_string(pid)};
  if (connected) args.push_back("--connect");
  if (!deepLinkURL.empty()) {
    // Escaped so that "&" and "=" inside the link stay part of the url value.
    args.push_back("qrvn://import?url=" + kit::url::QueryEscape(deepLinkURL));
  }
  return args;
}

namespace {

kit::Status spawnDetached(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = kit::Spawn(argv, {.new_session = true});
  if (!pid) return kit::Fail(kit::Error::Wrap(pid.error(), "start " + path));
  // The child is still ours after it ends; without reaping it would remain as a zombie.
  kit::ReapInBackground(*pid);
  return kit::Ok();
}

}  // namespace

kit::Status relaunch(const std::string& path, const std::vector<std::string>& args) {
  return spawnDetached(path, args);
}

void waitForExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Signal 0 delivers nothing and only checks for existence. A failure other than ESRCH, such as
    // EPERM for another user's process, means it is still there, so the wait goes on.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void setStartPath(const std::string& path) {
  std::lock_guard lock(binMu);
  startPath = path;
}

std::string coreProcessPath() {
  std::string p;
  {
    std::lock_guard lock(binMu);
    p = startPath;
  }
  if (p.empty()) return "";
  std::error_code ec;
  auto resolved = std::filesystem::canonical(p, ec);
  if (ec) return p;
  return resolved.string();
}

kit::Status openPath(const std::string& path) { return kit::webview::OpenWithDesktop(path); }
kit::Status openURL(const std::string& url) { return kit::webview::OpenWithDesktop(url); }

}  // namespace app

/*
 * Creates uniquely named temporary folders for tests, writes and reads files in them and removes
 * them again. A folder normally goes with its owning object; for processes that died first, the
 * first Create of a later process finds their folders by the process id in the name. Create and
 * the sweep must therefore agree on the name's layout: change one and the other has to follow.
 */
#include "tests/support/temp_dir.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace qv::testing {
namespace {

// Folder names carry the creating process: "<prefix>-qvt<pid>-XXXXXX".
constexpr std::string_view kOwnerTag = "-qvt";

// A test killed by a time limit or a signal never runs its destructors, and its folders (some
// hold a 100 MiB download) would pile up in the temporary folder. The first folder a process
// creates sweeps away the folders of processes that no longer exist.
void SweepOrphans(const std::filesystem::path& base) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t tag = name.rfind(kOwnerTag);
    if (tag == std::string::npos) continue;
    const size_t dash = name.find('-', tag + kOwnerTag.size());
    // The last dash and mkdtemp's six characters make 7: in "qv-sshd-qvt123-Ab12Cd" the tag is at
    // 7, the dash at 14 and the size is 21, which leaves "123" as the digits.
    if (dash == std::string::npos || name.size() - dash != 7) continue;
    const std::string digits = name.substr(tag + kOwnerTag.size(), dash - tag - kOwnerTag.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::strtol(digits.c_str(), nullptr, 10);
    // Signal 0 only tests whether the process exists. Any failure other than ESRCH, such as EPERM
    // for another user's process, keeps the folder. Ids of 0 or below are ruled out first because
    // kill would take them as process groups.
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code age_ec;
    const auto mtime = fs::last_write_time(it->path(), age_ec);
    // A folder changed within the last ten seconds, or whose time cannot be read, stays even
    // though its process is gone.
    if (age_ec || now - mtime < std::chrono::seconds(10)) continue;
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
  }
}

}  // namespace

kit::Result<TempDir> TempDir::Create(const std::string& prefix) {
  const char* env = std::getenv("TMPDIR");
  const std::string base = env && *env ? env : "/tmp";
  static std::once_flag swept;
  std::call_once(swept, [&] { SweepOrphans(base); });
  std::string tmpl =
      base + "/" + prefix + std::string(kOwnerTag) + std::to_string(::getpid()) + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so afterwards `tmpl` holds the real path.
  if (!::mkdtemp(tmpl.data())) {
    return kit::Fail(kit::Error("mkdtemp", std::error_code(errno, std::system_category())));
  }
  return TempDir(tmpl);
}

TempDir::~TempDir() {
  // A moved-from object has an empty path and must not remove the folder its new owner holds.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

kit::Status TempDir::WriteFile(const std::string& name, const std::string& content) const {
  auto p = path_ / name;
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  f.close();
  // Checked after close, so a failed flush counts too, as does a parent folder that could not be
  // created.
  if (!f) return kit::Fail(kit::Errorf("write {}", p.string()));
  return kit::Ok();
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moving on by one character finds overlaps: "aa" occurs twice in "aaa", at 0 and 1.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace qv::testing

#include "libvarko/varko_log/varko_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

#include "kit/base/folder.h"
#include "kit/text/quote.h"

namespace libvarko::varko_log {

namespace {

struct State {
  std::mutex mu;
  bool set_up = false;
  int fd = -1;
  std::string path;
  kit::Folder folder;  // the folder of the file, held open for the rotations
  std::string name;    // the file's name in it
  int64_t max_size = 0;
  RunMode mode = RunMode::kDefault;
  bool trim = true;
  bool disabled = false;
};

State& S() {
  static State* s = new State();  // used until the process ends
  return *s;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Opens (or makes) the log `name` in `folder`: only a regular file of the folder itself, never
// what a link there names, so a link planted in the cache folder cannot send the log to a file
// elsewhere.
kit::Result<kit::Fd> OpenLog(const kit::Folder& folder, const std::string& name) {
  KIT_ASSIGN_OR_RETURN(auto fd, folder.OpenFile(name, O_RDWR | O_APPEND | O_CREAT, 0600));
  // A file made by an older version, or by hand, may be readable by others.
  kit::TakeOthersRights(fd.get());
  return fd;
}

// Keeps the last `max_size` bytes; a failed read or truncation leaves the file as it was.
void TrimFile(int fd, int64_t max_size) {
  if (::flock(fd, LOCK_EX) != 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > max_size) {
    std::vector<char> tail(static_cast<size_t>(max_size));
    ssize_t n = ::pread(fd, tail.data(), tail.size(), st.st_size - max_size);
    if (n == max_size && ::ftruncate(fd, 0) == 0) WriteAll(fd, {tail.data(), tail.size()});
  }
  ::flock(fd, LOCK_UN);
}

// With the state's lock held: when `incoming` bytes would take the file past its limit, the
// file becomes "<path>.1" and a new one takes its place (standard error included). A file
// that is empty, or a rotation that fails, keeps the current file.
void RotateIfFull(State& s, size_t incoming) {
  if (s.max_size <= 0 || s.path.empty()) return;
  struct stat st {};
  if (::fstat(s.fd, &st) != 0 || st.st_size == 0 ||
      st.st_size + static_cast<int64_t>(incoming) <= s.max_size) {
    return;
  }
  const std::string old = s.name + ".1";
  if (!s.folder.Rename(s.name, old)) return;
  auto fd = OpenLog(s.folder, s.name);
  if (!fd) {
    (void)s.folder.Rename(old, s.name);
    return;
  }
  if (s.mode == RunMode::kDesktop) ::dup2(fd->get(), STDERR_FILENO);
  ::close(s.fd);
  s.fd = fd->release();
}

std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool SetUp() {
  std::lock_guard lock(S().mu);
  return S().set_up;
}

}  // namespace

void SetRunMode(RunMode mode) {
  std::lock_guard lock(S().mu);
  S().mode = mode;
}

void SetTrim(bool on) {
  std::lock_guard lock(S().mu);
  S().trim = on;
}

void SetDisabled(bool on) {
  std::lock_guard lock(S().mu);
  S().disabled = on;
}

kit::Status SetupLog(int64_t max_size, const std::string& path) {
  std::lock_guard lock(S().mu);
  if (S().set_up) return kit::Ok();
  S().set_up = true;
  const auto [dir, name] = kit::SplitFolder(path);
  auto folder = kit::Folder::Open(dir);
  kit::Result<kit::Fd> fd =
      folder ? OpenLog(*folder, name) : kit::Result<kit::Fd>(kit::Fail(folder.error()));
  if (!fd) {
    // The lines then go to standard error.
    const kit::Error e = kit::Error::Wrap(fd.error(), "error open log");
    WriteAll(STDERR_FILENO, Prefix() + e.Message() + "\n");
    return kit::Fail(e);
  }
  if (S().trim && max_size > 0) TrimFile(fd->get(), max_size);
  if (S().mode == RunMode::kDesktop) ::dup2(fd->get(), STDERR_FILENO);
  S().fd = fd->release();
  S().folder = std::move(*folder);
  S().name = name;
  S().path = path;
  S().max_size = max_size;
  return kit::Ok();
}

void Write(std::string_view bytes) {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (s.disabled) return;
  if (s.fd < 0) {
    // No file (it could not be opened, or was refused): standard error has the lines.
    WriteAll(STDERR_FILENO, bytes);
    return;
  }
  // The advisory lock keeps whole writes apart from other writers of the file; the size
  // check under it sees their lines too.
  ::flock(s.fd, LOCK_EX);
  RotateIfFull(s, bytes.size());
  ::flock(s.fd, LOCK_EX);  // the new file after a rotation; a no-op otherwise
  WriteAll(s.fd, bytes);
  ::flock(s.fd, LOCK_UN);
}

void WriteLine(std::string_view line) {
  if (SetUp()) {
    Write(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

void StdLog(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string line = Prefix() + kit::text::EscapeControls(text) + "\n";
  WriteLine(line);
}

kit::Status Truncate() {
  std::lock_guard lock(S().mu);
  if (S().fd < 0) return kit::Ok();
  if (::ftruncate(S().fd, 0) != 0) {
    return kit::Fail(kit::Error("truncate log", std::error_code(errno, std::generic_category())));
  }
  return kit::Ok();
}

void ResetForTesting() {
  std::lock_guard lock(S().mu);
  if (S().fd >= 0) ::close(S().fd);
  S().fd = -1;
  S().path.clear();
  S().folder = kit::Folder();
  S().name.clear();
  S().max_size = 0;
  S().set_up = false;
  S().disabled = false;
  S().trim = true;
  S().mode = RunMode::kDefault;
}

}  // namespace libvarko::varko_log

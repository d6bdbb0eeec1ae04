#include "libvarko/varko_log/varko_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace libvarko::varko_log {

namespace {

struct State {
  std::mutex mu;
  bool set_up = false;
  int fd = -1;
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

std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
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
  kit::Status result;
  {
    std::lock_guard lock(S().mu);
    if (S().set_up) return kit::Ok();
    S().set_up = true;
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (S().trim && max_size > 0) TrimFile(fd, max_size);
      if (S().mode == RunMode::kDesktop) ::dup2(fd, STDERR_FILENO);
      S().fd = fd;
    } else {
      kit::Error err("error open log: " + path + ": " + std::strerror(errno),
                     std::error_code(errno, std::generic_category()));
      std::string line = Prefix() + err.Message() + "\n";
      WriteAll(STDERR_FILENO, line);
      result = kit::Fail(err);
    }
  }
  return result;
}

void Write(std::string_view bytes) {
  int fd;
  {
    std::lock_guard lock(S().mu);
    if (S().disabled) return;
    fd = S().fd;
  }
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  WriteAll(fd, bytes);
  ::flock(fd, LOCK_UN);
}

void WriteMessage(std::string_view message) {
  bool set_up;
  {
    std::lock_guard lock(S().mu);
    set_up = S().set_up;
  }
  if (!set_up) {
    StdLog(message);
    return;
  }
  std::string text(message);
  if (text.empty() || text.back() != '\n') text += '\n';
  Write(text);
}

void StdLog(std::string_view text) {
  std::string line = Prefix() + std::string(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  bool set_up;
  {
    std::lock_guard lock(S().mu);
    set_up = S().set_up;
  }
  if (set_up) {
    Write(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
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
  S().set_up = false;
  S().disabled = false;
  S().trim = true;
  S().mode = RunMode::kDefault;
}

}  // namespace libvarko::varko_log

// A temporary folder removed with everything in it when the object goes away.
#pragma once

#include <filesystem>
#include <string>

#include "kit/base/error.h"

namespace qv::testing {

class TempDir {
 public:
  // Creates a fresh folder under $TMPDIR (or /tmp) named after `prefix` and this process; the
  // first call also removes folders left by test processes that were killed.
  static kit::Result<TempDir> Create(const std::string& prefix = "qv-test");
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // Writes a file below the folder (creating parent folders).
  kit::Status WriteFile(const std::string& name, const std::string& content) const;

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// How many times `what` occurs in `text` (overlapping occurrences count).
size_t CountOf(const std::string& text, const std::string& what);

}  // namespace qv::testing

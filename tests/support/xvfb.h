// A private X server (Xvfb) for tests that start the real program, whose window needs a
// display.
#pragma once

#include <sys/types.h>

#include <string>

namespace qv::testing {

class VirtualDisplay {
 public:
  VirtualDisplay() = default;
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay();

  // Starts Xvfb on a free display number; false when Xvfb is missing or does not come up.
  bool Start();
  // ":<n>", for DISPLAY.
  const std::string& Display() const { return display_; }

 private:
  std::string display_;
  pid_t pid_ = -1;
};

// For a test suite that starts the real program: a private display exported as DISPLAY, and the
// leak checker pointed at `lsan_suppressions` (the toolkit libraries keep allocations for the
// life of the process). Display() is empty when Xvfb is not available.
class ProgramDisplay {
 public:
  explicit ProgramDisplay(const char* lsan_suppressions);
  const std::string& Display() const { return display_.Display(); }

 private:
  VirtualDisplay display_;
};

}  // namespace qv::testing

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

}  // namespace qv::testing

// A logger for the rule-set tests that keeps every line.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pelorix/log/log.h"

namespace pelorix::route::ruleset::testing {

// Log and Has take the same mutex, so a test can search while another thread is still logging.
class Lines : public log::ContextLogger {
 public:
  kit::Error Log(const log::Context&, log::Level, std::string message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(message));
    return {};
  }
  // Looks for the text inside single messages: one split over two Log calls is not found.
  bool Has(const std::string& text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 protected:
  // Accepts every level, so debug lines can be checked too.
  bool Enabled(const log::Context&, log::Level) const override { return true; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace pelorix::route::ruleset::testing

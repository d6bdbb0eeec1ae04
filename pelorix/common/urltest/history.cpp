/*
 * Keeps the latest probe result per tag in a map and calls one optional hook after each store or
 * delete. A shared mutex guards both map and hook: lookups share it, changes take it alone.
 */
#include "pelorix/common/urltest/urltest.h"

#include <mutex>

namespace pelorix::common::urltest {

kit::Status HistoryStorage::Close() {
  std::unique_lock lock(mu_);
  hook_ = nullptr;
  return kit::Ok();
}

void HistoryStorage::DeleteURLTestHistory(const std::string& tag) {
  std::unique_lock lock(mu_);
  history_.erase(tag);
  Notify();
}

std::optional<adapter::URLTestHistory> HistoryStorage::LoadURLTestHistory(
    const std::string& tag) const {
  std::shared_lock lock(mu_);
  auto it = history_.find(tag);
  if (it == history_.end()) return std::nullopt;
  return it->second;
}

void HistoryStorage::StoreURLTestHistory(const std::string& tag,
                                         adapter::URLTestHistory history) {
  std::unique_lock lock(mu_);
  history_[tag] = history;
  Notify();
}

void HistoryStorage::SetHook(std::function<void()> hook) {
  std::unique_lock lock(mu_);
  hook_ = std::move(hook);
}

// Runs with mu_ held exclusively by the caller, so the hook must be quick and must not call back
// into this storage, which would deadlock.
void HistoryStorage::Notify() {
  if (hook_) hook_();
}

}  // namespace pelorix::common::urltest

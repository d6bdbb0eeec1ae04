/*
 * Keeps secrets in a map in memory behind one mutex, which each store method holds for its whole
 * body, and builds the prefixed names that tell the two kinds of credential apart.
 */
#include "app/state/credentials.h"

namespace app {

kit::Result<std::optional<std::string>> MemoryCredentialStore::Get(std::string_view key) {
  std::lock_guard lock(mu_);
  // The map's transparent comparator lets find take the string_view without building a
  // std::string.
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

kit::Status MemoryCredentialStore::Set(std::string_view key, std::string_view secret) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(std::string(key), std::string(secret));
  return kit::Ok();
}

kit::Status MemoryCredentialStore::Remove(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
  return kit::Ok();
}

kit::Result<std::vector<std::string>> MemoryCredentialStore::Keys() {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  // Copies, in the map's sorted order, that stay valid once the lock is released.
  for (const auto& [k, v] : entries_) keys.push_back(k);
  return keys;
}

std::string cabinetCredentialKey(std::string_view project) {
  return "cabinet:" + std::string(project);
}

std::string deviceCredentialKey(std::string_view deviceId) {
  return "device:" + std::string(deviceId);
}

}  // namespace app

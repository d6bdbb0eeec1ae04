// Where credentials (cabinet refresh tokens, own-protocol device secrets) are kept instead of
// "state.json". The in-memory store keeps them for the life of the process only.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"

namespace app {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret under `key`; nullopt when there is none.
  virtual kit::Result<std::optional<std::string>> Get(std::string_view key) = 0;
  virtual kit::Status Set(std::string_view key, std::string_view secret) = 0;
  // Removing an absent key is no error.
  virtual kit::Status Remove(std::string_view key) = 0;
  // Every key this application keeps.
  virtual kit::Result<std::vector<std::string>> Keys() = 0;
};

class MemoryCredentialStore : public CredentialStore {
 public:
  kit::Result<std::optional<std::string>> Get(std::string_view key) override;
  kit::Status Set(std::string_view key, std::string_view secret) override;
  kit::Status Remove(std::string_view key) override;
  kit::Result<std::vector<std::string>> Keys() override;

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> entries_;
};

// Entry names: one per cabinet project, one per own-protocol device identifier.
std::string cabinetCredentialKey(std::string_view project);
std::string deviceCredentialKey(std::string_view deviceId);

}  // namespace app

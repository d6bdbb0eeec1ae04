// Credentials in the desktop's Secret Service (libsecret), one item per key under the
// application's schema. Where no Secret Service is reachable the credentials are kept in
// memory for the life of the process only, and the log says so once; they never go to a file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/credentials.h"

namespace app {

// The schema name the items are stored under.
inline constexpr std::string_view kSecretSchema = "app.quorvanta.desktop";

class SecretServiceStore final : public CredentialStore {
 public:
  // `log` receives the one line about the fallback.
  explicit SecretServiceStore(std::function<void(std::string_view)> log);
  ~SecretServiceStore() override;

  kit::Result<std::optional<std::string>> Get(std::string_view key) override;
  kit::Status Set(std::string_view key, std::string_view secret) override;
  kit::Status Remove(std::string_view key) override;
  kit::Result<std::vector<std::string>> Keys() override;

  // False once the store has fallen back to memory.
  bool UsesSecretService();

 private:
  // Switches to memory after a failure that means "no Secret Service here".
  void fallBack(const std::string& why);
  bool available();

  std::function<void(std::string_view)> log_;
  std::mutex mu_;
  bool fallenBack_ = false;
  MemoryCredentialStore memory_;
};

}  // namespace app

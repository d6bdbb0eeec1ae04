// Credentials in the desktop's Secret Service (libsecret), one item per key under the
// application's schema, in the default keyring. Where no Secret Service is reachable, or the
// session has no default keyring or it is locked, the credentials are kept in memory for the
// life of the process only, and the log says so once; they never go to a file. The store never
// creates or unlocks a keyring, so it never makes the desktop ask the user for a password.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/state/credentials.h"

typedef struct _SecretCollection SecretCollection;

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

  // False once the store has fallen back to memory (which this may decide).
  bool UsesSecretService();

 private:
  // Switches to memory after a failure that means "no Secret Service here".
  void fallBack(const std::string& why);
  // The default keyring (a new reference) when it exists and is unlocked; else null, after the
  // fall-back to memory. Found once and kept until it is seen locked or a call on it fails.
  SecretCollection* collection();
  // Forgets the kept collection when it is still `c`, so the next call looks it up again.
  void dropCollection(SecretCollection* c);

  std::function<void(std::string_view)> log_;
  std::mutex mu_;
  bool fallenBack_ = false;
  SecretCollection* collection_ = nullptr;  // one reference, guarded by mu_
  MemoryCredentialStore memory_;
};

}  // namespace app

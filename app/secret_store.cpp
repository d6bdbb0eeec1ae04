/*
 * Stores credentials through libsecret's blocking calls and moves to an in-memory store when the
 * service fails. Get, Set and Keys first ask available(), and an error from the service itself
 * sends the same call on to memory_. The switch is one-way: fallenBack_, guarded by mu_, is never
 * cleared, so later calls skip the service.
 */
#include "app/secret_store.h"

#include <libsecret/secret.h>

namespace app {

namespace {

// Static because libsecret receives a pointer to it. SECRET_SCHEMA_NONE makes lookups match the
// schema name too, and the null attribute name ends the list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      kSecretSchema.data(),
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &s;
}

// Takes ownership of err, so the message is copied before the error is freed; null is accepted.
std::string takeError(GError* err) {
  std::string m = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return m;
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::function<void(std::string_view)> log)
    : log_(std::move(log)) {}

SecretServiceStore::~SecretServiceStore() = default;

void SecretServiceStore::fallBack(const std::string& why) {
  // The callback runs with mu_ held, so it must not call back into the store.
  std::lock_guard lock(mu_);
  if (fallenBack_) return;
  fallenBack_ = true;
  if (log_) {
    log_("credential store: Secret Service unavailable (" + why +
         "); credentials are kept in memory until the program ends");
  }
}

bool SecretServiceStore::available() {
  {
    // The inner scope releases mu_ before the blocking call and before fallBack, which locks it
    // again.
    std::lock_guard lock(mu_);
    if (fallenBack_) return false;
  }
  // Without a session bus there is no Secret Service; asking would only time out.
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!svc) {
    fallBack(takeError(err));
    return false;
  }
  g_object_unref(svc);
  return true;
}

bool SecretServiceStore::UsesSecretService() { return available(); }

kit::Result<std::optional<std::string>> SecretServiceStore::Get(std::string_view key) {
  if (!available()) return memory_.Get(key);
  const std::string k(key);
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "key", k.c_str(), nullptr);
  if (err) {
    fallBack(takeError(err));
    return memory_.Get(key);
  }
  // Null without an error means the key is not stored, which is no reason to fall back.
  if (!pw) return std::optional<std::string>();
  std::string out(pw);
  secret_password_free(pw);
  return std::optional<std::string>(std::move(out));
}

kit::Status SecretServiceStore::Set(std::string_view key, std::string_view secret) {
  if (!available()) return memory_.Set(key, secret);
  const std::string k(key);
  const std::string v(secret);
  const std::string label = "Quorvanta: " + k;
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           v.c_str(), nullptr, &err, "key", k.c_str(), nullptr);
  if (!ok) {
    fallBack(takeError(err));
    return memory_.Set(key, secret);
  }
  return kit::Ok();
}

kit::Status SecretServiceStore::Remove(std::string_view key) {
  (void)memory_.Remove(key);
  // The memory copy is already gone, so after a fallback nothing remains to do.
  if (!available()) return kit::Ok();
  const std::string k(key);
  GError* err = nullptr;
  secret_password_clear_sync(schema(), nullptr, &err, "key", k.c_str(), nullptr);
  // Unlike the other calls, a failure is returned to the caller instead of falling back. Removing
  // an absent key sets no error and succeeds.
  if (err) return kit::Fail("credential store: " + takeError(err));
  return kit::Ok();
}

kit::Result<std::vector<std::string>> SecretServiceStore::Keys() {
  if (!available()) return memory_.Keys();
  GError* err = nullptr;
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  // The empty attribute table matches every item of the schema; without SECRET_SEARCH_ALL only one
  // match would come back.
  GList* items = secret_password_searchv_sync(
      schema(), attrs, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL), nullptr, &err);
  g_hash_table_unref(attrs);
  if (err) {
    fallBack(takeError(err));
    return memory_.Keys();
  }
  std::vector<std::string> keys;
  for (GList* it = items; it; it = it->next) {
    auto* retrievable = static_cast<SecretRetrievable*>(it->data);
    GHashTable* a = secret_retrievable_get_attributes(retrievable);
    // The string belongs to the table, so it is copied before the unref.
    if (auto* v = static_cast<const char*>(g_hash_table_lookup(a, "key"))) keys.emplace_back(v);
    g_hash_table_unref(a);
  }
  g_list_free_full(items, g_object_unref);
  return keys;
}

}  // namespace app

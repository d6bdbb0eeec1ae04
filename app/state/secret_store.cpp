#include "app/state/secret_store.h"

#include <libsecret/secret.h>

namespace app {

namespace {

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

std::string takeError(GError* err) {
  std::string m = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return m;
}

// Owns one GObject reference.
template <typename T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* t) : p(t) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
  ~Ref() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// The attributes of one key, or of every item of the schema (`key` null).
GHashTable* attributesOf(const std::string* key) {
  GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
  if (key) g_hash_table_insert(a, const_cast<char*>("key"), const_cast<char*>(key->c_str()));
  return a;
}

// The items of this application in `collection` (locked ones too, which keep their secret). No
// flag that unlocks: a search never prompts.
kit::Result<GList*> search(SecretCollection* collection, const std::string* key, bool loadSecrets) {
  GHashTable* attrs = attributesOf(key);
  int flags = SECRET_SEARCH_ALL;
  if (loadSecrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  GError* err = nullptr;
  GList* items = secret_collection_search_sync(
      collection, schema(), attrs, static_cast<SecretSearchFlags>(flags), nullptr, &err);
  g_hash_table_unref(attrs);
  if (err) return kit::Fail("credential store: " + takeError(err));
  return items;
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::function<void(std::string_view)> log)
    : log_(std::move(log)) {}

SecretServiceStore::~SecretServiceStore() {
  if (collection_) g_object_unref(collection_);
}

void SecretServiceStore::fallBack(const std::string& why) {
  std::lock_guard lock(mu_);
  if (fallenBack_) return;
  fallenBack_ = true;
  if (log_) {
    log_("credential store: Secret Service unavailable (" + why +
         "); credentials are kept in memory until the program ends");
  }
}

// The default collection when it exists and is unlocked; otherwise the store falls back to
// memory. Nothing here creates a keyring, unlocks one or waits for a prompt: with no unlocked
// keyring the user would be asked for a password on every start and import (and, with the
// window hidden, see nothing but that question). The collection found is kept: its locked flag
// is a property the library keeps current from the service's signals, so checking it costs no
// call on the bus.
SecretCollection* SecretServiceStore::collection() {
  {
    std::lock_guard lock(mu_);
    if (fallenBack_) return nullptr;
    if (collection_) {
      if (!secret_collection_get_locked(collection_)) {
        return static_cast<SecretCollection*>(g_object_ref(collection_));
      }
      g_object_unref(collection_);
      collection_ = nullptr;
    }
  }
  GError* err = nullptr;
  Ref<SecretService> svc(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err));
  if (!svc) {
    fallBack(takeError(err));
    return nullptr;
  }
  SecretCollection* c = secret_collection_for_alias_sync(svc.get(), SECRET_COLLECTION_DEFAULT,
                                                         SECRET_COLLECTION_NONE, nullptr, &err);
  if (!c) {
    fallBack(err ? takeError(err) : std::string("there is no default keyring"));
    return nullptr;
  }
  if (secret_collection_get_locked(c)) {
    g_object_unref(c);
    fallBack("the default keyring is locked");
    return nullptr;
  }
  std::lock_guard lock(mu_);
  if (!collection_) collection_ = static_cast<SecretCollection*>(g_object_ref(c));
  return c;
}

void SecretServiceStore::dropCollection(SecretCollection* c) {
  std::lock_guard lock(mu_);
  if (collection_ && collection_ == c) {
    g_object_unref(collection_);
    collection_ = nullptr;
  }
}

bool SecretServiceStore::UsesSecretService() {
  Ref<SecretCollection> c(collection());
  return static_cast<bool>(c);
}

kit::Result<std::optional<std::string>> SecretServiceStore::Get(std::string_view key) {
  Ref<SecretCollection> c(collection());
  if (!c) return memory_.Get(key);
  const std::string k(key);
  auto items = search(c.get(), &k, /*loadSecrets=*/true);
  if (!items) {
    dropCollection(c.get());
    fallBack(items.error().Message());
    return memory_.Get(key);
  }
  std::optional<std::string> out;
  for (GList* it = *items; it && !out; it = it->next) {
    SecretValue* v = secret_item_get_secret(static_cast<SecretItem*>(it->data));
    if (!v) continue;  // locked meanwhile: left alone
    gsize n = 0;
    const gchar* text = secret_value_get(v, &n);
    out.emplace(text, n);
    secret_value_unref(v);
  }
  g_list_free_full(*items, g_object_unref);
  if (!out) return memory_.Get(key);
  return out;
}

kit::Status SecretServiceStore::Set(std::string_view key, std::string_view secret) {
  Ref<SecretCollection> c(collection());
  if (!c) return memory_.Set(key, secret);
  const std::string k(key);
  const std::string label = "Quorvanta: " + k;
  GHashTable* attrs = attributesOf(&k);
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* err = nullptr;
  SecretItem* item = secret_item_create_sync(c.get(), schema(), attrs, label.c_str(), value,
                                             SECRET_ITEM_CREATE_REPLACE, nullptr, &err);
  secret_value_unref(value);
  g_hash_table_unref(attrs);
  if (!item) {
    dropCollection(c.get());
    fallBack(takeError(err));
    return memory_.Set(key, secret);
  }
  g_object_unref(item);
  return kit::Ok();
}

kit::Status SecretServiceStore::Remove(std::string_view key) {
  (void)memory_.Remove(key);
  Ref<SecretCollection> c(collection());
  if (!c) return kit::Ok();
  const std::string k(key);
  auto items = search(c.get(), &k, /*loadSecrets=*/false);
  if (!items) {
    dropCollection(c.get());
    return kit::Fail(items.error());
  }
  kit::Status st = kit::Ok();
  for (GList* it = *items; it; it = it->next) {
    auto* item = static_cast<SecretItem*>(it->data);
    if (secret_item_get_locked(item)) continue;
    GError* err = nullptr;
    if (!secret_item_delete_sync(item, nullptr, &err) && st) {
      dropCollection(c.get());
      st = kit::Fail("credential store: " + takeError(err));
    } else if (err) {
      g_error_free(err);
    }
  }
  g_list_free_full(*items, g_object_unref);
  return st;
}

kit::Result<std::vector<std::string>> SecretServiceStore::Keys() {
  Ref<SecretCollection> c(collection());
  if (!c) return memory_.Keys();
  auto items = search(c.get(), nullptr, /*loadSecrets=*/false);
  if (!items) {
    dropCollection(c.get());
    fallBack(items.error().Message());
    return memory_.Keys();
  }
  std::vector<std::string> keys;
  for (GList* it = *items; it; it = it->next) {
    GHashTable* a = secret_item_get_attributes(static_cast<SecretItem*>(it->data));
    if (auto* v = static_cast<const char*>(g_hash_table_lookup(a, "key"))) keys.emplace_back(v);
    g_hash_table_unref(a);
  }
  g_list_free_full(*items, g_object_unref);
  return keys;
}

}  // namespace app

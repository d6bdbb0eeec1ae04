// The service registry a platform instance keeps in its context: one object per interface kind.
// It holds weak handles: whoever owns a part (the instance) decides how long it lives, and a
// lookup made after the owner let it go finds nothing instead of a freed object. A part that
// keeps a service for later keeps the weak handle and locks it where it uses it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

#include "kit/async/context.h"

namespace pelorix::adapter {

class ServiceContext {
 public:
  template <class I>
  void Register(const std::shared_ptr<I>& object) {
    std::lock_guard lock(mu_);
    objects_[std::type_index(typeid(I))] = Entry{object};
  }
  // For an object that is not shared and whose owner provably outlives every lookup and every
  // handle a lookup gives out (a test's local). The handles it gives out never own it.
  template <class I>
  void RegisterUnowned(I* object) {
    // Shares a control block that never expires, so weak handles to it stay valid.
    static const auto forever = std::make_shared<char>(0);
    std::lock_guard lock(mu_);
    objects_[std::type_index(typeid(I))] =
        Entry{std::shared_ptr<void>(forever, static_cast<void*>(object))};
  }
  template <class I>
  std::shared_ptr<I> Find() const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(std::type_index(typeid(I)));
    if (it == objects_.end()) return nullptr;
    // Registered under the type index of I, so the stored object is an I.
    return std::static_pointer_cast<I>(it->second.object.lock());
  }
  // Forgets everything (the owner is closing).
  void Clear() {
    std::lock_guard lock(mu_);
    objects_.clear();
  }

 private:
  mutable std::mutex mu_;
  struct Entry {
    std::weak_ptr<void> object;
  };
  std::map<std::type_index, Entry> objects_;
};
using ServiceContextPtr = std::shared_ptr<ServiceContext>;

// The registry the context carries, or null.
ServiceContextPtr ServicesFrom(const kit::async::ContextPtr& ctx);
// The context itself when it carries a registry, else a child carrying a new one.
kit::async::ContextPtr ContextWithServices(const kit::async::ContextPtr& ctx);

// The service of kind I of the context's instance, held for as long as the caller keeps it;
// null when there is none or its owner has let it go.
template <class I>
std::shared_ptr<I> FindService(const kit::async::ContextPtr& ctx) {
  auto s = ServicesFrom(ctx);
  return s ? s->Find<I>() : nullptr;
}

// As above, as a weak handle for a part that keeps it.
template <class I>
std::weak_ptr<I> WeakService(const kit::async::ContextPtr& ctx) {
  return FindService<I>(ctx);
}

}  // namespace pelorix::adapter

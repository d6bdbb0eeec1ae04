// The service registry a platform instance keeps in its context: one object per interface kind.
// It holds non-owning pointers; the instance owns its parts and outlives every lookup made
// through its context while it runs.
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
  void Register(I* object) {
    std::lock_guard lock(mu_);
    objects_[std::type_index(typeid(I))] = object;
  }
  template <class I>
  I* Find() const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(std::type_index(typeid(I)));
    return it == objects_.end() ? nullptr : static_cast<I*>(it->second);
  }
  // Forgets everything (the owner is closing).
  void Clear() {
    std::lock_guard lock(mu_);
    objects_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, void*> objects_;
};
using ServiceContextPtr = std::shared_ptr<ServiceContext>;

// The registry the context carries, or null.
ServiceContextPtr ServicesFrom(const kit::async::ContextPtr& ctx);
// The context itself when it carries a registry, else a child carrying a new one.
kit::async::ContextPtr ContextWithServices(const kit::async::ContextPtr& ctx);

template <class I>
I* FindService(const kit::async::ContextPtr& ctx) {
  auto s = ServicesFrom(ctx);
  return s ? s->Find<I>() : nullptr;
}

}  // namespace pelorix::adapter

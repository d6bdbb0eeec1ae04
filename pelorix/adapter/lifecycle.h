// Start stages and the lifecycle shapes of the platform's running parts.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"

namespace pelorix::adapter {

// Every running part starts once per stage, in this order, and closes once.
enum class StartStage : uint8_t {
  kInitialize = 0,
  kStart = 1,
  kPostStart = 2,
  kFinishStart = 3,
};
inline constexpr StartStage kAllStages[] = {StartStage::kInitialize, StartStage::kStart,
                                            StartStage::kPostStart, StartStage::kFinishStart};

// "initialize", "start", "post-start", "finish-start"; any other value is a programming fault
// (std::logic_error "unknown stage").
std::string_view StageString(StartStage stage);

// Objects with a staged start.
class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  virtual kit::Status Start(StartStage stage) = 0;
  virtual kit::Status Close() = 0;
};

// Objects that can be closed.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual kit::Status Close() = 0;
};

// The older, stage-less shapes; an object offers any of them.
class SimpleStarter {
 public:
  virtual ~SimpleStarter() = default;
  virtual kit::Status Start() = 0;
};
class PreStarter {
 public:
  virtual ~PreStarter() = default;
  virtual kit::Status PreStart() = 0;
};
class PostStarter {
 public:
  virtual ~PostStarter() = default;
  virtual kit::Status PostStart() = 0;
};

// A stage-less object with Start and Close.
class SimpleLifecycle : public SimpleStarter, public Closer {};

// A named internal service of the platform instance.
class LifecycleService : public Lifecycle {
 public:
  virtual std::string Name() const = 0;
};
using LifecycleServicePtr = std::shared_ptr<LifecycleService>;

// Calls Start(stage) on each service in order; the first failure is returned as
// "<stage> <name>: <cause>".
kit::Status StartNamed(StartStage stage, const std::vector<LifecycleServicePtr>& services);

// Staged start for both styles: a Lifecycle gets Start(stage); otherwise PreStart at
// "initialize", Start at "start", PostStart at "finish-start", nothing at "post-start".
template <class T>
kit::Status LegacyStart(T* object, StartStage stage);

// Wraps a stage-less object as a named service (its Start runs at the "start" stage).
LifecycleServicePtr NewLifecycleService(std::shared_ptr<SimpleLifecycle> object,
                                        std::string name);

// Closes `object` when it offers Close. `closable` tells whether it did.
template <class T>
kit::Status CloseIfClosable(T* object, bool* closable = nullptr);

namespace internal {
kit::Status LegacyStartPoly(Lifecycle* lc, SimpleStarter* s, PreStarter* pre, PostStarter* post,
                            StartStage stage);
}

template <class T>
kit::Status LegacyStart(T* object, StartStage stage) {
  return internal::LegacyStartPoly(
      dynamic_cast<Lifecycle*>(object), dynamic_cast<SimpleStarter*>(object),
      dynamic_cast<PreStarter*>(object), dynamic_cast<PostStarter*>(object), stage);
}

template <class T>
bool IsClosable(T* object) {
  return dynamic_cast<Lifecycle*>(object) || dynamic_cast<Closer*>(object);
}

template <class T>
kit::Status CloseIfClosable(T* object, bool* closable) {
  if (auto* lc = dynamic_cast<Lifecycle*>(object)) {
    if (closable) *closable = true;
    return lc->Close();
  }
  if (auto* c = dynamic_cast<Closer*>(object)) {
    if (closable) *closable = true;
    return c->Close();
  }
  if (closable) *closable = false;
  return kit::Ok();
}

}  // namespace pelorix::adapter

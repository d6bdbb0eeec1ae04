/*
 * Runs the staged start for both lifecycle styles. StartNamed walks a list of named services, and
 * NewLifecycleService makes a stage-less object fit into that list by sending its Start through
 * LegacyStart, which picks the method for the stage.
 */
#include "pelorix/adapter/lifecycle.h"

#include <stdexcept>

namespace pelorix::adapter {

std::string_view StageString(StartStage stage) {
  switch (stage) {
    case StartStage::kInitialize:
      return "initialize";
    case StartStage::kStart:
      return "start";
    case StartStage::kPostStart:
      return "post-start";
    case StartStage::kFinishStart:
      return "finish-start";
  }
  // Reached only by a value outside the enum, such as one cast from 7.
  throw std::logic_error("unknown stage");
}

kit::Status StartNamed(StartStage stage, const std::vector<LifecycleServicePtr>& services) {
  for (const auto& s : services) {
    // The loop stops here, and services that already started stay started; closing them is left to
    // the caller. A failing "cache" at kStart reads "start cache: <cause>".
    if (auto st = s->Start(stage); !st) {
      return kit::Fail(kit::Wrapf(st.error(), "{} {}", StageString(stage), s->Name()));
    }
  }
  return kit::Ok();
}

namespace internal {
kit::Status LegacyStartPoly(Lifecycle* lc, SimpleStarter* s, PreStarter* pre, PostStarter* post,
                            StartStage stage) {
  // A staged object wins over the older shapes, so one that offers both is not started twice.
  if (lc) return lc->Start(stage);
  switch (stage) {
    case StartStage::kInitialize:
      return pre ? pre->PreStart() : kit::Ok();
    case StartStage::kStart:
      return s ? s->Start() : kit::Ok();
    case StartStage::kFinishStart:
      return post ? post->PostStart() : kit::Ok();
    case StartStage::kPostStart:
      return kit::Ok();
  }
  // A value outside the enum counts as success here, whereas StageString throws.
  return kit::Ok();
}
}  // namespace internal

namespace {
class LifecycleServiceWrapper final : public LifecycleService {
 public:
  LifecycleServiceWrapper(std::shared_ptr<SimpleLifecycle> object, std::string name)
      : object_(std::move(object)), name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  // The casts in LegacyStart look at the object's real type, so PreStart and PostStart also run if
  // it offers them.
  kit::Status Start(StartStage stage) override { return LegacyStart(object_.get(), stage); }
  kit::Status Close() override { return object_->Close(); }

 private:
  std::shared_ptr<SimpleLifecycle> object_;
  std::string name_;
};
}  // namespace

LifecycleServicePtr NewLifecycleService(std::shared_ptr<SimpleLifecycle> object,
                                        std::string name) {
  return std::make_shared<LifecycleServiceWrapper>(std::move(object), std::move(name));
}

}  // namespace pelorix::adapter

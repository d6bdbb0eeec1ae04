// The bookkeeping shared by the inbound, endpoint and service managers: adapters by tag and
// in creation order, staged start, replace, remove and close.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "pelorix/adapter/errors.h"
#include "pelorix/adapter/registry.h"
#include "pelorix/common/taskmonitor/taskmonitor.h"

namespace pelorix::adapter {

// Items are kept twice, in items_ for order and in by_tag_ for lookup, both guarded by mu_ and
// changed together by Create and Remove.
template <class A>
class BasicManager {
 public:
  using Ptr = std::shared_ptr<A>;
  struct Traits {
    const char* kind;               // "inbound", "endpoint", "service"
    bool start_stage_runs = true;   // endpoints are started by the outbound manager
    // When set, mu_ stays held while the adapters run a stage, so their Start must not call back
    // into this manager.
    bool hold_lock_in_stages = false;
  };

  BasicManager(ContextLoggerPtr logger, Traits traits, MonitorLimits limits)
      : logger_(std::move(logger)), traits_(traits), limits_(limits) {}

  kit::Status Start(StartStage stage) {
    std::unique_lock lock(mu_);
    // Stages must strictly ascend: repeating one or going back is a caller's mistake and throws
    // instead of returning an error. The first call may name any stage.
    if (started_ && stage <= stage_) throw std::logic_error("already started");
    started_ = true;
    stage_ = stage;
    if (stage == StartStage::kStart && !traits_.start_stage_runs) return kit::Ok();
    // A copy, so the stage can run without the lock while adapters are created or removed. One
    // created meanwhile is not in it; Create starts that one itself.
    auto list = items_;
    if (!traits_.hold_lock_in_stages) lock.unlock();
    return RunStage(list, stage);
  }

  kit::Status Create(const std::function<kit::Result<Ptr>()>& make, const std::string& tag) {
    // Runs before the lock is taken, so the factory may use the manager.
    auto made = make();
    if (!made) return kit::Fail(made.error());
    Ptr item = *made;
    std::lock_guard lock(mu_);
    // A late adapter is taken through all stages here, under the lock and before the one it
    // replaces is closed. If a stage fails, the old adapter stays registered and open.
    if (started_) {
      for (StartStage stage : kAllStages) {
        if (auto st = item->Start(stage); !st) {
          (void)item->Close();  // refused: its ports and tasks must not leak
          return kit::Fail(kit::Wrapf(st.error(), "{} {}/{}[{}]", StageString(stage),
                                      traits_.kind, item->Type(), tag));
        }
      }
    }
    if (auto it = by_tag_.find(tag); it != by_tag_.end()) {
      // The replaced adapter is closed even before the start: nothing else would free it.
      Ptr old = it->second;
      // If the old adapter fails to close, it keeps its tag and place, and the new one is closed
      // instead.
      if (auto st = old->Close(); !st) {
        (void)item->Close();
        return kit::Fail(
            kit::Wrapf(st.error(), "close {}/{}[{}]", traits_.kind, old->Type(), tag));
      }
      std::erase(items_, old);
    }
    // A replacement goes to the end of the order, not to the place of the adapter it replaces.
    items_.push_back(item);
    by_tag_[tag] = item;
    return kit::Ok();
  }

  // Unregisters under the lock and closes outside it. The adapter is gone from the manager even
  // when its Close fails, and callers that got it earlier still share ownership.
  kit::Status Remove(const std::string& tag) {
    Ptr item;
    {
      std::lock_guard lock(mu_);
      auto it = by_tag_.find(tag);
      if (it == by_tag_.end()) return kit::Fail(ErrInvalidArgument);
      item = it->second;
      by_tag_.erase(it);
      std::erase(items_, item);
    }
    return item->Close();
  }

  std::pair<Ptr, bool> Get(const std::string& tag) const {
    std::lock_guard lock(mu_);
    auto it = by_tag_.find(tag);
    if (it == by_tag_.end()) return {nullptr, false};
    return {it->second, true};
  }

  std::vector<Ptr> List() const {
    std::lock_guard lock(mu_);
    return items_;
  }

  kit::Status Close() {
    // Held until the last adapter is closed, so an adapter's Close must not call back into the
    // manager.
    std::lock_guard lock(mu_);
    // What the manager holds is closed once, started or not: the instance owns its parts.
    if (closed_) return kit::Ok();
    closed_ = true;
    started_ = false;
    std::vector<Ptr> list;
    list.swap(items_);
    common::taskmonitor::Monitor monitor(logger_, limits_.close, limits_.clock);
    std::vector<kit::Error> errors;
    for (const auto& item : list) {
      monitor.Start("close ", traits_.kind, "/", item->Type(), "[", item->Tag(), "]");
      auto st = item->Close();
      monitor.Finish();
      // A failure is collected and the loop goes on, so one adapter cannot keep the rest from
      // being closed.
      if (!st) {
        errors.push_back(
            kit::Wrapf(st.error(), "close {}/{}[{}]", traits_.kind, item->Type(), item->Tag()));
      }
    }
    return kit::JoinStatus(std::move(errors));
  }

 private:
  // Stops at the first failure. Adapters that already passed the stage are left as they are, and
  // closing them is up to Close.
  kit::Status RunStage(const std::vector<Ptr>& list, StartStage stage) {
    for (const auto& item : list) {
      if (auto st = item->Start(stage); !st) {
        return kit::Fail(kit::Wrapf(st.error(), "{} {}/{}[{}]", StageString(stage), traits_.kind,
                                    item->Type(), item->Tag()));
      }
    }
    return kit::Ok();
  }

  ContextLoggerPtr logger_;
  Traits traits_;
  MonitorLimits limits_;
  mutable std::mutex mu_;
  bool started_ = false;
  bool closed_ = false;
  // Meaningful only while started_ is true.
  StartStage stage_ = StartStage::kInitialize;
  std::vector<Ptr> items_;
  std::map<std::string, Ptr> by_tag_;
};

}  // namespace pelorix::adapter

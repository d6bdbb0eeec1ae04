/*
 * Keeps outbounds by tag, settles which one is the default, and starts and closes them. Create
 * builds an outbound through the registry, runs its stages if the manager has already started, and
 * then records it in the list, the tag map and the map of dependents. Start at kStart first
 * settles the default and then hands outbounds and endpoints to StartInOrder; the other stages
 * follow list order. access_ guards the shared state and is released while outbounds are being
 * started.
 */
#include "pelorix/adapter/outbound/outbound.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "pelorix/adapter/errors.h"
#include "pelorix/common/taskmonitor/taskmonitor.h"

namespace pelorix::adapter::outbound {

using common::taskmonitor::Monitor;

std::vector<std::string> DependenciesOf(const option::DialerOptions& dialer) {
  if (dialer.detour.empty()) return {};
  return {dialer.detour};
}

Manager::Manager(ContextLoggerPtr logger, OutboundRegistry* registry, EndpointManager* endpoint,
                 std::string default_tag, MonitorLimits limits)
    : logger_(std::move(logger)),
      registry_(registry),
      endpoint_(endpoint),
      default_tag_(std::move(default_tag)),
      limits_(limits) {}

// Called only when kStart finds no default. If no maker was set by then and one is needed, that
// start fails.
void Manager::Initialize(Fallback fallback) {
  std::unique_lock lock(access_);
  fallback_ = std::move(fallback);
}

kit::Status Manager::Start(StartStage stage) {
  std::unique_lock lock(access_);
  // Stages must strictly rise. stage_ already holds kInitialize before the first call, so started_
  // is needed to let that first kInitialize through.
  if (started_ && stage <= stage_) throw std::logic_error("already started");
  started_ = true;
  stage_ = stage;
  if (stage != StartStage::kStart) {
    // Work on a copy with the lock released: an outbound that looks up another one while starting
    // would otherwise block on access_.
    auto list = outbounds_;
    lock.unlock();
    for (const auto& o : list) {
      if (auto st = LegacyStart(o.get(), stage); !st) {
        return kit::Fail(
            kit::Wrapf(st.error(), "{} outbound/{}[{}]", StageString(stage), o->Type(), o->Tag()));
      }
    }
    return kit::Ok();
  }
  // Create sets default_ when it sees the named tag, so a default still unset here can only be an
  // endpoint or a tag that names nothing.
  if (!default_tag_.empty() && !default_) {
    auto [ep, found] = endpoint_ ? endpoint_->Get(default_tag_) : std::pair<EndpointPtr, bool>{};
    if (!found) return kit::Fail(kit::Errorf("default outbound not found: {}", default_tag_));
    default_ = ep;
  }
  // A named default was settled or refused above, so the fallback serves the case of an empty
  // default_tag_.
  if (!default_) {
    kit::Result<OutboundPtr> made =
        fallback_ ? fallback_() : kit::Result<OutboundPtr>(kit::Fail("no fallback outbound maker"));
    if (!made) {
      return kit::Fail(kit::Wrapf(made.error(), "create direct outbound for fallback"));
    }
    OutboundPtr o = *made;
    // Recorded like a created outbound, so that the start below, lookups by tag and Close all
    // reach it.
    outbounds_.push_back(o);
    by_tag_[o->Tag()] = o;
    default_ = o;
  }
  auto list = outbounds_;
  lock.unlock();
  if (endpoint_) {
    // Endpoints join the same list so that an outbound can wait for an endpoint, and the other way
    // round.
    for (auto& e : endpoint_->Endpoints()) list.push_back(e);
  }
  return StartInOrder(list);
}

// Sweeps the list until all are started, each time starting the entries whose dependencies have
// started. With a needing b, b needing c, listed a, b, c, the first sweep starts c, the second b,
// the third a. Independent entries keep their list order.
kit::Status Manager::StartInOrder(const std::vector<OutboundPtr>& list) {
  Monitor monitor(logger_, limits_.start, limits_.clock);
  std::set<std::string> started;
  for (;;) {
    bool progress = false;
    for (const auto& o : list) {
      const std::string tag = o->Tag();
      if (started.count(tag)) continue;
      auto deps = o->Dependencies();
      if (!std::all_of(deps.begin(), deps.end(), [&](const auto& d) { return started.count(d); })) {
        continue;
      }
      // Marked even when there is nothing to start, or its dependents would wait forever. A failed
      // start returns at once, so the early mark does no harm.
      started.insert(tag);
      progress = true;
      auto* lc = dynamic_cast<Lifecycle*>(o.get());
      auto* simple = dynamic_cast<SimpleStarter*>(o.get());
      if (!lc && !simple) continue;
      monitor.Start("start outbound/", o->Type(), "[", tag, "]");
      // Lifecycle takes precedence when an outbound implements both interfaces.
      kit::Status st = lc ? lc->Start(StartStage::kStart) : simple->Start();
      monitor.Finish();
      if (!st) {
        return kit::Fail(kit::Wrapf(st.error(), "start outbound/{}[{}]", o->Type(), tag));
      }
    }
    // Compares distinct tags with entries: two entries tagged x give 1 against 2, so the loop ends
    // through the missing progress instead.
    if (started.size() == list.size()) return kit::Ok();
    if (!progress) break;
  }
  auto stuck = std::find_if(list.begin(), list.end(),
                            [&](const auto& o) { return !started.count(o->Tag()); });
  if (stuck == list.end()) {
    // Every tag started, yet fewer tags than entries: two entries share a tag.
    std::set<std::string> seen;
    for (const auto& o : list) {
      if (!seen.insert(o->Tag()).second) {
        return kit::Fail(kit::Errorf("duplicate outbound/endpoint tag: {}", o->Tag()));
      }
    }
    return kit::Fail("outbound start stuck");
  }
  // Follow the first unstarted dependency from the stuck entry to find the reason. Each step meets
  // a tag already on the path, meets an unknown tag, or lengthens the path, so the walk ends.
  OutboundPtr current = *stuck;
  std::vector<std::string> path{current->Tag()};
  for (;;) {
    std::string missing;
    for (const auto& d : current->Dependencies()) {
      if (!started.count(d)) {
        missing = d;
        break;
      }
    }
    if (missing.empty()) return kit::Fail("outbound start stuck");
    // For a and b needing each other, the path is a, b and the next tag a, giving "a -> b -> a". A
    // lead-in outside the cycle is printed too.
    if (std::find(path.begin(), path.end(), missing) != path.end()) {
      std::string text;
      for (const auto& p : path) text += p + " -> ";
      return kit::Fail(kit::Error("circular outbound dependency: " + text + missing));
    }
    OutboundPtr next;
    {
      std::unique_lock lock(access_);
      auto it = by_tag_.find(missing);
      if (it != by_tag_.end()) next = it->second;
    }
    if (!next) {
      return kit::Fail(kit::Errorf("dependency[{}] not found for outbound[{}]", missing,
                                   current->Tag()));
    }
    path.push_back(missing);
    current = next;
  }
}

kit::Status Manager::Close() {
  Monitor monitor(logger_, limits_.close, limits_.clock);
  std::vector<OutboundPtr> list;
  {
    std::unique_lock lock(access_);
    // What the manager holds is closed once, started or not: the instance owns its parts.
    if (closed_) return kit::Ok();
    closed_ = true;
    started_ = false;
    // Taking the list out lets the outbounds be closed without the lock and leaves Outbounds()
    // empty.
    list.swap(outbounds_);
  }
  std::vector<kit::Error> errors;
  for (const auto& o : list) {
    if (!IsClosable(o.get())) continue;
    monitor.Start("close outbound/", o->Type(), "[", o->Tag(), "]");
    auto st = CloseIfClosable(o.get());
    monitor.Finish();
    // Collected rather than returned, so one failure does not keep the rest from being closed.
    if (!st) errors.push_back(kit::Wrapf(st.error(), "close outbound/{}[{}]", o->Type(), o->Tag()));
  }
  return kit::JoinStatus(std::move(errors));
}

// Stores the reverse direction: when a and c both need b, the entry for b is {a, c}. The
// dependency itself need not exist yet.
void Manager::AddDependencies(const adapter::Outbound& o) {
  for (const auto& d : o.Dependencies()) depend_by_tag_[d].push_back(o.Tag());
}

// Relies on Dependencies() still returning what AddDependencies saw; otherwise entries would stay
// behind and block a later Remove.
void Manager::DropDependencies(const adapter::Outbound& o) {
  const std::string tag = o.Tag();
  for (const auto& d : o.Dependencies()) {
    auto it = depend_by_tag_.find(d);
    if (it == depend_by_tag_.end()) continue;
    std::erase(it->second, tag);
    if (it->second.empty()) depend_by_tag_.erase(it);
  }
}

kit::Status Manager::Create(ContextPtr ctx, Router* router, ContextLoggerPtr logger,
                            std::string tag, std::string type, const OptionsValue& options) {
  if (tag.empty()) return kit::Fail(ErrInvalidArgument);
  auto made = registry_->CreateOutbound(std::move(ctx), router, std::move(logger), tag, type,
                                        options);
  if (!made) return kit::Fail(made.error());
  OutboundPtr o = *made;
  bool started;
  {
    std::shared_lock lock(access_);
    started = started_;
  }
  // Started before it is recorded, so one that fails is never found by a lookup and leaves the
  // outbound it would replace untouched.
  if (started) {
    for (StartStage stage : kAllStages) {
      if (auto st = LegacyStart(o.get(), stage); !st) {
        (void)CloseIfClosable(o.get());  // refused: its ports and tasks must not leak
        return kit::Fail(
            kit::Wrapf(st.error(), "{} outbound/{}[{}]", StageString(stage), o->Type(), tag));
      }
    }
  }
  std::unique_lock lock(access_);
  if (auto it = by_tag_.find(tag); it != by_tag_.end()) {
    // The replaced outbound is closed even before the start: nothing else would free it.
    OutboundPtr old = it->second;
    // The old one leaves the records only after it has closed; if that fails it stays recorded and
    // the new one is closed instead.
    if (auto st = CloseIfClosable(old.get()); !st) {
      (void)CloseIfClosable(o.get());
      return kit::Fail(kit::Wrapf(st.error(), "close outbound/{}[{}]", old->Type(), tag));
    }
    std::erase(outbounds_, old);
    // Must come before AddDependencies below: both outbounds are filed under the same tag, so the
    // reverse order would erase the new entries as well.
    DropDependencies(*old);
    // With an empty default_tag_, clearing this lets the replacement become the default below.
    if (default_ == old) default_.reset();
  }
  outbounds_.push_back(o);
  by_tag_[tag] = o;
  AddDependencies(*o);
  if (tag == default_tag_ || (default_tag_.empty() && !default_)) {
    default_ = o;
    if (started_ && logger_) logger_->Info("updated default outbound to ", tag);
  }
  return kit::Ok();
}

kit::Status Manager::Remove(const std::string& tag) {
  std::unique_lock lock(access_);
  auto it = by_tag_.find(tag);
  if (it == by_tag_.end()) return kit::Fail(ErrInvalidArgument);
  // Refuse before changing anything: an outbound others depend on stays in place.
  if (auto dep = depend_by_tag_.find(tag); dep != depend_by_tag_.end() && !dep->second.empty()) {
    std::string list;
    for (size_t i = 0; i < dep->second.size(); ++i) list += (i ? ", " : "") + dep->second[i];
    return kit::Fail(kit::Errorf("outbound[{}] is depended by {}", tag, list));
  }
  // Keeps the outbound alive past the erasures, for the dependency cleanup and the close.
  OutboundPtr o = it->second;
  by_tag_.erase(it);
  std::erase(outbounds_, o);
  DropDependencies(*o);
  if (default_ == o) {
    default_ = outbounds_.empty() ? nullptr : outbounds_.front();
    if (default_ && logger_) logger_->Info("updated default outbound to ", default_->Tag());
  }
  return CloseIfClosable(o.get());
}

// An outbound wins over an endpoint with the same tag. access_ is released before the endpoint
// manager is asked.
std::pair<OutboundPtr, bool> Manager::Outbound(const std::string& tag) const {
  {
    std::shared_lock lock(access_);
    if (auto it = by_tag_.find(tag); it != by_tag_.end()) return {it->second, true};
  }
  if (!endpoint_) return {nullptr, false};
  auto [ep, found] = endpoint_->Get(tag);
  return {ep, found};
}

OutboundPtr Manager::Default() const {
  std::shared_lock lock(access_);
  return default_;
}

std::vector<OutboundPtr> Manager::Outbounds() const {
  std::shared_lock lock(access_);
  return outbounds_;
}

}  // namespace pelorix::adapter::outbound

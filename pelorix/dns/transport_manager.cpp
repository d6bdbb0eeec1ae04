/*
 * Keeps the DNS transports in a list and by tag, with a reverse index from each dependency to the
 * tags that need it, and tracks which one is the default and which the fake-IP one. Create and
 * Remove change all of these together under the exclusive lock, while lookups share it. Start
 * works on a copy of the list with the lock released; the kStart stage follows the dependencies
 * and the other stages follow list order. A transport created once the manager has started goes
 * through all stages inside Create, before it is registered.
 */
#include "pelorix/dns/transport_manager.h"

#include <algorithm>
#include <set>

#include "pelorix/adapter/errors.h"
#include "pelorix/common/taskmonitor/taskmonitor.h"

namespace pelorix::dns {

using adapter::DNSTransportPtr;
using adapter::StartStage;

namespace {

constexpr const char* kTypeFakeIP = "fakeip";

// Gives the form used in messages, such as "udp[a]".
std::string Label(const adapter::DNSTransport& t) {
  return t.Type() + "[" + t.Tag() + "]";
}

std::string JoinTags(const std::vector<std::string>& tags, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += sep;
    out += tags[i];
  }
  return out;
}

}  // namespace

TransportManager::TransportManager(log::ContextLoggerPtr logger,
                                   adapter::DNSTransportRegistry* registry,
                                   std::string default_tag, adapter::MonitorLimits limits)
    : logger_(std::move(logger)),
      registry_(registry),
      default_tag_(std::move(default_tag)),
      limits_(limits) {}

TransportManager::~TransportManager() = default;

void TransportManager::Initialize(DNSTransportPtr fallback) {
  std::unique_lock lock(mu_);
  fallback_ = std::move(fallback);
}

kit::Status TransportManager::Start(StartStage stage) {
  std::vector<DNSTransportPtr> list;
  {
    std::unique_lock lock(mu_);
    // Stages must strictly rise: after kStart, a second kStart or a kInitialize is refused.
    if (started_ && stage <= stage_) return kit::Fail("already started");
    // Set before any transport runs, so a Close after a failed start still closes the transports.
    started_ = true;
    stage_ = stage;
    // The copy lets the transports start without mu_ held, so lookups keep working meanwhile.
    list = transports_;
    // The configured default is looked for at kStart and not earlier, which leaves room to create
    // it after the initialize stage.
    if (stage == StartStage::kStart && !default_tag_.empty() && !by_tag_.contains(default_tag_)) {
      return kit::Fail("default DNS server not found: " + default_tag_);
    }
  }
  if (stage == StartStage::kStart) return StartTransports(list);
  // Every DNS transport has a staged Start of its own, so each stage reaches it.
  for (const auto& t : list) {
    if (auto st = t->Start(stage); !st) {
      return kit::Fail(
          kit::Wrapf(st.error(), "{} dns/{}", adapter::StageString(stage), Label(*t)));
    }
  }
  return kit::Ok();
}

// Goes over the list again and again, starting each transport whose dependencies have started. For
// the list a (needs c), b (needs a), c, the first pass starts only c and the second starts a and
// then b.
kit::Status TransportManager::StartTransports(const std::vector<DNSTransportPtr>& list) {
  common::taskmonitor::Monitor monitor(logger_, limits_.start, limits_.clock);
  std::set<std::string> started;
  auto all_started = [&](const adapter::DNSTransport& t) {
    for (const auto& dep : t.Dependencies()) {
      if (!started.contains(dep)) return false;
    }
    return true;
  };
  while (true) {
    bool progressed = false;
    bool pending = false;
    for (const auto& t : list) {
      if (started.contains(t->Tag())) continue;
      if (!all_started(*t)) {
        pending = true;
        continue;
      }
      started.insert(t->Tag());
      progressed = true;
      monitor.Start("start dns/", Label(*t));
      auto st = t->Start(StartStage::kStart);
      monitor.Finish();
      // The first failure ends the start; transports already running stay up until Close.
      if (!st) return kit::Fail(kit::Wrapf(st.error(), "start dns/{}", Label(*t)));
    }
    if (!pending) return kit::Ok();
    // Something started in this pass, so a transport skipped earlier may now be ready.
    if (progressed) continue;
    // Nothing could start: explain why, from the first transport left behind.
    std::map<std::string, DNSTransportPtr> by_tag;
    for (const auto& t : list) by_tag.emplace(t->Tag(), t);
    DNSTransportPtr current;
    for (const auto& t : list) {
      if (!started.contains(t->Tag())) {
        current = t;
        break;
      }
    }
    // Follows the first dependency that has not started, from tag to tag. The pass made no
    // progress, so each transport reached here has such a dependency and next is never empty. The
    // walk ends because each step finds a tag already on the stack, finds a tag that is not in the
    // list, or adds a new one.
    std::vector<std::string> stack{current->Tag()};
    while (true) {
      std::string next;
      for (const auto& dep : current->Dependencies()) {
        if (!started.contains(dep)) {
          next = dep;
          break;
        }
      }
      // With a needing b and b needing a, the stack is a, b when next is a, which gives "a -> b ->
      // a".
      if (std::find(stack.begin(), stack.end(), next) != stack.end()) {
        return kit::Fail("circular server dependency: " + JoinTags(stack, " -> ") + " -> " +
                         next);
      }
      auto it = by_tag.find(next);
      if (it == by_tag.end()) {
        return kit::Fail("dependency[" + next + "] not found for server[" + current->Tag() +
                         "]");
      }
      stack.push_back(next);
      current = it->second;
    }
  }
}

kit::Status TransportManager::Close() {
  std::vector<DNSTransportPtr> list;
  {
    std::unique_lock lock(mu_);
    if (!started_) return kit::Ok();
    started_ = false;
    list.swap(transports_);
    by_tag_.clear();
    depend_by_tag_.clear();
    // fallback_ is kept, so Default() answers with it after a close.
    default_.reset();
    fakeip_.reset();
  }
  common::taskmonitor::Monitor monitor(logger_, limits_.close, limits_.clock);
  std::vector<kit::Error> errors;
  for (const auto& t : list) {
    monitor.Start("close server/", Label(*t));
    auto st = t->Close();
    monitor.Finish();
    // A failed close is noted and the loop goes on, so the remaining transports are still closed.
    if (!st) errors.push_back(kit::Wrapf(st.error(), "close server/{}", Label(*t)));
  }
  return kit::JoinStatus(std::move(errors));
}

kit::Status TransportManager::Create(adapter::ContextPtr ctx, log::ContextLoggerPtr logger,
                                     std::string tag, std::string type,
                                     const adapter::OptionsValue& options) {
  if (tag.empty()) return kit::Fail(adapter::ErrInvalidArgument);
  auto made = registry_->CreateDNSTransport(std::move(ctx), std::move(logger), tag, type, options);
  if (!made) return kit::Fail(made.error());
  DNSTransportPtr transport = std::move(*made);

  // Held to the end, also across Start and Close of the transports below, so those calls must not
  // come back into the manager on this thread.
  std::unique_lock lock(mu_);
  DNSTransportPtr old;
  if (auto it = by_tag_.find(tag); it != by_tag_.end()) old = it->second;
  // Every refusal comes before anything changes.
  const bool default_left = default_ && default_ != old;
  // Without a configured tag, the first server becomes the default, and so does one that replaces
  // the current default. With "b" configured, creating "a" leaves the default alone.
  const bool becomes_default = tag == default_tag_ || (default_tag_.empty() && !default_left);
  const bool is_fakeip = transport->Type() == kTypeFakeIP;
  if (becomes_default && is_fakeip) return kit::Fail("default server cannot be fakeip");
  // A fake-IP server may replace the one under its own tag; only a second one beside it is
  // refused.
  if (is_fakeip && fakeip_ && fakeip_ != old) {
    return kit::Fail("multiple fakeip server are not supported");
  }
  // The new transport is fully started before the old one is touched, so a failure here leaves the
  // old one serving.
  if (started_) {
    for (StartStage stage : adapter::kAllStages) {
      if (auto st = transport->Start(stage); !st) {
        (void)transport->Close();  // refused: whatever it opened must not leak
        return kit::Fail(kit::Wrapf(st.error(), "{} dns/{}[{}]", adapter::StageString(stage),
                                    transport->Type(), tag));
      }
    }
  }
  if (old) {
    // Before the manager has started, the old transport was not started by it either and is
    // dropped without a Close.
    if (started_) {
      if (auto st = old->Close(); !st) {
        (void)transport->Close();
        return kit::Fail(kit::Wrapf(st.error(), "close dns/{}[{}]", old->Type(), tag));
      }
    }
    std::erase(transports_, old);
    // The old transport's entries go from the reverse index, because the new one may have other
    // dependencies. Empty lists are erased with them.
    for (const auto& dep : old->Dependencies()) {
      auto it = depend_by_tag_.find(dep);
      if (it == depend_by_tag_.end()) continue;
      std::erase(it->second, tag);
      if (it->second.empty()) depend_by_tag_.erase(it);
    }
    if (default_ == old) default_.reset();
    if (fakeip_ == old) fakeip_.reset();
  }
  transports_.push_back(transport);
  by_tag_[tag] = transport;
  // A dependency that does not exist yet is recorded all the same; for servers created before the
  // start, StartTransports reports a missing one.
  for (const auto& dep : transport->Dependencies()) depend_by_tag_[dep].push_back(tag);
  if (becomes_default) {
    default_ = transport;
    if (started_) logger_->Info("updated default server to ", tag);
  }
  if (is_fakeip) fakeip_ = transport;
  return kit::Ok();
}

kit::Status TransportManager::Remove(const std::string& tag) {
  DNSTransportPtr transport;
  {
    std::unique_lock lock(mu_);
    auto it = by_tag_.find(tag);
    if (it == by_tag_.end()) return kit::Fail(adapter::ErrInvalidArgument);
    transport = it->second;
    // Every refusal comes before anything changes.
    if (auto dep = depend_by_tag_.find(tag); dep != depend_by_tag_.end() && !dep->second.empty()) {
      return kit::Fail("server[" + tag + "] is depended by " + JoinTags(dep->second, ", "));
    }
    DNSTransportPtr next_default;
    if (default_ == transport) {
      // The first other transport in the list takes over as default. When there is none,
      // next_default stays null and Default() returns the fallback.
      for (const auto& t : transports_) {
        if (t != transport) {
          next_default = t;
          break;
        }
      }
      if (next_default && next_default->Type() == kTypeFakeIP) {
        return kit::Fail("default server cannot be fakeip");
      }
    }
    by_tag_.erase(it);
    std::erase(transports_, transport);
    if (default_ == transport) {
      default_ = next_default;
      if (next_default) logger_->Info("updated default server to ", next_default->Tag());
    }
    if (fakeip_ == transport) fakeip_.reset();
    for (const auto& dep : transport->Dependencies()) {
      auto d = depend_by_tag_.find(dep);
      if (d == depend_by_tag_.end()) continue;
      std::erase(d->second, tag);
      if (d->second.empty()) depend_by_tag_.erase(d);
    }
    if (!started_) return kit::Ok();
    // Closed under the lock, as a replaced transport is.
    (void)transport->Close();
  }
  return kit::Ok();
}

DNSTransportPtr TransportManager::Default() const {
  std::shared_lock lock(mu_);
  return default_ ? default_ : fallback_;
}

adapter::FakeIPTransport* TransportManager::FakeIP() const {
  std::shared_lock lock(mu_);
  // The cast of a null pointer gives null, so no fake-IP server means a null result. The pointer
  // does not own the transport and must not be used after it is gone.
  return dynamic_cast<adapter::FakeIPTransport*>(fakeip_.get());
}

std::pair<DNSTransportPtr, bool> TransportManager::Transport(const std::string& tag) const {
  std::shared_lock lock(mu_);
  auto it = by_tag_.find(tag);
  if (it == by_tag_.end()) return {nullptr, false};
  return {it->second, true};
}

std::vector<DNSTransportPtr> TransportManager::Transports() const {
  std::shared_lock lock(mu_);
  // Returns a copy, so callers can walk it without the lock while the manager changes.
  return transports_;
}

}  // namespace pelorix::dns

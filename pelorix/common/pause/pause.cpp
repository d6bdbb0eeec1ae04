/*
 * Keeps two independent flags, device asleep and network gone, and reports their changes to the
 * registered callbacks. A state change sets its flag under mu_, leaves the inner scope to release
 * the lock, and then calls Emit, which takes mu_ again; the mutex is not recursive, so holding it
 * across that call would deadlock.
 */
#include "pelorix/common/pause/pause.h"

#include <vector>

namespace pelorix::common::pause {

Manager::Registration Manager::RegisterCallback(Callback callback) {
  std::lock_guard lock(mu_);
  Registration id = next_++;
  callbacks_[id] = std::move(callback);
  return id;
}

void Manager::UnregisterCallback(Registration registration) {
  std::lock_guard lock(mu_);
  callbacks_.erase(registration);
}

bool Manager::IsDevicePaused() const {
  std::lock_guard lock(mu_);
  return device_paused_;
}

bool Manager::IsNetworkPaused() const {
  std::lock_guard lock(mu_);
  return network_paused_;
}

bool Manager::IsPaused() const {
  std::lock_guard lock(mu_);
  return device_paused_ || network_paused_;
}

void Manager::DevicePause() {
  {
    std::lock_guard lock(mu_);
    if (device_paused_) return;
    device_paused_ = true;
  }
  Emit(Event::kDevicePaused);
}

void Manager::DeviceWake() {
  {
    std::lock_guard lock(mu_);
    if (!device_paused_) return;
    device_paused_ = false;
  }
  Emit(Event::kDeviceWake);
}

void Manager::NetworkPause() {
  {
    std::lock_guard lock(mu_);
    if (network_paused_) return;
    network_paused_ = true;
  }
  Emit(Event::kNetworkPause);
}

void Manager::NetworkWake() {
  {
    std::lock_guard lock(mu_);
    if (!network_paused_) return;
    network_paused_ = false;
  }
  Emit(Event::kNetworkWake);
}

void Manager::Emit(Event event) {
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(mu_);
    // Callbacks run from this copy, so one may register, unregister or query the manager. One
    // unregistered after the copy can still receive this event.
    for (const auto& [id, cb] : callbacks_) callbacks.push_back(cb);
  }
  for (const auto& cb : callbacks) cb(event);
}

}  // namespace pelorix::common::pause

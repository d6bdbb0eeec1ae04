// The pause manager of a platform instance: whether the device sleeps or the network is gone,
// for the parts that run on timers (a group's background measuring) and should rest meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace pelorix::common::pause {

enum class Event : uint8_t { kDevicePaused, kDeviceWake, kNetworkPause, kNetworkWake };

class Manager {
 public:
  using Callback = std::function<void(Event)>;
  using Registration = uint64_t;

  Registration RegisterCallback(Callback callback);
  void UnregisterCallback(Registration registration);

  bool IsDevicePaused() const;
  bool IsNetworkPaused() const;
  bool IsPaused() const;

  // Each changes the state and tells every callback (outside the lock); a repeated report of
  // the same state tells nobody.
  void DevicePause();
  void DeviceWake();
  void NetworkPause();
  void NetworkWake();

 private:
  void Emit(Event event);
  mutable std::mutex mu_;
  bool device_paused_ = false;
  bool network_paused_ = false;
  Registration next_ = 1;
  std::map<Registration, Callback> callbacks_;
};

}  // namespace pelorix::common::pause

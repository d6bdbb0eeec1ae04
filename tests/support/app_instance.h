// A whole instance built from the configuration the app writes for one profile in mixed mode:
// the program's own way from a profile to a running instance, for tests that drive it through
// its mixed port.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kit/base/error.h"

namespace app {
struct Profile;
struct Settings;
}  // namespace app
namespace kit::async {
class Runtime;
}  // namespace kit::async
namespace libcore {
class BoxInstance;
}  // namespace libcore

namespace qv::testing {

class AppInstance {
 public:
  // The platform configuration that the app writes for `profile` with its default settings
  // except: mixed mode on a free loopback port, and the system resolver as the direct DNS
  // server (so that names resolve without a network). `tune` may change the settings further.
  // Nothing runs yet: Config() may be edited before Start.
  static kit::Result<std::unique_ptr<AppInstance>> Build(
      const app::Profile& profile, const std::function<void(app::Settings&)>& tune = nullptr);
  ~AppInstance();
  AppInstance(const AppInstance&) = delete;
  AppInstance& operator=(const AppInstance&) = delete;

  uint16_t MixedPort() const { return mixed_port_; }
  // The platform document the instance starts from.
  std::string& Config() { return config_; }

  // Builds an instance from Config() and starts it (closing a running one first) on `runtime`;
  // null: on the process's shared loops. A loop thread keeps the network namespace it started
  // in, so a test that runs the instance in a namespace of its own passes loops made there. They
  // are kept until the instance is released, and released off them.
  kit::Status Start(std::shared_ptr<kit::async::Runtime> runtime = nullptr);
  // Closes the running instance, if any, and lets go of its loops.
  void Close();
  // The running instance; null before Start and after Close.
  const std::shared_ptr<libcore::BoxInstance>& Instance() const { return instance_; }

 private:
  AppInstance() = default;
  uint16_t mixed_port_ = 0;
  std::string config_;
  // Before the instance, so that it goes after it.
  std::shared_ptr<kit::async::Runtime> runtime_;
  std::shared_ptr<libcore::BoxInstance> instance_;
};

}  // namespace qv::testing

// The shared machinery of the type registries: a type name maps to a maker of an empty options
// record and to a constructor that builds the adapter from the decoded record.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/async/clock.h"
#include "pelorix/adapter/manager.h"

namespace pelorix::adapter {

// The monitor limits of the managers' start and close steps (the defaults are the platform's;
// tests shorten them).
struct MonitorLimits {
  std::chrono::nanoseconds start = std::chrono::seconds(10);
  std::chrono::nanoseconds close = std::chrono::seconds(5);
  kit::async::ClockPtr clock;  // null: the system clock
};

// "outbound type not found: <type>", the words of every registry kind.
kit::Error TypeNotFound(const std::string& type);

// A registry of one kind. `Args` are the constructor's leading arguments (context, router,
// logger, or context, logger for services); a constructor gets them, then the tag and the
// options value.
// The record an outbound or endpoint type embeds: type, tag, networks and the tags to start
// first.
template <class Base>
class NetworkAdapter : public Base {
 public:
  // The name the embedding types initialise it by.
  using Adapter = NetworkAdapter;
  NetworkAdapter(std::string type, std::string tag, std::vector<std::string> network,
                 std::vector<std::string> dependencies)
      : type_(std::move(type)),
        tag_(std::move(tag)),
        network_(std::move(network)),
        dependencies_(std::move(dependencies)) {}
  std::vector<std::string> Dependencies() const override { return dependencies_; }
  std::vector<std::string> Network() const override { return network_; }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return type_; }

 private:
  std::string type_, tag_;
  std::vector<std::string> network_, dependencies_;
};

template <class A, class... Args>
class RegistryCore {
 public:
  using Constructor =
      std::function<kit::Result<std::shared_ptr<A>>(Args..., std::string, const OptionsValue&)>;
  using OptionsMaker = std::function<OptionsValue()>;

  // A second registration of a type replaces both entries.
  void RegisterRaw(const std::string& type, OptionsMaker maker, Constructor ctor) {
    std::lock_guard lock(mu_);
    options_type_[type] = std::move(maker);
    constructors_[type] = std::move(ctor);
  }
  std::pair<OptionsValue, bool> CreateOptionsImpl(const std::string& type) {
    std::lock_guard lock(mu_);
    auto it = options_type_.find(type);
    if (it == options_type_.end()) return {OptionsValue(), false};
    return {it->second(), true};
  }
  kit::Result<std::shared_ptr<A>> CreateImpl(Args... args, std::string tag,
                                             const std::string& type,
                                             const OptionsValue& options) {
    std::lock_guard lock(mu_);
    auto it = constructors_.find(type);
    if (it == constructors_.end()) return kit::Fail(TypeNotFound(type));
    return it->second(std::move(args)..., std::move(tag), options);
  }

 private:
  std::mutex mu_;
  std::map<std::string, OptionsMaker> options_type_;
  std::map<std::string, Constructor> constructors_;
};

// Registers `ctor` (Args..., tag, Options by value) -> Result<shared_ptr<Concrete>> under
// `type` with the options record `Options`. An empty options value reaches the constructor as
// an all-empty record; a record of another type is a programming fault.
template <class Options, class A, class... Args, class Ctor>
void RegisterTyped(RegistryCore<A, Args...>& core, const std::string& type, Ctor ctor) {
  core.RegisterRaw(
      type, [] { return OptionsValue(option::MakeOptions<Options>()); },
      [ctor = std::move(ctor)](Args... args, std::string tag,
                               const OptionsValue& value) -> kit::Result<std::shared_ptr<A>> {
        Options options{};
        if (value) {
          const Options* typed = value.template As<Options>();
          if (!typed) throw std::logic_error("options record of the wrong type for " + tag);
          options = *typed;
        }
        auto made = ctor(std::move(args)..., std::move(tag), std::move(options));
        if (!made) return kit::Fail(made.error());
        return std::shared_ptr<A>(std::move(*made));
      });
}

}  // namespace pelorix::adapter

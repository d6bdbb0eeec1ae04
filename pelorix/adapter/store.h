// Instance services found through the context: certificate store, cache file, control API
// server and the statistics API server.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelorix/adapter/router.h"

typedef struct x509_store_st X509_STORE;

namespace pelorix::adapter {


class CertificateStore : public LifecycleService {
 public:
  // The trusted roots in service. A pool once published is never changed; a reload publishes
  // a new one, and holders of the old one keep it.
  virtual std::shared_ptr<X509_STORE> Pool() const = 0;
};

// Root pool of the store in the context; null means the system's roots.
std::shared_ptr<X509_STORE> RootPoolFromContext(const ContextPtr& ctx);

struct SavedBinary {
  std::vector<uint8_t> content;
  std::chrono::system_clock::time_point last_updated;
  std::string last_etag;
};

struct URLTestHistory {
  std::chrono::system_clock::time_point time;
  uint16_t delay = 0;
};

class URLTestHistoryStorage {
 public:
  virtual ~URLTestHistoryStorage() = default;
  virtual kit::Status Close() = 0;
  virtual void DeleteURLTestHistory(const std::string& tag) = 0;
  virtual std::optional<URLTestHistory> LoadURLTestHistory(const std::string& tag) const = 0;
  virtual void StoreURLTestHistory(const std::string& tag, URLTestHistory history) = 0;
  // Called after every store and delete; it must return at once (a notice it cannot take is
  // lost). Empty: none.
  virtual void SetHook(std::function<void()> hook) = 0;
};

// A clock the platform trusts over the local one (the NTP service).
class TimeService {
 public:
  virtual ~TimeService() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// Published in the context before the NTP service exists; reads the local clock until the
// service is set, the service's clock afterwards.
class TimeServiceWrapper final : public TimeService {
 public:
  std::chrono::system_clock::time_point Now() const override {
    auto* s = service_.load();
    return s ? s->Now() : std::chrono::system_clock::now();
  }
  // The service outlives every reader of the wrapper.
  void Set(TimeService* service) { service_.store(service); }
  TimeService* Upstream() const { return service_.load(); }

 private:
  std::atomic<TimeService*> service_{nullptr};
};

// The clock of the time service in the context; null without one (the local clock applies).
std::function<std::chrono::system_clock::time_point()> TimeFuncFromContext(const ContextPtr& ctx);

class CacheFile : public LifecycleService {
 public:
  virtual std::optional<std::string> FakeIPLoad(const IpAddr& address) const = 0;
  virtual std::optional<IpAddr> FakeIPLoadDomain(const std::string& domain, bool ipv6) const = 0;
  virtual kit::Status FakeIPReset() = 0;
  virtual kit::Status FakeIPStore(const IpAddr& address, const std::string& domain) = 0;
  virtual std::optional<bool> LoadGroupExpand(const std::string& group) const = 0;
  virtual std::string LoadMode() const = 0;
  virtual bool LoadRDRC(const std::string& transport, const std::string& domain,
                        uint16_t query_type) const = 0;
  virtual std::optional<SavedBinary> LoadRuleSet(const std::string& tag) const = 0;
  virtual std::string LoadSelected(const std::string& group) const = 0;
  virtual kit::Status SaveRDRC(const std::string& transport, const std::string& domain,
                               uint16_t query_type) = 0;
  virtual kit::Status SaveRuleSet(const std::string& tag, const SavedBinary& saved) = 0;
  virtual bool StoreFakeIP() const = 0;
  virtual kit::Status StoreGroupExpand(const std::string& group, bool expanded) = 0;
  virtual kit::Status StoreMode(const std::string& mode) = 0;
  virtual bool StoreRDRC() const = 0;
  virtual kit::Status StoreSelected(const std::string& group, const std::string& member) = 0;
};

class ClashServer : public LifecycleService, public ConnectionTracker {
 public:
  virtual URLTestHistoryStorage* HistoryStorage() = 0;
  // The same, kept alive by its holder (tasks that may outlive the server hold it this way).
  virtual std::shared_ptr<URLTestHistoryStorage> SharedHistoryStorage() {
    return std::shared_ptr<URLTestHistoryStorage>(std::shared_ptr<void>(), HistoryStorage());
  }
  virtual std::string Mode() const = 0;
  virtual std::vector<std::string> ModeList() const = 0;
};

class V2RayServer : public LifecycleService {
 public:
  virtual ConnectionTracker* StatsService() = 0;
};

}  // namespace pelorix::adapter

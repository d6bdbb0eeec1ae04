// The cache file: what the platform keeps across restarts (selected group members, the control
// API's mode, expanded groups, rule-set copies, fake-IP mappings with the pool's position, and
// rejected DNS responses), in one file of nested buckets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pelorix/adapter/store.h"
#include "pelorix/dns/transport/fakeip.h"
#include "pelorix/experimental/cachefile/bucket_store.h"
#include "pelorix/option/options.h"

namespace pelorix::experimental::cachefile {

using adapter::ContextPtr;
using kit::net::IpAddr;
using Metadata = common::savedbinary::FakeIPMetadata;

inline constexpr char kBucketSelected[] = "selected";
inline constexpr char kBucketExpand[] = "group_expand";
inline constexpr char kBucketMode[] = "clash_mode";
inline constexpr char kBucketRuleSet[] = "rule_set";
inline constexpr char kBucketRDRC[] = "rdrc2";
inline constexpr char kBucketFakeIPAddress[] = "fakeip_address";
inline constexpr char kBucketFakeIPDomain4[] = "fakeip_domain4";
inline constexpr char kBucketFakeIPDomain6[] = "fakeip_domain6";
inline constexpr char kKeyFakeIPMetadata[] = "fakeip_metadata";

class CacheFile final : public adapter::CacheFile,
                        public dns::transport::fakeip::FakeIPStorage {
 public:
  using Clock = std::chrono::system_clock;

  // Opens nothing; never fails.
  static std::shared_ptr<CacheFile> New(ContextPtr ctx, const option::CacheFileOptions& options);
  ~CacheFile() override;

  std::string Name() const override { return "cache-file"; }
  // Opens the file at the initialize stage.
  kit::Status Start(adapter::StartStage stage) override;
  // Finishes the background writes, then closes the file.
  kit::Status Close() override;

  const std::string& Path() const { return path_; }
  bool StoreFakeIP() const override { return store_fakeip_; }
  bool StoreRDRC() const override { return store_rdrc_; }
  std::chrono::nanoseconds RDRCTimeout() const { return rdrc_timeout_; }

  std::string LoadMode() const override;
  kit::Status StoreMode(const std::string& mode) override;
  std::string LoadSelected(const std::string& group) const override;
  kit::Status StoreSelected(const std::string& group, const std::string& member) override;
  std::optional<bool> LoadGroupExpand(const std::string& group) const override;
  kit::Status StoreGroupExpand(const std::string& group, bool expanded) override;
  std::optional<adapter::SavedBinary> LoadRuleSet(const std::string& tag) const override;
  kit::Status SaveRuleSet(const std::string& tag, const adapter::SavedBinary& saved) override;

  // Fake-IP storage.
  std::optional<std::string> FakeIPLoad(const IpAddr& address) const override;
  std::optional<IpAddr> FakeIPLoadDomain(const std::string& domain, bool ipv6) const override;
  std::optional<Metadata> FakeIPMetadata() override;
  kit::Status FakeIPReset() override;
  kit::Status FakeIPSaveMetadata(const Metadata& metadata) override;
  void FakeIPSaveMetadataAsync(const Metadata& metadata) override;
  kit::Status FakeIPStore(const IpAddr& address, const std::string& domain) override;
  void FakeIPStoreAsync(const IpAddr& address, const std::string& domain,
                        adapter::ContextLoggerPtr logger) override;

  // Rejected-response cache.
  bool LoadRDRC(const std::string& transport, const std::string& domain,
                uint16_t query_type) const override;
  kit::Status SaveRDRC(const std::string& transport, const std::string& domain,
                       uint16_t query_type) override;
  void SaveRDRCAsync(const std::string& transport, const std::string& domain, uint16_t query_type,
                     adapter::ContextLoggerPtr logger);

  // For tests: the delay of the batched pool write, and the clock RDRC expiry reads.
  void SetMetadataDelay(std::chrono::milliseconds delay) { metadata_delay_ = delay; }
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }
  // Waits until every background write queued so far has run.
  void Flush();

 private:
  CacheFile() = default;
  kit::Status Open();
  kit::Status Cleanup();
  std::vector<Bytes> Scoped(const char* bucket) const;
  std::string ModeKey() const;
  void Enqueue(std::function<void()> job);
  void Worker();

  ContextPtr ctx_;
  std::string path_;
  Bytes cache_id_;  // empty, or 0x00 followed by the configured id
  bool store_fakeip_ = false;
  bool store_rdrc_ = false;
  std::chrono::nanoseconds rdrc_timeout_{0};
  std::chrono::milliseconds metadata_delay_{10000};
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };

  std::unique_ptr<BucketStore> db_;

  // Mappings written in the background, visible before they reach the file.
  mutable std::shared_mutex fakeip_mu_;
  std::map<IpAddr, std::string> save_domain_;
  std::map<std::string, IpAddr> save_address4_;
  std::map<std::string, IpAddr> save_address6_;

  mutable std::shared_mutex rdrc_mu_;
  std::set<std::tuple<std::string, std::string, uint16_t>> save_rdrc_;

  // One worker runs the background writes in order; the delayed pool write is its timer.
  std::mutex worker_mu_;
  std::condition_variable worker_cv_;
  std::deque<std::function<void()>> jobs_;
  size_t jobs_running_ = 0;
  std::optional<Metadata> pending_metadata_;
  std::optional<std::chrono::steady_clock::time_point> metadata_due_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace pelorix::experimental::cachefile

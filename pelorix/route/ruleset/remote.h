// Remote rule sets: content downloaded over HTTP through an outbound, kept in the cache file
// (when the instance has one) with its entity tag, and refreshed periodically in place.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "kit/http/client.h"
#include "pelorix/adapter/store.h"
#include "pelorix/route/ruleset/ruleset.h"

namespace pelorix::route::ruleset {

// Limits of one download: the whole exchange, and the body after decompression.
struct DownloadLimits {
  std::chrono::milliseconds time = std::chrono::minutes(5);
  uint64_t size = 64ull << 20;
};

class RemoteRuleSet final : public RuleSetBase, public std::enable_shared_from_this<RemoteRuleSet> {
 public:
  // Does no input or output; everything happens at start.
  static std::shared_ptr<RemoteRuleSet> New(const kit::async::ContextPtr& ctx,
                                            const log::ContextLoggerPtr& logger,
                                            const option::RuleSet& options);
  ~RemoteRuleSet() override;

  // Binds the download outbound and the cache file, restores the cached copy and downloads
  // when there is none: "download detour not found: <tag>", "restore cached rule-set: ...",
  // "initial rule-set: <tag>: ...".
  kit::Status StartContext(kit::async::ContextPtr ctx, adapter::HTTPStartContext& http) override;
  // Starts the update task.
  kit::Status PostStart() override;
  // Drops the rules and ends the update task (and a download in flight).
  kit::Status Close() override;

  void SetDownloadLimits(DownloadLimits limits) { limits_ = limits; }
  std::chrono::nanoseconds UpdateInterval() const { return update_interval_; }

 private:
  RemoteRuleSet(kit::async::ContextPtr ctx, log::ContextLoggerPtr logger, std::string tag)
      : RuleSetBase(std::move(ctx), std::move(logger), std::move(tag)) {}

  // One download with `client`: loads a new body, or confirms the current one on 304.
  kit::async::Task<kit::Status> Fetch(kit::async::ContextPtr ctx, kit::http::ClientPtr client);
  // A download after start, with a client of its own; failures are logged.
  kit::async::Task<void> Update();
  struct TaskState {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
  };
  static kit::async::Task<void> UpdateLoop(std::weak_ptr<RemoteRuleSet> weak,
                                           kit::async::ContextPtr ctx,
                                           std::shared_ptr<TaskState> state);
  kit::Status LoadBytes(std::string_view content);

  std::string format_;
  std::string url_;
  std::string download_detour_;
  std::chrono::nanoseconds update_interval_{};
  DownloadLimits limits_;

  adapter::DialerPtr dialer_;
  std::shared_ptr<adapter::CacheFile> cache_file_;
  // Used by the start step, then only by the update task.
  std::chrono::system_clock::time_point last_updated_{};
  std::string last_etag_;

  // The update task's lifetime: Close waits until it has ended.
  std::shared_ptr<TaskState> task_ = std::make_shared<TaskState>();
};

}  // namespace pelorix::route::ruleset

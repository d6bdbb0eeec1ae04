// The URL-test probe (how long an outbound takes to reach a web address and get an answer) and
// the store of the latest result per outbound tag that groups and the control API share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>

#include "pelorix/adapter/adapter.h"
#include "pelorix/adapter/store.h"

namespace pelorix::common::urltest {

// Answers 204 with an empty body.
inline constexpr char kDefaultURL[] = "https://www.gstatic.com/generate_204";

// One HEAD request for `link` (empty: kDefaultURL) over one connection dialled through
// `dialer`; any answer counts, redirects are not followed. `ctx` bounds the whole probe, the
// request gives up after 15 s. The delay is in whole milliseconds, cut to 16 bits; an answer
// faster than a millisecond reads as 1, since 0 means "not measured" to every reader.
adapter::Task<kit::Result<uint16_t>> URLTest(adapter::ContextPtr ctx, std::string link,
                                             adapter::Dialer& dialer);

class HistoryStorage final : public adapter::URLTestHistoryStorage {
 public:
  kit::Status Close() override;
  void DeleteURLTestHistory(const std::string& tag) override;
  std::optional<adapter::URLTestHistory> LoadURLTestHistory(const std::string& tag) const override;
  void StoreURLTestHistory(const std::string& tag, adapter::URLTestHistory history) override;
  void SetHook(std::function<void()> hook) override;

 private:
  void Notify();
  mutable std::shared_mutex mu_;
  std::map<std::string, adapter::URLTestHistory> history_;
  std::function<void()> hook_;
};

}  // namespace pelorix::common::urltest

/*
 * Downloads a rule set over HTTP, loads it and keeps it current. StartContext picks the dialer,
 * restores the cached copy if there is one and otherwise blocks on a first Fetch. PostStart then
 * spawns UpdateLoop, which calls Update on a period, and Update runs the same Fetch with a fresh
 * client. Fetch sends the last entity tag, so success is either a new body for LoadBytes or a 304
 * that moves the time. The loop holds the set weakly and shares TaskState with Close, which
 * cancels the context and waits for the loop to end.
 */
#include "pelorix/route/ruleset/remote.h"

#include <malloc.h>

#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/http/h2.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/adapter/manager.h"
#include "pelorix/adapter/services.h"

namespace pelorix::route::ruleset {

namespace {

constexpr std::chrono::hours kDefaultUpdateInterval{24};

// HTTP/2 carries no reason phrase, so an empty one is filled from the status table: 404 gives "404
// Not Found". A status without a text gives the bare number.
std::string StatusLine(const kit::http::Response& resp) {
  std::string reason = resp.reason.empty() ? kit::http::StatusText(resp.status) : resp.reason;
  return reason.empty() ? std::to_string(resp.status) : std::to_string(resp.status) + " " + reason;
}

}  // namespace

// The constructor is private, which rules out make_shared; the set must still be owned by a
// shared_ptr, because PostStart uses weak_from_this. The child context lets Close cancel this set
// alone.
std::shared_ptr<RemoteRuleSet> RemoteRuleSet::New(const kit::async::ContextPtr& ctx,
                                                  const log::ContextLoggerPtr& logger,
                                                  const option::RuleSet& options) {
  std::shared_ptr<RemoteRuleSet> set(
      new RemoteRuleSet(kit::async::WithCancel(ctx), logger, options.tag));
  set->format_ = options.format;
  set->url_ = options.remote_options.url;
  set->download_detour_ = options.remote_options.download_detour;
  auto interval = std::chrono::nanoseconds(options.remote_options.update_interval);
  // With zero the catch-up loop in UpdateLoop would not move forward, so zero and negative values
  // become 24 hours.
  set->update_interval_ = interval > interval.zero() ? interval : kDefaultUpdateInterval;
  return set;
}

RemoteRuleSet::~RemoteRuleSet() { ctx_->Cancel(); }

kit::Status RemoteRuleSet::StartContext(kit::async::ContextPtr ctx,
                                        adapter::HTTPStartContext& http) {
  cache_file_ = adapter::ServicesOf(ctx_)->cache_file.lock();
  auto outbounds = adapter::ServicesOf(ctx_)->outbounds.lock();
  if (!download_detour_.empty()) {
    adapter::OutboundPtr outbound;
    if (outbounds) outbound = outbounds->Outbound(download_detour_).first;
    if (!outbound) return kit::Fail(kit::Error("download detour not found: " + download_detour_));
    dialer_ = std::move(outbound);
  } else if (outbounds) {
    dialer_ = outbounds->Default();
  }
  if (!dialer_) return kit::Fail(kit::Error("download detour not found: " + download_detour_));
  if (cache_file_) {
    if (auto saved = cache_file_->LoadRuleSet(tag_)) {
      std::string_view content(reinterpret_cast<const char*>(saved->content.data()),
                               saved->content.size());
      // A cached copy that does not decode fails the start; no download is tried in its place.
      if (auto st = LoadBytes(content); !st) {
        return kit::Fail(kit::Wrapf(st.error(), "restore cached rule-set"));
      }
      last_updated_ = saved->last_updated;
      last_etag_ = saved->last_etag;
    }
  }
  // Still the epoch when nothing was restored. A stale copy counts as restored and is left to the
  // update task, so a start with a cached copy does not wait for the network.
  if (last_updated_ == std::chrono::system_clock::time_point{}) {
    auto client = http.HTTPClient(download_detour_, dialer_);
    kit::Status st = client ? kit::async::RunSync(
                                  ctx, [&] { return Fetch(ctx, *client); },
                                  adapter::RuntimeOf(ctx_).NextExecutor())
                            : kit::Status(kit::Fail(client.error()));
    if (!st) return kit::Fail(kit::Wrapf(st.error(), "initial rule-set: {}", tag_));
  }
  return kit::Ok();
}

kit::Status RemoteRuleSet::PostStart() {
  {
    std::lock_guard lock(task_->mu);
    // The flag is set under the lock and before Spawn, so a Close that follows at once sees it and
    // waits. A second call while the task runs, or one after Close, spawns nothing.
    if (task_->running || ctx_->Done()) return kit::Ok();
    task_->running = true;
  }
  kit::async::Spawn(adapter::RuntimeOf(ctx_).NextExecutor(),
                    UpdateLoop(weak_from_this(), ctx_, task_));
  return kit::Ok();
}

kit::async::Task<void> RemoteRuleSet::UpdateLoop(std::weak_ptr<RemoteRuleSet> weak,
                                                 kit::async::ContextPtr ctx,
                                                 std::shared_ptr<TaskState> state) {
  // Marks the task ended however it leaves, so that Close can wait for it.
  struct Done {
    std::shared_ptr<TaskState> state;
    ~Done() {
      std::lock_guard lock(state->mu);
      state->running = false;
      state->cv.notify_all();
    }
  } done{std::move(state)};
  const auto& clock = ctx->GetClock();
  std::chrono::nanoseconds interval;
  {
    auto self = weak.lock();
    if (!self) co_return;
    interval = self->update_interval_;
    // Catches up on an old restored copy: 48 hours old with a 24 hour interval updates now, while
    // a set downloaded moments ago waits for the first tick.
    if (clock->WallNow() - self->last_updated_ > interval) co_await self->Update();
  }
  // Ticks keep their period whatever the downloads take; missed ticks are skipped.
  auto next = clock->Now() + interval;
  // With a 10 s interval and a tick at 100, a download that ends at 125 finds next at 110. The
  // sleep returns at once, next moves past 120 to 130, and one update stands in for both missed
  // ticks.
  for (;;) {
    // Replaced rule lists were freed when their last user let go; hand the pages back.
    malloc_trim(0);
    if (!co_await kit::async::SleepUntil(ctx, next)) co_return;
    while (next <= clock->Now()) next += interval;
    // Locked only after the sleep, so a waiting loop does not keep the set alive; a download in
    // progress does.
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->Update();
  }
}

kit::async::Task<void> RemoteRuleSet::Update() {
  kit::Status st;
  if (auto client = kit::http::Client::New(adapter::DownloadClientOptions(ctx_, dialer_))) {
    st = co_await Fetch(ctx_, *client);
    (*client)->CloseIdleConnections();
  } else {
    st = kit::Fail(client.error());
  }
  if (!st) {
    if (!ctx_->Done()) logger_->Error("fetch rule-set ", tag_, ": ", st.error().Message());
    co_return;
  }
  // With no reference counted, the rules are released again after a successful update. Whoever
  // matches against the set after that must hold a reference through IncRef.
  if (Refs() == 0) DropRules();
}

kit::async::Task<kit::Status> RemoteRuleSet::Fetch(kit::async::ContextPtr ctx,
                                                   kit::http::ClientPtr client) {
  logger_->Debug("updating rule-set ", tag_, " from URL: ", url_);
  kit::http::Request req;
  req.url = url_;
  if (!last_etag_.empty()) req.header.Set("If-None-Match", last_etag_);
  req.max_body = limits_.size;
  // The download ends with the set (Close) as well as with the caller's context.
  auto limited = kit::async::WithTimeout(ctx, limits_.time);
  auto unhook = ctx_->AfterFunc([limited] { limited->Cancel(); });
  auto resp = co_await client->Do(limited, std::move(req));
  unhook.Stop();
  if (!resp) co_return kit::Fail(resp.error());
  const auto now = ctx_->GetClock()->WallNow();
  if (resp->status == 304) {
    last_updated_ = now;
    std::optional<adapter::SavedBinary> saved;
    if (cache_file_) saved = cache_file_->LoadRuleSet(tag_);
    // The copy is written back with the new time, so that a restart sees it as fresh. A failed
    // save is logged and does not fail the fetch.
    if (saved) {
      saved->last_updated = now;
      if (auto st = cache_file_->SaveRuleSet(tag_, *saved); !st) {
        logger_->Error("save rule-set updated time: ", st.error().Message());
      }
      co_return kit::Ok();
    }
    logger_->Info("update rule-set ", tag_, ": not modified");
    co_return kit::Ok();
  }
  if (resp->status != 200) {
    co_return kit::Fail(kit::Error("unexpected status: " + StatusLine(*resp)));
  }
  // A body that does not decode returns here, before the tag, the time and the cache change, so
  // the next request still names the content in use.
  KIT_CO_TRY(LoadBytes(resp->body));
  if (auto etag = resp->header.Get("Etag"); !etag.empty()) last_etag_ = std::move(etag);
  last_updated_ = now;
  if (cache_file_) {
    adapter::SavedBinary saved;
    saved.content.assign(resp->body.begin(), resp->body.end());
    saved.last_updated = last_updated_;
    saved.last_etag = last_etag_;
    if (auto st = cache_file_->SaveRuleSet(tag_, saved); !st) {
      logger_->Error("save rule-set cache: ", st.error().Message());
    }
  }
  logger_->Info("updated rule-set ", tag_);
  co_return kit::Ok();
}

kit::Status RemoteRuleSet::LoadBytes(std::string_view content) {
  KIT_ASSIGN_OR_RETURN(auto rules, DecodeRules(content, format_));
  return LoadRules(std::move(rules));
}

kit::Status RemoteRuleSet::Close() {
  DropRules();
  ctx_->Cancel();
  // The task touches the cache file and the outbound, which the instance frees after closing
  // the router; wait until it has ended (it cannot be waited for from a loop thread, where
  // it may be the one to run it).
  if (!kit::async::InAnyLoopThread()) {
    std::unique_lock lock(task_->mu);
    task_->cv.wait(lock, [&] { return !task_->running; });
  }
  return kit::Ok();
}

}  // namespace pelorix::route::ruleset

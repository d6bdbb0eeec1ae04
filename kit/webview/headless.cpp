/*
 * Plays the window's part in memory: the caller's thread drives start, reload and close, while
 * bound calls run on the workers. One mutex guards the event list, the clipboard and the opened
 * URLs; the window's flags and size are atomics read without it. Close and Quit both end in one
 * shutdown that runs once, after which Emit drops events.
 */
#include "kit/webview/headless.h"

#include <future>

namespace kit::webview {

Headless::Headless(Options options, Callbacks callbacks)
    : options_(std::move(options)),
      callbacks_(std::move(callbacks)),
      w_(options_.width),
      h_(options_.height),
      workers_(std::make_unique<Workers>()) {}

Headless::~Headless() { workers_.reset(); }

void Headless::Start() {
  visible_ = !options_.start_hidden;
  // Visibility is set before this, so a Show or Hide made inside startup stands.
  if (callbacks_.startup) callbacks_.startup(*this);
  Reload();
}

void Headless::Reload() {
  if (callbacks_.dom_ready) callbacks_.dom_ready(*this);
}

CallResult Headless::Call(const std::string& method, const std::string& args_json) {
  if (!callbacks_.call) return CallResult::Failure("no bound object");
  auto done = std::make_shared<std::promise<CallResult>>();
  auto result = done->get_future();
  // The job shares ownership of the promise, and the caller blocks until it is set.
  workers_->Post([this, done, method, args_json] {
    done->set_value(callbacks_.call(method, args_json));
  });
  return result.get();
}

bool Headless::Close() {
  if (closed_) return true;
  bool keep = callbacks_.before_close && callbacks_.before_close(*this);
  // True from before_close means stay open, unless Quit was called; the flag is read after the
  // callback, so a Quit made during it counts.
  if (keep && !quitting_) return false;
  runShutdown();
  return true;
}

void Headless::runShutdown() {
  std::call_once(shutdown_once_, [this] {
    visible_ = false;
    if (callbacks_.shutdown) callbacks_.shutdown(*this);
    // Set only after the callback, so events emitted during shutdown are still recorded.
    closed_ = true;
  });
}

std::vector<Headless::Event> Headless::Events() {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Headless::Event> Headless::EventsNamed(const std::string& name) {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

void Headless::ClearEvents() {
  std::lock_guard lock(mu_);
  events_.clear();
}

bool Headless::WaitEvents(const std::function<bool(const std::vector<Event>&)>& pred,
                          std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // `pred` runs with `mu_` held, so it must not call methods that lock it, such as Events(); false
  // means the limit passed with `pred` still unmet.
  return cv_.wait_for(lock, limit, [&] { return pred(events_); });
}

std::vector<std::string> Headless::OpenedURLs() {
  std::lock_guard lock(mu_);
  return opened_;
}

void Headless::SetClipboardText(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  clipboard_ = std::move(text);
}

void Headless::Emit(std::string_view name, std::string payload_json) {
  if (closed_) return;
  {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), std::move(payload_json)});
  }
  cv_.notify_all();
}

Status Headless::SetClipboard(const std::string& text) {
  std::lock_guard lock(mu_);
  clipboard_ = text;
  return Ok();
}

std::optional<std::string> Headless::Clipboard() {
  std::lock_guard lock(mu_);
  return clipboard_;
}

void Headless::Show() {
  visible_ = true;
  minimised_ = false;
  // Counts calls, not changes: showing a visible window twice adds 2.
  ++shows_;
}

void Headless::Hide() { visible_ = false; }

Status Headless::OpenURL(const std::string& url) {
  std::lock_guard lock(mu_);
  opened_.push_back(url);
  return Ok();
}

void Headless::Quit() {
  quitting_ = true;
  // The answer is ignored: a quit can't be refused.
  if (callbacks_.before_close) (void)callbacks_.before_close(*this);
  runShutdown();
}

}  // namespace kit::webview

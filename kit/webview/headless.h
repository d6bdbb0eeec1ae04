// The window shell without a window, for tests: the callbacks run when the test says so, bound
// calls run on worker threads like in the real shell, events and the clipboard are kept in
// memory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/webview/webview.h"
#include "kit/webview/workers.h"

namespace kit::webview {

class Headless final : public Window {
 public:
  struct Event {
    std::string name;
    std::string payload;  // JSON
  };

  Headless(Options options, Callbacks callbacks);
  ~Headless() override;

  // startup, then dom_ready (as the page finishes loading).
  void Start();
  // The page loads again: dom_ready once more.
  void Reload();
  // A bound call from the page, on a worker thread; waits for its result.
  CallResult Call(const std::string& method, const std::string& args_json);
  // The user closes the window: before_close decides; when it allows, shutdown runs. Returns
  // whether the window closed.
  bool Close();

  // Events delivered so far, in order.
  std::vector<Event> Events();
  std::vector<Event> EventsNamed(const std::string& name);
  void ClearEvents();
  // Waits until `pred` holds for the events delivered so far.
  bool WaitEvents(const std::function<bool(const std::vector<Event>&)>& pred,
                  std::chrono::milliseconds limit);

  bool Visible() const { return visible_; }
  bool Closed() const { return closed_; }
  int ShowCount() const { return shows_; }
  std::vector<std::string> OpenedURLs();
  void SetSize(int w, int h) { w_ = w, h_ = h; }
  void SetMaximised(bool m) { maximised_ = m; }
  void SetMinimised(bool m) { minimised_ = m; }
  void SetClipboardText(std::optional<std::string> text);

  // Window
  void Emit(std::string_view name, std::string payload_json) override;
  Status SetClipboard(const std::string& text) override;
  std::optional<std::string> Clipboard() override;
  void Show() override;
  void Hide() override;
  bool IsMaximised() override { return maximised_; }
  bool IsMinimised() override { return minimised_; }
  std::pair<int, int> Size() override { return {w_, h_}; }
  Status OpenURL(const std::string& url) override;
  void Quit() override;

 private:
  void runShutdown();

  Options options_;
  Callbacks callbacks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::optional<std::string> clipboard_;
  std::vector<std::string> opened_;
  std::atomic<bool> visible_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> quitting_{false};
  std::atomic<int> shows_{0};
  std::atomic<int> w_{0}, h_{0};
  std::atomic<bool> maximised_{false}, minimised_{false};
  std::once_flag shutdown_once_;
  std::unique_ptr<Workers> workers_;
};

}  // namespace kit::webview

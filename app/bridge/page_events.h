// The window as the bridge sees it: the handle the shell gives at start-up, the events sent to
// the page, whether the window is shown, and its clipboard. Safe from any thread: the handle is
// taken under the lock, which is never held while the window is called.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kit/base/error.h"
#include "kit/json/json.h"
#include "kit/webview/webview.h"

namespace app {

class PageEvents {
 public:
  void Attach(std::shared_ptr<kit::webview::Window> w);
  // The window; null before start-up and without a window.
  std::shared_ptr<kit::webview::Window> Window();
  // Sends the event `name` with `payload` to the page; nothing without a window.
  void Emit(std::string_view name, const kit::json::OrderedJson& payload);

  bool Visible() const { return visible_; }
  void SetVisible(bool on) { visible_ = on; }

  kit::Status CopyText(const std::string& text);
  // The clipboard's text, trimmed; empty without a window.
  std::string ReadClipboard();

 private:
  std::mutex mu_;
  std::shared_ptr<kit::webview::Window> window_;
  std::atomic<bool> visible_{false};
};

}  // namespace app

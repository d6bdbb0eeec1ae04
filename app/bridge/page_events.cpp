/*
 * Keeps the handle of the page's window and passes events and clipboard calls on to it. Every call
 * works on its own copy of the shared_ptr, so the window outlives that call even if Attach
 * replaces the handle meanwhile.
 */
#include "app/bridge/page_events.h"

#include "app/bridge/bridge_options.h"
#include "kit/text/text.h"

namespace app {

void PageEvents::Attach(std::shared_ptr<kit::webview::Window> w) {
  std::lock_guard lock(mu_);
  window_ = std::move(w);
}

std::shared_ptr<kit::webview::Window> PageEvents::Window() {
  std::lock_guard lock(mu_);
  return window_;
}

void PageEvents::Emit(std::string_view name, const kit::json::OrderedJson& payload) {
  auto w = Window();
  if (!w) return;
  w->Emit(name, kit::json::Write(payload));
}

kit::Status PageEvents::CopyText(const std::string& text) {
  auto w = Window();
  if (!w) return kit::Fail(std::string(kErrNoWindow));
  return w->SetClipboard(text);
}

std::string PageEvents::ReadClipboard() {
  auto w = Window();
  if (!w) return std::string();
  auto text = w->Clipboard();
  // A read that yields no text gives the same empty string as a missing window.
  return text ? std::string(kit::text::TrimSpace(*text)) : std::string();
}

}  // namespace app

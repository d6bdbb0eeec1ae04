// The window shell: one window showing a page served from memory, one bound object the page
// calls by name with promise results, events to the page, clipboard, show/hide, open a URL,
// quit. Backends: GTK 3 with WebKitGTK 4.1 (kit/webview/gtk) and a headless one for tests
// (headless.h). Nothing here depends on a toolkit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/base/error.h"

namespace kit::webview {

// One file of the page.
struct Asset {
  std::string_view data;
  std::string_view content_type;
};
// The file at a path below the page's root ("index.html", "css/app.css"), or nothing.
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

// The content type the shell sends for a file name ("application/octet-stream" when unknown).
std::string_view ContentTypeFor(std::string_view path);

// Whether this process may draw with a GPU: a render node (renderD*) in the folder that it can
// open for reading and writing. Without one, WebKitGTK's GPU path runs on Mesa's software
// renderer.
bool HasGpuRenderNode(const std::string& dri_dir = "/dev/dri");

// The outcome of one bound call: the result as JSON text, or the error text the page's promise
// is rejected with.
struct CallResult {
  bool ok = true;
  std::string value;  // JSON when ok, the error text otherwise

  static CallResult Value(std::string json) { return {true, std::move(json)}; }
  static CallResult Failure(std::string text) { return {false, std::move(text)}; }
};

// The running window, handed to every callback. Every method is safe from any thread: the
// backend carries toolkit calls over to its own thread. A holder may keep it (shared_from_this)
// past the end of the run; every method then does nothing.
class Window : public std::enable_shared_from_this<Window> {
 public:
  virtual ~Window() = default;
  // Delivers `payload_json` to every handler the page registered for `name`.
  virtual void Emit(std::string_view name, std::string payload_json) = 0;
  virtual Status SetClipboard(const std::string& text) = 0;
  // The clipboard's text; nothing when it holds none or cannot be read.
  virtual std::optional<std::string> Clipboard() = 0;
  // Shows the window, brings it back when minimised and raises it.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual bool IsMaximised() = 0;
  virtual bool IsMinimised() = 0;
  // (width, height) of the window.
  virtual std::pair<int, int> Size() = 0;
  // Opens a link with the desktop's handler.
  virtual Status OpenURL(const std::string& url) = 0;
  // Ends the run: before-close (whose answer is then ignored), shutdown, return.
  virtual void Quit() = 0;
};

struct Callbacks {
  // The window exists; the handle stays valid until `shutdown` has returned.
  std::function<void(Window&)> startup;
  // The page finished loading (again after every reload).
  std::function<void(Window&)> dom_ready;
  // The user closes the window: true keeps it open.
  std::function<bool(Window&)> before_close;
  std::function<void(Window&)> shutdown;
  // A bound call of the page: `method` by name, `args_json` a JSON array. Runs on a worker
  // thread, never on the toolkit's thread, several at a time.
  std::function<CallResult(const std::string& method, const std::string& args_json)> call;
};

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct Options {
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  Rgba background;
  bool start_hidden = false;
  // The program name the desktop groups windows by, and the window icon (PNG bytes).
  std::string program_name;
  std::string_view icon_png;
  // Never use the GPU for the page (otherwise: on demand).
  bool gpu_never = false;
  // The engine keeps nothing on disk (no storage, no caches): its folders could not be checked.
  bool ephemeral_storage = false;
  // The page is served as <scheme>://<host>/<path>; every navigation elsewhere is refused.
  std::string scheme = "app";
  std::string host = "app";
  std::string index = "index.html";
  // Sent with every file of the page.
  std::string content_security_policy;
  AssetLookup assets;
  // The global names the page finds the bound object and the event runtime under.
  std::string bind_name = "bridge";
  std::string events_name = "bridgeEvents";
  // A line for the program's log (the page's process ended and the page is loaded again).
  std::function<void(const std::string& line)> log;
};

// The script the shell runs in the page's top frame before the page's own scripts: it defines
// the bound object (a proxy whose every method posts {"m": name, "a": [args], "id": id} to the
// message handler named `handler` and returns a promise that the call's reply settles), the
// event runtime (`on(name, fn)` returning an undo function), and the non-writable dispatchers
// `__qvEmit(name, payload)` that events call and `__qvReply(id, ok, value)` that replies call.
// A call's id is unique to the page's load: a reply to a call of an earlier load settles
// nothing.
//
// Replies come back as scripts, never as script values made in the program's process: the web
// engine reads a reply's value in the one script context it keeps for such work (not in the
// value's own), which it drops after 10 s without a message and makes anew. A value made in
// any other context (that of a call which waited past the drop, or one of the program's own)
// is read under the wrong script machine: the program crashed later, as the engine released
// its context.
std::string BridgeScript(const Options& options, std::string_view handler);

// The script that delivers one event through the dispatcher. `payload_json` must be JSON.
std::string EmitScript(std::string_view name, std::string_view payload_json);

// A bound call as the page posts it.
struct CallMessage {
  std::string id;
  std::string method;
  std::string args_json;  // a JSON array
};

// Reads a bound call's message {"m": name, "a": [...], "id": text}; nothing when the message
// has another shape (no arguments are an empty array).
std::optional<CallMessage> ParseCallMessage(std::string_view message);

// The script that settles the call `id` with `result` through the reply dispatcher. A value
// that is not JSON settles the call with null.
std::string ReplyScript(std::string_view id, const CallResult& result);

// The path below the page's root that a URL of the page names ("index.html" for the root);
// nothing for a URL outside <scheme>://<host>/ or one that climbs out with "..".
std::optional<std::string> PagePath(const Options& options, std::string_view url);

}  // namespace kit::webview

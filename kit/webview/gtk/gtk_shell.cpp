#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "kit/webview/gtk/gtk.h"
#include "kit/webview/open.h"
#include "kit/webview/workers.h"

#if defined(__GLIBCXX__)
// The script engine's library keeps, and exports, its own copies of these out-of-line members
// of the shared pointers' control block. An executable exports every definition that a library
// it links refers to, so the engine's calls would bind to the program's copies: in a sanitizer
// build those check the dynamic type of the engine's control blocks, whose classes carry no
// type information, and report a false error in its garbage collector. A hidden (weak, so that
// a build that needs no copy still links) mention makes the program's copies its own.
asm(R"(
  .weak _ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE10_M_releaseEv
  .hidden _ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE10_M_releaseEv
  .weak _ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE19_M_release_last_useEv
  .hidden _ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE19_M_release_last_useEv
  .weak _ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE24_M_release_last_use_coldEv
  .hidden _ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE24_M_release_last_use_coldEv
  .weak _ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE15_M_weak_releaseEv
  .hidden _ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE15_M_weak_releaseEv
  .weak _ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE10_M_destroyEv
  .hidden _ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE10_M_destroyEv
  .weak _ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EED0Ev
  .hidden _ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EED0Ev
  .weak _ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EED1Ev
  .hidden _ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EED1Ev
  .weak _ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EED2Ev
  .hidden _ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EED2Ev
)");
#endif

namespace kit::webview {

namespace {

constexpr const char* kHandler = "qvbridge";
// The test hook's handler (development builds only).
[[maybe_unused]] constexpr const char* kProbeHandler = "qvprobe";

// Runs `fn` on the toolkit's thread, from its main loop, `delay_ms` later. Always queued, also
// from that thread: until the main loop runs nobody owns the default context, and running `fn`
// at once wherever the context can be taken would run it on the caller's thread.
void onMain(std::function<void()> fn, guint delay_ms = 0) {
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = delay_ms == 0 ? g_idle_source_new() : g_timeout_source_new(delay_ms);
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);  // the default context; wakes it up
  g_source_unref(source);
}

class GtkShell final : public Window {
 public:
  // Made on the thread that runs the toolkit.
  GtkShell(const Options& options, const Callbacks& callbacks)
      : options_(options), callbacks_(callbacks), thread_(std::this_thread::get_id()) {}

  Status Run();

  // Window
  void Emit(std::string_view name, std::string payload_json) override {
    if (alive_) evaluate(EmitScript(name, payload_json));
  }

  Status SetClipboard(const std::string& text) override {
    bool ok = wait<bool>(
        [&] {
          GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
          gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
          gtk_clipboard_store(cb);
          return true;
        },
        false);
    if (!ok) return Fail("clipboard unavailable");
    return Ok();
  }

  std::optional<std::string> Clipboard() override {
    // (has text, text): an optional here trips a false uninitialised-use warning of GCC 12.
    auto got = wait<std::pair<bool, std::string>>(
        [] {
          GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
          gchar* text = gtk_clipboard_wait_for_text(cb);
          if (!text) return std::make_pair(false, std::string());
          std::pair<bool, std::string> out(true, text);
          g_free(text);
          return out;
        },
        {false, std::string()});
    if (!got.first) return std::nullopt;
    return std::move(got.second);
  }

  void Show() override {
    onMain([this, keep = shared_from_this()] {
      if (!alive_) return;
      gtk_widget_show_all(window_);
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_window_present(GTK_WINDOW(window_));
    });
  }

  void Hide() override {
    onMain([this, keep = shared_from_this()] {
      if (alive_) gtk_widget_hide(window_);
    });
  }

  bool IsMaximised() override {
    return wait<bool>([this] { return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE; },
                      false);
  }

  bool IsMinimised() override {
    return wait<bool>(
        [this] {
          GdkWindow* w = gtk_widget_get_window(window_);
          return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED);
        },
        false);
  }

  std::pair<int, int> Size() override {
    return wait<std::pair<int, int>>(
        [this] {
          gint w = 0, h = 0;
          gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
          return std::make_pair(static_cast<int>(w), static_cast<int>(h));
        },
        {0, 0});
  }

  Status OpenURL(const std::string& url) override { return OpenWithDesktop(url); }

  void Quit() override {
    quitting_ = true;
    onMain([this, keep = shared_from_this()] {
      if (!alive_) return;
      if (callbacks_.before_close) (void)callbacks_.before_close(*this);
      gtk_widget_destroy(window_);
    });
  }

 private:
  // Runs `fn` on the toolkit's thread and waits for its value; `fallback` when the window is
  // gone or the toolkit does not answer in time.
  template <class T, class Fn>
  T wait(Fn fn, T fallback) {
    if (!alive_) return fallback;
    if (std::this_thread::get_id() == thread_) return fn();
    auto done = std::make_shared<std::promise<T>>();
    auto fut = done->get_future();
    onMain([this, keep = shared_from_this(), done, fn, fallback] {
      done->set_value(alive_ ? fn() : fallback);
    });
    for (int i = 0; i < 100; ++i) {
      if (fut.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) {
        return fut.get();
      }
      if (!alive_) break;
    }
    return fallback;
  }

  static void onScheme(WebKitURISchemeRequest* request, gpointer self);
  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self);
  // Runs `script` in the page, from the toolkit's thread, while the view lives.
  void evaluate(std::string script);
  // Used by the test hook of development builds only.
  [[maybe_unused]] static gboolean onProbe(WebKitUserContentManager*, JSCValue* value,
                                           WebKitScriptMessageReply* reply, gpointer self);
  static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer self);
  static void onLoad(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void onWebProcessEnded(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);

  void installProbe(WebKitUserContentManager* ucm);
  void log(const std::string& line) {
    if (options_.log) options_.log(line);
  }
  // Loads the page from its start.
  void loadStart();
  [[maybe_unused]] void probeLine(const std::string& line);
  [[maybe_unused]] bool screenshot(const std::string& path);

  const Options& options_;
  const Callbacks& callbacks_;
  const std::thread::id thread_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> alive_{false};
  std::atomic<bool> quitting_{false};
  // The page's process ended this many times in a row, the last one then (toolkit's thread).
  unsigned web_process_ends_ = 0;
  std::chrono::steady_clock::time_point last_web_process_end_{};
  std::unique_ptr<Workers> workers_;
  std::mutex probe_mu_;
  std::string probe_out_;
};

void GtkShell::onScheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = PagePath(shell->options_, uri ? uri : "");
  std::optional<Asset> asset;
  if (path && shell->options_.assets) asset = shell->options_.assets(*path);
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The embedded files live for the whole process: the stream reads them in place.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
  const std::string type(asset->content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!shell->options_.content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                shell->options_.content_security_policy.c_str());
  }
  // With headers of its own the response takes its type from them, not from the call above.
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkShell::evaluate(std::string script) {
  onMain([this, keep = shared_from_this(), script = std::move(script)] {
    if (!alive_ || !view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

// A bound call: its text is read here and nothing of the message is kept; the reply goes back
// as a script (kit/webview/webview.h says why). A message of another shape has no call to
// answer.
void GtkShell::onMessage(WebKitUserContentManager*, WebKitJavascriptResult* message,
                         gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  std::optional<CallMessage> call;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    call = ParseCallMessage(text ? text : "");
    g_free(text);
  }
  if (!call) return;
  shell->workers_->Post([shell, call = std::move(*call)] {
    const CallResult result = shell->callbacks_.call
                                  ? shell->callbacks_.call(call.method, call.args_json)
                                  : CallResult::Failure("bad call");
    shell->evaluate(ReplyScript(call.id, result));
  });
}

gboolean GtkShell::onPolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    if (!uri || !PagePath(shell->options_, uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  return FALSE;
}

void GtkShell::onLoad(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (event == WEBKIT_LOAD_FINISHED && shell->callbacks_.dom_ready) {
    shell->callbacks_.dom_ready(*shell);
  }
}

void GtkShell::loadStart() {
  const std::string start = options_.scheme + "://" + options_.host + "/" + options_.index;
  webkit_web_view_load_uri(view_, start.c_str());
}

// The page's process crashed or was killed: the view would stay frozen on its last picture for
// good. The page is loaded again (in a new process); one that keeps ending its process is loaded
// again after a pause that doubles each time, up to 30 s.
void GtkShell::onWebProcessEnded(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                 gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (!shell->alive_ || shell->quitting_ || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - shell->last_web_process_end_ > std::chrono::minutes(1)) shell->web_process_ends_ = 0;
  shell->last_web_process_end_ = now;
  const unsigned in_a_row = shell->web_process_ends_++;
  const guint delay_ms = in_a_row == 0 ? 0 : std::min(30000u, 1000u << std::min(in_a_row - 1, 5u));
  const char* why =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit" : "crashed";
  shell->log(std::string("window: the page's web process ") + why + "; loading the page again" +
             (delay_ms ? " in " + std::to_string(delay_ms / 1000) + " s" : std::string()));
  onMain(
      [shell, keep = shell->shared_from_this()] {
        if (shell->alive_ && !shell->quitting_ && shell->view_) shell->loadStart();
      },
      delay_ms);
}

gboolean GtkShell::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  bool keep = shell->callbacks_.before_close && shell->callbacks_.before_close(*shell);
  return (keep && !shell->quitting_) ? TRUE : FALSE;
}

// A minimised window keeps its view mapped, so the page would go on running its animations and
// painting them for nobody: the view is hidden while the window is minimised (the page sees
// itself hidden, as in a hidden window) and shown again when the window comes back.
gboolean GtkShell::onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (!shell->view_ || !(event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)) return FALSE;
  if (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) {
    gtk_widget_hide(GTK_WIDGET(shell->view_));
  } else {
    gtk_widget_show(GTK_WIDGET(shell->view_));
  }
  return FALSE;
}

void GtkShell::onDestroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // Calls waiting for the toolkit give up from now on.
  shell->alive_ = false;
  // The page's process ends with the window: one busy running the page does not notice that
  // the program has gone, and would run on by itself (it is killed, as it may not be answering).
  if (shell->view_) webkit_web_view_terminate_web_process(shell->view_);
  shell->view_ = nullptr;
  if (shell->callbacks_.shutdown) shell->callbacks_.shutdown(*shell);
  if (gtk_main_level() > 0) gtk_main_quit();
}

// A test hook of development builds: QV_WEBVIEW_PROBE names a script run after the bridge
// script; it posts "log:<text>" (a line appended to QV_WEBVIEW_PROBE_OUT), "shot:<path>" (a PNG
// of the window) or "quit" to the handler "qvprobe".
void GtkShell::installProbe(WebKitUserContentManager* ucm) {
#ifdef NDEBUG
  (void)ucm;
#else
  const char* script = std::getenv("QV_WEBVIEW_PROBE");
  const char* out = std::getenv("QV_WEBVIEW_PROBE_OUT");
  if (!script || !out) return;
  std::ifstream in(script);
  std::stringstream text;
  text << in.rdbuf();
  probe_out_ = out;
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kProbeHandler,
                                                                         nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::qvprobe", G_CALLBACK(onProbe), this);
  WebKitUserScript* us =
      webkit_user_script_new(text.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
#endif
}

void GtkShell::probeLine(const std::string& line) {
  std::lock_guard lock(probe_mu_);
  std::ofstream f(probe_out_, std::ios::app);
  f << line << "\n";
}

bool GtkShell::screenshot(const std::string& path) {
  GdkWindow* w = gtk_widget_get_window(window_);
  if (!w) return false;
  GdkPixbuf* pix =
      gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
  if (!pix) return false;
  gboolean ok = gdk_pixbuf_save(pix, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pix);
  return ok != FALSE;
}

gboolean GtkShell::onProbe(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  gchar* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  JSCContext* ctx = jsc_value_get_context(value);
  bool ok = true;
  if (text.rfind("log:", 0) == 0) {
    shell->probeLine(text.substr(4));
  } else if (text.rfind("shot:", 0) == 0) {
    ok = shell->screenshot(text.substr(5));
  } else if (text == "quit") {
    shell->Quit();
  }
  JSCValue* v = jsc_value_new_boolean(ctx, ok);
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  return TRUE;
}

Status GtkShell::Run() {
  if (!options_.program_name.empty()) g_set_prgname(options_.program_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return Fail("cannot open the display");
  workers_ = std::make_unique<Workers>();

  WebKitWebContext* context =
      options_.ephemeral_storage ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, options_.scheme.c_str(), onScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, options_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options_.scheme.c_str());

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::qvbridge", G_CALLBACK(onMessage), this);
  webkit_user_content_manager_register_script_message_handler(ucm, kHandler);
  const std::string bridge = BridgeScript(options_, kHandler);
  const std::string allowed = options_.scheme + "://" + options_.host + "/*";
  const gchar* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  installProbe(ucm);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_hardware_acceleration_policy(
      settings, options_.gpu_never ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GdkRGBA bg{options_.background.r / 255.0, options_.background.g / 255.0,
             options_.background.b / 255.0, options_.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onPolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoad), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessEnded), this);
  // No context menu.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
  if (options_.min_width > 0 || options_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = options_.min_width;
    hints.min_height = options_.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (!options_.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader) {
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(options_.icon_png.data()),
                                  options_.icon_png.size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) {
          gtk_window_set_icon(GTK_WINDOW(window_), icon);
        }
      }
      g_object_unref(loader);
    }
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
  alive_ = true;

  if (callbacks_.startup) callbacks_.startup(*this);
  loadStart();
  if (options_.start_hidden) {
    gtk_widget_realize(window_);
    gtk_widget_show(GTK_WIDGET(view_));
  } else {
    gtk_widget_show_all(window_);
  }
  // A quit asked for during start-up runs from the main loop, on this thread.
  if (alive_) gtk_main();
  // Calls still running finish here; their replies have no page left to reach.
  workers_.reset();
  return Ok();
}

}  // namespace

Status RunGtk(const Options& options, const Callbacks& callbacks) {
  // Shared: the program may keep the handle past the run, when every method does nothing.
  auto shell = std::make_shared<GtkShell>(options, callbacks);
  return shell->Run();
}

}  // namespace kit::webview

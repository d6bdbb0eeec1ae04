/*
 * Builds and reads the text that passes between a native host and the page in its web view, and
 * maps the page's own URLs to files. A call leaves the page as JSON, ParseCallMessage takes it
 * apart, and ReplyScript sends the result back under the same id, which settles the promise
 * waiting in the page. EmitScript and ReplyScript call functions that BridgeScript defines, so the
 * bridge has to run first in each page. Pending calls and event handlers live in the page; the
 * functions here keep no state between calls.
 */
#include "kit/webview/webview.h"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "kit/json/json.h"

namespace kit::webview {

namespace {

// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A JavaScript string literal: JSON's quoting (the writer escapes U+2028 and U+2029 too).
std::string jsString(std::string_view s) { return json::Write(json::Json(std::string(s))); }

}  // namespace

bool HasGpuRenderNode(const std::string& dri_dir) {
  namespace fs = std::filesystem;
  // Errors end in the answer false, not in an exception: a folder that is missing or unreadable
  // stops the loop at once.
  std::error_code ec;
  for (fs::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("renderD", 0) != 0) continue;
    // An error here skips only this entry, since the increment sets ec anew before the loop tests
    // it.
    if (!fs::is_character_file(it->path(), ec)) continue;
    if (::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

std::string_view ContentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
  }};
  // The match is case-sensitive and includes the dot: "a.json" does not end in ".js", and "A.PNG"
  // gets the general type.
  for (const auto& [ext, type] : kTypes) {
    if (endsWith(path, ext)) return type;
  }
  return "application/octet-stream";
}

std::string BridgeScript(const Options& options, std::string_view handler) {
  // The message handler is taken once, before any script of the page runs, so the page cannot
  // swap it; "then" is not an operation, so the object is never mistaken for a promise.
  std::string s;
  s += "(() => {\n'use strict';\n";
  s += "const port = window.webkit.messageHandlers[" + jsString(handler) + "];\n";
  s += "const post = port.postMessage.bind(port);\n";
  s += "const handlers = new Map();\n";
  s += "const calls = new Map();\n";
  // Random per page load, so a late reply to a call of an earlier load finds no entry in the new
  // page's map and is dropped.
  s += "const load = crypto.getRandomValues(new Uint32Array(2)).join('.');\n";
  s += "let last = 0;\n";
  s += "const call = (m, a) => new Promise((resolve, reject) => {\n";
  s += "  const id = load + '.' + (++last);\n";
  s += "  calls.set(id, { resolve, reject });\n";
  // Arguments that JSON cannot hold, such as a cycle, throw here; the entry is removed because no
  // reply will come for it.
  s += "  try { post(JSON.stringify({ m, a, id })); } catch (e) { calls.delete(id); reject(e); }\n";
  s += "});\n";
  s += "const reply = (id, ok, value) => {\n";
  s += "  const c = calls.get(id);\n";
  s += "  if (!c) return;\n";
  s += "  calls.delete(id);\n";
  s += "  if (ok) c.resolve(value); else c.reject(new Error(value));\n};\n";
  s += "const bound = new Proxy(Object.create(null), { get(_, m) {\n";
  s += "  if (typeof m !== 'string' || m === 'then') return undefined;\n";
  s += "  return (...a) => call(m, a);\n} });\n";
  s += "const events = Object.freeze({ on(name, fn) {\n";
  s += "  if (!handlers.has(name)) handlers.set(name, []);\n";
  s += "  const list = handlers.get(name); list.push(fn);\n";
  s += "  return () => { const i = list.indexOf(fn); if (i >= 0) list.splice(i, 1); };\n} });\n";
  s += "const emit = (name, payload) => {\n";
  // Runs over a copy, so a handler that unsubscribes while running does not make the loop skip the
  // next one.
  s += "  for (const fn of (handlers.get(name) || []).slice()) {\n";
  s += "    try { fn(payload); } catch (e) { console.warn(e); }\n  }\n};\n";
  s += "const fixed = { configurable: false, enumerable: false, writable: false };\n";
  s += "Object.defineProperty(window, " + jsString(options.events_name) +
       ", { ...fixed, value: events });\n";
  s += "Object.defineProperty(window, " + jsString(options.bind_name) +
       ", { ...fixed, value: bound });\n";
  s += "Object.defineProperty(window, '__qvEmit', { ...fixed, value: emit });\n";
  s += "Object.defineProperty(window, '__qvReply', { ...fixed, value: reply });\n";
  s += "})();\n";
  return s;
}

std::string EmitScript(std::string_view name, std::string_view payload_json) {
  std::string s = "window.__qvEmit(";
  s += jsString(name);
  s += ", ";
  // Goes into the script unquoted, so the caller must pass valid JSON.
  s += payload_json.empty() ? std::string_view("null") : payload_json;
  s += ");";
  return s;
}

std::optional<CallMessage> ParseCallMessage(std::string_view message) {
  auto parsed = json::Read(message);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto m = parsed->find("m");
  if (m == parsed->end() || !m->is_string()) return std::nullopt;
  auto id = parsed->find("id");
  if (id == parsed->end() || !id->is_string() || id->get<std::string>().empty()) {
    return std::nullopt;
  }
  json::Json args = json::Json::array();
  // Arguments may be left out and then count as "[]"; anything but an array rejects the whole
  // message.
  if (auto a = parsed->find("a"); a != parsed->end()) {
    if (!a->is_array()) return std::nullopt;
    args = *a;
  }
  return CallMessage{id->get<std::string>(), m->get<std::string>(), json::Write(args)};
}

std::string ReplyScript(std::string_view id, const CallResult& result) {
  std::string s = "window.__qvReply(";
  s += jsString(id);
  if (!result.ok) {
    s += ", false, ";
    s += jsString(result.value);
  } else {
    // Written anew (keys in their order, numbers as written): the script gets one JSON value
    // and nothing else, whatever the text held.
    auto value = json::ReadOrdered(result.value, {.strict = true, .keep_numbers = true});
    s += ", true, ";
    // Text that fails the strict reading reaches the page as null, and the call still resolves.
    s += value ? json::Write(*value) : std::string("null");
  }
  s += ");";
  return s;
}

std::optional<std::string> PagePath(const Options& options, std::string_view url) {
  const std::string prefix = options.scheme + "://" + options.host + "/";
  std::string_view rest;
  if (url == prefix.substr(0, prefix.size() - 1)) {
    rest = {};
  } else if (url.substr(0, prefix.size()) == prefix) {
    rest = url.substr(prefix.size());
  } else {
    return std::nullopt;
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return options.index;
  // No climbing out and no empty or dot segments.
  size_t pos = 0;
  // The bound includes the size so that a trailing slash is seen as an empty last segment: "a/" is
  // refused on the second round, at position 2.
  while (pos <= rest.size()) {
    size_t end = rest.find('/', pos);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view seg = rest.substr(pos, end - pos);
    // A percent sign is refused, not decoded, so "%2e%2e" cannot stand in for "..".
    if (seg.empty() || seg == "." || seg == ".." || seg.find('%') != std::string_view::npos ||
        seg.find('\\') != std::string_view::npos) {
      return std::nullopt;
    }
    pos = end + 1;
  }
  return std::string(rest);
}

}  // namespace kit::webview

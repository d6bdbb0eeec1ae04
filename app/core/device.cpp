#include "app/core/device.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "kit/text/text.h"

namespace app {

namespace {

std::string readFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  if (!ok) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value of an os-release assignment: shell-like quoting with '…' or "…" (where a
// backslash escapes \, ", $ and `), or a bare word.
std::string unquote(std::string_view v) {
  v = kit::text::TrimSpace(v);
  if (v.empty()) return {};
  const char q = v.front();
  if (q != '"' && q != '\'') return std::string(v);
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == q) break;
    if (q == '"' && c == '\\' && i + 1 < v.size()) {
      char n = v[i + 1];
      if (n == '\\' || n == '"' || n == '$' || n == '`') {
        out += n;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string platformLabel() { return "linux/" + std::string(kArch); }

std::string archSuffix() { return " · " + std::string(kArch); }

kit::json::OrderedJson toJson(const Device& d) {
  kit::json::OrderedJson o = kit::json::OrderedJson::object();
  o["os"] = d.OS;
  o["version"] = d.Version;
  o["name"] = d.Name;
  o["pretty"] = d.Pretty;
  return o;
}

std::string osReleasePrettyName(std::string_view text) {
  std::string result;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = kit::text::TrimSpace(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (kit::text::TrimSpace(line.substr(0, eq)) == "PRETTY_NAME") {
      result = unquote(line.substr(eq + 1));  // the last assignment wins
    }
  }
  return std::string(kit::text::TrimSpace(result));
}

Device makeDevice(std::string_view hostname, std::string_view osRelease) {
  Device d;
  d.OS = std::string(kDeviceOS);
  std::string name(kit::text::TrimSpace(hostname));
  d.Name = name.empty() ? "Quorvanta-" + kit::text::ToLower(d.OS) : name;
  d.Pretty = osReleasePrettyName(osRelease);
  if (d.Pretty.empty()) d.Pretty = std::string(kDeviceOS);
  return d;
}

Device readDevice(const std::vector<std::string>& osReleasePaths) {
  char host[HOST_NAME_MAX + 1] = {};
  std::string hostname;
  if (gethostname(host, sizeof host - 1) == 0) hostname = host;
  std::string osRelease;
  for (const auto& path : osReleasePaths) {
    bool ok = false;
    osRelease = readFile(path, ok);
    if (ok) break;
  }
  return makeDevice(hostname, osRelease);
}

const Device& currentDevice() {
  static const Device device = readDevice({"/etc/os-release", "/usr/lib/os-release"});
  return device;
}

}  // namespace app

#include "pelorix/common/settings/system_proxy.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "kit/base/spawn.h"
#include "kit/text/hex.h"

namespace pelorix::common::settings {

namespace {

namespace fs = std::filesystem;

// The GNOME keys the proxy changes, and so the only ones a recovery file may name.
struct GnomeKey {
  const char* schema;
  const char* key;
};
constexpr GnomeKey kGnomeKeys[] = {
    {"org.gnome.system.proxy", "mode"},       {"org.gnome.system.proxy.http", "host"},
    {"org.gnome.system.proxy.http", "port"},  {"org.gnome.system.proxy.https", "host"},
    {"org.gnome.system.proxy.https", "port"}, {"org.gnome.system.proxy.socks", "host"},
    {"org.gnome.system.proxy.socks", "port"},
};

bool KnownGnomeKey(const std::string& schema, const std::string& key) {
  for (const auto& k : kGnomeKeys) {
    if (schema == k.schema && key == k.key) return true;
  }
  return false;
}

constexpr const char* kKdeGroup = "[Proxy Settings]";

// Runs a program as the session user.
kit::Result<std::string> RunAs(const SessionUser& user, std::vector<std::string> argv) {
  if (user.switch_user) {
    std::vector<std::string> as = {"setpriv",
                                   "--reuid=" + std::to_string(user.uid),
                                   "--regid=" + std::to_string(user.gid),
                                   "--init-groups",
                                   "--",
                                   "env",
                                   "HOME=" + user.home};
    argv.insert(argv.begin(), as.begin(), as.end());
  }
  return kit::RunProgram(argv);
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

kit::Result<std::string> GnomeGet(const SessionUser& user, const std::string& schema,
                                  const std::string& key) {
  auto out = RunAs(user, {"gsettings", "get", schema, key});
  if (!out) return kit::Fail(kit::Error::Wrap(out.error(), "gsettings get " + schema + " " + key));
  return Trim(*out);
}

kit::Status GnomeSet(const SessionUser& user, const std::string& schema, const std::string& key,
                     const std::string& value) {
  auto out = RunAs(user, {"gsettings", "set", schema, key, value});
  if (!out) return kit::Fail(kit::Error::Wrap(out.error(), "gsettings set " + schema + " " + key));
  return kit::Ok();
}

bool GnomeAvailable(const SessionUser& user) {
  return static_cast<bool>(GnomeGet(user, "org.gnome.system.proxy", "mode"));
}

bool IsKde(const std::string& desktop) {
  std::stringstream names(desktop);
  std::string name;
  while (std::getline(names, name, ':')) {
    if (name == "KDE") return true;
  }
  return false;
}

std::string KdeFile(const Options& o) {
  if (!o.kde_config_dir.empty()) return (fs::path(o.kde_config_dir) / "kioslaverc").string();
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (!o.user.switch_user && xdg && *xdg) return (fs::path(xdg) / "kioslaverc").string();
  return (fs::path(o.user.home) / ".config" / "kioslaverc").string();
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `content` to `path` through a new file put in its place, owned by the session user.
kit::Status WriteFileAs(const SessionUser& user, const std::string& path,
                        const std::string& content, mode_t mode) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  const std::string tmp = path + ".qv-" + std::to_string(::getpid());
  {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
      return kit::Fail(
          kit::Error("write " + path, std::error_code(errno, std::generic_category())));
    }
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return kit::Fail(kit::Error("write " + path, std::error_code(e, std::generic_category())));
      }
      done += static_cast<size_t>(n);
    }
    if (user.switch_user) (void)::fchown(fd, user.uid, user.gid);
    ::close(fd);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return kit::Fail(kit::Error("write " + path, std::error_code(e, std::generic_category())));
  }
  return kit::Ok();
}

// `text` with the keys of `values` set in the proxy group (added where missing).
std::string WithKdeKeys(const std::string& text,
                        const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<bool> done(values.size(), false);
  std::vector<std::string> out;
  bool in_group = false;
  auto flush = [&] {
    for (size_t i = 0; i < values.size(); ++i) {
      if (!done[i]) out.push_back(values[i].first + "=" + values[i].second);
      done[i] = true;
    }
  };
  bool seen_group = false;
  for (const auto& line : lines) {
    if (!line.empty() && line[0] == '[') {
      if (in_group) flush();
      in_group = line == kKdeGroup;
      seen_group = seen_group || in_group;
      out.push_back(line);
      continue;
    }
    if (in_group) {
      const std::string key = line.substr(0, line.find('='));
      bool replaced = false;
      for (size_t i = 0; i < values.size(); ++i) {
        if (key == values[i].first) {
          out.push_back(values[i].first + "=" + values[i].second);
          done[i] = true;
          replaced = true;
        }
      }
      if (replaced) continue;
    }
    out.push_back(line);
  }
  if (in_group) flush();
  if (!seen_group) {
    if (!out.empty() && !out.back().empty()) out.push_back("");
    out.push_back(kKdeGroup);
    flush();
  }
  std::string result;
  for (const auto& l : out) result += l + "\n";
  return result;
}

// Asks KDE's programs to read their proxy settings again; nothing listens outside KDE.
void KdeReload(const SessionUser& user) {
  (void)RunAs(user, {"dbus-send", "--session", "--type=signal", "/KIO/Scheduler",
                     "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"});
}

// The recovery file: one line per saved value, fields separated by tabs:
//   gnome <schema> <key> <value>
//   kde <hex of the former file, "-" when there was none>
struct Saved {
  std::vector<std::tuple<std::string, std::string, std::string>> gnome;
  bool kde = false;
  std::optional<std::string> kde_file;
};

std::string Encode(const Saved& s) {
  std::string out;
  for (const auto& [schema, key, value] : s.gnome) {
    out += "gnome\t" + schema + "\t" + key + "\t" + value + "\n";
  }
  if (s.kde) {
    out += "kde\t" + (s.kde_file ? kit::text::hex::Encode(*s.kde_file) : std::string("-")) + "\n";
  }
  return out;
}

Saved Decode(const std::string& text) {
  Saved s;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    if (f.size() == 4 && f[0] == "gnome" && KnownGnomeKey(f[1], f[2])) {
      s.gnome.emplace_back(f[1], f[2], f[3]);
    } else if (f.size() == 2 && f[0] == "kde") {
      // A damaged line puts nothing back rather than an empty file.
      if (f[1] == "-") {
        s.kde = true;
      } else if (auto bytes = kit::text::hex::Decode(f[1])) {
        s.kde = true;
        s.kde_file = *bytes;
      }
    }
  }
  return s;
}

// Puts the saved values back; every step is tried, the first error is returned.
kit::Status PutBack(const Options& o, const Saved& s) {
  kit::Status first = kit::Ok();
  auto keep = [&](kit::Status st) {
    if (!st && first) first = std::move(st);
  };
  // The mode last: the addresses are right again by the time it switches.
  for (auto it = s.gnome.rbegin(); it != s.gnome.rend(); ++it) {
    const auto& [schema, key, value] = *it;
    keep(GnomeSet(o.user, schema, key, value));
  }
  if (s.kde) {
    const std::string path = KdeFile(o);
    if (s.kde_file) {
      keep(WriteFileAs(o.user, path, *s.kde_file, 0600));
    } else {
      std::error_code ec;
      fs::remove(path, ec);
    }
    KdeReload(o.user);
  }
  return first;
}

class DesktopProxy final : public listener::SystemProxy {
 public:
  DesktopProxy(std::string host, uint16_t port, bool socks, Options o)
      : host_(std::move(host)), port_(port), socks_(socks), o_(std::move(o)) {}
  ~DesktopProxy() override = default;

  bool IsEnabled() const override {
    std::lock_guard lock(mu_);
    return enabled_;
  }

  kit::Status Enable() override {
    std::lock_guard lock(mu_);
    if (enabled_) return kit::Ok();
    const bool gnome = GnomeAvailable(o_.user);
    const bool kde = IsKde(o_.desktop);
    if (!gnome && !kde) {
      return kit::Fail(kit::Error("no desktop proxy settings found (GNOME's or KDE's)"));
    }
    // What was there before, kept on disk before anything changes.
    Saved saved;
    if (gnome) {
      for (const auto& k : kGnomeKeys) {
        if (!socks_ && std::string(k.schema) == "org.gnome.system.proxy.socks") continue;
        KIT_ASSIGN_OR_RETURN(std::string value, GnomeGet(o_.user, k.schema, k.key));
        if (value.find_first_of("\t\n") != std::string::npos) {
          return kit::Fail(
              kit::Error("unexpected value of " + std::string(k.schema) + " " + k.key));
        }
        saved.gnome.emplace_back(k.schema, k.key, value);
      }
    }
    if (kde) {
      saved.kde = true;
      saved.kde_file = ReadFile(KdeFile(o_));
    }
    if (!o_.recovery_file.empty()) {
      KIT_TRY(WriteFileAs(SessionUser{}, o_.recovery_file, Encode(saved), 0600));
    }
    saved_ = saved;
    enabled_ = true;  // from here on, Disable puts back what was saved
    const std::string host = "'" + host_ + "'";
    const std::string port = std::to_string(port_);
    if (gnome) {
      std::vector<std::string> schemas = {"org.gnome.system.proxy.http",
                                          "org.gnome.system.proxy.https"};
      if (socks_) schemas.push_back("org.gnome.system.proxy.socks");
      for (const auto& schema : schemas) {
        KIT_TRY(GnomeSet(o_.user, schema, "host", host));
        KIT_TRY(GnomeSet(o_.user, schema, "port", port));
      }
      KIT_TRY(GnomeSet(o_.user, "org.gnome.system.proxy", "mode", "'manual'"));
    }
    if (kde) {
      const std::string address = "http://" + host_ + " " + port;
      std::vector<std::pair<std::string, std::string>> values = {
          {"ProxyType", "1"}, {"httpProxy", address}, {"httpsProxy", address}};
      if (socks_) values.emplace_back("socksProxy", "socks://" + host_ + " " + port);
      KIT_TRY(WriteFileAs(o_.user, KdeFile(o_), WithKdeKeys(saved.kde_file.value_or(""), values),
                          0600));
      KdeReload(o_.user);
    }
    return kit::Ok();
  }

  kit::Status Disable() override {
    std::lock_guard lock(mu_);
    if (!enabled_) return kit::Ok();
    KIT_TRY(PutBack(o_, saved_));
    enabled_ = false;
    if (!o_.recovery_file.empty()) {
      std::error_code ec;
      fs::remove(o_.recovery_file, ec);
    }
    return kit::Ok();
  }

 private:
  const std::string host_;
  const uint16_t port_;
  const bool socks_;
  const Options o_;
  mutable std::mutex mu_;
  bool enabled_ = false;
  Saved saved_;
};

}  // namespace

SessionUser FindSessionUser() {
  SessionUser u;
  u.uid = ::getuid();
  u.gid = ::getgid();
  if (u.uid == 0) {
    const char* sudo_uid = std::getenv("SUDO_UID");
    const char* sudo_gid = std::getenv("SUDO_GID");
    if (sudo_uid && sudo_gid && *sudo_uid && *sudo_gid) {
      char* end = nullptr;
      const unsigned long uid = std::strtoul(sudo_uid, &end, 10);
      char* gend = nullptr;
      const unsigned long gid = std::strtoul(sudo_gid, &gend, 10);
      if (*end == '\0' && *gend == '\0' && uid != 0) {
        u.uid = static_cast<uid_t>(uid);
        u.gid = static_cast<gid_t>(gid);
        u.switch_user = true;
      }
    }
  }
  if (struct passwd* pw = ::getpwuid(u.uid)) u.home = pw->pw_dir;
  if (!u.switch_user) {
    if (const char* home = std::getenv("HOME"); home && *home) u.home = home;
  }
  return u;
}

Options OptionsFromEnvironment(std::string recovery_file) {
  Options o;
  o.user = FindSessionUser();
  o.recovery_file = std::move(recovery_file);
  if (const char* d = std::getenv("XDG_CURRENT_DESKTOP")) o.desktop = d;
  return o;
}

std::unique_ptr<listener::SystemProxy> NewSystemProxy(const std::string& host, uint16_t port,
                                                      bool socks, Options options) {
  return std::make_unique<DesktopProxy>(host, port, socks, std::move(options));
}

kit::Status RestoreAfterCrash(const Options& options) {
  if (options.recovery_file.empty()) return kit::Ok();
  auto text = ReadFile(options.recovery_file);
  if (!text) return kit::Ok();
  KIT_TRY(PutBack(options, Decode(*text)));
  std::error_code ec;
  fs::remove(options.recovery_file, ec);
  return kit::Ok();
}

}  // namespace pelorix::common::settings

#include "pelorix/common/settings/system_proxy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <tuple>

#include "kit/base/folder.h"
#include "kit/base/spawn.h"

namespace pelorix::common::settings {

namespace {

namespace fs = std::filesystem;

// The GNOME keys the proxy changes, and so the only ones a recovery record may name.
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
// The KDE keys the proxy changes, and so the only ones a recovery record may name.
constexpr const char* kKdeKeys[] = {"ProxyType", "httpProxy", "httpsProxy", "socksProxy"};

bool KnownKdeKey(const std::string& key) {
  for (const char* k : kKdeKeys) {
    if (key == k) return true;
  }
  return false;
}

// A host name is at most 253 characters; an IPv6 literal with brackets and a zone fits too.
constexpr size_t kMaxHost = 253;
// A KDE proxy value: a scheme, user information, a host and a port.
constexpr size_t kMaxKdeValue = 512;
// A record holds at most seven GNOME and four KDE lines of bounded values.
constexpr size_t kMaxRecord = 8192;
// KDE's proxy file holds a few short groups; a larger one is not a settings file.
constexpr size_t kMaxKdeFile = 1 << 20;

kit::Error SystemError(const std::string& what, int e) {
  return kit::Error(what + ": " + std::strerror(e), std::error_code(e, std::generic_category()));
}

// ------------------------------------------------------------------------------------ values

bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._-:[]%").find(c) != std::string_view::npos;
}

bool ValidHost(std::string_view h, size_t max) {
  if (h.size() > max) return false;
  for (char c : h) {
    if (!HostChar(c)) return false;
  }
  return true;
}

bool ValidPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n <= 65535;
}

// A value as gsettings prints it for one of the GNOME keys: a mode name, a quoted host, a port.
bool ValidGnomeValue(const std::string& key, std::string_view v) {
  if (key == "mode") return v == "'none'" || v == "'manual'" || v == "'auto'";
  if (key == "port") return ValidPort(v);
  return v.size() >= 2 && v.front() == '\'' && v.back() == '\'' &&
         ValidHost(v.substr(1, v.size() - 2), kMaxHost);
}

// A value of one of the KDE keys: the proxy type's number, or "[scheme://]host[ port]" (the
// host may carry user information), or empty.
bool ValidKdeValue(const std::string& key, std::string_view v) {
  if (key == "ProxyType") return v.size() == 1 && v[0] >= '0' && v[0] <= '4';
  if (v.empty()) return true;
  if (v.size() > kMaxKdeValue) return false;
  if (const size_t p = v.find("://"); p != std::string_view::npos) {
    if (p == 0 || p > 10) return false;
    for (char c : v.substr(0, p)) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    v.remove_prefix(p + 3);
  }
  const size_t space = v.find(' ');
  std::string_view host = v.substr(0, space);
  if (space != std::string_view::npos && !ValidPort(v.substr(space + 1))) return false;
  if (host.empty()) return false;
  for (char c : host) {
    if (!HostChar(c) && c != '@') return false;
  }
  return true;
}

// ------------------------------------------------------------------------------------ GNOME

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

kit::Result<std::string> GnomeGet(const std::string& schema, const std::string& key) {
  auto out = kit::RunProgram({"gsettings", "get", schema, key});
  if (!out) return kit::Fail(kit::Error::Wrap(out.error(), "gsettings get " + schema + " " + key));
  return Trim(*out);
}

kit::Status GnomeSet(const std::string& schema, const std::string& key, const std::string& value) {
  auto out = kit::RunProgram({"gsettings", "set", schema, key, value});
  if (!out) return kit::Fail(kit::Error::Wrap(out.error(), "gsettings set " + schema + " " + key));
  return kit::Ok();
}

bool GnomeAvailable() { return static_cast<bool>(GnomeGet("org.gnome.system.proxy", "mode")); }

// -------------------------------------------------------------------------------------- KDE

bool IsKde(const std::string& desktop) {
  std::stringstream names(desktop);
  std::string name;
  while (std::getline(names, name, ':')) {
    if (name == "KDE") return true;
  }
  return false;
}

kit::Result<std::string> KdeFile(const Options& o) {
  fs::path p;
  if (!o.kde_config_dir.empty()) {
    p = fs::path(o.kde_config_dir) / "kioslaverc";
  } else if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    p = fs::path(xdg) / "kioslaverc";
  } else {
    p = fs::path(o.user.home) / ".config" / "kioslaverc";
  }
  if (!p.is_absolute()) {
    return kit::Fail(kit::Error("no home folder known for uid " + std::to_string(o.user.uid)));
  }
  return p.string();
}

// The KDE file's text; nothing when there is none. Only a regular file, never through a link in
// its own name.
kit::Result<std::optional<std::string>> ReadKde(const std::string& path) {
  kit::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) return kit::Fail(kit::Error(path + " is a symbolic link"));
    return kit::Fail(SystemError("read " + path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return kit::Fail(SystemError("read " + path, errno));
  if (!S_ISREG(st.st_mode)) return kit::Fail(kit::Error(path + " is not a regular file"));
  if (static_cast<uint64_t>(st.st_size) > kMaxKdeFile) {
    return kit::Fail(kit::Error(path + " is larger than a settings file"));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kit::Fail(SystemError("read " + path, errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxKdeFile) {
      return kit::Fail(kit::Error(path + " is larger than a settings file"));
    }
  }
  return text;
}

// Puts `content` in place of the file at `path` through a new file beside it (mode 0600).
kit::Status WriteKde(const std::string& path, const std::string& content) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  const std::string tmp = path + ".qv-" + std::to_string(::getpid());
  (void)::unlink(tmp.c_str());
  {
    kit::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return kit::Fail(SystemError("write " + path, errno));
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return kit::Fail(SystemError("write " + path, e));
      }
      done += static_cast<size_t>(n);
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return kit::Fail(SystemError("write " + path, e));
  }
  return kit::Ok();
}

using KdeValues = std::vector<std::pair<std::string, std::optional<std::string>>>;

std::string KeyOf(const std::string& line) { return line.substr(0, line.find('=')); }

// The values the proxy group of `text` holds for `keys` (nothing for a missing key).
KdeValues KdeValuesIn(const std::string& text, const std::vector<std::string>& keys) {
  KdeValues found;
  for (const auto& k : keys) found.emplace_back(k, std::nullopt);
  std::stringstream in(text);
  bool in_group = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') {
      in_group = line == kKdeGroup;
      continue;
    }
    if (!in_group || line.find('=') == std::string::npos) continue;
    const std::string key = KeyOf(line);
    for (auto& [k, v] : found) {
      if (k == key && !v) v = line.substr(key.size() + 1);
    }
  }
  return found;
}

// `text` with the keys of `values` set in the proxy group (added where missing), or removed
// where a value is absent; every other line as it was.
std::string WithKdeKeys(const std::string& text, const KdeValues& values) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<bool> done(values.size(), false);
  std::vector<std::string> out;
  bool in_group = false;
  auto flush = [&] {
    for (size_t i = 0; i < values.size(); ++i) {
      if (!done[i] && values[i].second) out.push_back(values[i].first + "=" + *values[i].second);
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
      const std::string key = KeyOf(line);
      bool replaced = false;
      for (size_t i = 0; i < values.size(); ++i) {
        if (key == values[i].first) {
          if (values[i].second) out.push_back(values[i].first + "=" + *values[i].second);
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
    bool any = false;
    for (const auto& v : values) any = any || v.second.has_value();
    if (any) {
      if (!out.empty() && !out.back().empty()) out.push_back("");
      out.push_back(kKdeGroup);
      flush();
    }
  }
  std::string result;
  for (const auto& l : out) result += l + "\n";
  return result;
}

// Nothing in `text` but blank lines and an empty proxy group.
bool OnlyEmptyProxyGroup(const std::string& text) {
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line != kKdeGroup) return false;
  }
  return true;
}

// Asks KDE's programs to read their proxy settings again; nothing listens outside KDE.
void KdeReload() {
  (void)kit::RunProgram({"dbus-send", "--session", "--type=signal", "/KIO/Scheduler",
                         "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"});
}

// ------------------------------------------------------------------------- recovery record

// What the proxy changed and the values found before, for the user whose settings they are.
// As a record, one line per item, fields separated by tabs:
//   quorvanta-system-proxy-record 1
//   uid <the user's id>
//   gnome <schema> <key> <value as gsettings prints it>
//   kde <key> <value>          a KDE key and the value it had
//   kde-unset <key>            a KDE key that was not set
//   kde-no-file                KDE's file did not exist
// Only parsed values are kept: a mode, a host, a port for GNOME; the proxy type and the
// proxies for KDE. KDE's file is made again from its current text with these keys put back.
struct Saved {
  uid_t uid = 0;
  std::vector<std::tuple<std::string, std::string, std::string>> gnome;
  KdeValues kde;
  bool kde_no_file = false;
};

constexpr const char* kRecordHeader = "quorvanta-system-proxy-record 1";

std::string Encode(const Saved& s) {
  std::string out = std::string(kRecordHeader) + "\nuid\t" + std::to_string(s.uid) + "\n";
  for (const auto& [schema, key, value] : s.gnome) {
    out += "gnome\t" + schema + "\t" + key + "\t" + value + "\n";
  }
  for (const auto& [key, value] : s.kde) {
    out += value ? "kde\t" + key + "\t" + *value + "\n" : "kde-unset\t" + key + "\n";
  }
  if (s.kde_no_file) out += "kde-no-file\n";
  return out;
}

// The record in `text`; any line that is not one of the forms above, with a known key and a
// valid value, makes the whole record void.
kit::Result<Saved> Decode(const std::string& text) {
  if (text.empty() || text.back() != '\n') return kit::Fail(kit::Error("not a complete record"));
  Saved s;
  std::stringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kRecordHeader) {
    return kit::Fail(kit::Error("not a system proxy record"));
  }
  if (!std::getline(in, line) || !line.starts_with("uid\t")) {
    return kit::Fail(kit::Error("the record names no user"));
  }
  {
    const std::string id = line.substr(4);
    if (id.empty() || id.size() > 10 || id.find_first_not_of("0123456789") != std::string::npos) {
      return kit::Fail(kit::Error("the record names no user"));
    }
    const unsigned long long uid = std::stoull(id);
    if (uid > 0xfffffffeULL) return kit::Fail(kit::Error("the record names no user"));
    s.uid = static_cast<uid_t>(uid);
  }
  for (int n = 3; std::getline(in, line); ++n) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    if (!line.empty() && line.back() == '\t') f.emplace_back();
    if (f.size() == 4 && f[0] == "gnome" && KnownGnomeKey(f[1], f[2]) &&
        ValidGnomeValue(f[2], f[3])) {
      s.gnome.emplace_back(f[1], f[2], f[3]);
    } else if (f.size() == 3 && f[0] == "kde" && KnownKdeKey(f[1]) && ValidKdeValue(f[1], f[2])) {
      s.kde.emplace_back(f[1], f[2]);
    } else if (f.size() == 2 && f[0] == "kde-unset" && KnownKdeKey(f[1])) {
      s.kde.emplace_back(f[1], std::nullopt);
    } else if (f.size() == 1 && f[0] == "kde-no-file") {
      s.kde_no_file = true;
    } else {
      return kit::Fail(kit::Errorf("line {} of the record is not a proxy setting", n));
    }
  }
  return s;
}

// The folder holding `path`, opened as kit::Folder opens one, and the name in it.
kit::Result<std::pair<kit::Folder, std::string>> OpenFolderOf(const std::string& path) {
  auto [dir, name] = kit::SplitFolder(path);
  KIT_ASSIGN_OR_RETURN(auto folder, kit::Folder::Open(dir));
  return std::pair<kit::Folder, std::string>(std::move(folder), std::move(name));
}

// Writes the record through a new file put in its place: mode 0600.
kit::Status WriteRecord(const std::string& path, const std::string& content) {
  KIT_ASSIGN_OR_RETURN(auto folder, OpenFolderOf(path));
  const int dir = folder.first.fd();
  const std::string& name = folder.second;
  const std::string tmp = name + ".new";
  auto failed = [&](int e) {
    (void)::unlinkat(dir, tmp.c_str(), 0);
    return kit::Fail(SystemError("write " + path, e));
  };
  (void)::unlinkat(dir, tmp.c_str(), 0);
  {
    kit::Fd fd(
        ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return kit::Fail(SystemError("write " + path, errno));
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(errno);
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return failed(errno);
  }
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return failed(errno);
  return kit::Ok();
}

void RemoveRecord(const std::string& path) {
  auto folder = OpenFolderOf(path);
  if (folder) (void)folder->first.Remove(folder->second);
}

// The record's text, when there is one that may speak for `user`: a regular file of its own (no
// link of either kind), owned by that user, in a folder that user or root owns, of a record's
// size. Anything else is refused with the reason.
kit::Result<std::optional<std::string>> ReadRecord(const std::string& path,
                                                   const kit::SessionUser& user) {
  auto folder = OpenFolderOf(path);
  if (!folder) {
    if (folder.error().Code() == std::errc::no_such_file_or_directory) return std::nullopt;
    return kit::Fail(folder.error());
  }
  const int dir = folder->first.fd();
  const char* name = folder->second.c_str();
  struct stat entry {};
  if (::fstatat(dir, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return kit::Fail(SystemError(path, errno));
  }
  const std::string whose = "uid " + std::to_string(user.uid);
  // Checked before opening: opening a device or a pipe may itself act or wait.
  if (S_ISLNK(entry.st_mode)) return kit::Fail(kit::Error("it is a symbolic link"));
  if (!S_ISREG(entry.st_mode)) return kit::Fail(kit::Error("it is not a regular file"));
  const struct stat& holder = folder->first.info();
  if (holder.st_uid != user.uid && holder.st_uid != 0) {
    return kit::Fail(
        kit::Error("its folder belongs to uid " + std::to_string(holder.st_uid) +
                   (user.uid == 0 ? ", not to root" : ", neither to " + whose + " nor to root")));
  }
  kit::Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return kit::Fail(SystemError(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return kit::Fail(SystemError(path, errno));
  if (st.st_dev != entry.st_dev || st.st_ino != entry.st_ino || !S_ISREG(st.st_mode)) {
    return kit::Fail(kit::Error("it was replaced while being opened"));
  }
  if (st.st_nlink != 1) return kit::Fail(kit::Error("it has other names (hard links)"));
  if (st.st_uid != user.uid) {
    return kit::Fail(kit::Error("it belongs to uid " + std::to_string(st.st_uid) + ", not to " +
                                whose + " whose settings it would change"));
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxRecord) {
    return kit::Fail(kit::Error("it is larger than a record"));
  }
  std::string text;
  char buf[kMaxRecord + 1];
  while (text.size() <= kMaxRecord) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kit::Fail(SystemError(path, errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > kMaxRecord) return kit::Fail(kit::Error("it is larger than a record"));
  return text;
}

// ---------------------------------------------------------------------------- put back

// KDE's file with the saved keys put back; the user's other lines stay. When there was no file
// before and nothing but the emptied proxy group is left, the file goes.
kit::Status PutBackKde(const std::string& path, const Saved& s) {
  KIT_ASSIGN_OR_RETURN(std::optional<std::string> current, ReadKde(path));
  const std::string text = WithKdeKeys(current.value_or(""), s.kde);
  if (s.kde_no_file && OnlyEmptyProxyGroup(text)) {
    if (current && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return kit::Fail(SystemError("remove " + path, errno));
    }
    return kit::Ok();
  }
  if (current == text) return kit::Ok();
  return WriteKde(path, text);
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
    keep(GnomeSet(schema, key, value));
  }
  if (!s.kde.empty()) {
    auto path = KdeFile(o);
    if (!path) {
      keep(kit::Fail(path.error()));
    } else {
      keep(PutBackKde(*path, s));
      KdeReload();
    }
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
    if (!ValidHost(host_, kMaxHost) || host_.empty()) {
      return kit::Fail(kit::Error("the proxy's host cannot be written to the desktop settings"));
    }
    const bool gnome = GnomeAvailable();
    const bool kde = IsKde(o_.desktop);
    if (!gnome && !kde) {
      return kit::Fail(kit::Error("no desktop proxy settings found (GNOME's or KDE's)"));
    }
    const std::string port = std::to_string(port_);
    const std::string address = "http://" + host_ + " " + port;
    KdeValues kde_values = {{"ProxyType", "1"}, {"httpProxy", address}, {"httpsProxy", address}};
    if (socks_) kde_values.emplace_back("socksProxy", "socks://" + host_ + " " + port);
    std::string kde_path;
    // What was there before, kept on disk before anything changes.
    Saved saved;
    saved.uid = o_.user.uid;
    if (gnome) {
      for (const auto& k : kGnomeKeys) {
        if (!socks_ && std::string(k.schema) == "org.gnome.system.proxy.socks") continue;
        KIT_ASSIGN_OR_RETURN(std::string value, GnomeGet(k.schema, k.key));
        if (!ValidGnomeValue(k.key, value)) {
          return kit::Fail(
              kit::Error("unexpected value of " + std::string(k.schema) + " " + k.key));
        }
        saved.gnome.emplace_back(k.schema, k.key, value);
      }
    }
    if (kde) {
      KIT_ASSIGN_OR_RETURN(kde_path, KdeFile(o_));
      std::vector<std::string> keys;
      for (const auto& [key, value] : kde_values) keys.push_back(key);
      KIT_ASSIGN_OR_RETURN(std::optional<std::string> text, ReadKde(kde_path));
      saved.kde_no_file = !text;
      saved.kde = KdeValuesIn(text.value_or(""), keys);
      for (const auto& [key, value] : saved.kde) {
        if (value && !ValidKdeValue(key, *value)) {
          return kit::Fail(kit::Error("unexpected value of " + key + " in " + kde_path));
        }
      }
    }
    if (!o_.recovery_file.empty()) KIT_TRY(WriteRecord(o_.recovery_file, Encode(saved)));
    saved_ = saved;
    auto applied = Apply(gnome, kde, kde_path, kde_values);
    if (!applied) {
      // Half set: what was saved goes back now (the caller never disables a proxy whose
      // enabling failed), and the record with it once that worked.
      if (PutBack(o_, saved_) && !o_.recovery_file.empty()) RemoveRecord(o_.recovery_file);
      return applied;
    }
    enabled_ = true;
    return kit::Ok();
  }

  kit::Status Disable() override {
    std::lock_guard lock(mu_);
    if (!enabled_) return kit::Ok();
    KIT_TRY(PutBack(o_, saved_));
    enabled_ = false;
    if (!o_.recovery_file.empty()) RemoveRecord(o_.recovery_file);
    return kit::Ok();
  }

 private:
  // Points the desktop's settings at the proxy.
  kit::Status Apply(bool gnome, bool kde, const std::string& kde_path,
                    const KdeValues& kde_values) {
    const std::string port = std::to_string(port_);
    if (gnome) {
      std::vector<std::string> schemas = {"org.gnome.system.proxy.http",
                                          "org.gnome.system.proxy.https"};
      if (socks_) schemas.push_back("org.gnome.system.proxy.socks");
      for (const auto& schema : schemas) {
        KIT_TRY(GnomeSet(schema, "host", "'" + host_ + "'"));
        KIT_TRY(GnomeSet(schema, "port", port));
      }
      KIT_TRY(GnomeSet("org.gnome.system.proxy", "mode", "'manual'"));
    }
    if (kde) {
      KIT_ASSIGN_OR_RETURN(std::optional<std::string> text, ReadKde(kde_path));
      KIT_TRY(WriteKde(kde_path, WithKdeKeys(text.value_or(""), kde_values)));
      KdeReload();
    }
    return kit::Ok();
  }

  const std::string host_;
  const uint16_t port_;
  const bool socks_;
  const Options o_;
  mutable std::mutex mu_;
  bool enabled_ = false;
  Saved saved_;
};

}  // namespace

Options OptionsFromEnvironment(std::string recovery_file) {
  Options o;
  o.user = kit::ProcessUser();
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
  auto ignored = [&](const kit::Error& why) {
    return kit::Fail(kit::Error::Wrap(why, "ignored " + options.recovery_file));
  };
  auto text = ReadRecord(options.recovery_file, options.user);
  if (!text) return ignored(text.error());
  if (!*text) return kit::Ok();
  auto saved = Decode(**text);
  if (!saved) return ignored(saved.error());
  if (saved->uid != options.user.uid) {
    return ignored(kit::Error("it was written for uid " + std::to_string(saved->uid) +
                              ", not for uid " + std::to_string(options.user.uid)));
  }
  KIT_TRY(PutBack(options, *saved));
  RemoveRecord(options.recovery_file);
  return kit::Ok();
}

}  // namespace pelorix::common::settings

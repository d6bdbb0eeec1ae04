#include "app/state/state_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>

#include "app/state/normalize.h"
#include "kit/base/folder.h"
#include "kit/json/json.h"
#include "kit/text/text.h"

namespace app {

namespace {

using kit::json::Json;

// "op path: reason", with the system's error code kept for callers that classify it.
kit::Error SysError(std::string_view op, const std::string& path, int err) {
  return kit::FromCode(std::error_code(err, std::generic_category()), std::string(op) + " " + path);
}

// ---- the "qrvn" list inside a sidecar document ----

bool IsSecretKey(std::string_view key) { return kit::text::EqualFoldAscii(key, "deviceSecret"); }
bool IsDeviceIdKey(std::string_view key) { return kit::text::EqualFoldAscii(key, "deviceId"); }

// Calls fn(entry) for each object of the document's top-level "qrvn" list; the document is
// rewritten (compact, keys sorted, numbers as written) when fn reports a change. Documents that
// do not mention a device secret are left alone, so their text stays as it is.
template <class Fn>
void EditQrvnEntries(std::string& xrayJson, Fn&& fn) {
  if (kit::text::ToLowerAscii(xrayJson).find("devicesecret") == std::string::npos) return;
  auto doc =
      kit::json::Read(kit::json::StripComments(xrayJson), {.strict = true, .keep_numbers = true});
  if (!doc || !doc->is_object()) return;
  auto list = doc->find("qrvn");
  if (list == doc->end() || !list->is_array()) return;
  bool changed = false;
  for (auto& entry : *list) {
    if (entry.is_object() && fn(entry)) changed = true;
  }
  if (changed) xrayJson = kit::json::Write(*doc);
}

std::string EntryDeviceId(const Json& entry) {
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (IsDeviceIdKey(it.key()) && it.value().is_string()) return it.value().get<std::string>();
  }
  return {};
}

// ---- reading ----

enum class ReadOutcome { kRead, kMissing };

// Reads the regular file `name` of `folder`, of at most `max_size` bytes. Whatever else stands
// there (a link, a FIFO, a device, a folder) is refused before it is opened for reading, so a
// FIFO cannot block, a device cannot flood, and a link cannot hand the program a file of
// another user (root reading through a link in a user's folder).
kit::Result<ReadOutcome> ReadStateFile(const kit::Folder& folder, const std::string& name,
                                       std::string& out, int64_t max_size) {
  const std::string path = folder.PathOf(name);
  KIT_ASSIGN_OR_RETURN(auto st, folder.Stat(name));
  if (!st) return ReadOutcome::kMissing;
  KIT_ASSIGN_OR_RETURN(auto fd, folder.OpenFile(name, O_RDONLY));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kit::Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    if (static_cast<int64_t>(text.size()) + n > max_size) {
      return kit::Fail(kit::Errorf("read {}: larger than {} bytes", path, max_size));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  out = std::move(text);
  return ReadOutcome::kRead;
}

// Renames `name` to "<name>.bad-<unix>" without replacing an existing entry (a second failure
// in the same second gets "-2", "-3", ...); a link is renamed itself. Returns the new path.
kit::Result<std::string> MoveAside(const kit::Folder& folder, const std::string& name,
                                   int64_t unix_now) {
  const std::string base = name + ".bad-" + std::to_string(unix_now);
  for (int n = 1; n < 1000; ++n) {
    std::string target = n == 1 ? base : base + "-" + std::to_string(n);
    auto renamed = folder.Rename(name, target, /*replace=*/false);
    if (renamed) return folder.PathOf(target);
    if (kit::IsCode(renamed.error(), std::errc::file_exists)) continue;
    return kit::Fail(renamed.error());
  }
  return kit::Fail(
      kit::Errorf("rename {}: no free name for the unreadable file", folder.PathOf(name)));
}

// Reads the credentials the state lacks from the store.
void FillFromStore(State& s, CredentialStore& store) {
  Credentials creds;
  auto lookup = [&](const std::string& key, std::map<std::string, std::string>& into,
                    const std::string& name) {
    if (name.empty() || into.count(name)) return;
    if (auto v = store.Get(key); v && *v) into[name] = **v;
  };
  for (const auto& c : s.cabinet) {
    if (c.refreshToken.empty()) lookup(cabinetCredentialKey(c.project), creds.cabinet, c.project);
  }
  for (auto& p : s.profiles) {
    if (p.qrvn && p.qrvn->deviceSecret.empty()) {
      lookup(deviceCredentialKey(p.qrvn->deviceId), creds.devices, p.qrvn->deviceId);
    }
    EditQrvnEntries(p.xrayJson, [&](Json& entry) {
      std::string id = EntryDeviceId(entry);
      lookup(deviceCredentialKey(id), creds.devices, id);
      return false;
    });
  }
  FillCredentials(s, creds);
}

// ---- writing ----

// Writes "<name>.tmp" in `folder` and renames it to `name`, all by the folder's descriptor.
kit::Status WriteFileAtomic(const kit::Folder& folder, const std::string& name,
                            std::string_view text) {
  const std::string tmp_name = name + ".tmp";
  const std::string tmp = folder.PathOf(tmp_name);
  // Made anew: whatever an earlier run (or someone else) left at that name is not reused.
  KIT_TRY(folder.Remove(tmp_name));
  KIT_ASSIGN_OR_RETURN(auto fd, folder.OpenFile(tmp_name, O_WRONLY | O_CREAT | O_EXCL, 0600));
  auto fail = [&](const char* op) {
    int err = errno;
    (void)folder.Remove(tmp_name);
    return kit::Fail(SysError(op, tmp, err));
  };
  // The process's umask may be wider than the file's mode.
  if (fchmod(fd.get(), 0600) != 0) return fail("chmod");
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd.get()) != 0) return fail("sync");
  if (close(fd.release()) != 0) return fail("close");
  if (auto renamed = folder.Rename(tmp_name, name); !renamed) {
    (void)folder.Remove(tmp_name);
    return kit::Fail(renamed.error());
  }
  return kit::Ok();
}

void SyncCredentialStore(const State& s, const Credentials& creds, CredentialStore& store) {
  // A value that cannot be stored stays in memory only; the file never holds it.
  for (const auto& [project, token] : creds.cabinet) {
    (void)store.Set(cabinetCredentialKey(project), token);
  }
  for (const auto& [id, secret] : creds.devices) {
    (void)store.Set(deviceCredentialKey(id), secret);
  }
  std::set<std::string> live;
  for (const auto& c : s.cabinet) live.insert(cabinetCredentialKey(c.project));
  for (const auto& p : s.profiles) {
    if (p.qrvn && !p.qrvn->deviceId.empty()) live.insert(deviceCredentialKey(p.qrvn->deviceId));
  }
  for (const auto& [id, secret] : creds.devices) live.insert(deviceCredentialKey(id));
  auto keys = store.Keys();
  if (!keys) return;
  for (const auto& key : *keys) {
    const bool ours =
        key.starts_with(cabinetCredentialKey("")) || key.starts_with(deviceCredentialKey(""));
    if (ours && !live.count(key)) (void)store.Remove(key);
  }
}

// A bad file that cannot be moved aside stops the start: it must not be overwritten.
kit::Error CannotMoveAside(const std::string& path, const kit::Error& bad,
                           const kit::Error& rename) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  std::string what = "the bad state file cannot be moved aside";
  if (kit::IsCode(rename, std::errc::read_only_file_system)) {
    what = "the data folder " + folder + " is read-only, so " + what;
  } else if (kit::IsCode(rename, std::errc::permission_denied) ||
             kit::IsCode(rename, std::errc::operation_not_permitted)) {
    what = "the data folder " + folder + " is not writable, so " + what;
  }
  return kit::Error::Wrap(rename, what + " (" + bad.Message() + ")");
}

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

const kit::Error& ErrStateTooLarge = *new kit::Error(
    "список серверов слишком велик: файл состояния превысил бы 64 МБ и не прочитался бы при "
    "следующем запуске; изменение не сохранено, прежний список оставлен");

kit::Status CheckImportCount(size_t count) {
  if (count <= kMaxImportProfiles) return kit::Ok();
  return kit::Fail(
      kit::Errorf("слишком много серверов: {}, можно не больше {}; прежний список оставлен", count,
                  kMaxImportProfiles));
}

kit::Status CheckCabinetSubscriptionCount(size_t count) {
  if (count <= kMaxCabinetSubscriptions) return kit::Ok();
  return kit::Fail(
      kit::Errorf("в кабинете слишком много подписок: {}, можно не больше {}; ничего не добавлено",
                  count, kMaxCabinetSubscriptions));
}

std::string statePath(const std::string& dataDir) {
  if (dataDir.empty() || dataDir.back() == '/') return dataDir + "state.json";
  return dataDir + "/state.json";
}

State WithoutCredentials(const State& s, Credentials* out) {
  State clean = s;
  for (auto& c : clean.cabinet) {
    if (!c.refreshToken.empty() && out) out->cabinet.emplace(c.project, c.refreshToken);
    c.refreshToken.clear();
  }
  for (auto& p : clean.profiles) {
    if (p.qrvn) {
      if (!p.qrvn->deviceSecret.empty() && !p.qrvn->deviceId.empty() && out) {
        out->devices.emplace(p.qrvn->deviceId, p.qrvn->deviceSecret);
      }
      p.qrvn->deviceSecret.clear();
    }
    EditQrvnEntries(p.xrayJson, [&](Json& entry) {
      bool changed = false;
      const std::string id = EntryDeviceId(entry);
      for (auto it = entry.begin(); it != entry.end(); ++it) {
        if (!IsSecretKey(it.key())) continue;
        if (it.value().is_string() && it.value().get_ref<const std::string&>().empty()) continue;
        if (it.value().is_string() && !id.empty() && out) {
          out->devices.emplace(id, it.value().get<std::string>());
        }
        it.value() = "";
        changed = true;
      }
      return changed;
    });
  }
  return clean;
}

void FillCredentials(State& s, const Credentials& creds) {
  for (auto& c : s.cabinet) {
    if (!c.refreshToken.empty()) continue;
    if (auto it = creds.cabinet.find(c.project); it != creds.cabinet.end()) {
      c.refreshToken = it->second;
    }
  }
  for (auto& p : s.profiles) {
    if (p.qrvn && p.qrvn->deviceSecret.empty()) {
      if (auto it = creds.devices.find(p.qrvn->deviceId); it != creds.devices.end()) {
        p.qrvn->deviceSecret = it->second;
      }
    }
    EditQrvnEntries(p.xrayJson, [&](Json& entry) {
      auto it = creds.devices.find(EntryDeviceId(entry));
      if (it == creds.devices.end()) return false;
      bool changed = false;
      bool seen = false;
      for (auto e = entry.begin(); e != entry.end(); ++e) {
        if (!IsSecretKey(e.key())) continue;
        seen = true;
        if (e.value().is_string() && e.value().get_ref<const std::string&>().empty()) {
          e.value() = it->second;
          changed = true;
        }
      }
      if (!seen) {
        entry["deviceSecret"] = it->second;
        changed = true;
      }
      return changed;
    });
  }
}

kit::Status SaveState(const std::string& path, const State& s, CredentialStore* store,
                      int64_t max_size) {
  Credentials creds;
  State clean = WithoutCredentials(s, &creds);
  const std::string text = EncodeState(clean);
  if (static_cast<int64_t>(text.size()) > max_size) return kit::Fail(ErrStateTooLarge);
  if (store) SyncCredentialStore(s, creds, *store);
  const auto [dir, name] = kit::SplitFolder(path);
  KIT_ASSIGN_OR_RETURN(auto folder, kit::Folder::Open(dir));
  return WriteFileAtomic(folder, name, text);
}

kit::Result<OpenedState> OpenState(const std::string& path, CredentialStore* store,
                                   OpenOptions options) {
  OpenedState out;
  out.state = FreshState();
  std::string text;
  const auto [dir, name] = kit::SplitFolder(path);
  KIT_ASSIGN_OR_RETURN(auto folder, kit::Folder::Open(dir));
  auto read = ReadStateFile(folder, name, text, options.max_size);
  kit::Error bad;
  if (!read) {
    bad = read.error();
  } else if (*read == ReadOutcome::kRead) {
    if (auto st = DecodeState(text, out.state); !st) {
      bad = kit::Wrapf(st.error(), "decode {}", path);
    }
  }
  if (!bad.Empty()) {
    if (options.read_only) return kit::Fail(bad);
    auto moved = MoveAside(folder, name, options.unix_now ? options.unix_now : UnixSeconds());
    if (!moved) return kit::Fail(CannotMoveAside(path, bad, moved.error()));
    out.moved_aside = *moved;
    out.read_error = bad;
    out.state = FreshState();
  }
  if (store) FillFromStore(out.state, *store);
  migrateSettings(out.state);
  out.state.settings = normalizeSettings(out.state.settings);
  EnsureHWID(out.state);
  if (!options.read_only) out.saved = SaveState(path, out.state, store, options.max_size);
  return out;
}

}  // namespace app

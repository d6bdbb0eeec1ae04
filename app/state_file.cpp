/*
 * Loads and saves the application state as a JSON file while keeping credentials in a separate
 * store. Saving strips the secrets from a copy of the state, hands them to the store and then
 * replaces the file through a temporary one. Opening goes the other way: read, decode, fill in
 * secrets from the store, migrate, normalise and, unless read-only, save again. A file that cannot
 * be read or decoded is renamed and a fresh state takes over. Secrets occur in cabinet accounts,
 * in a profile's qrvn member and inside its xrayJson text, so stripping and filling both visit
 * these three places.
 */
#include "app/state_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>

#include "app/normalize.h"
#include "kit/json/json.h"
#include "kit/text/text.h"

namespace app {

namespace {

using kit::json::Json;

// Takes the error number as an argument because several callers run close or unlink first, and
// those may change errno.
kit::Error sysError(std::string op, const std::string& path, int err) {
  return kit::Error(op + " " + path, std::error_code(err, std::generic_category()));
}

// ---- the "qrvn" list inside a sidecar document ----

bool isSecretKey(std::string_view key) { return kit::text::EqualFoldAscii(key, "deviceSecret"); }
bool isDeviceIdKey(std::string_view key) { return kit::text::EqualFoldAscii(key, "deviceId"); }

// Calls fn(entry) for each object of the document's top-level "qrvn" list; the document is
// rewritten (compact, keys sorted, numbers as written) when fn reports a change. Documents that
// do not mention a device secret are left alone, so their text stays as it is.
template <class Fn>
void editQrvnEntries(std::string& xrayJson, Fn&& fn) {
  if (kit::text::ToLowerAscii(xrayJson).find("devicesecret") == std::string::npos) return;
  auto doc =
      kit::json::Read(kit::json::StripComments(xrayJson), {.strict = true, .keep_numbers = true});
  if (!doc || !doc->is_object()) return;
  auto list = doc->find("qrvn");
  if (list == doc->end() || !list->is_array()) return;
  bool changed = false;
  for (auto& entry : *list) {
    // fn is called before the flag is set and without regard to its value, so later entries are
    // still visited after a change.
    if (entry.is_object() && fn(entry)) changed = true;
  }
  if (changed) xrayJson = kit::json::Write(*doc);
}

// Takes the first key that matches without regard to case and holds a string. An empty result
// means that the entry has no usable identifier.
std::string entryDeviceId(const Json& entry) {
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (isDeviceIdKey(it.key()) && it.value().is_string()) return it.value().get<std::string>();
  }
  return {};
}

// ---- reading ----

enum class ReadOutcome { kRead, kMissing };

// A missing file is a normal outcome and not an error, which is how a first start is recognised.
// out is assigned only after the whole file was read, so a failure halfway leaves it untouched.
kit::Result<ReadOutcome> readFile(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadOutcome::kMissing;
    return kit::Fail(sysError("open", path, errno));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      close(fd);
      return kit::Fail(sysError("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  out = std::move(text);
  return ReadOutcome::kRead;
}

// Renames `path` to "<path>.bad-<unix>" without replacing an existing file (a second failure
// in the same second gets "-2", "-3", ...). Returns the new name.
kit::Result<std::string> moveAside(const std::string& path, int64_t unixNow) {
  const std::string base = path + ".bad-" + std::to_string(unixNow);
  for (int n = 1; n < 1000; ++n) {
    std::string target = n == 1 ? base : base + "-" + std::to_string(n);
    // The kernel checks and renames in one step, so an existing file is not replaced. EEXIST leads
    // to the next name: base, then base-2, base-3 and so on.
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return target;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return kit::Fail(sysError("rename", path, errno));
    // A file system without RENAME_NOREPLACE: check, then rename.
    struct stat st {};
    // lstat does not follow links, so even a link that points nowhere counts as a taken name.
    if (lstat(target.c_str(), &st) == 0) continue;
    if (rename(path.c_str(), target.c_str()) == 0) return target;
    return kit::Fail(sysError("rename", path, errno));
  }
  return kit::Fail(kit::Errorf("rename {}: no free name for the unreadable file", path));
}

// Reads the credentials the state lacks from the store.
void fillFromStore(State& s, CredentialStore& store) {
  Credentials creds;
  auto lookup = [&](const std::string& key, std::map<std::string, std::string>& into,
                    const std::string& name) {
    // Skips credentials without a name and those already fetched, for example when a profile and
    // its sidecar share a device.
    if (name.empty() || into.count(name)) return;
    // A failed lookup is treated like an absent one: the state still opens, with that credential
    // empty.
    if (auto v = store.Get(key); v && *v) into[name] = **v;
  };
  for (const auto& c : s.cabinet) {
    if (c.refreshToken.empty()) lookup(cabinetCredentialKey(c.project), creds.cabinet, c.project);
  }
  for (auto& p : s.profiles) {
    if (p.qrvn && p.qrvn->deviceSecret.empty()) {
      lookup(deviceCredentialKey(p.qrvn->deviceId), creds.devices, p.qrvn->deviceId);
    }
    // Used only to visit the entries. Returning false keeps the document's text as it is;
    // fillCredentials makes the change afterwards.
    editQrvnEntries(p.xrayJson, [&](Json& entry) {
      std::string id = entryDeviceId(entry);
      lookup(deviceCredentialKey(id), creds.devices, id);
      return false;
    });
  }
  fillCredentials(s, creds);
}

// ---- writing ----

kit::Status writeFileAtomic(const std::string& path, std::string_view text) {
  // The temporary file is in the same folder as the target, so the final rename stays within one
  // file system and swaps the file in a single step.
  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, so its target is not
  // truncated.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kit::Fail(sysError("open", tmp, errno));
  // For failures while fd is still open. It saves errno first, since close and unlink may change
  // it.
  auto fail = [&](const char* op) {
    int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return kit::Fail(sysError(op, tmp, err));
  };
  // An old temporary file keeps its mode through O_TRUNC: set it again.
  if (fchmod(fd, 0600) != 0) return fail("chmod");
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the data, so the loop goes on from done until all of it is out.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename. Otherwise a crash could leave the final name on a
  // file whose content was not yet stored.
  if (fsync(fd) != 0) return fail("sync");
  if (close(fd) != 0) {
    // fail is not used here because it would close the descriptor a second time.
    int err = errno;
    unlink(tmp.c_str());
    return kit::Fail(sysError("close", tmp, err));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return kit::Fail(sysError("rename", tmp, err));
  }
  return kit::Ok();
}

// Stores the current secrets, then removes entries that nothing in the state refers to any more.
void syncCredentialStore(const State& s, const Credentials& creds, CredentialStore& store) {
  // A value that cannot be stored stays in memory only; the file never holds it.
  for (const auto& [project, token] : creds.cabinet) {
    (void)store.Set(cabinetCredentialKey(project), token);
  }
  for (const auto& [id, secret] : creds.devices) {
    (void)store.Set(deviceCredentialKey(id), secret);
  }
  std::set<std::string> live;
  // Taken from the state and not from creds: an account whose token is empty in memory still keeps
  // its store entry.
  for (const auto& c : s.cabinet) live.insert(cabinetCredentialKey(c.project));
  for (const auto& p : s.profiles) {
    if (p.qrvn && !p.qrvn->deviceId.empty()) live.insert(deviceCredentialKey(p.qrvn->deviceId));
  }
  // Adds devices whose secret was found only in a sidecar document.
  for (const auto& [id, secret] : creds.devices) live.insert(deviceCredentialKey(id));
  auto keys = store.Keys();
  if (!keys) return;
  // An empty name yields the bare key prefix, so entries that carry neither prefix are left alone.
  for (const auto& key : *keys) {
    const bool ours =
        key.starts_with(cabinetCredentialKey("")) || key.starts_with(deviceCredentialKey(""));
    if (ours && !live.count(key)) (void)store.Remove(key);
  }
}

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// "/d" and "/d/" both give "/d/state.json", and an empty folder gives the relative "state.json".
std::string statePath(const std::string& dataDir) {
  if (dataDir.empty() || dataDir.back() == '/') return dataDir + "state.json";
  return dataDir + "/state.json";
}

// Works on a copy, so the caller keeps its secrets. With out null they are stripped without being
// collected. emplace keeps the first value for a name, so a profile's own qrvn secret wins over
// one in its sidecar for the same device.
State withoutCredentials(const State& s, Credentials* out) {
  State clean = s;
  for (auto& c : clean.cabinet) {
    if (!c.refreshToken.empty() && out) out->cabinet.emplace(c.project, c.refreshToken);
    c.refreshToken.clear();
  }
  for (auto& p : clean.profiles) {
    if (p.qrvn) {
      // A secret without a device identifier has no key to be stored under. It is not collected,
      // but it is still cleared.
      if (!p.qrvn->deviceSecret.empty() && !p.qrvn->deviceId.empty() && out) {
        out->devices.emplace(p.qrvn->deviceId, p.qrvn->deviceSecret);
      }
      p.qrvn->deviceSecret.clear();
    }
    editQrvnEntries(p.xrayJson, [&](Json& entry) {
      bool changed = false;
      const std::string id = entryDeviceId(entry);
      for (auto it = entry.begin(); it != entry.end(); ++it) {
        if (!isSecretKey(it.key())) continue;
        // An already empty secret counts as no change, which spares the document a needless
        // rewrite.
        if (it.value().is_string() && it.value().get_ref<const std::string&>().empty()) continue;
        if (it.value().is_string() && !id.empty() && out) {
          out->devices.emplace(id, it.value().get<std::string>());
        }
        // The key stays with an empty string, which fillCredentials later recognises as a gap.
        // Values that are not strings are blanked too.
        it.value() = "";
        changed = true;
      }
      return changed;
    });
  }
  return clean;
}

// Fills gaps only: a secret already present in the state is kept, even if creds holds a different
// one.
void fillCredentials(State& s, const Credentials& creds) {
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
    editQrvnEntries(p.xrayJson, [&](Json& entry) {
      auto it = creds.devices.find(entryDeviceId(entry));
      if (it == creds.devices.end()) return false;
      bool changed = false;
      bool seen = false;
      for (auto e = entry.begin(); e != entry.end(); ++e) {
        if (!isSecretKey(e.key())) continue;
        seen = true;
        if (e.value().is_string() && e.value().get_ref<const std::string&>().empty()) {
          e.value() = it->second;
          changed = true;
        }
      }
      // Adds the key when the entry has none in any spelling. One that is there with a non-empty
      // value sets seen and is left alone.
      if (!seen) {
        entry["deviceSecret"] = it->second;
        changed = true;
      }
      return changed;
    });
  }
}

kit::Status saveState(const std::string& path, const State& s, CredentialStore* store) {
  Credentials creds;
  State clean = withoutCredentials(s, &creds);
  // The store comes first, so a stop between the two steps leaves the old file in place and not a
  // stripped file whose secrets were not yet stored.
  if (store) syncCredentialStore(s, creds, *store);
  return writeFileAtomic(path, encodeState(clean));
}

kit::Result<OpenedState> openState(const std::string& path, CredentialStore* store,
                                   OpenOptions options) {
  OpenedState out;
  out.state = freshState();
  std::string text;
  auto read = readFile(path, text);
  // Stays empty for a missing file too, so that case goes on with the fresh state and nothing is
  // moved.
  kit::Error bad;
  if (!read) {
    bad = read.error();
  } else if (*read == ReadOutcome::kRead) {
    if (auto st = decodeState(text, out.state); !st)
      bad = kit::Wrapf(st.error(), "decode {}", path);
  }
  if (!bad.Empty()) {
    // Read-only callers get the error before anything is renamed.
    if (options.readOnly) return kit::Fail(bad);
    // If the rename fails, the function returns here, so the save below cannot overwrite the bad
    // file. A unixNow of 0 selects the system clock.
    KIT_ASSIGN_OR_RETURN(out.movedAside,
                         moveAside(path, options.unixNow ? options.unixNow : unixSeconds()));
    out.readError = bad;
    out.state = freshState();
  }
  if (store) fillFromStore(out.state, *store);
  // Migration sees the settings as they were stored. Normalising follows and so also covers the
  // values that migration has set.
  migrateSettings(out.state);
  out.state.settings = normalizeSettings(out.state.settings);
  ensureHWID(out.state);
  // A failed save does not fail the opening: the caller gets a usable state and finds the outcome
  // in saved.
  if (!options.readOnly) out.saved = saveState(path, out.state, store);
  return out;
}

}  // namespace app

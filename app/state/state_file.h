// "state.json" on disk: reading at start (a file that cannot be read or decoded is moved
// aside, never overwritten), writing through a temporary file and a rename with mode 0600, and
// keeping the credentials in the credential store instead of the file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "app/state/credentials.h"
#include "app/state/state.h"
#include "kit/base/error.h"

namespace app {

// "state.json" inside the data directory.
std::string statePath(const std::string& dataDir);

// The credentials held by a state: cabinet project to refresh token, device identifier to
// device secret.
struct Credentials {
  std::map<std::string, std::string> cabinet;
  std::map<std::string, std::string> devices;
};

// A copy of the state without credentials: refresh tokens cleared, every device secret (the
// profile's own-protocol parameters and the entries of the "qrvn" list inside its sidecar
// document) empty. The removed values go to `out` when given.
State WithoutCredentials(const State& s, Credentials* out = nullptr);

// Fills empty refresh tokens and device secrets from `creds`.
void FillCredentials(State& s, const Credentials& creds);

// The largest "state.json" that is read; a longer file is treated as unreadable.
inline constexpr int64_t kMaxStateFileSize = 64 << 20;

// The most servers one import or one subscription may bring: far beyond any real list, and
// small enough that a few such lists still fit in kMaxStateFileSize.
inline constexpr size_t kMaxImportProfiles = 10000;

// The error of a state whose file would pass kMaxStateFileSize (recognise it with kit::Is):
// such a file would not be read back, so it is never written.
extern const kit::Error& ErrStateTooLarge;

// The error for an import or a subscription of `count` servers when that passes
// kMaxImportProfiles; no error otherwise.
kit::Status CheckImportCount(size_t count);

// The most subscriptions one account cabinet reply may add. A customer pays for each one: a
// person holds a few, a family or a reseller account one per member or customer, some tens. 300
// lies well above any real account and still bounds what one reply can make the program do:
// every subscription is fetched in turn (each exchange may take 20 s) and may bring up to
// kMaxImportProfiles servers. A longer list adds nothing at all, rather than an arbitrary part.
inline constexpr size_t kMaxCabinetSubscriptions = 300;

// The error for a cabinet reply that lists `count` subscriptions when that passes
// kMaxCabinetSubscriptions; no error otherwise. Such a reply adds nothing.
kit::Status CheckCabinetSubscriptionCount(size_t count);

// Writes the state: credentials into the store (one that cannot be stored stays in memory
// only; entries for accounts and devices no longer in the state are removed), then the file
// without them into "<path>.tmp" (mode 0600), which replaces `path` by rename. A state whose
// file would pass kMaxStateFileSize is refused with ErrStateTooLarge before anything is
// written (`max_size` stands for kMaxStateFileSize in tests). A failed step returns its error
// (with the system's reason) and leaves the previous file in place.
kit::Status SaveState(const std::string& path, const State& s, CredentialStore* store,
                      int64_t max_size = kMaxStateFileSize);

struct OpenOptions {
  bool read_only = false;                // the self-check: never rename or write the file
  int64_t unix_now = 0;                  // names a file moved aside; 0 means the current time
  int64_t max_size = kMaxStateFileSize;  // the largest file read and written
};

struct OpenedState {
  State state;
  std::string moved_aside;  // where an unreadable file was moved ("" when none)
  kit::Error read_error;    // why it was moved aside
  kit::Status saved;        // the result of the start-up write
};

// The start-up sequence over "state.json": a fresh state, the file read into it (a missing file
// is no error), credentials filled from the store, the settings migrated and normalised, the
// install identifier ensured, the file written. Only a regular file of at most `max_size`
// bytes is read, reached from the folder's descriptor; anything else there (a symbolic link,
// which is never followed: in a folder of another user it could name root's files; a
// device, a FIFO, a directory), a file that cannot be read or one that does not decode is
// renamed to "<path>.bad-<unix time>" first and the state starts fresh; when it cannot be
// moved, the call fails and says why. With `read_only` such a file is an error and nothing is
// written.
kit::Result<OpenedState> OpenState(const std::string& path, CredentialStore* store,
                                   OpenOptions options = {});

}  // namespace app

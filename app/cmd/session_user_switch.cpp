/*
 * Settles which user the process runs as. A plain user's start only trims capabilities; with root
 * involved, the data folder helps to find the desktop user, then the identity changes, and the
 * environment last.
 */
#include "app/cmd/session_user_switch.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/cli.h"
#include "app/state/datadir.h"
#include "kit/base/privileges.h"
#include "kit/base/session_user.h"

namespace app::cmd {

namespace {

// The data folder the command line and the environment name, as root sees them; empty when
// they name none.
std::string StartingDataDir(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const ParsedFlags parsed = parseFlags(args);
  // Main parses the same arguments again and prints the message, so a bad command line just names
  // no folder here.
  if (parsed.status != 0) return {};
  std::error_code ec;
  const std::filesystem::path start = std::filesystem::current_path(ec);
  auto dir =
      ResolveDataDir(parsed.flags.data, ec ? std::string() : start.string(), ProcessDirEnv());
  return dir ? *dir : std::string();
}

}  // namespace

kit::Status BecomeSessionUser(int argc, char** argv) {
  // Either id being 0 counts as root: real 1000 with effective 0 goes on to the user search.
  if (::getuid() != 0 && ::geteuid() != 0) return kit::KeepOnlyNetworkCaps();
  const kit::SessionUser user = kit::FindSessionUser(StartingDataDir(argc, argv));
  if (!user.switch_user) return kit::Ok();
  if (auto st = kit::BecomeUser(user); !st) {
    return kit::Fail(kit::Error::Wrap(st.error(), "become uid " + std::to_string(user.uid)));
  }
  kit::ApplyEnvironment(kit::UserEnvironment(
      user,
      [](const char* name) -> std::optional<std::string> {
        // An unset variable gives nullopt, a set but empty one an empty string.
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
      },
      kit::OwnFolder));
  return kit::Ok();
}

}  // namespace app::cmd

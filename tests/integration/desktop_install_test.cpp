// `make install` and `make uninstall`: the program, its desktop entry and icon land where the
// entry says, and an install into a home makes the entry the handler of qrvn:// links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `script` with sh, its output on the terminal the result holds; the exit status first.
std::pair<int, std::string> Shell(const std::string& script) {
  qv::testing::Program p("sh", {"-c", "exec 1>&2; " + script});
  const int status = p.Wait(120s);
  return {status, p.Terminal()};
}

// Single-quoted for sh (the paths are the test's own).
std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::string Make(const std::string& target, const std::string& args) {
  return "make -s -C " + Quote(QV_SOURCE_DIR) + " " + target + " BIN=" + Quote(QV_QUORVANTA_BIN) +
         " " + args;
}

std::map<std::string, std::string> ReadEntry(const fs::path& path) {
  std::map<std::string, std::string> keys;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto eq = line.find('='); eq != std::string::npos) {
      keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return keys;
}

bool Executable(const fs::path& p) { return ::access(p.c_str(), X_OK) == 0; }

TEST(DesktopInstallTest, StagedInstallPutsTheFilesWhereTheEntrySays) {
  auto tmp = qv::testing::TempDir::Create("qv-desktop");
  ASSERT_TRUE(tmp);
  const fs::path stage = tmp->Path() / "stage";
  const std::string vars = "DESTDIR=" + Quote(stage.string()) + " PREFIX=/opt/qv";
  auto [status, out] = Shell(Make("install", vars));
  ASSERT_EQ(status, 0) << out;

  const fs::path entry = stage / "opt/qv/share/applications/quorvanta.desktop";
  auto [valid, why] = Shell("desktop-file-validate " + Quote(entry.string()));
  EXPECT_EQ(valid, 0) << why;
  auto keys = ReadEntry(entry);
  EXPECT_EQ(keys["MimeType"], "x-scheme-handler/qrvn;");
  const std::string exec = keys["Exec"];
  ASSERT_EQ(exec, "/opt/qv/bin/quorvanta %u");
  EXPECT_TRUE(Executable(stage.string() + exec.substr(0, exec.find(' '))));
  EXPECT_TRUE(
      fs::exists(stage / "opt/qv/share/icons/hicolor/256x256/apps" / (keys["Icon"] + ".png")));
  // A staged install registers nothing.
  EXPECT_FALSE(fs::exists(stage / "opt/qv/share/applications/mimeinfo.cache"));

  std::tie(status, out) = Shell(Make("uninstall", vars));
  ASSERT_EQ(status, 0) << out;
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(stage / "opt/qv/bin/quorvanta"));
  EXPECT_FALSE(fs::exists(stage / "opt/qv/share/icons/hicolor/256x256/apps/quorvanta.png"));
}

// CAPS=1 grants the installed program the two network capabilities that "tun" mode needs, and
// nothing else; without it the program has none. Uninstalling removes the grant with the file.
TEST(DesktopInstallTest, CapsGrantsTheTwoNetworkCapabilities) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, as setcap does";
  if (::access("/usr/sbin/getcap", X_OK) != 0) GTEST_SKIP() << "needs getcap (libcap2-bin)";
  auto tmp = qv::testing::TempDir::Create("qv-desktop");
  ASSERT_TRUE(tmp);
  const fs::path stage = tmp->Path() / "stage";
  const std::string program = (stage / "opt/qv/bin/quorvanta").string();
  for (const auto& [caps, want] :
       {std::pair<std::string, std::string>{"CAPS=1", program + " cap_net_admin,cap_net_raw=ep\n"},
        {"", ""}}) {
    SCOPED_TRACE(caps);
    const std::string vars = "DESTDIR=" + Quote(stage.string()) + " PREFIX=/opt/qv " + caps;
    auto [status, out] = Shell(Make("install", vars));
    ASSERT_EQ(status, 0) << out;
    std::tie(status, out) = Shell("/usr/sbin/getcap " + Quote(program));
    EXPECT_EQ(out, want);
    std::tie(status, out) = Shell(Make("uninstall", vars));
    ASSERT_EQ(status, 0) << out;
    EXPECT_FALSE(fs::exists(program));
  }
}

TEST(DesktopInstallTest, InstallIntoAHomeHandlesQrvnLinks) {
  auto tmp = qv::testing::TempDir::Create("qv-desktop");
  ASSERT_TRUE(tmp);
  const std::string home = (tmp->Path() / "home").string();
  // Only the test home counts: no system entries, no desktop-specific lookup.
  const std::string env =
      "env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CURRENT_DESKTOP HOME=" + Quote(home) +
      " XDG_DATA_DIRS=" + Quote(home + "/none") + " XDG_CONFIG_DIRS=" + Quote(home + "/none") + " ";
  const std::string query = env + "xdg-mime query default x-scheme-handler/qrvn";
  const std::string prefix = "PREFIX=" + Quote(home + "/.local");

  auto [status, out] = Shell(env + Make("install", prefix));
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(Executable(home + "/.local/bin/quorvanta"));
  std::tie(status, out) = Shell(query);
  EXPECT_EQ(out, "quorvanta.desktop\n");

  std::tie(status, out) = Shell(env + Make("uninstall", prefix));
  ASSERT_EQ(status, 0) << out;
  EXPECT_FALSE(fs::exists(home + "/.local/share/applications/quorvanta.desktop"));
  std::tie(status, out) = Shell(query);
  EXPECT_EQ(out, "");
}

// `make install` and `make run` build the program and nothing else: the release tests and
// benchmarks take far longer to build than the program, and nobody installing it needs them.
TEST(DesktopInstallTest, InstallAndRunBuildOnlyTheProgram) {
  for (const std::string target : {"install DESTDIR=/nonexistent", "run"}) {
    auto [status, out] =
        Shell("make -n -C " + Quote(QV_SOURCE_DIR) + " " + target + " | grep 'cmake --build'");
    ASSERT_EQ(status, 0) << target << ": " << out;
    std::istringstream lines(out);
    std::string line;
    int builds = 0;
    while (std::getline(lines, line)) {
      ++builds;
      EXPECT_NE(line.find("--preset release --target quorvanta"), std::string::npos)
          << target << " builds more than the program: " << line;
    }
    EXPECT_EQ(builds, 1) << target << ": " << out;
  }
}

}  // namespace

// The program started as root (as "tun" mode may be) with a data folder and web engine folders
// that another local user owns: that user has planted a link at every name the program writes,
// each pointing at root's files and folders. The program becomes that user before it reads
// anything, so the kernel checks every path as the user; besides, it refuses links inside its
// folders and says so. Nothing of root's changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::ReadFile;

// The folder's owner: a user without a password entry, only its number matters.
constexpr uid_t kUser = 4242;

struct Entry {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string content;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << std::oct << e.mode << std::dec << " " << e.uid << ":" << e.gid << " \"" << e.content
            << "\"";
}

// Every entry below `top` (and `top` itself): mode, owner and content.
std::map<std::string, Entry> Snapshot(const fs::path& top) {
  std::map<std::string, Entry> out;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    out[p.string()] = {st.st_mode, st.st_uid, st.st_gid,
                       S_ISREG(st.st_mode) ? ReadFile(p) : std::string()};
  };
  add(top);
  for (const auto& e : fs::recursive_directory_iterator(top)) add(e.path());
  return out;
}

class HostileDataFolderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = std::make_unique<qv::testing::ProgramDisplay>(QV_LSAN_SUPPRESSIONS);
  }
  static void TearDownTestSuite() { display_.reset(); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, as the program's \"tun\" mode does";
    if (display_->Display().empty()) GTEST_SKIP() << "Xvfb is not available";
    const std::string instance = "hostile-" + std::to_string(::getpid());
    ::setenv("QUORVANTA_INSTANCE", instance.c_str(), 1);
    dir_.emplace(*qv::testing::TempDir::Create("qv-hostile"));
    ASSERT_EQ(::chmod(dir_->Path().c_str(), 0755), 0);
    // Root's own files and folders, with modes the program's rules would change.
    outside_ = dir_->Path() / "roots";
    for (const char* f : {"", "/folder", "/folder/inner", "/engine-data", "/engine-cache"}) {
      fs::create_directories(outside_.string() + f);
      ::chmod((outside_.string() + f).c_str(), 0755);
    }
    for (const char* f : {"state", "tmp", "lock", "log", "folder/file", "engine-data/storage"}) {
      std::ofstream(outside_ / f) << "root's " << f << "\n";
      ::chmod((outside_ / f).c_str(), 0644);
    }
    home_ = dir_->Path() / "home";
    data_ = home_ / "data";
  }

  // The user's folder with the program's folders in it, all the user's.
  void MakeUsersFolders() {
    for (const auto& p :
         {home_, data_, data_ / "cache", data_ / "assets", home_ / "share", home_ / "cachehome"}) {
      fs::create_directories(p);
      ::chmod(p.c_str(), 0755);
      ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
    }
  }

  // A link of the user's at `at`, to `to`.
  void UsersLink(const fs::path& to, const fs::path& at) {
    fs::remove_all(at);
    fs::create_symlink(to, at);
    ASSERT_EQ(::lchown(at.c_str(), kUser, kUser), 0);
  }

  std::unique_ptr<qv::testing::Program> Start() {
    const std::string share = (home_ / "share").string();
    const std::string cache = (home_ / "cachehome").string();
    return std::make_unique<qv::testing::Program>(
        qv::testing::ProgramUnderTest(QV_QUORVANTA_BIN),
        std::vector<std::string>{"--data", data_.string()}, [share, cache] {
          return ::setenv("XDG_DATA_HOME", share.c_str(), 1) == 0 &&
                 ::setenv("XDG_CACHE_HOME", cache.c_str(), 1) == 0;
        });
  }

  static inline std::unique_ptr<qv::testing::ProgramDisplay> display_;
  std::optional<qv::testing::TempDir> dir_;
  fs::path outside_, home_, data_;
};

// The web engine's page process: the window is up and its engine at work.
bool HasWebProcess(pid_t parent) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string stat = ReadFile(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("WebKitWebProces") == std::string::npos) continue;
    // "pid (comm) state ppid ..."
    if (std::stol(stat.substr(close + 4)) == parent) return true;
  }
  return false;
}

// Links at every file and folder the program writes while it runs: it starts, refuses each one
// inside its data folder and says so; the web engine, running as the user, cannot write where
// the user's links to root's folders lead; root's files and folders keep their mode, owner and
// content.
TEST_F(HostileDataFolderTest, LinksAtEveryNameTheProgramWritesAreRefused) {
  MakeUsersFolders();
  UsersLink(outside_ / "state", data_ / "state.json");
  UsersLink(outside_ / "tmp", data_ / "state.json.tmp");
  UsersLink(outside_ / "log", data_ / "cache" / "quorvanta.log");
  UsersLink(outside_ / "folder", data_ / "cache" / "no_backup");
  UsersLink(outside_ / "engine-data", home_ / "share" / "quorvanta");
  UsersLink(outside_ / "engine-cache", home_ / "cachehome" / "quorvanta");
  const auto before = Snapshot(outside_);

  auto p = Start();
  // Started: the fresh state (the link moved aside) is written.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  auto started = [&] {
    struct stat st {};
    return ::lstat((data_ / "state.json").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ReadFile(data_ / "state.json").find("\"deviceId\"") != std::string::npos;
  };
  while (std::chrono::steady_clock::now() < limit && p->Running() &&
         !(started() && HasWebProcess(p->Pid()))) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(started()) << p->Terminal();
  EXPECT_TRUE(HasWebProcess(p->Pid())) << p->Terminal();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(30s), 0) << p->Terminal();

  EXPECT_EQ(Snapshot(outside_), before);
  const std::string said = p->Terminal();
  for (const std::string& refused : {
           (data_ / "cache" / "quorvanta.log").string() + " is a symbolic link: refused",
           (data_ / "state.json").string() + " is a symbolic link: refused",
           (data_ / "cache" / "no_backup").string() + " is a symbolic link: refused",
       }) {
    EXPECT_NE(said.find(refused), std::string::npos) << refused << "\n" << said;
  }
  // The log, refused, went to the terminal.
  EXPECT_NE(said.find("error open log"), std::string::npos) << said;
  // What the program wrote in the user's folder is the user's.
  for (const auto& f : {data_ / "state.json", data_ / "quorvanta.lock"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(f.c_str(), &st), 0) << f;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
    EXPECT_EQ(st.st_uid, kUser) << f;
  }
}

// A link in place of a folder or file the program cannot start without: it stops, says why,
// and has changed nothing of root's.
TEST_F(HostileDataFolderTest, LinksAtTheFoldersAndTheLockStopTheStart) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string said;
  };
  const Case cases[] = {
      {"the data folder",
       [&] {
         fs::remove_all(data_);
         UsersLink(outside_ / "folder", data_);
       },
       data_.string() + ": a symbolic link of user 4242 leads to a folder of user 0"},
      {"the cache folder", [&] { UsersLink(outside_ / "folder", data_ / "cache"); },
       (data_ / "cache").string() + " is a symbolic link: refused"},
      {"the assets folder", [&] { UsersLink(outside_ / "folder", data_ / "assets"); },
       (data_ / "assets").string() + " is a symbolic link: refused"},
      {"the lock file", [&] { UsersLink(outside_ / "lock", data_ / "quorvanta.lock"); },
       (data_ / "quorvanta.lock").string() + " is a symbolic link: refused"},
      {"the lock file, a second name of root's file",
       [&] { fs::create_hard_link(outside_ / "lock", data_ / "quorvanta.lock"); },
       (data_ / "quorvanta.lock").string() + " has another name (a hard link): refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    MakeUsersFolders();
    c.plant();
    const auto before = Snapshot(outside_);
    auto p = Start();
    EXPECT_EQ(p->Wait(60s), 1) << p->Terminal();
    EXPECT_NE(p->Terminal().find(c.said), std::string::npos) << p->Terminal();
    EXPECT_EQ(Snapshot(outside_), before);
  }
}

}  // namespace

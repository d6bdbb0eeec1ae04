#include "pelorix/protocol/tor/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace pelorix::protocol::tor {
namespace {

namespace fs = std::filesystem;

// Tor's temporary folder goes only where nobody else can swap a folder made there for a link:
// a folder of this user that only it may write, or root's sticky folder; anything else (a
// folder others may write, another user's folder, a link, a relative path) is passed over.
TEST(PrivateTempBaseTest, TakesTheFirstFolderNobodyElseCanSwap) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make folders of another user";
  auto tmp = qv::testing::TempDir::Create("qv-tor-base");
  ASSERT_TRUE(tmp);
  const fs::path d = tmp->Path();
  auto folder = [&](const char* name, mode_t mode, uid_t uid) {
    const fs::path p = d / name;
    fs::create_directories(p);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_EQ(::chown(p.c_str(), uid, uid), 0);
    return p.string();
  };
  const std::string own = folder("own", 0700, 0);
  const std::string open = folder("open", 0777, 0);
  const std::string sticky = folder("sticky", 01777, 0);
  const std::string others = folder("others", 0700, 65534);
  const std::string others_open = folder("others-open", 0777, 65534);
  const std::string link = (d / "link").string();
  fs::create_directory_symlink(own, link);
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::string want;
  };
  const Case cases[] = {
      {"own private folder", {own, "/tmp"}, own},
      {"open to all, without the sticky bit", {open, sticky}, sticky},
      {"another user's folder", {others, own}, own},
      {"another user's folder open to all", {others_open, own}, own},
      {"a link to a good folder", {link, sticky}, sticky},
      {"relative and empty", {"own", "", sticky}, sticky},
      {"none fits", {open, others}, "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrivateTempBase(c.candidates), c.want);
  }
}

}  // namespace
}  // namespace pelorix::protocol::tor

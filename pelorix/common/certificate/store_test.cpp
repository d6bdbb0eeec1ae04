/*
 * Builds stores from certificates made on the spot with the openssl program and checks how many
 * certificates each pool holds, which options are refused and with what message, and how a started
 * store reacts when a listed file changes. The fixture makes two distinct certificates in a
 * temporary folder before each test, and Make turns options into a store. The reload test rewrites
 * its file and waits for the background reload, through the pool's count on success and through
 * captured log text on failure.
 */
#include "pelorix/common/certificate/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/command.h"
#include "tests/support/temp_dir.h"

namespace pelorix::common::certificate {
namespace {

using qv::testing::RunChecked;
using qv::testing::TempDir;

// A self-signed certificate (and its key) made by the openssl program.
struct TestCert {
  std::string cert, key;
};

// Leaves name.key and name.pem in the folder and also returns their text, so a test can use a
// certificate by path or inline. With -nodes the key is unencrypted and openssl asks for no
// passphrase.
TestCert MakeCert(const TempDir& dir, const std::string& name) {
  auto r = RunChecked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                       "/CN=" + name, "-keyout", dir / (name + ".key"), "-out",
                       dir / (name + ".pem")});
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  std::ifstream c(dir / (name + ".pem")), k(dir / (name + ".key"));
  std::stringstream cs, ks;
  cs << c.rdbuf();
  ks << k.rdbuf();
  return {cs.str(), ks.str()};
}

// Log text gathered from whichever thread writes it: mu guards text, and cv wakes a test that
// waits for a message.
struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
};

// The writer shares ownership of lines, so the buffer lives as long as the writer can be called.
// Colour is off so that a message can be found as plain text.
log::ContextLoggerPtr CapturingLogger(std::shared_ptr<Lines> lines) {
  auto f = log::New({.log = {.disable_color = true}, .default_writer = [lines](std::string_view l) {
                       std::lock_guard lock(lines->mu);
                       lines->text.append(l);
                       lines->cv.notify_all();
                     }});
  return (*f)->NewLogger("certificate");
}

kit::Result<std::shared_ptr<Store>> Make(option::CertificateOptions o,
                                         log::ContextLoggerPtr logger = nullptr) {
  if (!logger) logger = CapturingLogger(std::make_shared<Lines>());
  return Store::New(kit::async::Context::Background(), logger, o);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Create("cert-store");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    a_ = MakeCert(*dir_, "a");
    b_ = MakeCert(*dir_, "b");
  }
  std::optional<TempDir> dir_;
  TestCert a_, b_;
};

TEST_F(StoreTest, BaseSetsAndAdditions) {
  {
    option::CertificateOptions o;
    o.store = "none";
    auto s = Make(o);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(CertificateCount((*s)->Pool().get()), 0u);
  }
  const size_t builtin = MozillaRoots().size();
  ASSERT_GT(builtin, 100u) << "the Mozilla roots are read from " << kMozillaRootsDir;
  {
    option::CertificateOptions o;
    o.store = "mozilla";
    o.certificate = {a_.cert};
    auto s = Make(o);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(CertificateCount((*s)->Pool().get()), builtin + 1);
    // The list is shared by the whole process, so adding a certificate to one pool must not
    // lengthen it.
    EXPECT_EQ(MozillaRoots().size(), builtin);
  }
  {
    option::CertificateOptions o;
    o.store = "none";
    o.certificate_path = {*dir_ / "a.pem"};
    o.certificate = {b_.cert};
    auto s = Make(o);
    ASSERT_TRUE(s);
    EXPECT_EQ(CertificateCount((*s)->Pool().get()), 2u);
  }
}

TEST_F(StoreTest, ConstructionErrors) {
  ASSERT_EQ(mkdir((*dir_ / "locked").c_str(), 0000), 0);
  // Well-formed PEM that holds a key and no certificate, which is refused when listed as a
  // certificate file.
  ASSERT_TRUE(dir_->WriteFile("key-only.pem", a_.key));
  struct Case {
    std::function<void(option::CertificateOptions&)> set;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {[](auto& o) { o.store = "System"; }, "unknown certificate store: System"},
      {[](auto& o) { o.certificate = {"not a certificate"}; },
       "initializing certificate store: invalid certificate PEM strings"},
      {[&](auto& o) { o.certificate_path = {*dir_ / "key-only.pem"}; },
       "initializing certificate store: invalid certificate PEM file: " + (*dir_ / "key-only.pem")},
      {[&](auto& o) { o.certificate_directory_path = {*dir_ / "absent"}; }, ""},
  };
  for (const auto& c : cases) {
    option::CertificateOptions o;
    // Set before the case's own change, so that a case can override it, as the first one does.
    o.store = "none";
    c.set(o);
    auto s = Make(o);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
    }
  }
  // Root reads any folder; the permission case only holds for other users.
  if (geteuid() != 0) {
    option::CertificateOptions o;
    o.certificate_directory_path = {*dir_ / "locked"};
    auto s = Make(o);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Message().find("invalid certificate directory: " + (*dir_ / "locked")),
              std::string::npos);
  }
  chmod((*dir_ / "locked").c_str(), 0700);
}

TEST_F(StoreTest, FolderReadsEachCertificateOnceThroughItsFile) {
  ASSERT_TRUE(dir_->WriteFile("roots/a.pem", a_.cert));
  ASSERT_TRUE(dir_->WriteFile("roots/notes.txt", "no certificate here"));
  // The link's target is a bare sibling name, so the certificate is expected through a.pem alone.
  // The text file and the subfolder add nothing and cause no error.
  std::filesystem::create_symlink("a.pem", *dir_ / "roots/alias.pem");
  std::filesystem::create_directory(*dir_ / "roots/sub");
  option::CertificateOptions o;
  o.store = "none";
  o.certificate_directory_path = {*dir_ / "roots"};
  auto s = Make(o);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(CertificateCount((*s)->Pool().get()), 1u);
  ASSERT_TRUE(dir_->WriteFile("other/b.pem", b_.cert));
  std::filesystem::create_symlink(*dir_ / "roots/a.pem", *dir_ / "other/far.pem");
  o.certificate_directory_path = {*dir_ / "other"};
  auto t = Make(o);
  ASSERT_TRUE(t);
  EXPECT_EQ(CertificateCount((*t)->Pool().get()), 2u);  // a link with a path is followed
}

TEST_F(StoreTest, WatchedFileReloadsAndABrokenRewriteKeepsTheOldPool) {
  ASSERT_TRUE(dir_->WriteFile("watched.pem", a_.cert));
  auto lines = std::make_shared<Lines>();
  option::CertificateOptions o;
  o.store = "none";
  o.certificate_path = {*dir_ / "watched.pem"};
  auto s = Make(o, CapturingLogger(lines));
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start(adapter::StartStage::kStart));
  auto first = (*s)->Pool();
  EXPECT_EQ(CertificateCount(first.get()), 1u);

  ASSERT_TRUE(dir_->WriteFile("watched.pem", a_.cert + b_.cert));
  // The reload runs on another thread, so the pool is polled: up to 500 waits of 20 ms, about 10
  // seconds.
  for (int i = 0; i < 500 && CertificateCount((*s)->Pool().get()) != 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(CertificateCount((*s)->Pool().get()), 2u);
  EXPECT_EQ(CertificateCount(first.get()), 1u);  // a published pool never changes

  ASSERT_TRUE(dir_->WriteFile("watched.pem", "broken"));
  {
    // The count is 2 both before and after a failed reload, so it cannot show that one took place;
    // the log message does. The predicate is tested before sleeping, so a message already written
    // is not missed.
    std::unique_lock lock(lines->mu);
    ASSERT_TRUE(lines->cv.wait_for(lock, std::chrono::seconds(30), [&] {
      return lines->text.find("reload certificates: invalid certificate PEM file") !=
             std::string::npos;
    }));
  }
  EXPECT_EQ(CertificateCount((*s)->Pool().get()), 2u);
  ASSERT_TRUE((*s)->Close());
}

}  // namespace
}  // namespace pelorix::common::certificate

/*
 * Runs the opening and saving of a state file against a real directory on disk. The fixture gives
 * a test its own temporary folder and an in-memory credential store, and both live through that
 * test, so a second OpenState can show what survived the first. Tests write raw text or odd file
 * types at path_, open or save, then compare the state in memory, the bytes on disk and the store.
 * Two checks at the end need no fixture and pin the limits on imported profiles and cabinet
 * subscriptions.
 */
#include "app/state/state_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/core/test_util.h"
#include "kit/json/json.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture object for each test, so the folder and store_ start empty. Within
// one test they are shared by every open and save, including the rounds of a table-driven loop.
class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // dir_ can be copied from it only after the call.
    char tmpl[] = "/tmp/qv-state-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = statePath(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary that closes at the end of the statement, so the text has reached the
  // file before the next call opens it. Existing content is truncated.
  void writeFile(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  // A file that cannot be opened reads as an empty string, so checks that matter compare with
  // non-empty text or test for existence separately.
  std::string readFile(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Dereferences the parse result unchecked: call it only where the file must hold valid JSON.
  kit::json::Json fileJson() const { return *kit::json::Read(readFile(path_)); }
  // Uses EXPECT because ASSERT needs a function returning void. The mask keeps the permission bits
  // and drops the file type.
  mode_t fileMode() const {
    struct stat st {};
    EXPECT_EQ(stat(path_.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  // directory_iterator gives no fixed order, so the names are sorted before they are compared with
  // an expected list.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_, path_;
  MemoryCredentialStore store_;
};

TEST_F(StateFileTest, FirstStartWritesAFreshState) {
  auto opened = OpenState(path_, &store_);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_TRUE(opened->saved);
  EXPECT_TRUE(opened->moved_aside.empty());
  EXPECT_EQ(fileMode(), 0600u);
  EXPECT_EQ(listing(), std::vector<std::string>{"state.json"});  // no temporary file left
  auto j = fileJson();
  EXPECT_EQ(j["settingsRev"], 6);
  EXPECT_EQ(j["profiles"], kit::json::Json::array());
  EXPECT_EQ(j["subscriptions"], kit::json::Json::array());
  EXPECT_EQ(j["selectedId"], "");
  EXPECT_EQ(j["ui"], (kit::json::Json{{"editUnlocked", false}, {"showEditServer", false}}));
  // An empty cabinet list is omitted from the file, while empty profiles and subscriptions are
  // written as [].
  EXPECT_FALSE(j.contains("cabinet"));
  EXPECT_TRUE(isInstallID(j["deviceId"].get<std::string>()));
  // The device identifier is generated on the first start, so it is copied into the expected
  // state. Every other member must equal FreshState.
  State want = FreshState();
  want.deviceId = opened->state.deviceId;
  EXPECT_EQ(opened->state, want);
  // The text on disk is the two-blank indented encoding.
  EXPECT_EQ(readFile(path_), EncodeState(opened->state));

  // The identifier is kept across starts.
  auto again = OpenState(path_, &store_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state.deviceId, opened->state.deviceId);
}

// Each case overwrites the same file and is checked twice: in the state returned and in the JSON
// written back, which proves that a correction also reached the disk. A file without settingsRev
// keeps its ignoreFakeDns of false, whereas revision 2 has it turned back to true.
TEST_F(StateFileTest, StartUpCases) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const State&, const kit::json::Json&)> check;
  };
  const Case cases[] = {
      {"only profiles",
       R"({"profiles": [{"id": "1", "name": "a", "type": "vless", "server": "h", "port": 1}]})",
       [](const State& s, const kit::json::Json& j) {
         EXPECT_EQ(s.settings, defaultSettings());
         EXPECT_EQ(s.settingsRev, 6);
         ASSERT_EQ(s.profiles.size(), 1u);
         // The input held only profiles, so finding these keys shows that the file was rewritten
         // from the whole state.
         for (const char* key :
              {"settings", "settingsRev", "subscriptions", "selectedId", "ui", "deviceId"}) {
           EXPECT_TRUE(j.contains(key)) << key;
         }
       }},
      {"revision 2",
       R"({"settingsRev": 2, "settings": {"directDns": "LOCAL", "subUpdateHours": 0,
           "ignoreFakeDns": false}})",
       [](const State& s, const kit::json::Json& j) {
         EXPECT_EQ(s.settings.directDns, "77.88.8.8");
         // An hour count of 0 in an old revision meant no refresh. It becomes the separate flag
         // disableSubAutoUpdate, and the count goes back to 12.
         EXPECT_EQ(s.settings.subUpdateHours, 12);
         EXPECT_TRUE(s.settings.disableSubAutoUpdate);  // the migration steps, as written
         EXPECT_TRUE(s.settings.ignoreFakeDns);
         EXPECT_EQ(j["settingsRev"], 6);
       }},
      {"revision 4", R"({"settingsRev": 4, "settings": {"subUpdateHours": 0}})",
       [](const State& s, const kit::json::Json&) {
         EXPECT_TRUE(s.settings.disableSubAutoUpdate);
         EXPECT_EQ(s.settings.subUpdateHours, 12);
       }},
      {"revision 7",
       R"({"settingsRev": 7, "settings": {"ignoreFakeDns": false, "subUpdateHours": 0,
           "mtu": 100}})",
       [](const State& s, const kit::json::Json& j) {
         // A revision above 6 skips migration, so ignoreFakeDns false and 0 hours stay.
         // Normalising still applies, which is why mtu 100 turns into 1500, and the file keeps
         // revision 7.
         EXPECT_FALSE(s.settings.ignoreFakeDns);
         EXPECT_EQ(s.settings.subUpdateHours, 0);
         EXPECT_EQ(s.settings.mtu, 1500);  // normalised
         EXPECT_EQ(j["settingsRev"], 7);
       }},
      {"no revision is not migrated", R"({"settings": {"ignoreFakeDns": false}})",
       [](const State& s, const kit::json::Json&) { EXPECT_FALSE(s.settings.ignoreFakeDns); }},
      {"device identifier with blanks", R"({"deviceId": "  install-abc  "})",
       [](const State& s, const kit::json::Json& j) {
         // The blanks are trimmed but the identifier itself is kept, although it is not in the
         // form of a generated one.
         EXPECT_EQ(s.deviceId, "install-abc");
         EXPECT_EQ(j["deviceId"], "install-abc");
       }},
      {"empty device identifier", R"({"deviceId": ""})",
       [](const State& s, const kit::json::Json&) { EXPECT_TRUE(isInstallID(s.deviceId)); }},
      {"system proxy", R"({"settings": {"systemProxy": true}})",
       [](const State& s, const kit::json::Json& j) {
         // A stored true does not survive a start: the flag is false in memory and in the
         // rewritten file.
         EXPECT_FALSE(s.settings.systemProxy);
         EXPECT_EQ(j["settings"]["systemProxy"], false);
       }},
      {"unknown keys", R"({"later": {"a": [1]}, "selectedId": "x", "ui": {"theme": "dark"}})",
       [](const State& s, const kit::json::Json& j) {
         EXPECT_EQ(s.selectedId, "x");
         // Decoding drops unknown keys, so rewriting the file from the state removes them at the
         // top level and inside ui.
         EXPECT_FALSE(j.contains("later"));
         EXPECT_FALSE(j["ui"].contains("theme"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(c.file);
    auto opened = OpenState(path_, &store_);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_TRUE(opened->moved_aside.empty());
    c.check(opened->state, fileJson());
  }
}

TEST_F(StateFileTest, CredentialsLeaveTheFile) {
  // The port is above the signed 64-bit maximum of 9223372036854775807 and would lose digits as a
  // double. It shows that blanking the secret leaves other numbers as written.
  const std::string xray =
      R"({"outbounds":[{"protocol":"vless","tag":"proxy"}],)"
      R"("qrvn":[{"tag":"qrvn","deviceId":"00112233445566778899aabbccddeeff","deviceSecret":"c0ffee","port":12345678901234567890}]})";
  State s = FreshState();
  s.cabinet.push_back({.project = "brand", .email = "u@example.org", .refreshToken = "rt-1"});
  Profile p;
  p.id = "1";
  p.type = "qrvn";
  // The identifier and secret match those in the sidecar text, so one store entry serves both
  // places.
  p.qrvn = QrvnParams{
      .hostId = "h", .deviceId = "00112233445566778899aabbccddeeff", .deviceSecret = "c0ffee"};
  p.xrayJson = xray;
  s.profiles.push_back(p);
  // Written in plain by an older version.
  writeFile(EncodeState(s));

  auto opened = OpenState(path_, &store_);
  ASSERT_TRUE(opened) << opened.error().Message();
  // In memory everything is as it was.
  EXPECT_EQ(opened->state.cabinet[0].refreshToken, "rt-1");
  EXPECT_EQ(opened->state.profiles[0].qrvn->deviceSecret, "c0ffee");
  EXPECT_EQ(opened->state.profiles[0].xrayJson, xray);
  // The file holds none of it; the store does.
  const std::string text = readFile(path_);
  // Searching the raw text also covers the sidecar, which sits in the file as an escaped string.
  EXPECT_EQ(text.find("rt-1"), std::string::npos);
  EXPECT_EQ(text.find("c0ffee"), std::string::npos);
  auto j = fileJson();
  // The two kinds of secret vanish differently: an empty refreshToken is left out, while
  // deviceSecret stays as an empty string.
  EXPECT_FALSE(j["cabinet"][0].contains("refreshToken"));
  EXPECT_EQ(j["profiles"][0]["qrvn"]["deviceSecret"], "");
  // The sidecar is JSON inside a JSON string and needs a second parse. keep_numbers preserves the
  // port's digits for the comparison below.
  auto sidecar =
      *kit::json::Read(j["profiles"][0]["xrayJson"].get<std::string>(), {.keep_numbers = true});
  EXPECT_EQ(sidecar["qrvn"][0]["deviceSecret"], "");
  EXPECT_EQ(kit::json::NumberText(sidecar["qrvn"][0]["port"]), "12345678901234567890");
  // The first dereference unwraps the result of the lookup, the second the value that may be
  // absent.
  EXPECT_EQ(**store_.Get(cabinetCredentialKey("brand")), "rt-1");
  EXPECT_EQ(**store_.Get(deviceCredentialKey("00112233445566778899aabbccddeeff")), "c0ffee");

  // The next start fills them back from the store.
  auto again = OpenState(path_, &store_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state.cabinet[0].refreshToken, "rt-1");
  EXPECT_EQ(again->state.profiles[0].qrvn->deviceSecret, "c0ffee");
  auto filled = *kit::json::Read(again->state.profiles[0].xrayJson);
  EXPECT_EQ(filled["qrvn"][0]["deviceSecret"], "c0ffee");

  // Accounts and devices that left the state leave the store at the next write.
  State next = again->state;
  // With the account and the profile gone, nothing refers to their two store keys, so the save has
  // to remove both.
  next.cabinet.clear();
  next.profiles.clear();
  ASSERT_TRUE(SaveState(path_, next, &store_));
  EXPECT_TRUE(store_.Keys()->empty());
}

// With a null store the save still succeeds and still strips the token. The caller's state is left
// as it was, so the token lives on in memory only.
TEST_F(StateFileTest, WithoutAStoreCredentialsAreStillNotWritten) {
  State s = FreshState();
  s.cabinet.push_back({.project = "brand", .refreshToken = "rt-2"});
  ASSERT_TRUE(SaveState(path_, s, nullptr));
  EXPECT_EQ(readFile(path_).find("rt-2"), std::string::npos);
  EXPECT_EQ(s.cabinet[0].refreshToken, "rt-2");
}

TEST_F(StateFileTest, UnreadableFileIsMovedAside) {
  // Three ways to fail: text that is not JSON, a member of the wrong type, and a top level that is
  // not an object.
  const char* bad[] = {"{ this is not json", R"({"profiles": 5})", "[]"};
  // A fixed time makes the moved file's name predictable.
  int64_t t = 1700000000;
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    writeFile(text);
    auto opened = OpenState(path_, &store_, {.unix_now = t});
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(opened->moved_aside, path_ + ".bad-" + std::to_string(t));
    // Opening succeeds with a fresh state, so read_error is where the caller learns what was wrong
    // with the old file.
    EXPECT_FALSE(opened->read_error.Empty());
    EXPECT_EQ(readFile(opened->moved_aside), text);
    EXPECT_TRUE(fileJson().is_object());
    EXPECT_TRUE(opened->state.profiles.empty());
    // Frees the name for the next round. All rounds use the same second, so a file left here would
    // push the next one to the suffix "-2".
    fs::remove(opened->moved_aside);
  }
  // Two failures in the same second keep both files.
  writeFile("first");
  ASSERT_TRUE(OpenState(path_, &store_, {.unix_now = t}));
  writeFile("second");
  auto opened = OpenState(path_, &store_, {.unix_now = t});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->moved_aside, path_ + ".bad-" + std::to_string(t) + "-2");
  EXPECT_EQ(readFile(path_ + ".bad-" + std::to_string(t)), "first");
  EXPECT_EQ(readFile(opened->moved_aside), "second");
}

// Each case puts something at path_ that must not be read as a state. Opening has to move it aside
// under its own name, report the cause and put a fresh file in its place.
TEST_F(StateFileTest, HostileStateFilesAreMovedAsideWithTheirCause) {
  // A state whose profile's outbound object nests `levels` deep.
  auto nested = [](int levels) {
    // For levels = 3 the loop adds two openings, then "{}" and two closing braces follow, which
    // gives {"a":{"a":{}}}, three objects deep.
    std::string outbound;
    for (int i = 1; i < levels; ++i) outbound += R"({"a":)";
    outbound += "{}" + std::string(levels - 1, '}');
    return R"({"profiles": [{"id": "1", "outbound": )" + outbound + "}]}";
  };
  // The 200 arrays are inside a string, so the outer document is shallow and the depth shows only
  // when xrayJson itself is parsed.
  const std::string deep_sidecar = kit::json::Write(kit::json::Json{
      {"profiles", {{{"id", "1"}, {"xrayJson", std::string(200, '[') + std::string(200, ']')}}}}});
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* cause;  // a piece of the error's text
  };
  // Some cases would hang a reader that merely opened the path and read to the end: a plain open
  // of a FIFO waits for a writer, and /dev/zero has no end.
  const Case cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       "is a symbolic link: refused"},
      {"a link to a state file elsewhere",
       [&](const std::string& p) {
         // The target holds a valid state, so the refusal can only come from the link. The file
         // stays in place for the checks after the loop.
         std::ofstream(p + ".elsewhere") << R"({"profiles": []})";
         fs::create_symlink(p + ".elsewhere", p);
       },
       "is a symbolic link: refused"},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
      {"a link to itself", [](const std::string& p) { fs::create_symlink(p, p); },
       "is a symbolic link: refused"},
      {"a file over the size limit",
       [](const std::string& p) {
         // Growing the file by resize_file sets the size to one byte past the limit without
         // writing that much data.
         std::ofstream(p) << "{}";
         fs::resize_file(p, kMaxStateFileSize + 1);
       },
       "larger than"},
      {"an outbound nested 9990 levels",
       [&](const std::string& p) { std::ofstream(p) << nested(9990); }, "nested deeper"},
      {"an outbound one level over the profile limit",
       [&](const std::string& p) { std::ofstream(p) << nested(kMaxProfileDepth + 1); },
       "profiles.0: outbound: nested deeper"},
      {"a sidecar document nested 200 levels",
       [&](const std::string& p) { std::ofstream(p) << deep_sidecar; }, "xrayJson: nested deeper"},
  };
  const int64_t t = 1700000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the fresh state left by the previous case, since mkfifo and create_symlink fail on an
    // existing name.
    fs::remove_all(path_);
    c.make(path_);
    auto opened = OpenState(path_, &store_, {.unix_now = t});
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(opened->moved_aside, path_ + ".bad-" + std::to_string(t));
    EXPECT_NE(opened->read_error.Message().find(c.cause), std::string::npos)
        << opened->read_error.Message();
    EXPECT_TRUE(fileJson().is_object());  // a fresh state took its place
    EXPECT_EQ(fileMode(), 0600u);
    // remove_all because the moved entry may be a folder. For a link it deletes the link and not
    // its target, which is still needed below.
    fs::remove_all(opened->moved_aside);
  }
  // What the link named was neither read into the state nor changed.
  EXPECT_EQ(readFile(path_ + ".elsewhere"), R"({"profiles": []})");
  // A link at the temporary file's name is removed, never written through.
  fs::create_symlink(path_ + ".elsewhere", path_ + ".tmp");
  ASSERT_TRUE(SaveState(path_, FreshState(), &store_));
  // Had the save followed the link, the new state would have replaced this text.
  EXPECT_EQ(readFile(path_ + ".elsewhere"), R"({"profiles": []})");
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  EXPECT_TRUE(fileJson().is_object());
  // The depth limit leaves room for every real document.
  writeFile(nested(kMaxProfileDepth));
  // Exactly kMaxProfileDepth levels are accepted, the counterpart of the case above that has one
  // more and is refused.
  auto fine = OpenState(path_, &store_, {.unix_now = t});
  ASSERT_TRUE(fine);
  EXPECT_TRUE(fine->moved_aside.empty()) << fine->read_error.Message();
}

TEST_F(StateFileTest, BadFileInAFolderThatCannotBeWrittenStopsTheStartAndSaysWhy) {
  writeFile("{ broken");
  // An immutable folder: nothing in it can be renamed, not even by root.
  int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // The current flags are read first, so that only the immutable bit is added and the exact old
  // value can be put back.
  ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
  const int immutable = flags | FS_IMMUTABLE_FL;
  // Setting the flag needs a privilege as well as support by the file system. The test is skipped
  // when the call fails for either reason.
  if (ioctl(fd, FS_IOC_SETFLAGS, &immutable) != 0) {
    close(fd);
    GTEST_SKIP() << "the file system has no immutable flag";
  }
  auto opened = OpenState(path_, &store_);
  // Restored before the result is checked: a failed ASSERT returns at once, and TearDown could not
  // delete an immutable folder.
  ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
  close(fd);
  // The bad file cannot be moved aside here, so opening fails instead of going on with a fresh
  // state that would have to replace it.
  ASSERT_FALSE(opened);
  const std::string text = opened.error().Message();
  EXPECT_NE(text.find("the data folder " + dir_ + " is not writable"), std::string::npos) << text;
  EXPECT_NE(text.find("decode"), std::string::npos) << text;  // why the file is bad
  EXPECT_TRUE(kit::IsCode(opened.error(), std::errc::operation_not_permitted)) << text;
  EXPECT_EQ(readFile(path_), "{ broken");  // never overwritten
}

// Read-only opening works in three situations without touching the folder: a missing file gives a
// fresh state, an old one is migrated in memory, and a broken one is an error.
TEST_F(StateFileTest, ReadOnlyNeverWrites) {
  auto fresh = OpenState(path_, &store_, {.read_only = true});
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fs::exists(path_));

  writeFile(R"({"settingsRev": 2, "deviceId": " x "})");
  auto opened = OpenState(path_, &store_, {.read_only = true});
  ASSERT_TRUE(opened);
  // Memory holds revision 6 while the file still says 2 and keeps the blanks around its
  // identifier.
  EXPECT_EQ(opened->state.settingsRev, 6);
  EXPECT_EQ(readFile(path_), R"({"settingsRev": 2, "deviceId": " x "})");

  writeFile("broken");
  auto broken = OpenState(path_, &store_, {.read_only = true});
  ASSERT_FALSE(broken);
  EXPECT_EQ(readFile(path_), "broken");
  // The listing shows that no ".bad-" file or temporary file was created either.
  EXPECT_EQ(listing(), std::vector<std::string>{"state.json"});
}

TEST_F(StateFileTest, FailedWriteIsReportedAndKeepsThePreviousFile) {
  State s = FreshState();
  s.selectedId = "first";
  ASSERT_TRUE(SaveState(path_, s, &store_));
  // A directory that is not empty where the temporary file would go makes the write fail (an
  // empty one is removed like a stale file).
  fs::create_directory(path_ + ".tmp");
  { std::ofstream(path_ + ".tmp/keep") << "x"; }
  s.selectedId = "second";
  auto st = SaveState(path_, s, &store_);
  ASSERT_FALSE(st);
  // The error names the temporary file, the path on which the write failed.
  EXPECT_NE(st.error().Message().find("state.json.tmp"), std::string::npos);
  EXPECT_EQ(fileJson()["selectedId"], "first");
  fs::remove_all(path_ + ".tmp");

  // An old temporary file with a wider mode is replaced, and the result has mode 0600.
  { std::ofstream(path_ + ".tmp") << "old"; }
  // The wider mode is set explicitly, so the check on 0600 does not depend on the umask.
  chmod((path_ + ".tmp").c_str(), 0644);
  ASSERT_TRUE(SaveState(path_, s, &store_));
  EXPECT_EQ(fileMode(), 0600u);
  EXPECT_EQ(fileJson()["selectedId"], "second");
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

// The writer keeps to the size the reader accepts: a state whose file would be one byte past it
// is refused and the previous file stays; one at the limit is written and read back whole.
TEST_F(StateFileTest, StateTooLargeToReadBackIsNeverWritten) {
  constexpr int64_t kLimit = 64 << 10;  // kMaxStateFileSize, made small to keep the test quick
  State s = FreshState();
  s.selectedId = "kept";
  ASSERT_TRUE(SaveState(path_, s, &store_, kLimit));
  const std::string before = readFile(path_);
  State big = s;
  big.selectedId = "big";
  Profile p;
  p.id = "p1";
  big.profiles.push_back(p);
  // Size of the encoding with an empty name. Each 'x' then adds one byte, so a name of kLimit -
  // overhead + extra characters gives a file of 65537 bytes for extra 1 and 65536 for extra 0.
  const auto overhead = static_cast<int64_t>(EncodeState(big).size());
  // The refused size comes first, while the file still holds the text in before. The accepted one
  // replaces it.
  for (int64_t extra : {int64_t{1}, int64_t{0}}) {
    SCOPED_TRACE(extra);
    big.profiles[0].name = std::string(static_cast<size_t>(kLimit - overhead + extra), 'x');
    auto st = SaveState(path_, big, &store_, kLimit);
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
    if (extra > 0) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(kit::Is(st.error(), ErrStateTooLarge)) << st.error().Message();
      EXPECT_NE(st.error().Message().find("прежний список оставлен"), std::string::npos);
      EXPECT_EQ(readFile(path_), before);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(path_)), kLimit);
    // Reading with the same limit shows that both sides count alike: a file of exactly kLimit
    // bytes is accepted.
    auto opened = OpenState(path_, &store_, {.max_size = kLimit});
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(opened->moved_aside, "");
    EXPECT_EQ(opened->state.selectedId, "big");
    ASSERT_EQ(opened->state.profiles.size(), 1u);
    EXPECT_EQ(opened->state.profiles[0].name.size(), big.profiles[0].name.size());
  }
}

TEST(ImportCount, BoundIsChecked) {
  EXPECT_TRUE(CheckImportCount(0));
  EXPECT_TRUE(CheckImportCount(kMaxImportProfiles));
  auto st = CheckImportCount(kMaxImportProfiles + 1);
  ASSERT_FALSE(st);
  // The full text is compared, so a change of kMaxImportProfiles from 10000 needs a change here
  // too.
  EXPECT_EQ(st.error().Message(),
            "слишком много серверов: 10001, можно не больше 10000; прежний список оставлен");
}

// A family or reseller account lists tens of subscriptions, each taken; only a list past
// anything real is refused whole.
TEST(CabinetSubscriptionCount, BoundIsAboveAnyRealAccount) {
  struct Case {
    size_t count;
    bool taken;
  };
  // 300 is the last count taken and 301 the first refused, which is also why the message below can
  // name 301.
  const Case cases[] = {{0, true}, {1, true}, {21, true}, {60, true}, {300, true}, {301, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    auto st = CheckCabinetSubscriptionCount(c.count);
    EXPECT_EQ(static_cast<bool>(st), c.taken);
    if (!st) {
      EXPECT_EQ(st.error().Message(),
                "в кабинете слишком много подписок: 301, можно не больше 300; ничего не добавлено");
    }
  }
}

}  // namespace
}  // namespace app

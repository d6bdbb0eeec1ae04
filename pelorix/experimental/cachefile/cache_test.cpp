/*
 * Drives a real cache file in a temporary folder through the public interface, then checks what
 * was stored by reopening the closed file and reading its raw buckets. The fixture supplies the
 * path and two helpers: one starts a cache on that path, the other runs a transaction directly on
 * the bucket store. A typical test writes, closes, inspects or plants bytes, and starts the cache
 * again to see how it reads them. Closing before raw access matters, because queued writes are
 * finished by then. Time-dependent tests set the clock or the delay instead of waiting for the
 * defaults.
 */
#include "pelorix/experimental/cachefile/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace pelorix::experimental::cachefile {
namespace {

using namespace std::chrono_literals;

struct Fixture : ::testing::Test {
  // Must stay declared before `path`, which is built from it; members are initialised in
  // declaration order.
  qv::testing::TempDir dir = *qv::testing::TempDir::Create("cachefile");
  std::string path = dir / "cache.db";

  // Starts a cache on the fixture's path, so a second call after a close sees what the first one
  // left there. Fake-IP storage is on in each such cache, while the rejected-response store is on
  // only when `rdrc` is passed.
  std::shared_ptr<CacheFile> Open(const std::string& cache_id = "", bool rdrc = false) {
    option::CacheFileOptions o;
    o.enabled = true;
    o.path = path;
    o.cache_id = cache_id;
    o.store_fakeip = true;
    o.store_rdrc = rdrc;
    auto c = CacheFile::New(nullptr, o);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has to
    // return the cache.
    EXPECT_TRUE(c->Start(adapter::StartStage::kInitialize));
    return c;
  }
  // Runs `fn` over the raw buckets of the (closed) file.
  void Raw(const std::function<kit::Status(Tx&)>& fn) {
    auto db = BucketStore::Open(path, 1000ms);
    ASSERT_TRUE(db) << db.error().Message();
    // A failed ASSERT here leaves only this helper; the calling test carries on. Checks inside
    // `fn` are EXPECTs for a similar reason: the lambda returns a status.
    ASSERT_TRUE((*db)->Update(fn));
  }
};

// With no id the selection sits in a top-level bucket. With id "a" it sits one level down, in a
// bucket named by a zero byte and "a". The mode is laid out differently: its bucket is top-level
// in both cases and the id becomes the key, "default" standing in when there is none.
TEST_F(Fixture, FileIsPrivateAndScopesLayOutBuckets) {
  struct Case {
    std::string cache_id;
    std::vector<Bytes> selected_path;
    Bytes mode_key;
  } cases[] = {
      {"", {"selected"}, "default"},
      {"a", {Bytes("\0a", 2), "selected"}, Bytes("\0a", 2)},
  };
  for (const auto& c : cases) {
    // Each case starts without a file, so the mode bits checked below are those of a newly created
    // one.
    std::filesystem::remove(path);
    auto cache = Open(c.cache_id);
    ASSERT_TRUE(cache->StoreSelected("group", "member"));
    ASSERT_TRUE(cache->StoreMode("Direct"));
    EXPECT_EQ(cache->LoadSelected("group"), "member");
    EXPECT_EQ(cache->LoadMode(), "Direct");
    ASSERT_TRUE(cache->Close());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Raw([&](Tx& tx) -> kit::Status {
      auto b = tx.Path(c.selected_path);
      EXPECT_TRUE(b) << c.cache_id;
      if (b) {
        EXPECT_EQ(tx.Get(*b, "group").value_or(""), "member");
      }
      auto m = tx.Bucket(Tx::kRoot, "clash_mode");
      EXPECT_TRUE(m);
      if (m) {
        EXPECT_EQ(tx.Get(*m, c.mode_key).value_or(""), "Direct");
      }
      return kit::Ok();
    });
  }
}

TEST_F(Fixture, StartDropsUnknownBucketsOnly) {
  {
    auto c = Open();
    ASSERT_TRUE(c->Close());
  }
  Raw([](Tx& tx) -> kit::Status {
    // Only "rdrc" is expected to go: the current bucket is "rdrc2", so the shorter name is
    // unknown. "fakeip_extra" survives though no constant names it, and "rule_set" is a known
    // name.
    for (const char* top : {"rdrc", "fakeip_extra", "rule_set"}) {
      KIT_ASSIGN_OR_RETURN(auto b, tx.CreateBucket(Tx::kRoot, top));
      KIT_TRY(tx.Put(b, "k", "v"));
    }
    // The length is given because the name starts with a zero byte, at which a plain C string
    // would end.
    KIT_ASSIGN_OR_RETURN(auto other, tx.CreatePath({Bytes("\0other", 6), "foo"}));
    (void)other;
    KIT_ASSIGN_OR_RETURN(auto sel, tx.CreatePath({Bytes("\0other", 6), "selected"}));
    KIT_TRY(tx.Put(sel, "g", "m"));
    return kit::Ok();
  });
  {
    // This start has no cache id, yet the scope of another id must keep its known bucket and lose
    // only "foo".
    auto c = Open();
    ASSERT_TRUE(c->Close());
  }
  Raw([](Tx& tx) -> kit::Status {
    EXPECT_FALSE(tx.Bucket(Tx::kRoot, "rdrc"));
    EXPECT_TRUE(tx.Bucket(Tx::kRoot, "fakeip_extra"));
    EXPECT_TRUE(tx.Bucket(Tx::kRoot, "rule_set"));
    EXPECT_FALSE(tx.Path({Bytes("\0other", 6), "foo"}));
    auto sel = tx.Path({Bytes("\0other", 6), "selected"});
    EXPECT_TRUE(sel);
    if (sel) {
      EXPECT_EQ(tx.Get(*sel, "g").value_or(""), "m");
    }
    return kit::Ok();
  });
}

TEST_F(Fixture, DamagedFileIsMovedAsideAndReplaced) {
  // The first junk has no database signature at all; the second has the right 16-byte SQLite
  // header string followed by nonsense, so a check of the signature alone would let it through.
  for (const std::string& junk :
       {std::string(8192, 'x'),
        std::string("SQLite format 3") + std::string(1, '\0') + std::string(4000, '\x7f')}) {
    // Clears the copy from the previous round, so the comparison below can only match the junk of
    // this one.
    std::filesystem::remove(path + ".broken");
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << junk; }
    auto c = Open();
    EXPECT_TRUE(c->StoreSelected("g", "m"));
    EXPECT_EQ(c->LoadSelected("g"), "m");
    ASSERT_TRUE(c->Close());
    std::ifstream aside(path + ".broken", std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(aside)), {});
    EXPECT_EQ(kept, junk);
  }
}

TEST_F(Fixture, GroupExpandNeedsExactlyOneByte) {
  auto c = Open();
  EXPECT_FALSE(c->LoadGroupExpand("g"));
  ASSERT_TRUE(c->StoreGroupExpand("g", true));
  EXPECT_EQ(c->LoadGroupExpand("g"), std::optional<bool>(true));
  ASSERT_TRUE(c->Close());
  // Plants a two-byte value. Its first byte alone would be a valid flag, so the load must check
  // the length and not just read the first byte.
  Raw([](Tx& tx) -> kit::Status {
    KIT_ASSIGN_OR_RETURN(auto b, tx.CreateBucket(Tx::kRoot, "group_expand"));
    return tx.Put(b, "g", Bytes("\1\1", 2));
  });
  c = Open();
  EXPECT_FALSE(c->LoadGroupExpand("g"));
}

TEST_F(Fixture, RuleSetRoundTripsAndJunkReadsAsNone) {
  auto c = Open();
  adapter::SavedBinary saved;
  saved.content = {1, 2, 3};
  // The half second is there to be lost: the time comes back as 1700000000 s exactly, so callers
  // cannot rely on finer precision after a reload.
  saved.last_updated = std::chrono::system_clock::time_point(1700000000s + 500ms);
  saved.last_etag = "\"e\"";
  ASSERT_TRUE(c->SaveRuleSet("rs", saved));
  auto back = c->LoadRuleSet("rs");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->content, saved.content);
  EXPECT_EQ(back->last_updated, std::chrono::system_clock::time_point(1700000000s));
  EXPECT_EQ(back->last_etag, "\"e\"");
  EXPECT_FALSE(c->LoadRuleSet("other"));
  ASSERT_TRUE(c->Close());
  Raw([](Tx& tx) -> kit::Status {
    KIT_ASSIGN_OR_RETURN(auto b, tx.CreateBucket(Tx::kRoot, "rule_set"));
    return tx.Put(b, "rs", Bytes("\1\xff", 2));
  });
  c = Open();
  EXPECT_FALSE(c->LoadRuleSet("rs"));
}

TEST_F(Fixture, FakeIPMappingsAndPoolRecord) {
  auto c = Open();
  const auto a = *kit::net::IpAddr::Parse("198.18.0.5");
  c->FakeIPStoreAsync(a, "x.example", nullptr);
  EXPECT_EQ(c->FakeIPLoad(a).value_or(""), "x.example");  // before the background write
  EXPECT_EQ(c->FakeIPLoadDomain("x.example", false), a);
  c->Flush();
  // Gives the same address to a second domain. The reverse entry of "x.example" must disappear
  // with it, or the old name would still resolve to an address that now belongs to "y.example".
  c->FakeIPStoreAsync(a, "y.example", nullptr);
  c->Flush();
  EXPECT_EQ(c->FakeIPLoad(a).value_or(""), "y.example");
  EXPECT_FALSE(c->FakeIPLoadDomain("x.example", false));
  EXPECT_EQ(c->FakeIPLoadDomain("y.example", false), a);

  Metadata m;
  m.inet4_range = *kit::url::ParsePrefix("198.18.0.0/15");
  m.inet4_current = *kit::url::ParseAddr("198.18.0.5");
  ASSERT_TRUE(c->FakeIPSaveMetadata(m));
  auto first = c->FakeIPMetadata();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->inet4_current, m.inet4_current);
  // Reading the pool record also removes it, so a second read finds none.
  EXPECT_FALSE(c->FakeIPMetadata());

  ASSERT_TRUE(c->FakeIPReset());
  EXPECT_FALSE(c->FakeIPLoad(a));
  ASSERT_TRUE(c->FakeIPReset());  // nothing left to delete is fine
  ASSERT_TRUE(c->Close());
  Raw([](Tx& tx) -> kit::Status {
    // The reset removes the fake-IP buckets themselves and not just their keys; this test stored
    // nothing else, so the root ends up empty.
    EXPECT_TRUE(tx.Children(Tx::kRoot).empty());
    return kit::Ok();
  });
}

TEST_F(Fixture, DelayedPoolWriteKeepsTheLastOfABurst) {
  auto c = Open();
  c->SetMetadataDelay(300ms);
  Metadata m;
  m.inet4_range = *kit::url::ParsePrefix("198.18.0.0/15");
  // Calls come 100 ms apart with a 300 ms delay, so each one pushes the write back before it is
  // due. After the fifth call's sleep about 200 ms remain, hence nothing is stored yet; 400 ms
  // later the record must hold 198.18.0.5.
  for (int i = 1; i <= 5; ++i) {
    m.inet4_current = *kit::url::ParseAddr("198.18.0." + std::to_string(i));
    c->FakeIPSaveMetadataAsync(m);
    std::this_thread::sleep_for(100ms);
    if (i < 5) {
      ASSERT_TRUE(c->FakeIPSaveMetadata(Metadata{}));  // a marker the burst must replace
      EXPECT_TRUE(c->FakeIPMetadata());                // takes the marker out again
    }
  }
  EXPECT_FALSE(c->FakeIPMetadata());  // not yet: 300 ms after the fifth call
  std::this_thread::sleep_for(400ms);
  auto stored = c->FakeIPMetadata();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->inet4_current, m.inet4_current);
}

TEST_F(Fixture, RDRCExpiresAfterItsSecond) {
  auto c = Open("", true);
  EXPECT_EQ(c->RDRCTimeout(), std::chrono::nanoseconds(168h));
  auto now = std::chrono::system_clock::time_point(1700000000s);
  c->SetClock([&] { return now; });
  ASSERT_TRUE(c->SaveRDRC("dns-a", "x.example.", 1));
  EXPECT_FALSE(c->LoadRDRC("dns-b", "x.example.", 1));
  EXPECT_FALSE(c->LoadRDRC("dns-a", "x.example.", 28));
  // 168 h is 604800 s, so the entry expires at 1700604800 and the clock now stands exactly on that
  // second.
  now += 168h;
  EXPECT_TRUE(c->LoadRDRC("dns-a", "x.example.", 1));  // up to its second, inclusive
  now += 1ms;
  EXPECT_FALSE(c->LoadRDRC("dns-a", "x.example.", 1));
  // Back inside the valid period: a miss here shows that the expired entry was deleted, not merely
  // skipped.
  now -= 1h;
  EXPECT_FALSE(c->LoadRDRC("dns-a", "x.example.", 1));  // removed when found expired

  c->SaveRDRCAsync("dns-a", "y.example.", 1, nullptr);
  EXPECT_TRUE(c->LoadRDRC("dns-a", "y.example.", 1));
  c->Flush();
  EXPECT_TRUE(c->LoadRDRC("dns-a", "y.example.", 1));
}

TEST_F(Fixture, RDRCTimeoutOffWithoutStore) {
  // Without a start no file is opened, so these checks see only how the options are turned into a
  // timeout: zero when the store is off, the given 5 s when it is on, and the 168 h default for a
  // negative value.
  option::CacheFileOptions o;
  o.rdrc_timeout = std::chrono::seconds(5);
  EXPECT_EQ(CacheFile::New(nullptr, o)->RDRCTimeout(), std::chrono::nanoseconds(0));
  o.store_rdrc = true;
  EXPECT_EQ(CacheFile::New(nullptr, o)->RDRCTimeout(), std::chrono::nanoseconds(5s));
  o.rdrc_timeout = -std::chrono::seconds(5);
  EXPECT_EQ(CacheFile::New(nullptr, o)->RDRCTimeout(), std::chrono::nanoseconds(168h));
}

// A link, or anything but a regular file, at the file's name or its journal's is never
// written through: what it names keeps its text and mode.
TEST_F(Fixture, LinksAtTheFileOrItsJournalAreNeverFollowed) {
  const std::string target = dir / "someone-elses";
  const std::string missing = dir / "missing";
  struct Case {
    const char* name;
    std::string at;  // where the link stands
    std::string to;
    // A link at the journal's name may be survived when its target exists, but the target must
    // still be untouched.
    bool opens;  // the store still opens
  } cases[] = {
      {"the file", path, target, false},
      {"the file, to a missing name", path, missing, false},
      {"the journal", path + "-journal", target, true},
      {"the journal, to a missing name", path + "-journal", missing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a symbolic link removes the link and not its target, so the rounds do not disturb
    // each other.
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-journal");
    { std::ofstream(target) << "their text"; }
    ::chmod(target.c_str(), 0644);
    std::filesystem::create_symlink(c.to, c.at);
    auto db = BucketStore::Open(path, 100ms);
    if (db) {
      EXPECT_TRUE(c.opens);
      EXPECT_TRUE((*db)->Update([](Tx& tx) { return tx.Put(Tx::kRoot, "k", "v"); }));
    } else {
      EXPECT_FALSE(c.opens) << db.error().Message();
    }
    if (std::string(c.name) == "the file") {
      ASSERT_FALSE(db);
      EXPECT_NE(db.error().Message().find("symbolic link"), std::string::npos)
          << db.error().Message();
    }
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "their text");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // 0644 was set above because the store gives its own file 0600; a changed mode would show that
    // the link had been followed.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Checked in every round: opening must not create the file a dangling link points to.
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

}  // namespace
}  // namespace pelorix::experimental::cachefile

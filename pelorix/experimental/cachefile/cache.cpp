/*
 * Keeps saved state such as the mode, group selections and rule sets in a BucketStore file, and
 * runs queued jobs on one worker thread. Start opens the file at the kInitialize stage, drops
 * unknown buckets and only then starts the worker; Close joins the worker before closing the
 * store, so queued jobs still find it open. The load methods here give an empty result for an
 * unopened store, a read error and an absent record alike, while the store methods return the
 * error. worker_mu_ guards the queue and the delayed metadata record.
 */
#include "pelorix/experimental/cachefile/cache.h"

#include <cstdio>
#include <filesystem>

#include "kit/base/folder.h"
#include "kit/base/guard.h"

namespace pelorix::experimental::cachefile {

namespace {

// The buckets the start-up clean-up keeps (besides every "fakeip_" bucket).
constexpr const char* kKeptBuckets[] = {kBucketSelected, kBucketExpand, kBucketMode, kBucketRuleSet,
                                        kBucketRDRC};

bool IsKept(const Bytes& name) {
  for (const char* k : kKeptBuckets) {
    if (name == k) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<CacheFile> CacheFile::New(ContextPtr ctx, const option::CacheFileOptions& o) {
  std::shared_ptr<CacheFile> c(new CacheFile());
  c->ctx_ = std::move(ctx);
  c->path_ = o.path.empty() ? "cache.db" : o.path;
  // The leading zero byte marks a scope bucket for Cleanup: cache_id "home" gives "\0home",
  // distinct from a plain bucket named "home".
  if (!o.cache_id.empty()) c->cache_id_ = Bytes(1, '\0') + o.cache_id;
  c->store_fakeip_ = o.store_fakeip;
  c->store_rdrc_ = o.store_rdrc;
  if (o.store_rdrc) {
    // Zero or a negative timeout becomes 168 hours, seven days.
    c->rdrc_timeout_ = o.rdrc_timeout > std::chrono::nanoseconds::zero()
                           ? o.rdrc_timeout
                           : std::chrono::nanoseconds(std::chrono::hours(168));
  }
  return c;
}

CacheFile::~CacheFile() { (void)Close(); }

kit::Status CacheFile::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStage::kInitialize) return kit::Ok();
  return Open();
}

kit::Status CacheFile::Open() {
  kit::Error last;
  std::unique_ptr<BucketStore> db;
  // A locked file costs up to a second per try inside BucketStore::Open, so about ten seconds at
  // worst; other errors pause 100 ms. After a bad file is renamed, the next try creates a new one.
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto opened = BucketStore::Open(path_, std::chrono::seconds(1));
    if (opened) {
      db = std::move(*opened);
      break;
    }
    last = opened.error();
    if (kit::Is(last, ErrLockTimeout)) continue;  // another process holds it; it waited already
    if (kit::Is(last, ErrInvalidFile)) {
      // A damaged or foreign file is moved aside, never deleted: it may be someone's data.
      const auto [dir, name] = kit::SplitFolder(path_);
      auto folder = kit::Folder::Open(dir);
      if (!folder || !folder->Rename(name, name + ".broken")) return kit::Fail(last);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!db) return kit::Fail(last);
  db_ = std::move(db);
  if (auto st = Cleanup(); !st) {
    (void)db_->Close();
    db_.reset();
    return st;
  }
  {
    std::lock_guard lock(worker_mu_);
    stopping_ = false;
  }
  // Started after stopping_ is cleared, or the worker could return at once. worker_ must not be
  // joinable here: assigning over a running std::thread ends the process.
  worker_ = std::thread([this] { Worker(); });
  return kit::Ok();
}

kit::Status CacheFile::Cleanup() {
  return db_->Update([](Tx& tx) -> kit::Status {
    std::vector<Tx::BucketID> drop;
    for (const auto& [name, id] : tx.Children(Tx::kRoot)) {
      // The empty check matters: name[0] of an empty std::string is '\0', which would pass for a
      // scope bucket.
      if (!name.empty() && name[0] == '\0') {
        // A scope bucket, of this configuration or another: only its unknown buckets go.
        for (const auto& [inner, inner_id] : tx.Children(id)) {
          if (!IsKept(inner)) drop.push_back(inner_id);
        }
        continue;
      }
      if (IsKept(name) || name.rfind("fakeip_", 0) == 0) continue;
      drop.push_back(id);
    }
    // One failed delete rolls back the whole clean-up, and Open then fails.
    for (auto id : drop) KIT_TRY(tx.DeleteBucket(id));
    return kit::Ok();
  });
}

kit::Status CacheFile::Close() {
  {
    std::lock_guard lock(worker_mu_);
    stopping_ = true;
    // The fake-IP store saves its final record itself just before; an older delayed one must
    // not overwrite it.
    pending_metadata_.reset();
    metadata_due_.reset();
  }
  worker_cv_.notify_all();
  // Joined without the lock, which the worker needs to finish its queue. Close must not be called
  // from a job, as the worker would be joining itself.
  if (worker_.joinable()) worker_.join();
  if (!db_) return kit::Ok();
  // db_ stays set, so later calls get past the null checks and meet the closed store's own
  // "database not open".
  auto st = db_->Close();
  return st;
}

void CacheFile::Enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(worker_mu_);
    if (!stopping_ && worker_.joinable()) {
      jobs_.push_back(std::move(job));
      // Flush waits on the same variable, so a single wake-up could go to it instead of the
      // worker.
      worker_cv_.notify_all();
      return;
    }
  }
  job();  // not open (or closing): runs here and fails against the closed store
}

void CacheFile::Worker() {
  std::unique_lock lock(worker_mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // Counted while it runs, since the queue may be empty by then and Flush would return too
      // early. The lock is released so that a job can enqueue more work and callers need not wait
      // for it.
      ++jobs_running_;
      lock.unlock();
      job();
      lock.lock();
      --jobs_running_;
      worker_cv_.notify_all();
      continue;
    }
    // Reached only with an empty queue, so jobs accepted before Close are run first.
    if (stopping_) return;
    if (metadata_due_) {
      if (std::chrono::steady_clock::now() >= *metadata_due_) {
        auto record = std::move(*pending_metadata_);
        pending_metadata_.reset();
        metadata_due_.reset();
        ++jobs_running_;
        lock.unlock();
        (void)FakeIPSaveMetadata(record);  // a failure of the delayed write is dropped
        lock.lock();
        --jobs_running_;
        worker_cv_.notify_all();
        continue;
      }
      worker_cv_.wait_until(lock, *metadata_due_);
    } else {
      worker_cv_.wait(lock);
    }
  }
}

void CacheFile::Flush() {
  std::unique_lock lock(worker_mu_);
  // Does not wait for a delayed metadata record that is not yet due. Called from a job it would
  // never return, as that job keeps jobs_running_ above 0.
  worker_cv_.wait(lock, [&] { return jobs_.empty() && jobs_running_ == 0; });
}

std::vector<Bytes> CacheFile::Scoped(const char* bucket) const {
  if (cache_id_.empty()) return {bucket};
  return {cache_id_, bucket};
}

// Modes share one top-level bucket, keyed by scope. A cache_id of "default" has the key
// "\0default", so it cannot collide with the unscoped "default".
std::string CacheFile::ModeKey() const { return cache_id_.empty() ? "default" : cache_id_; }

std::string CacheFile::LoadMode() const {
  std::string mode;
  if (!db_) return mode;
  (void)db_->View([&](Tx& tx) {
    if (auto b = tx.Bucket(Tx::kRoot, kBucketMode)) mode = tx.Get(*b, ModeKey()).value_or("");
  });
  return mode;
}

kit::Status CacheFile::StoreMode(const std::string& mode) {
  if (!db_) return kit::Fail("cache file not open");
  return db_->Update([&](Tx& tx) -> kit::Status {
    KIT_ASSIGN_OR_RETURN(auto b, tx.CreateBucket(Tx::kRoot, kBucketMode));
    return tx.Put(b, ModeKey(), mode);
  });
}

std::string CacheFile::LoadSelected(const std::string& group) const {
  std::string selected;
  if (!db_) return selected;
  (void)db_->View([&](Tx& tx) {
    if (auto b = tx.Path(Scoped(kBucketSelected))) selected = tx.Get(*b, group).value_or("");
  });
  return selected;
}

kit::Status CacheFile::StoreSelected(const std::string& group, const std::string& member) {
  if (!db_) return kit::Fail("cache file not open");
  return db_->Update([&](Tx& tx) -> kit::Status {
    KIT_ASSIGN_OR_RETURN(auto b, tx.CreatePath(Scoped(kBucketSelected)));
    return tx.Put(b, group, member);
  });
}

std::optional<bool> CacheFile::LoadGroupExpand(const std::string& group) const {
  std::optional<bool> out;
  if (!db_) return out;
  (void)db_->View([&](Tx& tx) {
    auto b = tx.Path(Scoped(kBucketExpand));
    if (!b) return;
    auto v = tx.Get(*b, group);
    // Only a one-byte value counts: 1 is true and any other byte false, while other lengths read
    // as not set.
    if (v && v->size() == 1) out = (*v)[0] == 1;
  });
  return out;
}

kit::Status CacheFile::StoreGroupExpand(const std::string& group, bool expanded) {
  if (!db_) return kit::Fail("cache file not open");
  return db_->Update([&](Tx& tx) -> kit::Status {
    KIT_ASSIGN_OR_RETURN(auto b, tx.CreatePath(Scoped(kBucketExpand)));
    return tx.Put(b, group, Bytes(1, expanded ? 1 : 0));
  });
}

std::optional<adapter::SavedBinary> CacheFile::LoadRuleSet(const std::string& tag) const {
  std::optional<Bytes> raw;
  if (!db_) return std::nullopt;
  (void)db_->View([&](Tx& tx) {
    if (auto b = tx.Path(Scoped(kBucketRuleSet))) raw = tx.Get(*b, tag);
  });
  // An empty record, like an undecodable one below, reads as none saved.
  if (!raw || raw->empty()) return std::nullopt;
  common::savedbinary::SavedBinary record;
  if (!record.UnmarshalBinary(
          std::span(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()))) {
    return std::nullopt;
  }
  adapter::SavedBinary out;
  out.content.assign(record.content.begin(), record.content.end());
  out.last_updated = std::chrono::time_point_cast<Clock::duration>(record.last_updated);
  out.last_etag = std::move(record.last_etag);
  return out;
}

kit::Status CacheFile::SaveRuleSet(const std::string& tag, const adapter::SavedBinary& saved) {
  if (!db_) return kit::Fail("cache file not open");
  common::savedbinary::SavedBinary record;
  record.content.assign(saved.content.begin(), saved.content.end());
  // The record takes whole seconds: a time of 10.9 s becomes 10 s.
  record.last_updated = std::chrono::time_point_cast<std::chrono::seconds>(saved.last_updated);
  record.last_etag = saved.last_etag;
  auto bytes = record.MarshalBinary();
  Bytes value(bytes.begin(), bytes.end());
  return db_->Update([&](Tx& tx) -> kit::Status {
    KIT_ASSIGN_OR_RETURN(auto b, tx.CreatePath(Scoped(kBucketRuleSet)));
    return tx.Put(b, tag, value);
  });
}

}  // namespace pelorix::experimental::cachefile

// A small store of nested buckets of byte keys and values, kept in one SQLite file: the layout
// the cache file needs (buckets within buckets, whole-bucket deletion, walks of the top level),
// with the file held exclusively while open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/base/error.h"

struct sqlite3;

namespace pelorix::experimental::cachefile {

using Bytes = std::string;  // byte strings, compared bytewise

// The store could not take the file's lock within the wait.
extern const kit::Error& ErrLockTimeout;
// The file is not a store of this kind, or is damaged.
extern const kit::Error& ErrInvalidFile;

class BucketStore;

// One transaction. Buckets are named by their path from the top level; ids stay valid for the
// transaction only.
class Tx {
 public:
  using BucketID = int64_t;
  static constexpr BucketID kRoot = 0;

  std::optional<BucketID> Bucket(BucketID parent, const Bytes& name);
  // Looks a path up; none when any element is missing.
  std::optional<BucketID> Path(const std::vector<Bytes>& path);
  kit::Result<BucketID> CreateBucket(BucketID parent, const Bytes& name);
  kit::Result<BucketID> CreatePath(const std::vector<Bytes>& path);
  // Deletes the bucket with everything inside it.
  kit::Status DeleteBucket(BucketID id);
  // The buckets directly inside `parent` (name, id), in name order.
  std::vector<std::pair<Bytes, BucketID>> Children(BucketID parent);

  std::optional<Bytes> Get(BucketID bucket, const Bytes& key);
  kit::Status Put(BucketID bucket, const Bytes& key, const Bytes& value);
  kit::Status Delete(BucketID bucket, const Bytes& key);

 private:
  friend class BucketStore;
  explicit Tx(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  kit::Status failed_;
};

class BucketStore {
 public:
  // Opens (creating with mode 0600 when missing) and locks the file, waiting up to
  // `lock_wait` for another holder. Errors: ErrLockTimeout, ErrInvalidFile, or the system's.
  static kit::Result<std::unique_ptr<BucketStore>> Open(const std::string& path,
                                                        std::chrono::milliseconds lock_wait);
  ~BucketStore();

  kit::Status View(const std::function<void(Tx&)>& fn) const;
  // Commits what `fn` did unless it returns an error (then nothing of it is kept).
  kit::Status Update(const std::function<kit::Status(Tx&)>& fn);
  kit::Status Close();

 private:
  explicit BucketStore(sqlite3* db) : db_(db) {}
  mutable std::mutex mu_;
  sqlite3* db_;
};

}  // namespace pelorix::experimental::cachefile

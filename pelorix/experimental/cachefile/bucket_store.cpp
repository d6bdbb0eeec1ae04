/*
 * Stores a tree of named buckets and their entries in two SQLite tables: a bucket row points to
 * its parent, and an entry to its bucket. Open creates or checks the file, takes its lock and sets
 * up the tables; View and Update then run a callback on a Tx inside one SQL transaction, one at a
 * time under the store's mutex. Tx methods record the first SQL error in failed_, which View
 * returns and Update turns into a rollback. A callback must not call the same store again, since
 * the mutex is not recursive.
 */
#include "pelorix/experimental/cachefile/bucket_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kit/base/folder.h"

namespace pelorix::experimental::cachefile {

namespace {

// 'QVCF': marks a file as this store's.
constexpr int kApplicationID = 0x51564346;

const kit::Error kLockTimeout("timeout");
const kit::Error kInvalidFile("invalid database");

kit::Error SqlError(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return kit::Error(msg ? msg : sqlite3_errstr(rc));
}

// One prepared statement, finalised on scope exit.
class Stmt {
 public:
  // A failed prepare is kept in rc_; Bind then does nothing and Step returns that code, so callers
  // need to check only Step.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  Stmt& Bind(int i, int64_t v) {
    if (ok()) sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Stmt& Bind(int i, const Bytes& v) {
    // An empty blob is still a blob (never NULL).
    if (ok())
      sqlite3_bind_blob(stmt_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()),
                        SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return ok() ? sqlite3_step(stmt_) : rc_; }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  Bytes Blob(int col) {
    // Copied because the pointer dies with the next step or finalise. SQLite gives a null pointer
    // for an empty blob, which becomes empty Bytes.
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? Bytes(static_cast<const char*>(p), static_cast<size_t>(n)) : Bytes();
  }
  kit::Error Err() { return SqlError(db_, ok() ? sqlite3_errcode(db_) : rc_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

bool IsBadFile(int rc) {
  // The low byte is the primary code: SQLITE_CORRUPT_VTAB, 267, masks to 11, SQLITE_CORRUPT.
  rc &= 0xff;
  return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT || rc == SQLITE_FORMAT;
}

}  // namespace

const kit::Error& ErrLockTimeout = kLockTimeout;
const kit::Error& ErrInvalidFile = kInvalidFile;

std::optional<Tx::BucketID> Tx::Bucket(BucketID parent, const Bytes& name) {
  Stmt s(db_, "SELECT id FROM buckets WHERE parent = ? AND name = ?");
  s.Bind(1, parent).Bind(2, name);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return s.Int(0);
  // Absence and failure both give nullopt; failed_ keeps the difference. It takes only the first
  // error, so a later one cannot hide the cause.
  if (rc != SQLITE_DONE && failed_) failed_ = kit::Fail(s.Err());
  return std::nullopt;
}

std::optional<Tx::BucketID> Tx::Path(const std::vector<Bytes>& path) {
  BucketID id = kRoot;
  for (const auto& name : path) {
    auto next = Bucket(id, name);
    if (!next) return std::nullopt;
    id = *next;
  }
  return id;
}

kit::Result<Tx::BucketID> Tx::CreateBucket(BucketID parent, const Bytes& name) {
  // An existing bucket is reused, so the call can be repeated. After a failed lookup the insert is
  // still tried, but failed_ is already set and Update will roll back.
  if (auto id = Bucket(parent, name)) return *id;
  Stmt s(db_, "INSERT INTO buckets(parent, name) VALUES(?, ?)");
  s.Bind(1, parent).Bind(2, name);
  if (s.Step() != SQLITE_DONE) {
    auto err = s.Err();
    if (failed_) failed_ = kit::Fail(err);
    return kit::Fail(err);
  }
  // id is an INTEGER PRIMARY KEY, hence the rowid, so this is the new bucket's id.
  return sqlite3_last_insert_rowid(db_);
}

kit::Result<Tx::BucketID> Tx::CreatePath(const std::vector<Bytes>& path) {
  BucketID id = kRoot;
  for (const auto& name : path) {
    auto next = CreateBucket(id, name);
    if (!next) return next;
    id = *next;
  }
  return id;
}

kit::Status Tx::DeleteBucket(BucketID id) {
  if (id == kRoot) return kit::Fail("cannot delete the root bucket");
  Stmt s(db_, "DELETE FROM buckets WHERE id = ?");
  s.Bind(1, id);
  // An id that does not exist still ends in SQLITE_DONE and counts as success. Nested buckets and
  // entries go by ON DELETE CASCADE, which works only with foreign_keys on.
  if (s.Step() != SQLITE_DONE) {
    auto err = s.Err();
    if (failed_) failed_ = kit::Fail(err);
    return kit::Fail(err);
  }
  return kit::Ok();
}

std::vector<std::pair<Bytes, Tx::BucketID>> Tx::Children(BucketID parent) {
  std::vector<std::pair<Bytes, BucketID>> out;
  Stmt s(db_, "SELECT name, id FROM buckets WHERE parent = ? ORDER BY name");
  s.Bind(1, parent);
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.emplace_back(s.Blob(0), s.Int(1));
  // An error midway leaves the list short, and only failed_ shows it.
  if (rc != SQLITE_DONE && failed_) failed_ = kit::Fail(s.Err());
  return out;
}

std::optional<Bytes> Tx::Get(BucketID bucket, const Bytes& key) {
  Stmt s(db_, "SELECT value FROM entries WHERE bucket = ? AND key = ?");
  s.Bind(1, bucket).Bind(2, key);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return s.Blob(0);
  if (rc != SQLITE_DONE && failed_) failed_ = kit::Fail(s.Err());
  return std::nullopt;
}

kit::Status Tx::Put(BucketID bucket, const Bytes& key, const Bytes& value) {
  // REPLACE acts on the (bucket, key) primary key, so a second Put overwrites the first. The
  // foreign key refuses a bucket id that has no row.
  Stmt s(db_, "INSERT OR REPLACE INTO entries(bucket, key, value) VALUES(?, ?, ?)");
  s.Bind(1, bucket).Bind(2, key).Bind(3, value);
  if (s.Step() != SQLITE_DONE) {
    auto err = s.Err();
    if (failed_) failed_ = kit::Fail(err);
    return kit::Fail(err);
  }
  return kit::Ok();
}

kit::Status Tx::Delete(BucketID bucket, const Bytes& key) {
  Stmt s(db_, "DELETE FROM entries WHERE bucket = ? AND key = ?");
  s.Bind(1, bucket).Bind(2, key);
  if (s.Step() != SQLITE_DONE) {
    auto err = s.Err();
    if (failed_) failed_ = kit::Fail(err);
    return kit::Fail(err);
  }
  return kit::Ok();
}

kit::Result<std::unique_ptr<BucketStore>> BucketStore::Open(const std::string& path,
                                                            std::chrono::milliseconds lock_wait) {
  // The file may hold destinations and addresses: only its owner reads it. SQLite gives its
  // journal the mode (and, run as root, the owner) of the database file. It is made and checked
  // from its folder's descriptor first (a link or anything but a regular file there is refused:
  // the path may lead into a folder of another user); SQLite itself opens by path, refusing a link
  // at the file's name, and makes its journal beside it without following links either.
  {
    const auto [dir, name] = kit::SplitFolder(path);
    KIT_ASSIGN_OR_RETURN(auto folder, kit::Folder::Open(dir));
    KIT_TRY(folder.OpenFile(name, O_RDWR | O_CREAT, 0600));
  }

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  // Turns a code into one of the store's errors and closes db, so nothing may use the handle
  // afterwards. The error is built first because its text may come from db. sqlite3_close_v2 puts
  // off the real close until a Stmt still in scope is finalised.
  auto fail = [&](int code) -> kit::Error {
    kit::Error err = (code & 0xff) == SQLITE_BUSY ? kLockTimeout
                     : IsBadFile(code) ? kit::Wrapf(kInvalidFile, "{}", sqlite3_errstr(code))
                                       : SqlError(db, code);
    sqlite3_close_v2(db);
    return err;
  };
  if (rc != SQLITE_OK) return kit::Fail(fail(rc));
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, static_cast<int>(lock_wait.count()));
  // Held for as long as the store is open, like a lock on the whole file: a second process
  // waits and then gives up.
  if ((rc = Exec(db, "PRAGMA locking_mode=EXCLUSIVE")) != SQLITE_OK) return kit::Fail(fail(rc));
  // The locking mode by itself takes no lock; this does, and the checks and the schema below run
  // in this one transaction.
  if ((rc = Exec(db, "BEGIN EXCLUSIVE")) != SQLITE_OK) return kit::Fail(fail(rc));
  int app_id = 0;
  int64_t tables = 0;
  {
    Stmt s(db, "PRAGMA application_id");
    if ((rc = s.Step()) != SQLITE_ROW) return kit::Fail(fail(rc));
    app_id = static_cast<int>(s.Int(0));
  }
  {
    Stmt s(db, "SELECT count(*) FROM sqlite_master");
    if ((rc = s.Step()) != SQLITE_ROW) return kit::Fail(fail(rc));
    tables = s.Int(0);
  }
  // A new file has id 0 and no tables and is accepted. Id 0 with 3 tables is another program's
  // database and is refused, as is any foreign non-zero id.
  if (app_id != kApplicationID && (app_id != 0 || tables != 0)) {
    Exec(db, "ROLLBACK");
    sqlite3_close_v2(db);
    return kit::Fail(kit::Wrapf(kInvalidFile, "version mismatch"));
  }
  {
    Stmt s(db, "PRAGMA quick_check");
    if ((rc = s.Step()) != SQLITE_ROW) return kit::Fail(fail(rc));
    if (s.Blob(0) != "ok") {
      Exec(db, "ROLLBACK");
      sqlite3_close_v2(db);
      return kit::Fail(kit::Wrapf(kInvalidFile, "checksum error"));
    }
  }
  // Can run on every open: existing tables and the root row are left alone. The root is row 0 with
  // a NULL parent, so Children(kRoot), which looks for parent 0, does not list it. The closing
  // COMMIT ends the transaction begun above.
  static const char* kSchema =
      "PRAGMA application_id = 1364607814;"
      "CREATE TABLE IF NOT EXISTS buckets(id INTEGER PRIMARY KEY, parent INTEGER REFERENCES "
      "buckets(id) ON DELETE CASCADE, name BLOB NOT NULL, UNIQUE(parent, name));"
      "INSERT OR IGNORE INTO buckets(id, parent, name) VALUES(0, NULL, x'');"
      "CREATE TABLE IF NOT EXISTS entries(bucket INTEGER NOT NULL REFERENCES buckets(id) ON "
      "DELETE CASCADE, key BLOB NOT NULL, value BLOB NOT NULL, PRIMARY KEY(bucket, key)) "
      "WITHOUT ROWID;"
      "COMMIT;";
  static_assert(kApplicationID == 1364607814);
  if ((rc = Exec(db, kSchema)) != SQLITE_OK) {
    Exec(db, "ROLLBACK");
    return kit::Fail(fail(rc));
  }
  if ((rc = Exec(db, "PRAGMA foreign_keys=ON")) != SQLITE_OK) return kit::Fail(fail(rc));
  return std::unique_ptr<BucketStore>(new BucketStore(db));
}

BucketStore::~BucketStore() { (void)Close(); }

kit::Status BucketStore::View(const std::function<void(Tx&)>& fn) const {
  std::lock_guard lock(mu_);
  if (!db_) return kit::Fail("database not open");
  if (int rc = Exec(db_, "BEGIN"); rc != SQLITE_OK) return kit::Fail(SqlError(db_, rc));
  Tx tx(db_);
  fn(tx);
  Exec(db_, "COMMIT");
  return tx.failed_;
}

kit::Status BucketStore::Update(const std::function<kit::Status(Tx&)>& fn) {
  std::lock_guard lock(mu_);
  if (!db_) return kit::Fail("database not open");
  if (int rc = Exec(db_, "BEGIN IMMEDIATE"); rc != SQLITE_OK) return kit::Fail(SqlError(db_, rc));
  Tx tx(db_);
  kit::Status st = fn(tx);
  // Lookups inside fn report errors only through failed_, so an fn that returns success after a
  // failed one is still rolled back.
  if (st && !tx.failed_) st = tx.failed_;
  if (!st) {
    Exec(db_, "ROLLBACK");
    return st;
  }
  if (int rc = Exec(db_, "COMMIT"); rc != SQLITE_OK) {
    auto err = SqlError(db_, rc);
    Exec(db_, "ROLLBACK");
    return kit::Fail(err);
  }
  return kit::Ok();
}

kit::Status BucketStore::Close() {
  std::lock_guard lock(mu_);
  if (!db_) return kit::Ok();
  int rc = sqlite3_close_v2(db_);
  // Cleared even if closing fails, so the handle is not used again and a second Close returns Ok.
  db_ = nullptr;
  if (rc != SQLITE_OK) return kit::Fail(kit::Error(sqlite3_errstr(rc)));
  return kit::Ok();
}

}  // namespace pelorix::experimental::cachefile

// The rejected-response cache: which questions a DNS server answered with a response that a
// rule refused, until an expiry time.
#include "pelorix/experimental/cachefile/cache.h"

namespace pelorix::experimental::cachefile {

namespace {

// Two bytes of query type, high byte first, then the domain: type 28 gives 00 1c. The fixed-width
// prefix keeps different types of the same domain apart.
Bytes RDRCKey(const std::string& domain, uint16_t query_type) {
  Bytes key;
  key.reserve(2 + domain.size());
  key.push_back(static_cast<char>(query_type >> 8));
  key.push_back(static_cast<char>(query_type & 0xff));
  key += domain;
  return key;
}

// Fills from the last byte backwards; 258 becomes six zero bytes, then 01 02.
Bytes BigEndian64(int64_t v) {
  Bytes out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(static_cast<uint64_t>(v) & 0xff);
    v = static_cast<int64_t>(static_cast<uint64_t>(v) >> 8);
  }
  return out;
}

// Needs at least 8 bytes, which the caller checks; further bytes are ignored.
int64_t FromBigEndian64(const Bytes& b) {
  uint64_t v = 0;
  // The cast to unsigned matters where char is signed: a byte of 0x80 or more would otherwise
  // extend its sign over the bits already gathered.
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return static_cast<int64_t>(v);
}

}  // namespace

// True means the question is known to be refused. Queued entries count at once and without an
// expiry check; otherwise the stored expiry decides, and an expired entry is deleted on the way.
bool CacheFile::LoadRDRC(const std::string& transport, const std::string& domain,
                         uint16_t query_type) const {
  {
    std::shared_lock lock(rdrc_mu_);
    if (save_rdrc_.count({transport, domain, query_type})) return true;
  }
  if (!db_) return false;
  const Bytes key = RDRCKey(domain, query_type);
  std::optional<Bytes> raw;
  auto path = Scoped(kBucketRDRC);
  path.push_back(transport);
  auto st = db_->View([&](Tx& tx) {
    if (auto b = tx.Path(path)) raw = tx.Get(*b, key);
  });
  if (!st || !raw) return false;
  // A value too short to hold an expiry counts as expired.
  bool expired = raw->size() < 8;
  if (!expired) {
    const auto expires = Clock::time_point(std::chrono::seconds(FromBigEndian64(*raw)));
    // Strictly later, so an entry still holds at exactly its expiry second.
    expired = now_() > expires;
  }
  if (!expired) return true;
  (void)db_->Update([&](Tx& tx) -> kit::Status {
    if (auto b = tx.Path(path)) return tx.Delete(*b, key);
    return kit::Ok();
  });
  return false;
}

// The expiry is cut to whole seconds: saved at 1000.7 s with a 5 s timeout, it becomes 1005.
// Saving the same question again replaces the old expiry.
kit::Status CacheFile::SaveRDRC(const std::string& transport, const std::string& domain,
                                uint16_t query_type) {
  if (!db_) return kit::Fail("cache file not open");
  auto path = Scoped(kBucketRDRC);
  path.push_back(transport);
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
      (now_() + std::chrono::duration_cast<Clock::duration>(rdrc_timeout_)).time_since_epoch());
  const Bytes value = BigEndian64(expires.count());
  const Bytes key = RDRCKey(domain, query_type);
  return db_->Update([&](Tx& tx) -> kit::Status {
    KIT_ASSIGN_OR_RETURN(auto b, tx.CreatePath(path));
    return tx.Put(b, key, value);
  });
}

// The entry is visible to lookups before it reaches the file. The job removes it only after the
// write attempt, so a successful save leaves no gap in between.
void CacheFile::SaveRDRCAsync(const std::string& transport, const std::string& domain,
                              uint16_t query_type, adapter::ContextLoggerPtr logger) {
  {
    std::unique_lock lock(rdrc_mu_);
    save_rdrc_.insert({transport, domain, query_type});
  }
  Enqueue([this, transport, domain, query_type, logger] {
    if (auto st = SaveRDRC(transport, domain, query_type); !st && logger) {
      logger->Warn("save RDRC: ", st.error().Message());
    }
    std::unique_lock lock(rdrc_mu_);
    save_rdrc_.erase({transport, domain, query_type});
  });
}

}  // namespace pelorix::experimental::cachefile

// The fake-IP part of the cache file: mappings in both directions and the pool's position.
#include "pelorix/experimental/cachefile/cache.h"

namespace pelorix::experimental::cachefile {

namespace {

Bytes AddressBytes(const IpAddr& a) {
  if (a.Is4()) {
    auto b = a.Asio().to_v4().to_bytes();
    return Bytes(reinterpret_cast<const char*>(b.data()), b.size());
  }
  auto b = a.Asio().to_v6().to_bytes();
  return Bytes(reinterpret_cast<const char*>(b.data()), b.size());
}

// The length alone decides the family. Any other size gives none, so a damaged value reads as a
// missing mapping.
std::optional<IpAddr> AddressFrom(const Bytes& b) {
  if (b.size() == 4) {
    boost::asio::ip::address_v4::bytes_type raw;
    std::copy(b.begin(), b.end(), reinterpret_cast<char*>(raw.data()));
    return IpAddr(boost::asio::ip::address(boost::asio::ip::address_v4(raw)));
  }
  if (b.size() == 16) {
    boost::asio::ip::address_v6::bytes_type raw;
    std::copy(b.begin(), b.end(), reinterpret_cast<char*>(raw.data()));
    return IpAddr(boost::asio::ip::address(boost::asio::ip::address_v6(raw)));
  }
  return std::nullopt;
}

}  // namespace

// Looks at the queued mappings first, since they are newer than the file. The worker drops a
// queued entry only after its write has been tried, so a successfully written mapping is found in
// one place or the other.
std::optional<std::string> CacheFile::FakeIPLoad(const IpAddr& address) const {
  {
    std::shared_lock lock(fakeip_mu_);
    if (auto it = save_domain_.find(address); it != save_domain_.end()) return it->second;
  }
  std::optional<std::string> out;
  if (!db_) return out;
  (void)db_->View([&](Tx& tx) {
    if (auto b = tx.Bucket(Tx::kRoot, kBucketFakeIPAddress)) out = tx.Get(*b, AddressBytes(address));
  });
  // An empty stored name counts as no mapping.
  if (out && out->empty()) out.reset();
  return out;
}

std::optional<IpAddr> CacheFile::FakeIPLoadDomain(const std::string& domain, bool ipv6) const {
  {
    std::shared_lock lock(fakeip_mu_);
    // The same domain can have one address in each family, so the two directions are kept apart by
    // family here and in the file.
    const auto& pending = ipv6 ? save_address6_ : save_address4_;
    if (auto it = pending.find(domain); it != pending.end()) return it->second;
  }
  std::optional<Bytes> raw;
  if (!db_) return std::nullopt;
  (void)db_->View([&](Tx& tx) {
    auto b = tx.Bucket(Tx::kRoot, ipv6 ? kBucketFakeIPDomain6 : kBucketFakeIPDomain4);
    if (b) raw = tx.Get(*b, domain);
  });
  if (!raw) return std::nullopt;
  return AddressFrom(*raw);
}

// Hands out the pool record once: reading and deleting happen in one transaction, so the position
// is gone from the file until it is saved again. A missing bucket, or a missing or empty record,
// gives none and changes nothing.
std::optional<Metadata> CacheFile::FakeIPMetadata() {
  if (!db_) return std::nullopt;
  std::optional<Metadata> out;
  (void)db_->Update([&](Tx& tx) -> kit::Status {
    auto b = tx.Bucket(Tx::kRoot, kBucketFakeIPAddress);
    if (!b) return kit::Ok();
    auto raw = tx.Get(*b, kKeyFakeIPMetadata);
    if (!raw || raw->empty()) return kit::Ok();
    KIT_TRY(tx.Delete(*b, kKeyFakeIPMetadata));
    Metadata m;
    // An undecodable record abandons the transaction: the key stays.
    KIT_TRY(m.UnmarshalBinary(
        std::span(reinterpret_cast<const uint8_t*>(raw->data()), raw->size())));
    out = std::move(m);
    return kit::Ok();
  });
  return out;
}

// Deletes all three buckets in one transaction, so no direction is left without its counterpart in
// the file. The pool record lives in the address bucket and goes with it. Buckets that do not
// exist are skipped.
kit::Status CacheFile::FakeIPReset() {
  if (!db_) return kit::Fail("cache file not open");
  return db_->Update([](Tx& tx) -> kit::Status {
    for (const char* name : {kBucketFakeIPAddress, kBucketFakeIPDomain4, kBucketFakeIPDomain6}) {
      if (auto b = tx.Bucket(Tx::kRoot, name)) KIT_TRY(tx.DeleteBucket(*b));
    }
    return kit::Ok();
  });
}

kit::Status CacheFile::FakeIPSaveMetadata(const Metadata& metadata) {
  if (!db_) return kit::Fail("cache file not open");
  auto bytes = metadata.MarshalBinary();
  Bytes value(bytes.begin(), bytes.end());
  return db_->Update([&](Tx& tx) -> kit::Status {
    KIT_ASSIGN_OR_RETURN(auto b, tx.CreateBucket(Tx::kRoot, kBucketFakeIPAddress));
    return tx.Put(b, kKeyFakeIPMetadata, value);
  });
}

// Each call replaces the waiting record and restarts the delay, so a burst costs one write of the
// last value. Calls that keep coming faster than the delay keep postponing it.
void CacheFile::FakeIPSaveMetadataAsync(const Metadata& metadata) {
  {
    std::lock_guard lock(worker_mu_);
    pending_metadata_ = metadata;
    metadata_due_ = std::chrono::steady_clock::now() + metadata_delay_;
  }
  // Wakes the worker, which may be sleeping towards an earlier due time or none at all.
  worker_cv_.notify_all();
}

// Writes both directions in one transaction, so an error on the way leaves neither changed.
kit::Status CacheFile::FakeIPStore(const IpAddr& address, const std::string& domain) {
  if (!db_) return kit::Fail("cache file not open");
  const Bytes key = AddressBytes(address);
  return db_->Update([&](Tx& tx) -> kit::Status {
    KIT_ASSIGN_OR_RETURN(auto by_address, tx.CreateBucket(Tx::kRoot, kBucketFakeIPAddress));
    // Read before the overwrite, which would lose the name whose reverse entry has to go.
    auto old = tx.Get(by_address, key);
    KIT_TRY(tx.Put(by_address, key, domain));
    KIT_ASSIGN_OR_RETURN(auto by_domain, tx.CreateBucket(Tx::kRoot, address.Is4()
                                                                      ? kBucketFakeIPDomain4
                                                                      : kBucketFakeIPDomain6));
    // Must come before the final put. When the address is stored again with the same domain, `old`
    // equals `domain`, and deleting afterwards would remove the entry just written.
    if (old) KIT_TRY(tx.Delete(by_domain, *old));
    return tx.Put(by_domain, domain, key);
  });
}

void CacheFile::FakeIPStoreAsync(const IpAddr& address, const std::string& domain,
                                 adapter::ContextLoggerPtr logger) {
  {
    std::unique_lock lock(fakeip_mu_);
    auto& family = address.Is4() ? save_address4_ : save_address6_;
    // If the address still has an earlier domain waiting, that domain's reverse entry goes too, so
    // lookups by the old name stop matching at once.
    if (auto it = save_domain_.find(address); it != save_domain_.end()) family.erase(it->second);
    save_domain_[address] = domain;
    family[domain] = address;
  }
  // Queued after the maps are filled, so the job cannot run before its entries exist. Address and
  // domain are captured by value because the job outlives this call.
  Enqueue([this, address, domain, logger] {
    // A failed write is only logged; the queued entries are dropped all the same, so the mapping
    // is then lost.
    if (auto st = FakeIPStore(address, domain); !st && logger) {
      logger->Warn("save FakeIP cache: ", st.error().Message());
    }
    std::unique_lock lock(fakeip_mu_);
    // Only this write's own entries go: a newer mapping of the same address or domain, queued
    // behind this one, stays visible until it is written.
    if (auto it = save_domain_.find(address); it != save_domain_.end() && it->second == domain) {
      save_domain_.erase(it);
    }
    auto& family = address.Is4() ? save_address4_ : save_address6_;
    if (auto it = family.find(domain); it != family.end() && it->second == address) {
      family.erase(it);
    }
  });
}

}  // namespace pelorix::experimental::cachefile

// The "fakeip" DNS server type and its address store: every A and AAAA query gets an address
// of its own from a configured range, remembered together with the domain it stands for, so
// that connections to that address can be routed by the domain.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "pelorix/common/savedbinary/savedbinary.h"
#include "pelorix/dns/transport/base.h"

namespace pelorix::dns::transport::fakeip {

using kit::net::IpAddr;
using kit::net::Prefix;
using Metadata = common::savedbinary::FakeIPMetadata;

// Where the mappings and the allocation state live: in memory, or in the cache file (which
// implements this interface beside adapter::CacheFile).
class FakeIPStorage {
 public:
  virtual ~FakeIPStorage() = default;
  virtual std::optional<std::string> FakeIPLoad(const IpAddr& address) const = 0;
  virtual std::optional<IpAddr> FakeIPLoadDomain(const std::string& domain, bool ipv6) const = 0;
  // The saved allocation record, handed over once (the storage forgets it).
  virtual std::optional<Metadata> FakeIPMetadata() = 0;
  virtual kit::Status FakeIPReset() = 0;
  virtual kit::Status FakeIPSaveMetadata(const Metadata& metadata) = 0;
  virtual void FakeIPSaveMetadataAsync(const Metadata& metadata) = 0;
  // Records address -> domain and domain -> address; the address's earlier domain loses it.
  virtual kit::Status FakeIPStore(const IpAddr& address, const std::string& domain) = 0;
  virtual void FakeIPStoreAsync(const IpAddr& address, const std::string& domain,
                                ContextLoggerPtr logger) = 0;
};
using FakeIPStoragePtr = std::shared_ptr<FakeIPStorage>;

class MemoryStorage final : public FakeIPStorage {
 public:
  std::optional<std::string> FakeIPLoad(const IpAddr& address) const override;
  std::optional<IpAddr> FakeIPLoadDomain(const std::string& domain, bool ipv6) const override;
  std::optional<Metadata> FakeIPMetadata() override { return std::nullopt; }
  kit::Status FakeIPReset() override;
  kit::Status FakeIPSaveMetadata(const Metadata&) override { return kit::Ok(); }
  void FakeIPSaveMetadataAsync(const Metadata&) override {}
  kit::Status FakeIPStore(const IpAddr& address, const std::string& domain) override;
  void FakeIPStoreAsync(const IpAddr& address, const std::string& domain,
                        ContextLoggerPtr) override {
    (void)FakeIPStore(address, domain);
  }

 private:
  // Taken in this order when both are needed.
  mutable std::shared_mutex address_mu_;
  mutable std::shared_mutex domain_mu_;
  std::map<IpAddr, std::string> address_cache_;
  std::map<std::string, IpAddr> domain_cache4_;
  std::map<std::string, IpAddr> domain_cache6_;
};

// A range checked for use: masked, and holding at least 4 addresses. An invalid prefix stays
// invalid (the family has no range). Fails with "invalid fakeip inet4_range <prefix>: ...".
kit::Result<Prefix> CheckRange(const Prefix& range, bool ipv6);

class Store final : public adapter::FakeIPStore {
 public:
  // `storage` (may be null) is used in place of the cache file or memory chosen by Start.
  Store(ContextPtr ctx, ContextLoggerPtr logger, Prefix inet4_range, Prefix inet6_range,
        FakeIPStoragePtr storage = nullptr);

  // Picks the storage (the injected one; else the context's cache file when it stores fake
  // IPs; else memory) and resumes from its saved record when both ranges are unchanged;
  // otherwise starts over and empties the storage.
  kit::Status Start() override;
  // Saves the allocation state.
  kit::Status Close() override;
  bool Contains(const IpAddr& address) const override;
  // The domain's address of that family, made on first use ("missing IPv4 fakeip address
  // range" without a range).
  kit::Result<IpAddr> Create(const std::string& domain, bool ipv6) override;
  std::optional<std::string> Lookup(const IpAddr& address) const override;
  kit::Status Reset() override;

  Metadata CurrentMetadata() const;

 private:
  FakeIPStoragePtr CurrentStorage() const;

  ContextPtr ctx_;
  ContextLoggerPtr logger_;
  const Prefix inet4_range_;
  const Prefix inet6_range_;
  FakeIPStoragePtr injected_;

  mutable std::mutex mu_;  // one Create at a time; guards everything below
  FakeIPStoragePtr storage_;
  IpAddr inet4_current_;
  IpAddr inet6_current_;
};

class Transport final : public adapter::FakeIPTransport {
 public:
  Transport(std::string tag, ContextLoggerPtr logger, std::shared_ptr<fakeip::Store> store);

  std::string Type() const override { return "fakeip"; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Dependencies() const override { return {}; }
  kit::Status Start(StartStage stage) override;
  kit::Status Close() override;
  // A and AAAA only ("only IP queries are supported by fakeip").
  Task<kit::Result<DNSMsgPtr>> Exchange(ContextPtr ctx, DNSMsgPtr message) override;
  kit::Result<kit::dns::Msg> Answer(const kit::dns::Msg& message);
  adapter::FakeIPStore* Store() override { return store_.get(); }
  void Reset() {}

 private:
  std::string tag_;
  ContextLoggerPtr logger_;
  std::shared_ptr<fakeip::Store> store_;
};

// The ranges are checked here: a range that is no proper prefix or holds fewer than 4
// addresses is refused.
kit::Result<std::shared_ptr<Transport>> NewTransport(ContextPtr ctx, ContextLoggerPtr logger,
                                                     std::string tag,
                                                     option::FakeIPDNSServerOptions options);
kit::Result<std::shared_ptr<Transport>> NewTransportWithStorage(
    ContextPtr ctx, ContextLoggerPtr logger, std::string tag,
    option::FakeIPDNSServerOptions options, FakeIPStoragePtr storage);

}  // namespace pelorix::dns::transport::fakeip

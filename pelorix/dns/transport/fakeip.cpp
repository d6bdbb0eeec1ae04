/*
 * Answers A and AAAA questions with made-up addresses taken in turn from configured ranges, and
 * maps such an address back to its domain. Transport::Exchange calls Answer, which asks
 * Store::Create for the domain's address; Store::Lookup goes the other way. Store holds the
 * current position in each range, and a FakeIPStorage holds the mappings. Start must run before
 * Create, since it picks the storage and either resumes the saved positions or clears the old
 * mappings; Close saves the positions. mu_ guards the positions and the storage pointer.
 */
#include "pelorix/dns/transport/fakeip.h"

#include <array>

#include "pelorix/adapter/services.h"
#include "pelorix/adapter/store.h"

namespace pelorix::dns::transport::fakeip {

namespace {

constexpr uint32_t kTTL = 600;

// The address `n` places after `addr`; invalid when it runs past the family's last address.
IpAddr Add(const IpAddr& addr, uint32_t n) {
  if (addr.Is4()) {
    uint64_t v = addr.Asio().to_v4().to_uint();
    v += n;
    if (v > 0xffffffffULL) return {};
    return IpAddr(boost::asio::ip::address_v4(uint32_t(v)));
  }
  if (addr.Is6()) {
    auto bytes = addr.Asio().to_v6().to_bytes();
    // Adds from the last byte towards the first, with carry holding the rest of n plus the
    // overflow. Adding 2 to a last byte of 0xff gives 0x101: the byte becomes 0x01 and 1 carries
    // into the next. A carry left after byte 0 means the address space ran out.
    uint64_t carry = n;
    for (int i = 15; i >= 0 && carry != 0; --i) {
      uint64_t sum = uint64_t(bytes[i]) + (carry & 0xff);
      bytes[i] = uint8_t(sum & 0xff);
      carry = (carry >> 8) + (sum >> 8);
    }
    if (carry != 0) return {};
    return IpAddr(boost::asio::ip::address_v6(bytes));
  }
  return {};
}

}  // namespace

// ---- MemoryStorage ----

std::optional<std::string> MemoryStorage::FakeIPLoad(const IpAddr& address) const {
  std::shared_lock lock(address_mu_);
  auto it = address_cache_.find(address);
  if (it == address_cache_.end()) return std::nullopt;
  return it->second;
}

std::optional<IpAddr> MemoryStorage::FakeIPLoadDomain(const std::string& domain,
                                                      bool ipv6) const {
  std::shared_lock lock(domain_mu_);
  const auto& cache = ipv6 ? domain_cache6_ : domain_cache4_;
  auto it = cache.find(domain);
  if (it == cache.end()) return std::nullopt;
  return it->second;
}

kit::Status MemoryStorage::FakeIPReset() {
  // FakeIPStore takes the two locks in this same order; reversing one of them could deadlock.
  std::unique_lock a(address_mu_);
  std::unique_lock d(domain_mu_);
  address_cache_.clear();
  domain_cache4_.clear();
  domain_cache6_.clear();
  return kit::Ok();
}

kit::Status MemoryStorage::FakeIPStore(const IpAddr& address, const std::string& domain) {
  std::unique_lock a(address_mu_);
  std::unique_lock d(domain_mu_);
  auto& cache = address.Is4() ? domain_cache4_ : domain_cache6_;
  // Addresses come round again once a range is used up. If domain x has moved from address 1 to
  // address 2, giving 1 to y leaves x on 2; if x is still on 1, its entry is erased, so x counts
  // as unknown at its next look-up.
  if (auto it = address_cache_.find(address); it != address_cache_.end()) {
    // The address's earlier domain loses it (unless that entry already moved on).
    if (auto old = cache.find(it->second); old != cache.end() && old->second == address) {
      cache.erase(old);
    }
  }
  address_cache_[address] = domain;
  cache[domain] = address;
  return kit::Ok();
}

// ---- Store ----

kit::Result<Prefix> CheckRange(const Prefix& range, bool ipv6) {
  // A missing range is no error here: the family stays without a position, and Create fails when
  // asked for it.
  if (!range.IsValid()) return Prefix();
  const char* key = ipv6 ? "inet6_range" : "inet4_range";
  if (ipv6 ? !range.Addr().Is6() : !range.Addr().Is4()) {
    return kit::Fail(kit::Errorf("invalid fakeip {} {}: wrong address family", key,
                                 range.ToString()));
  }
  // The longest prefix accepted is /30 for IPv4 and /126 for IPv6. Allocation skips the first two
  // addresses, so a /30 leaves two to hand out.
  if (range.Bits() > range.Addr().BitLen() - 2) {
    return kit::Fail(kit::Errorf("invalid fakeip {} {}: fewer than 4 addresses", key,
                                 range.ToString()));
  }
  return range.Masked();
}

Store::Store(ContextPtr ctx, ContextLoggerPtr logger, Prefix inet4_range, Prefix inet6_range,
             FakeIPStoragePtr storage)
    : ctx_(std::move(ctx)),
      logger_(std::move(logger)),
      inet4_range_(std::move(inet4_range)),
      inet6_range_(std::move(inet6_range)),
      injected_(std::move(storage)) {}

Metadata Store::CurrentMetadata() const {
  std::lock_guard lock(mu_);
  return Metadata{ToUrlPrefix(inet4_range_), ToUrlPrefix(inet6_range_),
                  ToUrlAddr(inet4_current_), ToUrlAddr(inet6_current_)};
}

// Hands out a shared pointer copied under mu_, so callers can use the storage after the lock is
// released.
FakeIPStoragePtr Store::CurrentStorage() const {
  std::lock_guard lock(mu_);
  return storage_;
}

kit::Status Store::Start() {
  // Order of choice: the storage passed in, then the cache file if it has fakeip storing switched
  // on and implements FakeIPStorage, then plain memory.
  FakeIPStoragePtr storage = injected_;
  if (!storage) {
    auto cache = adapter::ServicesOf(ctx_)->cache_file.lock();
    auto cache_storage = std::dynamic_pointer_cast<FakeIPStorage>(cache);
    if (cache && cache->StoreFakeIP() && cache_storage) storage = std::move(cache_storage);
  }
  if (!storage) storage = std::make_shared<MemoryStorage>();
  auto metadata = storage->FakeIPMetadata();
  std::lock_guard lock(mu_);
  bool resumed = false;
  // Saved positions count only if both ranges equal the configured ones; a change to either range
  // restarts both families.
  if (metadata && ToNetPrefix(metadata->inet4_range) == inet4_range_ &&
      ToNetPrefix(metadata->inet6_range) == inet6_range_) {
    IpAddr current4 = ToNetAddr(metadata->inet4_current);
    IpAddr current6 = ToNetAddr(metadata->inet6_current);
    // A saved position outside its range is not trusted.
    bool ok4 = inet4_range_.IsValid() ? inet4_range_.Contains(current4) : !current4.IsValid();
    // A family without a range must have no saved position either.
    bool ok6 = inet6_range_.IsValid() ? inet6_range_.Contains(current6) : !current6.IsValid();
    if (ok4 && ok6) {
      inet4_current_ = current4;
      inet6_current_ = current6;
      resumed = true;
    }
  }
  if (!resumed) {
    inet4_current_ = inet4_range_.IsValid() ? Add(inet4_range_.Addr(), 2) : IpAddr();
    inet6_current_ = inet6_range_.IsValid() ? Add(inet6_range_.Addr(), 2) : IpAddr();
    KIT_TRY(storage->FakeIPReset());
  }
  // Set last, so a first start whose reset fails leaves storage_ null and Create keeps refusing.
  storage_ = std::move(storage);
  return kit::Ok();
}

kit::Status Store::Close() {
  // Without a successful Start there is no position worth saving, and closing succeeds.
  FakeIPStoragePtr storage = CurrentStorage();
  if (!storage) return kit::Ok();
  return storage->FakeIPSaveMetadata(CurrentMetadata());
}

bool Store::Contains(const IpAddr& address) const {
  return inet4_range_.Contains(address) || inet6_range_.Contains(address);
}

kit::Result<IpAddr> Store::Create(const std::string& domain, bool ipv6) {
  // Held from the look-up to the end, so two callers cannot advance from the same position and get
  // one address for two domains.
  std::lock_guard lock(mu_);
  if (!storage_) return kit::Fail("fakeip store not started");
  if (auto known = storage_->FakeIPLoadDomain(domain, ipv6)) return *known;
  IpAddr& current = ipv6 ? inet6_current_ : inet4_current_;
  const Prefix& range = ipv6 ? inet6_range_ : inet4_range_;
  if (!current.IsValid()) {
    return kit::Fail(ipv6 ? "missing IPv6 fakeip address range"
                          : "missing IPv4 fakeip address range");
  }
  IpAddr next = Add(current, 1);
  if (!next.IsValid() || !range.Contains(next)) next = Add(range.Addr(), 2);
  current = next;
  storage_->FakeIPStoreAsync(next, domain, logger_);
  // Built inline because mu_ is already held and CurrentMetadata locks it itself.
  storage_->FakeIPSaveMetadataAsync(Metadata{ToUrlPrefix(inet4_range_),
                                             ToUrlPrefix(inet6_range_), ToUrlAddr(inet4_current_),
                                             ToUrlAddr(inet6_current_)});
  return next;
}

std::optional<std::string> Store::Lookup(const IpAddr& address) const {
  FakeIPStoragePtr storage = CurrentStorage();
  if (!storage) return std::nullopt;
  return storage->FakeIPLoad(address);
}

kit::Status Store::Reset() {
  FakeIPStoragePtr storage = CurrentStorage();
  if (!storage) return kit::Ok();
  return storage->FakeIPReset();
}

// ---- Transport ----

Transport::Transport(std::string tag, ContextLoggerPtr logger, std::shared_ptr<fakeip::Store> store)
    : tag_(std::move(tag)), logger_(std::move(logger)), store_(std::move(store)) {}

kit::Status Transport::Start(StartStage stage) {
  if (stage != StartStage::kStart) return kit::Ok();
  return store_->Start();
}

kit::Status Transport::Close() { return store_->Close(); }

kit::Result<kit::dns::Msg> Transport::Answer(const kit::dns::Msg& message) {
  if (message.question.empty()) return kit::Fail("only IP queries are supported by fakeip");
  const auto& question = message.question.front();
  const bool aaaa = question.type == kit::dns::kTypeAAAA;
  if (question.type != kit::dns::kTypeA && !aaaa) {
    return kit::Fail("only IP queries are supported by fakeip");
  }
  std::string name = question.name;
  // Stored names carry no trailing dot: "example.com." is kept as "example.com", which is also
  // what Store::Lookup then returns.
  if (!name.empty() && name.back() == '.') name.pop_back();
  KIT_ASSIGN_OR_RETURN(IpAddr address, store_->Create(name, aaaa));
  return FixedResponse(message.id, question, {address}, kTTL);
}

Task<kit::Result<DNSMsgPtr>> Transport::Exchange(ContextPtr, DNSMsgPtr message) {
  auto reply = Answer(*message);
  if (!reply) co_return kit::Fail(reply.error());
  co_return std::make_shared<kit::dns::Msg>(std::move(*reply));
}

// Ranges are checked before the store exists, so a bad one fails at construction and not at Start.
// A null storage leaves the choice to Store::Start.
kit::Result<std::shared_ptr<Transport>> NewTransportWithStorage(
    ContextPtr ctx, ContextLoggerPtr logger, std::string tag,
    option::FakeIPDNSServerOptions options, FakeIPStoragePtr storage) {
  Prefix inet4, inet6;
  if (options.inet4_range) {
    KIT_ASSIGN_OR_RETURN(inet4, CheckRange(ToNetPrefix(*options.inet4_range), false));
  }
  if (options.inet6_range) {
    KIT_ASSIGN_OR_RETURN(inet6, CheckRange(ToNetPrefix(*options.inet6_range), true));
  }
  auto store = std::make_shared<fakeip::Store>(ctx, logger, std::move(inet4), std::move(inet6),
                                               std::move(storage));
  return std::make_shared<Transport>(std::move(tag), std::move(logger), std::move(store));
}

kit::Result<std::shared_ptr<Transport>> NewTransport(ContextPtr ctx, ContextLoggerPtr logger,
                                                     std::string tag,
                                                     option::FakeIPDNSServerOptions options) {
  return NewTransportWithStorage(std::move(ctx), std::move(logger), std::move(tag),
                                 std::move(options), nullptr);
}

}  // namespace pelorix::dns::transport::fakeip

// The DNS client: everything about a query that does not depend on which server answers it.
// Strategy refusals, client subnet, the cache with joining of identical queries in flight,
// loopback detection, the rejected-response store, the exchange deadline, TTL normalisation
// and the restoring of the query's id and EDNS record. Also the reply builders that
// transports share and the address reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/async/clock.h"
#include "kit/async/task.h"
#include "kit/base/error.h"
#include "kit/dns/msg.h"
#include "kit/net/addr.h"
#include "pelorix/adapter/dns.h"
#include "pelorix/log/log.h"

namespace pelorix::dns {

using adapter::DNSMsgPtr;
using adapter::DNSQueryOptions;
using adapter::DNSTransport;
using kit::async::ContextPtr;
using kit::async::Task;
using kit::net::IpAddr;

// Domain strategies (DNSQueryOptions::strategy).
inline constexpr uint8_t kStrategyAsIs = 0;
inline constexpr uint8_t kStrategyPreferIPv4 = 1;
inline constexpr uint8_t kStrategyPreferIPv6 = 2;
inline constexpr uint8_t kStrategyIPv4Only = 3;
inline constexpr uint8_t kStrategyIPv6Only = 4;

// Internal result of the address cache lookup.
extern const kit::Error& ErrNotCached;  // "not cached"
// A reply failed the response check of the rule that chose the server.
extern const kit::Error& ErrResponseRejected;  // "response rejected"
// The rejected-response store said the reply would fail the check; also tests as
// ErrResponseRejected.
extern const kit::Error& ErrResponseRejectedCached;  // "response rejected: cached"
// Either rejection.
bool IsResponseRejected(const kit::Error& err);

// Transports built from the legacy server form carry a strategy and a client subnet of their
// own; the router and the client fill a query's unset options from them.
class LegacyDNSTransport {
 public:
  virtual ~LegacyDNSTransport() = default;
  virtual uint8_t LegacyStrategy() const = 0;
  virtual kit::net::Prefix LegacyClientSubnet() const = 0;
};

// Remembers which answers failed an address check, per transport, name and type.
class RDRCStore {
 public:
  virtual ~RDRCStore() = default;
  virtual bool LoadRDRC(const std::string& transport, const std::string& domain,
                        uint16_t query_type) = 0;
  // Saves without making the caller wait; failures are logged through `logger`.
  virtual void SaveRDRCAsync(const std::string& transport, const std::string& domain,
                             uint16_t query_type, log::ContextLoggerPtr logger) = 0;
};
using RDRCStorePtr = std::shared_ptr<RDRCStore>;

// Accepts or refuses the addresses of a reply.
using ResponseCheck = std::function<bool(const std::vector<IpAddr>&)>;

struct ClientOptions {
  std::chrono::nanoseconds timeout{0};  // 0: 10 s
  bool disable_cache = false;
  bool disable_expire = false;
  bool independent_cache = false;
  uint32_t cache_capacity = 0;  // below 1024: 1024
  kit::net::Prefix client_subnet;
  // Called once by Start; may return null.
  std::function<RDRCStorePtr()> rdrc;
  log::ContextLoggerPtr logger;
  // Drives cache lifetimes; null: the system clock.
  kit::async::ClockPtr clock;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Start();
  // `check` may be empty. On a rejected reply the error is ErrResponseRejected (or the cached
  // form) and no reply is returned.
  Task<kit::Result<DNSMsgPtr>> Exchange(ContextPtr ctx, DNSTransport* transport,
                                        DNSMsgPtr message, DNSQueryOptions options,
                                        ResponseCheck check);
  Task<kit::Result<std::vector<IpAddr>>> Lookup(ContextPtr ctx, DNSTransport* transport,
                                                std::string domain, DNSQueryOptions options,
                                                ResponseCheck check);
  void ClearCache();

  // Entries in the cache in use (for tests and statistics); its capacity.
  size_t CacheLen() const;
  size_t CacheCapacity() const;

 private:
  Task<kit::Result<std::vector<IpAddr>>> LookupToExchange(ContextPtr ctx, DNSTransport* transport,
                                                          std::string name, uint16_t qtype,
                                                          DNSQueryOptions options,
                                                          ResponseCheck check);
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A reply to `message` with this response code and its questions, no records.
kit::dns::Msg FixedResponseStatus(const kit::dns::Msg& message, int rcode);
// A success reply with one record per address of the question's family.
kit::dns::Msg FixedResponse(uint16_t id, const kit::dns::Question& question,
                            const std::vector<IpAddr>& addresses, uint32_t ttl);
// Addresses of the A, AAAA and HTTPS (address hints) answers of a success reply.
std::vector<IpAddr> MessageToAddresses(const kit::dns::Msg* reply);

// The tag of the transport whose exchange the context belongs to ("" for none).
std::string TransportTagFromContext(const ContextPtr& ctx);
ContextPtr ContextWithTransportTag(const ContextPtr& ctx, std::string tag);

}  // namespace pelorix::dns

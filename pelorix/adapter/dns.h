// DNS: the DNS router, transports, their manager and registry, and the fake-IP store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelorix/adapter/manager.h"

namespace kit::dns {
// A forward declaration is enough, as messages appear here only behind a shared pointer.
struct Msg;
}

namespace pelorix::adapter {

// Declared early so that DNSQueryOptions can hold a DNSTransportPtr before the class is defined.
class DNSTransport;
using DNSTransportPtr = std::shared_ptr<DNSTransport>;


// Settings of one query. DNSRouter takes them by value, so the running task has its own copy and
// the caller may drop or change the original.
struct DNSQueryOptions {
  // Held, not borrowed: a query may outlive the manager's reference (an instance closing while
  // a dial still resolves).
  DNSTransportPtr transport;
  uint8_t strategy = 0;
  uint8_t lookup_strategy = 0;
  bool disable_cache = false;
  // Being optional keeps "not set" apart from a TTL of 0.
  std::optional<uint32_t> rewrite_ttl;
  kit::net::Prefix client_subnet;
};

using DNSMsgPtr = std::shared_ptr<kit::dns::Msg>;

// It declares Start and Close itself and does not derive from Lifecycle, so the dynamic casts in
// LegacyStart and CloseIfClosable do not recognise an object through this base alone.
class DNSTransport {
 public:
  virtual ~DNSTransport() = default;
  virtual kit::Status Close() = 0;
  virtual std::vector<std::string> Dependencies() const = 0;
  // Context and message are passed as shared pointers by value, which keeps both alive while the
  // task is suspended.
  virtual Task<kit::Result<DNSMsgPtr>> Exchange(ContextPtr ctx, DNSMsgPtr message) = 0;
  virtual kit::Status Start(StartStage stage) = 0;
  virtual std::string Tag() const = 0;
  virtual std::string Type() const = 0;
};

class FakeIPStore {
 public:
  virtual ~FakeIPStore() = default;
  virtual kit::Status Close() = 0;
  virtual bool Contains(const IpAddr& address) const = 0;
  virtual kit::Result<IpAddr> Create(const std::string& domain, bool ipv6) = 0;
  // An address without a domain gives an empty optional, not an error; Create, by contrast,
  // reports failure through its Result.
  virtual std::optional<std::string> Lookup(const IpAddr& address) const = 0;
  virtual kit::Status Reset() = 0;
  virtual kit::Status Start() = 0;
};

class FakeIPTransport : public DNSTransport {
 public:
  // A raw pointer that gives the caller no ownership of the store.
  virtual FakeIPStore* Store() = 0;
};

class DNSTransportManager : public Lifecycle {
 public:
  virtual kit::Status Create(ContextPtr ctx, ContextLoggerPtr logger, std::string tag,
                             std::string type, const OptionsValue& options) = 0;
  virtual DNSTransportPtr Default() const = 0;
  // Unlike Default and Transport, this hands out a raw pointer, so holding it does not keep the
  // transport alive after a Remove or Close.
  virtual FakeIPTransport* FakeIP() const = 0;
  virtual kit::Status Remove(const std::string& tag) = 0;
  // The bool tells whether the tag was found; check it before using the pointer.
  virtual std::pair<DNSTransportPtr, bool> Transport(const std::string& tag) const = 0;
  virtual std::vector<DNSTransportPtr> Transports() const = 0;
};

class DNSTransportRegistry {
 public:
  virtual ~DNSTransportRegistry() = default;
  virtual kit::Result<DNSTransportPtr> CreateDNSTransport(ContextPtr ctx, ContextLoggerPtr logger,
                                                          std::string tag, std::string type,
                                                          const OptionsValue& options) = 0;
  virtual std::pair<OptionsValue, bool> CreateOptions(const std::string& type) = 0;
};

class DNSRouter : public Lifecycle {
 public:
  virtual void ClearCache() = 0;
  virtual Task<kit::Result<DNSMsgPtr>> Exchange(ContextPtr ctx, DNSMsgPtr message,
                                                DNSQueryOptions options) = 0;
  virtual Task<kit::Result<std::vector<IpAddr>>> Lookup(ContextPtr ctx, std::string domain,
                                                        DNSQueryOptions options) = 0;
  virtual std::optional<std::string> LookupReverseMapping(const IpAddr& address) const = 0;
  virtual void ResetNetwork() = 0;
};

}  // namespace pelorix::adapter

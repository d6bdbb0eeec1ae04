// The "local" DNS server type: resolves as the system's stub resolver would, with its own
// messages. A and AAAA come from the hosts file first; then the name servers of the resolver
// configuration are asked over UDP (TCP when the reply is truncated or too long), with the
// search domains applied and, for A and AAAA, every candidate name asked at once.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pelorix/dns/transport/dialer.h"
#include "pelorix/dns/transport/hosts.h"

namespace pelorix::dns::transport::local {

inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";

// One reading of the resolver configuration.
struct DNSConfig {
  std::vector<std::string> servers;  // "addr" or "addr:port" ("[v6]:port")
  std::vector<std::string> search;   // each ending in "."
  int ndots = 1;
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  int attempts = 2;
  bool rotate = false;
  bool single_request = false;
  bool use_tcp = false;
  bool trust_ad = false;
  bool no_reload = false;
  kit::Error err;  // why the reading fell back to the defaults, kept but not reported
  std::filesystem::file_time_type mtime{};
  std::shared_ptr<std::atomic<uint32_t>> soffset = std::make_shared<std::atomic<uint32_t>>(0);
};

// Reads resolv.conf text: "nameserver" lines of both families (at most 3 servers), "search"
// and "domain" (the last such line wins; at most 7 domains), and the options "ndots:",
// "timeout:", "attempts:", "rotate", "single-request", "use-vc", "trust-ad" and "no-reload".
// Without any server, 127.0.0.1 and ::1 on port 53; without search domains, the part of
// `hostname` after its first dot.
DNSConfig ParseResolvConf(std::string_view text, std::string_view hostname);
// Reads the file; a file that cannot be read gives the defaults with `err` set.
DNSConfig ReadResolvConf(const std::string& path);

// The names a stub resolver tries for `name`, in order.
std::vector<std::string> NameList(const DNSConfig& config, std::string_view name);

// Where the transport reads its configuration (tests point these elsewhere).
struct Paths {
  std::string resolv_conf = kResolvConfPath;
  std::string hosts = hosts::kDefaultPath;
};

class Transport final : public TransportAdapter {
 public:
  struct Config;  // the shared, periodically refreshed reading of one resolv.conf path

  Transport(AdapterFields fields, DNSDialerPtr dialer, Paths paths);
  ~Transport() override;

  kit::Status Start(StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  Task<kit::Result<DNSMsgPtr>> Exchange(ContextPtr ctx, DNSMsgPtr message) override;

  // The current reading, refreshed when due.
  std::shared_ptr<const DNSConfig> CurrentConfig();

 // Tests move the 5-second recheck of the configuration and the hosts file forward.
  void SetClockForTesting(std::function<std::chrono::steady_clock::time_point()> now);

 private:
  DNSDialerPtr dialer_;
  hosts::File hosts_;
  std::shared_ptr<Config> config_;
};

// Wraps the local transport. Without a host platform interface (as on this desktop) it
// always asks the wrapped transport.
class FallbackTransport final : public adapter::DNSTransport {
 public:
  explicit FallbackTransport(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}
  std::string Type() const override { return inner_->Type(); }
  std::string Tag() const override { return inner_->Tag(); }
  std::vector<std::string> Dependencies() const override { return inner_->Dependencies(); }
  kit::Status Start(StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  Task<kit::Result<DNSMsgPtr>> Exchange(ContextPtr ctx, DNSMsgPtr message) override;

 private:
  std::shared_ptr<Transport> inner_;
};

kit::Result<std::shared_ptr<Transport>> NewTransport(ContextPtr ctx, ContextLoggerPtr logger,
                                                     std::string tag,
                                                     option::LocalDNSServerOptions options);
kit::Result<std::shared_ptr<Transport>> NewTransportWithPaths(
    ContextPtr ctx, ContextLoggerPtr logger, std::string tag,
    option::LocalDNSServerOptions options, Paths paths);
kit::Result<std::shared_ptr<FallbackTransport>> NewFallbackTransport(
    ContextPtr ctx, ContextLoggerPtr logger, std::string tag,
    option::LocalDNSServerOptions options);

}  // namespace pelorix::dns::transport::local

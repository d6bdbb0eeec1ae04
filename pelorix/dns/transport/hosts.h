// The "hosts" DNS server type: answers A and AAAA from configured names and hosts files,
// everything else with NXDOMAIN; nothing goes on the network. `File` is also read by the
// "local" server type.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelorix/dns/transport/base.h"

namespace pelorix::dns::transport::hosts {

using kit::net::IpAddr;

inline constexpr const char* kDefaultPath = "/etc/hosts";

// Lower-case ASCII letters and a trailing dot: the key of every name map here.
std::string CanonicalName(std::string_view name);

// Parses hosts-file text: per line, the part before the first "#", split at white space; lines
// with fewer than two fields or whose first field is no IP address (a zone is allowed) are
// skipped. Every further field is a name; a name collects its addresses in file order,
// duplicates included.
std::map<std::string, std::vector<IpAddr>> ParseHosts(std::string_view text);

// One hosts file, read again when its modification time or size changed, looked at by status
// at most once every 5 s while it holds names.
class File {
 public:
  using Clock = std::chrono::steady_clock;
  explicit File(std::string path);

  // The file's addresses for `name` (any case, with or without the trailing dot); empty when
  // the file does not hold it or cannot be read.
  std::vector<IpAddr> Lookup(std::string_view name);
  const std::string& Path() const { return path_; }

  // Tests move time forward without waiting.
  void SetClockForTesting(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  void Reload();

  std::string path_;
  std::mutex mu_;
  std::optional<std::map<std::string, std::vector<IpAddr>>> by_name_;
  Clock::time_point expire_{};
  std::filesystem::file_time_type mod_time_{};
  uintmax_t size_ = 0;
  std::function<Clock::time_point()> now_;
};

class Transport final : public TransportAdapter {
 public:
  Transport(std::string tag, std::vector<std::unique_ptr<File>> files,
            std::map<std::string, std::vector<IpAddr>> predefined);

  kit::Status Start(StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  // Never fails: an answer from the predefined names or the first file that knows the name,
  // else NXDOMAIN.
  Task<kit::Result<DNSMsgPtr>> Exchange(ContextPtr ctx, DNSMsgPtr message) override;

  // The same answer, without a coroutine.
  kit::dns::Msg Answer(const kit::dns::Msg& message);

 private:
  std::vector<std::unique_ptr<File>> files_;
  std::map<std::string, std::vector<IpAddr>> predefined_;
};

// Paths are expanded; without any path, "/etc/hosts" is read. Never fails.
kit::Result<std::shared_ptr<Transport>> NewTransport(ContextPtr ctx, ContextLoggerPtr logger,
                                                     std::string tag,
                                                     option::HostsDNSServerOptions options);

}  // namespace pelorix::dns::transport::hosts

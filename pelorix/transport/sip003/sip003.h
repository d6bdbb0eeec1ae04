// SIP003 plugins run in-process: a Shadowsocks outbound that names "obfs-local" or
// "v2ray-plugin" gets each TCP connection to its server through the plugin's disguise or
// transport. UDP never passes through a plugin.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit/net/conn.h"
#include "pelorix/adapter/adapter.h"
#include "pelorix/adapter/router.h"

namespace pelorix::transport::sip003 {

using adapter::ContextPtr;
using kit::net::ConnPtr;
using kit::net::Socksaddr;

class Plugin {
 public:
  virtual ~Plugin() = default;
  // A fresh connection to the Shadowsocks server.
  virtual kit::async::Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx) = 0;
};
using PluginPtr = std::shared_ptr<Plugin>;

// Option key to its values in the order they appeared.
class Args {
 public:
  void Add(std::string key, std::string value);
  // The first value, and whether there was one.
  std::pair<std::string, bool> Get(const std::string& key) const;

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
};

// The SIP003 "key=value;flag;..." text with the reverse solidus as escape character.
kit::Result<Args> ParsePluginOptions(std::string_view text);

using PluginConstructor = std::function<kit::Result<PluginPtr>(
    ContextPtr ctx, const Args& args, adapter::Router* router, adapter::DialerPtr dialer,
    Socksaddr server)>;

// "parse plugin_opts: ..." and "plugin not found: <name>", or the constructor's error.
kit::Result<PluginPtr> CreatePlugin(ContextPtr ctx, const std::string& name,
                                    std::string_view options, adapter::Router* router,
                                    adapter::DialerPtr dialer, Socksaddr server);

// The WebSocket Host of "v2ray-plugin" when the options give none.
inline constexpr std::string_view kDefaultV2RayHost = "cloudfront.com";

}  // namespace pelorix::transport::sip003

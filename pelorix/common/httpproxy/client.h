// The CONNECT client of the "http" outbound.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kit/net/conn.h"
#include "pelorix/adapter/adapter.h"

namespace pelorix::common::httpproxy {

using adapter::ContextPtr;
using kit::net::Socksaddr;

// Opens a stream to the proxy (TLS included when configured).
using ProxyDialer =
    std::function<adapter::Task<kit::Result<kit::net::ConnPtr>>(ContextPtr, Socksaddr)>;

struct ClientOptions {
  ProxyDialer dialer;
  Socksaddr server;
  std::string username;
  std::string password;
  std::string path;
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;  // without "Host"
  std::string host;  // the "Host" override, "" when none
};

class Client {
 public:
  explicit Client(ClientOptions options);
  // Opens a tunnel to `destination` with CONNECT.
  adapter::Task<kit::Result<kit::net::ConnPtr>> DialContext(ContextPtr ctx, Socksaddr destination);

 private:
  ClientOptions options_;
};

}  // namespace pelorix::common::httpproxy

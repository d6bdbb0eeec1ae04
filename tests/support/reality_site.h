// REALITY in front of a test server: the server side's TLS options with a key pair of their
// own, and the site whose handshake REALITY borrows for clients it does not recognise.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "kit/base/error.h"
#include "kit/net/tcp.h"
#include "pelorix/option/tls.h"

namespace qv::testing {

class RealitySite {
 public:
  // Starts the borrowed site on 127.0.0.1 (a TLS 1.3 server with a certificate made for it,
  // holding each connection until the client leaves) on `ex`, and makes the options of a
  // REALITY server for `server_name` and `short_id` in front of it.
  static kit::Result<std::unique_ptr<RealitySite>> Start(boost::asio::any_io_executor ex,
                                                         const std::string& server_name,
                                                         const std::string& short_id);
  // Close().
  ~RealitySite();
  RealitySite(const RealitySite&) = delete;
  RealitySite& operator=(const RealitySite&) = delete;

  // The REALITY server's TLS options (e.g. for XhttpServerOptions::tls).
  const pelorix::option::InboundTLSOptions& ServerOptions() const { return options_; }
  // The key a client names as its "publicKey": base64url without padding.
  const std::string& PublicKey() const { return public_key_; }
  // Stops the site; idempotent.
  void Close();

 private:
  RealitySite() = default;
  kit::net::TcpListenerPtr site_;
  pelorix::option::InboundTLSOptions options_;
  std::string public_key_;
};

}  // namespace qv::testing

// What the proxy tests move through a proxy and check: curl against the nginx file site
// (StartFileSite) through a proxy, every byte checked by its SHA-256; and the peers a suite of
// such tests shares: the file site and a test CA with a certificate for "test.example".
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "kit/base/error.h"
#include "kit/base/sanitizer.h"
#include "tests/support/test_certs.h"

namespace qv::testing {

// The size of the generated file the transfer tests move (smaller under ThreadSanitizer).
#if defined(KIT_SANITIZE_THREAD)
inline constexpr size_t kBigFileSize = 32u << 20;
#else
inline constexpr size_t kBigFileSize = 100u << 20;
#endif

// curl's --proxy value for the SOCKS5 proxy on 127.0.0.1:`port` (names resolved by the proxy).
std::string SocksProxy(uint16_t port);

// Runs curl (silent, failing on HTTP errors) through `proxy` (a curl proxy URL) with `args`;
// curl's message on failure.
kit::Status CurlThrough(const std::string& proxy, const std::vector<std::string>& args);

// The peers a test program's proxy tests share, started on first use and kept until Stop: the
// file site and a test CA ("ca.pem") with a server certificate for "test.example" ("srv.pem",
// "srv.key").
class FileSite {
 public:
  // Starts the peers unless they run; fails when one of `programs` (or nginx, curl, openssl)
  // is missing or a peer does not start.
  static kit::Status Start(std::initializer_list<const char*> programs = {},
                           size_t size = kBigFileSize);
  static void Stop();

  static uint16_t Port();
  // "http://127.0.0.1:<port>" followed by `path`.
  static std::string Url(const std::string& path = "");
  // The folder the site serves; uploads land in "up/".
  static std::string Www();
  // The SHA-256 of "big.bin".
  static const std::string& Sha();
  static const TestCertificates& Certs();
  // The path of "ca.pem", "srv.pem" or "srv.key".
  static std::string Cert(const std::string& name);
  // `text` with every "{cert:<name>}" replaced by the path of that file (which needs the peers
  // running; text without one is returned as it is).
  static std::string FillCerts(std::string text);
};

// Downloads "/big.bin" from `base` (default: the file site) through `proxy` (a curl proxy URL)
// and uploads it back to "/up/<name>.bin" unless `upload` is false; the file site must see every
// byte both ways (the uploaded copy is removed). The error names the step that failed.
kit::Status TransferThrough(const std::string& proxy, const std::string& name, bool upload = true,
                            const std::string& base = "",
                            const std::vector<std::string>& curl_extra = {});

}  // namespace qv::testing

// A test CA and one server certificate it signed, made with the openssl program.
#pragma once

#include <string>
#include <utility>

#include "kit/base/error.h"
#include "tests/support/temp_dir.h"

namespace qv::testing {

// Writes "ca.pem", "ca.key", "srv.pem" and "srv.key" (P-256, valid two days) to `dir`; `san`
// is the server certificate's subjectAltName, e.g. "IP:127.0.0.1" or "DNS:test.example".
kit::Status WriteTestCertificates(const std::string& dir, const std::string& san);

// Those files for "DNS:test.example" in a temporary folder of their own.
class TestCertificates {
 public:
  static kit::Result<TestCertificates> Create();
  // The path of "ca.pem", "srv.pem" or "srv.key".
  std::string Path(const std::string& name) const { return dir_ / name; }

 private:
  explicit TestCertificates(TempDir dir) : dir_(std::move(dir)) {}
  TempDir dir_;
};

}  // namespace qv::testing

// A test CA and one server certificate it signed, made with the openssl program.
#pragma once

#include <string>

#include "kit/base/error.h"

namespace qv::testing {

// Writes "ca.pem", "ca.key", "srv.pem" and "srv.key" (P-256, valid two days) to `dir`; `san`
// is the server certificate's subjectAltName, e.g. "IP:127.0.0.1" or "DNS:test.example".
kit::Status WriteTestCertificates(const std::string& dir, const std::string& san);

}  // namespace qv::testing

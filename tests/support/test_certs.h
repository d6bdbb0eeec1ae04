// Certificates for TLS test peers: a test CA and a certificate for "test.example" it signed.
#pragma once

#include <string>

#include "kit/base/error.h"

namespace qv::testing {

// Writes ca.pem, ca.key, srv.pem and srv.key (EC P-256, two days) into `dir` with openssl.
kit::Status WriteTestCertificates(const std::string& dir);

}  // namespace qv::testing

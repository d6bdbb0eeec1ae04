#include "tests/support/test_certs.h"

#include <fstream>
#include <vector>

#include "tests/support/command.h"

namespace qv::testing {

kit::Status WriteTestCertificates(const std::string& d) {
  {
    std::ofstream ext(d + "/ext.cnf");
    ext << "subjectAltName=DNS:test.example\n";
    if (!ext) return kit::Fail("write " + d + "/ext.cnf");
  }
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj",
            "/CN=Quorvanta Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
            "keyUsage=critical,keyCertSign"},
           {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", d + "/srv.key", "-out", d + "/srv.csr", "-subj", "/CN=test.example"},
           {"openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey",
            d + "/ca.key", "-CAcreateserial", "-out", d + "/srv.pem", "-days", "2", "-extfile",
            d + "/ext.cnf"}}) {
    auto r = RunChecked(argv);
    if (!r) return kit::Fail(r.error());
  }
  return kit::Ok();
}

}  // namespace qv::testing

/*
 * Makes a throwaway CA and a server certificate by running openssl three times: a self-signed CA,
 * a server key with its signing request, then the CA's signature on that request. The last step
 * reads files written by the first two, so the order matters, and the first failing command ends
 * the sequence with its error.
 */
#include "tests/support/test_certs.h"

#include <fstream>
#include <vector>

#include "tests/support/command.h"

namespace qv::testing {

kit::Status WriteTestCertificates(const std::string& dir, const std::string& san) {
  const std::string& d = dir;
  // The unnamed stream closes at the end of this statement, so the file is complete before openssl
  // reads it through -extfile.
  std::ofstream(d + "/ext.cnf") << "subjectAltName=" << san << "\n";
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj",
            "/CN=Quorvanta Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
            "keyUsage=critical,keyCertSign"},
           {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", d + "/srv.key", "-out", d + "/srv.csr", "-subj", "/CN=test"},
           {"openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey",
            d + "/ca.key", "-CAcreateserial", "-out", d + "/srv.pem", "-days", "2", "-extfile",
            d + "/ext.cnf"}}) {
    KIT_ASSIGN_OR_RETURN(auto out, RunChecked(argv));
    (void)out;
  }
  return kit::Ok();
}

kit::Result<TestCertificates> TestCertificates::Create() {
  KIT_ASSIGN_OR_RETURN(auto dir, TempDir::Create("qv-certs"));
  KIT_TRY(WriteTestCertificates(dir.Path().string(), "DNS:test.example"));
  return TestCertificates(std::move(dir));
}

}  // namespace qv::testing

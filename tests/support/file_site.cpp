/*
 * Moves files through a proxy with curl and judges the result by comparing SHA-256 digests as well
 * as by curl's exit code. The site, the certificates and the digest live in one static shared by
 * the whole process. Start must have succeeded before Port, Url, Www or Certs is used, because
 * these dereference pointers that are null before Start and after Stop.
 */
#include "tests/support/file_site.h"

#include <filesystem>
#include <memory>

#include "tests/support/command.h"
#include "tests/support/generated.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace qv::testing {

namespace {

struct SharedPeers {
  std::unique_ptr<Peer> site;
  std::unique_ptr<TestCertificates> certs;
  std::string sha;
};

SharedPeers& Shared() {
  static SharedPeers peers;
  return peers;
}

}  // namespace

std::string SocksProxy(uint16_t port) { return "socks5h://127.0.0.1:" + std::to_string(port); }

kit::Status CurlThrough(const std::string& proxy, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "--silent", "--show-error", "--fail", "--proxy", proxy};
  argv.insert(argv.end(), args.begin(), args.end());
  KIT_ASSIGN_OR_RETURN(auto r, RunCommand(argv));
  if (r.exit_code != 0) return kit::Fail(r.output);
  return kit::Ok();
}

kit::Status FileSite::Start(std::initializer_list<const char*> programs, size_t size) {
  SharedPeers& s = Shared();
  // The site pointer doubles as the "already running" flag, so the programs and size of a later
  // call are not looked at until Stop has cleared it.
  if (s.site) return kit::Ok();
  for (const char* p : {"nginx", "curl", "openssl"}) {
    if (!HaveProgram(p)) return kit::Fail(std::string("needs ") + p);
  }
  for (const char* p : programs) {
    if (!HaveProgram(p)) return kit::Fail(std::string("needs ") + p);
  }
  // Everything is built in locals and moved into the shared state after the last step that can
  // fail, so a failed Start leaves `site` null and the next call tries again.
  KIT_ASSIGN_OR_RETURN(auto made, TestCertificates::Create());
  auto certs = std::make_unique<TestCertificates>(std::move(made));
  std::string sha;
  KIT_ASSIGN_OR_RETURN(auto site, StartFileSite(size, sha));
  s.certs = std::move(certs);
  s.site = std::move(site);
  s.sha = std::move(sha);
  return kit::Ok();
}

// References handed out earlier by Certs dangle after this.
void FileSite::Stop() {
  SharedPeers& s = Shared();
  s.site.reset();
  s.certs.reset();
  s.sha.clear();
}

uint16_t FileSite::Port() { return Shared().site->Port(); }

std::string FileSite::Url(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(Port()) + path;
}

std::string FileSite::Www() { return Shared().site->Dir() / "www"; }

const std::string& FileSite::Sha() { return Shared().sha; }

const TestCertificates& FileSite::Certs() { return *Shared().certs; }

std::string FileSite::Cert(const std::string& name) { return Certs().Path(name); }

std::string FileSite::FillCerts(std::string text) {
  // Text without a placeholder must not reach Cert, which needs the peers running.
  if (text.find("{cert:") == std::string::npos) return text;
  for (const char* name : {"srv.pem", "srv.key", "ca.pem"}) {
    text = Substitute(std::move(text), std::string("cert:") + name, Cert(name));
  }
  return text;
}

kit::Status TransferThrough(const std::string& proxy, const std::string& name, bool upload,
                            const std::string& base, const std::vector<std::string>& curl_extra) {
  // Both digests are compared with the shared site's, and the upload is looked up in its folder,
  // so another `base` must still lead to that site.
  const std::string from = base.empty() ? FileSite::Url() : base;
  KIT_ASSIGN_OR_RETURN(auto dir, TempDir::Create("qv-transfer"));
  const std::string down = dir / "big.bin";
  auto args = [&](std::vector<std::string> more) {
    std::vector<std::string> all = curl_extra;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  if (auto st = CurlThrough(proxy, args({"--output", down, from + "/big.bin"})); !st) {
    return kit::Fail("download: " + st.error().Message());
  }
  if (FileSha256(down) != FileSite::Sha()) return kit::Fail("download: the file differs");
  if (!upload) return kit::Ok();
  if (auto st = CurlThrough(proxy, args({"--upload-file", down, from + "/up/" + name + ".bin"}));
      !st) {
    return kit::Fail("upload: " + st.error().Message());
  }
  const std::string up = FileSite::Www() + "/up/" + name + ".bin";
  const bool same = FileSha256(up) == FileSite::Sha();
  // Removed before the verdict is returned, so a differing copy is not left for a later transfer
  // of the same name.
  std::filesystem::remove(up);
  if (!same) return kit::Fail("upload: the stored file differs");
  return kit::Ok();
}

}  // namespace qv::testing

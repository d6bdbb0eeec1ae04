#include "tests/support/sshd.h"

#include <fstream>
#include <sstream>

#include "tests/support/command.h"

namespace qv::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kKeyTypes[] = {"ed25519", "ecdsa", "rsa"};

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

kit::Result<std::unique_ptr<SshdFiles>> SshdFiles::Make(const std::string& root_password) {
  for (const char* p : {"/usr/sbin/sshd", "ssh-keygen"}) {
    if (!HaveProgram(p)) return kit::Fail(kit::Error(std::string("needs ") + p));
  }
  if (!root_password.empty()) {
    for (const char* p : {"unshare", "openssl"}) {
      if (!HaveProgram(p)) return kit::Fail(kit::Error(std::string("needs ") + p));
    }
  }
  KIT_ASSIGN_OR_RETURN(auto dir, TempDir::Create("qv-sshd"));
  const fs::path d = dir.Path();
  for (const char* type : kKeyTypes) {
    KIT_TRY(RunChecked({"ssh-keygen", "-q", "-t", type, "-N", "", "-f",
                        (d / (std::string("host_") + type)).string()}));
  }
  std::ofstream authorized(d / "authorized_keys");
  for (const char* type : kKeyTypes) {
    const std::string file = (d / (std::string("client_") + type)).string();
    KIT_TRY(RunChecked({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", file}));
    authorized << ReadFile(file + ".pub");
  }
  authorized.close();
  if (!root_password.empty()) {
    KIT_ASSIGN_OR_RETURN(std::string hash, RunChecked({"openssl", "passwd", "-6", root_password}));
    // A copy of the machine's /etc, with root's password replaced, that sshd sees as /etc in a
    // mount namespace of its own. A whole folder is mounted, not the two account files: useradd
    // and userdel (other tests) replace /etc/shadow by a rename, which takes a file mounted over
    // it away in every namespace, and sshd would then check the machine's own root password.
    KIT_TRY(RunChecked({"cp", "-a", "/etc", (d / "etc").string()}));
    std::istringstream shadow(ReadFile(d / "etc" / "shadow"));
    std::ofstream out(d / "etc" / "shadow", std::ios::trunc);
    for (std::string line; std::getline(shadow, line);) {
      if (line.starts_with("root:")) line = "root:" + Trim(hash) + ":19000:0:99999:7:::";
      out << line << "\n";
    }
    out.close();
    fs::permissions(d / "etc" / "shadow", fs::perms::owner_read | fs::perms::owner_write);
  }
  // sshd's privilege separation folder, as its service would make it.
  std::error_code ec;
  fs::create_directories("/run/sshd", ec);
  return std::unique_ptr<SshdFiles>(new SshdFiles(std::move(dir), !root_password.empty()));
}

std::string SshdFiles::PublicLine(const std::string& name) const {
  const std::string file = name.starts_with("client_") ? name + ".pub" : "host_" + name + ".pub";
  return Trim(ReadFile(Dir() / file));
}

std::string SshdFiles::PrivateKey(const std::string& type) const {
  return ReadFile(PrivateKeyPath(type));
}

std::string SshdFiles::PrivateKeyPath(const std::string& type) const {
  return (Dir() / ("client_" + type)).string();
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

std::string SshOutbound(uint16_t port, const std::string& fields) {
  return R"({"type":"ssh","tag":"proxy","server":"127.0.0.1","server_port":)" +
         std::to_string(port) + (fields.empty() ? "" : "," + fields) + "}";
}

kit::Result<std::unique_ptr<Peer>> StartSshd(const SshdFiles& files, uint16_t port,
                                             const std::string& extra) {
  const std::string d = files.Dir().string();
  PeerOptions o;
  if (files.HasRootPassword()) {
    o.program = "unshare";
    o.args = {"-m",
              "--propagation",
              "private",
              "sh",
              "-c",
              "mount --bind " + d + "/etc /etc && exec /usr/sbin/sshd -D -e -f {config}"};
  } else {
    o.program = "/usr/sbin/sshd";
    o.args = {"-D", "-e", "-f", "{config}"};
  }
  o.config_name = "sshd_config";
  o.config = "Port {port}\nListenAddress 127.0.0.1\n";
  for (const char* type : kKeyTypes) o.config += "HostKey " + d + "/host_" + type + "\n";
  o.config += "PidFile {dir}/sshd.pid\nAuthorizedKeysFile " + d +
              "/authorized_keys\nStrictModes no\nPermitRootLogin yes\nPasswordAuthentication yes\n"
              "KbdInteractiveAuthentication no\nUsePAM no\nAllowTcpForwarding yes\n"
              "MaxStartups 100\nLogLevel VERBOSE\n";
  // sshd takes the first value of a keyword: the extra lines come first.
  o.config = extra + o.config;
  o.port = port;
  return Peer::Start(std::move(o));
}

}  // namespace qv::testing

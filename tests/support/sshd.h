// Debian's sshd on loopback for tests and benchmarks: host keys and user keys of every type,
// and, when root needs a password, an sshd that sees copies of the account files in a mount
// namespace of its own, so that the machine's accounts stay untouched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "kit/base/error.h"
#include "tests/support/peer.h"
#include "tests/support/temp_dir.h"

namespace qv::testing {

// The files sshd and its clients use, in a temporary folder: host keys and user keys of each
// type ("ed25519", "ecdsa", "rsa") without passphrase, every user key authorized, and, with a
// root password, copies of /etc/passwd and /etc/shadow in which root has it.
class SshdFiles {
 public:
  static kit::Result<std::unique_ptr<SshdFiles>> Make(const std::string& root_password = {});

  const std::filesystem::path& Dir() const { return dir_.Path(); }
  bool HasRootPassword() const { return root_password_; }
  // The authorized-keys line of a host key ("ed25519", ...) or of a user key
  // ("client_ed25519", ...).
  std::string PublicLine(const std::string& name) const;
  // The user's private key of `type` and its file.
  std::string PrivateKey(const std::string& type) const;
  std::string PrivateKeyPath(const std::string& type) const;

 private:
  SshdFiles(TempDir dir, bool root_password)
      : dir_(std::move(dir)), root_password_(root_password) {}
  TempDir dir_;
  bool root_password_;
};

// `s` as a JSON string (quoted, with its quotes, backslashes and line ends escaped), for the
// key fields of an "ssh" outbound.
std::string JsonString(const std::string& s);

// The platform's "ssh" outbound (tag "proxy") for sshd on 127.0.0.1:`port`, with `fields` (JSON
// members) added as they are.
std::string SshOutbound(uint16_t port, const std::string& fields);

// sshd on 127.0.0.1:`port` (0: a free one) with every host key of `files`, letting root in with
// any of its user keys (and its password, when it has one), forwarding TCP. `extra` holds more
// configuration lines (algorithm lists, rekey limits), which take precedence.
kit::Result<std::unique_ptr<Peer>> StartSshd(const SshdFiles& files, uint16_t port = 0,
                                             const std::string& extra = {});

}  // namespace qv::testing

// The SSH outbound against OpenSSH's own `ssh -D` as clients of the same sshd (Debian's
// defaults: no algorithms switched on or off), in one run: a SOCKS5 client downloads 1 GiB from
// a source process through each client and sshd. `ssh -D` runs with its default cipher and with
// the cipher our outbound negotiates. Figures: throughput, and the client's CPU seconds per GiB
// (ours: this process less the reading thread; ssh's: its process).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "kit/async/runtime.h"
#include "pelorix/box/box.h"
#include "pelorix/protocol/mixed/mixed.h"
#include "pelorix/protocol/ssh/ssh.h"
#include "tests/support/command.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/sshd.h"
#include "tests/support/temp_dir.h"

namespace {

using qv::bench::SourceProcess;

// sshd (Debian's defaults, root let in with the client's keys) and its files.
struct Server {
  std::unique_ptr<qv::testing::SshdFiles> files;
  std::unique_ptr<qv::testing::Peer> sshd;
};

std::unique_ptr<Server> StartServer() {
  auto files = qv::testing::SshdFiles::Make();
  if (!files) return nullptr;
  auto s = std::make_unique<Server>();
  s->files = std::move(*files);
  auto sshd = qv::testing::StartSshd(*s->files);
  if (!sshd) return nullptr;
  s->sshd = std::move(*sshd);
  return s;
}

std::unique_ptr<qv::testing::Peer> StartSshD(const Server& s, const std::string& cipher) {
  qv::testing::PeerOptions o;
  o.program = "ssh";
  o.config_name.clear();
  o.args = {"-N",
            "-D",
            "127.0.0.1:{port}",
            "-i",
            s.files->PrivateKeyPath("ed25519"),
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "BatchMode=yes",
            "-o",
            "LogLevel=ERROR",
            "-p",
            std::to_string(s.sshd->Port())};
  if (!cipher.empty()) {
    o.args.push_back("-c");
    o.args.push_back(cipher);
  }
  o.args.push_back("root@127.0.0.1");
  auto p = qv::testing::Peer::Start(o);
  return p ? std::move(*p) : nullptr;
}

std::shared_ptr<pelorix::box::Box> StartBox(const Server& s, uint16_t socks_port) {
  namespace p = pelorix;
  auto r = p::box::NewRegistries();
  p::protocol::mixed::RegisterInbound(*r.inbound);
  p::protocol::ssh::RegisterOutbound(*r.outbound);
  const std::string outbound = qv::testing::SshOutbound(
      s.sshd->Port(),
      R"("user":"root","host_key":[)" + qv::testing::JsonString(s.files->PublicLine("ed25519")) +
          R"(],"private_key_path":)" + qv::testing::JsonString(s.files->PrivateKeyPath("ed25519")));
  const std::string config = R"({"log":{"level":"error"},"inbounds":[{"type":"mixed","tag":"in",)"
                             R"("listen":"127.0.0.1","listen_port":)" +
                             std::to_string(socks_port) + R"(}],"outbounds":[)" + outbound +
                             R"(],"route":{"final":"proxy"}})";
  auto ctx = p::box::Context(kit::async::Context::Background(), std::move(r));
  auto options = p::box::DecodeOptions(ctx, config);
  if (!options) return nullptr;
  p::box::BoxOptions o;
  o.runtime = pelorix::box::ProcessRuntime();  // the process's loops, as the program's instances
  o.options = std::move(*options);
  o.context = ctx;
  auto box = p::box::Box::New(std::move(o));
  if (!box || !(*box)->Start()) return nullptr;
  return *box;
}

SourceProcess* g_source = nullptr;

// `cipher` empty: our outbound; "default": ssh -D with its own choice; else ssh -D with it.
void BM_Ssh(benchmark::State& state, std::string cipher) {
  for (const char* p : {"/usr/sbin/sshd", "ssh", "ssh-keygen"}) {
    if (!qv::testing::HaveProgram(p)) {
      state.SkipWithError("openssh is not installed");
      return;
    }
  }
  const bool ours = cipher.empty();
  SourceProcess& source = *g_source;
  auto server = StartServer();
  if (!server) {
    state.SkipWithError("sshd did not start");
    return;
  }
  uint16_t socks = 0;
  std::shared_ptr<pelorix::box::Box> box;
  std::unique_ptr<qv::testing::Peer> client;
  if (ours) {
    socks = *qv::testing::FreeTcpPort();
    box = StartBox(*server, socks);
    if (!box) {
      state.SkipWithError("platform instance did not start");
      return;
    }
  } else {
    client = StartSshD(*server, cipher == "default" ? "" : cipher);
    if (!client) {
      state.SkipWithError("ssh -D did not start");
      return;
    }
    socks = client->Port();
  }
  const pid_t peer = ours ? -1 : client->Pid();
  (void)qv::bench::SocksDownloads(state, socks, source.Port(), [&] {
    return ours ? qv::bench::CpuBesideThisThread() : qv::bench::ProcessCpuSeconds(peer);
  });
  if (box) (void)box->Close();
}

int Register() {
  g_source = new SourceProcess;
  qv::bench::RegisterManual("ssh/quorvanta", 3, BM_Ssh, std::string());
  qv::bench::RegisterManual("ssh/ssh-D", 3, BM_Ssh, std::string("default"));
  qv::bench::RegisterManual("ssh/ssh-D-aes128-gcm", 3, BM_Ssh,
                            std::string("aes128-gcm@openssh.com"));
  return 0;
}
const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();

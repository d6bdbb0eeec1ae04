// The SSH outbound against OpenSSH's own `ssh -D` as clients of the same sshd (Debian's
// defaults: no algorithms switched on or off), in one run: a SOCKS5 client downloads 1 GiB from
// a source process through each client and sshd. `ssh -D` runs with its default cipher and with
// the cipher our outbound negotiates. Figures: throughput, and the client's CPU seconds per GiB
// (ours: this process less the reading thread; ssh's: its process).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::bench::kBytesPerRun;
using qv::bench::RusageSeconds;
using qv::bench::Socks5Connect;
using qv::bench::SourceProcess;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

double ProcessCPU(pid_t pid) {
  std::string s = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  auto rp = s.rfind(')');
  if (rp == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = rp + 2;
  while (at < s.size()) {
    size_t sp = s.find(' ', at);
    fields.push_back(s.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// sshd with an Ed25519 host key that lets root in with the client's Ed25519 key.
struct Server {
  std::unique_ptr<qv::testing::TempDir> dir;
  std::unique_ptr<qv::testing::Peer> sshd;
  std::string host_key;  // authorized-keys line
  fs::path client_key;
};

std::unique_ptr<Server> StartServer() {
  auto dir = qv::testing::TempDir::Create("qv-ssh-bench");
  if (!dir) return nullptr;
  auto s = std::make_unique<Server>();
  s->dir = std::make_unique<qv::testing::TempDir>(std::move(*dir));
  const fs::path d = s->dir->Path();
  for (const char* name : {"host", "client"}) {
    if (!qv::testing::RunChecked(
            {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (d / name).string()})) {
      return nullptr;
    }
  }
  fs::copy_file(d / "client.pub", d / "authorized_keys");
  s->host_key = Trim(ReadAll(d / "host.pub"));
  s->client_key = d / "client";
  std::error_code ec;
  fs::create_directories("/run/sshd", ec);
  qv::testing::PeerOptions o;
  o.program = "/usr/sbin/sshd";
  o.args = {"-D", "-e", "-f", "{config}"};
  o.config_name = "sshd_config";
  o.config = "Port {port}\nListenAddress 127.0.0.1\nHostKey " + (d / "host").string() +
             "\nPidFile {dir}/sshd.pid\nAuthorizedKeysFile " + (d / "authorized_keys").string() +
             "\nStrictModes no\nUsePAM no\nAllowTcpForwarding yes\n";
  auto p = qv::testing::Peer::Start(o);
  if (!p) return nullptr;
  s->sshd = std::move(*p);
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
            s.client_key.string(),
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

std::string Quote(const std::string& s) {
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

std::shared_ptr<pelorix::box::Box> StartBox(const Server& s, uint16_t socks_port) {
  namespace p = pelorix;
  auto r = p::box::NewRegistries();
  p::protocol::mixed::RegisterInbound(*r.inbound);
  p::protocol::ssh::RegisterOutbound(*r.outbound);
  const std::string outbound =
      R"({"type":"ssh","tag":"proxy","server":"127.0.0.1","server_port":)" +
      std::to_string(s.sshd->Port()) + R"(,"user":"root","host_key":[)" + Quote(s.host_key) +
      R"(],"private_key_path":")" + s.client_key.string() + "\"}";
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
  double cpu_total = 0;
  for (auto _ : state) {
    const double self0 = RusageSeconds(RUSAGE_SELF), thread0 = RusageSeconds(RUSAGE_THREAD);
    const double peer0 = ours ? 0 : ProcessCPU(client->Pid());
    auto start = std::chrono::steady_clock::now();
    int fd = qv::bench::Connect(socks);
    if (fd < 0 || !Socks5Connect(fd, source.Port())) {
      state.SkipWithError("connect failed");
      return;
    }
    const uint64_t got = qv::bench::Drain(fd);
    ::close(fd);
    const double secs = qv::bench::SecondsSince(start);
    if (got != kBytesPerRun) {
      state.SkipWithError("short download");
      return;
    }
    const double cpu =
        ours ? (RusageSeconds(RUSAGE_SELF) - self0) - (RusageSeconds(RUSAGE_THREAD) - thread0)
             : ProcessCPU(client->Pid()) - peer0;
    cpu_total += cpu;
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerRun));
  state.counters["cpu_s_per_GiB"] = cpu_total / static_cast<double>(state.iterations());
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

// The core of a connection alone, driven the way its driver does it but by the test: a client
// core and a server core exchange the datagrams they hand out over a path the test carries,
// and time is a number the test moves from one event (an arrival, a core's next timer) to the
// next. No socket, no clock and no loop is involved: the TLS handshake runs inside the cores'
// calls like everything else.
#include "kit/quic/core.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "kit/quic/stream_state.h"
#include "kit/quic/test_fixture.h"
#include "tests/support/command.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server_config.h"

namespace kit::quic {

// What the tests read of a core's recovery state, which its owner never sees.
struct CoreTestAccess {
  static int PtoCount(const Core& c) { return c.pto_count_; }
  static int64_t LastReceived(const Core& c) { return c.last_recv_; }
  static int64_t PacingAt(const Core& c) { return c.pacing_at_; }
  // Whether the window and both flow controls let `st` send new bytes now, the pacer aside.
  static bool CouldSend(const Core& c, const StreamState& st) {
    return c.cc_->CanSend(c.bytes_in_flight_) && st.snext < st.write_end &&
           st.snext < st.send_limit && c.sent_data_ < c.peer_max_data_;
  }
};

namespace {

using Access = CoreTestAccess;

constexpr int64_t kMs = 1'000'000;

// The test mostly reads the cores' calls; a case may act on what a core notices.
struct TestHooks final : Core::Hooks {
  void Wakeup() override {}
  void StreamChanged(uint64_t, bool, bool) override {}
  void Notice(Signal s) override {
    if (on_notice) on_notice(s);
  }
  void OnEnded() override {}
  std::function<void(Signal)> on_notice;
};

// A source of random bytes that gives the same ones for the same seed.
RandomSource Seeded(uint64_t seed) {
  auto gen = std::make_shared<std::mt19937_64>(seed);
  return [gen](std::span<uint8_t> out) {
    for (uint8_t& b : out) b = static_cast<uint8_t>((*gen)());
  };
}

net::Socksaddr Addr(int side) {
  return net::Socksaddr(net::IpAddr::Loopback4(), static_cast<uint16_t>(41000 + side));
}

class CoreTest : public QuicTlsTest {
 protected:
  // What one side handed out: when, how large, and whether the path lost it.
  struct Sent {
    int64_t at = 0;
    size_t size = 0;
    bool dropped = false;
  };

  // Makes both cores (the server's ids are those the client's first Initial carries) and runs
  // the steps until both have completed the handshake.
  // `arrived`, when given, runs once both have started and before anything is sent.
  bool Connect(Config ccfg, Config scfg, std::function<void()> arrived = nullptr) {
    Core& c = C(0);
    Core& s = C(1);
    Status started = c.StartClient(std::move(ccfg), now_);
    if (started) started = s.StartServer(std::move(scfg), c.OriginalDcid(), c.SourceCid(), now_);
    if (!started) {
      ADD_FAILURE() << started.error().Message();
      return false;
    }
    if (arrived) arrived();
    std::function<bool()> done = [&] { return c.HandshakeConfirmed() && s.HandshakeComplete(); };
    return RunUntil(done, 2000 * kMs);
  }

  // Takes every datagram `side` has to send now onto the path.
  void Flush(int side) {
    Core& core = C(side);
    Bytes out;
    size_t n = 0;
    for (; n < 10000 && core.TakeDatagram(out, now_); ++n) {
      auto& log = sent_[side];
      const int64_t extra = hold_ ? hold_(side, log.size()) : 0;
      log.push_back({now_, out.size(), extra < 0});
      if (wire_) wire_->push_back(out);
      if (extra >= 0) path_.emplace(now_ + delay_ + extra, std::make_pair(1 - side, out));
      out.clear();
    }
    if (on_flushed_) on_flushed_(side, n);
  }

  // The server reads what arrived on every stream, as an application that keeps up does.
  void Drain() {
    Core& s = C(1);
    while (auto st = s.TakeAccepted()) accepted_.push_back(std::move(st));
    for (const auto& st : accepted_) {
      for (;;) {
        auto n = s.StreamRead(st, scratch_, now_);
        if (!n || *n == 0) break;
        received_ += *n;
      }
    }
  }

  // Runs the cores from event to event until `done` holds; false when `limit` passed first.
  bool RunUntil(const std::function<bool()>& done, int64_t limit) {
    const int64_t end = now_ + limit;
    for (;;) {
      for (int side = 0; side < 2; ++side) {
        if (C(side).Ended()) continue;
        C(side).OnTimer(now_);
        Flush(side);
      }
      Drain();
      if (done()) return true;
      int64_t next = path_.empty() ? 0 : path_.begin()->first;
      for (const auto& c : cores_) {
        if (c->Ended() || !c->NextTimer()) continue;
        // A timer already due stands for work that cannot be done yet: look again later.
        const int64_t t = c->NextTimer() > now_ ? c->NextTimer() : now_ + kMs;
        if (!next || t < next) next = t;
      }
      if (!next || next > end) return false;
      now_ = next;
      while (!path_.empty() && path_.begin()->first <= now_) {
        auto node = path_.extract(path_.begin());
        auto& [to, d] = node.mapped();
        if (!C(to).Ended()) C(to).Receive(d, Addr(1 - to), now_);
      }
    }
  }

  // Queues `bytes` on a new client stream, with its FIN.
  std::shared_ptr<StreamState> Send(size_t bytes) {
    Core& c = C(0);
    auto st = c.OpenStream(true);
    EXPECT_TRUE(st);
    if (!st) return st;
    const Bytes data(bytes, 0x42);
    auto n = c.StreamWrite(*st, data);
    EXPECT_TRUE(n && *n == bytes);
    EXPECT_TRUE(c.StreamCloseWrite(*st));
    return st;
  }
  // Sends `bytes` on a new stream and runs until the server has them all and the client has
  // them acknowledged.
  bool Transfer(size_t bytes, int64_t limit) {
    const size_t target = received_ + bytes;
    auto st = Send(bytes);
    std::function<bool()> done = [&, st] {
      return received_ >= target && Core::StreamAcknowledged(*st);
    };
    return RunUntil(done, limit);
  }

  Core& C(int i) { return *cores_[i]; }
  // Fresh cores and an empty path, for the next case of a table.
  void Reset() {
    for (int i = 0; i < 2; ++i) {
      hooks_[i].on_notice = nullptr;
      cores_[i] = std::make_unique<Core>(hooks_[i]);
    }
    accepted_.clear();
    path_.clear();
    sent_[0].clear();
    sent_[1].clear();
    hold_ = nullptr;
    on_flushed_ = nullptr;
    received_ = 0;
  }

  TestHooks hooks_[2];
  std::unique_ptr<Core> cores_[2] = {std::make_unique<Core>(hooks_[0]),
                                     std::make_unique<Core>(hooks_[1])};
  // The streams the server accepted, and where it reads them.
  std::vector<std::shared_ptr<StreamState>> accepted_;
  Bytes scratch_ = Bytes(1 << 20);
  int64_t now_ = 1000 * kMs;
  int64_t delay_ = 20 * kMs;
  std::multimap<int64_t, std::pair<int, Bytes>> path_;
  // Extra delay for the datagram `index` (from 0) that `side` sends; negative drops it.
  std::function<int64_t(int side, size_t index)> hold_;
  // Called after each Flush with the number of datagrams it took.
  std::function<void(int side, size_t n)> on_flushed_;
  std::vector<Sent> sent_[2];
  // When set, every datagram either side hands out, in order.
  std::vector<Bytes>* wire_ = nullptr;
  size_t received_ = 0;
};

// A lost tail is repaired by the probe time-out, the core's next timer: nothing leaves before
// it, the repair leaves at it, and each probe that goes unanswered doubles the wait for the
// next one. An acknowledgement ends the back-off.
TEST_F(CoreTest, ProbeTimeoutsBackOff) {
  ASSERT_TRUE(Connect(ClientConfig(), ServerConfig()));
  ASSERT_TRUE(Transfer(20000, 2000 * kMs));
  std::function<bool()> quiet = [&] { return path_.empty(); };
  ASSERT_TRUE(RunUntil(quiet, 1000 * kMs));
  // Everything the client sends is lost until the path is restored.
  bool broken = true;
  hold_ = [&broken](int side, size_t) -> int64_t { return side == 0 && broken ? -1 : 0; };
  Core& c = C(0);
  auto st = Send(1000);
  Flush(0);
  const int64_t first_sent = now_;
  std::vector<int64_t> probes;
  for (int i = 0; i < 20 && probes.size() < 3; ++i) {
    const int64_t due = c.NextTimer();
    ASSERT_TRUE(due > now_);
    const int pto_before = Access::PtoCount(c);
    const size_t before = sent_[0].size();
    // Just before the timer nothing is sent.
    now_ = due - 1;
    c.OnTimer(now_);
    Flush(0);
    EXPECT_EQ(sent_[0].size(), before);
    now_ = due;
    c.OnTimer(now_);
    Flush(0);
    if (Access::PtoCount(c) == pto_before) continue;  // another timer
    EXPECT_GT(sent_[0].size(), before) << "a probe leaves at its time-out";
    probes.push_back(due);
  }
  ASSERT_TRUE(probes.size() == 3);
  // At least a round trip before the first probe; then each wait twice the one before.
  EXPECT_GE(probes[0] - first_sent, 2 * delay_);
  const int64_t w1 = probes[1] - probes[0], w2 = probes[2] - probes[1];
  EXPECT_NEAR(static_cast<double>(w1), 2.0 * static_cast<double>(probes[0] - first_sent),
              2.0 * kMs);
  EXPECT_NEAR(static_cast<double>(w2), 2.0 * static_cast<double>(w1), 2.0 * kMs);
  // The path works again: the data arrives and the back-off is over.
  broken = false;
  std::function<bool()> done = [&] { return Core::StreamAcknowledged(*st) && received_ >= 21000; };
  ASSERT_TRUE(RunUntil(done, 10000 * kMs));
  EXPECT_EQ(Access::PtoCount(c), 0);
}

// The pacer's wait is a timer like the others: when the window has room but the pacer holds
// the next datagram back, the core's next timer is no later than the pacer's time and a
// datagram leaves at that time; no instant sees more than the pacer's burst.
TEST_F(CoreTest, PacerWaitIsTheNextTimer) {
  delay_ = 25 * kMs;
  ASSERT_TRUE(Connect(ClientConfig(), ServerConfig()));
  Core& c = C(0);
  const size_t base = sent_[0].size();
  auto st = Send(2 << 20);
  int paced = 0, missed = 0;
  int64_t pacing_due = 0;
  on_flushed_ = [&](int side, size_t n) {
    if (side != 0) return;
    if (pacing_due && now_ >= pacing_due) {
      // The pacer's time came (or was skipped): something must have left then.
      if (now_ > pacing_due || n == 0) ++missed;
      pacing_due = 0;
    }
    const bool can_send = Access::CouldSend(c, *st);
    if (Access::PacingAt(c) > now_ && can_send) {
      ++paced;
      EXPECT_LE(c.NextTimer(), Access::PacingAt(c));
      pacing_due = Access::PacingAt(c);
    }
  };
  std::function<bool()> done = [&] { return Core::StreamAcknowledged(*st); };
  ASSERT_TRUE(RunUntil(done, 20000 * kMs));
  EXPECT_EQ(received_, size_t{2} << 20);
  std::map<int64_t, int> per_instant;
  for (size_t i = base; i < sent_[0].size(); ++i) ++per_instant[sent_[0][i].at];
  int largest = 0;
  for (const auto& [at, n] : per_instant) largest = std::max(largest, n);
  EXPECT_GT(paced, 20);
  EXPECT_EQ(missed, 0);
  // Ten datagrams of burst, and the acknowledgement-only one that may ride along.
  EXPECT_LE(largest, 11);
}

// The idle time-out: the next timer names it, the connection is still open a moment before
// and ends silently at it. It counts from the last packet received, or from the first
// ack-eliciting packet sent after it, and is never shorter than three probe time-outs (taken
// without their back-off, so unanswered probes do not put it off).
TEST_F(CoreTest, IdleTimeout) {
  const struct {
    const char* name;
    int64_t idle_ms;
    int64_t one_way_ms;
    bool send_after;  // the client sends (into a dead path) after the last receive
  } cases[] = {
      {"quiet", 1000, 10, false},
      {"sent after the last receive", 1000, 10, true},
      {"three probe time-outs floor", 100, 150, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Reset();
    delay_ = k.one_way_ms * kMs;
    Config ccfg = ClientConfig(), scfg = ServerConfig();
    ccfg.idle_timeout = scfg.idle_timeout = std::chrono::milliseconds(k.idle_ms);
    ASSERT_TRUE(Connect(ccfg, scfg));
    ASSERT_TRUE(Transfer(1000, 5000 * kMs));
    std::function<bool()> quiet = [&] { return path_.empty(); };
    ASSERT_TRUE(RunUntil(quiet, 5000 * kMs));
    Core& c = C(0);
    // The path goes dead.
    hold_ = [](int, size_t) -> int64_t { return -1; };
    int64_t base = Access::LastReceived(c);
    if (k.send_after) {
      now_ += 20 * kMs;
      base = now_;
      Send(10);
      Flush(0);
    }
    int64_t deadline = 0, first_probe = 0;
    // Probes may come first; the idle time-out is the timer at which the core ends.
    for (int i = 0; i < 100 && !c.Ended(); ++i) {
      deadline = c.NextTimer();
      ASSERT_TRUE(deadline > now_);
      now_ = deadline - 1;
      c.OnTimer(now_);
      Flush(0);
      ASSERT_TRUE(!c.Ended());
      now_ = deadline;
      const int probes = Access::PtoCount(c);
      c.OnTimer(now_);
      if (Access::PtoCount(c) > probes && !first_probe) first_probe = now_;
      Flush(0);
    }
    ASSERT_TRUE(c.Ended());
    EXPECT_TRUE(c.Closed().idle_timeout);
    EXPECT_EQ(first_probe != 0, k.send_after);
    // The probe time-out as it was before any back-off: from the send to the first probe.
    const int64_t pto = first_probe ? first_probe - base : 0;
    EXPECT_NEAR(static_cast<double>(deadline - base),
                static_cast<double>(std::max(k.idle_ms * kMs, 3 * pto)), 1.0 * kMs);
    // Silently: nothing was handed out at the end.
    Bytes out;
    EXPECT_FALSE(c.TakeDatagram(out, now_));
    EXPECT_LT(sent_[0].back().at, deadline);
  }
}

// Key updates: a packet sent under the old keys and delayed past the update is still opened
// (the client sees it acknowledged after it counted it lost); the limit of packets per key
// starts updates by itself, and the peer follows each one.
TEST_F(CoreTest, KeyUpdates) {
  Config ccfg = ClientConfig();
  ccfg.key_update_packets = 200;
  ASSERT_TRUE(Connect(ccfg, ServerConfig()));
  Core& c = C(0);
  Core& s = C(1);
  ASSERT_TRUE(Transfer(10000, 2000 * kMs));
  auto st = Send(8000);
  const size_t held = sent_[0].size();
  hold_ = [held](int side, size_t index) -> int64_t {
    return side == 0 && index == held ? 30 * kMs : 0;
  };
  Flush(0);
  ASSERT_TRUE(sent_[0].size() > held + 3);
  ASSERT_TRUE(c.InitiateKeyUpdate());
  EXPECT_FALSE(c.InitiateKeyUpdate()) << "the previous update is not yet acknowledged";
  std::function<bool()> done = [&] { return Core::StreamAcknowledged(*st) && received_ >= 18000; };
  ASSERT_TRUE(RunUntil(done, 3000 * kMs));
  EXPECT_EQ(s.Stats().key_updates, 1u);
  // Many packets: the limit starts the next updates without being asked.
  hold_ = nullptr;
  ASSERT_TRUE(Transfer(1 << 20, 20000 * kMs));
  EXPECT_GE(c.Stats().key_updates, 3u);
  EXPECT_EQ(s.Stats().key_updates, c.Stats().key_updates);
  EXPECT_GE(c.Stats().spurious_losses, 1u) << "the held packet was never acknowledged";
  EXPECT_FALSE(c.Ended()) << c.Closed().reason;
  EXPECT_FALSE(s.Ended()) << s.Closed().reason;
}

// A Version Negotiation packet that reaches the client first ends the connection only when it
// echoes both of the client's connection ids and lists no version 1; any other is ignored and
// the handshake completes (a forged or stale one must not end a connection).
TEST_F(CoreTest, VersionNegotiation) {
  const struct {
    const char* name;
    bool echo_dcid;  // its destination id is the client's source id
    bool echo_scid;  // its source id is the destination id the client chose
    Bytes versions;
    bool ends;
  } cases[] = {
      {"other versions, ids echoed", true, true, {0x6b, 0x33, 0x43, 0xcf, 0xff, 0, 0, 0x1d}, true},
      {"lists version 1", true, true, {0x6b, 0x33, 0x43, 0xcf, 0, 0, 0, 1}, false},
      {"only version 1", true, true, {0, 0, 0, 1}, false},
      {"destination id not echoed", false, true, {0x6b, 0x33, 0x43, 0xcf}, false},
      {"source id not echoed", true, false, {0x6b, 0x33, 0x43, 0xcf}, false},
      {"neither id echoed", false, false, {0x6b, 0x33, 0x43, 0xcf}, false},
      {"no versions", true, true, {}, false},
      {"a partial version", true, true, {0x6b, 0x33, 0x43, 0xcf, 0xff, 0}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Reset();
    Core& c = C(0);
    auto forge = [&] {
      Bytes other(kCidLen, 0x5a);
      const Bytes& dcid = k.echo_dcid ? c.SourceCid() : other;
      const Bytes& scid = k.echo_scid ? c.OriginalDcid() : other;
      Bytes vn = {0xc5, 0, 0, 0, 0, static_cast<uint8_t>(dcid.size())};
      vn.insert(vn.end(), dcid.begin(), dcid.end());
      vn.push_back(static_cast<uint8_t>(scid.size()));
      vn.insert(vn.end(), scid.begin(), scid.end());
      vn.insert(vn.end(), k.versions.begin(), k.versions.end());
      c.Receive(vn, Addr(1), now_);
    };
    const bool connected = Connect(ClientConfig(), ServerConfig(), forge);
    EXPECT_EQ(c.Ended(), k.ends);
    EXPECT_EQ(connected, !k.ends);
    if (k.ends) {
      EXPECT_EQ(c.Closed().reason, "quic: the server does not speak version 1");
    }
  }
}

// A stream the client opens as its handshake completes travels in the datagram that carries its
// Finished. The server takes it only once its own handshake is complete, so the stream has the
// limits the client announced, and the server answers on it at once.
TEST_F(CoreTest, StreamOpenedWithTheClientsFinished) {
  Core& c = C(0);
  Core& s = C(1);
  ASSERT_TRUE(c.StartClient(ClientConfig(), now_));
  ASSERT_TRUE(s.StartServer(ServerConfig(), c.OriginalDcid(), c.SourceCid(), now_));
  std::shared_ptr<StreamState> st;
  hooks_[0].on_notice = [&](Core::Signal signal) {
    if (signal == Core::Signal::kHandshake && !st) st = Send(1000);
  };
  std::function<bool()> sent = [&] { return st && Core::StreamAcknowledged(*st); };
  ASSERT_TRUE(RunUntil(sent, 2000 * kMs));
  ASSERT_EQ(received_, 1000u);
  ASSERT_EQ(accepted_.size(), 1u);
  const Bytes answer(3000, 0x17);
  auto n = s.StreamWrite(*accepted_[0], answer);
  ASSERT_TRUE(n && *n == answer.size());
  ASSERT_TRUE(s.StreamCloseWrite(*accepted_[0]));
  size_t got = 0;
  bool eof = false;
  std::function<bool()> answered = [&] {
    for (;;) {
      auto r = c.StreamRead(st, scratch_, now_);
      if (!r) {
        eof = Is(r.error(), ErrEOF);
        return true;
      }
      if (*r == 0) return false;
      got += *r;
    }
  };
  ASSERT_TRUE(RunUntil(answered, 2000 * kMs));
  EXPECT_TRUE(eof);
  EXPECT_EQ(got, answer.size());
}

// Datagrams taken one after another into one buffer (as the driver does for a batch of equal
// sizes) are the size they would be alone: the frames of each are sized from its own start,
// however much the buffer holds before it.
TEST_F(CoreTest, DatagramsAppendedToOneBufferKeepTheirSize) {
  ASSERT_TRUE(Connect(ClientConfig(), ServerConfig()));
  ASSERT_TRUE(Transfer(1 << 20, 20000 * kMs));
  std::function<bool()> quiet = [&] { return path_.empty(); };
  ASSERT_TRUE(RunUntil(quiet, 1000 * kMs));
  Core& c = C(0);
  Send(1 << 20);
  Bytes burst;
  std::vector<size_t> sizes;
  for (int i = 0; i < 1000 && sizes.size() < 40; ++i) {
    const size_t before = burst.size();
    if (c.TakeDatagram(burst, now_)) {
      sizes.push_back(burst.size() - before);
    } else {
      now_ = std::max(c.NextTimer(), now_ + kMs);
    }
  }
  ASSERT_TRUE(sizes.size() == 40);
  ASSERT_TRUE(burst.size() > 40000);
  for (size_t i = 0; i < sizes.size(); ++i)
    EXPECT_EQ(sizes[i], c.Stats().max_datagram_size) << "datagram " << i;
}

// Every random byte of a connection comes from the source its owner gives (connection ids,
// reset tokens, the TLS randoms and key shares): two runs from one seed put the same bytes on
// the wire, handshake and data included, and another seed changes them. The server signs with
// Ed25519, whose signatures draw no random bytes.
TEST_F(CoreTest, SeededRunsRepeatOnTheWire) {
  auto dir = qv::testing::TempDir::Create("quic-seeded");
  ASSERT_TRUE(dir) << dir.error().Message();
  const std::string cert = dir->Path() / "srv.pem", key = dir->Path() / "srv.key";
  auto made =
      qv::testing::RunChecked({"openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout",
                               key, "-out", cert, "-days", "2", "-subj", "/CN=server.test"});
  ASSERT_TRUE(made) << made.error().Message();
  auto server_tls = qv::testing::TlsServerConfigFromFiles(cert, key);
  ASSERT_TRUE(server_tls) << server_tls.error().Message();
  (*server_tls)->alpn = {"test"};
  // The browser profile offers no Ed25519; both ends take it here.
  (*server_tls)->sign_unoffered_scheme = true;
  auto client_tls = std::make_shared<tls::ClientConfig>(*ClientConfig().tls_client);
  client_tls->extra_signature_schemes = {0x0807};

  auto run = [&](uint64_t seed) {
    Reset();
    for (int i = 0; i < 2; ++i) cores_[i] = std::make_unique<Core>(hooks_[i], Seeded(seed + i));
    std::vector<Bytes> wire;
    wire_ = &wire;
    Config ccfg, scfg;
    ccfg.tls_client = client_tls;
    scfg.tls_server = *server_tls;
    EXPECT_TRUE(Connect(ccfg, scfg));
    EXPECT_TRUE(Transfer(30000, 2000 * kMs));
    wire_ = nullptr;
    return wire;
  };
  const std::vector<Bytes> first = run(7);
  ASSERT_GT(first.size(), 4u);
  EXPECT_EQ(run(7), first);
  EXPECT_NE(run(8), first);
}

}  // namespace
}  // namespace kit::quic

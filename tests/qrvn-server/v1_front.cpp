/*
 * Accepts a client whose handshake is framed as a game login, then serves multiplexed streams over
 * the encrypted connection. Serve puts a deadline on Handshake, which reads the login packets,
 * sends an encryption request, checks the device proof hidden in the response and derives the
 * session keys. On success the record connection carries a hello and becomes a session whose
 * streams are piped to the backend. The configured mode can cut this path short at several steps,
 * by refusing, closing or stalling.
 */
#include "tests/qrvn-server/v1_front.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <map>

#include "kit/net/io.h"
#include "kit/net/relay.h"
#include "qrvn/constants.h"
#include "qrvn/handshake.h"
#include "qrvn/mc/mc.h"
#include "qrvn/record.h"
#include "tests/qrvn-server/stream_pipe.h"

namespace qv::qrvnserver {

namespace asio = boost::asio;
using kit::Fail;
using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::ConnPtr;

namespace {

// A mode's stall: the connection is held open without an answer.
const kit::Error& ErrStalled = *new kit::Error("stalled by mode");

class V1Front final : public FrontEnd {
 public:
  V1Front(std::shared_ptr<const Options> o, std::shared_ptr<Stats> stats)
      : o_(std::move(o)), stats_(std::move(stats)) {
    // Derived once, since each handshake needs it for both the transcript and the client's mask.
    auto pub = qrvn::PublicKeyOf(o_->private_key);
    if (pub) public_key_ = *pub;
  }

  Task<void> Serve(ConnPtr conn, std::function<void(qrvn::mux::SessionPtr)> on_session) override {
    stats_->connections.fetch_add(1);
    // One limit of 15 seconds for the whole handshake. It is lifted on success here, and by
    // HoldSilent for a stall.
    conn->SetDeadline(kit::net::Clock::now() + std::chrono::seconds(15));
    auto rc = co_await Handshake(conn);
    // Stalls are told apart from other failures so that they stay open and do not count as
    // rejected.
    if (!rc && kit::Is(rc.error(), ErrStalled)) {
      co_await HoldSilent(conn);
      co_return;
    }
    if (!rc) {
      stats_->rejected.fetch_add(1);
      conn->Close();
      co_return;
    }
    conn->SetDeadline(kit::net::kNoDeadline);
    auto loop = co_await asio::this_coro::executor;
    auto sess = qrvn::mux::Session::Server(*rc, o_->mux, loop);
    stats_->sessions.fetch_add(1);
    on_session(sess);
    if (o_->mode == Mode::kGoAwayAfterHello) (void)co_await sess->GoAway();
    for (;;) {
      auto st = co_await sess->Accept();
      if (!st) break;
      stats_->streams.fetch_add(1);
      // Detached, so a long-lived stream does not keep the loop from accepting the next one.
      asio::co_spawn(loop, HandleStream(*st, o_->backend), asio::detached);
    }
  }

 private:
  // The server half of the handshake; the record connection on success.
  Task<Result<std::shared_ptr<qrvn::Conn>>> Handshake(ConnPtr conn) {
    // The reader may buffer bytes past the current packet, so this same object is later handed to
    // the record connection rather than replaced.
    auto reader = std::make_unique<kit::net::BufferedReader>(*conn, qrvn::kHandshakeReaderSize);
    KIT_CO_ASSIGN_OR_RETURN(auto hs, co_await qrvn::mc::ReadPacket(*reader, 4096));
    KIT_CO_ASSIGN_OR_RETURN(auto login, co_await qrvn::mc::ReadPacket(*reader, 4096));
    qrvn::mc::Reader hr(hs.data);
    (void)hr.VarInt();
    (void)hr.String(255);
    (void)hr.Uint16();
    // The discarded reads before this one move the reader to the next-state field, where 2 asks
    // for login.
    const int32_t next = hr.VarInt();
    qrvn::mc::Reader lr(login.data);
    (void)lr.String(16);
    (void)lr.UUID();
    if (hs.id != 0 || login.id != 0 || !hr.Done() || !lr.Done() || next != 2) {
      co_return Fail(qrvn::mc::ErrMalformed);
    }
    // The transcript covers the two packets as received, so their raw bytes are joined in arrival
    // order.
    qrvn::Bytes client_packets = hs.raw;
    client_packets.insert(client_packets.end(), login.raw.begin(), login.raw.end());
    if (o_->mode == Mode::kRejectLogin) {
      qrvn::Bytes reason;
      qrvn::mc::AppendString(reason, R"({"text":"You are not whitelisted"})");
      auto frame = qrvn::mc::Frame(0, reason);
      (void)co_await conn->Write(std::as_bytes(std::span(frame)));
      co_return Fail("refused by mode");
    }
    // An encryption request as a game server sends it.
    qrvn::Bytes req;
    qrvn::mc::AppendString(req, "");
    // Random on each connection. Both fields become part of req_frame and so make the transcript
    // differ from one connection to the next.
    qrvn::Bytes fake_key(162), token(4);
    KIT_CO_TRY(qrvn::RandomBytes(fake_key));
    KIT_CO_TRY(qrvn::RandomBytes(token));
    qrvn::mc::AppendBytes(req, fake_key);
    qrvn::mc::AppendBytes(req, token);
    req.push_back(1);
    const auto req_frame = qrvn::mc::Frame(1, req);
    KIT_CO_TRY(co_await conn->Write(std::as_bytes(std::span(req_frame))));
    // Both sides must hash identical bytes: t feeds the client mask, k1, the device proof and the
    // session keys, so one differing byte fails the handshake.
    const qrvn::Key32 t = qrvn::Transcript(public_key_, client_packets, req_frame);

    KIT_CO_ASSIGN_OR_RETURN(auto resp, co_await qrvn::mc::ReadPacket(*reader, 4096));
    qrvn::mc::Reader rr(resp.data);
    auto a = rr.Bytes(128);
    auto b = rr.Bytes(128);
    if (resp.id != 1 || !rr.Done() || a.size() != 128 || b.size() != 128) {
      co_return Fail(qrvn::mc::ErrMalformed);
    }
    if (o_->mode == Mode::kCloseAfterResponse) co_return Fail("closed by mode");
    if (o_->mode == Mode::kSilentInHandshake) co_return Fail(ErrStalled);
    // The two 128-byte fields form one 256-byte block. Bytes 0 to 31 are the client's masked
    // ephemeral key, 32 to 81 the sealed proof, and the rest is not looked at.
    qrvn::Blob blob{};
    std::copy(a.begin(), a.end(), blob.begin());
    std::copy(b.begin(), b.end(), blob.begin() + 128);

    qrvn::Key32 e_pub{};
    std::copy_n(blob.begin(), 32, e_pub.begin());
    auto cmask = qrvn::ClientMaskKey(public_key_, t);
    // XOR with the same keystream takes the mask off again.
    qrvn::XorKeystream(cmask.span(), e_pub);
    KIT_CO_ASSIGN_OR_RETURN(auto es, qrvn::X25519(o_->private_key, e_pub));
    auto k1 = qrvn::K1(es.span(), t, e_pub);
    qrvn::Aead opener(k1.span());
    // A fixed nonce needs a key that seals once; k1 depends on the client's ephemeral key and on
    // this transcript.
    const std::array<uint8_t, 12> zero{};
    // Bytes 0 and 1 must be 1 and 0, 2 to 17 are the device identifier and 18 to 33 its proof.
    // These 34 bytes and a 16-byte tag make the 50 sealed ones.
    uint8_t plain[34];
    if (!opener.OpenNonce(zero, t, std::span(blob).subspan(32, 50), plain) || plain[0] != 1 ||
        plain[1] != 0) {
      co_return Fail("bad device proof");
    }
    const Device* dev = nullptr;
    for (const auto& d : o_->devices) {
      if (std::memcmp(d.id.data(), plain + 2, 16) == 0) dev = &d;
    }
    if (!dev) co_return Fail("unknown device");
    const auto want = qrvn::MakeProof(qrvn::Span(dev->secret), e_pub, t);
    // Compared in constant time, so the duration does not tell how many bytes matched.
    if (!qrvn::ConstantTimeEqual(want, std::span<const uint8_t>(plain + 18, 16))) {
      co_return Fail("bad device proof");
    }

    // A fresh pair for each handshake, so the session keys do not rest on the long-term private
    // key alone.
    KIT_CO_ASSIGN_OR_RETURN(auto r, qrvn::GenerateKeyPair());
    KIT_CO_ASSIGN_OR_RETURN(auto ee, qrvn::X25519(r.private_key.span(), e_pub));
    auto keys = qrvn::SessionKeys(es.span(), ee.span(), t, e_pub, r.public_key);
    // Masked in a copy: the keys above are derived from the plain public key, while the wire
    // carries the masked one.
    qrvn::Key32 masked = r.public_key;
    auto smask = qrvn::ServerMaskKey(k1.span());
    qrvn::XorKeystream(smask.span(), masked);
    KIT_CO_TRY(co_await conn->Write(std::as_bytes(std::span(masked))));
    if (o_->mode == Mode::kSilentAtProof) co_return Fail(ErrStalled);

    // The server writes with the second half and reads with the first.
    kit::SecureBuffer swapped(64);
    std::copy_n(keys.data() + 32, 32, swapped.data());
    std::copy_n(keys.data(), 32, swapped.data() + 32);
    auto loop = co_await asio::this_coro::executor;
    auto rc = qrvn::Conn::New(loop, conn, std::move(reader), swapped.span());
    const std::string hello =
        o_->hello.empty() ? R"({"v":1,"node":")" + o_->node + R"("})" : o_->hello;
    KIT_CO_TRY(co_await rc->WriteRecord(o_->hello_type, qrvn::Span(hello), qrvn::Between(0, 64)));
    co_return rc;
  }

  std::shared_ptr<const Options> o_;
  std::shared_ptr<Stats> stats_;
  qrvn::Key32 public_key_{};
};

}  // namespace

std::shared_ptr<FrontEnd> NewV1Front(std::shared_ptr<const Options> options,
                                     std::shared_ptr<Stats> stats) {
  return std::make_shared<V1Front>(std::move(options), std::move(stats));
}

}  // namespace qv::qrvnserver

/*
 * Runs the client side of TLS over another connection, then carries application data through it.
 * Bytes from below collect in one input buffer, are cut into records, and become handshake
 * messages that a step machine consumes; what a step wants to send gathers in an output buffer.
 * The steps themselves do no waiting, so the same machine also serves QUIC, where callbacks
 * replace records. Transcript, suite and keys are shared by the steps, which must run in protocol
 * order because each secret depends on the messages hashed so far. Reads and writes after the
 * handshake use the same record layer.
 */
#include "kit/tls/client.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "kit/tls/internal/certs.h"
#include "kit/tls/internal/engine.h"

namespace kit::tls {
namespace internal {

namespace asio = boost::asio;

// Codes without a case keep their number, so 121 becomes "alert(121)".
std::string AlertName(uint8_t d) {
  switch (d) {
    case 0:
      return "close notify";
    case 10:
      return "unexpected message";
    case 20:
      return "bad record MAC";
    case 22:
      return "record overflow";
    case 40:
      return "handshake failure";
    case 42:
      return "bad certificate";
    case 43:
      return "unsupported certificate";
    case 44:
      return "revoked certificate";
    case 45:
      return "expired certificate";
    case 46:
      return "unknown certificate";
    case 47:
      return "illegal parameter";
    case 48:
      return "unknown certificate authority";
    case 50:
      return "error decoding message";
    case 51:
      return "error decrypting message";
    case 70:
      return "protocol version not supported";
    case 71:
      return "insufficient security level";
    case 80:
      return "internal error";
    case 86:
      return "inappropriate fallback";
    case 90:
      return "user canceled";
    case 109:
      return "missing extension";
    case 110:
      return "unsupported extension";
    case 112:
      return "unrecognized name";
    case 116:
      return "certificate required";
    case 120:
      return "no application protocol";
    default:
      return fmt::format("alert({})", d);
  }
}

Error Malformed(std::string_view what) { return Errorf("tls: malformed {} message", what); }

// Puts the type and a 24-bit big-endian length before the body. A 300-byte body has the length
// bytes 00 01 2c.
Bytes Msg(uint8_t type, ByteView body) {
  Bytes m = {type, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
             static_cast<uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

bool Contains(const std::vector<uint16_t>& v, uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// `len_bytes` is the width of the list's length prefix, which differs by extension: supported
// versions use 1. A missing extension gives an empty list.
std::vector<uint16_t> DecodeU16List(const Extension* e, size_t len_bytes) {
  std::vector<uint16_t> out;
  if (!e) return out;
  ByteReader r{e->data};
  ByteReader list{r.Vec(len_bytes)};
  while (list.ok() && !list.Empty()) out.push_back(list.U16());
  return out;
}

std::vector<std::string> DecodeAlpn(const Extension* e) {
  std::vector<std::string> out;
  if (!e) return out;
  ByteReader r{e->data};
  ByteReader list{r.Vec(2)};
  while (list.ok() && !list.Empty()) {
    ByteView p = list.Vec(1);
    out.emplace_back(p.begin(), p.end());
  }
  return out;
}

Task<Status> EngineConn::ReadMore() {
  // Moves the unread bytes to the front once less than a full record (payload, 2048 bytes of
  // expansion, 5 of header) fits behind them. Records handed out are views into this buffer, so
  // they must be used up before more is read. The ranges can overlap, hence memmove.
  if (in_pos_ > 0 && in_.size() - in_end_ < kMaxPlaintext + 2048 + 5) {
    std::memmove(in_.data(), in_.data() + in_pos_, in_end_ - in_pos_);
    in_end_ -= in_pos_;
    in_pos_ = 0;
  }
  // A whole record always fits: TakeRecord takes each one as soon as it is complete.
  if (in_end_ == in_.size()) co_return Fail(Error("tls: oversized record received"));
  auto n = co_await raw_->Read(std::as_writable_bytes(std::span(in_).subspan(in_end_)));
  if (!n) co_return Fail(n.error());
  in_end_ += *n;
  // The keys may have been dropped while waiting.
  if (closed_) co_return Fail(ErrClosed);
  co_return Ok();
}

// An empty optional means the record is not complete yet, and nothing has been consumed. The
// returned data is a view, not a copy.
Result<std::optional<EngineConn::Record>> EngineConn::TakeRecord() {
  if (in_end_ - in_pos_ < 5) return std::optional<Record>();
  uint8_t* h = in_.data() + in_pos_;
  // The header is a type, two version bytes and a big-endian length, so 01 2c announces 300 bytes.
  // The version is not checked.
  size_t len = static_cast<size_t>(h[3] << 8 | h[4]);
  if (h[0] < kChangeCipherSpec || h[0] > kApplicationData) {
    return Fail(Error("tls: first record does not look like a TLS handshake"));
  }
  if (len > kMaxPlaintext + 2048) return Fail(Error("tls: oversized record received"));
  if (in_end_ - in_pos_ < 5 + len) return std::optional<Record>();
  if (closed_) return Fail(ErrClosed);
  std::span<uint8_t> body(h + 5, len);
  in_pos_ += 5 + len;
  // TLS 1.3 peers may send a plain ChangeCipherSpec during the handshake (middlebox
  // compatibility); it is passed up as it is.
  // A server that fails early may send its alert unprotected.
  const bool plain_alert = h[0] == kAlert && len == 2 && !state.handshake_complete;
  if (!reader_ || h[0] == kChangeCipherSpec || plain_alert) {
    if (len > kMaxPlaintext) return Fail(Error("tls: record overflow"));
    return std::optional<Record>(Record{h[0], body});
  }
  KIT_ASSIGN_OR_RETURN(auto opened, reader_->Open({h, 5}, body));
  return std::optional<Record>(Record{opened.first, opened.second});
}

// Tries the buffer before the network, as one read from below can bring several records.
Task<Result<EngineConn::Record>> EngineConn::ReadRecord() {
  for (;;) {
    KIT_CO_ASSIGN_OR_RETURN(std::optional<Record> r, TakeRecord());
    if (r) co_return *r;
    KIT_CO_TRY(co_await ReadMore());
  }
}

// The first byte, the level, is ignored here. A close_notify sets the flag that makes later reads
// report the end of the stream.
Error EngineConn::AlertError(std::span<uint8_t> data) {
  if (data.size() != 2) return Error("tls: malformed alert");
  if (data[1] == 0) {
    got_close_notify_ = true;
    return ErrEOF;
  }
  return Errorf("tls: remote error: {}", AlertName(data[1]));
}

void EngineConn::Close() {
  // Only the first call passes, from whichever thread it comes. Closing the connection below ends
  // a pending read, and the keys are wiped by a task posted to the connection's executor so that
  // they don't vanish under code running there. The task holds a reference that keeps the object
  // alive until then.
  if (closed_.exchange(true)) return;
  raw_->Close();
  if (quic) {
    // QUIC's handshake runs inside its owner's calls, on the owner's loop.
    WipeSecrets();
  } else if (ex_) {
    asio::post(ex_, [self = shared_from_this()] { self->WipeSecrets(); });
  }
}

// The transcript is overwritten before it is cleared, since clear() alone leaves the bytes in
// memory.
void EngineConn::WipeSecrets() {
  reader_.reset();
  writer_.reset();
  read_secret_.Wipe();
  write_secret_.Wipe();
  exporter_secret.Wipe();
  built_.shares.clear();
  OPENSSL_cleanse(transcript_.data(), transcript_.size());
  transcript_.clear();
}

void EngineConn::Plain(uint8_t type, uint16_t version, ByteView data, Bytes& out) {
  if (quic) {
    // QUIC has no ChangeCipherSpec and no records.
    if (type == kHandshake) quic->callbacks.send(static_cast<QuicLevel>(quic->write_level), data);
    return;
  }
  PlainRecords(type, version, data, out);
}

// Splits the data into records of at most `max_plain_` bytes and appends them to `out`. With a
// limit of 16384, 40000 bytes become records of 16384, 16384 and 7232. The loop tests at its end,
// so empty data still produces one record.
Status EngineConn::Seal(uint8_t type, ByteView data, Bytes& out) {
  if (quic) {
    // Alerts reach the peer as QUIC's connection close, made from the handshake's error.
    if (type == kHandshake) quic->callbacks.send(static_cast<QuicLevel>(quic->write_level), data);
    return Ok();
  }
  if (!writer_) {
    // Nothing goes out unprotected once the keys are gone.
    if (state.handshake_complete || closed_) return Fail(ErrClosed);
    Plain(type, 0x0303, data, out);
    return Ok();
  }
  size_t off = 0;
  do {
    size_t n = std::min(max_plain_, data.size() - off);
    KIT_TRY(writer_->Seal(type, data.subspan(off, n), out));
    off += n;
  } while (off < data.size());
  return Ok();
}

// `suite_` and `md_` must be set first, as the key length and the hash come from them. Installing
// a new key replaces the previous one for that direction.
Status EngineConn::SetKeys13(const Secret& secret, bool write) {
  if (quic) {
    // In QUIC every key change moves the direction up one level and hands the secret itself to the
    // owner, which derives its own packet keys.
    int& level = write ? quic->write_level : quic->read_level;
    if (level >= 2) return Fail(Error("tls: key change past the application level"));
    ++level;
    return quic->callbacks.secret(static_cast<QuicLevel>(level), write, suite_->id, secret.view());
  }
  Secret key = HkdfExpandLabel(md_, secret.view(), "key", {}, suite_->key_len);
  Secret iv = HkdfExpandLabel(md_, secret.view(), "iv", {}, 12);
  KIT_ASSIGN_OR_RETURN(auto p, RecordProtection::New(*suite_, true, key.view(), iv.view(), write));
  (write ? writer_ : reader_) = std::move(p);
  return Ok();
}

Status EngineConn::CheckCertificates(const std::vector<Bytes>& chain) {
  if (chain.empty()) return Fail(Error("tls: server sent no certificate"));
  // Stored before any check, so the chain can be inspected even when verification fails.
  state.peer_certificates = chain;
  if (ech_rejected_) {
    // The outer handshake speaks for the public name, whatever `insecure` says.
    auto now = config_->now ? config_->now() : std::chrono::system_clock::now();
    return VerifyChain(chain, config_->roots.get(), built_.ech->public_name, now);
  }
  // The callback comes on top of normal verification and also runs when `insecure` is set. Its
  // success does not skip the chain check below.
  if (config_->verify_peer_certificate) KIT_TRY(config_->verify_peer_certificate(chain));
  if (config_->insecure) return Ok();
  if (config_->verify_name.empty()) return Fail(Error("tls: no server name to verify"));
  auto now = config_->now ? config_->now() : std::chrono::system_clock::now();
  return VerifyChain(chain, config_->roots.get(), config_->verify_name, now);
}

// A ServerHello (or HelloRetryRequest) read: the views point into the message.
struct EngineConn::ServerHelloFields {
  uint16_t version = 0;  // supported_versions, else the legacy version
  ByteView random;
  ByteView session_id;
  uint16_t suite = 0;
  uint8_t compression = 0;
  ByteView server_share;
  uint16_t share_group = 0;
  Bytes cookie;
  // Zero stands for none, as offset 0 is the message's own header.
  size_t ech_confirm_at = 0;  // where a HelloRetryRequest's ECH confirmation sits
  bool ems = false, ocsp = false, ticket = false;
  uint16_t record_limit = 0;
  std::string alpn;
  bool retry = false;  // a HelloRetryRequest
};

// What the client's handshake carries from one step to the next.
struct EngineConn::ClientSide {
  Bytes hello;  // the hello as last sent
  std::vector<uint16_t> offered_suites;
  std::vector<uint16_t> offered_versions;
  bool retried = false;
  // The ServerHello after a retry must name this suite again.
  uint16_t retry_suite = 0;
};

// Where the client's handshake is, and what it carries from one message to the next.
struct EngineConn::ClientFlow {
  enum class Step {
    kServerHello,
    // TLS 1.3
    kEncryptedExtensions,
    kCertificate,
    kCertificateVerify,
    kFinished,
    // TLS 1.2: Flow12 says where.
    kTls12,
  };
  Step step = Step::kServerHello;
  ClientSide c;
  HandshakeSecrets hs;
  // Being set at all records that the server asked for a certificate, so an empty context still
  // differs from no request.
  std::optional<Bytes> request_context;
  std::vector<Bytes> chain;
  Flow12 tls12;
};

// Alternates between consuming what is buffered and reading more. Input is tried before the first
// read because a hello may have been passed in.
Task<Status> EngineConn::RunHandshake(Bytes hello) {
  ex_ = co_await asio::this_coro::executor;
  // A hello read before the engine was made is the first message the server's steps take.
  hs_buf_ = std::move(hello);
  Bytes out;
  KIT_CO_TRY(Start(out));
  for (;;) {
    KIT_CO_TRY(Advance(out));
    // Output goes out before completion is tested, since the step that completes the handshake
    // also writes the client's last message.
    if (!out.empty()) {
      KIT_CO_TRY(co_await Send(std::move(out)));
      out.clear();
    }
    if (state.handshake_complete) co_return Ok();
    KIT_CO_TRY(co_await ReadMore());
  }
}

Status EngineConn::Start(Bytes& out) {
  if (server_) return ServerStart();
  client_flow_ = std::make_shared<ClientFlow>();
  return SendClientHello(client_flow_->c, out);
}

// Takes as many messages as are buffered. It stops as soon as the handshake completes, so bytes
// behind the last message stay for the reader.
Status EngineConn::Advance(Bytes& out) {
  while (!state.handshake_complete) {
    KIT_ASSIGN_OR_RETURN(std::optional<Bytes> m, NextMessage());
    if (!m) break;
    KIT_TRY(server_ ? ServerStep(*m, out) : ClientStep(*m, out));
  }
  return Ok();
}

bool EngineConn::StepTakesCcs() const {
  return client_flow_ && client_flow_->step == ClientFlow::Step::kTls12 &&
         client_flow_->tls12.step == Flow12::Step::kServerCcs;
}

// Returns one whole message with its 4-byte header. An empty optional asks for more input, while a
// present but empty message stands for the ChangeCipherSpec that TLS 1.2 waits for.
Result<std::optional<Bytes>> EngineConn::NextMessage() {
  for (;;) {
    if (hs_buf_.size() >= 4) {
      // The length covers the body alone: 02 00 00 5a announces 90 bytes, so 94 must be buffered
      // before the message is cut out.
      const size_t len = static_cast<size_t>(hs_buf_[1] << 16 | hs_buf_[2] << 8 | hs_buf_[3]);
      if (len > (1u << 18)) return Fail(Error("tls: handshake message too large"));
      if (hs_buf_.size() >= 4 + len) {
        Bytes m(hs_buf_.begin(), hs_buf_.begin() + static_cast<long>(4 + len));
        hs_buf_.erase(hs_buf_.begin(), hs_buf_.begin() + static_cast<long>(4 + len));
        return std::optional<Bytes>(std::move(m));
      }
    }
    if (quic) {
      // Only the bytes of the level being read count; later levels wait their turn.
      Bytes& in = quic->in[std::min(quic->read_level, 2)];
      if (in.empty()) return std::optional<Bytes>();
      hs_buf_.insert(hs_buf_.end(), in.begin(), in.end());
      in.clear();
      continue;
    }
    KIT_ASSIGN_OR_RETURN(std::optional<Record> r, TakeRecord());
    if (!r) return std::optional<Bytes>();
    switch (r->type) {
      case kHandshake:
        if (r->data.empty()) return Fail(Error("tls: empty handshake record"));
        hs_buf_.insert(hs_buf_.end(), r->data.begin(), r->data.end());
        break;
      case kAlert:
        return Fail(AlertError(r->data));
      case kChangeCipherSpec:
        // The body must be the single byte 1, and no partial handshake message may be pending,
        // since a message must not straddle this record.
        if (r->data.size() != 1 || r->data[0] != 1 || !hs_buf_.empty()) {
          return Fail(Error("tls: unexpected ChangeCipherSpec"));
        }
        if (StepTakesCcs()) return std::optional<Bytes>(Bytes{});
        // In TLS 1.3 the record means nothing and is dropped, but only once the server's choice of
        // that version is known.
        if (!tls13_) return Fail(Error("tls: unexpected ChangeCipherSpec"));
        break;
      default:
        return Fail(Errorf("tls: unexpected record type {} during the handshake", r->type));
    }
  }
}

// Each case moves to the next step only after its message was accepted. The messages have at least
// 4 bytes, so `m[0]` can be read; the empty one arises only in the TLS 1.2 step.
Status EngineConn::ClientStep(const Bytes& m, Bytes& out) {
  ClientFlow& q = *client_flow_;
  switch (q.step) {
    case ClientFlow::Step::kServerHello: {
      KIT_ASSIGN_OR_RETURN(ServerHelloFields f, ParseServerHello(q.c, m));
      if (quic && f.version != 0x0304) return Fail(Error("tls: QUIC needs TLS 1.3"));
      if (f.version != 0x0304) {
        KIT_TRY(OnServerHello12(q.c, m, f));
        q.tls12.ems = f.ems;
        q.tls12.ocsp = f.ocsp;
        q.tls12.ticket = f.ticket;
        q.step = ClientFlow::Step::kTls12;
        return Ok();
      }
      // Comes before the retry branch because it sets the hash that rebuilding the transcript
      // needs. After a retry the step stays the same, and the next message is parsed as a
      // ServerHello again.
      KIT_TRY(ChooseTls13(q.c, f));
      if (f.retry) return OnHelloRetryRequest(q.c, m, f, out);
      KIT_ASSIGN_OR_RETURN(Secret shared, OnServerHello13(q.c, m, f));
      // The hash must cover everything through the ServerHello, which the call above has just
      // added. Server messages after this one are encrypted, so the read key is installed before
      // the next record is taken.
      q.hs = DeriveHandshakeSecrets(md_, shared, TranscriptHash());
      shared.Wipe();
      KIT_TRY(SetKeys13(q.hs.server, false));
      q.step = ClientFlow::Step::kEncryptedExtensions;
      return Ok();
    }
    case ClientFlow::Step::kEncryptedExtensions:
      KIT_TRY(OnEncryptedExtensions(m));
      q.step = ClientFlow::Step::kCertificate;
      return Ok();
    case ClientFlow::Step::kCertificate: {
      // A CertificateRequest may come first, once.
      if (m[0] == kCertificateRequest && !q.request_context) {
        KIT_ASSIGN_OR_RETURN(q.request_context, OnCertificateRequest(m));
        return Ok();
      }
      KIT_ASSIGN_OR_RETURN(q.chain, OnCertificate(m));
      q.step = ClientFlow::Step::kCertificateVerify;
      return Ok();
    }
    case ClientFlow::Step::kCertificateVerify:
      KIT_TRY(OnCertificateVerify(m, q.chain));
      q.step = ClientFlow::Step::kFinished;
      return Ok();
    case ClientFlow::Step::kFinished:
      // The server's Finished is checked before the client answers it, and the flag that ends the
      // loop is set only when both have succeeded.
      KIT_TRY(OnServerFinished(m, q.hs));
      KIT_TRY(SendClientFinished(q.hs, q.request_context, out));
      state.handshake_complete = true;
      return Ok();
    case ClientFlow::Step::kTls12:
      return ClientStep12(q.tls12, m, out);
  }
  return Ok();
}

Status EngineConn::SendClientHello(ClientSide& c, Bytes& out) {
  KIT_ASSIGN_OR_RETURN(built_, BuildHello(*config_, random));
  if (quic) quic->client_random.assign(built_.hello.random.begin(), built_.hello.random.end());
  state.server_name = config_->server_name;
  // Suites and versions are taken from the built hello, not the configuration, because the edit
  // hook may have changed them. The server's choices are checked against what was really sent.
  c.hello = built_.hello.Marshal();
  c.offered_suites = built_.hello.cipher_suites;
  c.offered_versions = DecodeU16List(built_.hello.Find(ext::kSupportedVersions), 1);
  // The first hello goes out with record version 0x0301, which old servers accept; the version
  // really offered stands in the hello.
  Plain(kHandshake, 0x0301, c.hello, out);
  return Ok();
}

Status EngineConn::ReadServerHelloExtension(uint16_t type, ByteReader& e, const Bytes& sh,
                                            ServerHelloFields& f) {
  switch (type) {
    case ext::kSupportedVersions:
      f.version = e.U16();
      break;
    case ext::kKeyShare:
      f.share_group = e.U16();
      // A HelloRetryRequest names just the group it wants, with no key after it.
      if (!f.retry) f.server_share = e.Vec(2);
      break;
    case ext::kCookie: {
      ByteView c = e.Vec(2);
      f.cookie.assign(c.begin(), c.end());
      break;
    }
    case ext::kEncryptedClientHello:
      if (f.retry && built_.ech) {
        ByteView c = e.Take(8);
        // The position comes from subtracting pointers, so the reader must run over `sh` itself
        // and not a copy.
        if (e.ok()) f.ech_confirm_at = static_cast<size_t>(c.data() - sh.data());
      }
      break;
    case ext::kExtendedMasterSecret:
      f.ems = true;
      break;
    case ext::kStatusRequest:
      f.ocsp = true;
      break;
    case ext::kSessionTicket:
      f.ticket = true;
      break;
    case ext::kRecordSizeLimit:
      f.record_limit = e.U16();
      // RFC 8449 forbids limits below 64; failing the reader turns the value into a malformed
      // message.
      if (f.record_limit < 64) e.Fail();
      break;
    case ext::kAlpn: {
      ByteReader list{e.Vec(2)};
      ByteView p = list.Vec(1);
      f.alpn.assign(p.begin(), p.end());
      // The server must pick exactly one protocol, so anything after the first entry is an error.
      if (!list.ok() || !list.Empty()) e.Fail();
      break;
    }
    default:
      break;
  }
  if (!e.ok()) return Fail(Malformed("ServerHello"));
  return Ok();
}

Result<EngineConn::ServerHelloFields> EngineConn::ParseServerHello(const ClientSide& c,
                                                                   const Bytes& sh) {
  if (sh[0] != kServerHelloMsg)
    return Fail(Error("tls: unexpected message instead of ServerHello"));
  ServerHelloFields f;
  ByteReader r{sh};
  r.Take(4);
  f.version = r.U16();
  f.random = r.Take(32);
  f.session_id = r.Vec(1);
  f.suite = r.U16();
  f.compression = r.U8();
  if (!r.ok()) return Fail(Malformed("ServerHello"));
  // Both messages share one type, and only this fixed random tells them apart. It must be known
  // before the extensions are read, as the key share's form depends on it.
  f.retry = std::memcmp(f.random.data(), kRetryRandom, 32) == 0;
  // A TLS 1.2 server may leave out the whole extension block, so a message ending here is valid
  // and keeps the legacy version.
  if (!r.Empty()) {
    ByteReader exts{r.Vec(2)};
    if (!r.ok() || !r.Empty()) return Fail(Malformed("ServerHello"));
    while (exts.ok() && !exts.Empty()) {
      uint16_t type = exts.U16();
      ByteReader e{exts.Vec(2)};
      if (!exts.ok()) break;
      KIT_TRY(ReadServerHelloExtension(type, e, sh, f));
    }
    if (!exts.ok()) return Fail(Malformed("ServerHello"));
  }
  if (f.compression != 0) {
    return Fail(Error("tls: server selected unsupported compression format"));
  }
  // The offered list contains GREASE values too, which a server must never choose; hence the
  // second test.
  if (!Contains(c.offered_suites, f.suite) || IsGrease(f.suite)) {
    return Fail(Error("tls: server chose an unconfigured cipher suite"));
  }
  return f;
}

// Runs for the HelloRetryRequest as well as the ServerHello, so the session id and suite are
// checked both times. The echo must equal the id of the hello sent, in length too.
Status EngineConn::ChooseTls13(ClientSide& c, const ServerHelloFields& f) {
  if (!Contains(c.offered_versions, 0x0304)) {
    return Fail(Error("tls: server selected unsupported protocol version"));
  }
  if (!std::equal(f.session_id.begin(), f.session_id.end(), built_.hello.session_id.begin(),
                  built_.hello.session_id.end())) {
    return Fail(Error("tls: server echoed the wrong session id"));
  }
  suite_ = FindSuite(f.suite);
  if (!suite_ || !suite_->tls13) {
    return Fail(Error("tls: server chose an unconfigured cipher suite"));
  }
  md_ = HashForSuite(f.suite);
  tls13_ = true;
  state.version = 0x0304;
  state.cipher_suite = f.suite;
  if (c.retried && f.suite != c.retry_suite) {
    return Fail(Error("tls: server changed the cipher suite after HelloRetryRequest"));
  }
  return Ok();
}

// Checks the request, restarts the transcript and sends a second hello. A second request is
// refused, which bounds the exchange to one retry.
Status EngineConn::OnHelloRetryRequest(ClientSide& c, const Bytes& sh, const ServerHelloFields& f,
                                       Bytes& out) {
  if (c.retried) return Fail(Error("tls: server sent two HelloRetryRequest messages"));
  c.retried = true;
  c.retry_suite = f.suite;
  uint16_t share_group = f.share_group;
  auto groups = built_.hello.Groups();
  bool have_share = std::any_of(built_.shares.begin(), built_.shares.end(),
                                [&](const auto& s) { return s->group() == share_group; });
  // A request has to change something: it names a new group, brings a cookie, or both.
  if (share_group == 0 && f.cookie.empty()) {
    return Fail(Error("tls: server sent an unnecessary HelloRetryRequest message"));
  }
  // A group that already had a share would make the retry pointless, and one that was not listed
  // cannot be chosen.
  if (share_group != 0 &&
      (have_share || !Contains(groups, share_group) || !GroupSupported(share_group))) {
    return Fail(Error("tls: server selected unsupported group"));
  }
  // With only a cookie the group stays that of the first share, though the rebuilt hello still
  // gets a fresh key for it.
  if (share_group == 0) share_group = built_.shares.empty() ? 0 : built_.shares[0]->group();
  // With ECH the server says in the HelloRetryRequest whether it took the inner hello: the
  // transcript then goes on with the inner hellos, otherwise with the outer ones.
  bool inner = false;
  if (built_.ech) {
    Bytes th = MessageHash(md_, built_.ech->inner_message);
    const size_t at = th.size();
    th.insert(th.end(), sh.begin(), sh.end());
    if (f.ech_confirm_at) {
      // The confirmation is computed over the message with its own 8 bytes set to zero, because
      // the server could not hash a value it had yet to compute. The position is shifted by `at`,
      // the length of the hash message in front.
      std::fill(th.begin() + static_cast<long>(at + f.ech_confirm_at),
                th.begin() + static_cast<long>(at + f.ech_confirm_at + 8), 0);
      Bytes confirm =
          EchRetryConfirmation(HashSize(md_) == 48, built_.ech->inner_random, Hash(md_, th));
      inner = CRYPTO_memcmp(confirm.data(), sh.data() + f.ech_confirm_at, 8) == 0;
    }
    if (!inner) ech_rejected_ = true;
  }
  // The transcript restarts with the hash of the first hello (RFC 8446 4.4.1).
  transcript_ = MessageHash(md_, inner ? built_.ech->inner_message : c.hello);
  // The order is the first hello's hash, this request, then the second hello. The second can only
  // be added after the rebuild, which also renews the inner message.
  AddTranscript(sh);
  KIT_TRY(RebuildForRetry(built_, share_group, f.cookie, random));
  c.hello = built_.hello.Marshal();
  AddTranscript(inner ? built_.ech->inner_message : c.hello);
  if (!quic) {
    PlainRecords(kChangeCipherSpec, 0x0303, Bytes{1}, out);
    sent_ccs_ = true;
  }
  Plain(kHandshake, 0x0303, c.hello, out);
  return Ok();
}

Status EngineConn::CheckEchAccepted(const ClientSide& c, const Bytes& sh,
                                    const ServerHelloFields& f) {
  if (!built_.ech || ech_rejected_) return Ok();
  // Accepted when the end of the server random confirms the inner hello (after a
  // HelloRetryRequest the transcript already runs over the inner hellos).
  Bytes zeroed = sh;
  // The confirmation takes the last 8 of the random's 32 bytes, at offsets 24 to 31; the server
  // hashed them as zeros.
  std::fill(zeroed.begin() + kServerRandomAt + 24, zeroed.begin() + kServerRandomAt + 32, 0);
  Bytes th = c.retried ? transcript_ : built_.ech->inner_message;
  th.insert(th.end(), zeroed.begin(), zeroed.end());
  Bytes confirm =
      EchAcceptConfirmation(HashSize(md_) == 48, built_.ech->inner_random, Hash(md_, th));
  if (CRYPTO_memcmp(confirm.data(), f.random.data() + 24, 8) == 0) {
    state.ech_accepted = true;
    if (!c.retried) {
      // Replaces the outer hello with the inner one. The caller adds the outer hello only to an
      // empty transcript, so filling it here keeps the outer one out.
      transcript_.clear();
      AddTranscript(built_.ech->inner_message);
    }
  } else if (c.retried) {
    return Fail(Error("tls: server took the inner hello at HelloRetryRequest only"));
  } else {
    // Not an error yet: the handshake finishes with the outer hello, its certificate is checked
    // against the public name, and EchOutcome then fails the connection.
    ech_rejected_ = true;
  }
  return Ok();
}

Result<Secret> EngineConn::OnServerHello13(ClientSide& c, const Bytes& sh,
                                           const ServerHelloFields& f) {
  KIT_TRY(CheckEchAccepted(c, sh, f));
  // Empty here means neither a retry nor an accepted inner hello has started the transcript.
  if (transcript_.empty()) AddTranscript(c.hello);
  AddTranscript(sh);
  // In TLS 1.3 the protocol choice belongs in EncryptedExtensions, so finding it here is an error.
  if (!f.alpn.empty()) return Fail(Malformed("ServerHello"));
  KeyShare* mine = nullptr;
  // The server must answer for a group whose private half is held; after a retry that is only the
  // new share.
  for (auto& s : built_.shares) {
    if (s->group() == f.share_group) mine = s.get();
  }
  if (!mine || f.server_share.empty()) return Fail(Error("tls: server selected unsupported group"));
  return mine->Agree(f.server_share);
}

Status EngineConn::OnServerHello12(ClientSide& c, const Bytes& sh, ServerHelloFields& f) {
  if (c.retried) return Fail(Error("tls: server changed the version after HelloRetryRequest"));
  if (f.version != 0x0303) return Fail(Error("tls: server selected unsupported protocol version"));
  if (config_->min_version > 0x0303 || (config_->max_version && config_->max_version < 0x0303)) {
    return Fail(Error("tls: server selected unsupported protocol version"));
  }
  // A TLS 1.3 server that answers with TLS 1.2 marks its random (RFC 8446 4.1.3).
  if (Contains(c.offered_versions, 0x0304) &&
      std::memcmp(f.random.data() + 24, "DOWNGRD\x01", 8) == 0) {
    return Fail(Error("tls: downgrade attempt detected, possibly due to a MitM attack"));
  }
  suite_ = FindSuite(f.suite);
  if (!suite_ || suite_->tls13)
    return Fail(Error("tls: server chose an unconfigured cipher suite"));
  if (!f.alpn.empty()) {
    auto offered = DecodeAlpn(built_.hello.Find(ext::kAlpn));
    if (std::find(offered.begin(), offered.end(), f.alpn) == offered.end()) {
      return Fail(Error("tls: server selected unadvertised ALPN protocol"));
    }
    state.negotiated_protocol = f.alpn;
  }
  // Zero means the extension was absent. A limit of 1000 makes Seal cut records of at most 1000
  // bytes, while a large limit cannot raise the normal maximum.
  if (f.record_limit) max_plain_ = std::min<size_t>(kMaxPlaintext, f.record_limit);
  // Counts only if the hello really offered it, since both sides must agree on how the master
  // secret is derived.
  f.ems = f.ems && built_.hello.Find(ext::kExtendedMasterSecret) != nullptr;
  md_ = HashForSuite(f.suite);
  state.version = 0x0303;
  state.cipher_suite = f.suite;
  // Copied because the parsed field is a view into a message that is gone when later steps need
  // the random.
  server_random_.assign(f.random.begin(), f.random.end());
  AddTranscript(c.hello);
  AddTranscript(sh);
  return Ok();
}

// Hands over decrypted bytes first and then the raw unread input, which is the order they arrived
// in. Later reads fail with the closed error, as their input now belongs to the caller.
std::vector<std::byte> EngineConn::TakeBuffered() {
  std::vector<std::byte> out;
  const auto* plain = reinterpret_cast<const std::byte*>(plain_.data());
  out.insert(out.end(), plain, plain + plain_.size());
  plain_ = {};
  const auto* raw = reinterpret_cast<const std::byte*>(in_.data());
  out.insert(out.end(), raw + in_pos_, raw + in_end_);
  in_pos_ = in_end_ = 0;
  pending_ = ErrClosed;
  return out;
}

Task<Result<size_t>> EngineConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    // Leftover plaintext is served before any closed or error state is reported, so data that
    // already arrived is not lost. A 100-byte record read with a 60-byte buffer takes two calls,
    // 60 and then 40.
    if (!plain_.empty()) {
      size_t n = std::min(buf.size(), plain_.size());
      std::memcpy(buf.data(), plain_.data(), n);
      plain_ = plain_.subspan(n);
      co_return n;
    }
    if (closed_) co_return Fail(ErrClosed);
    if (got_close_notify_) co_return Fail(ErrEOF);
    if (pending_) co_return Fail(*pending_);
    KIT_CO_ASSIGN_OR_RETURN(Record r, co_await ReadRecord());
    switch (r.type) {
      case kApplicationData:
        // An empty record is allowed; the loop then goes on to the next one instead of returning
        // 0.
        plain_ = r.data;
        break;
      case kAlert:
        // TLS 1.2 warnings (other than close_notify) do not end the connection.
        if (!tls13_ && r.data.size() == 2 && r.data[0] == 1 && r.data[1] != 0) break;
        co_return Fail(AlertError(r.data));
      case kHandshake: {
        if (r.data.empty()) co_return Fail(Error("tls: empty handshake record"));
        hs_buf_.insert(hs_buf_.end(), r.data.begin(), r.data.end());
        Bytes reply;
        // One record can hold several messages and one message can span records, so the remainder
        // stays buffered. Replies are gathered and sent together after the loop.
        while (hs_buf_.size() >= 4) {
          size_t len = static_cast<size_t>(hs_buf_[1] << 16 | hs_buf_[2] << 8 | hs_buf_[3]);
          if (len > (1u << 16)) co_return Fail(Error("tls: handshake message too large"));
          if (hs_buf_.size() < 4 + len) break;
          Bytes m(hs_buf_.begin(), hs_buf_.begin() + static_cast<long>(4 + len));
          hs_buf_.erase(hs_buf_.begin(), hs_buf_.begin() + static_cast<long>(4 + len));
          KIT_CO_TRY(HandlePostHandshake(m, reply));
        }
        if (!reply.empty()) KIT_CO_TRY(co_await Send(std::move(reply)));
        break;
      }
      default:
        co_return Fail(Errorf("tls: unexpected record type {}", r.type));
    }
  }
}

// Reads as usual, then looks whether an alert already sits behind the data, so that its effect is
// noted without another read from below.
Task<Result<size_t>> EngineConn::ReadDrainingAlert(std::span<std::byte> buf) {
  KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await Read(buf));
  const size_t held = in_end_ - in_pos_;
  // An encrypted TLS 1.3 alert travels as application data: only the TLS 1.2 form is visible.
  if (plain_.empty() && held >= 5 && in_[in_pos_] == kAlert &&
      held >= 5 + static_cast<size_t>(in_[in_pos_ + 3] << 8 | in_[in_pos_ + 4])) {
    // The whole record is here, so this does not wait; the result shows on the next call.
    auto next = co_await ReadRecord();
    if (!next) {
      // The data just read must still be returned, so the failure is kept for the next call. A
      // close_notify needs no entry, as its own flag makes the next read report the end.
      pending_ = next.error();
    } else if (next->type == kAlert) {
      Error e = AlertError(next->data);
      if (!got_close_notify_) pending_ = e;
    }
  }
  co_return n;
}

Task<Status> EngineConn::Write(std::span<const std::byte> buf) {
  auto data = ByteView(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  while (!data.empty()) {
    if (closed_) co_return Fail(ErrClosed);
    if (write_closed_) co_return Fail(Error("tls: write after close_notify"));
    // Up to 16 full records per write to the connection below.
    size_t n = std::min(data.size(), 16 * kMaxPlaintext);
    Bytes out;
    // Reserves 40 bytes of overhead per record. Two and a half records' worth of data counts as 2
    // + 1 records, so 120 bytes are added.
    out.reserve(n + (n / kMaxPlaintext + 1) * 40);
    KIT_CO_TRY(Seal(kApplicationData, data.first(n), out));
    data = data.subspan(n);
    KIT_CO_TRY(co_await raw_->Write(std::as_bytes(std::span(out))));
  }
  co_return Ok();
}

// Runs after the handshake has completed, so the retry configurations passed on came through the
// outer connection whose certificate was checked. The alert is fatal (2) with code 121, and a
// failure to send it is ignored because the rejection is reported anyway.
Task<Status> EngineConn::EchOutcome() {
  if (!ech_rejected_) co_return Ok();
  if (config_->ech_rejected) config_->ech_rejected(ech_retry_configs_);
  Bytes out;
  if (Seal(kAlert, Bytes{2, 121}, out)) (void)co_await Send(std::move(out));
  co_return Fail(Error("tls: server rejected ECH"));
}

// Takes both arguments by value, so the coroutine owns the connection reference and the bytes
// until the write ends.
static Task<void> SendAndCloseWrite(net::ConnPtr raw, Bytes out) {
  auto st = co_await raw->Write(std::as_bytes(std::span(out)));
  if (st) (void)raw->CloseWrite();
}

Status EngineConn::CloseWrite() {
  if (!state.handshake_complete)
    return Fail(Error("tls: CloseWrite called before handshake complete"));
  if (write_closed_) return Ok();
  // Set before sealing, so a later Write is refused and a second CloseWrite does nothing. The
  // alert is sealed at once, but the sending is spawned because this function cannot wait.
  write_closed_ = true;
  Bytes out;
  KIT_TRY(Seal(kAlert, Bytes{1, 0}, out));
  asio::co_spawn(ex_, SendAndCloseWrite(raw_, std::move(out)), asio::detached);
  return Ok();
}

}  // namespace internal

using internal::EngineConn;

namespace internal {

// `make` creates the engine and `run` performs the handshake on it. A context that has already
// ended closes the raw connection before any engine is made.
Task<Result<net::ConnPtr>> Shake(async::ContextPtr ctx, net::ConnPtr raw,
                                 const std::function<std::shared_ptr<EngineConn>()>& make,
                                 const std::function<Task<Status>(EngineConn&)>& run) {
  if (!ctx) ctx = async::Context::Background();
  if (ctx->Done()) {
    raw->Close();
    co_return Fail(ctx->Err());
  }
  auto conn = make();
  // Cancelling the context closes the connection below, which makes the pending read or write fail
  // and so ends `run`.
  auto stop = ctx->AfterFunc([raw] { raw->Close(); });
  Status st = co_await run(*conn);
  stop.Stop();
  if (!st) {
    conn->Close();
    // The context's error is preferred, since the I/O failure is then just the result of the
    // cancellation.
    if (ctx->Done()) co_return Fail(ctx->Err());
    co_return Fail(st.error());
  }
  co_return net::ConnPtr(conn);
}

}  // namespace internal

Task<Result<net::ConnPtr>> Handshake(async::ContextPtr ctx, net::ConnPtr raw,
                                     std::shared_ptr<const ClientConfig> config) {
  // The configuration is moved out when the engine is made, which relies on Shake calling `make`
  // once. The captured references stay valid because this coroutine is suspended until Shake
  // returns.
  co_return co_await internal::Shake(
      std::move(ctx), raw, [&] { return std::make_shared<EngineConn>(raw, std::move(config)); },
      [](EngineConn& c) -> Task<Status> {
        Status st = co_await c.RunHandshake();
        if (st) st = co_await c.EchOutcome();
        co_return st;
      });
}

// Walks down through wrapping connections until it finds a TLS one, and gives null if there is
// none. The pointer refers into that connection and must not outlive it.
const ConnectionState* StateOf(const net::Conn& conn) {
  for (const net::Conn* c = &conn; c; c = c->Caps().upstream) {
    if (auto* e = dynamic_cast<const EngineConn*>(c)) return &e->state;
  }
  return nullptr;
}

// Looks only at the given connection, not through wrappers, and gives an empty function if it is
// not TLS. The returned function keeps the connection alive.
RecordReadFunc RecordReaderOf(const net::ConnPtr& conn) {
  auto c = std::dynamic_pointer_cast<EngineConn>(conn);
  if (!c) return nullptr;
  return [c](std::span<std::byte> buf) { return c->ReadDrainingAlert(buf); };
}

Status VerifyServerChain(const std::vector<std::vector<uint8_t>>& chain, X509_STORE* roots,
                         const std::string& name, std::chrono::system_clock::time_point now) {
  if (chain.empty()) return Fail(Error("tls: server sent no certificate"));
  return internal::VerifyChain(chain, roots, name, now);
}

// The key shares are discarded, so the hello can be inspected but not used for a handshake. With
// ECH configured it is the outer hello.
Result<ClientHello> BuildHelloForTest(const ClientConfig& config) {
  KIT_ASSIGN_OR_RETURN(auto built, internal::BuildHello(config, crypto::SystemRandom));
  return std::move(built.hello);
}

}  // namespace kit::tls

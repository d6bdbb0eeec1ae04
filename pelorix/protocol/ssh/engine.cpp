/*
 * Runs the client end of an SSH connection without doing any input or output itself: the owner
 * reads bytes into InputSpace, reports them through Received, drains TakeOutput and calls OnTimer
 * when NextTimer falls due. phase_ moves from kIdent through kKex, kService and kAuth to kReady.
 * Received cuts the input into packets, and Handle routes them by message type, except for channel
 * data that can be decrypted straight into the owner's buffer. Replies are sealed into out_, or
 * wait in deferred_ while a key exchange holds them back, and events reach the owner through io_.
 * The first failure is kept in error_.
 */
#include "pelorix/protocol/ssh/engine.h"

#include <algorithm>
#include <cstring>

#include "pelorix/protocol/ssh/wire.h"

namespace pelorix::protocol::ssh {

namespace {

// A CHANNEL_DATA packet's bytes before its data: the padding length, the message type, the
// channel and the data's length.
constexpr size_t kDataHead = 10;
// These markers travel in the key exchange name-list but name no algorithm, so they must never be
// negotiated: kKexNames does not contain them.
constexpr std::string_view kStrictClient = "kex-strict-c-v00@openssh.com";
constexpr std::string_view kStrictServer = "kex-strict-s-v00@openssh.com";
constexpr std::string_view kExtInfoClient = "ext-info-c";
// The channel's "originator" in a direct-tcpip request: the connection starts with us.
constexpr std::string_view kOriginator = "127.0.0.1";

kit::Error ProtocolError(std::string_view what) {
  return kit::Error("ssh: protocol error: " + std::string(what));
}

std::string_view OpenFailureReason(uint32_t code) {
  switch (code) {
    case 1:
      return "administratively prohibited";
    case 2:
      return "connect failed";
    case 3:
      return "unknown channel type";
    case 4:
      return "resource shortage";
    default:
      return "unknown reason";
  }
}

// The host key algorithms to offer for a configured list: names we know, "ssh-rsa" standing for
// both SHA-2 RSA signatures.
std::string OfferedHostKeys(std::string_view configured) {
  // Keeps the configured order and drops unknown names and repeats: "ssh-rsa,foo,ssh-ed25519"
  // gives "rsa-sha2-512,rsa-sha2-256,ssh-ed25519".
  std::string out;
  auto add = [&out](std::string_view name) {
    if (!NameListHas(kHostKeyNames, name) || NameListHas(out, name)) return;
    if (!out.empty()) out += ',';
    out += name;
  };
  size_t start = 0;
  while (start <= configured.size()) {
    size_t end = configured.find(',', start);
    if (end == std::string_view::npos) end = configured.size();
    const std::string_view name = configured.substr(start, end - start);
    start = end + 1;
    if (name == "ssh-rsa") {
      add("rsa-sha2-512");
      add("rsa-sha2-256");
    } else {
      add(name);
    }
  }
  // A list with no known name falls back to the full default list, so the offer is not empty.
  // OnServerKexInit calls this again to negotiate, so the result must depend on the configuration
  // alone.
  return out.empty() ? std::string(kHostKeyNames) : out;
}

}  // namespace

struct Engine::Channel {
  uint32_t id = 0;
  // Valid only once open is set. Until then nothing that names the server's channel number can be
  // sent, which is why an early EOF or close waits for the confirmation.
  uint32_t remote_id = 0;
  bool open = false;         // confirmed
  bool user_closed = false;  // the user is done with it
  // Set as soon as the user asks, even before the channel is open; the confirmation then sends the
  // EOF that was held back.
  bool eof_sent = false;
  bool close_sent = false;
  bool eof_received = false;
  // Wider than the 32-bit field on the wire, so an adjustment can be added before the sum is
  // clamped.
  uint64_t remote_window = 0;
  uint32_t remote_max_packet = 0;
  // This, `consumed` and the bytes the reader still holds add up to kChannelWindow, as long as the
  // reader reports what it takes exactly once.
  uint32_t local_window = kChannelWindow;  // what the server may still send
  uint32_t consumed = 0;                   // taken by the reader, not yet given back
};

Engine::Engine(EngineConfig config, Io& io) : config_(std::move(config)), io_(io) {
  in_.resize(kInputBuffer);
  // Both directions start unprotected. seal_ is replaced in InstallKeys and open_ later, when the
  // server's NEWKEYS arrives.
  seal_ = NewPlainCipher();
  open_ = NewPlainCipher();
  RandomBytes(padding_, sizeof padding_);
}

Engine::~Engine() = default;

void Engine::Fail(kit::Error e) {
  // Later errors are often consequences of the first, so only the first is kept and reported.
  if (failed_) return;
  failed_ = true;
  error_ = std::move(e);
}

void Engine::Start(TimePoint now) {
  now_ = now;
  // The identification line and our KEXINIT go out together, without waiting for the server's
  // line. The exchange hash later takes the version without its "\r\n".
  const std::string line = config_.client_version + "\r\n";
  out_.insert(out_.end(), line.begin(), line.end());
  kex_deadline_ = now + kKexTimeout;
  StartKex(now);
}

std::span<uint8_t> Engine::InputSpace() {
  // Room for a whole packet at the end; what is left of a partial one moves to the front only
  // when there is not, so that most reads move nothing.
  if (in_.size() - in_len_ < kMaxPacket + 1024 && in_pos_ > 0) {
    // Moves the bytes under any view into in_, so a payload handed to Handle or to a callback must
    // not be used after this call.
    std::memmove(in_.data(), in_.data() + in_pos_, in_len_ - in_pos_);
    in_len_ -= in_pos_;
    in_pos_ = 0;
  }
  return std::span<uint8_t>(in_.data() + in_len_, in_.size() - in_len_);
}

kit::Status Engine::Received(size_t n, TimePoint now) {
  if (failed_) return kit::Fail(error_);
  now_ = now;
  in_len_ += n;
  recv_bytes_ += n;
  // Any bytes from the server prove it alive, not just an answer to a keepalive, so the count
  // restarts and the next keepalive is pushed back.
  keepalives_unanswered_ = 0;
  if (ready_) keepalive_at_ = now + kKeepaliveInterval;
  kit::Status st = kit::Ok();
  if (phase_ == Phase::kIdent) st = ReadIdent();
  // Not an else branch: the read that completes the identification line may already hold the first
  // packets.
  if (st && phase_ != Phase::kIdent) st = ReadPackets(now);
  if (!st) Fail(st.error());
  // With nothing left over, both positions return to the front at no cost, which spares InputSpace
  // its move.
  if (in_pos_ == in_len_) in_pos_ = in_len_ = 0;
  // Starts a rekey by received volume. The two flags keep it from starting while an exchange is
  // running or while the server's NEWKEYS is still due.
  if (!failed_ && !kex_running_ && !kex_awaiting_newkeys_ && recv_bytes_ >= kRekeyBytes) {
    StartKex(now);
  }
  return failed_ ? kit::Fail(error_) : kit::Ok();
}

void Engine::ReceivedEof() { Fail(kit::Error("ssh: the server closed the connection")); }

void Engine::TakeOutput(Bytes& out) {
  out.clear();
  // Swapping hands over all pending output without copying, and the caller's emptied buffer
  // becomes the next out_.
  out.swap(out_);
}

kit::Status Engine::ReadIdent() {
  while (phase_ == Phase::kIdent) {
    const uint8_t* start = in_.data() + in_pos_;
    const size_t avail = in_len_ - in_pos_;
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(start, '\n', avail));
    if (!nl) {
      // Without this an unfinished line could keep growing; the check after the newline covers
      // lines that arrive complete.
      if (avail > kMaxBannerLine) return kit::Fail("ssh: the server's identification is too long");
      return kit::Ok();
    }
    std::string_view line(reinterpret_cast<const char*>(start), size_t(nl - start));
    in_pos_ += line.size() + 1;
    if (line.size() + 1 > kMaxBannerLine) {
      return kit::Fail("ssh: the server's identification is too long");
    }
    // The line is stored without its line ending, because that is the form the exchange hash
    // takes.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("SSH-")) {
      if (!line.starts_with("SSH-2.0-") && !line.starts_with("SSH-1.99-")) {
        return kit::Fail(kit::Error("ssh: unsupported protocol version: " + std::string(line)));
      }
      // The limit of 255 characters counts the carriage return and newline, so at most 253 are
      // left for the text.
      if (line.size() + 2 > 255) return kit::Fail("ssh: the server's identification is too long");
      server_version_ = std::string(line);
      phase_ = Phase::kKex;
      return kit::Ok();
    }
    // A server may send other lines before its identification; they are skipped, but only up to a
    // fixed number.
    if (++banner_lines_ > kMaxBannerLines) {
      return kit::Fail("ssh: the server sent no identification");
    }
  }
  return kit::Ok();
}

kit::Status Engine::ReadPackets(TimePoint now) {
  while (!failed_) {
    uint8_t* p = in_.data() + in_pos_;
    const size_t avail = in_len_ - in_pos_;
    if (avail < 4) return kit::Ok();
    // Zero means the length of the packet at in_pos_ has not been read yet. A packet that arrives
    // in several reads keeps its length here, so Length runs once for it. Zero cannot be mistaken
    // for a real length, since anything below 8 is refused.
    if (pending_len_ == 0) {
      const uint32_t len = open_->Length(recv_seq_, p);
      const size_t bs = open_->BlockSize();
      if (len < 8 || len > kMaxPacket) return kit::Fail("ssh: packet length out of range");
      // With 16-byte blocks, a length of 32 passes when the length field stands apart, and 28
      // passes when it is counted in (28 + 4 = 32).
      if ((open_->LengthApart() ? len : len + 4) % bs != 0) {
        return kit::Fail("ssh: packet length not a multiple of the block size");
      }
      pending_len_ = len;
    }
    // Nothing is opened until the whole packet and its tag are there, because Begin may already
    // check the tag.
    const size_t total = 4 + size_t(pending_len_) + open_->TagSize();
    if (avail < total) return kit::Ok();
    const size_t n = 4 + size_t(pending_len_);
    pending_len_ = 0;
    // The first bytes tell a channel's data, which goes straight to its reader's side.
    const size_t head = std::min<size_t>(n - 4, kDataHead);
    if (!open_->Begin(recv_seq_, p, n) || !open_->Step(p + 4, p + 4, head)) {
      return kit::Fail("ssh: message authentication failed");
    }
    // A shorter packet cannot hold the fields OpenChannelData reads. Under a cipher that checks
    // its tag in Finish, the head is not yet authentic, so it may only select a path here.
    if (head == kDataHead && p[5] == msg::kChannelData) {
      KIT_ASSIGN_OR_RETURN(const bool delivered, OpenChannelData(p, n));
      if (delivered) {
        in_pos_ += total;
        ++recv_seq_;
        continue;
      }
    }
    if (!open_->Step(p + 4 + head, p + 4 + head, n - 4 - head) || !open_->Finish()) {
      return kit::Fail("ssh: message authentication failed");
    }
    // The packet is consumed before it is handled, and handlers rely on that: NEWKEYS may reset
    // recv_seq_ to 0 without a later increment, the UNIMPLEMENTED replies name recv_seq_ - 1, and
    // a KEXINIT that came first sees recv_seq_ at 1.
    in_pos_ += total;
    ++recv_seq_;
    const uint8_t pad = p[4];
    // Leaves at least one payload byte, so payload[0] below exists. With 12 bytes after the length
    // field, padding of 10 leaves one byte and padding of 11 is refused.
    if (pad < 4 || size_t(pad) + 1 >= n - 4) return kit::Fail(ProtocolError("bad padding"));
    const std::string_view payload(reinterpret_cast<const char*>(p + 5), n - 5 - pad);
    KIT_TRY(Handle(uint8_t(payload[0]), payload, now));
  }
  return kit::Ok();
}

// A CHANNEL_DATA packet whose first kDataHead bytes are open: when it is well formed for a
// channel that takes data and the owner gives a place for it, the data is decrypted straight
// there and the rest in place. False: nothing was done past the head, which the caller opens
// and handles as any packet (every check of the ordinary path is made there).
kit::Result<bool> Engine::OpenChannelData(uint8_t* p, size_t n) {
  // phase_ stays kReady during a rekey, so data the server sends before its NEWKEYS still takes
  // this path.
  if (phase_ != Phase::kReady) return false;
  const size_t pad = p[4];
  const uint32_t id = LoadBe32(p + 6);
  const size_t len = LoadBe32(p + 10);
  // The parts must fill the packet exactly: with 100 data bytes and 6 of padding, n has to be 4 +
  // 10 + 100 + 6 = 120. A head with wrong lengths therefore never decides how much is written to
  // the owner's space.
  if (pad < 4 || len == 0 || 4 + kDataHead + len + pad != n) return false;
  Channel* c = Find(id);
  if (!c || !c->open || c->user_closed || c->eof_received || len > c->local_window ||
      len > kChannelMaxPacket) {
    return false;
  }
  // Once this returns a non-empty span, the packet can no longer go back to the ordinary path,
  // because the cipher steps on past the head. From here it is either delivered or fatal.
  const std::span<uint8_t> to = io_.ChannelDataSpace(id, len);
  if (to.empty()) return false;
  uint8_t* rest = p + 4 + kDataHead + len;
  // Data, then padding, then Finish: the cipher needs the bytes in packet order, and the padding
  // must pass through it too for the tag to cover the whole packet.
  const bool ok = to.size() == len && open_->Step(p + 4 + kDataHead, to.data(), len) &&
                  open_->Step(rest, rest, pad) && open_->Finish();
  if (ok) c->local_window -= uint32_t(len);
  // Called on failure as well, with 0, so that the owner learns that the bytes already written to
  // its space must not be used.
  io_.ChannelDataPlaced(id, ok ? len : 0);
  if (!ok) return kit::Fail("ssh: message authentication failed");
  return true;
}

kit::Status Engine::Handle(uint8_t type, std::string_view payload, TimePoint now) {
  // Message numbers 30 to 49 belong to the key exchange method in use. Only one such packet is
  // dropped; the next is the real reply.
  if (skip_guess_ && type >= 30 && type <= 49) {
    // The server guessed the key exchange wrong and sent its first packet anyway: ignored.
    skip_guess_ = false;
    return kit::Ok();
  }
  // Until the first exchange is done, a strict server sends nothing but its messages.
  if (strict_ && first_kex_ && type != msg::kKexInit && type != msg::kNewKeys &&
      (type < 30 || type > 49)) {
    return kit::Fail(ProtocolError("unexpected message during the strict key exchange"));
  }
  // Key exchange messages are taken in every phase, since either side may start a rekey on a
  // working connection.
  if (type == msg::kKexInit || type == msg::kNewKeys || (type >= 30 && type <= 49)) {
    return HandleKex(type, payload, now);
  }
  WireReader r(payload.substr(1));
  switch (type) {
    case msg::kDisconnect: {
      (void)r.U32();
      const std::string_view why = r.String();
      return kit::Fail(kit::Error("ssh: disconnected by the server: " + std::string(why)));
    }
    case msg::kIgnore:
    case msg::kDebug:
    case msg::kUnimplemented:
      return kit::Ok();
    case msg::kExtInfo: {
      const uint32_t count = r.U32();
      for (uint32_t i = 0; i < count && r.ok(); ++i) {
        const std::string_view name = r.String();
        const std::string_view value = r.String();
        // Kept for NextAuthMethod, which passes it to the user's key when the signature algorithm
        // is chosen.
        if (r.ok() && name == "server-sig-algs") server_sig_algs_ = std::string(value);
      }
      return kit::Ok();
    }
    case msg::kGlobalRequest: {
      (void)r.String();
      // No global request is supported, but one that wants a reply must get one, as replies are
      // matched to requests by order.
      if (r.Bool()) Send(std::string(1, char(msg::kRequestFailure)));
      return kit::Ok();
    }
    case msg::kRequestSuccess:
    case msg::kRequestFailure:
      keepalives_unanswered_ = 0;
      return kit::Ok();
    default:
      break;
  }
  if (phase_ == Phase::kService || phase_ == Phase::kAuth) {
    if (type == msg::kServiceAccept || (type >= 50 && type <= 79)) return HandleAuth(type, payload);
  }
  // Only an authenticated connection has channels; before that these types end in the
  // UNIMPLEMENTED reply below.
  if (phase_ == Phase::kReady && type >= 90 && type <= 127) return HandleChannel(type, payload);
  if (type >= 50 && type <= 79) return kit::Ok();  // late authentication messages
  std::string reply;
  WireWriter(reply).Byte(msg::kUnimplemented).U32(recv_seq_ - 1);
  Send(std::move(reply));
  return kit::Ok();
}

// ---- key exchange ----

void Engine::StartKex(TimePoint now) {
  // Makes a second call harmless: OnServerKexInit calls this every time, and it sends our KEXINIT
  // only when the server was the one to start.
  if (kex_running_) return;
  // From here on Send queues packets in deferred_, so the KEXINIT itself has to go out through
  // SendNow.
  kex_running_ = true;
  kex_deadline_ = now + kKexTimeout;
  std::string kex(kKexNames);
  // The markers are offered in the first exchange only; a rekey keeps the strict mode settled
  // then.
  if (first_kex_) kex += "," + std::string(kExtInfoClient) + "," + std::string(kStrictClient);
  std::string p;
  WireWriter w(p);
  w.Byte(msg::kKexInit);
  uint8_t cookie[16];
  RandomBytes(cookie, sizeof cookie);
  w.Raw(std::string_view(reinterpret_cast<char*>(cookie), 16));
  w.String(kex).String(OfferedHostKeys(config_.host_key_algorithms));
  w.String(kCipherNames).String(kCipherNames).String(kMacNames).String(kMacNames);
  // No compression either way, no languages, no guessed packet following, and the reserved zero.
  w.String("none").String("none").String("").String("").Bool(false).U32(0);
  // The exchange hash covers these exact bytes, random cookie included, so the message is kept
  // rather than built again.
  client_kexinit_ = p;
  SendNow(p);
}

kit::Status Engine::HandleKex(uint8_t type, std::string_view payload, TimePoint now) {
  if (type == msg::kKexInit) return OnServerKexInit(payload, now);
  if (type == msg::kKexEcdhReply && agreement_) return OnKexReply(payload);
  // next_open_ exists only between InstallKeys and this message, so a NEWKEYS that comes early or
  // twice falls through to the error.
  if (type == msg::kNewKeys && kex_awaiting_newkeys_ && next_open_) {
    // The server's NEWKEYS was the last packet under the old keys. ReadPackets opens the next one
    // with the new cipher even when it came in the same read.
    open_ = std::move(next_open_);
    if (strict_) recv_seq_ = 0;
    recv_bytes_ = 0;
    kex_awaiting_newkeys_ = false;
    if (!kex_running_) {
      kex_deadline_ = {};
      rekey_at_ = now + kRekeyTime;
      if (first_kex_) {
        first_kex_ = false;
        phase_ = Phase::kService;
        std::string req;
        WireWriter(req).Byte(msg::kServiceRequest).String("ssh-userauth");
        SendNow(req);
      }
    }
    return kit::Ok();
  }
  return kit::Fail(ProtocolError("unexpected key exchange message"));
}

kit::Status Engine::OnServerKexInit(std::string_view payload, TimePoint now) {
  // agreement_ is set from the server's KEXINIT until its reply, and the other flag from the reply
  // until NEWKEYS, so together they cover the whole exchange.
  if (agreement_ || kex_awaiting_newkeys_) return kit::Fail(ProtocolError("repeated KEXINIT"));
  StartKex(now);
  server_kexinit_ = std::string(payload);
  WireReader r(payload.substr(17));
  const std::string_view kex = r.String(), hostkey = r.String();
  const std::string_view enc_cs = r.String(), enc_sc = r.String();
  const std::string_view mac_cs = r.String(), mac_sc = r.String();
  const std::string_view comp_cs = r.String(), comp_sc = r.String();
  (void)r.String();
  (void)r.String();
  const bool guess_follows = r.Bool();
  if (!r.ok() || payload.size() < 17) return kit::Fail(ProtocolError("malformed KEXINIT"));
  if (first_kex_ && NameListHas(kex, kStrictServer)) {
    // recv_seq_ has already counted this packet, so 1 means nothing came before it. Earlier
    // packets would have gone unnoticed by the exchange hash.
    if (recv_seq_ != 1) return kit::Fail(ProtocolError("strict key exchange: KEXINIT not first"));
    strict_ = true;
  }
  kex_name_ = std::string(FirstCommon(kKexNames, kex));
  host_key_alg_ = std::string(FirstCommon(OfferedHostKeys(config_.host_key_algorithms), hostkey));
  cipher_c2s_ = std::string(FirstCommon(kCipherNames, enc_cs));
  cipher_s2c_ = std::string(FirstCommon(kCipherNames, enc_sc));
  if (kex_name_.empty()) return kit::Fail("ssh: no common key exchange algorithm");
  if (host_key_alg_.empty()) {
    return kit::Fail(
        kit::Error("ssh: no common host key algorithm; server offers " + std::string(hostkey)));
  }
  if (cipher_c2s_.empty() || cipher_s2c_.empty()) return kit::Fail("ssh: no common cipher");
  // An AEAD cipher authenticates by itself, so its direction needs no common MAC and the name
  // stays empty; InstallKeys then derives no MAC key for it. The two directions are settled
  // separately.
  mac_c2s_ = SizesOf(cipher_c2s_).aead ? "" : std::string(FirstCommon(kMacNames, mac_cs));
  mac_s2c_ = SizesOf(cipher_s2c_).aead ? "" : std::string(FirstCommon(kMacNames, mac_sc));
  if ((!SizesOf(cipher_c2s_).aead && mac_c2s_.empty()) ||
      (!SizesOf(cipher_s2c_).aead && mac_s2c_.empty())) {
    return kit::Fail("ssh: no common MAC");
  }
  if (!NameListHas(comp_cs, "none") || !NameListHas(comp_sc, "none")) {
    return kit::Fail("ssh: no common compression");
  }
  if (guess_follows) {
    // The guess is right when the server's first choices are the negotiated ones.
    const std::string_view first_kex = kex.substr(0, kex.find(','));
    const std::string_view first_host = hostkey.substr(0, hostkey.find(','));
    // If the server lists one method first but another was negotiated, its early packet belongs to
    // the wrong method and Handle drops it. A differing host key algorithm alone has the same
    // effect.
    skip_guess_ = first_kex != kex_name_ || first_host != host_key_alg_;
  }
  KIT_ASSIGN_OR_RETURN(agreement_, NewKeyAgreement(kex_name_));
  std::string init;
  WireWriter(init).Byte(msg::kKexEcdhInit).Raw(agreement_->ClientValue());
  SendNow(init);
  return kit::Ok();
}

kit::Status Engine::CheckHostKey(std::string_view blob) {
  WireReader r(blob);
  PublicKey key{std::string(r.String()), std::string(blob)};
  if (!r.ok()) return kit::Fail("ssh: malformed host key");
  // A rekey must present the same key as the first exchange, even when several keys are configured
  // or any key is accepted.
  if (!server_key_.blob.empty() && server_key_.blob != key.blob) {
    return kit::Fail("ssh: the server's host key changed");
  }
  // Stored before the comparison, so it is set even when the check fails. It only shows what the
  // server claims until OnKexReply has verified the signature.
  server_key_ = key;
  for (const auto& k : config_.host_keys) {
    if (k.blob == key.blob) return kit::Ok();
  }
  if (config_.host_keys.empty()) {
    // Consulted only when no key is configured; a configured list is always enforced.
    if (config_.accept_any_host_key) return kit::Ok();
    return kit::Fail(kit::Error("no host key is configured, server send " + Describe(key)));
  }
  return kit::Fail(kit::Error("host key mismatch, server send " + Describe(key)));
}

kit::Status Engine::OnKexReply(std::string_view payload) {
  WireReader r(payload.substr(1));
  const std::string_view host_key = r.String();
  const std::string_view server_value = agreement_->Mpints() ? r.Mpint() : r.String();
  const std::string_view signature = r.String();
  if (!r.ok()) return kit::Fail(ProtocolError("malformed key exchange reply"));
  // The key is matched before any agreement work. A match alone proves nothing, since a host key
  // is public; the signature below shows that the server holds its private half.
  KIT_TRY(CheckHostKey(host_key));
  KIT_ASSIGN_OR_RETURN(std::string secret, agreement_->Agree(server_value));
  std::string k;
  WireWriter(k).Mpint(secret);
  std::string h_input;
  WireWriter w(h_input);
  // The order and encoding of these fields must equal the server's byte for byte: versions, both
  // KEXINITs, host key, client value, server value, secret. Any difference changes the hash and
  // the signature check fails.
  w.String(config_.client_version).String(server_version_);
  w.String(client_kexinit_).String(server_kexinit_).String(host_key);
  w.Raw(agreement_->ClientValue());
  if (agreement_->Mpints()) {
    w.Mpint(server_value);
  } else {
    w.String(server_value);
  }
  w.Raw(k);
  const std::string h = Hash(agreement_->Digest(), h_input);
  KIT_TRY(VerifySignature(host_key_alg_, host_key, signature, h));
  // The first exchange hash stays the session identifier for the whole connection. It is set
  // before InstallKeys, which derives keys from it, and rekeys leave it alone.
  if (session_id_.empty()) session_id_ = h;
  return InstallKeys(k, h);
}

kit::Status Engine::InstallKeys(std::string_view k, std::string_view h) {
  const char* digest = agreement_->Digest();
  auto derive = [&](char letter, size_t size) {
    return size == 0 ? std::string() : DeriveKey(digest, k, h, letter, session_id_, size);
  };
  const CipherSizes cs = SizesOf(cipher_c2s_), sc = SizesOf(cipher_s2c_);
  // Letters A, C and E give the IV, cipher key and MAC key from client to server; B, D and F give
  // the same from server to client. Both ciphers are built before anything is sent, so a failure
  // leaves the old sealing cipher in place.
  KIT_ASSIGN_OR_RETURN(
      auto seal, NewPacketCipher(cipher_c2s_, mac_c2s_, derive('C', cs.key), derive('A', cs.iv),
                                 derive('E', MacKeySize(mac_c2s_)), true));
  KIT_ASSIGN_OR_RETURN(
      next_open_, NewPacketCipher(cipher_s2c_, mac_s2c_, derive('D', sc.key), derive('B', sc.iv),
                                  derive('F', MacKeySize(mac_s2c_)), false));
  agreement_.reset();
  // NEWKEYS itself still goes out under the old keys and the old sequence number; swapping the
  // cipher or resetting send_seq_ first would make it unreadable to the server.
  SendNow(std::string(1, char(msg::kNewKeys)));
  seal_ = std::move(seal);
  if (strict_) send_seq_ = 0;
  sent_bytes_ = 0;
  // Must be cleared before OnSendable, because Send for channel data returns 0 while it is set.
  // The server's direction keeps its old keys until its own NEWKEYS.
  kex_running_ = false;
  kex_awaiting_newkeys_ = true;
  RandomBytes(padding_, sizeof padding_);
  // Queued packets leave before the owner is told it may send, so they stay ahead of new channel
  // data.
  FlushDeferred();
  io_.OnSendable();
  return kit::Ok();
}

// ---- authentication ----

kit::Status Engine::HandleAuth(uint8_t type, std::string_view payload) {
  WireReader r(payload.substr(1));
  switch (type) {
    case msg::kServiceAccept: {
      if (phase_ != Phase::kService) return kit::Fail(ProtocolError("unexpected SERVICE_ACCEPT"));
      phase_ = Phase::kAuth;
      std::string req;
      // The "none" request serves to learn which methods the server allows: its failure reply
      // lists them for NextAuthMethod. A server that needs no authentication answers with success
      // at once.
      WireWriter(req)
          .Byte(msg::kUserauthRequest)
          .String(config_.user)
          .String("ssh-connection")
          .String("none");
      Send(std::move(req));
      return kit::Ok();
    }
    case msg::kUserauthSuccess:
      phase_ = Phase::kReady;
      ready_ = true;
      keepalive_at_ = now_ + kKeepaliveInterval;
      // phase_ and ready_ are set first, so the owner may open channels from inside this callback.
      io_.OnReady();
      return kit::Ok();
    case msg::kUserauthFailure: {
      const std::string_view allowed = r.String();
      return NextAuthMethod(allowed);
    }
    case msg::kUserauthPkOk:  // also a password change request: that method failed
      // This reply carries no list of methods, so both are named; the tried flags keep the failed
      // one from being repeated.
      return NextAuthMethod("password,publickey");
    case msg::kUserauthBanner:
      return kit::Ok();
    default:
      return kit::Fail(ProtocolError("unexpected authentication message"));
  }
}

kit::Status Engine::NextAuthMethod(std::string_view allowed) {
  if (phase_ != Phase::kAuth) return kit::Fail(ProtocolError("unexpected authentication reply"));
  std::string req;
  WireWriter w(req);
  w.Byte(msg::kUserauthRequest).String(config_.user).String("ssh-connection");
  // Password first, then public key, each at most once, so the exchange of failures and requests
  // must end.
  if (!tried_password_ && !config_.password.empty() && NameListHas(allowed, "password")) {
    tried_password_ = true;
    tried_ += " password";
    w.String("password").Bool(false).String(config_.password);
    Send(std::move(req));
    return kit::Ok();
  }
  // Also marks a password that was passed over, so it is not offered later even if a following
  // list allows it.
  tried_password_ = true;
  if (!tried_key_ && config_.key && NameListHas(allowed, "publickey")) {
    tried_key_ = true;
    tried_ += " publickey";
    const std::string alg = config_.key->Algorithm(server_sig_algs_);
    w.String("publickey").Bool(true).String(alg).String(config_.key->PublicBlob());
    // What is signed: the session identifier, then the request up to here.
    std::string signed_data;
    // The signature covers the request without the signature field, so req has to be copied before
    // `sig` is appended.
    WireWriter(signed_data).String(session_id_).Raw(req);
    KIT_ASSIGN_OR_RETURN(std::string sig, config_.key->Sign(alg, signed_data));
    w.String(sig);
    Send(std::move(req));
    return kit::Ok();
  }
  tried_key_ = true;
  return kit::Fail(kit::Error("ssh: unable to authenticate, attempted methods [" + tried_ +
                              "], no supported methods remain"));
}

// ---- packets out ----

uint8_t* Engine::BeginPacket(size_t payload) {
  // Reserves for the worst case: length field, padding length, payload, padding and a tag of up to
  // 64 bytes. EndPacket repeats this sum to find the packet's start, so the two must stay equal
  // and nothing may be added to out_ in between. The returned pointer is lost at the next resize.
  const size_t room = 4 + 1 + payload + 2 * 16 + 4 + 64;
  const size_t at = out_.size();
  out_.resize(at + room);
  return out_.data() + at + 5;
}

void Engine::EndPacket(size_t payload) {
  const size_t bs = seal_->BlockSize();
  // Padding fills the last block and must be at least 4 bytes. With 16-byte blocks and the length
  // field apart, a 20-byte payload gives base 21 and padding 11, so len is 32. A 29-byte payload
  // gives base 30 and padding 2, which grows to 18, so len is 48.
  const size_t base = 1 + payload + (seal_->LengthApart() ? 0 : 4);
  size_t pad = bs - base % bs;
  if (pad < 4) pad += bs;
  const size_t len = 1 + payload + pad;
  const size_t tag = seal_->TagSize();
  const size_t room = 4 + 1 + payload + 2 * 16 + 4 + 64;
  const size_t at = out_.size() - room;
  uint8_t* p = out_.data() + at;
  StoreBe32(p, uint32_t(len));
  p[4] = uint8_t(pad);
  // Padding comes from a random block drawn at each key change, at an offset of 0 to 127 that
  // moves with the sequence number. padding_ must therefore reach 127 bytes beyond the longest
  // padding.
  std::memcpy(p + 5 + payload, padding_ + (send_seq_ & 0x7f), pad);
  seal_->Seal(send_seq_, p, 4 + len);
  ++send_seq_;
  // Cuts off the unused part of the reserve, so the next packet starts right after this tag.
  out_.resize(at + 4 + len + tag);
  sent_bytes_ += 4 + len + tag;
}

void Engine::SendNow(std::string_view payload) {
  uint8_t* p = BeginPacket(payload.size());
  std::memcpy(p, payload.data(), payload.size());
  EndPacket(payload.size());
}

void Engine::Send(std::string payload) {
  if (failed_) return;
  // While the exchange runs, only its own messages may go out; InstallKeys sends these in their
  // original order under the new keys.
  if (kex_running_) {
    deferred_.push_back(std::move(payload));
    return;
  }
  SendNow(payload);
}

void Engine::FlushDeferred() {
  for (const auto& p : deferred_) SendNow(p);
  deferred_.clear();
}

// ---- timers ----

TimePoint Engine::NextTimer() const {
  if (failed_) return {};
  // A default TimePoint stands for "no timer", both in the fields and in the result, so `take`
  // must skip it rather than treat it as the earliest time.
  TimePoint t{};
  auto take = [&t](TimePoint c) {
    if (c != TimePoint{} && (t == TimePoint{} || c < t)) t = c;
  };
  if (kex_running_ || kex_awaiting_newkeys_) take(kex_deadline_);
  if (ready_) {
    take(keepalive_at_);
    if (!kex_running_) take(rekey_at_);
  }
  return t;
}

kit::Status Engine::OnTimer(TimePoint now) {
  if (failed_) return kit::Fail(error_);
  now_ = now;
  if ((kex_running_ || kex_awaiting_newkeys_) && kex_deadline_ != TimePoint{} &&
      now >= kex_deadline_) {
    Fail(kit::Error("ssh: key exchange timed out"));
    return kit::Fail(error_);
  }
  if (!ready_) return kit::Ok();
  if (keepalive_at_ == TimePoint{}) keepalive_at_ = now + kKeepaliveInterval;
  if (now >= keepalive_at_) {
    // With a limit of 3, three keepalives go out one interval apart, and the connection fails an
    // interval after the third if nothing at all has arrived.
    if (keepalives_unanswered_ >= kKeepaliveCount) {
      Fail(kit::Error("ssh: the server stopped answering"));
      return kit::Fail(error_);
    }
    ++keepalives_unanswered_;
    keepalive_at_ = now + kKeepaliveInterval;
    std::string req;
    // The request asks for a reply although the server need not know its name: a refusal counts as
    // a sign of life too.
    WireWriter(req).Byte(msg::kGlobalRequest).String("keepalive@openssh.com").Bool(true);
    Send(std::move(req));
  }
  if (!kex_running_ && !kex_awaiting_newkeys_ && rekey_at_ != TimePoint{} && now >= rekey_at_) {
    StartKex(now);
  }
  return kit::Ok();
}

// ---- channels ----

Engine::Channel* Engine::Find(uint32_t id) {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second.get();
}

kit::Result<uint32_t> Engine::OpenChannel(std::string_view host, uint16_t port) {
  if (failed_) return kit::Fail(error_);
  if (!ready_) return kit::Fail("ssh: not connected");
  if (channels_.size() >= kMaxChannels) return kit::Fail("ssh: too many channels");
  // Identifiers still in the map are passed over. A closed channel stays there until the server
  // confirms, so late messages cannot reach a new channel under the same number.
  uint32_t id = next_channel_++;
  while (channels_.count(id)) id = next_channel_++;
  auto c = std::make_unique<Channel>();
  // The channel is registered before the request is sent. The caller gets its number at once, but
  // can send data only after OnChannelOpen reports success.
  c->id = id;
  channels_[id] = std::move(c);
  std::string req;
  WireWriter(req)
      .Byte(msg::kChannelOpen)
      .String("direct-tcpip")
      .U32(id)
      .U32(kChannelWindow)
      .U32(kChannelMaxPacket)
      .String(host)
      .U32(port)
      .String(kOriginator)
      .U32(0);
  Send(std::move(req));
  return id;
}

size_t Engine::Send(uint32_t id, std::span<const uint8_t> data) {
  Channel* c = Find(id);
  // Data is refused during a key exchange, not queued like control messages; the return value
  // tells the caller what was taken, and OnSendable signals when to try the rest.
  if (failed_ || !c || !c->open || c->eof_sent || c->close_sent || kex_running_) return 0;
  size_t sent = 0;
  while (sent < data.size() && c->remote_window > 0 && out_.size() < kOutputHigh) {
    // Each packet is bounded by what remains, the server's window, its packet limit and our chunk
    // size. kOutputHigh is tested before each packet, so out_ may pass it by one packet.
    const size_t n =
        std::min<size_t>({data.size() - sent, c->remote_window, c->remote_max_packet, kSendChunk});
    uint8_t* p = BeginPacket(9 + n);
    // Writes type, channel and length (1 + 4 + 4 = 9 bytes) straight into out_, so the data is
    // copied once and then sealed in place.
    p[0] = msg::kChannelData;
    StoreBe32(p + 1, c->remote_id);
    StoreBe32(p + 5, uint32_t(n));
    std::memcpy(p + 9, data.data() + sent, n);
    EndPacket(9 + n);
    c->remote_window -= n;
    sent += n;
  }
  // Checked after the loop, so the packets just built still use the old keys. The rekey then
  // blocks further data until InstallKeys.
  if (sent_bytes_ >= kRekeyBytes && !kex_awaiting_newkeys_) StartKex(now_);
  return sent;
}

void Engine::Consumed(uint32_t id, size_t n) {
  Channel* c = Find(id);
  if (!c || c->close_sent) return;
  c->consumed += uint32_t(n);
  // The window is given back in large steps, before half of it is used up.
  if (c->consumed >= kChannelWindow / 4) {
    std::string adj;
    WireWriter(adj).Byte(msg::kChannelWindowAdjust).U32(c->remote_id).U32(c->consumed);
    c->local_window += c->consumed;
    c->consumed = 0;
    Send(std::move(adj));
  }
}

void Engine::SendEof(uint32_t id) {
  Channel* c = Find(id);
  if (!c || c->eof_sent || c->close_sent) return;
  // Set before the open check, so the wish is remembered for the confirmation and Send takes no
  // more data for this channel.
  c->eof_sent = true;
  if (!c->open) return;  // sent once the open is confirmed
  std::string m;
  WireWriter(m).Byte(msg::kChannelEof).U32(c->remote_id);
  Send(std::move(m));
}

void Engine::SendClose(Channel& c) {
  if (c.close_sent) return;
  c.close_sent = true;
  std::string m;
  WireWriter(m).Byte(msg::kChannelClose).U32(c.remote_id);
  Send(std::move(m));
}

void Engine::CloseChannel(uint32_t id) {
  Channel* c = Find(id);
  if (!c || c->user_closed) return;
  c->user_closed = true;
  // The entry stays in the map until the server's own close arrives, since messages already under
  // way still name it.
  if (c->open) SendClose(*c);
  // Not yet confirmed: closed when the confirmation comes; refused: forgotten then.
}

kit::Status Engine::HandleChannel(uint8_t type, std::string_view payload) {
  WireReader r(payload.substr(1));
  // Handled before the lookup, because here the number is the server's and not one of ours. The
  // server may not open channels to us, so each attempt is refused with code 1.
  if (type == msg::kChannelOpen) {
    (void)r.String();
    const uint32_t sender = r.U32();
    std::string m;
    WireWriter(m)
        .Byte(msg::kChannelOpenFailure)
        .U32(sender)
        .U32(1)
        .String("open refused by the client")
        .String("");
    Send(std::move(m));
    return kit::Ok();
  }
  const uint32_t id = r.U32();
  Channel* c = Find(id);
  if (!r.ok() || !c) return kit::Fail(ProtocolError("message for an unknown channel"));
  switch (type) {
    case msg::kChannelOpenConfirmation: {
      if (c->open) return kit::Fail(ProtocolError("channel confirmed twice"));
      c->remote_id = r.U32();
      c->remote_window = r.U32();
      c->remote_max_packet = r.U32();
      if (!r.ok() || c->remote_max_packet == 0) {
        return kit::Fail(ProtocolError("malformed channel confirmation"));
      }
      c->open = true;
      // Only now is the server's channel number known, so a close requested earlier can be sent.
      // The owner is not told that the channel opened.
      if (c->user_closed) {
        SendClose(*c);
        return kit::Ok();
      }
      if (c->eof_sent) {
        std::string m;
        WireWriter(m).Byte(msg::kChannelEof).U32(c->remote_id);
        Send(std::move(m));
      }
      io_.OnChannelOpen(id, kit::Ok());
      return kit::Ok();
    }
    case msg::kChannelOpenFailure: {
      if (c->open) return kit::Fail(ProtocolError("channel refused after its confirmation"));
      const uint32_t code = r.U32();
      const std::string_view text = r.String();
      // Read before the erase, which destroys the channel `c` points to.
      const bool user_closed = c->user_closed;
      channels_.erase(id);
      if (!user_closed) {
        io_.OnChannelOpen(
            id, kit::Fail(kit::Error("ssh: rejected: " + std::string(OpenFailureReason(code)) +
                                     " (" + std::string(text) + ")")));
      }
      // Reported for every refused channel, also after the failed open above, so the owner can
      // release its side in one place.
      io_.OnChannelClosed(id);
      return kit::Ok();
    }
    default:
      break;
  }
  if (!c->open) return kit::Fail(ProtocolError("message for a channel not yet open"));
  switch (type) {
    case msg::kChannelWindowAdjust: {
      const uint32_t add = r.U32();
      // The sum is formed in 64 bits, so 0xfffffff0 plus 0x100 is clamped to 0xffffffff instead of
      // wrapping to a small window.
      c->remote_window = std::min<uint64_t>(c->remote_window + add, 0xffffffffu);
      io_.OnSendable();
      return kit::Ok();
    }
    case msg::kChannelData:
    case msg::kChannelExtendedData: {
      if (type == msg::kChannelExtendedData) (void)r.U32();
      const std::string_view data = r.String();
      if (!r.ok()) return kit::Fail(ProtocolError("malformed channel data"));
      // The window is a promise about buffer space, so the server breaking it ends the connection
      // instead of costing more memory.
      if (data.size() > c->local_window || data.size() > kChannelMaxPacket) {
        return kit::Fail(ProtocolError("the server overran a channel's window"));
      }
      c->local_window -= uint32_t(data.size());
      // Dropped data has used up window as well, so it is handed back at once; otherwise a server
      // writing much extended data would stall the channel.
      if (type == msg::kChannelExtendedData || c->user_closed || c->eof_received) {
        Consumed(id, data.size());
        return kit::Ok();
      }
      io_.OnChannelData(id, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
      return kit::Ok();
    }
    case msg::kChannelEof:
      c->eof_received = true;
      if (!c->user_closed) io_.OnChannelEof(id);
      return kit::Ok();
    case msg::kChannelClose: {
      // Answers with our own close unless one was sent, and before the erase, as it needs the
      // channel. The callback comes last and finds the number already gone.
      SendClose(*c);
      channels_.erase(id);
      io_.OnChannelClosed(id);
      return kit::Ok();
    }
    case msg::kChannelRequest: {
      (void)r.String();
      // No channel request is supported; one that wants a reply is refused so that the server does
      // not wait.
      if (r.Bool()) {
        std::string m;
        WireWriter(m).Byte(msg::kChannelFailure).U32(c->remote_id);
        Send(std::move(m));
      }
      return kit::Ok();
    }
    case msg::kChannelSuccess:
    case msg::kChannelFailure:
      return kit::Ok();
    default: {
      std::string reply;
      WireWriter(reply).Byte(msg::kUnimplemented).U32(recv_seq_ - 1);
      Send(std::move(reply));
      return kit::Ok();
    }
  }
}

}  // namespace pelorix::protocol::ssh

/*
 * Runs the protocol state machine of a WireGuard device, from configuration text to encrypted
 * datagrams. Incoming datagrams go through Receive to one handler per message type, and packets
 * from the tunnel go through SendPacket to SendData, which encrypts them or queues them behind a
 * handshake. Both sides meet in `indices_`, which maps each live local index to a peer and, once
 * keys exist, to a session. Peers own their sessions while `indices_` and `allowed_` hold plain
 * pointers, so entries must go before or together with what they point to. Timers are only
 * deadlines stored in the peer; nothing fires until the owner calls Tick.
 */
#include "kit/wireguard/engine.h"

#include <algorithm>
#include <cstring>

#include "kit/text/hex.h"
#include "kit/text/number.h"

namespace kit::wireguard {

using kit::net::IpAddr;
using kit::net::Prefix;
using kit::net::Socksaddr;

// One session's keys and counters. `local_index` is the key in `indices_` that incoming messages
// name; `remote_index` is what we write into messages we send.
struct Engine::Keypair {
  SessionKeys keys;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  bool initiator = false;
  int64_t born = 0;
  // Doubles as the nonce of the next message, so it must never go back or repeat under the same
  // send key.
  uint64_t send_counter = 0;
  ReplayWindow replay;
  bool rekey_asked = false;  // the receive-side rekey was already started for this session
};

struct Engine::Peer {
  PeerConfig config;
  Key mac1_key{};
  Key cookie_key{};
  std::optional<Socksaddr> endpoint;
  // Handshake in flight that we initiated.
  HandshakeState handshake;
  // While true, `handshake.local_index` has an entry in `indices_` without a keypair; whoever
  // clears one must clear the other.
  bool initiating = false;
  int64_t attempts_began = 0;
  int initiations = 0;  // sent in this attempt, none answered yet
  // mac1 of the last handshake message sent, initiation or response. OnCookieReply needs it,
  // because a cookie reply is bound to the message it answers.
  Mac16 last_mac1{};
  std::optional<Mac16> cookie;
  int64_t cookie_born = 0;
  Timestamp last_timestamp{};
  int64_t last_initiation_taken = 0;
  // Data is sent on `current` only. All three can receive, since each is registered in `indices_`:
  // `previous` lets late datagrams through after a rekey, `next` is a responder session not yet
  // confirmed.
  std::unique_ptr<Keypair> current, previous, next;
  std::deque<std::vector<uint8_t>> staged;
  // Timer deadlines in monotonic nanoseconds, 0 when unset.
  int64_t retransmit_at = 0;
  int64_t keepalive_at = 0;      // passive keep-alive after receiving data
  int64_t new_handshake_at = 0;  // sent data and heard nothing back
  int64_t zero_keys_at = 0;
  int64_t persistent_at = 0;
};

namespace {

constexpr int64_t kCookieLife = 120 * kSecond;
// One second / 50 = 20 ms between initiations accepted from one peer.
constexpr int64_t kInitiationMinGap = kSecond / 50;

// TAI64N is big endian, so comparing bytes compares times. Equal stamps are not "after", which is
// what refuses an exact replay.
bool TimestampAfter(const Timestamp& a, const Timestamp& b) {
  return std::memcmp(a.data(), b.data(), a.size()) > 0;
}

// The address of an IP packet at `offset` (12 for the IPv4 source, 16 for the IPv4
// destination; 8 and 24 for IPv6).
std::optional<IpAddr> PacketAddress(std::span<const uint8_t> p, bool source) {
  if (p.empty()) return std::nullopt;
  // The size checks come before any address is read: a shorter packet, or another version, has no
  // address and so no route.
  if ((p[0] >> 4) == 4 && p.size() >= 20) {
    const uint8_t* a = p.data() + (source ? 12 : 16);
    return IpAddr::V4(a[0], a[1], a[2], a[3]);
  }
  if ((p[0] >> 4) == 6 && p.size() >= 40) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), p.data() + (source ? 8 : 24), 16);
    return IpAddr(boost::asio::ip::address(boost::asio::ip::address_v6(b)));
  }
  return std::nullopt;
}

// The length an IP packet says it has, or 0 when the header is not a plausible one.
size_t PacketLength(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  if ((p[0] >> 4) == 4 && p.size() >= 20) return size_t{p[2]} << 8 | p[3];
  // The IPv6 field counts only what follows the fixed 40-byte header, unlike the IPv4 total
  // length. A payload field of 8 gives 48.
  if ((p[0] >> 4) == 6 && p.size() >= 40) return 40 + (size_t{p[4]} << 8 | p[5]);
  return 0;
}

// A random 0 to 333 ms in whole milliseconds, so two peers that initiate together do not keep
// colliding on every retry.
int64_t Jitter() {
  uint8_t b[2];
  RandomBytes(b);
  return int64_t{(b[0] << 8 | b[1]) % 334} * 1'000'000;
}

Result<Key> HexKey(std::string_view v) {
  KIT_ASSIGN_OR_RETURN(std::string raw, kit::text::hex::Decode(v));
  if (raw.size() != 32) return Fail("key must be 32 bytes");
  Key k{};
  std::memcpy(k.data(), raw.data(), 32);
  return k;
}

// Arms a timer only if it is unset. Later packets therefore cannot push the deadline back, and it
// counts from the first one.
void SetAt(int64_t& deadline, int64_t at) {
  if (deadline == 0) deadline = at;
}

}  // namespace

// Line by line, with `peer` as the only state: it is null in the interface section, and each
// public_key line starts a new peer that the following lines fill. Empty lines are skipped, and
// the first bad line fails the whole text.
Result<DeviceConfig> ParseConfig(std::string_view text) {
  DeviceConfig cfg;
  PeerConfig* peer = nullptr;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail("configuration line without '='");
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "private_key") {
      if (peer != nullptr) return Fail("private_key inside a peer");
      KIT_ASSIGN_OR_RETURN(cfg.private_key, HexKey(value).map_error([](Error e) {
        return Error::Wrap(e, "private_key");
      }));
    } else if (key == "listen_port") {
      // The value must fit in 16 bits: 51820 is accepted, 70000 is an error.
      auto port = kit::text::ParseUintBase(value, 10, 16);
      if (!port) return Fail("invalid listen_port");
      cfg.listen_port = static_cast<uint16_t>(*port);
    } else if (key == "public_key") {
      KIT_ASSIGN_OR_RETURN(
          Key k, HexKey(value).map_error([](Error e) { return Error::Wrap(e, "public_key"); }));
      // emplace_back may move the earlier peers in memory, so `peer` is taken afresh here and must
      // not be kept across this line.
      peer = &cfg.peers.emplace_back();
      peer->public_key = k;
    } else if (peer == nullptr) {
      return Fail("unknown interface key " + std::string(key));
    } else if (key == "endpoint") {
      auto ep = Socksaddr::Parse(value);
      if (!ep || !ep->IsIp()) return Fail("invalid endpoint " + std::string(value));
      peer->endpoint = *ep;
    } else if (key == "preshared_key") {
      KIT_ASSIGN_OR_RETURN(peer->preshared_key, HexKey(value).map_error([](Error e) {
        return Error::Wrap(e, "preshared_key");
      }));
    } else if (key == "allowed_ip") {
      KIT_ASSIGN_OR_RETURN(Prefix p, Prefix::Parse(value));
      peer->allowed_ips.push_back(p);
    } else if (key == "persistent_keepalive_interval") {
      auto secs = kit::text::ParseUintBase(value, 10, 16);
      if (!secs) return Fail("invalid persistent_keepalive_interval");
      peer->persistent_keepalive = static_cast<uint16_t>(*secs);
    } else {
      return Fail("unknown peer key " + std::string(key));
    }
  }
  return cfg;
}

Engine::Engine(Io& io, size_t mtu) : io_(io), mtu_(mtu) {}

Engine::~Engine() {
  for (auto& p : peers_) ClearPeer(*p);
  Wipe(identity_.private_key);
}

// Replaces everything: sessions, routes and indices of the old configuration are dropped, so each
// peer has to shake hands again.
Status Engine::Configure(const DeviceConfig& config) {
  for (auto& p : peers_) ClearPeer(*p);
  peers_.clear();
  // Routes and indices point into the peers just destroyed, so both must be emptied along with
  // them.
  allowed_.Clear();
  indices_.clear();
  identity_ = Identity::FromPrivate(config.private_key);
  have_identity_ = true;
  cookies_ = std::make_unique<CookieChecker>(identity_);
  for (const PeerConfig& pc : config.peers) {
    if (FindPeer(pc.public_key) != nullptr) return Fail("duplicate peer public key");
    auto p = std::make_unique<Peer>();
    p->config = pc;
    p->endpoint = pc.endpoint;
    p->mac1_key = Mac1KeyFor(pc.public_key);
    p->cookie_key = CookieKeyFor(pc.public_key);
    // The route keeps a raw pointer. It stays valid when `p` moves into `peers_`, because the Peer
    // itself lives on the heap.
    for (const Prefix& prefix : pc.allowed_ips) allowed_.Insert(prefix, p.get());
    peers_.push_back(std::move(p));
  }
  Up();
  return Ok();
}

Engine::Peer* Engine::FindPeer(const Key& public_key) const {
  for (auto& p : peers_)
    if (p->config.public_key == public_key) return p.get();
  return nullptr;
}

std::optional<Socksaddr> Engine::PeerEndpoint(const Key& public_key) const {
  Peer* p = FindPeer(public_key);
  return p != nullptr ? p->endpoint : std::nullopt;
}

// Age is not checked: a session counts until it is dropped, even when it is already too old for
// SendData to use.
bool Engine::HasSession(const Key& public_key) const {
  Peer* p = FindPeer(public_key);
  return p != nullptr && p->current != nullptr;
}

std::optional<Engine::Unanswered> Engine::PendingHandshake(const Key& public_key) const {
  Peer* p = FindPeer(public_key);
  if (p == nullptr || !p->initiating || p->current != nullptr || p->initiations == 0)
    return std::nullopt;
  return Unanswered{p->initiations, io_.MonotonicNs() - p->attempts_began};
}

std::optional<Key> Engine::PeerFor(const IpAddr& addr) const {
  Peer* p = RouteAddress(addr);
  if (p == nullptr) return std::nullopt;
  return p->config.public_key;
}

Engine::Peer* Engine::RoutePeer(std::span<const uint8_t> packet, bool by_source) const {
  auto addr = PacketAddress(packet, by_source);
  if (!addr) return nullptr;
  return RouteAddress(*addr);
}

Engine::Peer* Engine::RouteAddress(const IpAddr& addr) const {
  return allowed_.Lookup(addr).value_or(nullptr);
}

// Draws until the index is nonzero and not in use. It only picks the number; the caller has to
// register it in `indices_`.
uint32_t Engine::NewIndex() {
  for (;;) {
    uint32_t i = 0;
    RandomBytes({reinterpret_cast<uint8_t*>(&i), sizeof i});
    if (i != 0 && !indices_.contains(i)) return i;
  }
}

void Engine::ForgetIndex(uint32_t index) { indices_.erase(index); }

// Removes the index before freeing the session, or a later data message would find a dangling
// pointer. Wipes both keys, and does nothing on an empty slot.
void Engine::DropKeypair(std::unique_ptr<Keypair>& kp) {
  if (!kp) return;
  ForgetIndex(kp->local_index);
  Wipe(kp->keys.send);
  Wipe(kp->keys.receive);
  kp.reset();
}

// Forgets sessions, handshake, queue and timers but keeps the endpoint, the cookie and
// `last_timestamp`, so an old initiation is still refused after Down.
void Engine::ClearPeer(Peer& p) {
  DropKeypair(p.current);
  DropKeypair(p.previous);
  DropKeypair(p.next);
  // Must come before `handshake.Clear()`, while the index can still be read.
  if (p.initiating) ForgetIndex(p.handshake.local_index);
  p.handshake.Clear();
  p.initiating = false;
  p.staged.clear();
  p.retransmit_at = p.keepalive_at = p.new_handshake_at = p.zero_keys_at = p.persistent_at = 0;
}

void Engine::Down() {
  for (auto& p : peers_) ClearPeer(*p);
}

void Engine::Up() {
  const int64_t now = io_.MonotonicNs();
  // skip
  for (auto& p : peers_)
    if (p->config.persistent_keepalive != 0) p->persistent_at = now;
}

// The identity a cookie is bound to: address bytes, then the port in big endian. Port 1000 becomes
// 3, 232, and an IPv4 source gives 6 bytes in all. Unmap gives an IPv4-mapped IPv6 address the
// same bytes as its IPv4 form.
std::vector<uint8_t> Engine::SourceBytes(const Socksaddr& from) const {
  std::vector<uint8_t> out;
  IpAddr a = from.Addr().Unmap();
  if (a.Is4()) {
    auto b = a.Asio().to_v4().to_bytes();
    out.assign(b.begin(), b.end());
  } else if (a.Is6()) {
    auto b = a.Asio().to_v6().to_bytes();
    out.assign(b.begin(), b.end());
  }
  out.push_back(static_cast<uint8_t>(from.Port() >> 8));
  out.push_back(static_cast<uint8_t>(from.Port()));
  return out;
}

// Counts handshake messages in windows of one second, so call it once per message. With a
// threshold of 256, the 257th in a window turns the load state on for a second, and each further
// one extends it, also past the end of the window.
bool Engine::UnderLoad(int64_t now) {
  if (load_threshold_ == 0) return true;
  if (now - load_window_start_ >= kSecond) {
    load_window_start_ = now;
    load_count_ = 0;
  }
  if (++load_count_ > load_threshold_) under_load_until_ = now + kSecond;
  return now < under_load_until_;
}

// Under load a handshake message must carry a mac2 made with the cookie of its source; one
// without gets a cookie reply and nothing else.
bool Engine::CookieCheckPasses(std::span<const uint8_t> m, const Socksaddr& from, int64_t now) {
  if (!UnderLoad(now)) return true;
  std::vector<uint8_t> src = SourceBytes(from);
  if (CheckMac2(m, cookies_->CookieFor(src, now))) return true;
  uint8_t reply[kCookieReplySize];
  cookies_->CreateReply(m, src, now, reply);
  ++stats_.cookie_replies_sent;
  io_.Send(from, reply);
  return false;
}

void Engine::Receive(std::span<uint8_t> d, const Socksaddr& from) {
  if (!have_identity_) return;
  switch (MessageTypeOf(d)) {
    case kInitiation:
      // mac1 is checked first, so junk made without knowing our public key neither counts towards
      // the load nor earns a cookie reply.
      if (!CheckMac1(d, identity_.mac1_key)) break;
      // A false result means a cookie reply went out; the message is finished but not counted as
      // dropped.
      if (!CookieCheckPasses(d, from, io_.MonotonicNs())) return;
      return OnInitiation(d, from);
    case kResponse:
      if (!CheckMac1(d, identity_.mac1_key)) break;
      if (!CookieCheckPasses(d, from, io_.MonotonicNs())) return;
      return OnResponse(d, from);
    case kCookieReply:
      return OnCookieReply(d);
    case kData:
      return OnData(d, from);
    default:
      break;
  }
  ++stats_.dropped;
}

// The responder's side: authenticates the initiation, finds the peer by the static key inside it,
// and answers with a response and a session in `next`.
void Engine::OnInitiation(std::span<uint8_t> m, const Socksaddr& from) {
  ++stats_.handshakes_consumed;
  const int64_t now = io_.MonotonicNs();
  HandshakeState st;
  Timestamp ts{};
  if (!ConsumeInitiation(identity_, m.first<kInitiationSize>(), &st, &ts)) {
    ++stats_.dropped;
    return;
  }
  Peer* p = FindPeer(st.remote_static);
  // A replayed initiation carries an old timestamp; one peer may start at most 50 a second.
  if (p == nullptr || !TimestampAfter(ts, p->last_timestamp) ||
      (p->last_initiation_taken != 0 && now - p->last_initiation_taken < kInitiationMinGap)) {
    st.Clear();
    ++stats_.dropped;
    return;
  }
  auto kp = std::make_unique<Keypair>();
  kp->local_index = NewIndex();
  kp->remote_index = st.remote_index;
  kp->initiator = false;
  kp->born = now;
  uint8_t out[kResponseSize];
  Key e = GeneratePrivateKey();
  bool ok = CreateResponse(st, p->config.preshared_key, e, kp->local_index, out, &kp->keys);
  Wipe(e);
  st.Clear();
  if (!ok) {
    ++stats_.dropped;
    return;
  }
  // The peer changes only from here on, after the response has been built, so a failed initiation
  // leaves its timestamp, endpoint and sessions as they were.
  p->last_timestamp = ts;
  p->last_initiation_taken = now;
  p->endpoint = from;
  // The new session waits in `next` until the initiator's first data message confirms it.
  DropKeypair(p->next);
  indices_[kp->local_index] = {p, kp.get()};
  p->next = std::move(kp);
  // 3 * 180 s = 540 s after the last handshake, Tick clears the peer with all its keys.
  p->zero_keys_at = now + 3 * kRejectAfterTime;
  p->last_mac1 = WriteMacs(out, p->mac1_key,
                           p->cookie && now - p->cookie_born < kCookieLife ? &*p->cookie : nullptr);
  Transmit(*p, out, false);
}

// The initiator's side. The response names our index at offset 8 and the responder's own at offset
// 4.
void Engine::OnResponse(std::span<uint8_t> m, const Socksaddr& from) {
  auto it = indices_.find(ReadLe32(m.data() + 8));
  // An entry with a keypair belongs to a finished session, so a second copy of a response already
  // used stops here.
  if (it == indices_.end() || it->second.keypair != nullptr || !it->second.peer->initiating) {
    ++stats_.dropped;
    return;
  }
  ++stats_.handshakes_consumed;
  Peer& p = *it->second.peer;
  const int64_t now = io_.MonotonicNs();
  auto kp = std::make_unique<Keypair>();
  if (!ConsumeResponse(identity_, p.handshake, p.config.preshared_key, m.first<kResponseSize>(),
                       &kp->keys)) {
    ++stats_.dropped;
    return;
  }
  kp->local_index = p.handshake.local_index;
  kp->remote_index = ReadLe32(m.data() + 4);
  kp->initiator = true;
  kp->born = now;
  p.handshake.Clear();
  p.initiating = false;
  p.retransmit_at = 0;
  p.endpoint = from;
  DropKeypair(p.previous);
  DropKeypair(p.next);
  // The old session moves to `previous` so that data already under way on it can still be
  // decrypted.
  p.previous = std::move(p.current);
  // Overwrites the handshake's entry under the same index, turning it from "in flight" into a
  // session.
  indices_[kp->local_index] = {&p, kp.get()};
  p.current = std::move(kp);
  p.zero_keys_at = now + 3 * kRejectAfterTime;
  ++stats_.handshakes_completed;
  if (p.staged.empty()) {
    SendKeepalive(p);  // confirms the session to the responder
  } else {
    FlushStaged(p);
  }
}

// The index may name a handshake in flight or a session, as a cookie reply can answer our
// initiation or our response.
void Engine::OnCookieReply(std::span<uint8_t> m) {
  auto it = indices_.find(ReadLe32(m.data() + 4));
  if (it == indices_.end()) return;
  Peer& p = *it->second.peer;
  Mac16 cookie{};
  if (!ConsumeCookieReply(m.first<kCookieReplySize>(), p.cookie_key, p.last_mac1, &cookie)) {
    ++stats_.dropped;
    return;
  }
  // The next retransmission carries mac2 made with this cookie.
  p.cookie = cookie;
  p.cookie_born = io_.MonotonicNs();
}

void Engine::OnData(std::span<uint8_t> m, const Socksaddr& from) {
  auto it = indices_.find(ReadLe32(m.data() + 4));
  if (it == indices_.end() || it->second.keypair == nullptr) {
    ++stats_.dropped;
    return;
  }
  Peer& p = *it->second.peer;
  Keypair& kp = *it->second.keypair;
  const int64_t now = io_.MonotonicNs();
  const uint64_t counter = ReadLe64(m.data() + 8);
  // A cheap look at age and replay window before decrypting. The window itself moves only in
  // Accept, after the tag is verified; otherwise a forged high counter could shut out genuine
  // messages.
  if (now - kp.born >= kRejectAfterTime || !kp.replay.WouldAccept(counter)) {
    ++stats_.dropped;
    return;
  }
  std::span<uint8_t> sealed = m.subspan(kDataHeaderSize);
  // Decrypted in place: the plaintext lands where the ciphertext was.
  if (!Open(kp.keys.receive, counter, sealed, {}, sealed.data()) || !kp.replay.Accept(counter)) {
    ++stats_.dropped;
    return;
  }
  std::span<const uint8_t> plain = sealed.first(sealed.size() - kTagSize);
  p.endpoint = from;  // roaming: the peer is wherever its authenticated messages come from
  // Any authenticated message, a keep-alive included, proves that the peer answers, so the pending
  // new handshake is called off.
  p.new_handshake_at = 0;
  if (p.config.persistent_keepalive != 0)
    p.persistent_at = now + p.config.persistent_keepalive * kSecond;
  // First data on the unconfirmed session: the initiator has the keys, so it becomes current and
  // waiting packets go out. `kp` stays valid, since only the owning pointers move.
  if (p.next.get() == &kp) {
    DropKeypair(p.previous);
    p.previous = std::move(p.current);
    p.current = std::move(p.next);
    FlushStaged(p);
  }
  // From 180 - 10 - 5 = 165 s on, receiving also triggers a rekey, for a side that mostly listens.
  // Only the initiator does it, once per session.
  if (kp.initiator && !kp.rekey_asked && !p.initiating &&
      now - kp.born >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    kp.rekey_asked = true;
    SendInitiation(p, false);
  }
  if (plain.empty()) return;  // a keep-alive
  // Cuts off the padding using the length in the IP header: a 33-byte packet arrives as 48 bytes
  // and is delivered as 33.
  size_t len = PacketLength(plain);
  // The inner source address must route back to the peer whose keys decrypted the packet, or one
  // peer could send in another's name.
  if (len == 0 || len > plain.size() || RoutePeer(plain.first(len), true) != &p) {
    ++stats_.dropped;
    return;
  }
  SetAt(p.keepalive_at, now + kKeepaliveTimeout);
  io_.Deliver(plain.first(len));
}

void Engine::SendPacket(std::span<const uint8_t> packet) {
  Peer* p = RoutePeer(packet, false);
  if (p == nullptr) {
    ++stats_.dropped;
    return;
  }
  SendData(*p, packet);
}

// Encrypts and sends one packet, or queues it and starts a handshake when no session is usable. An
// empty packet is a keep-alive: it is never queued, but it does start the handshake.
void Engine::SendData(Peer& p, std::span<const uint8_t> packet) {
  const int64_t now = io_.MonotonicNs();
  Keypair* kp = p.current.get();
  bool usable =
      kp != nullptr && now - kp->born < kRejectAfterTime && kp->send_counter < kRejectAfterMessages;
  if (!usable || !p.endpoint) {
    if (!packet.empty()) {
      // A full queue loses its oldest packet, so the newest 128 survive.
      if (p.staged.size() >= kMaxStagedPackets) p.staged.pop_front();
      p.staged.emplace_back(packet.begin(), packet.end());
    }
    if (!p.initiating && p.endpoint) SendInitiation(p, false);
    return;
  }
  // Pads to a multiple of 16 without passing the MTU. With 1420, 100 bytes become 112, while 1410
  // would become 1424 and is held at 1420. Packets of MTU size or more go out as they are.
  const size_t padded = packet.empty()          ? 0
                        : packet.size() >= mtu_ ? packet.size()
                                                : std::min(mtu_, (packet.size() + 15) / 16 * 16);
  // Zero-filled, which also sets the padding and the three reserved bytes after the type.
  scratch_.assign(kDataHeaderSize + padded + kTagSize, 0);
  uint8_t* out = scratch_.data();
  out[0] = kData;
  WriteLe32(out + 4, kp->remote_index);
  const uint64_t counter = kp->send_counter++;
  WriteLe64(out + 8, counter);
  if (!packet.empty()) std::memcpy(out + kDataHeaderSize, packet.data(), packet.size());
  Seal(kp->keys.send, counter, {out + kDataHeaderSize, padded}, {}, out + kDataHeaderSize);
  // The buffer leaves `scratch_` during the send, so a nested SendData from within Io::Send could
  // not overwrite it. It is put back afterwards to reuse its memory.
  std::vector<uint8_t> datagram = std::move(scratch_);
  Transmit(p, datagram, !packet.empty());
  scratch_ = std::move(datagram);
  // Checked after sending, as the session still works until 180 s. Only the initiator renews at
  // 120 s, which keeps both ends from starting at once.
  if (kp->initiator && !p.initiating &&
      (now - kp->born >= kRekeyAfterTime || kp->send_counter >= kRekeyAfterMessages)) {
    SendInitiation(p, false);
  }
}

void Engine::SendKeepalive(Peer& p) { SendData(p, {}); }

void Engine::FlushStaged(Peer& p) {
  // The queue is taken out first, because SendData may put packets back into it when the session
  // is not usable.
  auto staged = std::move(p.staged);
  p.staged.clear();
  for (auto& packet : staged) SendData(p, packet);
}

// Sends to a peer and updates its timers; cookie replies bypass it. The endpoint must be set.
void Engine::Transmit(Peer& p, std::span<uint8_t> datagram, bool is_data) {
  const int64_t now = io_.MonotonicNs();
  // Whatever is sent tells the peer we are alive, so the passive keep-alive is no longer needed.
  p.keepalive_at = 0;
  // Only real data expects an answer; without one for 10 + 5 = 15 s, Tick starts a new handshake.
  if (is_data) SetAt(p.new_handshake_at, now + kKeepaliveTimeout + kRekeyTimeout);
  if (p.config.persistent_keepalive != 0)
    p.persistent_at = now + p.config.persistent_keepalive * kSecond;
  io_.Send(*p.endpoint, datagram);
}

void Engine::SendInitiation(Peer& p, bool is_retry) {
  if (!p.endpoint) return;
  const int64_t now = io_.MonotonicNs();
  // A retry keeps the start time and count, so the 90 s limit runs from the first initiation of
  // the attempt.
  if (!is_retry) {
    p.attempts_began = now;
    p.initiations = 0;
  }
  // Each initiation has its own index and ephemeral key, so a late response to an earlier one no
  // longer finds an entry.
  if (p.initiating) ForgetIndex(p.handshake.local_index);
  p.initiating = false;
  const uint32_t index = NewIndex();
  uint8_t out[kInitiationSize];
  Key e = GeneratePrivateKey();
  bool ok = CreateInitiation(identity_, p.config.public_key, e, index, Tai64n(io_.UnixNs()),
                             &p.handshake, out);
  Wipe(e);
  if (!ok) return;
  p.initiating = true;
  indices_[index] = {&p, nullptr};
  p.last_mac1 = WriteMacs(out, p.mac1_key,
                          p.cookie && now - p.cookie_born < kCookieLife ? &*p.cookie : nullptr);
  // Due again in 5 to 5.333 s.
  p.retransmit_at = now + kRekeyTimeout + Jitter();
  ++p.initiations;
  ++stats_.initiations_sent;
  Transmit(p, out, false);
}

int64_t Engine::NextDeadline() const {
  int64_t best = 0;
  for (auto& p : peers_) {
    for (int64_t d : {p->retransmit_at, p->keepalive_at, p->new_handshake_at, p->zero_keys_at,
                      p->persistent_at}) {
      if (d != 0 && (best == 0 || d < best)) best = d;
    }
  }
  return best;
}

void Engine::Tick() {
  const int64_t now = io_.MonotonicNs();
  // Clears a deadline as it fires, before the action runs, so that the action can set it again.
  auto due = [now](int64_t& d) {
    if (d == 0 || d > now) return false;
    d = 0;
    return true;
  };
  for (auto& pp : peers_) {
    Peer& p = *pp;
    // Comes first and skips the rest, since ClearPeer has just unset the peer's other timers.
    if (due(p.zero_keys_at)) {
      ClearPeer(p);
      continue;
    }
    if (due(p.retransmit_at) && p.initiating) {
      // With gaps of 5 to 5.333 s and punctual ticks, 90 s is reached after 17 or 18 initiations.
      const bool give_up = now - p.attempts_began >= kRekeyAttemptTime;
      // At the first timeout the count is 1 and nothing is reported; from the second on the owner
      // hears of each. The call comes before the state is cleared or the count grows.
      if (p.initiations >= kUnansweredInitiations || give_up)
        io_.HandshakeUnanswered(p.config.public_key, p.initiations, now - p.attempts_began,
                                give_up);
      if (give_up) {
        // The packets waiting for this handshake are dropped.
        ForgetIndex(p.handshake.local_index);
        p.handshake.Clear();
        p.initiating = false;
        p.staged.clear();
      } else {
        SendInitiation(p, true);
      }
    }
    if (due(p.new_handshake_at) && !p.initiating) SendInitiation(p, false);
    // If this sends, Transmit has moved `persistent_at` forward, so the next line does not send a
    // second keep-alive.
    if (due(p.keepalive_at) && p.current) SendKeepalive(p);
    // Needs no session: without one, the empty packet makes SendData start a handshake, which is
    // how persistent keep-alive brings up an idle tunnel.
    if (due(p.persistent_at)) SendKeepalive(p);
  }
}

}  // namespace kit::wireguard

#include "pelorix/transport/shadowtls/client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "kit/base/bytes.h"
#include "kit/net/io.h"
#include "kit/net/wrapper.h"
#include "pelorix/transport/shadowtls/codec.h"

namespace pelorix::transport::shadowtls {

namespace {

using kit::Result;
using kit::Status;
using kit::async::Task;

std::span<std::byte> AsBytes(std::span<uint8_t> b) {
  return {reinterpret_cast<std::byte*>(b.data()), b.size()};
}

struct Record {
  std::array<uint8_t, kRecordHeaderSize> raw_header{};
  RecordHeader header;
  std::vector<uint8_t> payload;
};

// Whole records from a raw stream, bytes read before (by an earlier step) first.
class RecordSource {
 public:
  RecordSource(ConnPtr raw, std::vector<uint8_t> unread)
      : raw_(std::move(raw)), reader_(*raw_), unread_(std::move(unread)) {}

  Task<Status> ReadFull(std::span<uint8_t> out) {
    const size_t n = std::min(out.size(), unread_.size() - unread_pos_);
    if (n) std::memcpy(out.data(), unread_.data() + unread_pos_, n);
    unread_pos_ += n;
    co_return co_await reader_.ReadFull(AsBytes(out.subspan(n)));
  }

  Task<Result<Record>> Next() {
    Record r;
    KIT_CO_TRY(co_await ReadFull(r.raw_header));
    r.header = ParseRecordHeader(r.raw_header);
    r.payload.resize(r.header.length);
    KIT_CO_TRY(co_await ReadFull(r.payload));
    co_return r;
  }

  // What was read from the stream and not taken yet.
  std::vector<uint8_t> Unread() const {
    std::vector<uint8_t> out(unread_.begin() + unread_pos_, unread_.end());
    const auto buffered = reader_.Peek();
    const auto* p = reinterpret_cast<const uint8_t*>(buffered.data());
    out.insert(out.end(), p, p + buffered.size());
    return out;
  }

  const ConnPtr& Raw() const { return raw_; }

 private:
  ConnPtr raw_;
  kit::net::BufferedReader reader_;
  std::vector<uint8_t> unread_;
  size_t unread_pos_ = 0;
};

Status RecordError(const RecordHeader& h) {
  if (h.type == kAlert) return kit::Fail(kit::Error("shadowtls: alert record from server"));
  return kit::Fail(kit::Errorf("shadowtls: unexpected record type {}", int{h.type}));
}

// Frames of at most kMaxFrameData data bytes, each an application-data record whose payload is
// `prefix(chunk)` followed by the chunk.
template <class Prefix>
std::vector<uint8_t> Frames(std::span<const std::byte> data, Prefix prefix) {
  std::vector<uint8_t> out;
  out.reserve(data.size() + (data.size() / kMaxFrameData + 1) * (kRecordHeaderSize + 16));
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kMaxFrameData);
    std::span<const uint8_t> chunk(reinterpret_cast<const uint8_t*>(data.data()), n);
    const std::vector<uint8_t> head = prefix(chunk);
    const size_t at = out.size();
    out.resize(at + kRecordHeaderSize);
    PutRecordHeader(std::span<uint8_t, kRecordHeaderSize>(out.data() + at, kRecordHeaderSize),
                    kApplicationData, static_cast<uint16_t>(head.size() + n));
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), chunk.begin(), chunk.end());
    data = data.subspan(n);
  }
  return out;
}

std::span<const std::byte> Bytes(const std::vector<uint8_t>& v) {
  return {reinterpret_cast<const std::byte*>(v.data()), v.size()};
}

// Serves a record's data across reads of any size.
class Pending {
 public:
  bool Empty() const { return pos_ >= data_.size(); }
  void Set(std::vector<uint8_t> data, size_t from) {
    data_ = std::move(data);
    pos_ = from;
  }
  size_t Take(std::span<std::byte> buf) {
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

// Version 1: the raw stream, with what the handshake step read ahead first.
class PrefixConn final : public kit::net::WrapperConn {
 public:
  PrefixConn(ConnPtr raw, std::vector<uint8_t> unread) : WrapperConn(std::move(raw)) {
    pending_.Set(std::move(unread), 0);
  }
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    if (!pending_.Empty()) co_return pending_.Take(buf);
    co_return co_await inner_->Read(buf);
  }
  Task<Status> Write(std::span<const std::byte> buf) override {
    co_return co_await inner_->Write(buf);
  }

 private:
  Pending pending_;
};

// Version 2: application-data records both ways; the first one written starts with the hash.
class V2Conn final : public kit::net::WrapperConn {
 public:
  V2Conn(ConnPtr raw, std::vector<uint8_t> unread, std::array<uint8_t, kV2HashSize> hash)
      : WrapperConn(raw), source_(raw, std::move(unread)), hash_(hash) {}

  Task<Status> Write(std::span<const std::byte> buf) override {
    if (buf.empty()) co_return kit::Ok();
    auto out = Frames(buf, [this](std::span<const uint8_t>) {
      if (sent_hash_) return std::vector<uint8_t>();
      sent_hash_ = true;
      return std::vector<uint8_t>(hash_.begin(), hash_.end());
    });
    co_return co_await inner_->Write(Bytes(out));
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    while (pending_.Empty()) {
      KIT_CO_ASSIGN_OR_RETURN(Record r, co_await source_.Next());
      if (r.header.type != kApplicationData) co_return kit::Fail(RecordError(r.header).error());
      pending_.Set(std::move(r.payload), 0);
    }
    co_return pending_.Take(buf);
  }

 private:
  RecordSource source_;
  std::array<uint8_t, kV2HashSize> hash_;
  bool sent_hash_ = false;
  Pending pending_;
};

// Version 3: frames tagged with the running client and server digests; records the site sent
// before the server switched to data are recognised by the handshake digest and dropped.
class V3Conn final : public kit::net::WrapperConn {
 public:
  V3Conn(ConnPtr raw, std::vector<uint8_t> unread, const std::string& password,
         std::span<const uint8_t> server_random, RunningHMAC handshake)
      : WrapperConn(raw),
        source_(raw, std::move(unread)),
        write_(ClientFrameHMAC(password, server_random)),
        read_(ServerFrameHMAC(password, server_random)),
        handshake_(std::move(handshake)) {}

  Task<Status> Write(std::span<const std::byte> buf) override {
    if (buf.empty()) co_return kit::Ok();
    // Tags are taken in call order, and Write keeps that order on the wire.
    auto out = Frames(buf, [this](std::span<const uint8_t> chunk) {
      const auto tag = write_.NextFrameTag(chunk);
      return std::vector<uint8_t>(tag.begin(), tag.end());
    });
    co_return co_await inner_->Write(Bytes(out));
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    while (pending_.Empty()) {
      KIT_CO_ASSIGN_OR_RETURN(Record r, co_await source_.Next());
      if (r.header.type != kApplicationData) co_return kit::Fail(RecordError(r.header).error());
      if (r.payload.size() < kTagSize) {
        co_return kit::Fail(kit::Error("shadowtls: short frame from server"));
      }
      const std::span<const uint8_t> tag(r.payload.data(), kTagSize);
      const auto data = std::span<const uint8_t>(r.payload).subspan(kTagSize);
      RunningHMAC next = read_;
      const auto want = next.Tag(data);
      if (std::equal(want.begin(), want.end(), tag.begin())) {
        next.Write(want);
        read_ = std::move(next);
        pending_.Set(std::move(r.payload), kTagSize);
        continue;
      }
      const auto late = handshake_.Tag(data);
      if (std::equal(late.begin(), late.end(), tag.begin())) continue;
      co_return kit::Fail(kit::Error("shadowtls: bad frame HMAC from server"));
    }
    co_return pending_.Take(buf);
  }

 private:
  RecordSource source_;
  RunningHMAC write_;
  RunningHMAC read_;
  RunningHMAC handshake_;
  Pending pending_;
};

// The stream the TLS handshake runs over. It hands the TLS client whole records only as it asks
// for them, so that nothing of the data phase is taken by the TLS client; in version 2 it hashes
// what the server sent, in version 3 it takes the server random from the ServerHello and
// unscrambles the site's application data that the server tagged.
//
// The TLS connection the handshake makes is dropped afterwards and closes this stream: that
// close reaches the TCP connection only while an operation is waiting on it (a handshake being
// cancelled); otherwise it just ends this stream.
class HandshakeStreamImpl final : public HandshakeStream {
 public:
  HandshakeStreamImpl(ConnPtr raw, int version, std::string password)
      : source_(raw, {}), version_(version), password_(std::move(password)) {
    if (version_ == 2) v2_hash_.emplace(password_);
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    Op op(*this);
    if (closed_) co_return kit::Fail(kit::ErrClosed);
    if (pending_.Empty()) {
      KIT_CO_ASSIGN_OR_RETURN(Record r, co_await source_.Next());
      if (closed_) co_return kit::Fail(kit::ErrClosed);
      pending_.Set(Process(std::move(r)), 0);
    }
    co_return pending_.Take(buf);
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    Op op(*this);
    if (closed_) co_return kit::Fail(kit::ErrClosed);
    co_return co_await source_.Raw()->Write(buf);
  }

  Status CloseWrite() override {
    return kit::Fail(kit::Error("shadowtls: no half-close during the handshake"));
  }

  void Close() override {
    closed_ = true;
    if (active_ > 0) source_.Raw()->Close();
  }

  kit::net::Socksaddr LocalAddr() const override { return source_.Raw()->LocalAddr(); }
  kit::net::Socksaddr RemoteAddr() const override { return source_.Raw()->RemoteAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override {
    if (!closed_) source_.Raw()->SetReadDeadline(t);
  }
  void SetWriteDeadline(kit::net::TimePoint t) override {
    if (!closed_) source_.Raw()->SetWriteDeadline(t);
  }

  HandshakeResult Outcome() const override {
    return HandshakeResult{server_random_.has_value(), tls13_, verified_ && !unverified_};
  }

  ConnPtr TakeDataConn() override {
    closed_ = true;
    const ConnPtr& raw = source_.Raw();
    // Version 3 drops the rest of a record it already unscrambled (there is none after a
    // finished handshake); versions 1 and 2 pass on the raw bytes.
    std::vector<uint8_t> unread;
    if (version_ != 3) {
      while (!pending_.Empty()) {
        std::byte b[4096];
        const size_t n = pending_.Take(b);
        const auto* p = reinterpret_cast<const uint8_t*>(b);
        unread.insert(unread.end(), p, p + n);
      }
    }
    const auto rest = source_.Unread();
    unread.insert(unread.end(), rest.begin(), rest.end());
    switch (version_) {
      case 1:
        if (unread.empty()) return raw;
        return std::make_shared<PrefixConn>(raw, std::move(unread));
      case 2: {
        const auto sum = v2_hash_->Sum();
        std::array<uint8_t, kV2HashSize> hash{};
        std::copy_n(sum.begin(), kV2HashSize, hash.begin());
        return std::make_shared<V2Conn>(raw, std::move(unread), hash);
      }
      default:
        if (!server_random_ || !handshake_hmac_) return nullptr;
        return std::make_shared<V3Conn>(raw, std::move(unread), password_, *server_random_,
                                        *handshake_hmac_);
    }
  }

 private:
  // Counts operations waiting on the TCP connection.
  struct Op {
    explicit Op(HandshakeStreamImpl& s) : s(s) { ++s.active_; }
    ~Op() { --s.active_; }
    HandshakeStreamImpl& s;
  };

  // The record as the TLS client gets it: header and payload.
  std::vector<uint8_t> Process(Record r) {
    auto& p = r.payload;
    if (version_ == 2) {
      v2_hash_->Write(std::span<const uint8_t>(r.raw_header));
      v2_hash_->Write(p);
    }
    if (version_ == 3) {
      if (r.header.type == kHandshake && !server_random_) {
        server_random_ = ServerHelloRandom(p);
        if (server_random_) {
          tls13_ = ServerHelloSelectsTLS13(p);
          handshake_hmac_.emplace(HandshakeHMAC(password_, *server_random_));
          key_ = ScrambleKey(password_, *server_random_);
        }
      } else if (r.header.type == kApplicationData && handshake_hmac_ && p.size() > kTagSize) {
        const auto data = std::span<uint8_t>(p).subspan(kTagSize);
        const auto tag = handshake_hmac_->Tag(data);
        if (std::equal(tag.begin(), tag.end(), p.begin())) {
          verified_ = true;
          Scramble(data, key_);
          p.erase(p.begin(), p.begin() + kTagSize);
        } else {
          unverified_ = true;
        }
      }
    }
    // The header as the server sent it, with the length of what is left.
    std::vector<uint8_t> out(r.raw_header.begin(), r.raw_header.end());
    kit::PutU16BE(out.data() + 3, static_cast<uint16_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  RecordSource source_;
  int version_;
  std::string password_;
  Pending pending_;
  std::atomic<bool> closed_{false};
  std::atomic<int> active_{0};
  std::optional<RunningHMAC> v2_hash_;
  std::optional<std::array<uint8_t, kRandomSize>> server_random_;
  std::optional<RunningHMAC> handshake_hmac_;
  std::array<uint8_t, 32> key_{};
  bool tls13_ = false;
  bool verified_ = false;
  bool unverified_ = false;
};

}  // namespace

SessionIDGenerator NewSessionIDGenerator(std::string password) {
  return [password = std::move(password)](std::span<const uint8_t> hello,
                                          std::span<uint8_t> session_id) {
    return FillSessionID(password, hello, session_id);
  };
}

std::shared_ptr<HandshakeStream> NewHandshakeStream(ConnPtr raw, int version,
                                                    std::string password) {
  return std::make_shared<HandshakeStreamImpl>(std::move(raw), version, std::move(password));
}

kit::Result<std::shared_ptr<Client>> NewClient(ClientConfig config) {
  if (config.version < 1 || config.version > 3) {
    return kit::Fail(kit::Error("unknown protocol version: " + std::to_string(config.version)));
  }
  if (!config.logger) config.logger = log::NopFactory()->Logger();
  return std::make_shared<Client>(std::move(config));
}

Task<Result<ConnPtr>> Client::DialContext(ContextPtr ctx) {
  std::string tcp = "tcp";
  KIT_CO_ASSIGN_OR_RETURN(ConnPtr raw, co_await config_.dialer->DialContext(ctx, tcp,
                                                                             config_.server));
  auto stream = NewHandshakeStream(raw, config_.version, config_.password);
  SessionIDGenerator generator;
  if (config_.version == 3) generator = NewSessionIDGenerator(config_.password);
  if (config_.tls_handshake) {
    Status st = co_await config_.tls_handshake(ctx, stream, std::move(generator));
    if (!st) {
      raw->Close();
      co_return kit::Fail(st.error());
    }
  }
  const HandshakeResult result = stream->Outcome();
  if (config_.version == 3) {
    if (!result.have_server_random) {
      raw->Close();
      co_return kit::Fail(kit::Error("shadowtls: no ServerHello in the handshake"));
    }
    // A TLS 1.3 site's handshake always has application data that the server tags: without a
    // valid tag the server did not know the password (or something else answered).
    if ((result.tls13 || config_.strict_mode) && !result.authorized) {
      raw->Close();
      co_return kit::Fail(kit::Error(
          "shadowtls: the server did not prove the password (wrong password, hijacked "
          "traffic or no TLS 1.3)"));
    }
  }
  ConnPtr conn = stream->TakeDataConn();
  config_.logger->TraceContext(adapter::LogContextFrom(ctx), "handshake success");
  co_return conn;
}

}  // namespace pelorix::transport::shadowtls

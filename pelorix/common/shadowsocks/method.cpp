/*
 * Turns a method name and a password into an object that opens client connections. CreateMethod
 * looks the name up in fixed tables, puts the key material in a config and hands that to one of
 * two thin classes. These pass the shared, read-only config and the caller's connection on to the
 * factory functions of the AEAD or stream implementations. Unknown names and unusable passwords
 * are reported here, before any connection is made.
 */
#include "pelorix/common/shadowsocks/method.h"

#include <chrono>
#include <map>

#include "kit/text/base64.h"
#include "pelorix/common/shadowsocks/internal.h"
#include "pelorix/common/socks/socks.h"

namespace pelorix::common::shadowsocks {

namespace internal {

std::string EncodeAddress(const Socksaddr& address) {
  std::string out;
  socks::AppendAddress(out, address);
  return out;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace internal

namespace {

using internal::AeadConfig;
using internal::StreamConfig;

class AeadMethod final : public Method {
 public:
  // The config moves into a shared const object, so the factories can hold a reference to the same
  // keys instead of copying them, and a connection that keeps one can outlive this method.
  explicit AeadMethod(AeadConfig config)
      : config_(std::make_shared<const AeadConfig>(std::move(config))) {}
  ConnPtr DialEarlyConn(ConnPtr inner, Socksaddr destination) const override {
    return internal::NewAeadConn(config_, std::move(inner), std::move(destination));
  }
  PacketConnPtr DialPacketConn(ConnPtr inner) const override {
    // Only datagrams are split here, since their 2022 layout has a class of its own; streams of
    // both editions go through NewAeadConn with the flag in the config.
    if (config_->v2022) return internal::New2022PacketConn(config_, std::move(inner));
    return internal::NewAeadPacketConn(config_, std::move(inner));
  }

 private:
  std::shared_ptr<const AeadConfig> config_;
};

class StreamMethod final : public Method {
 public:
  explicit StreamMethod(StreamConfig config)
      : config_(std::make_shared<const StreamConfig>(std::move(config))) {}
  ConnPtr DialEarlyConn(ConnPtr inner, Socksaddr destination) const override {
    return internal::NewStreamConn(config_, std::move(inner), std::move(destination));
  }
  PacketConnPtr DialPacketConn(ConnPtr inner) const override {
    return internal::NewStreamPacketConn(config_, std::move(inner));
  }

 private:
  std::shared_ptr<const StreamConfig> config_;
};

const std::map<std::string_view, AeadKind>& AeadMethods() {
  static const std::map<std::string_view, AeadKind> m = {
      {"aes-128-gcm", AeadKind::kAES128GCM},
      {"aes-192-gcm", AeadKind::kAES192GCM},
      {"aes-256-gcm", AeadKind::kAES256GCM},
      {"chacha20-ietf-poly1305", AeadKind::kChaCha20Poly1305},
      {"xchacha20-ietf-poly1305", AeadKind::kXChaCha20Poly1305},
  };
  return m;
}

const std::map<std::string_view, AeadKind>& Methods2022() {
  static const std::map<std::string_view, AeadKind> m = {
      {"2022-blake3-aes-128-gcm", AeadKind::kAES128GCM},
      {"2022-blake3-aes-256-gcm", AeadKind::kAES256GCM},
      {"2022-blake3-chacha20-poly1305", AeadKind::kChaCha20Poly1305},
  };
  return m;
}

const std::map<std::string_view, StreamKind>& StreamMethods() {
  static const std::map<std::string_view, StreamKind> m = {
      {"aes-128-ctr", StreamKind::kAES128CTR},   {"aes-192-ctr", StreamKind::kAES192CTR},
      {"aes-256-ctr", StreamKind::kAES256CTR},   {"aes-128-cfb", StreamKind::kAES128CFB},
      {"aes-192-cfb", StreamKind::kAES192CFB},   {"aes-256-cfb", StreamKind::kAES256CFB},
      {"rc4-md5", StreamKind::kRC4MD5},          {"chacha20-ietf", StreamKind::kChaCha20IETF},
      {"xchacha20", StreamKind::kXChaCha20},
  };
  return m;
}

// Splits the password at colons and decodes each part as one base64 key of exactly size bytes,
// keeping the order. On success there is at least one key, because a part is stored before the
// loop can end; CreateMethod relies on that when it takes the last one.
kit::Result<std::vector<Bytes>> DecodeKeys(std::string_view password, size_t size) {
  std::vector<Bytes> keys;
  size_t start = 0;
  while (true) {
    const size_t end = password.find(':', start);
    const std::string_view part = password.substr(start, end == std::string_view::npos
                                                             ? std::string_view::npos
                                                             : end - start);
    auto decoded = kit::text::base64::Std.Decode(part);
    if (!decoded) return kit::Fail(kit::Error::Wrap(decoded.error(), "decode key"));
    if (decoded->size() != size) {
      return kit::Fail(kit::Errorf("bad key length, required {}, got {}", size, decoded->size()));
    }
    keys.emplace_back(decoded->begin(), decoded->end());
    if (end == std::string_view::npos) break;
    // After a trailing colon start equals the password's length, which substr accepts, so the last
    // part is empty and still goes through decoding and the length check.
    start = end + 1;
  }
  return keys;
}

}  // namespace

kit::Result<MethodPtr> CreateMethod(std::string_view name, std::string_view password) {
  // The password is not looked at for this method, and the key stays empty because the stream
  // classes build no cipher when none is set.
  if (name == "none") {
    StreamConfig c;
    c.none = true;
    return std::make_shared<StreamMethod>(std::move(c));
  }
  if (auto it = AeadMethods().find(name); it != AeadMethods().end()) {
    if (password.empty()) return kit::Fail("missing password");
    AeadConfig c;
    c.kind = it->second;
    c.key = PasswordKey(password, AeadKeySize(c.kind));
    return std::make_shared<AeadMethod>(std::move(c));
  }
  if (auto it = Methods2022().find(name); it != Methods2022().end()) {
    AeadConfig c;
    c.kind = it->second;
    c.v2022 = true;
    KIT_ASSIGN_OR_RETURN(auto keys, DecodeKeys(password, AeadKeySize(c.kind)));
    // The identity headers of 2022 datagrams are AES blocks and the ChaCha20 layout has no place
    // for them, so a chain of keys is refused.
    if (keys.size() > 1 && c.kind == AeadKind::kChaCha20Poly1305) {
      return kit::Fail("Shadowsocks 2022 EIH support only available in AES ciphers");
    }
    // The last key has to be moved out before it is popped. A password of the form A:B:C leaves C
    // as the user key and A, B as the identity keys, in that order.
    c.key = std::move(keys.back());
    keys.pop_back();
    c.identity_keys = std::move(keys);
    return std::make_shared<AeadMethod>(std::move(c));
  }
  if (auto it = StreamMethods().find(name); it != StreamMethods().end()) {
    if (password.empty()) return kit::Fail("missing password");
    StreamConfig c;
    c.kind = it->second;
    c.key = PasswordKey(password, StreamKeySize(c.kind));
    return std::make_shared<StreamMethod>(std::move(c));
  }
  return kit::Fail(kit::Errorf("unknown method: {}", name));
}

}  // namespace pelorix::common::shadowsocks

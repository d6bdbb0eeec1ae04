// One SSH client connection without I/O: the identification exchange, the binary packet
// protocol, key exchange and re-exchange, user authentication and the connection protocol's
// "direct-tcpip" channels with their flow-control windows. The owner feeds it the bytes that
// arrive (into InputSpace, then Received), the passing of time (OnTimer at NextTimer) and the
// channels' uses, writes out what TakeOutput hands it, and hears of events through Io. The
// clock is the caller's: tests drive it with one of their own.
//
// Every buffer it keeps has a bound, named below with its reason, so that no server can make it
// hold more.
//
// Not thread-safe: one owner calls it from one loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/base/error.h"
#include "pelorix/protocol/ssh/crypto.h"
#include "pelorix/protocol/ssh/keys.h"
#include "pelorix/protocol/ssh/userkey.h"

namespace pelorix::protocol::ssh {

using TimePoint = std::chrono::steady_clock::time_point;

// A byte vector whose growth leaves the new bytes uninitialised: packets are built in place, and
// zeroing what is overwritten at once would cost a pass over every byte sent.
template <class T>
struct NoInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
};
using Bytes = std::vector<uint8_t, NoInitAllocator<uint8_t>>;

// The version line is at most 255 bytes (RFC 4253 4.2); the free-text lines a server may send
// before it are not bounded there, and no server keeps them longer than this.
inline constexpr size_t kMaxBannerLine = 1024;
// Lines before the version line; OpenSSH's own client gives up after as many.
inline constexpr int kMaxBannerLines = 1024;
// The largest packet taken (its length field): every implementation must take 35000 bytes
// (RFC 4253 6.1) and OpenSSH never sends more than 256 KiB; a larger length is an attack or
// garbage, and holding it would cost that much memory.
inline constexpr uint32_t kMaxPacket = 256 * 1024;
// The input buffer: a maximal packet and room for a large read besides, so that reads take what
// the socket holds.
inline constexpr size_t kInputBuffer = 2 * kMaxPacket;
// What each channel lets the server send ahead of the reader (its window) and the largest data
// packet it takes, as OpenSSH's own client uses for forwarded ports: the window bounds what a
// channel's reader may have waiting, and keeps a fast link busy.
inline constexpr uint32_t kChannelWindow = 2 * 1024 * 1024;
inline constexpr uint32_t kChannelMaxPacket = 32 * 1024;
// Data packets we send carry at most this much (and what the server's maximum allows).
inline constexpr uint32_t kSendChunk = 32 * 1024;
// Sealed bytes waiting for the socket beyond which channels take no more data: a server whose
// window is huge must not make us hold what the socket has not taken.
inline constexpr size_t kOutputHigh = 1024 * 1024;
// Keys are renewed after this many bytes in either direction or this long (RFC 4253 9 and
// RFC 4344 3.2 recommend 1 GB and one hour).
inline constexpr uint64_t kRekeyBytes = uint64_t{1} << 30;
inline constexpr auto kRekeyTime = std::chrono::hours(1);
// A key re-exchange must finish within this time; a server that stops in the middle would
// otherwise hold every channel's writes for ever.
inline constexpr auto kKexTimeout = std::chrono::seconds(60);
// After this long without input a "keepalive@openssh.com" request asks the server for an answer;
// this many unanswered in a row end the connection (a dead path is found in about 90 s, as
// OpenSSH's ServerAliveInterval 30 with ServerAliveCountMax 3 finds it).
inline constexpr auto kKeepaliveInterval = std::chrono::seconds(30);
inline constexpr int kKeepaliveCount = 3;
// Channels open at once: each may hold a window of data, so this bounds a connection's memory.
inline constexpr size_t kMaxChannels = 1024;

struct EngineConfig {
  std::string client_version;
  std::string user;
  std::string password;                // tried when not empty
  std::shared_ptr<const UserKey> key;  // tried when set, after the password
  std::vector<PublicKey> host_keys;
  bool accept_any_host_key = false;
  // Comma-separated host key algorithms in preference order; empty: all we know. "ssh-rsa" stands
  // for the RSA key type, which signs with SHA-2 (rsa-sha2-512, rsa-sha2-256).
  std::string host_key_algorithms;
};

class Engine {
 public:
  class Io {
   public:
    virtual ~Io() = default;
    // Authentication succeeded: channels may be opened.
    virtual void OnReady() = 0;
    // A channel's open was confirmed (ok) or refused.
    virtual void OnChannelOpen(uint32_t id, kit::Status status) = 0;
    // Data arrived on a channel; it counts against the channel's window until Consumed.
    virtual void OnChannelData(uint32_t id, std::span<const uint8_t> data) = 0;
    // Where the `n` bytes of a data packet for channel `id` may be decrypted straight to (exactly
    // `n` bytes), instead of in place and then given to OnChannelData; empty: OnChannelData.
    // A place given is always answered by ChannelDataPlaced before any other call: with `n` once
    // the packet proved authentic (the data then counts against the window as OnChannelData's
    // does), or with 0 when it did not (nothing was delivered; the connection has failed).
    virtual std::span<uint8_t> ChannelDataSpace(uint32_t id, size_t n) {
      (void)id;
      (void)n;
      return {};
    }
    virtual void ChannelDataPlaced(uint32_t id, size_t n) {
      (void)id;
      (void)n;
    }
    virtual void OnChannelEof(uint32_t id) = 0;
    // The channel is gone (closed by both sides, or refused): its number may be reused.
    virtual void OnChannelClosed(uint32_t id) = 0;
    // Writers may look again: a window opened, a key exchange ended, output drained.
    virtual void OnSendable() = 0;
  };

  Engine(EngineConfig config, Io& io);
  ~Engine();

  // Queues the identification string and the first key exchange.
  void Start(TimePoint now);

  // Where the next bytes read from the server go, then how many came. A failure is the end of
  // the connection (Error() holds it).
  std::span<uint8_t> InputSpace();
  kit::Status Received(size_t n, TimePoint now);
  // The end of the server's stream.
  void ReceivedEof();

  // Bytes to write: swaps the output into `out` (whose old content is dropped).
  void TakeOutput(Bytes& out);
  size_t PendingOutput() const { return out_.size(); }

  TimePoint NextTimer() const;
  kit::Status OnTimer(TimePoint now);

  bool Ready() const { return ready_; }
  bool Failed() const { return failed_; }
  const kit::Error& Error() const { return error_; }
  void Fail(kit::Error e);
  const PublicKey& ServerKey() const { return server_key_; }
  const std::string& ServerVersion() const { return server_version_; }
  // The negotiated cipher (client to server), for tests.
  const std::string& Cipher() const { return cipher_c2s_; }
  size_t Channels() const { return channels_.size(); }
  // Keep-alive requests sent since the server last sent anything.
  int KeepalivesUnanswered() const { return keepalives_unanswered_; }

  // Opens a "direct-tcpip" channel; OnChannelOpen tells the outcome.
  kit::Result<uint32_t> OpenChannel(std::string_view host, uint16_t port);
  // Sends what the window and the output bound allow of `data` now (maybe nothing).
  size_t Send(uint32_t id, std::span<const uint8_t> data);
  // The reader took `n` bytes: the window opens again.
  void Consumed(uint32_t id, size_t n);
  void SendEof(uint32_t id);
  // The user is done with the channel; no event follows for it but OnChannelClosed.
  void CloseChannel(uint32_t id);

 private:
  struct Channel;
  enum class Phase { kIdent, kKex, kService, kAuth, kReady };

  kit::Status ReadIdent();
  kit::Status ReadPackets(TimePoint now);
  kit::Result<bool> OpenChannelData(uint8_t* p, size_t n);
  kit::Status Handle(uint8_t type, std::string_view payload, TimePoint now);
  kit::Status HandleKex(uint8_t type, std::string_view payload, TimePoint now);
  kit::Status HandleAuth(uint8_t type, std::string_view payload);
  kit::Status HandleChannel(uint8_t type, std::string_view payload);
  void StartKex(TimePoint now);
  kit::Status OnServerKexInit(std::string_view payload, TimePoint now);
  kit::Status OnKexReply(std::string_view payload);
  kit::Status InstallKeys(std::string_view k, std::string_view h);
  kit::Status CheckHostKey(std::string_view blob);
  kit::Status NextAuthMethod(std::string_view allowed);
  // A control message: sent now, or after the key exchange when one is running.
  void Send(std::string payload);
  void SendNow(std::string_view payload);
  uint8_t* BeginPacket(size_t payload);
  void EndPacket(size_t payload);
  void FlushDeferred();
  Channel* Find(uint32_t id);
  void SendClose(Channel& c);

  EngineConfig config_;
  Io& io_;
  Phase phase_ = Phase::kIdent;
  TimePoint now_{};  // the time of the latest call that told it
  bool ready_ = false;
  bool failed_ = false;
  kit::Error error_;

  std::string server_version_;
  int banner_lines_ = 0;

  // Input: bytes [in_pos_, in_len_) are unprocessed.
  Bytes in_;
  size_t in_pos_ = 0, in_len_ = 0;
  uint32_t pending_len_ = 0;  // the current packet's length once read, else 0
  Bytes out_;

  std::unique_ptr<PacketCipher> seal_, open_;
  std::unique_ptr<PacketCipher> next_seal_, next_open_;
  uint32_t send_seq_ = 0, recv_seq_ = 0;
  uint64_t sent_bytes_ = 0, recv_bytes_ = 0;  // since the last key exchange
  uint8_t padding_[256] = {};

  // Key exchange.
  bool kex_running_ = false;  // our KEXINIT sent, our NEWKEYS not yet
  bool kex_awaiting_newkeys_ = false;
  bool first_kex_ = true;
  bool strict_ = false;
  bool skip_guess_ = false;
  std::string client_kexinit_, server_kexinit_;
  std::string kex_name_, host_key_alg_, cipher_c2s_, cipher_s2c_, mac_c2s_, mac_s2c_;
  std::unique_ptr<KeyAgreement> agreement_;
  std::string session_id_;
  PublicKey server_key_;
  std::vector<std::string> deferred_;
  TimePoint kex_deadline_{}, rekey_at_{};

  // Authentication.
  bool tried_password_ = false, tried_key_ = false;
  std::string tried_ = "none";
  std::string server_sig_algs_;

  // Keep-alives.
  TimePoint keepalive_at_{};
  int keepalives_unanswered_ = 0;

  std::unordered_map<uint32_t, std::unique_ptr<Channel>> channels_;
  uint32_t next_channel_ = 0;
};

}  // namespace pelorix::protocol::ssh

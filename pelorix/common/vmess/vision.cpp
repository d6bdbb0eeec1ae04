/*
 * Runs a VLESS stream whose first data travels in padded blocks, then drops the padding and, where
 * the inner session allows it, the outer TLS too. NewVisionConn finds the TLS layer and the
 * connection beneath it. Write sends the request header with the first block, and Read strips the
 * response header and feeds a VisionUnpadder. Both directions pass early data to one TrafficState,
 * whose findings decide in Pad how the padding ends. Each direction switches to the raw connection
 * on its own, after its last block.
 */
#include "pelorix/common/vmess/vision.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <typeinfo>
#include <vector>

#include "kit/base/bytes.h"
#include "kit/net/handover.h"
#include "kit/net/wrapper.h"
#include "pelorix/common/vmess/vless.h"

namespace pelorix::common::vmess {

using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::ConnPtr;
using kit::net::Socksaddr;
using kit::net::TimePoint;

namespace {

// The buffer size the flow was defined with: a block with its 21 bytes of overhead fits it.
constexpr size_t kBlockSize = 8192;
// The 21 bytes are the user id (16), command (1) and two lengths (2 each). They are counted for
// each block, though the id goes out once.
constexpr size_t kMaxContent = kBlockSize - 21;
// Reads and writes looked at for the inner session's handshake.
constexpr int kPacketsToFilter = 8;

bool StartsWith(std::span<const std::byte> b, std::initializer_list<uint8_t> prefix) {
  if (b.size() < prefix.size()) return false;
  size_t i = 0;
  for (uint8_t p : prefix) {
    if (static_cast<uint8_t>(b[i++]) != p) return false;
  }
  return true;
}

// Takes a random 32-bit value modulo n, so the result lies in 0 to n - 1; n must not be 0.
uint32_t RandomBelow(uint32_t n) {
  std::array<uint8_t, 4> r;
  RandomBytes(r);
  return kit::GetU32BE(r.data()) % n;
}

// What both directions learn of the inner session from its first records.
struct TrafficState {
  // One budget for both directions: a read and a write each use one up. At 0 the callers stop
  // calling Filter.
  int packets_to_filter = kPacketsToFilter;
  bool is_tls = false;
  bool is_tls12_or_above = false;
  // TLS 1.3 with a suite other than AES-128-CCM-8: the records may go to the socket as they are.
  bool enable_direct = false;
  // Bytes of the ServerHello record still to come, its 5-byte header included; -1 until one is
  // seen. It lets the search go on when the record spans several reads.
  int64_t remaining_server_hello = -1;
  uint16_t cipher = 0;

  void Filter(std::span<const std::byte> b) {
    --packets_to_filter;
    if (b.size() >= 6) {
      // A handshake record (0x16) whose first message is a ServerHello (type 2). The ClientHello
      // test below (type 1) leaves the last version byte open, as clients may put an older version
      // in the record header.
      if (StartsWith(b, {0x16, 0x03, 0x03}) && static_cast<uint8_t>(b[5]) == 0x02) {
        remaining_server_hello =
            (int64_t{static_cast<uint8_t>(b[3])} << 8 | static_cast<uint8_t>(b[4])) + 5;
        is_tls12_or_above = true;
        is_tls = true;
        if (b.size() >= 79 && remaining_server_hello >= 79) {
          // Offset 43 follows the record header (5), handshake header (4), version (2) and random
          // (32). With a 32-byte session id the cipher suite is at 43 + 32 + 1 = 76.
          const size_t sid = static_cast<uint8_t>(b[43]);
          if (b.size() >= 43 + sid + 3) cipher = kit::GetU16BE(b.data() + 43 + sid + 1);
        }
      } else if (StartsWith(b, {0x16, 0x03}) && static_cast<uint8_t>(b[5]) == 0x01) {
        is_tls = true;
      }
    }
    if (remaining_server_hello > 0) {
      const size_t end = static_cast<size_t>(
          std::min<int64_t>(remaining_server_hello, static_cast<int64_t>(b.size())));
      remaining_server_hello -= static_cast<int64_t>(b.size());
      // The supported_versions extension as a server sends it: type 0x002b, length 2, value 0x0304
      // for TLS 1.3. The version field at the front of the hello cannot tell, since TLS 1.3 keeps
      // the 1.2 value there.
      static constexpr std::array<std::byte, 6> kSupportedTLS13 = {
          std::byte{0x00}, std::byte{0x2b}, std::byte{0x00},
          std::byte{0x02}, std::byte{0x03}, std::byte{0x04}};
      auto hello = b.first(end);
      if (std::search(hello.begin(), hello.end(), kSupportedTLS13.begin(),
                      kSupportedTLS13.end()) != hello.end()) {
        // The TLS 1.3 suites, less AES-128-CCM-8.
        enable_direct = cipher >= 0x1301 && cipher <= 0x1304;
        packets_to_filter = 0;
      } else if (remaining_server_hello <= 0) {
        // The whole hello passed without the extension: filtering ends, enable_direct stays false,
        // and the padding will close with kVisionEnd.
        packets_to_filter = 0;
      }
    }
  }
};

bool IsApplicationData(std::span<const std::byte> b) {
  return b.size() >= 6 && StartsWith(b, {0x17, 0x03, 0x03});
}

class VisionConn final : public kit::net::WrapperConn {
 public:
  // `handover` is the TLS connection beneath `inner` and `raw` the connection beneath that; both
  // are owned through `inner`, which this connection holds for its whole life.
  VisionConn(ConnPtr inner, kit::net::Handover* handover, kit::net::Conn* raw, const Bytes16& user,
             Socksaddr destination)
      : WrapperConn(std::move(inner)),
        handover_(handover),
        raw_(raw),
        user_(user),
        destination_(std::move(destination)),
        unpad_(user) {
    // The server learns the destination from the request, which goes out with the first write. The
    // flag is cleared once that write succeeds.
    caps_.needs_client_first_write = true;
    chunk_.resize(32 * 1024);
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    if (!response_read_) {
      if (auto st = co_await ReadVLESSResponse(*inner_); !st) {
        co_return kit::Fail(kit::Error::Wrap(st.error(), "read response"));
      }
      response_read_ = true;
    }
    for (;;) {
      // Unpadded bytes are older than anything still unread beneath, so they are drained before
      // any switch to raw_ or inner_.
      if (pos_ < pending_.size()) {
        const size_t n = std::min(buf.size(), pending_.size() - pos_);
        std::memcpy(buf.data(), pending_.data() + pos_, n);
        pos_ += n;
        co_return n;
      }
      if (read_direct_) co_return co_await raw_->Read(buf);
      // Once the blocks have ended and the filter is done there is nothing left to inspect, so
      // reads go straight into the caller's buffer.
      if (!within_blocks_ && state_.packets_to_filter <= 0) co_return co_await inner_->Read(buf);
      KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await inner_->Read(chunk_));
      pending_.clear();
      pos_ = 0;
      // The output may be empty when the chunk held just headers or padding; the loop then reads
      // again.
      unpad_.Feed(std::span(chunk_).first(n), pending_);
      if (unpad_.WithinBlocks()) {
        within_blocks_ = true;
      } else if (unpad_.Command() == kVisionEnd) {
        within_blocks_ = false;
      } else if (unpad_.Command() == kVisionDirect) {
        within_blocks_ = false;
        read_direct_ = true;
        // What the TLS layer already took from the socket came after the switch: plain bytes.
        auto rest = handover_->TakeBuffered();
        // Appended after Feed's output, because these bytes followed the chunk on the wire.
        pending_.append(reinterpret_cast<const char*>(rest.data()), rest.size());
      }
      if (state_.packets_to_filter > 0 && !pending_.empty()) state_.Filter(std::as_bytes(std::span(pending_)));
    }
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    if (write_direct_) co_return co_await raw_->Write(buf);
    if (state_.packets_to_filter > 0 && !buf.empty()) state_.Filter(buf);
    std::string out;
    const bool first = !request_written_;
    if (first) {
      // The header shares one buffer, and so one write, with the first block.
      KIT_CO_ASSIGN_OR_RETURN(out, EncodeVLESSRequest(user_, kCommandTCP, destination_,
                                                      kFlowVision));
    }
    bool switch_after = false;
    if (!padding_) {
      out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    } else if (buf.empty()) {
      // A long block alone hides the request header's length.
      AppendVisionBlock(out, {}, kVisionContinue, UserOnce(), true);
    } else {
      switch_after = Pad(buf, out);
    }
    auto st = co_await inner_->Write(std::as_bytes(std::span(out)));
    if (!st) {
      if (first) co_return kit::Fail(kit::Error::Wrap(st.error(), "write request"));
      co_return st;
    }
    request_written_ = true;
    caps_.needs_client_first_write = false;
    // Set after the write, because the block that announces the switch must itself go through the
    // outer TLS.
    if (switch_after) write_direct_ = true;
    co_return kit::Ok();
  }

  Status CloseWrite() override { return write_direct_ ? raw_->CloseWrite() : inner_->CloseWrite(); }

 private:
  const Bytes16* UserOnce() {
    if (user_sent_) return nullptr;
    user_sent_ = true;
    return &user_;
  }

  // Pads `buf` into blocks; true when the writer goes to the socket after this write.
  bool Pad(std::span<const std::byte> buf, std::string& out) {
    std::vector<std::span<const std::byte>> pieces;
    // 20000 bytes become pieces of 8171, 8171 and 3658. Later pieces may start in the middle of a
    // TLS record, so the application data test below can fail for them.
    for (size_t at = 0; at < buf.size(); at += kMaxContent) {
      pieces.push_back(buf.subspan(at, std::min(kMaxContent, buf.size() - at)));
    }
    bool switch_after = false;
    bool long_padding = state_.is_tls;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const bool last = i + 1 == pieces.size();
      // kVisionDirect tells the peer to leave the outer TLS. Without enable_direct the padding
      // just ends and the data stays inside it.
      const uint8_t end_command = state_.enable_direct ? kVisionDirect : kVisionEnd;
      if (state_.is_tls && IsApplicationData(pieces[i])) {
        // The inner handshake is over: this write ends the padding.
        switch_after = state_.enable_direct;
        // The end command belongs on the last block of the write. 10000 bytes starting with
        // application data, with enable_direct set, give 8171 bytes with kVisionContinue, then
        // 1829 with kVisionDirect.
        AppendVisionBlock(out, pieces[i], last ? end_command : kVisionContinue, UserOnce(), true);
        padding_ = false;
        long_padding = false;
        continue;
      }
      if (!state_.is_tls12_or_above && state_.packets_to_filter <= 1) {
        // Not TLS: the padding ends one packet before the filter gives up.
        padding_ = false;
        AppendVisionBlock(out, pieces[i], kVisionEnd, UserOnce(), long_padding);
        // After kVisionEnd the peer treats what follows as plain, so the remaining pieces go out
        // without block headers.
        for (++i; i < pieces.size(); ++i) {
          out.append(reinterpret_cast<const char*>(pieces[i].data()), pieces[i].size());
        }
        // No switch is possible here: enable_direct is set only after a ServerHello, which sets
        // is_tls12_or_above as well.
        return false;
      }
      // padding_ is already false if an earlier piece of this write was application data; the last
      // piece then has to carry the end command.
      const uint8_t command = last && !padding_ ? end_command : kVisionContinue;
      AppendVisionBlock(out, pieces[i], command, UserOnce(), long_padding);
    }
    return switch_after;
  }

  kit::net::Handover* handover_;
  // Not owned: valid because inner_ keeps the chain alive. After the switch, reads, writes and the
  // half-close use it directly.
  kit::net::Conn* raw_;
  Bytes16 user_;
  Socksaddr destination_;
  TrafficState state_;
  VisionUnpadder unpad_;

  bool request_written_ = false;
  bool user_sent_ = false;
  bool padding_ = true;
  bool write_direct_ = false;

  bool response_read_ = false;
  bool within_blocks_ = true;
  bool read_direct_ = false;
  std::vector<std::byte> chunk_;
  std::string pending_;
  size_t pos_ = 0;
};

}  // namespace

void AppendVisionBlock(std::string& out, std::span<const std::byte> content, uint8_t command,
                       const Bytes16* user, bool long_padding) {
  const size_t n = content.size();
  size_t padding = (n < 900 && long_padding) ? RandomBelow(500) + 900 - n : RandomBelow(256);
  // Keeps the block within 8192 bytes: 8000 bytes of content leave room for 171 of padding. The
  // comparison guards the unsigned subtraction, which would wrap for content above 8171.
  padding = std::min(padding, kBlockSize > 21 + n ? kBlockSize - 21 - n : 0);
  if (user) out.append(reinterpret_cast<const char*>(user->data()), user->size());
  out.push_back(static_cast<char>(command));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n & 0xff));
  out.push_back(static_cast<char>(padding >> 8));
  out.push_back(static_cast<char>(padding & 0xff));
  out.append(reinterpret_cast<const char*>(content.data()), n);
  out.append(padding, '\0');
}

void VisionUnpadder::Feed(std::span<const std::byte> b, std::string& out) {
  // All three at -1 means no block is open, the state in which input is checked for the user id.
  // That check needs the id and the 5 header bytes in a single call.
  if (remaining_command_ == -1 && remaining_content_ == -1 && remaining_padding_ == -1) {
    // Blocks start with the user id; anything else is passed on as it is.
    if (b.size() < 21 || std::memcmp(b.data(), user_.data(), user_.size()) != 0) {
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      return;
    }
    b = b.subspan(16);
    remaining_command_ = 5;
  }
  while (!b.empty()) {
    if (remaining_command_ > 0) {
      const auto v = static_cast<uint8_t>(b[0]);
      b = b.subspan(1);
      // The counter runs down from 5 and names the header byte due next, so a header may be split
      // between calls. After the command, 00 05 00 02 sets content 5 and padding 2.
      switch (remaining_command_) {
        case 5: command_ = v; break;
        case 4: remaining_content_ = v << 8; break;
        case 3: remaining_content_ |= v; break;
        case 2: remaining_padding_ = v << 8; break;
        case 1: remaining_padding_ |= v; break;
      }
      --remaining_command_;
    } else if (remaining_content_ > 0) {
      const size_t n = std::min<size_t>(static_cast<size_t>(remaining_content_), b.size());
      out.append(reinterpret_cast<const char*>(b.data()), n);
      b = b.subspan(n);
      remaining_content_ -= static_cast<int>(n);
    } else {
      const size_t n = std::min<size_t>(static_cast<size_t>(std::max(remaining_padding_, 0)), b.size());
      b = b.subspan(n);
      remaining_padding_ -= static_cast<int>(n);
    }
    // Tested after each step, so a block with neither content nor padding ends with its last
    // header byte.
    if (remaining_command_ <= 0 && remaining_content_ <= 0 && remaining_padding_ <= 0) {
      if (command_ == kVisionContinue) {
        // Set to 5 at once, even when the input ends here: the next call then expects a header,
        // not the user id, which precedes just the first block.
        remaining_command_ = 5;
        continue;
      }
      remaining_command_ = remaining_content_ = remaining_padding_ = -1;
      // The padding is over: the rest is plain.
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      return;
    }
  }
}

Result<ConnPtr> NewVisionConn(ConnPtr inner, const Bytes16& user, Socksaddr destination) {
  // Only layers that pass reads on unchanged may stand between the flow and the TLS connection.
  kit::net::Conn* c = inner.get();
  // Walks down while each layer allows its reader to be replaced, and stops at the first one that
  // offers Handover and has an upstream. A layer that changes the bytes would be bypassed after
  // the switch, so it ends the search.
  while (c) {
    if (auto* h = dynamic_cast<kit::net::Handover*>(c); h && c->Caps().upstream) {
      return ConnPtr(std::make_shared<VisionConn>(std::move(inner), h, c->Caps().upstream, user,
                                                  std::move(destination)));
    }
    if (!c->Caps().reader_replaceable) break;
    c = c->Caps().upstream;
  }
  // inner has not been moved on this path, and typeid on a reference yields the stream's actual
  // class for the message.
  const kit::net::Conn& top = *inner;
  return kit::Fail(kit::Error("vision: not a valid supported TLS connection: " +
                              std::string(typeid(top).name())));
}

}  // namespace pelorix::common::vmess

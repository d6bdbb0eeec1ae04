// The wire codec: varints at every size, frames round-tripping through their encoders, ACK
// ranges and other peer-controlled counts refused past their bounds, packet headers, and
// transport parameters with their range checks.
#include "kit/quic/wire.h"

#include <gtest/gtest.h>

namespace kit::quic {
namespace {

TEST(WireTest, Varints) {
  // The values sit on both sides of each length boundary: 63 is the last that fits one byte, 16383
  // two, 1073741823 four, and kMaxVarint fills all eight.
  for (uint64_t v : {uint64_t{0}, uint64_t{63}, uint64_t{64}, uint64_t{16383}, uint64_t{16384},
                     uint64_t{1073741823}, uint64_t{1073741824}, kMaxVarint}) {
    Bytes b;
    AppendVarint(b, v);
    EXPECT_EQ(b.size(), VarintLen(v));
    WireReader r{b};
    EXPECT_EQ(r.Varint(), v);
    // An empty reader shows that the length bits led it to consume exactly the bytes written.
    EXPECT_TRUE(r.ok() && r.Empty());
  }
  // RFC 9000 A.1's examples.
  Bytes eight = {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c};
  // The top two bits of the first byte give the length: 0xc2 announces eight bytes, 0x7b below
  // announces two, leaving 0x3bbd = 15293.
  EXPECT_EQ(WireReader{eight}.Varint(), 151288809941952652u);
  Bytes two = {0x7b, 0xbd};
  EXPECT_EQ(WireReader{two}.Varint(), 15293u);
  // 0x80 announces four bytes but only two are there. The failure stays in the reader, so callers
  // test ok() after reading rather than the returned value.
  Bytes cut = {0x80, 0x01};
  WireReader r{cut};
  r.Varint();
  EXPECT_FALSE(r.ok());
}

TEST(WireTest, FramesRoundTrip) {
  Bytes b;
  // Ranges go in highest first. On the wire each later range is a gap and a length relative to the
  // one before, so 5-7 after 10-20 has the gap 10 - 7 - 2 = 1.
  std::vector<AckRange> ranges = {{10, 20}, {5, 7}, {0, 2}};
  AppendAck(b, ranges, 9);
  AppendCrypto(b, 100, Bytes{1, 2, 3});
  // Offset 0 is left off the wire and 70000 is written, so the two STREAM frames cover both
  // layouts.
  AppendStream(b, 4, 0, Bytes{7}, true);
  AppendStream(b, 8, 70000, Bytes{8, 9}, false);
  AppendDatagram(b, Bytes{5, 5});
  AppendSimple(b, frame::kMaxData, 1 << 20);
  AppendTwo(b, frame::kMaxStreamData, 4, 999);
  AppendResetStream(b, 4, 257, 12);
  AppendNewConnectionId(b, 3, 1, Bytes(8, 0xcc), std::array<uint8_t, 16>{1});
  AppendClose(b, true, 257, 0, "bye");
  b.push_back(frame::kHandshakeDone);
  b.insert(b.end(), 5, 0);  // padding

  WireReader r{b};
  // One Frame serves every call, so the checks below read only fields that belong to the type just
  // parsed.
  Frame f;
  std::vector<uint64_t> types;
  while (!r.Empty()) {
    auto err = ParseFrame(r, f);
    // This must stop the test: after a failed parse the reader may not advance, and the loop would
    // have no sure end.
    ASSERT_FALSE(err) << err->reason;
    types.push_back(f.type);
    switch (f.type) {
      case frame::kAck:
        ASSERT_EQ(f.ranges.size(), 3u);
        EXPECT_EQ(f.ranges[1].smallest, 5u);
        EXPECT_EQ(f.ranges[2].largest, 2u);
        EXPECT_EQ(f.ack_delay, 9u);
        break;
      case frame::kCrypto:
        EXPECT_EQ(f.offset, 100u);
        EXPECT_EQ(f.data.size(), 3u);
        break;
      // Both STREAM frames arrive here although their wire types differ (0x0b and 0x0e), because
      // the parser folds the flag bits out of the type.
      case frame::kStream:
        if (f.stream_id == 4) {
          EXPECT_TRUE(f.fin);
        }
        if (f.stream_id == 8) {
          EXPECT_EQ(f.offset, 70000u);
        }
        break;
      case frame::kCloseApplication:
        EXPECT_EQ(f.value, 257u);
        EXPECT_EQ(std::string(f.data.begin(), f.data.end()), "bye");
        break;
      case frame::kNewConnectionId:
        EXPECT_EQ(f.sequence, 3u);
        EXPECT_EQ(f.data.size(), 8u);
        EXPECT_EQ(f.reset_token[0], 1);
        break;
      default:
        break;
    }
  }
  // The order also proves that each frame ended where the next began. The five zero bytes count as
  // one PADDING entry, and AppendDatagram picks the type that carries a length.
  EXPECT_EQ(types, (std::vector<uint64_t>{frame::kAck, frame::kCrypto, frame::kStream,
                                          frame::kStream, frame::kDatagramLen, frame::kMaxData,
                                          frame::kMaxStreamData, frame::kResetStream,
                                          frame::kNewConnectionId, frame::kCloseApplication,
                                          frame::kHandshakeDone, frame::kPadding}));
}

TEST(WireTest, BadFramesAreRefused) {
  // Builds an ACK of packet 1000000 with `count` further ranges after the first. Each pair of
  // zeros moves down by only two packets, so the numbers stay far above zero and the count alone
  // is at fault.
  auto ack_with = [](uint64_t count) {
    Bytes b = {frame::kAck};
    AppendVarint(b, 1000000);
    AppendVarint(b, 0);
    AppendVarint(b, count);
    AppendVarint(b, 0);
    // The cap keeps the 2^30 case small while its count field still claims every range.
    for (uint64_t i = 0; i < count && i < 300; ++i) {
      AppendVarint(b, 0);
      AppendVarint(b, 0);
    }
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The single data byte is present, so the frame is refused only because offset plus length
  // reaches 2^62, one past kMaxVarint.
  Bytes huge_crypto = {frame::kCrypto};
  AppendVarint(huge_crypto, kMaxVarint);
  AppendVarint(huge_crypto, 1);
  huge_crypto.push_back(0);
  // Each case breaks one rule. In "ack below zero" the largest packet is 1 and the first range
  // reaches 2 further down. With kMaxAckRanges further ranges, the first one makes 257, one over
  // the bound.
  for (const Case& c : std::vector<Case>{
           {"too many ack ranges", ack_with(kMaxAckRanges)},
           {"ack count claims more than present", ack_with(1u << 30)},
           {"ack below zero", {frame::kAck, 1, 0, 0, 2}},
           {"crypto past the largest offset", huge_crypto},
           {"crypto longer than the packet", {frame::kCrypto, 0, 10, 1}},
           {"cid too long", [] {
              Bytes b = {frame::kNewConnectionId, 1, 0, 21};
              // Room for the whole id and the 16-byte reset token, so the length 21 is refused for
              // its size and not for missing bytes.
              b.resize(b.size() + 21 + 16);
              return b;
            }()},
           {"max streams past 2^60", [] {
              Bytes b = {frame::kMaxStreamsBidi};
              AppendVarint(b, (uint64_t{1} << 60) + 1);
              return b;
            }()},
           {"unknown type", {0x21}},
           {"datagram longer than the packet", {frame::kDatagramLen, 5, 1}},
       }) {
    WireReader r{c.bytes};
    Frame f;
    EXPECT_TRUE(ParseFrame(r, f)) << c.name;
  }
}

TEST(WireTest, Headers) {
  // The packet number starts after 1 + 4 + (1 + 4) + (1 + 2) + (1 + 1) + 1 = 16 bytes. The length
  // field 5 covers the four-byte packet number and one payload byte, so the packet ends at 21.
  Bytes initial = {0xc3, 0, 0, 0, 1, 4, 1, 2, 3, 4, 2, 9, 9, 1, 0xaa, 0x05, 0, 0, 0, 1, 0xff};
  auto h = ParseHeader(initial, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::kInitial);
  EXPECT_EQ(h->dcid.size(), 4u);
  EXPECT_EQ(h->scid.size(), 2u);
  EXPECT_EQ(h->token.size(), 1u);
  EXPECT_EQ(h->pn_offset, 16u);
  EXPECT_EQ(h->packet_len, 21u);
  Bytes cut = initial;
  cut.pop_back();
  EXPECT_FALSE(ParseHeader(cut, 0));  // the length runs past the datagram
  // The resize supplies all 21 id bytes, so the id is too long rather than cut short.
  Bytes long_cid = {0xc3, 0, 0, 0, 1, 21};
  long_cid.resize(40);
  EXPECT_FALSE(ParseHeader(long_cid, 0));
  // Version 0 marks Version Negotiation: after the two one-byte ids, the rest of the datagram is
  // the version list.
  Bytes vn = {0x80, 0, 0, 0, 0, 1, 7, 1, 8, 0, 0, 0, 1};
  h = ParseHeader(vn, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->version, 0u);
  EXPECT_EQ(h->versions.size(), 4u);
  // A short header doesn't state its id length, so the caller passes 8 and the packet number
  // follows at 1 + 8.
  Bytes shrt = {0x41, 1, 2, 3, 4, 5, 6, 7, 8, 0};
  h = ParseHeader(shrt, 8);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->long_header);
  EXPECT_EQ(h->pn_offset, 9u);
}

TEST(WireTest, TransportParameters) {
  TransportParameters p;
  p.original_dcid = Bytes{1, 2, 3, 4, 5, 6, 7, 8};
  p.initial_scid = Bytes{9, 9};
  p.stateless_reset_token = std::array<uint8_t, 16>{7};
  p.initial_max_data = 1 << 20;
  p.initial_max_streams_bidi = 100;
  p.max_idle_timeout_ms = 30000;
  p.max_datagram_frame_size = 65535;
  p.max_udp_payload_size = 1452;
  p.active_connection_id_limit = 4;
  auto back = DecodeTransportParameters(EncodeTransportParameters(p), true);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->original_dcid, p.original_dcid);
  EXPECT_EQ(back->initial_max_data, p.initial_max_data);
  EXPECT_EQ(back->max_datagram_frame_size, 65535u);
  EXPECT_EQ(back->max_udp_payload_size, 1452u);
  EXPECT_EQ(back->active_connection_id_limit, 4u);
  // A client may not send the server's parameters.
  EXPECT_FALSE(DecodeTransportParameters(EncodeTransportParameters(p), false));

  // The required parameter comes first, so a refusal below is due to `extra` and not to its
  // absence.
  auto with = [](std::initializer_list<uint8_t> extra) {
    Bytes b = {0x0f, 0};  // an empty initial_source_connection_id
    b.insert(b.end(), extra);
    return b;
  };
  EXPECT_TRUE(DecodeTransportParameters(with({}), false));
  EXPECT_TRUE(DecodeTransportParameters(with({0x3f, 1, 0}), false));   // unknown: ignored
  // Without its length bits the varint 0x43e7 is 0x3e7 = 999, under the protocol's minimum of
  // 1200.
  EXPECT_FALSE(DecodeTransportParameters(with({0x03, 2, 0x43, 0xe7}), false));  // payload 999
  // The largest exponent allowed is 20.
  EXPECT_FALSE(DecodeTransportParameters(with({0x0a, 1, 21}), false));  // ack exponent
  EXPECT_FALSE(DecodeTransportParameters(with({0x0e, 1, 1}), false));   // cid limit below 2
  EXPECT_FALSE(DecodeTransportParameters(with({0x04, 1, 1, 0x04, 1, 1}), false));  // repeated
  EXPECT_FALSE(DecodeTransportParameters(with({0x04, 5, 1}), false));   // truncated
  EXPECT_FALSE(DecodeTransportParameters(Bytes{}, false));  // initial_scid missing
}

}  // namespace
}  // namespace kit::quic

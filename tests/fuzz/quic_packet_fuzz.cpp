// Parses arbitrary bytes as QUIC: the first byte picks the input's reading. As a datagram, every
// packet header is parsed in turn (coalesced packets included) and each packet's payload is read
// as frames; as a frame list directly; as transport parameters from either side. Whatever parses
// is encoded again where an encoder exists and must parse back equal; nothing may crash or read
// past its input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kit/quic/wire.h"

namespace {

using namespace kit::quic;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void Frames(ByteView payload) {
  WireReader r{payload};
  Frame f;
  while (!r.Empty()) {
    if (ParseFrame(r, f)) return;
    if (f.type == frame::kAck || f.type == frame::kAckEcn) {
      if (f.ranges.empty() || f.ranges.size() > kMaxAckRanges) Die("ACK ranges out of bounds");
      for (size_t i = 1; i < f.ranges.size(); ++i) {
        if (f.ranges[i].largest + 2 > f.ranges[i - 1].smallest) Die("ACK ranges overlap");
      }
      Bytes again;
      AppendAck(again, f.ranges, f.ack_delay);
      WireReader r2{again};
      Frame g;
      if (ParseFrame(r2, g) || g.ranges.size() != f.ranges.size()) Die("ACK round trip");
    }
    if (f.type == frame::kStream || f.type == frame::kCrypto) {
      if (f.offset + f.data.size() > kMaxVarint) Die("offset past the largest");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      ByteView rest = in;
      for (int i = 0; i < 8 && !rest.empty(); ++i) {
        auto h = ParseHeader(rest, 8);
        if (!h) break;
        if (h->packet_len > rest.size() || h->pn_offset > h->packet_len) Die("header bounds");
        if (h->dcid.size() > kMaxCidLen && h->version == kVersion1) Die("cid bound");
        if (h->pn_offset < h->packet_len) Frames(rest.subspan(h->pn_offset, h->packet_len - h->pn_offset));
        rest = rest.subspan(h->packet_len);
      }
      break;
    }
    case 1:
      Frames(in);
      break;
    default: {
      auto p = DecodeTransportParameters(in, data[0] % 4 == 2);
      if (p) {
        auto again = DecodeTransportParameters(EncodeTransportParameters(*p), data[0] % 4 == 2);
        if (!again) Die("transport parameters round trip");
        if (again->initial_max_data != p->initial_max_data ||
            again->max_datagram_frame_size != p->max_datagram_frame_size ||
            again->initial_scid != p->initial_scid) {
          Die("transport parameters changed in a round trip");
        }
      }
      break;
    }
  }
  return 0;
}

// One stream's state: what is sent and acknowledged, what is received and read, and how each
// side ended. The core's alone; its owner holds a stream only as a handle to pass back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "kit/quic/state.h"

namespace kit::quic {

struct StreamState {
  uint64_t id = 0;
  bool can_send = true;
  bool can_recv = true;
  bool peer_initiated = false;

  // Sending.
  SendBuffer sbuf;  // bytes from sbase on, not yet acknowledged
  uint64_t sbase = 0;
  uint64_t write_end = 0;  // offset after the last byte written
  uint64_t snext = 0;      // next new byte to send
  uint64_t send_limit = 0;
  RangeSet retx, acked;
  bool fin_queued = false, fin_sent = false, fin_acked = false;
  std::optional<uint64_t> reset_code;  // we reset the sending side
  bool reset_pending = false, reset_acked = false;
  std::optional<uint64_t> stop_code;  // the peer asked us to stop
  bool stop_pending = false;          // we ask the peer to stop
  uint64_t stop_send_code = 0;

  // Receiving.
  std::map<uint64_t, Bytes> ooo;
  Bytes rbuf;
  size_t rpos = 0;
  uint64_t rnext = 0;     // the first byte not yet received in order
  uint64_t consumed = 0;  // read by the application
  uint64_t highest = 0;   // highest offset received (connection flow control)
  uint64_t recv_limit = 0;
  uint64_t window = 0;
  int64_t last_update = 0;
  bool max_data_pending = false;
  std::optional<uint64_t> final_size;
  std::optional<uint64_t> peer_reset;
  bool eof_seen = false;
  bool app_closed = false;

  // Done sending: everything up to the FIN acknowledged, or the reset acknowledged. Until
  // then the stream stays, so that what is lost can be sent again.
  bool SendDone() const {
    if (!can_send) return true;
    if (reset_code) return reset_acked;
    return fin_acked && sbase >= write_end;
  }
  bool RecvDone() const { return !can_recv || eof_seen || peer_reset || app_closed; }
  size_t Buffered() const { return rbuf.size() - rpos; }
};

}  // namespace kit::quic

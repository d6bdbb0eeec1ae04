// The VLESS layouts the V2-QUIC client reads: the request header and records the sidecar sends
// to the local forwarder, and the response header the server sends on a flow's control stream.
// Bytes are kept exactly as received, since they are forwarded as they are. Every length is
// bounded before anything is read for it.
#pragma once

#include <optional>

#include "kit/net/conn.h"
#include "kit/net/io.h"
#include "qrvn/quic/udp/fragment.h"

namespace qrvn::quic {

enum VlessCommand : uint8_t {
  kVlessTcp = 1,
  kVlessUdp = 2,
  kVlessMux = 3,
  kVlessReverse = 4,
};

struct VlessRequest {
  Bytes header;  // as received
  uint8_t command = 0;
  bool has_addons = false;
  uint16_t port = 0;  // commands 1 and 2
};

// The request header: version 0, 16-byte user, addons, command, then for commands 1 and 2 the
// port and address. Errors: "unsupported VLESS version", "empty domain", "bad VLESS address",
// "unsupported VLESS command", or the read's.
kit::async::Task<kit::Result<VlessRequest>> ReadVlessHeader(kit::net::BufferedReader& r);

// What the sidecar asks of the forwarder in datagram mode, and the road it takes.
struct LocalRequest {
  enum class Road {
    kPlain,    // not VLESS (first byte not 0): a data stream carries `prefix` and the rest
    kStream,   // VLESS over a data stream: `prefix` (header and first record) goes first
    kUdpFlow,  // a UDP flow for the relay: `request` and `first_record`
  };
  Road road = Road::kPlain;
  VlessRequest request;
  Bytes first_record;  // commands 2 and 3 without addons
  Bytes prefix;        // the bytes read, in order, to forward first on a stream
};

// Reads the request from the sidecar's connection and chooses its road: a header with addons
// counts as command 1; commands 2 and 3 have their first record read; with `reliable_dns`, a
// UDP request to port 53 (command 2 without addons, or command 3 whose first record opens a
// UDP session to port 53) takes a stream; command 2, and command 3 whose first record (9 bytes
// or more) opens a UDP session, become a UDP flow; everything else a stream.
kit::async::Task<kit::Result<LocalRequest>> ReadLocalRequest(kit::net::BufferedReader& r,
                                                             bool reliable_dns);

// One record of a command-2 (u16 length, 1 to 8190 bytes) or command-3 flow (an XUDP frame:
// u16 metadata length 4 to 512, metadata, and when its option's lowest bit is set a u16 data
// length and the data, metadata and data together at most 8188 bytes), length prefixes
// included. Errors: "bad VLESS UDP size", "bad XUDP metadata", "bad XUDP payload size", or the
// read's.
kit::async::Task<kit::Result<Bytes>> ReadVlessRecord(kit::net::BufferedReader& r, uint8_t command);

// The record's length when `record` begins with one whole record of `command`'s kind; the same
// errors as ReadVlessRecord, and ErrTruncatedRecord when bytes are missing.
kit::Result<size_t> ParseVlessRecord(std::span<const uint8_t> record, uint8_t command);
extern const kit::Error& ErrTruncatedRecord;  // "truncated VLESS record"

// The fields of an XUDP frame's metadata the relay decides on.
struct XudpMeta {
  uint16_t session = 0;
  uint8_t status = 0;
  uint8_t option = 0;
  uint8_t network = 0;  // 0 when the metadata has none
  uint16_t port = 0;    // for status 1 (new)
};
std::optional<XudpMeta> ParseXudpMeta(std::span<const uint8_t> record);

// Whether a command-3 first record opens a new UDP session (status 1, option 1, network 2).
bool OpensUdpSession(std::span<const uint8_t> record);

// Whether `record` is one whole record that may be relayed for `command`: command 2 any valid
// record; command 3 session 0, option 0 or 1, and by status: 1 more than 8 bytes with option 1
// and network 2; 2, 3 or 4 metadata of exactly 4 bytes or longer with network 2; no other.
bool ValidUdpRecord(std::span<const uint8_t> record, uint8_t command);

// The response header (version 0, addons length, addons), whole. Errors: "bad VLESS response"
// or the read's.
kit::async::Task<kit::Result<Bytes>> ReadVlessResponse(kit::net::Conn& conn);

}  // namespace qrvn::quic

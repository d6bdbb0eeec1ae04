// Protocol sniffing: the shapes of stream and packet sniffers and the two peeks that offer them
// the first bytes of a connection or the first packets of a flow.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <vector>

#include "kit/base/error.h"
#include "kit/net/buffer.h"
#include "kit/net/conn.h"
#include "pelorix/adapter/inbound_context.h"
#include "pelorix/common/sniff/sniff.h"
#include "pelorix/route/rule/action.h"

namespace pelorix::route {

// "need more data": a sniffer saw the start of its protocol and wants more bytes or packets.
using common::sniff::ErrNeedMoreData;

// Recognises a protocol from the bytes a stream sent so far and fills Protocol, Domain and
// Client of the metadata. Fails when the bytes are not its protocol (ErrNeedMoreData when they
// may still become it).
using StreamSniffer = std::function<kit::Status(const kit::async::ContextPtr& ctx,
                                                adapter::InboundContext& metadata,
                                                std::span<const std::byte> data)>;
// The same for one packet of a flow.
using PacketSniffer = std::function<kit::Status(const kit::async::ContextPtr& ctx,
                                                adapter::InboundContext& metadata,
                                                std::span<const std::byte> packet)>;

// One packet kept while sniffing a flow, with the destination it was sent to.
struct CachedPacket {
  kit::net::Buffer buffer;
  kit::net::Socksaddr destination;
};

// Reads from `conn` into `buffer` under one read deadline (now + timeout; zero means 300 ms) and
// offers the sniffers, in order, the bytes of `cached` followed by the buffer's, until one
// succeeds (success) or none asks for more data (their errors joined). A failed first read is
// "read payload: <cause>"; a failed later read returns the last sniffer errors.
kit::async::Task<kit::Status> PeekStream(kit::async::ContextPtr ctx,
                                         adapter::InboundContext& metadata, kit::net::Conn& conn,
                                         const std::vector<kit::net::Buffer>& cached,
                                         kit::net::Buffer& buffer,
                                         std::chrono::nanoseconds timeout,
                                         const std::vector<StreamSniffer>& sniffers);

// Offers one packet to the sniffers in order: the first success ends it; otherwise all their
// errors joined.
kit::Status PeekPacket(const kit::async::ContextPtr& ctx, adapter::InboundContext& metadata,
                       std::span<const std::byte> packet,
                       const std::vector<PacketSniffer>& sniffers);

// The default lists, in the order tried: TLS ClientHello, HTTP host, DNS over a stream,
// BitTorrent, SSH, RDP; DNS, QUIC ClientHello, STUN, uTP, UDP tracker, DTLS, NTP.
const std::vector<rule::Sniffer>& DefaultStreamSniffers();
const std::vector<rule::Sniffer>& DefaultPacketSniffers();

// The sniff functions of the identifiers that have one, in order (the protocol sniffers plug
// in here; an identifier without a function is passed over).
std::vector<StreamSniffer> StreamSniffersOf(const std::vector<rule::Sniffer>& ids);
std::vector<PacketSniffer> PacketSniffersOf(const std::vector<rule::Sniffer>& ids);
void RegisterStreamSniffer(rule::Sniffer id, StreamSniffer sniffer);
void RegisterPacketSniffer(rule::Sniffer id, PacketSniffer sniffer);

}  // namespace pelorix::route

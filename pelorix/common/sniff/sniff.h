// Protocol sniffers: each recognises one application protocol from the first bytes of a
// stream (everything received so far, from the first byte) or from one packet of a flow, and
// fills Protocol and, where the protocol carries them, Domain and Client of the metadata.
//
// A sniffer succeeds when it recognised its protocol. It fails with ErrNeedMoreData when the
// bytes are a valid beginning of its protocol but too short to decide, with
// adapter::ErrInvalidArgument or another error when they are not its protocol.
#pragma once

#include <cstddef>
#include <span>

#include "kit/async/context.h"
#include "kit/base/error.h"
#include "pelorix/adapter/inbound_context.h"

namespace pelorix::common::sniff {

// "need more data".
extern const kit::Error& ErrNeedMoreData;

using Bytes = std::span<const std::byte>;
using Metadata = adapter::InboundContext;
using Ctx = kit::async::ContextPtr;

// Streams.
kit::Status TLSClientHello(const Ctx& ctx, Metadata& metadata, Bytes data);
kit::Status HTTPHost(const Ctx& ctx, Metadata& metadata, Bytes data);
kit::Status StreamDomainNameQuery(const Ctx& ctx, Metadata& metadata, Bytes data);
kit::Status BitTorrent(const Ctx& ctx, Metadata& metadata, Bytes data);
kit::Status SSH(const Ctx& ctx, Metadata& metadata, Bytes data);
kit::Status RDP(const Ctx& ctx, Metadata& metadata, Bytes data);

// Packets.
kit::Status DomainNameQuery(const Ctx& ctx, Metadata& metadata, Bytes packet);
kit::Status UTP(const Ctx& ctx, Metadata& metadata, Bytes packet);
kit::Status UDPTracker(const Ctx& ctx, Metadata& metadata, Bytes packet);
kit::Status STUNMessage(const Ctx& ctx, Metadata& metadata, Bytes packet);
kit::Status DTLSRecord(const Ctx& ctx, Metadata& metadata, Bytes packet);
kit::Status NTP(const Ctx& ctx, Metadata& metadata, Bytes packet);
// A QUIC Initial (or 0-RTT) packet: decrypts it with the Initial keys, reassembles the
// ClientHello across the packets of a flow (unfinished fragments wait in the metadata's
// sniff_context) and names the client software from the packet's frame layout.
kit::Status QUICClientHello(const Ctx& ctx, Metadata& metadata, Bytes packet);

}  // namespace pelorix::common::sniff

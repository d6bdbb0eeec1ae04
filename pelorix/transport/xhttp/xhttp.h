// The XHTTP ("SplitHTTP") transport: the stream of one proxy connection carried by ordinary
// HTTP requests, so that it passes CDNs and buffering reverse proxies. A session is named by a
// random UUID under the configured path (normalised to start and end with "/"):
//   "stream-one"  POST <path>               the request body goes up, the response body down;
//   "stream-up"   GET  <path><id>           the download, beside
//                 POST <path><id>           one streamed request body for the whole upload;
//   "packet-up"   GET  <path><id>           the download, beside
//                 POST <path><id>/<seq>     one request per upload packet, seq from 0.
// "auto" (and no mode) is "packet-up" here; the sidecar translation picks "stream-one" for
// REALITY before it gets this far.
//
// With TLS (or REALITY) the requests are streams of one shared HTTP/2 connection, unless the
// TLS application protocols are exactly "http/1.1"; without TLS, and in that case, each request
// has an HTTP/1.1 connection of its own. Every request carries padding, "x_padding=" and a
// count drawn from `x_padding_bytes` of "X", in the query of its Referer header; streamed
// uploads say "Content-Type: application/grpc" unless `no_grpc_header`.
//
// Packet uploads: writes are gathered and sent in order, one request at a time, each at most a
// size drawn from `sc_max_each_post_bytes` and starting no sooner than a time drawn from
// `sc_min_posts_interval_ms` after the previous one. A writer waits while twice the largest
// packet is gathered, so a slow server slows the writer rather than filling memory; a refused
// packet ends the session.
#pragma once

#include "pelorix/adapter/adapter.h"
#include "pelorix/adapter/v2ray_transport.h"
#include "pelorix/common/tls/client.h"
#include "pelorix/option/transport.h"

namespace pelorix::transport::xhttp {

// Fails on an unknown mode, a malformed path, header or range ("xhttp: " + cause).
kit::Result<adapter::V2RayClientTransportPtr> NewClient(adapter::DialerPtr dialer,
                                                        kit::net::Socksaddr server,
                                                        option::V2RayXHTTPOptions options,
                                                        common::tls::ConfigPtr tls);

}  // namespace pelorix::transport::xhttp

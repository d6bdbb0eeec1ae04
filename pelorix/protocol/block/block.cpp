/*
 * Implements an outbound that logs each TCP or packet request and fails it without opening a
 * socket.
 */
#include "pelorix/protocol/block/block.h"

#include <system_error>

namespace pelorix::protocol::block {

namespace {
// Carries the standard error code beside the text, so callers can test for the condition without
// comparing strings.
kit::Error NotPermitted() {
  return kit::Error("operation not permitted",
                    std::make_error_code(std::errc::operation_not_permitted));
}
}  // namespace

Outbound::Outbound(std::string tag, log::ContextLoggerPtr logger)
    : Adapter("block", std::move(tag), {"tcp", "udp"}, {}), logger_(std::move(logger)) {}

adapter::Task<kit::Result<adapter::ConnPtr>> Outbound::DialContext(
    adapter::ContextPtr ctx, std::string, adapter::Socksaddr destination) {
  // The metadata in the context ties the log line to the connection that was refused.
  logger_->InfoContext(adapter::LogContextFrom(ctx), "blocked connection to ",
                       destination.ToString());
  // The refusal is an ordinary failed result, so a caller handles it like a failed dial.
  co_return kit::Fail(NotPermitted());
}

adapter::Task<kit::Result<adapter::PacketConnPtr>> Outbound::ListenPacket(
    adapter::ContextPtr ctx, adapter::Socksaddr destination) {
  logger_->InfoContext(adapter::LogContextFrom(ctx), "blocked packet connection to ",
                       destination.ToString());
  co_return kit::Fail(NotPermitted());
}

kit::Result<std::shared_ptr<Outbound>> New(adapter::ContextPtr, adapter::Router*,
                                           log::ContextLoggerPtr logger, std::string tag,
                                           option::StubOptions) {
  // Nothing here can fail; the Result type only fits the common factory signature.
  return std::make_shared<Outbound>(std::move(tag), std::move(logger));
}

}  // namespace pelorix::protocol::block

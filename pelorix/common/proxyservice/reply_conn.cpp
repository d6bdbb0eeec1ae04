/*
 * Holds back a proxy client's traffic until its one answer has gone out. Read, Write and the
 * success report all pass through EnsureReplied, which sends the answer or waits for the party
 * sending it. started_ picks the single sender, reply_ok_ keeps the outcome, and done_ releases
 * the waiters.
 */
#include "pelorix/common/proxyservice/reply_conn.h"

#include "pelorix/adapter/errors.h"

namespace pelorix::common::proxyservice {

adapter::Task<kit::Status> ReplyConn::HandshakeSuccess(kit::net::Socksaddr outbound_local) {
  // An address that comes after an answer was begun is dropped.
  if (!started_.load()) outbound_local_ = std::move(outbound_local);
  co_return co_await EnsureReplied();
}

adapter::Task<kit::Result<size_t>> ReplyConn::Read(std::span<std::byte> buf) {
  KIT_CO_TRY(co_await EnsureReplied());
  co_return co_await inner_->Read(buf);
}

adapter::Task<kit::Status> ReplyConn::Write(std::span<const std::byte> buf) {
  KIT_CO_TRY(co_await EnsureReplied());
  co_return co_await inner_->Write(buf);
}

void ReplyConn::Close() {
  inner_->Close();
  // Releases tasks parked in WaitReplied; with no successful answer reply_ok_ is still false, so
  // they get ErrClosed.
  done_.Set();
}

const kit::net::Capabilities& ReplyConn::Caps() const {
  caps_ = kit::net::Capabilities{};
  caps_.upstream = inner_.get();
  // Marked replaceable any earlier, this layer could be bypassed before the answer is out.
  if (done_.IsSet() && reply_ok_.load()) {
    const auto& in = inner_->Caps();
    caps_.reader_replaceable = true;
    caps_.writer_replaceable = true;
    caps_.native = in.native;
    caps_.front_headroom = in.front_headroom;
  }
  return caps_;
}

adapter::Task<kit::Status> ReplyConn::Reply(bool ok, kit::Error err) {
  if (started_.exchange(true)) co_return kit::Fail(adapter::ErrInvalidArgument);
  auto st = co_await SendReply(ok, std::move(err));
  // Stored before done_ is set, because waiters read it as soon as they wake.
  reply_ok_.store(ok && st.has_value());
  done_.Set();
  co_return st;
}

adapter::Task<kit::Status> ReplyConn::WaitReplied() {
  kit::async::ContextPtr no_ctx;
  KIT_CO_TRY(co_await done_.Wait(no_ctx));
  if (!reply_ok_.load()) co_return kit::Fail(kit::ErrClosed);
  co_return kit::Ok();
}

adapter::Task<kit::Status> ReplyConn::EnsureReplied() {
  if (done_.IsSet()) {
    if (reply_ok_.load()) co_return kit::Ok();
    co_return kit::Fail(kit::ErrClosed);
  }
  auto st = co_await Reply(true, kit::Error());
  // This error is taken to mean that another party claimed the answer first, so its outcome is
  // awaited.
  if (!st && kit::Is(st.error(), adapter::ErrInvalidArgument)) co_return co_await WaitReplied();
  co_return st;
}

}  // namespace pelorix::common::proxyservice

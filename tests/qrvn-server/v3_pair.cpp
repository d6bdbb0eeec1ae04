#include "tests/qrvn-server/v3_pair.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "tests/support/netns.h"

namespace qv::qrvnserver {

struct V3Pair::Parts {
  std::unique_ptr<testing::NetNs> client_ns, server_ns;
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;

  ~Parts() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

kit::Result<std::unique_ptr<V3Pair>> V3Pair::Start(IcmpOptions options, const std::string& subnet) {
  if (auto why = testing::NetNsUnavailableReason(); !why.empty()) return kit::Fail(why);
  std::unique_ptr<V3Pair> pair(new V3Pair());
  pair->parts_ = std::make_unique<Parts>();
  Parts& p = *pair->parts_;
  KIT_ASSIGN_OR_RETURN(p.client_ns, testing::NetNs::Create());
  KIT_ASSIGN_OR_RETURN(p.server_ns, testing::NetNs::Create());
  KIT_TRY(testing::LinkVeth(*p.client_ns, subnet + ".1/24", *p.server_ns, subnet + ".2/24"));
  options.netns = p.server_ns->Name();
  KIT_ASSIGN_OR_RETURN(pair->server_, V3IcmpServer::Start(std::move(options)));
  pair->server_address_ = subnet + ".2:" + std::to_string(pair->server_->Channel());
  p.thread = std::thread([&p] { (void)p.client_ns->RunInside([&p] { p.io.run(); }); });
  return pair;
}

V3Pair::~V3Pair() {
  // The loop first: clients on it stop before the server and the namespaces go.
  if (parts_) {
    parts_->work.reset();
    parts_->io.stop();
    if (parts_->thread.joinable()) parts_->thread.join();
  }
  server_.reset();
  parts_.reset();
}

kit::async::Executor V3Pair::Loop() const { return parts_->io.get_executor(); }

std::string V3Pair::ServerAddress() const { return server_address_; }

}  // namespace qv::qrvnserver

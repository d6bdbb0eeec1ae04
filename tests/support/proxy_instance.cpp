/*
 * Runs a proxy box from a JSON configuration built in memory and sends one fixed DNS query through
 * its "proxy" outbound. Start picks the port, decodes the configuration against the caller's
 * registries, builds the box and, if asked, starts it. The registry helpers supply the types such
 * a configuration may name. Both query functions send the same bytes and return the raw reply,
 * which IsTestAnswer compares with the record from TestZoneLines.
 */
#include "tests/support/proxy_instance.h"

#include "kit/async/runtime.h"
#include "pelorix/adapter/inbound/inbound.h"
#include "pelorix/adapter/service/service.h"
#include "pelorix/protocol/direct/direct.h"
#include "pelorix/protocol/mixed/mixed.h"
#include "tests/support/ports.h"

namespace qv::testing {

kit::Result<std::unique_ptr<ProxyInstance>> ProxyInstance::Start(
    const std::string& outbounds, const std::function<pelorix::box::Registries()>& registries,
    bool start, std::shared_ptr<kit::async::Runtime> runtime) {
  KIT_ASSIGN_OR_RETURN(uint16_t port, FreeTcpPort());
  // `outbounds` is pasted between the brackets unchanged, so it must be valid JSON. One of its
  // objects needs the tag "proxy", because the route's "final" names it.
  const std::string config = R"({"log":{"level":"error"},"inbounds":[{"type":"mixed",)"
                             R"("tag":"in","listen":"127.0.0.1","listen_port":)" +
                             std::to_string(port) + R"(}],"outbounds":[)" + outbounds +
                             R"(],"route":{"final":"proxy"}})";
  // `registries` is called once, and the same context serves both decoding and construction, so
  // the two steps see the same registered types.
  auto ctx = pelorix::box::Context(kit::async::Context::Background(), registries());
  KIT_ASSIGN_OR_RETURN(auto options, pelorix::box::DecodeOptions(ctx, config));
  pelorix::box::BoxOptions o;
  o.options = std::move(options);
  o.context = ctx;
  // By default the process's runtime, as the program's own instances use.
  o.runtime = runtime ? std::move(runtime) : pelorix::box::ProcessRuntime();
  KIT_ASSIGN_OR_RETURN(auto box, pelorix::box::Box::New(std::move(o)));
  if (start) KIT_TRY(box->Start());
  // The wrapper is made only once a box exists, because the destructor calls Close on `box_`
  // without a null check.
  auto in = std::unique_ptr<ProxyInstance>(new ProxyInstance);
  in->box_ = std::move(box);
  in->port_ = port;
  return in;
}

// This also closes a box that was built with `start` false.
ProxyInstance::~ProxyInstance() { (void)box_->Close(); }

pelorix::adapter::OutboundPtr ProxyInstance::Proxy() const {
  return box_->Outbound()->Outbound("proxy").first;
}

pelorix::box::Registries BaseRegistries() {
  namespace p = pelorix;
  auto r = p::box::NewRegistries();
  p::protocol::mixed::RegisterInbound(*r.inbound);
  p::protocol::direct::RegisterOutbound(*r.outbound);
  return r;
}

std::function<pelorix::box::Registries()> RegistriesWith(
    std::vector<void (*)(pelorix::adapter::outbound::Registry&)> outbounds) {
  // The lambda owns its copy of the list, so it may outlive the caller's vector. Each call builds
  // fresh registries, and instances share none.
  return [outbounds = std::move(outbounds)] {
    auto r = BaseRegistries();
    for (auto add : outbounds) add(*r.outbound);
    return r;
  };
}

namespace {
const std::string& TestQuery() {
  // The message is 12 + 16 + 4 = 32 bytes: header, name, then type and class. The lengths are
  // explicit because the literals contain zero bytes, which would otherwise end the string. "\x01"
  // and "a" are separate literals because "\x01a" would be read as one longer hex escape; the same
  // holds for "\x07" and "example".
  static const std::string query =
      std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
      std::string("\x01" "a" "\x04" "test" "\x07" "example" "\x00", 16) +
      std::string("\x00\x01\x00\x01", 4);
  return query;
}
}  // namespace

kit::Result<std::string> QueryThroughStream(const pelorix::adapter::OutboundPtr& proxy,
                                            const kit::net::Socksaddr& dns) {
  const std::string& query = TestQuery();
  return kit::async::RunSync(
      kit::async::Context::Background(), [&]() -> kit::async::Task<kit::Result<std::string>> {
        auto ctx =
            kit::async::WithTimeout(kit::async::Context::Background(), std::chrono::seconds(10));
        KIT_CO_ASSIGN_OR_RETURN(auto conn, co_await proxy->DialContext(ctx, "udp", dns));
        // The context's limit is passed to the dial; the read gets a deadline of its own, so a
        // lost datagram ends in an error instead of a hang.
        conn->SetReadDeadline(kit::net::Clock::now() + std::chrono::seconds(10));
        KIT_CO_TRY(co_await conn->Write(std::as_bytes(std::span(query))));
        std::vector<std::byte> buf(1500);
        KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await conn->Read(buf));
        conn->Close();
        co_return std::string(reinterpret_cast<char*>(buf.data()), n);
      });
}

kit::Result<std::string> QueryThrough(const pelorix::adapter::OutboundPtr& proxy,
                                      const kit::net::Socksaddr& dns) {
  const std::string& query = TestQuery();
  return kit::async::RunSync(
      kit::async::Context::Background(), [&]() -> kit::async::Task<kit::Result<std::string>> {
        auto ctx =
            kit::async::WithTimeout(kit::async::Context::Background(), std::chrono::seconds(10));
        KIT_CO_ASSIGN_OR_RETURN(auto pc, co_await proxy->ListenPacket(ctx, dns));
        pc->SetReadDeadline(kit::net::Clock::now() + std::chrono::seconds(10));
        KIT_CO_TRY(co_await pc->WriteTo(std::as_bytes(std::span(query)), dns));
        std::vector<std::byte> buf(1500);
        KIT_CO_ASSIGN_OR_RETURN(auto p, co_await pc->ReadFrom(buf));
        // Closing before the comparison covers both outcomes. An answer from an address other than
        // `dns` becomes an error, a check the connected variant cannot make because its Read
        // yields no sender.
        pc->Close();
        if (!(p.from == dns)) co_return kit::Fail("answer from " + p.from.ToString());
        co_return std::string(reinterpret_cast<char*>(buf.data()), p.size);
      });
}

std::vector<std::string> TestZoneLines() {
  return {R"(local-zone: "test.example." static)",
          R"(local-data: "a.test.example. 60 IN A 192.0.2.7")"};
}

bool IsTestAnswer(const std::string& answer) {
  return answer.size() >= 16 && answer.substr(0, 2) == "\x12\x34" &&
         answer.substr(answer.size() - 4) == std::string("\xc0\x00\x02\x07", 4);
}

}  // namespace qv::testing

// The proxy and group routes against the instance's parts found when the server is made: an
// outbound manager with a plain outbound and a group chosen from outside.
#include <gtest/gtest.h>

#include <map>

#include "kit/async/runtime.h"
#include "pelorix/adapter/manager.h"
#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/adapter/services.h"
#include "pelorix/experimental/clashapi/server.h"

namespace pelorix::experimental::clashapi {
namespace {

template <class Base>
class Unused : public adapter::NetworkAdapter<Base> {
 public:
  using adapter::NetworkAdapter<Base>::NetworkAdapter;
  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(adapter::ContextPtr, std::string,
                                                           adapter::Socksaddr) override {
    co_return kit::Fail("unused");
  }
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(adapter::ContextPtr,
                                                                  adapter::Socksaddr) override {
    co_return kit::Fail("unused");
  }
};

// A group of "a" and "b" that is not the selector outbound: the control API reaches it through
// the adapter interface alone.
class PickGroup final : public Unused<adapter::SelectableGroup> {
 public:
  PickGroup() : Unused("selector", "pick", {"tcp"}, {}) {}
  std::vector<std::string> All() const override { return {"a", "b"}; }
  std::string Now() const override { return now_; }
  bool SelectOutbound(const std::string& tag) override {
    if (tag != "a" && tag != "b") return false;
    now_ = tag;
    return true;
  }

 private:
  std::string now_ = "a";
};

class FakeOutbounds final : public adapter::OutboundManager {
 public:
  explicit FakeOutbounds(std::vector<adapter::OutboundPtr> list) {
    for (auto& o : list) map_[o->Tag()] = o;
  }
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  kit::Status Create(adapter::ContextPtr, adapter::Router*, adapter::ContextLoggerPtr, std::string,
                     std::string, const adapter::OptionsValue&) override {
    return kit::Fail("unused");
  }
  adapter::OutboundPtr Default() const override { return map_.at("direct"); }
  std::pair<adapter::OutboundPtr, bool> Outbound(const std::string& tag) const override {
    auto it = map_.find(tag);
    if (it == map_.end()) return {nullptr, false};
    return {it->second, true};
  }
  std::vector<adapter::OutboundPtr> Outbounds() const override {
    std::vector<adapter::OutboundPtr> out;
    for (const auto& [tag, o] : map_) out.push_back(o);
    return out;
  }
  kit::Status Remove(const std::string&) override { return kit::Fail("unused"); }

 private:
  std::map<std::string, adapter::OutboundPtr> map_;
};

TEST(ControlAPIHandlers, ProxyAndGroupRoutes) {
  auto group = std::make_shared<PickGroup>();
  auto direct = std::make_shared<Unused<adapter::Outbound>>(
      "direct", "direct", std::vector<std::string>{"tcp"}, std::vector<std::string>{});
  FakeOutbounds outbounds({group, direct});
  auto ctx = adapter::ContextWithServices(kit::async::Context::Background());
  adapter::ServicesFrom(ctx)->RegisterUnowned<adapter::OutboundManager>(&outbounds);
  auto server = Server::New(ctx, nullptr, option::ClashAPIOptions{});
  ASSERT_TRUE(server) << server.error().Message();
  // The parts are found once: a registry emptied afterwards changes nothing.
  adapter::ServicesFrom(ctx)->Clear();

  struct Case {
    std::string method, target, body;
    int status;
    std::string has;  // in the body
  } cases[] = {
      {"GET", "/proxies/nothing", "", 404, "Resource not found"},
      {"PUT", "/proxies/direct", R"({"name":"b"})", 400, "Must be a Selector"},
      {"PUT", "/proxies/pick", R"({"name":"zzz"})", 400, "Selector update error: not found"},
      {"PUT", "/proxies/pick", "[", 400, "Body invalid"},
      {"GET", "/proxies/pick", "", 200, R"("now":"a")"},
      {"PUT", "/proxies/pick", R"({"name":"b"})", 204, ""},
      {"GET", "/proxies/pick", "", 200, R"("now":"b")"},
      {"GET", "/group/pick", "", 200, R"("all":["a","b"])"},
      {"GET", "/group/direct", "", 404, "Resource not found"},
      {"GET", "/group", "", 200, R"("name":"pick")"},
      {"GET", "/proxies", "", 200, R"("GLOBAL":{"all":["pick"])"},
      {"GET", "/providers/proxies/x", "", 404, "Resource not found"},
      {"POST", "/script", "", 400, "not implemented"},
  };
  auto rctx = kit::async::WithTimeout(kit::async::Context::Background(), std::chrono::seconds(5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Request req;
    req.method = c.method;
    req.target = c.target;
    req.body = c.body;
    const Matched m = MatchRoute(req.method, req.target, false);
    auto r = kit::async::RunSync(rctx, [&]() -> adapter::Task<kit::Result<Response>> {
      co_return co_await (*server)->Handle(rctx, req, m);
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_NE(r->body.find(c.has), std::string::npos) << r->body;
  }
  EXPECT_EQ(group->Now(), "b");
}

}  // namespace
}  // namespace pelorix::experimental::clashapi

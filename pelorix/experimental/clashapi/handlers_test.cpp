// The proxy and group routes against the instance's parts found when the server is made: an
// outbound manager with a plain outbound and a group chosen from outside.
#include <gtest/gtest.h>

#include <map>

#include "kit/async/runtime.h"
#include "pelorix/adapter/manager.h"
#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/adapter/services.h"
#include "pelorix/experimental/clashapi/server.h"
#include "tests/support/mem_conn.h"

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
  // The second argument is the tag, so the routes reach this group as /proxies/pick and
  // /group/pick.
  PickGroup() : Unused("selector", "pick", {"tcp"}, {}) {}
  std::vector<std::string> All() const override { return {"a", "b"}; }
  std::string Now() const override { return now_; }
  // A refused tag leaves now_ as it was. The table below depends on that: after the PUT of "zzz"
  // is answered with 400, the next GET still reports "a".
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
  // Keyed by tag, so of two outbounds with the same tag the later one in the list would replace
  // the earlier.
  explicit FakeOutbounds(std::vector<adapter::OutboundPtr> list) {
    for (auto& o : list) map_[o->Tag()] = o;
  }
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  kit::Status Create(adapter::ContextPtr, adapter::Router*, adapter::ContextLoggerPtr, std::string,
                     std::string, const adapter::OptionsValue&) override {
    return kit::Fail("unused");
  }
  // std::map::at throws when the tag is absent, so each list given to this manager must hold an
  // outbound tagged "direct".
  adapter::OutboundPtr Default() const override { return map_.at("direct"); }
  std::pair<adapter::OutboundPtr, bool> Outbound(const std::string& tag) const override {
    auto it = map_.find(tag);
    if (it == map_.end()) return {nullptr, false};
    return {it->second, true};
  }
  // The order is that of the map's keys, not of the constructor's list: "direct" comes before
  // "pick" although the test passes the group first.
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
  // Kept as a PickGroup pointer so that the end of the test can ask the group itself what is
  // selected.
  auto group = std::make_shared<PickGroup>();
  auto direct = std::make_shared<Unused<adapter::Outbound>>(
      "direct", "direct", std::vector<std::string>{"tcp"}, std::vector<std::string>{});
  auto outbounds =
      std::make_shared<FakeOutbounds>(std::vector<adapter::OutboundPtr>{group, direct});
  auto services = std::make_shared<adapter::Services>();
  services->outbounds = outbounds;
  auto ctx = adapter::WithServices(kit::async::Context::Background(), services);
  auto server = Server::New(ctx, nullptr, option::ClashAPIOptions{});
  ASSERT_TRUE(server) << server.error().Message();
  // The parts are found once: a record emptied afterwards changes nothing.
  *services = adapter::Services{};

  // The rows run in order against one server and one group, so they can't be shuffled: the GET
  // expecting "a" has to precede the PUT of "b", and the GET expecting "b" has to follow it.
  // "direct" is a plain outbound, which is why it can't be updated, is not found under /group and
  // is left out of GLOBAL's list.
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
  // One five-second deadline covers the whole table, not each request.
  auto rctx = kit::async::WithTimeout(kit::async::Context::Background(), std::chrono::seconds(5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Request req;
    req.method = c.method;
    req.target = c.target;
    req.body = c.body;
    // Handle takes the route already matched, so the test does the matching first, here without
    // the dashboard routes.
    const Matched m = MatchRoute(req.method, req.target, false);
    auto r = kit::async::RunSync(rctx, [&]() -> adapter::Task<kit::Result<Response>> {
      co_return co_await (*server)->Handle(rctx, req, m);
    });
    // A failed result is different from an error status: the 400 and 404 rows must still produce a
    // Response.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // An empty `has` is found at position 0 of any body, so the 204 row checks the status alone.
    EXPECT_NE(r->body.find(c.has), std::string::npos) << r->body;
  }
  // Shows that the PUT changed the group object and not just what the routes report.
  EXPECT_EQ(group->Now(), "b");
}

// The open connections the control API lists and closes are those listed in the instance's
// registry of live connections, and closing the registry closes them too.
TEST(ControlAPIConnections, AreTheOnesListedInTheInstanceRegistry) {
  auto direct = std::make_shared<Unused<adapter::Outbound>>(
      "direct", "direct", std::vector<std::string>{"tcp"}, std::vector<std::string>{});
  auto outbounds = std::make_shared<FakeOutbounds>(std::vector<adapter::OutboundPtr>{direct});
  auto registry = adapter::ConnectionRegistry::New();
  auto services = std::make_shared<adapter::Services>();
  services->connections = registry;
  services->outbounds = outbounds;
  auto ctx = adapter::WithServices(kit::async::Context::Background(), services);
  auto server = Server::New(ctx, nullptr, option::ClashAPIOptions{});
  ASSERT_TRUE(server) << server.error().Message();

  // The raw ends are kept by host so that the test can see which one was closed underneath its
  // tracked wrapper.
  std::map<std::string, std::shared_ptr<qv::testing::MemConn>> raw;
  std::vector<adapter::ConnPtr> tracked;
  for (std::string host : {"a.example", "b.example"}) {
    raw[host] = std::make_shared<qv::testing::MemConn>();
    adapter::InboundContext md;
    md.network = "tcp";
    md.destination = kit::net::Socksaddr::FromFqdn(host, 443);
    // The returned connections are held in `tracked` for the rest of the test, so a later drop in
    // the count comes from an explicit close and not from a wrapper being destroyed.
    tracked.push_back((*server)->RoutedConnection(ctx, raw[host], md, nullptr, *direct));
  }
  ASSERT_EQ(registry->ListedCount(), 2u);
  std::string id_of_a;
  // The id is found by host name, so the order in which the registry lists its entries doesn't
  // matter.
  for (const auto& c : registry->Listed()) {
    if (c->Record().metadata.destination.Fqdn() == "a.example") {
      id_of_a = trafficontrol::UUIDString(c->Record().id);
    }
  }
  // This has to stop the test: with an empty id the DELETE target would be "/connections/", which
  // MatchRoute reads as the route that closes all connections.
  ASSERT_FALSE(id_of_a.empty());

  auto rctx = kit::async::WithTimeout(kit::async::Context::Background(), std::chrono::seconds(5));
  // The lambda returns a value, so it can't use ASSERT_TRUE, which returns void. On failure it
  // records the error and hands back a default Response.
  auto call = [&](std::string method, std::string target) {
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    const Matched m = MatchRoute(req.method, req.target, false);
    auto r = kit::async::RunSync(rctx, [&]() -> adapter::Task<kit::Result<Response>> {
      co_return co_await (*server)->Handle(rctx, req, m);
    });
    EXPECT_TRUE(r);
    return r ? *r : Response{};
  };
  // What GET /connections sends (the streaming route writes the snapshot).
  auto snapshot = [&] {
    return trafficontrol::WriteJSON((*server)->TrafficManager()->TakeSnapshot().ToJSON());
  };
  const std::string listed = snapshot();
  EXPECT_NE(listed.find(R"("host":"a.example")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("host":"b.example")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(id_of_a), std::string::npos) << listed;

  // Closing by id has to affect one connection only: the raw end of "a.example" closes,
  // "b.example" stays open, and one entry moves from the listed to the closed side.
  EXPECT_EQ(call("DELETE", "/connections/" + id_of_a).status, 204);
  EXPECT_TRUE(raw["a.example"]->Closed());
  EXPECT_FALSE(raw["b.example"]->Closed());
  EXPECT_EQ(registry->ListedCount(), 1u);
  EXPECT_EQ((*server)->TrafficManager()->ClosedConnections().size(), 1u);

  // This close goes past the server, yet the traffic manager's closed list must grow from 1 to 2,
  // so closing through the registry has to run the same accounting as the DELETE route.
  registry->Close();
  EXPECT_TRUE(raw["b.example"]->Closed());
  EXPECT_EQ(registry->ListedCount(), 0u);
  EXPECT_EQ((*server)->TrafficManager()->ClosedConnections().size(), 2u);
  EXPECT_EQ(snapshot().find("b.example"), std::string::npos);
}

}  // namespace
}  // namespace pelorix::experimental::clashapi

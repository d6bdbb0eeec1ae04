/*
 * Checks the dialers' rules against in-memory fakes (scripted addresses on a manual clock, a map
 * of outbounds, stub DNS services) and against real sockets whose options are read back from the
 * kernel. A dial is started as a coroutine on a Loop thread while the test thread blocks on its
 * future. Where a dialer needs services, they reach it through the context, so a test fills an
 * adapter::Services before it builds the dialer. Tests that need root or network namespaces skip
 * themselves where these are missing. The protect mark belongs to the whole process, so tests that
 * set it put it back to 0.
 */
#include "pelorix/common/dialer/dialer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "kit/async/runtime.h"
#include "kit/net/socket_options.h"
#include "kit/os/protect.h"
#include "pelorix/adapter/services.h"
#include "pelorix/route/network/network.h"
#include "tests/support/netns.h"
#include "tests/support/services.h"
#include "tests/support/socket_mark.h"

#ifndef SO_BINDTOIFINDEX
// Fallback for system headers that do not define the option yet; 62 is its value in Linux's
// generic socket header.
#define SO_BINDTOIFINDEX 62
#endif

namespace pelorix::common::dialer {
namespace {

using kit::async::ManualClock;
using std::chrono::milliseconds;

// One loop on its own thread.
class Loop {
 public:
  // The work guard exists before the thread starts; without it run() would find nothing to do and
  // return before the first Start().
  Loop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  // stop() makes run() return even if a coroutine is still suspended, so a dial left hanging
  // cannot block the join. The join has to come before the members go, since the thread uses io_
  // until run() returns.
  ~Loop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  // Runs the task on the loop's thread and hands its result back through the future. Calling get()
  // blocks the test thread, so it must not be called from a coroutine on this same loop: nothing
  // would be left to finish the task.
  template <class T>
  std::future<T> Start(Task<T> task) {
    return boost::asio::co_spawn(io_.get_executor(), std::move(task), boost::asio::use_future);
  }

 private:
  // Declaration order matters here: guard_ and thread_ are built from io_ and have to be
  // initialised after it and destroyed before it.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// A connection with no socket behind it: reads report end of file, writes succeed and drop the
// data. The remote address is the useful part, as it tells a test which address its dial ended up
// with.
class NullConn final : public kit::net::Conn {
 public:
  explicit NullConn(Socksaddr remote) : remote_(std::move(remote)) {}
  Task<kit::Result<size_t>> Read(std::span<std::byte>) override {
    co_return kit::Fail(kit::ErrEOF);
  }
  Task<kit::Status> Write(std::span<const std::byte>) override { co_return kit::Ok(); }
  void Close() override {}
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(kit::net::TimePoint) override {}
  void SetWriteDeadline(kit::net::TimePoint) override {}

 private:
  Socksaddr remote_;
};

// Each address connects, fails at once or hangs until its dial is cancelled; records when
// every attempt started on the test clock.
class ScriptedDialer final : public Dialer {
 public:
  // kHang stands for an address that does not answer: its dial ends through cancellation of the
  // context and then returns the context's error.
  enum Outcome { kOk, kFail, kHang };
  // start_ reads clock_ rather than the parameter, which has been moved from by then. This works
  // because clock_ is declared before start_ and so is initialised first.
  ScriptedDialer(std::shared_ptr<ManualClock> clock, std::map<std::string, Outcome> script)
      : clock_(std::move(clock)), script_(std::move(script)), start_(clock_->Now()) {}

  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, std::string, Socksaddr dest) override {
    const std::string host = dest.Host();
    {
      // The lock covers the record alone and is released before the switch, because a kHang dial
      // may stay suspended for long and Started() needs the same mutex from the test thread.
      std::lock_guard lock(mu_);
      started_.emplace_back(host, std::chrono::duration_cast<milliseconds>(clock_->Now() - start_));
    }
    // at() throws for a host the script does not list, so an attempt to an unplanned address does
    // not pass for an ordinary dial failure.
    switch (script_.at(host)) {
      case kOk:
        co_return std::make_shared<NullConn>(dest);
      case kFail:
        co_return kit::Fail(kit::Error(host + " down"));
      case kHang:
        co_await ctx->Wait();
        co_return kit::Fail(ctx->Err());
    }
    co_return kit::Fail(kit::Error("unreachable"));
  }
  Task<kit::Result<PacketConnPtr>> ListenPacket(ContextPtr, Socksaddr) override {
    co_return kit::Fail(kit::Error("no packets"));
  }
  // Returns a copy taken under the mutex, since the dials append from the loop's thread while the
  // test reads from its own.
  std::vector<std::pair<std::string, milliseconds>> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::map<std::string, Outcome> script_;
  kit::async::Clock::TimePoint start_;
  std::mutex mu_;
  std::vector<std::pair<std::string, milliseconds>> started_;
};

// Meant for address literals: the parse result is dereferenced without a check, so the text has to
// be a valid address.
IpAddr Ip(const char* s) { return *IpAddr::Parse(s); }

// Runs the race on a manual clock, so the 300 ms delay costs no real time and the start times can
// be compared exactly. A case checks three things: who won, which error came back, and which
// addresses were tried at what moment.
TEST(DialParallelNetworkTest, FamiliesRace) {
  using O = ScriptedDialer::Outcome;
  struct Case {
    const char* name;
    std::vector<const char*> addresses;
    bool prefer_ipv6;
    std::map<std::string, O> script;
    bool advance;        // move the clock past the fallback delay
    std::string winner;  // empty: the dial fails with `error`
    std::string error;
    std::vector<std::pair<std::string, milliseconds>> started;
  };
  const Case cases[] = {
      {"dead IPv4: IPv6 after the delay",
       {"192.0.2.1", "2001:db8::1"},
       false,
       {{"192.0.2.1", O::kHang}, {"2001:db8::1", O::kOk}},
       true,
       "2001:db8::1",
       "",
       {{"192.0.2.1", milliseconds(0)}, {"2001:db8::1", milliseconds(300)}}},
      {"failed IPv4: IPv6 at once",
       {"192.0.2.1", "2001:db8::1"},
       false,
       {{"192.0.2.1", O::kFail}, {"2001:db8::1", O::kOk}},
       false,
       "2001:db8::1",
       "",
       {{"192.0.2.1", milliseconds(0)}, {"2001:db8::1", milliseconds(0)}}},
      {"prefer IPv6 starts it first",
       {"192.0.2.1", "2001:db8::1"},
       true,
       {{"192.0.2.1", O::kOk}, {"2001:db8::1", O::kOk}},
       false,
       "2001:db8::1",
       "",
       {{"2001:db8::1", milliseconds(0)}}},
      {"only IPv4: serial in order",
       {"192.0.2.1", "192.0.2.2"},
       false,
       {{"192.0.2.1", O::kFail}, {"192.0.2.2", O::kOk}},
       false,
       "192.0.2.2",
       "",
       {{"192.0.2.1", milliseconds(0)}, {"192.0.2.2", milliseconds(0)}}},
      {"both fail: the primary's error",
       {"192.0.2.1", "2001:db8::1"},
       false,
       {{"192.0.2.1", O::kFail}, {"2001:db8::1", O::kFail}},
       false,
       "",
       "192.0.2.1 down",
       {{"192.0.2.1", milliseconds(0)}, {"2001:db8::1", milliseconds(0)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    auto dialer = std::make_shared<ScriptedDialer>(clock, c.script);
    std::vector<IpAddr> addresses;
    for (const char* a : c.addresses) addresses.push_back(Ip(a));
    Loop loop;
    auto ctx = kit::async::Context::Background(clock);
    // No strategy means plain dials, and the zero fallback delay stands for the default of 300 ms,
    // the same amount the clock is advanced by below.
    InterfaceStrategy none;
    const std::string network = "tcp";
    // The destination brings just the port; the hosts to dial come from the address list.
    const Socksaddr destination({}, 443);
    auto f = loop.Start(DialParallelNetwork(ctx, dialer.get(), network, destination, addresses,
                                            c.prefer_ipv6, none));
    if (c.advance) {
      // The dial runs on another thread, so the test first waits until the fallback timer is
      // armed. If the clock moved earlier, the timer would count from the moved time, would not
      // fire, and f.get() would block for good.
      clock->WaitForTimers(1);
      clock->Advance(milliseconds(300));
    }
    auto r = f.get();
    if (c.winner.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ((*r)->RemoteAddr().Host(), c.winner);
    }
    auto started = dialer->Started();
    std::sort(started.begin(), started.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_EQ(started, c.started);
  }
}

// Calls the pure selection function with a fixed list, so no real interface is involved. Three
// interfaces of different types are enough to tell selection by default interface, by type and by
// strategy apart.
TEST(SelectInterfacesTest, Strategies) {
  auto iface = [](int index, InterfaceType t) {
    adapter::NetworkInterface i;
    i.index = index;
    i.name = "if" + std::to_string(index);
    i.type = static_cast<uint8_t>(t);
    return i;
  };
  const std::vector<adapter::NetworkInterface> all = {iface(1, InterfaceType::kWIFI),
                                                      iface(2, InterfaceType::kEthernet),
                                                      iface(3, InterfaceType::kCellular)};
  // The default is interface 2, the Ethernet one. It is neither first in the list nor of a type
  // named in a case, so a result of 2 alone can come only from the default interface rule.
  const auto def = std::optional<adapter::NetworkInterface>(all[1]);
  struct Case {
    const char* name;
    NetworkStrategy strategy;
    std::optional<adapter::NetworkInterface> def;
    std::vector<InterfaceType> types, fallback_types;
    std::vector<int> primaries, fallbacks;
  };
  // Types take precedence over the default interface: asking for cellular gives 3 although the
  // default is 2. With the fallback strategy and no fallback types, whatever is not primary
  // becomes fallback, so wifi gives {1} and {2, 3}; naming cellular as the fallback type narrows
  // the second group to {3}.
  const Case cases[] = {
      {"default: the default interface", NetworkStrategy::kDefault, def, {}, {}, {2}, {}},
      {"default without one: all", NetworkStrategy::kDefault, std::nullopt, {}, {}, {1, 2, 3}, {}},
      {"default by type", NetworkStrategy::kDefault, def, {InterfaceType::kCellular}, {}, {3}, {}},
      {"fallback: wifi, then the others",
       NetworkStrategy::kFallback,
       def,
       {InterfaceType::kWIFI},
       {},
       {1},
       {2, 3}},
      {"fallback by types",
       NetworkStrategy::kFallback,
       def,
       {InterfaceType::kWIFI},
       {InterfaceType::kCellular},
       {1},
       {3}},
      {"hybrid: every interface at once", NetworkStrategy::kHybrid, def, {}, {}, {1, 2, 3}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected numbers are compared in order, so the interfaces of a group must also keep the
    // order they have in the input list.
    auto [p, f] = SelectInterfaces(all, c.def, c.strategy, c.types, c.fallback_types);
    std::vector<int> pi, fi;
    for (const auto& i : p) pi.push_back(i.index);
    for (const auto& i : f) fi.push_back(i.index);
    EXPECT_EQ(pi, c.primaries);
    EXPECT_EQ(fi, c.fallbacks);
  }
}

// An outbound that dials through another one, and an empty direct outbound.
class FakeOutbound final : public adapter::Outbound, public DirectDialer {
 public:
  // `via` may be null: the outbound then ends the chain and answers dials with a NullConn.
  // `empty_direct` makes it report the type "direct" and an empty DirectDialer.
  FakeOutbound(std::string tag, DialerPtr via, bool empty_direct)
      : tag_(std::move(tag)), via_(std::move(via)), empty_direct_(empty_direct) {}
  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                         Socksaddr destination) override {
    if (!via_) co_return std::make_shared<NullConn>(destination);
    // Passes the caller's context on unchanged, so whatever a detour adds to the context on the
    // way in is still there when the next detour in the chain dials.
    co_return co_await via_->DialContext(ctx, network, destination);
  }
  Task<kit::Result<PacketConnPtr>> ListenPacket(ContextPtr, Socksaddr) override {
    co_return kit::Fail(kit::Error("no packets"));
  }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::vector<std::string> Network() const override { return {"tcp"}; }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return empty_direct_ ? "direct" : "test"; }
  bool IsEmpty() const override { return empty_direct_; }
  // Breaks the reference cycle of outbounds that detour to each other.
  void Reset() { via_.reset(); }

 private:
  std::string tag_;
  DialerPtr via_;
  bool empty_direct_;
};

// An outbound manager reduced to a lookup by tag. Its lifecycle calls succeed without doing
// anything, and it has no default outbound.
class FakeOutboundManager final : public adapter::OutboundManager {
 public:
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  kit::Status Create(ContextPtr, adapter::Router*, adapter::ContextLoggerPtr, std::string,
                     std::string, const adapter::OptionsValue&) override {
    return kit::Ok();
  }
  adapter::OutboundPtr Default() const override { return nullptr; }
  std::pair<adapter::OutboundPtr, bool> Outbound(const std::string& tag) const override {
    auto it = outbounds.find(tag);
    if (it == outbounds.end()) return {nullptr, false};
    return {it->second, true};
  }
  std::vector<adapter::OutboundPtr> Outbounds() const override { return {}; }
  kit::Status Remove(const std::string&) override { return kit::Ok(); }
  // Public so that tests can fill it directly. Lookups read it without a lock, so it should be
  // complete before a dial starts on a loop's thread.
  std::map<std::string, adapter::OutboundPtr> outbounds;
};

// Covers what a detour may point at. The lookup is first forced through InitializeDetour and then
// used by a dial, so a case shows that the error of a failed lookup lasts and is reported by the
// dial as well.
TEST(DetourDialerTest, LookupRules) {
  // NewDetour takes a weak pointer to the manager, so the manager has to be owned by a shared
  // pointer that stays alive until the last dial. The reference is there to fill the map
  // conveniently.
  auto manager_handle = std::make_shared<FakeOutboundManager>();
  FakeOutboundManager& manager = *manager_handle;
  manager.outbounds["direct"] = std::make_shared<FakeOutbound>("direct", nullptr, true);
  manager.outbounds["proxy"] = std::make_shared<FakeOutbound>("proxy", nullptr, false);
  // a -> b -> a
  manager.outbounds["a"] =
      std::make_shared<FakeOutbound>("a", NewDetour(manager_handle, "b", false), false);
  // Outbounds a and b can name each other because a detour keeps just the tag and looks it up on
  // first use; b was not in the map yet when a's detour was made.
  manager.outbounds["b"] =
      std::make_shared<FakeOutbound>("b", NewDetour(manager_handle, "a", false), false);
  struct Case {
    std::string tag;
    bool legacy;
    std::string error;
  };
  // The same tag, direct, is refused or accepted depending on the legacy flag alone. For the loop,
  // the dial enters a, goes on to b by a's detour and would return to a by b's detour, which gives
  // "a -> b -> a".
  const Case cases[] = {
      {"missing", false, "outbound detour not found: missing"},
      {"direct", false, "detour to an empty direct outbound makes no sense"},
      {"direct", true, ""},
      {"proxy", false, ""},
      {"a", false, "detour loop: a -> b -> a"},
  };
  Loop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    auto d = NewDetour(manager_handle, c.tag, c.legacy);
    auto init = InitializeDetour(d.get());
    const std::string network = "tcp";
    const Socksaddr destination(Ip("192.0.2.1"), 80);
    auto r =
        loop.Start(d->DialContext(kit::async::Context::Background(), network, destination)).get();
    if (c.error.empty()) {
      EXPECT_TRUE(init);
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    // For the loop just the dial's error is checked: the tag a does exist in the manager, and the
    // circle shows itself once a dial travels through the outbounds.
    if (c.tag != "a") {
      ASSERT_FALSE(init);
      EXPECT_EQ(init.error().Message(), c.error);
    }
  }
  // Comes after the last dial, which may still need via_. The static cast holds because the map
  // was filled with FakeOutbound objects alone.
  for (const char* tag : {"a", "b"}) {
    std::static_pointer_cast<FakeOutbound>(manager.outbounds[tag])->Reset();
  }
}

// Builds options inside an expression, so a row of a case table can set the one or two fields it
// is about and leave the others at their defaults.
option::DialerOptions Options(std::function<void(option::DialerOptions&)> f) {
  option::DialerOptions o;
  f(o);
  return o;
}

// Checks what building a default dialer accepts and refuses without opening a socket. The connect
// timeout doubles as proof of the default: 5 seconds unless the options give another value.
TEST(NewDefaultTest, ConstructionRules) {
  const std::string conflict =
      "`network_strategy` is conflict with `bind_interface`, `inet4_bind_address`, "
      "`inet6_bind_address` and `tcp_fast_open`";
  struct Case {
    const char* name;
    option::DialerOptions options;
    std::string error;
    // Not looked at when an error is expected, as there is no dialer to ask.
    std::chrono::nanoseconds timeout;
  };
  const Case cases[] = {
      {"defaults", {}, "", std::chrono::seconds(5)},
      {"connect timeout", Options([](auto& o) { o.connect_timeout = std::chrono::seconds(10); }),
       "", std::chrono::seconds(10)},
      {"routing mark", Options([](auto& o) { o.routing_mark.value = 1; }), "",
       std::chrono::seconds(5)},
      {"interface and type",
       Options([](auto& o) {
         o.bind_interface = "eth0";
         o.network_type = {InterfaceType::kWIFI};
       }),
       conflict,
       {}},
      {"interface, type and delay", Options([](auto& o) {
         o.bind_interface = "eth0";
         o.network_type = {InterfaceType::kWIFI};
         o.fallback_delay = milliseconds(300);
       }),
       "", std::chrono::seconds(5)},
      {"fast open and strategy",
       Options([](auto& o) {
         o.tcp_fast_open = true;
         o.network_strategy = NetworkStrategy::kHybrid;
       }),
       conflict,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null context is accepted here: the dialer can be built with no services around it.
    auto d = NewDefault(nullptr, c.options);
    if (!c.error.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ((*d)->ConnectTimeout(), c.timeout);
  }
}

// Checks which dialer ends up outermost for a combination of options, then the errors for a route
// default resolver that cannot be found and for a detour without an outbound manager.
TEST(NewWithOptionsTest, ChainShapes) {
  // Lives on the stack and is lent to the services, so it is declared before them and outlives
  // them. It stays empty on purpose of the detour cases: "proxy" is not registered, yet building
  // succeeds because the tag is looked up on first use.
  FakeOutboundManager manager;
  auto services = std::make_shared<adapter::Services>();
  services->outbounds = qv::testing::Borrowed(manager);
  ContextPtr ctx = adapter::WithServices(kit::async::Context::Background(), services);
  struct Case {
    const char* name;
    option::DialerOptions options;
    bool domain_server, resolve_on_detour, for_dns_server;
    std::string shape;  // "default", "detour", "resolve", or an error text
  };
  auto detour = [](auto& o) { o.detour = "proxy"; };
  // A domain server alone needs a resolver in front, while a detour takes the domain as it is
  // unless resolve_on_detour asks otherwise. Lacking a resolver is an error for a DNS server's
  // dialer but not for an ordinary one. A resolver named in the options has to be known at build
  // time, unlike a detour's tag.
  const Case cases[] = {
      {"plain", {}, false, false, false, "default"},
      {"domain server", {}, true, false, false, "resolve"},
      {"detour", Options(detour), false, false, false, "detour"},
      {"detour receives the domain", Options(detour), true, false, false, "detour"},
      {"resolve on detour", Options(detour), true, true, false, "resolve"},
      {"dns server without resolver",
       {},
       true,
       false,
       true,
       "missing domain resolver for domain server address"},
      {"unknown resolver", Options([](auto& o) {
         o.domain_resolver.emplace();
         o.domain_resolver->server = "dns";
       }),
       true, false, false, "domain resolver not found: dns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialerBuildOptions b;
    b.context = ctx;
    b.dialer_options = c.options;
    b.domain_server = c.domain_server;
    b.resolve_on_detour = c.resolve_on_detour;
    b.for_dns_server = c.for_dns_server;
    auto d = NewWithOptions(b);
    std::string shape;
    // The error text takes the place of a shape, so one comparison serves both outcomes. Otherwise
    // the outermost object decides: a resolver in front of a detour counts as "resolve". An
    // unknown type leaves the shape empty and fails the comparison.
    if (!d) {
      shape = d.error().Message();
    } else if (dynamic_cast<DefaultDialer*>(d->get())) {
      shape = "default";
    } else if (dynamic_cast<DetourDialer*>(d->get())) {
      shape = "detour";
    } else if (dynamic_cast<ResolveDialer*>(d->get())) {
      shape = "resolve";
    }
    EXPECT_EQ(shape, c.shape);
  }
  // A route default resolver that names no DNS server.
  {
    // A network manager whose one meaningful answer is a default domain resolver called "missing";
    // the remaining calls are inert.
    struct DefaultsOnly final : adapter::NetworkManager {
      kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
      kit::Status Close() override { return kit::Ok(); }
      adapter::NetworkOptions DefaultOptions() const override {
        adapter::NetworkOptions o;
        o.domain_resolver = "missing";
        return o;
      }
      bool AutoDetectInterface() const override { return false; }
      std::optional<adapter::NetworkInterface> DefaultNetworkInterface() const override {
        return std::nullopt;
      }
      std::vector<adapter::NetworkInterface> NetworkInterfaces() const override { return {}; }
      void ResetNetwork() override {}
      kit::Status UpdateInterfaces() override { return kit::Ok(); }
      void UpdateWIFIState() override {}
      adapter::WIFIState GetWIFIState() const override { return {}; }
    } network;
    auto services = std::make_shared<adapter::Services>();
    services->network = qv::testing::Borrowed<adapter::NetworkManager>(network);
    ContextPtr with_network = adapter::WithServices(kit::async::Context::Background(), services);
    DialerBuildOptions b;
    b.context = with_network;
    // The options name no resolver of their own, so the route's default is consulted. The error
    // begins with "default", which tells this case from a bad resolver in the dialer's own
    // options.
    b.domain_server = true;
    auto d = NewWithOptions(b);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), "default domain resolver not found: missing");
  }
  // No context is given at all. A missing manager is reported while building, whereas a tag
  // unknown to an existing manager comes up when the detour is first used.
  DialerBuildOptions no_manager;
  no_manager.dialer_options.detour = "proxy";
  auto d = NewWithOptions(no_manager);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "missing outbound manager");
}

// Hands out the route's default dial options; no interface detection.
class FakeNetworkManager final : public adapter::NetworkManager {
 public:
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  adapter::NetworkOptions DefaultOptions() const override { return defaults; }
  uint32_t AutoRedirectOutputMark() const override { return output_mark; }
  bool AutoDetectInterface() const override { return false; }
  std::optional<adapter::NetworkInterface> DefaultNetworkInterface() const override {
    return default_interface;
  }
  std::vector<adapter::NetworkInterface> NetworkInterfaces() const override { return {}; }
  void ResetNetwork() override {}
  kit::Status UpdateInterfaces() override { return kit::Ok(); }
  void UpdateWIFIState() override {}
  adapter::WIFIState GetWIFIState() const override { return {}; }
  // Plain fields that a test sets before it builds a dialer. A mark left at 0 means that no mark
  // is configured.
  std::optional<adapter::NetworkInterface> default_interface;
  adapter::NetworkOptions defaults;
  uint32_t output_mark = 0;
};

// Opens a listening IPv4 socket and returns its descriptor, or -1 when bind or listen fails; the
// caller closes it. Nothing accepts on it: the kernel completes the handshakes into the backlog of
// 8, which is enough for the dials here. The socket belongs to the network namespace of the
// calling thread.
int ListenOn(const char* ip) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, so tests do not collide; PortOf reads the chosen one
  // afterwards.
  a.sin_port = 0;
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The descriptor under a dialled connection, -1 when it has none.
int NativeFd(const ConnPtr& conn) {
  // Walks from the outer wrapper down through the upstream links and stops at the first layer that
  // exposes a native handle.
  for (kit::net::Conn* c = conn.get(); c; c = c->Caps().upstream) {
    if (auto* n = c->Caps().native) return n->NativeHandle();
  }
  return -1;
}

// Reads a SOL_SOCKET option of the connection. Failure gives -1, also when there is no descriptor,
// so it cannot be mistaken for an option that is really 0, such as that of an unbound socket.
int SocketInt(const ConnPtr& conn, int option) {
  int value = -1;
  socklen_t len = sizeof(value);
  if (::getsockopt(NativeFd(conn), SOL_SOCKET, option, &value, &len) != 0) return -1;
  return value;
}

// A namespace with two links: the default route goes through the first (to `b`, which also
// holds 192.0.2.77), the second reaches only its own network (to `c`). With automatic interface
// detection a dial leaves by the link that reaches its destination, loopback stays unbound.
TEST(DefaultDialerTest, AutoDetectPicksTheInterfaceByDestination) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto a = qv::testing::NetNs::Create();
  auto b = qv::testing::NetNs::Create();
  auto c = qv::testing::NetNs::Create();
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(qv::testing::LinkVeth(**a, "10.231.1.1/24", **b, "10.231.1.2/24"));
  ASSERT_TRUE(qv::testing::LinkVeth(**a, "10.231.2.1/24", **c, "10.231.2.2/24"));
  ASSERT_TRUE((*a)->Run({"ip", "route", "add", "default", "via", "10.231.1.2"}));
  // The address sits on b's loopback and lies in neither of the linked networks, so from the first
  // namespace it is reached through the default route alone.
  ASSERT_TRUE((*b)->Run({"ip", "addr", "add", "192.0.2.77/32", "dev", "lo"}));
  int far_listener = -1, second_listener = -1;
  // A socket stays in the namespace it was created in, so the listener is opened inside b. Its
  // descriptor still works outside, where it is closed at the end and asked for its port.
  ASSERT_TRUE((*b)->RunInside([&] { far_listener = ListenOn("192.0.2.77"); }));
  ASSERT_TRUE((*c)->RunInside([&] { second_listener = ListenOn("10.231.2.2"); }));
  ASSERT_GE(far_listener, 0);
  ASSERT_GE(second_listener, 0);
  // Interfaces and routes are read from the calling thread's namespace, so the manager, the dialer
  // and the loop are all created inside a.
  ASSERT_TRUE((*a)->RunInside([&] {
    auto services = std::make_shared<adapter::Services>();
    ContextPtr ctx = adapter::WithServices(kit::async::Context::Background(), services);
    option::RouteOptions route;
    route.auto_detect_interface = true;
    auto nm = route::network::NewNetworkManager(ctx, *services, log::NopFactory()->Logger(), route);
    ASSERT_TRUE(nm) << nm.error().Message();
    ASSERT_TRUE((*nm)->Start(adapter::StartStage::kInitialize));
    // The context was made over this same services object, so the manager has to be put in here,
    // before NewDefault looks for it.
    services->network = qv::testing::Borrowed<adapter::NetworkManager>(**nm);
    auto* finder = (*nm)->GetInterfaceFinder();
    // The interfaces are found by the addresses given to the links above, so the test depends on
    // neither their names nor their index numbers.
    auto first = finder->ByAddr(Ip("10.231.1.1"));
    auto second = finder->ByAddr(Ip("10.231.2.1"));
    ASSERT_TRUE(first && second);
    auto d = NewDefault(ctx, {});
    ASSERT_TRUE(d);
    // Loopback is separate in each namespace, so this listener has to be opened in the namespace
    // that dials it.
    int local_listener = ListenOn("127.0.0.1");
    ASSERT_GE(local_listener, 0);
    Loop loop;  // its thread is inside the namespace too
    struct Case {
      Socksaddr destination;
      // The index the kernel reports for the socket's bound interface; 0 means that the socket is
      // not bound to one.
      int want_index;
    };
    const Case cases[] = {
        {Socksaddr(Ip("10.231.2.2"), PortOf(second_listener)), second->index},
        {Socksaddr(Ip("192.0.2.77"), PortOf(far_listener)), first->index},
        {Socksaddr(IpAddr::Loopback4(), PortOf(local_listener)), 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.destination.ToString());
      const std::string network = "tcp";
      auto conn = loop.Start((*d)->DialContext(ctx, network, c.destination)).get();
      ASSERT_TRUE(conn) << conn.error().Message();
      EXPECT_EQ(SocketInt(*conn, SO_BINDTOIFINDEX), c.want_index);
      (*conn)->Close();
    }
    ::close(local_listener);
    ASSERT_TRUE((*nm)->Close());
  }));
  ::close(far_listener);
  ::close(second_listener);
}

// Every socket the default dialer connects carries the program's protect mark while one is set.
TEST(DefaultDialerTest, ConnectionsCarryTheProtectMark) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting a socket mark needs root";
  // Resets the mark in a destructor because a failed ASSERT returns from the test early, and a
  // mark left behind would show up in later tests.
  struct MarkReset {
    ~MarkReset() { kit::os::SetProtectMark(0); }
  } reset;
  ContextPtr ctx = kit::async::Context::Background();
  auto d = NewDefault(ctx, {});
  ASSERT_TRUE(d);
  int listener = ListenOn("127.0.0.1");
  ASSERT_GE(listener, 0);
  Loop loop;
  // The dialer was built before a mark was set and is used for both rounds, so the mark must be
  // read at each dial and not kept from construction. The second round shows that 0 turns marking
  // off again.
  for (const uint32_t mark : {0x2024u, 0u}) {
    SCOPED_TRACE(mark);
    kit::os::SetProtectMark(mark);
    const std::string network = "tcp";
    auto conn = loop.Start((*d)->DialContext(ctx, network,
                                             Socksaddr(IpAddr::Loopback4(), PortOf(listener))))
                    .get();
    ASSERT_TRUE(conn) << conn.error().Message();
    const std::string local = (*conn)->LocalAddr().ToString();
    // The socket is looked up by its local address, so the mark has to be read before the
    // connection is closed.
    EXPECT_EQ(qv::testing::SocketMarkAt(local), std::optional<uint32_t>(mark)) << local;
    (*conn)->Close();
  }
  ::close(listener);
}

// `routing_mark`, else the route's `default_mark`, is the socket's mark, in place of the
// protect mark; a default mark cannot go with the tunnel's redirect output mark.
TEST(DefaultDialerTest, RoutingMarksShowOnTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting a socket mark needs root";
  struct MarkReset {
    ~MarkReset() { kit::os::SetProtectMark(0); }
  } reset;
  int listener = ListenOn("127.0.0.1");
  ASSERT_GE(listener, 0);
  Loop loop;
  struct Case {
    const char* name;
    uint32_t routing_mark, default_mark, output_mark, protect_mark;
    std::optional<uint32_t> want;  // none: the dial fails
  };
  // The marks differ so that the result names its source. With routing mark 0x31, default 0x32 and
  // no output mark, 0x31 wins; with routing mark 0x31 and output mark 0x40, the socket gets 0x40.
  // A default mark of 0x32 next to the output mark 0x40 makes the dial fail.
  const Case cases[] = {
      {"routing mark", 0x31, 0, 0, 0, 0x31},
      {"default mark", 0, 0x32, 0, 0, 0x32},
      {"routing mark wins", 0x31, 0x32, 0, 0, 0x31},
      {"replaces the protect mark", 0x31, 0, 0, 0x2024, 0x31},
      {"protect mark alone", 0, 0, 0, 0x2024, 0x2024},
      {"redirect output mark", 0x31, 0, 0x40, 0, 0x40},
      {"default mark against redirect", 0, 0x32, 0x40, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in each round, also to 0, so that the mark of the case before does not carry over.
    kit::os::SetProtectMark(c.protect_mark);
    FakeNetworkManager nm;
    nm.defaults.routing_mark = c.default_mark;
    nm.output_mark = c.output_mark;
    auto services = std::make_shared<adapter::Services>();
    services->network = qv::testing::Borrowed<adapter::NetworkManager>(nm);
    ContextPtr ctx = adapter::WithServices(kit::async::Context::Background(), services);
    option::DialerOptions options;
    options.routing_mark.value = c.routing_mark;
    auto d = NewDefault(ctx, options);
    // The conflicting marks do not stop the dialer from being built; that error is returned by the
    // dial.
    ASSERT_TRUE(d) << d.error().Message();
    const std::string network = "tcp";
    auto conn = loop.Start((*d)->DialContext(ctx, network,
                                             Socksaddr(IpAddr::Loopback4(), PortOf(listener))))
                    .get();
    if (!c.want) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().Message(),
                "`route.default_mark` is conflict with `tun.auto_redirect`");
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().Message();
    const std::string local = (*conn)->LocalAddr().ToString();
    EXPECT_EQ(qv::testing::SocketMarkAt(local), c.want) << local;
    (*conn)->Close();
  }
  ::close(listener);
}

// `netns` opens the dialer's sockets inside a named namespace: an address that exists only
// there is reached, and a bad name is refused.
TEST(DefaultDialerTest, DialsFromInsideANamedNamespace) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  // Added inside the namespace alone, so a dial made from the test's own namespace would not reach
  // this listener.
  ASSERT_TRUE((*ns)->Run({"ip", "addr", "add", "10.231.9.1/32", "dev", "lo"}));
  int listener = -1;
  ASSERT_TRUE((*ns)->RunInside([&] { listener = ListenOn("10.231.9.1"); }));
  ASSERT_GE(listener, 0);
  const Socksaddr inside(Ip("10.231.9.1"), PortOf(listener));
  ContextPtr ctx = kit::async::Context::Background();
  Loop loop;
  struct Case {
    std::string netns;
    std::string error;  // empty: connects
  };
  // A namespace is given by its name or by its path under /run/netns. A name that climbs out of
  // the directory is refused as invalid, while a well-formed but absent one fails on opening. The
  // process id keeps that absent name from matching a real namespace.
  const Case cases[] = {
      {(*ns)->Name(), ""},
      {"/run/netns/" + (*ns)->Name(), ""},
      {"../" + (*ns)->Name(), "network namespace ../" + (*ns)->Name() + ": invalid name"},
      {"qv-missing-" + std::to_string(::getpid()), "open network namespace qv-missing-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.netns);
    option::DialerOptions options;
    options.netns = c.netns;
    auto d = NewDefault(ctx, options);
    // Bad names pass here too: the namespace is entered when a socket is opened, so the error
    // comes from the dial.
    ASSERT_TRUE(d);
    const std::string network = "tcp";
    auto conn = loop.Start((*d)->DialContext(ctx, network, inside)).get();
    if (!c.error.empty()) {
      ASSERT_FALSE(conn);
      // Searches for a part of the message, since the expected text for the missing namespace is
      // just its beginning.
      EXPECT_NE(conn.error().Message().find(c.error), std::string::npos) << conn.error().Message();
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().Message();
    // When the destination is one of the namespace's own addresses, the kernel picks that address
    // as the source as well, so seeing it here shows that the socket was opened inside.
    EXPECT_EQ((*conn)->LocalAddr().Addr(), Ip("10.231.9.1"));
    (*conn)->Close();
    // Packet sockets take a separate path through the dialer and have to enter the namespace too.
    auto packet = loop.Start((*d)->ListenPacket(ctx, inside)).get();
    ASSERT_TRUE(packet) << packet.error().Message();
    (*packet)->Close();
  }
  ::close(listener);
}

// `tcp_multi_path` gives an MPTCP socket where the kernel offers it, plain TCP elsewhere; the
// connection works either way.
TEST(DefaultDialerTest, MultipathTcpWhereTheKernelOffersIt) {
  int listener = ListenOn("127.0.0.1");
  ASSERT_GE(listener, 0);
  ContextPtr ctx = kit::async::Context::Background();
  Loop loop;
  for (const bool multipath : {true, false}) {
    SCOPED_TRACE(multipath);
    option::DialerOptions options;
    options.tcp_multi_path = multipath;
    auto d = NewDefault(ctx, options);
    ASSERT_TRUE(d);
    const std::string network = "tcp";
    auto conn = loop.Start((*d)->DialContext(ctx, network,
                                             Socksaddr(IpAddr::Loopback4(), PortOf(listener))))
                    .get();
    ASSERT_TRUE(conn) << conn.error().Message();
    // Without kernel support the dialer is expected to use plain TCP and not to fail, so the
    // wanted protocol depends on the machine the test runs on.
    const int want =
        multipath && kit::net::MultipathTcpAvailable() ? 262 /* IPPROTO_MPTCP */ : IPPROTO_TCP;
    // SO_PROTOCOL gives the protocol the socket was created with. The listener speaks plain TCP,
    // so the connection itself falls back to it, yet the dialing socket still reports MPTCP.
    EXPECT_EQ(SocketInt(*conn, SO_PROTOCOL), want);
    (*conn)->Close();
  }
  ::close(listener);
}

// A dialer built with a domain resolver keeps that DNS server for its life: the instance's
// transport manager may let go of it first (closing while a dial still resolves).
TEST(NewWithOptionsTest, DomainResolverOutlivesTheManagersReference) {
  // Exists to be owned and to be recognised by its tag; no query is meant to reach it.
  struct Server final : adapter::DNSTransport {
    kit::Status Close() override { return kit::Ok(); }
    std::vector<std::string> Dependencies() const override { return {}; }
    Task<kit::Result<adapter::DNSMsgPtr>> Exchange(ContextPtr, adapter::DNSMsgPtr) override {
      co_return kit::Fail(kit::Error("not used"));
    }
    kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
    std::string Tag() const override { return "dns"; }
    std::string Type() const override { return "udp"; }
  };
  struct Manager final : adapter::DNSTransportManager {
    // The manager's own reference, and the one Close() gives up. Once it is gone, the server lives
    // on only if someone else holds it.
    adapter::DNSTransportPtr held = std::make_shared<Server>();
    kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
    kit::Status Close() override {
      held.reset();
      return kit::Ok();
    }
    kit::Status Create(ContextPtr, adapter::ContextLoggerPtr, std::string, std::string,
                       const adapter::OptionsValue&) override {
      return kit::Ok();
    }
    adapter::DNSTransportPtr Default() const override { return held; }
    adapter::FakeIPTransport* FakeIP() const override { return nullptr; }
    kit::Status Remove(const std::string&) override { return kit::Ok(); }
    // Hands out a shared reference, which is what lets a dialer keep the server beyond the
    // manager's own hold on it.
    std::pair<adapter::DNSTransportPtr, bool> Transport(const std::string& tag) const override {
      if (tag != "dns" || !held) return {nullptr, false};
      return {held, true};
    }
    std::vector<adapter::DNSTransportPtr> Transports() const override {
      if (!held) return {};
      return {held};
    }
  } manager;
  // Answers every lookup with an error naming the server it was asked to use.
  struct Router final : adapter::DNSRouter {
    kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
    kit::Status Close() override { return kit::Ok(); }
    void ClearCache() override {}
    Task<kit::Result<adapter::DNSMsgPtr>> Exchange(ContextPtr, adapter::DNSMsgPtr,
                                                   adapter::DNSQueryOptions) override {
      co_return kit::Fail(kit::Error("not used"));
    }
    Task<kit::Result<std::vector<IpAddr>>> Lookup(ContextPtr, std::string,
                                                  adapter::DNSQueryOptions o) override {
      // Tells a query without a server from one that names it, so a dialer that lost its resolver
      // would give a different error and not crash the test.
      if (!o.transport) co_return kit::Fail(kit::Error("asked no server"));
      co_return kit::Fail(kit::Error("asked " + o.transport->Tag()));
    }
    std::optional<std::string> LookupReverseMapping(const IpAddr&) const override {
      return std::nullopt;
    }
    void ResetNetwork() override {}
  } router;
  auto services = std::make_shared<adapter::Services>();
  services->dns_transports = qv::testing::Borrowed<adapter::DNSTransportManager>(manager);
  services->dns_router = qv::testing::Borrowed<adapter::DNSRouter>(router);
  ContextPtr ctx = adapter::WithServices(kit::async::Context::Background(), services);

  DialerBuildOptions b;
  b.context = ctx;
  b.dialer_options = Options([](auto& o) {
    o.domain_resolver.emplace();
    o.domain_resolver->server = "dns";
  });
  b.domain_server = true;
  auto d = NewWithOptions(b);
  ASSERT_TRUE(d) << d.error().Message();
  // A weak pointer watches the server without keeping it alive, so the check after Close() depends
  // on the dialer's reference alone.
  std::weak_ptr<adapter::DNSTransport> server = manager.held;
  ASSERT_TRUE(manager.Close());
  EXPECT_FALSE(server.expired()) << "the dialer dropped its domain resolver";

  Loop loop;
  // The dial's context carries no services, so the router that answers must be the one the dialer
  // took from its build context.
  auto r = loop.Start((*d)->DialContext(kit::async::Context::Background(), "tcp",
                                        Socksaddr::FromFqdn("example.com", 80)))
               .get();
  ASSERT_FALSE(r);
  // The lookup's error comes back unchanged, and its text shows that the query still named the
  // resolver after the manager had let go of it.
  EXPECT_EQ(r.error().Message(), "asked dns");
}

// Peers outside this host are refused the host's own addresses; loopback peers and other
// destinations pass. (TEST-NET addresses belong to no host.)
TEST(LocalPeerGuardTest, RefusesTheHostsOwnAddressesToPeersOutsideIt) {
  struct Case {
    const char* peer;
    const char* destination;
    bool refused;
  };
  const Case cases[] = {
      {"192.0.2.7", "127.0.0.1", true},
      {"192.0.2.7", "127.9.9.9", true},
      {"192.0.2.7", "0.0.0.0", true},
      {"192.0.2.7", "::1", true},
      {"192.0.2.7", "::", true},
      {"192.0.2.7", "::ffff:127.0.0.1", true},
      {"2001:db8::7", "127.0.0.1", true},
      {"::ffff:192.0.2.7", "::1", true},
      {"192.0.2.7", "198.51.100.1", false},
      {"127.0.0.1", "127.0.0.1", false},
      {"::1", "127.0.0.1", false},
      {"::ffff:127.0.0.1", "0.0.0.0", false},
  };
  for (const auto& c : cases) {
    auto st = CheckPeerDestination(*IpAddr::Parse(c.peer), *IpAddr::Parse(c.destination));
    // A failed status converts to false, so !st means refused and is compared with the expectation
    // directly.
    EXPECT_EQ(!st, c.refused) << c.peer << " to " << c.destination;
    if (!st) {
      // Callers can tell a refusal from a network failure by this code, so it is checked as well
      // as the wording.
      EXPECT_TRUE(kit::IsCode(st.error(), std::errc::permission_denied));
      EXPECT_NE(st.error().Message().find(" refused: "), std::string::npos) << st.error().Message();
    }
  }
}

// The direct outbound guards the dials made for the connection's own destination; a dial for
// anything else (a DNS server through the same outbound) and the resolver's dials on the way
// are not guarded.
TEST(LocalPeerGuardTest, GuardsOnlyTheDialForTheConnectionsDestination) {
  auto md = std::make_shared<adapter::InboundContext>();
  md->source = *Socksaddr::Parse("192.0.2.7:40000");
  // The destination is a name, while the checks below use the address it could resolve to. The
  // guard is therefore attached by comparing the requested destination and takes effect later, on
  // the resolved address.
  md->destination = Socksaddr::FromHost("localhost", 8080);
  ContextPtr conn = adapter::WithContext(kit::async::Context::Background(), md);
  const IpAddr loopback = *IpAddr::Parse("127.0.0.1");

  ContextPtr dial = WithLocalPeerGuard(conn, md->destination);
  EXPECT_FALSE(CheckLocalDestination(dial, loopback));
  EXPECT_TRUE(CheckLocalDestination(WithoutLocalPeerGuard(dial), loopback));
  EXPECT_TRUE(CheckLocalDestination(WithLocalPeerGuard(dial, Socksaddr::FromHost("127.0.0.53", 53)),
                                    loopback));
  // The metadata alone guards nothing; the connection's context passes until WithLocalPeerGuard
  // has been applied.
  EXPECT_TRUE(CheckLocalDestination(conn, loopback));
  // A loopback peer is never guarded.
  md->source = *Socksaddr::Parse("127.0.0.1:40000");
  // The context shares the metadata object, so the new source is visible through conn. The guard
  // is built anew, as the earlier one was made for the previous peer.
  EXPECT_TRUE(CheckLocalDestination(WithLocalPeerGuard(conn, md->destination), loopback));
}

}  // namespace
}  // namespace pelorix::common::dialer

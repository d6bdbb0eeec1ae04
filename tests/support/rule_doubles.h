// Test helpers for the rule tests: a router that only knows rule sets, a rule set that runs a
// callback, a deprecation receiver and option records read from JSON.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/async/context.h"
#include "pelorix/adapter/router.h"
#include "pelorix/adapter/services.h"
#include "pelorix/experimental/deprecated/deprecated.h"
#include "pelorix/option/codec.h"
#include "pelorix/option/rule.h"
#include "pelorix/option/rule_action.h"

namespace pelorix::route::rule::testing {

// A rule set whose Match runs `match`, and which records the flags it was asked with.
class FakeRuleSet : public adapter::RuleSet {
 public:
  // Never leave this empty: Match calls it without checking, and an empty std::function throws
  // std::bad_function_call. The default matches nothing.
  std::function<bool(adapter::InboundContext&)> match = [](adapter::InboundContext&) {
    return false;
  };
  adapter::RuleSetMetadata metadata;
  // Net count of IncRef minus DecRef. It returns to 0 when a user released every reference it
  // took, and goes negative after one release too many.
  int refs = 0;
  int calls = 0;
  // Both flags are overwritten by each Match, so they tell only how the latest call was asked;
  // `calls` shows whether there was one at all.
  bool last_match_source = false;
  bool last_accept_empty = false;

  void Cleanup() override {}
  kit::Status Close() override { return kit::Ok(); }
  void DecRef() override { --refs; }
  void IncRef() override { ++refs; }
  bool Match(adapter::InboundContext& m) override {
    // The flags are copied before `match` runs, because the callback gets the context by mutable
    // reference and may change them.
    ++calls;
    last_match_source = m.ip_cidr_match_source;
    last_accept_empty = m.ip_cidr_accept_empty;
    return match(m);
  }
  adapter::RuleSetMetadata Metadata() const override { return metadata; }
  std::string Name() const override { return "fake"; }
  kit::Status PostStart() override { return kit::Ok(); }
  std::string String() const override { return "fake"; }
};

// A router that answers RuleSetByTag from a map and nothing else.
class FakeRouter : public adapter::Router {
 public:
  std::map<std::string, adapter::RuleSetPtr> sets;

  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  adapter::Task<kit::Error> ServeConnection(adapter::ContextPtr, kit::net::ConnPtr,
                                            adapter::InboundContext) override {
    co_return kit::Error();
  }
  adapter::Task<kit::Error> ServePacketConnection(adapter::ContextPtr, kit::net::PacketConnPtr,
                                                  adapter::InboundContext) override {
    co_return kit::Error();
  }
  void AppendTracker(adapter::ConnectionTrackerPtr) override {}
  bool NeedWIFIState() const override { return false; }
  adapter::Task<kit::Status> Admit(adapter::InboundContext) override { co_return kit::Ok(); }
  void ResetNetwork() override {}
  // The bool reports whether the tag is in the map, not whether the pointer is usable: a null
  // entry put in `sets` still returns true.
  std::pair<adapter::RuleSetPtr, bool> RuleSetByTag(const std::string& tag) const override {
    auto it = sets.find(tag);
    if (it == sets.end()) return {nullptr, false};
    return {it->second, true};
  }
  std::vector<adapter::RulePtr> Rules() const override { return {}; }
};

// Keeps the name of each reported note in order of arrival. Repeats stay in the list, so a test
// can also check that a note was reported just once.
class Notes : public experimental::deprecated::Manager {
 public:
  void ReportDeprecated(const experimental::deprecated::Note& note) override {
    names.emplace_back(note.name);
  }
  std::vector<std::string> names;
};

// A platform context whose services hold the fake router and the note receiver.
struct Platform {
  // The default member initializers below have run by the time this body does, so both owners
  // already exist when the services record takes its share of them.
  Platform() {
    auto services = std::make_shared<adapter::Services>();
    services->router = router_owner;
    services->deprecated = notes_owner;
    ctx = adapter::WithServices(kit::async::Context::Background(), std::move(services));
  }
  // The router and the caller share the set, so a test can change `match` or read the counters
  // after handing it over. A second call with the same tag replaces the router's entry, while the
  // earlier handle stays valid.
  std::shared_ptr<FakeRuleSet> AddSet(const std::string& tag) {
    auto set = std::make_shared<FakeRuleSet>();
    router.sets[tag] = set;
    return set;
  }
  std::shared_ptr<FakeRouter> router_owner = std::make_shared<FakeRouter>();
  std::shared_ptr<Notes> notes_owner = std::make_shared<Notes>();
  // Bound once to the object the owner holds at construction, so these references must stay
  // declared after the owners. Assigning a new router to `router_owner` later would not move
  // `router`.
  FakeRouter& router = *router_owner;
  Notes& notes = *notes_owner;
  kit::async::ContextPtr ctx;
};

// EXPECT_TRUE does not stop the test: after a failed decode the caller still gets `out` in
// whatever state decoding left it.
template <class T>
T Decode(std::string_view json) {
  T out;
  auto st = option::DecodeText(json, out);
  EXPECT_TRUE(st) << json << ": " << (st ? "" : st.error().Message());
  return out;
}

}  // namespace pelorix::route::rule::testing

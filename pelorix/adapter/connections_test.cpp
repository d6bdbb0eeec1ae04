#include "pelorix/adapter/connections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pelorix/adapter/services.h"

namespace pelorix::adapter {
namespace {

// Who ends which connection: an inbound closing ends its own handshakes only, the registry
// closing ends everything and refuses what comes later.
TEST(ConnectionRegistryTest, EndsWhatEachCloseOwns) {
  const int inbound_a = 0, inbound_b = 0;
  const struct {
    const char* name;
    const void* owner;
    bool routed;
    bool ended_by_a;  // by EndHandshakes(&inbound_a)
  } cases[] = {
      {"handshake of a", &inbound_a, false, true},
      {"routed connection of a", &inbound_a, true, false},
      {"handshake of b", &inbound_b, false, false},
      {"entered without an owner", nullptr, false, false},
  };
  auto registry = ConnectionRegistry::New();
  std::vector<ConnectionRegistry::EntryPtr> entries;
  std::vector<std::atomic<int>> ended(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto entry = registry->Enter([&ended, i] { ++ended[i]; }, cases[i].owner);
    ASSERT_NE(entry, nullptr);
    if (cases[i].routed) entry->Routed();
    entries.push_back(std::move(entry));
  }
  EXPECT_EQ(registry->Count(), std::size(cases));
  registry->EndHandshakes(&inbound_a);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ended[i].load(), cases[i].ended_by_a ? 1 : 0) << cases[i].name;
  }
  // Closing ends the entries and does not wait for them: they leave when their owners drop them.
  registry->Close();
  EXPECT_EQ(registry->Count(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ended[i].load(), cases[i].ended_by_a ? 2 : 1) << cases[i].name;
  }
  EXPECT_TRUE(registry->Closed());
  EXPECT_EQ(registry->Enter([] {}), nullptr);
  registry->Close();  // again: nothing more to end
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ended[i].load(), cases[i].ended_by_a ? 2 : 1) << cases[i].name;
  }
  entries.clear();
  EXPECT_EQ(registry->Count(), 0u);
}

// Listed connections are read, found and closed through the registry; one that is gone is not
// listed, and only the first Unlist of an identifier takes it off.
TEST(ConnectionRegistryTest, ListsRoutedConnectionsAndClosesThemWithTheRest) {
  struct Listed final : ListedConnection {
    ConnectionRecord record;
    ConnectionRegistryPtr registry;
    int closed = 0;
    ConnectionRecord Record() const override { return record; }
    void CloseListed() override {
      ++closed;
      registry->Unlist(record.id);  // as a tracked connection leaves when it closes
    }
  };
  auto registry = ConnectionRegistry::New();
  std::vector<std::shared_ptr<Listed>> kept;
  for (uint8_t i = 1; i <= 3; ++i) {
    auto c = std::make_shared<Listed>();
    c->record.id[0] = i;
    c->record.outbound = "out-" + std::to_string(i);
    c->registry = registry;
    registry->List(c->record.id, c);
    kept.push_back(c);
  }
  const ConnectionId gone{9};
  registry->List(gone, std::make_shared<Listed>());  // dropped at once
  EXPECT_EQ(registry->Listed().size(), 3u);
  EXPECT_EQ(registry->FindListed(gone), nullptr);
  EXPECT_EQ(registry->FindListed(kept[1]->record.id), kept[1]);
  EXPECT_TRUE(registry->Unlist(gone));
  EXPECT_FALSE(registry->Unlist(gone));
  EXPECT_TRUE(registry->Unlist(kept[2]->record.id));
  EXPECT_EQ(registry->ListedCount(), 2u);

  registry->Close();
  EXPECT_EQ(kept[0]->closed, 1);
  EXPECT_EQ(kept[1]->closed, 1);
  EXPECT_EQ(kept[2]->closed, 0);  // no longer listed
  EXPECT_EQ(registry->ListedCount(), 0u);
}

TEST(ConnectionRegistryTest, AnInstanceSharesItsRegistryAndAPartAloneHasItsOwn) {
  auto alone = kit::async::Context::Background();
  EXPECT_NE(RegistryOf(alone), RegistryOf(alone));
  auto registry = ConnectionRegistry::New();
  auto services = std::make_shared<Services>();
  services->connections = registry;
  auto instance = WithServices(alone, services);
  EXPECT_EQ(RegistryOf(instance), registry);
}

}  // namespace
}  // namespace pelorix::adapter

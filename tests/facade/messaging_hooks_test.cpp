// The cache's selection and user hooks, against the real broker, the
// simulated hub and the real listener; the 120-second announcement on the
// manual clock.
#include "dizodi/facade/internal/messaging_hooks.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/records/home/location.h"
#include "dizodi/cache/data_manager.h"

#include "support/cache_records.h"
#include "support/hub_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
const Bytes kAnnouncement{0x00, 0x01, 0x01, 0x0a, 0x0b, 0x0c, 0x0d};
constexpr const char* kKey = "kivo.base.last.selected.location.id";

using dizodi::test::location;

class MessagingHooksTest : public dizodi::test::HubFixture {
 protected:
  MessagingHooksTest() { dizodi::detail::installMessagingHooks(dataCache(), context().hub); }
  std::size_t announcements(const std::string& uuid) {
    std::size_t n = 0;
    for (const auto& c : hub.commands())
      n += c.topic == topic("loc/" + uuid + "/49152/cmd") && c.payload == kAnnouncement;
    return n;
  }
};

TEST_F(MessagingHooksTest, SelectingAHomeAnnouncesRemembersItAndStartsTheListener) {
  ASSERT_TRUE(connectMqtt());
  auto& cache = dataCache();
  auto home = location("L1");
  cache.setSelectedLocation(home);
  ASSERT_TRUE(pumpUntil([&] { return announcements("L1") == 1; }));
  EXPECT_EQ(store->string(kKey), "L1");
  EXPECT_TRUE(local->server()->listeningPort());

  // Selecting it again repeats every step.
  store->setString(kKey, std::string("other"));
  cache.setSelectedLocation(home);
  ASSERT_TRUE(pumpUntil([&] { return announcements("L1") == 2; }));
  EXPECT_EQ(store->string(kKey), "L1");

  // Selecting none keeps the remembered id; a home without uuid removes it.
  cache.setSelectedLocation(nullptr);
  EXPECT_EQ(store->string(kKey), "L1");
  cache.setSelectedLocation(location(std::nullopt));
  EXPECT_FALSE(store->string(kKey));
}

TEST_F(MessagingHooksTest, ASelectionMadeWhileConnectingIsAnnouncedOnceConnected) {
  // The gate keeps the announcement instead of dropping it.
  dataCache().setSelectedLocation(location("L2"));
  ASSERT_NE(mqtt->mqtt(), nullptr);
  EXPECT_EQ(mqtt->queuedActions(), 1u);
  ASSERT_TRUE(pumpUntil([&] { return announcements("L2") == 1; }));
}

TEST_F(MessagingHooksTest, TheSelectedHomeIsAnnouncedEvery120Seconds) {
  ASSERT_TRUE(connectMqtt());
  dataCache().setSelectedLocation(location("L3"));
  ASSERT_TRUE(pumpUntil([&] { return announcements("L3") == 1; }));
  // After 119 s nothing was announced: a marker sent on the same connection
  // arrives after anything published before it.
  queue->advance(std::chrono::seconds(119));
  const Bytes marker{0xee};
  mqtt->publish(topic("loc/L3/49152/cmd"), marker, 0, false);
  ASSERT_TRUE(pumpUntil([&] { return !hub.commands().empty() && hub.commands().back().payload == marker; }));
  EXPECT_EQ(announcements("L3"), 1u);
  queue->advance(std::chrono::seconds(1));
  ASSERT_TRUE(pumpUntil([&] { return announcements("L3") == 2; }));
  queue->advance(std::chrono::seconds(120));
  ASSERT_TRUE(pumpUntil([&] { return announcements("L3") == 3; }));
}

TEST_F(MessagingHooksTest, AUserWithExtraInformationSubscribesTheEventTopics) {
  auto& cache = dataCache();
  cache.setUserInfo(KVXUser{});
  EXPECT_FALSE(mqtt->appEvtTopic());
  cache.modifyUserInfo([](std::optional<KVXUser>& u) { u->extraInfo = KVXUserExtraInfo{}; });
  EXPECT_EQ(mqtt->appEvtTopic(), topic("app/U/0a0b0c0d/evt"));
  EXPECT_EQ(mqtt->userNfyTopic(), topic("usr/U/nfy"));
}

}  // namespace
